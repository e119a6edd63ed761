#include "vorlan/git/git.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/internal.hpp"

namespace vorlan::git {

namespace fs = std::filesystem;

namespace {

// One git query: `git -C <repo> <args...>` with the repository-redirecting
// variables of the caller removed, so that a run from inside a git hook still
// reads the repository it was given.
ProcessResult git_query(const fs::path& repo_path, std::initializer_list<const char*> args,
                        ProcessRunner& runner = process_runner()) {
  std::vector<std::string> argv = {"git", "-C", repo_path.string()};
  for (const char* a : args) argv.emplace_back(a);
  return runner.run(argv, git_process_options());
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

// A name git would read as pathspec magic (":(exclude)x.py" even fails the
// whole question) goes with a "./" in front, which git takes literally and
// echoes back as sent.
std::string pathspec_literal(const std::string& rel_path) {
  return starts_with(rel_path, ":") ? "./" + rel_path : rel_path;
}

std::string from_pathspec_literal(std::string_view sent) {
  if (starts_with(sent, "./:")) sent.remove_prefix(2);
  return std::string(sent);
}

// Passes when git says `repo_path` is inside a work tree; the question
// ensure_git_repo asks once the repository's files have been looked at.
void require_work_tree(const fs::path& repo_path, ProcessRunner& runner) {
  ProcessResult r = git_query(repo_path, {"rev-parse", "--is-inside-work-tree"}, runner);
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

}  // namespace

std::vector<IndexEntry> list_index(const fs::path& repo_path) {
  // -t puts a status tag in front of each entry: "S" marks one outside the
  // sparse checkout. Without --sparse, git lists a sparse index's directories
  // file by file.
  ProcessResult r = git_query(repo_path, {"ls-files", "--stage", "-t", "-z"});
  if (!r.ok())
    throw NotAGitRepositoryError(repo_path.string() + " is not a git repository (git ls-files --stage: " +
                                 trimmed_stderr(r) + ")");
  require_utf8(r.out);
  std::vector<IndexEntry> entries;
  // "<tag> <mode> <object> <stage>\t<path>"
  for (std::string_view record : nul_pieces(r.out)) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split(record.substr(0, tab), " ");
    if (fields.size() != 4 || fields[3].size() != 1 || fields[3][0] < '0' || fields[3][0] > '3') continue;
    entries.push_back({std::string(fields[1]), std::string(fields[2]), fields[3][0] - '0',
                       std::string(record.substr(tab + 1)), fields[0] == "S"});
  }
  return entries;
}

std::size_t tracked_blob_count(const std::vector<IndexEntry>& index) {
  return static_cast<std::size_t>(
      std::count_if(index.begin(), index.end(), [](const IndexEntry& e) { return e.mode != GITLINK_MODE; }));
}

std::string git_head(const fs::path& repo_path, ProcessRunner& runner) {
  // Reading the files has also looked for damage git would wait on: when
  // they leave the answer to git, only git's question is left to ask.
  if (std::optional<std::string> head = detail::head_from_files(repo_path)) return *head;
  require_work_tree(repo_path, runner);
  ProcessResult r = git_query(repo_path, {"rev-parse", "HEAD"}, runner);
  if (!r.ok())
    throw NoCommitsError(repo_path.string() + " has no commits yet (git rev-parse HEAD: " +
                         trimmed_stderr(r) + ")");
  require_utf8(r.out);
  return std::string(strip(r.out));
}

void check_git_files(const fs::path& repo_path) { detail::head_from_files(repo_path); }

void ensure_git_repo(const fs::path& repo_path, ProcessRunner& runner) {
  // Git would wait for good on a FIFO put in place of HEAD or a ref: such
  // damage is found here first.
  check_git_files(repo_path);
  require_work_tree(repo_path, runner);
}

std::set<std::string> ignored_paths(const fs::path& repo_path, const std::vector<std::string>& rel_paths,
                                    std::chrono::milliseconds time_limit) {
  if (rel_paths.empty()) return {};
  ProcessOptions options = git_process_options();
  options.timeout = time_limit;
  std::string input;
  for (const std::string& rel : rel_paths) {
    input += pathspec_literal(rel);
    input += '\0';
  }
  options.input = std::move(input);
  ProcessResult result;
  try {
    result = process_runner().run({"git", "-C", repo_path.string(), "check-ignore", "-z", "--stdin"}, options);
  } catch (const Error&) {
    return {};
  }
  // Any status but 0 (also "nothing matched" and "not a work tree").
  if (!result.ok()) return {};
  std::set<std::string> ignored;
  for (std::string_view name : nul_pieces(result.out)) ignored.insert(from_pathspec_literal(name));
  return ignored;
}

}  // namespace vorlan::git
