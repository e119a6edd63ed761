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
  // "forgot <slug>" on success, followed by " (an earlier removal had left
  // ...)" naming what was still there when it finished a removal that had
  // failed or been killed; on refusal the slug rule's error text, the build
  // lock's "another index is already running for '<slug>'", or
  // "no such repo: <slug>".
  std::string message;
  // On success, what was left in place, in one line fit to show beside the
  // message; empty when nothing was. Today only the work tree's zoekt.name
  // setting can be: "the work tree's zoekt.name setting could not be
  // removed: <why>", when the repository's files are damage git would wait on
  // (the why names the file) or git did not end in time.
  std::string warning;
  bool operator==(const ForgetResult&) const = default;
};

// Removes the repository `slug` (normalised by config::repo_slug first) from
// the data directory of `root` (none: the default), under the slug's build lock: the
// `zoekt.name` key in its work tree's git configuration, its graph data,
// its published index directory (and the slug's directory above it once
// empty), its Zoekt shards (stranded temporary ones included), its vector
// table, its Swift cache, its source stamps, its launch record and index log,
// and last its registry row. The lock file itself stays.
//
// Refusals (ok == false) touch nothing: an unusable slug or a slug without a
// registry row (also when files of that slug are still on disk), both before
// the lock is even taken, so no lock file is created for them; a lock held by
// an index run.
//
// Before it deletes anything the removal marks the row as a failure of origin
// registry::ORIGIN_REMOVAL, so a removal that is killed half-way leaves the
// repository listed as one whose removal did not finish, and a second removal
// finishes it. Every part is attempted; when one cannot be removed (a file
// that cannot be deleted, a failing graph store) the row stays, marked with
// what is left, and vorlan::Error says it: "forgetting <slug> did not finish:
// cannot remove <path>: <cause>[; ...]. It stays registered until that is
// gone: run `vorlan forget <slug>` again to finish." A failure to read or mark
// the row throws before anything is deleted (sqlite::SqliteError). The lock is
// released on every path. A missing or failing git and job files that cannot
// be deleted never fail the removal; neither does a setting git cannot remove
// because the repository is damaged or git does not end in time, which the
// result's `warning` reports.
ForgetResult forget_repo(std::string_view slug, const config::Root& root = std::nullopt);

}  // namespace vorlan::indexer
