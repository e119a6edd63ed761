// Paths and shared constants of the system. Every function taking `root`
// resolves against that data root when given, else against the default data
// directory: VORLAN_DATA_DIR when set and non-empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/vorlan.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorlan/storeread/storeread.hpp"

namespace vorlan::config {

namespace fs = std::filesystem;
using Root = std::optional<fs::path>;

inline constexpr std::string_view PROJECT = "local";
inline constexpr std::string_view BRANCH = "head";
inline constexpr int DEFAULT_DASHBOARD_PORT = 6080;

// Directory names never indexed, matched against single path components.
const std::set<std::string, std::less<>>& ignored_dirs();
bool is_ignored_dir(std::string_view component);

fs::path data_dir(const Root& root = std::nullopt);
// data_dir(root)/scip/PROJECT/<slug>/BRANCH
fs::path index_dir(std::string_view slug, const Root& root = std::nullopt);
fs::path lancedb_dir(const Root& root = std::nullopt);
fs::path swift_cache_dir(std::string_view slug);
fs::path shim_dir();
fs::path zoekt_dir(const Root& root = std::nullopt);
fs::path registry_path(const Root& root = std::nullopt);
fs::path index_lockfile(std::string_view slug, const Root& root = std::nullopt);
fs::path index_launchfile(std::string_view slug, const Root& root = std::nullopt);
fs::path index_log(std::string_view slug, const Root& root = std::nullopt);

// Lowercases, maps every run of characters outside [a-z0-9._-] to "-", strips
// leading and trailing "-" and "."; refuses (InvalidArgumentError) an empty
// result, "." / ".." or more than 100 characters. A slug is therefore always
// one safe path component, and repo_slug(repo_slug(x)) == repo_slug(x).
std::string repo_slug(std::string_view name);

// VORLAN_DASHBOARD_PORT when set, else 6080. A value that is not an integer in
// 1..65535 raises InvalidArgumentError.
int dashboard_port();

// A fresh cache of read-only connections to the live published snapshots of
// data_dir(root), bounded like storeread's default. Opens nothing. The caller
// owns it and ends its use with close_all(), which closes every connection it
// handed out.
std::unique_ptr<storeread::IndexConnectionCache> new_connection_cache(const Root& root = std::nullopt);

// The connection to the snapshot that "current" in the slug's index directory
// names (under the cache's data directory), with that version's metadata (none
// when unreadable). The connection belongs to the cache. Throws
// storeread::IndexNotFoundError when nothing usable is published,
// InvalidArgumentError for a slug that is not one path component, and the
// database's error for a snapshot that cannot be opened.
storeread::ConnectionAndMetadata get_connection(storeread::IndexConnectionCache& cache, std::string_view slug);

}  // namespace vorlan::config
