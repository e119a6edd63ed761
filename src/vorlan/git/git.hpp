// Every question this system asks git about a work tree. The lowest of the
// modules that run programs: it knows nothing of indexes or snapshots.
//
// Each function runs `git -C <repo> ...` from an argument list with the
// caller's repository-redirecting variables removed (so a run from inside a
// git hook still reads the repository it was given), through the process
// runner of vorlan/common/process.hpp. Nothing here keeps state; every
// function may be called from any thread and blocks until git has exited.
// Ctrl+C during a wait ends git and surfaces as vorlan::Interrupted. Failures
// to start git (vorlan::ProcessStartError) pass through.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"

namespace vorlan::git {

// The path is not inside a git work tree, as git reports it.
VORLAN_DEFINE_ERROR(NotAGitRepositoryError, Error);
// The work tree has no commit at HEAD.
VORLAN_DEFINE_ERROR(NoCommitsError, Error);

// The mode git lists for a submodule entry.
inline constexpr std::string_view GITLINK_MODE = "160000";

// Passes when git answers "true" to `rev-parse --is-inside-work-tree` for
// `repo_path`; needs no commit. Throws NotAGitRepositoryError otherwise (also
// for a .git directory or a bare repository).
void ensure_git_repo(const std::filesystem::path& repo_path);

// The repository-relative paths of git's index, in git's order, exactly as
// git holds them (no quoting, no newline translation). Throws
// NotAGitRepositoryError; UnicodeDecodeError for a path that is not UTF-8.
std::vector<std::string> git_tracked_files(const std::filesystem::path& repo_path);
// The number of tracked entries that are not submodule gitlinks. Throws as
// git_tracked_files.
std::size_t tracked_blob_count(const std::filesystem::path& repo_path);
// The commit id at HEAD. Throws NotAGitRepositoryError outside a work tree and
// NoCommitsError for a repository without commits.
std::string git_head(const std::filesystem::path& repo_path);

}  // namespace vorlan::git
