// Git queries of an index run and the runner of its external pipeline steps.
#include <string>

#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/repoctl/toolchain.hpp"
#include "vorlan/repoctl/toolchain_internal.hpp"

namespace vorlan::repoctl {

namespace detail {

std::string output_text(std::string_view bytes) {
  std::string decoded = decode_utf8_replace(bytes);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    char c = decoded[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// One git query: `git -C <repo> <args...>` with the repository-redirecting
// variables of the caller removed, so that a run from inside a git hook still
// reads the repository it was given.
ProcessResult git_query(const fs::path& repo_path, std::initializer_list<const char*> args) {
  std::vector<std::string> argv = {"git", "-C", repo_path.string()};
  for (const char* a : args) argv.emplace_back(a);
  return process_runner().run(argv, git_process_options());
}

// "1 hour", "90 seconds", "250 ms": the largest unit that divides the limit.
std::string duration_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (ms > 0 && ms % 3600000 == 0) return plural(ms / 3600000, "hour");
  if (ms > 0 && ms % 60000 == 0) return plural(ms / 60000, "minute");
  if (ms > 0 && ms % 1000 == 0) return plural(ms / 1000, "second");
  return std::to_string(ms) + " ms";
}

std::string trimmed_stderr(const ProcessResult& r) {
  return std::string(strip(output_text(r.err)));
}

std::vector<std::string_view> nul_pieces(std::string_view out) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) pieces.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> git_tracked_files(const fs::path& repo_path) {
  ProcessResult r = git_query(repo_path, {"ls-files", "-z"});
  if (!r.ok())
    throw NotAGitRepositoryError(repo_path.string() + " is not a git repository (git ls-files: " +
                                 trimmed_stderr(r) + ")");
  require_utf8(r.out);
  std::vector<std::string> paths;
  for (std::string_view piece : nul_pieces(r.out)) paths.emplace_back(piece);
  return paths;
}

std::size_t tracked_blob_count(const fs::path& repo_path) {
  ProcessResult r = git_query(repo_path, {"ls-files", "-s", "-z"});
  if (!r.ok())
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is not a git repository (git ls-files -s: " + trimmed_stderr(r) +
                                 ")");
  require_utf8(r.out);
  const std::string gitlink_prefix = std::string(GITLINK_MODE) + " ";
  std::size_t count = 0;
  for (std::string_view piece : nul_pieces(r.out))
    if (!starts_with(piece, gitlink_prefix)) ++count;
  return count;
}

std::string git_head(const fs::path& repo_path) {
  ensure_git_repo(repo_path);
  ProcessResult r = git_query(repo_path, {"rev-parse", "HEAD"});
  if (!r.ok())
    throw IndexingError(repo_path.string() + " has no commits yet (git rev-parse HEAD: " +
                        trimmed_stderr(r) + ")");
  require_utf8(r.out);
  return std::string(strip(r.out));
}

StepResult run(const std::vector<std::string>& cmd, const fs::path& cwd, std::string_view step,
               const EnvOverlay& env, const std::vector<std::string>& unset_env,
               std::optional<std::chrono::milliseconds> time_limit) {
  if (cmd.empty()) throw InvalidArgumentError("step " + std::string(step) + ": empty command");
  ProcessOptions options;
  options.cwd = cwd;
  options.env = env;
  options.unset_env = unset_env;
  options.timeout = time_limit;
  ProcessResult r;
  try {
    r = process_runner().run(cmd, options);
  } catch (const ProgramNotFoundError&) {
    throw MissingBinaryError(std::string(step) + " failed: " + cmd[0] +
                                 " not found on PATH \xE2\x80\x94 run setup.sh",
                             std::current_exception());
  }
  StepResult result{cmd, 0, output_text(r.out), output_text(r.err)};
  if (!r.ok()) {
    std::string joined;
    for (const auto& part : cmd) {
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    const std::string what = r.timed_out ? " timed out after " + duration_text(*time_limit) +
                                               " and was killed with its process group ("
                                         : " failed (";
    throw IndexingError(std::string(step) + what + joined + "):\n" + result.stdout_text + "\n" +
                        result.stderr_text);
  }
  return result;
}

}  // namespace detail

void ensure_git_repo(const fs::path& repo_path) {
  ProcessResult r = process_runner().run({"git", "-C", repo_path.string(), "rev-parse", "--is-inside-work-tree"},
                                         git_process_options());
  std::string err = std::string(strip(detail::output_text(r.err)));
  if (!r.ok())
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is not a git repository (git rev-parse --is-inside-work-tree: " +
                                 err + ")");
  // Inside a .git directory or a bare repository git answers "false" with
  // status 0: that is no work tree to index either.
  std::string answer = std::string(strip(detail::output_text(r.out)));
  if (answer != "true")
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is not a git repository (git rev-parse --is-inside-work-tree: " +
                                 (err.empty() ? answer : err) + ")");
}

}  // namespace vorlan::repoctl
