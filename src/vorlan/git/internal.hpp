// Helpers of this module's sources only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorlan::git::detail {

// The commit id at HEAD of the work tree whose top is `repo_path`, read from
// the repository's files as git resolves it: ".git" a directory or a
// "gitdir:" file (a linked worktree), HEAD a commit id (detached) or a chain of
// symbolic refs, each a loose file or a line of packed-refs. None whenever
// the files leave any doubt (a path below the top, a reftable, core.worktree,
// a bare repository, another user's repository, a branch without commits,
// anything unreadable): then only git can answer. Throws
// NotAGitRepositoryError naming the file when one of those files is damage
// that git would wait on or read without end (a FIFO, a device, a file far
// longer than any of its kind); nothing is then left for git to answer.
std::optional<std::string> head_from_files(const std::filesystem::path& repo_path);

}  // namespace vorlan::git::detail
