// The published index directory of a repository:
//
//   current                         the file name of the live snapshot, nothing else
//   index-<commit>-<generation>.db  one SQLite snapshot per run, written once
//   index-<commit>-<generation>.metadata.json
//   .current.tmp-<pid>              only during (or after a failed) pointer flip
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

#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"

namespace vorlan::repoctl {

// True when the converted SCIP database on `conn` has rows in both `chunks` and
// `mentions`, i.e. navigation queries can find positions. A missing table
// raises SqliteError. Does not close `conn`.
bool index_has_navigation_data(sqlite::Connection& conn);

namespace detail {

// "index-abc-01.db" -> "index-abc-01.metadata.json"; one trailing ".db" is
// replaced, a name without it gets ".metadata.json" appended.
std::string metadata_name(std::string_view db_filename);

// Copies `source` to `target` (which must not exist) with its permission bits
// and syncs it to disk.
void copy_file_durable(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `bytes` to `target`, which must not exist, and syncs it to disk.
void write_new_file_durable(const std::filesystem::path& target, std::string_view bytes);

// Points "current" in `target_dir` at `versioned_name`: writes and syncs
// ".current.tmp-<pid>" (never following a symlink there) and renames it over
// "current". A failure leaves the old pointer in place. Once it returns the new
// snapshot is live; the caller then syncs the directory (fsync_dir), so that a
// failing sync is reported as a failure after publication.
void publish_atomically(const std::filesystem::path& target_dir, std::string_view versioned_name);

// Removes every "index-*.db" of the slug's index directory except `keep`,
// each with its metadata file, in ascending name order; files already gone are
// no error. Returns the removed snapshot paths. Any other failure throws at the
// entry it hit, leaving later entries in place.
std::vector<std::filesystem::path> retire_superseded_snapshots(std::string_view slug, const config::Root& root,
                                                               std::string_view keep);

// A read-only connection to the slug's live snapshot, or none when nothing
// usable is published: no pointer, an empty one, one that is not a plain file
// name of the directory, or one naming a missing file. A pointer that is not
// UTF-8 raises UnicodeDecodeError; a failing open raises SqliteError.
std::optional<sqlite::Connection> open_previous_snapshot(std::string_view slug, const config::Root& root);

}  // namespace detail
}  // namespace vorlan::repoctl
