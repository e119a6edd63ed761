// Paths and shared constants of the system. Every function taking `root`
// resolves against that data root when given, else against the default data
// directory: VORLAN_DATA_DIR when set and non-empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/vorlan.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vorlan::config {

using Root = std::optional<std::filesystem::path>;

inline constexpr std::string_view PROJECT = "local";
inline constexpr std::string_view BRANCH = "head";
// The directory under the data root holding every published index directory.
inline constexpr std::string_view SNAPSHOT_TREE = "scip";
inline constexpr int DEFAULT_DASHBOARD_PORT = 6080;

// Directory names never indexed, matched against single path components.
const std::set<std::string, std::less<>>& ignored_dirs();
bool is_ignored_dir(std::string_view component);

std::filesystem::path data_dir(const Root& root = std::nullopt);
// data_dir(root)/SNAPSHOT_TREE/PROJECT/<slug>/BRANCH
std::filesystem::path index_dir(std::string_view slug, const Root& root = std::nullopt);
std::filesystem::path lancedb_dir(const Root& root = std::nullopt);
std::filesystem::path swift_cache_dir(std::string_view slug, const Root& root = std::nullopt);
// The stamps of the sources the last published index run of <slug> captured.
std::filesystem::path source_stamps_path(std::string_view slug, const Root& root = std::nullopt);
std::filesystem::path shim_dir(const Root& root = std::nullopt);
std::filesystem::path zoekt_dir(const Root& root = std::nullopt);
std::filesystem::path registry_path(const Root& root = std::nullopt);
std::filesystem::path index_lockfile(std::string_view slug, const Root& root = std::nullopt);
std::filesystem::path index_launchfile(std::string_view slug, const Root& root = std::nullopt);
std::filesystem::path index_log(std::string_view slug, const Root& root = std::nullopt);

// Lowercases, maps every run of characters outside [a-z0-9._-] to "-", strips
// leading and trailing "-" and "."; refuses (InvalidArgumentError) an empty
// result, "." / ".." or more than 100 characters. A slug is therefore always
// one safe path component, and repo_slug(repo_slug(x)) == repo_slug(x).
std::string repo_slug(std::string_view name);

// VORLAN_DASHBOARD_PORT when set, else 6080. A value that is not an integer in
// 1..65535 raises InvalidArgumentError.
int dashboard_port();

}  // namespace vorlan::config
