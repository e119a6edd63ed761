// Every question this system asks git about a work tree. The lowest of the
// modules that run programs: it knows nothing of indexes or snapshots.
//
// Each function runs `git -C <repo> ...` from an argument list with the
// caller's repository-redirecting variables removed (so a run from inside a
// git hook still reads the repository it was given), through the process
// runner of vorlan/common/process.hpp: the one a caller passes, else the one
// in effect. Nothing here keeps state; every
// function may be called from any thread and blocks until git has exited.
// Ctrl+C during a wait ends git and surfaces as vorlan::Interrupted. Failures
// to start git (vorlan::ProcessStartError) pass through.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/process.hpp"

namespace vorlan::git {

// The path is not inside a git work tree, as git reports it.
VORLAN_DEFINE_ERROR(NotAGitRepositoryError, Error);
// The work tree has no commit at HEAD.
VORLAN_DEFINE_ERROR(NoCommitsError, Error);

// The mode git lists for a submodule entry.
inline constexpr std::string_view GITLINK_MODE = "160000";

// Passes when git answers "true" to `rev-parse --is-inside-work-tree` for
// `repo_path`; needs no commit. Throws NotAGitRepositoryError otherwise (also
// for a .git directory or a bare repository, and, without starting git, for a
// HEAD, ref or configuration file that is a FIFO, a device or far too long,
// naming that file).
void ensure_git_repo(const std::filesystem::path& repo_path, ProcessRunner& runner = process_runner());

// Looks at the files git would read first in the work tree `repo_path` (its
// HEAD, the refs HEAD leads to, its configuration) as the repository card
// reads them, without starting git. Throws NotAGitRepositoryError naming the
// file when one of them is damage that git would wait on or read without end
// (a FIFO, a device, a file far longer than any of its kind); returns when
// they are sound or leave the question to git (no .git, a reftable, a bare
// or foreign repository, anything unreadable). Asking git anything about
// such a repository would block it for good.
void check_git_files(const std::filesystem::path& repo_path);

// One entry of git's index, as `git ls-files --stage` lists it.
struct IndexEntry {
  std::string mode;    // "100644", "100755", "120000" (a symbolic link), GITLINK_MODE (a submodule)
  std::string object;  // the object id
  int stage = 0;       // 0, or 1 to 3 for the sides of an unmerged conflict
  std::string path;    // repository-relative, exactly as git holds it (no quoting, no newline translation)
  // Outside a sparse checkout: git keeps the entry without a file in the
  // work tree (its skip-worktree bit), so an absent file is no deletion.
  bool skip_worktree = false;
  bool operator==(const IndexEntry&) const = default;
};

// Every entry of git's index, in git's order (an unmerged path once per
// stage): the one listing of a repository's tracked files. Throws
// NotAGitRepositoryError when git cannot list it; UnicodeDecodeError for a
// path that is not UTF-8.
std::vector<IndexEntry> list_index(const std::filesystem::path& repo_path);
// The number of entries of `index` that are not submodule gitlinks.
std::size_t tracked_blob_count(const std::vector<IndexEntry>& index);

// The members of `rel_paths` (repository-relative, none beginning with "./")
// that git ignores in the work tree `repo_path`, asked in one `git
// check-ignore -z --stdin` child (names exchanged NUL-separated, so no name is
// quoted or split), limited to `time_limit`. An empty list starts no child.
// Every failure (git missing or not startable, a time-out, any exit status but
// 0, which includes "nothing matched" and "not a work tree") gives the empty
// set. Throws only vorlan::Interrupted on Ctrl+C.
std::set<std::string> ignored_paths(const std::filesystem::path& repo_path, const std::vector<std::string>& rel_paths,
                                    std::chrono::milliseconds time_limit);

// The commit id at HEAD. Throws NotAGitRepositoryError outside a work tree or
// for a damaged HEAD, ref or configuration file (as ensure_git_repo), and
// NoCommitsError for a repository without commits.
std::string git_head(const std::filesystem::path& repo_path, ProcessRunner& runner = process_runner());

}  // namespace vorlan::git
