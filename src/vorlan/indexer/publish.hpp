// The writer's side of publication: durable copies into the published index
// directory. The directory's layout, the pointer flip and retirement are
// storeread/layout.hpp's; the previous snapshot a run reuses is
// synsnap/reuse.hpp's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"

namespace vorlan::indexer {

// True when the converted SCIP database on `conn` has rows in both `chunks` and
// `mentions`, i.e. navigation queries can find positions. A missing table
// raises SqliteError. Does not close `conn`.
bool index_has_navigation_data(sqlite::Connection& conn);

namespace detail {

// Copies `source` to `target` (which must not exist) with its permission bits
// and syncs it to disk. A failure removes the partial target.
void copy_file_durable(const std::filesystem::path& source, const std::filesystem::path& target);

// Gives `target` (which must not exist) the bytes and permission bits of the
// finished file `source` and syncs it to disk. On one file system `target`
// becomes a second name of `source`, so a large database is not written twice
// (`source` must then never be written again); elsewhere it is a copy.
void publish_file_durable(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `bytes` to `target`, which must not exist, and syncs it to disk. A
// failure removes the partial target.
void write_new_file_durable(const std::filesystem::path& target, std::string_view bytes);

// Publishes `snapshot` in `target_dir` as `versioned_name` with its metadata
// file holding `metadata`, then flips the pointer to it. A failure at any step
// removes what this call wrote (a disk-full copy must not keep the disk full;
// the pointer and what it names are never touched); once it returns the new
// snapshot is live.
void publish_snapshot(const std::filesystem::path& target_dir, const std::filesystem::path& snapshot,
                      std::string_view versioned_name, std::string_view metadata);

// Removes a directory that stands in the place of the pointer of
// `target_dir` (damage: no rename replaces a directory, so it would block
// every publication). Anything else there is left alone. Throws
// vorlan::Error when it cannot be removed.
void remove_directory_pointer(const std::filesystem::path& target_dir);

}  // namespace detail
}  // namespace vorlan::indexer
