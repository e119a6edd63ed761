// The layout of a published index directory, for the writer (publication,
// retirement, removal) and the reader alike:
//
//   current                         the file name of the live snapshot, nothing else
//   index-<commit>-<generation>.db  one SQLite snapshot per run, written once
//   index-<commit>-<generation>.metadata.json
//   .current.tmp-<pid>              only during (or after an interrupted) pointer flip
//
// Readers read "current", trim it and open the file it names read-only. A
// snapshot is complete and on disk before the pointer names it, the pointer is
// replaced by one rename, and superseded snapshots are only ever unlinked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::storeread {

inline constexpr std::string_view POINTER_FILENAME = "current";

// <filestore_root>/scip/<project>/<repo>/<branch>, after checking each
// coordinate is one path component (InvalidArgumentError otherwise).
std::filesystem::path index_dir(const std::filesystem::path& filestore_root, std::string_view project, std::string_view repo,
                   std::string_view branch);

// True when `name` is a plain file name: non-empty, no "/" or NUL, not "." or "..".
bool is_plain_file_name(std::string_view name) noexcept;

// "index-<commit>-<generation>.db"
std::string snapshot_file_name(std::string_view commit, std::string_view generation);
// True for "index-*.db" (the snapshots retirement considers).
bool is_snapshot_file_name(std::string_view name) noexcept;
// "index-abc-01.db" -> "index-abc-01.metadata.json"; one trailing ".db" is
// replaced, a name without it gets ".metadata.json" appended.
std::string metadata_file_name(std::string_view snapshot_name);

// The trimmed content of `dir`'s pointer file (possibly empty), or none when
// the file or a directory on its path does not exist. Never waits on what is
// there. Throws NotRegularFileError for a pointer that is not a regular file (a
// FIFO, a directory), FileTooLargeError for one longer than 4096 bytes,
// vorlan::Error for one that cannot be read, each naming the file, and
// UnicodeDecodeError for one that is not UTF-8.
std::optional<std::string> read_pointer_file(const std::filesystem::path& dir);

// Points "current" in `dir` at `snapshot_name`: writes and syncs
// ".current.tmp-<pid>" (never following a symlink there) and renames it over
// "current". A failure leaves the old pointer in place and removes the
// temporary it wrote. Once it returns the new snapshot is live; the caller
// then syncs the directory (fsync_dir), so that a failing sync is reported as
// a failure after publication.
void flip_pointer(const std::filesystem::path& dir, std::string_view snapshot_name);

// Removes every snapshot of `dir` except `keep` and the one the pointer
// names, each with its metadata file, in ascending name order; then the
// metadata files whose snapshot is gone and the temporary pointers of
// processes that no longer run (what killed runs leave). Files already gone
// and a missing directory are no error. Returns the removed snapshot paths.
// Any other failure throws vorlan::Error at the entry it hit, leaving later
// entries in place.
std::vector<std::filesystem::path> retire_snapshots(const std::filesystem::path& dir, std::string_view keep);

// Removes `dir` with everything in it; a missing directory is no error.
// Throws vorlan::Error when it cannot be inspected or removed.
void remove_index_dir(const std::filesystem::path& dir);

}  // namespace vorlan::storeread
