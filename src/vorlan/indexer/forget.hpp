// Removal of a repository and of everything the system derived from it.
#pragma once

#include <string>
#include <string_view>

#include "vorlan/config/config.hpp"

namespace vorlan::indexer {

// What a removal answered. A refusal is not an error: `ok` is false and
// `message` says why, in words fit to show to the user.
struct ForgetResult {
  bool ok = false;
  // "forgot <slug>" on success; on refusal the slug rule's error text, the
  // build lock's "another index is already running for '<slug>'", or
  // "no such repo: <slug>".
  std::string message;
  bool operator==(const ForgetResult&) const = default;
};

// Removes the repository `slug` (normalised by config::repo_slug first) from
// the data directory of `root` (none: the default), under the slug's build lock: its registry row,
// the `zoekt.name` key in its work tree's git configuration, its graph data,
// its published index directory (and the slug's directory above it once
// empty), its Zoekt shards (stranded temporary ones included), its vector
// table, its Swift cache, its source stamps, its launch record and index log.
// The lock file itself stays.
//
// Refusals (ok == false) touch nothing: an unusable slug or a slug without a
// registry row (also when files of that slug are still on disk), both before
// the lock is even taken, so no lock file is created for them; a lock held by
// an index run.
//
// The registry row goes first. Failures of the registry, the graph store, the
// removal of the index directory, of a shard, of the vector table, of the
// Swift cache or of the stamps file throw (vorlan::Error naming the path and
// the cause, or sqlite::SqliteError) with the lock released and the steps
// already done left done; the later steps are not attempted. A missing or
// failing git and job files that cannot be deleted never fail the removal.
ForgetResult forget_repo(std::string_view slug, const config::Root& root = std::nullopt);

}  // namespace vorlan::indexer
