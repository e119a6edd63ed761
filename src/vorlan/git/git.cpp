#include "vorlan/git/git.hpp"

#include <initializer_list>
#include <string>

#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"

namespace vorlan::git {

namespace fs = std::filesystem;

namespace {

// One git query: `git -C <repo> <args...>` with the repository-redirecting
// variables of the caller removed, so that a run from inside a git hook still
// reads the repository it was given.
ProcessResult git_query(const fs::path& repo_path, std::initializer_list<const char*> args) {
  std::vector<std::string> argv = {"git", "-C", repo_path.string()};
  for (const char* a : args) argv.emplace_back(a);
  return process_runner().run(argv, git_process_options());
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
    throw NoCommitsError(repo_path.string() + " has no commits yet (git rev-parse HEAD: " +
                         trimmed_stderr(r) + ")");
  require_utf8(r.out);
  return std::string(strip(r.out));
}

void ensure_git_repo(const fs::path& repo_path) {
  ProcessResult r = process_runner().run({"git", "-C", repo_path.string(), "rev-parse", "--is-inside-work-tree"},
                                         git_process_options());
  std::string err = std::string(strip(output_text(r.err)));
  if (!r.ok())
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is not a git repository (git rev-parse --is-inside-work-tree: " +
                                 err + ")");
  // Inside a .git directory or a bare repository git answers "false" with
  // status 0: that is no work tree to index either.
  std::string answer = std::string(strip(output_text(r.out)));
  if (answer != "true")
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is not a git repository (git rev-parse --is-inside-work-tree: " +
                                 (err.empty() ? answer : err) + ")");
}

}  // namespace vorlan::git
