/*
 * Works out where data lives on disk, turns repository names into slugs and reads the dashboard
 * port. The path functions build on data_dir, so one root or environment setting moves the whole
 * tree. They only compute paths and create nothing. The environment is read again on each call
 * that needs it, so a change shows up in later calls.
 */
#include "vorlan/config/config.hpp"

#include <cstdlib>

#include "vorlan/common/error.hpp"

namespace fs = std::filesystem;

namespace vorlan::config {
namespace {

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const std::set<std::string, std::less<>>& ignored_dirs() {
  // Built once, on the first call. The transparent comparator lets is_ignored_dir look up a
  // string_view without making a string. Matching is exact, so "Build" is not ignored.
  static const std::set<std::string, std::less<>> dirs = {
      ".git",        ".hg",          ".svn",        "node_modules", "__pycache__", ".venv", "venv",
      ".tox",        ".mypy_cache",  ".pytest_cache", ".ruff_cache", ".gradle",    ".idea", ".vscode",
      ".next",       ".cache",       "dist",        "build",        "target"};
  return dirs;
}

bool is_ignored_dir(std::string_view component) { return ignored_dirs().count(component) > 0; }

fs::path data_dir(const Root& root) {
  if (root) return *root;
  std::string d = env("VORLAN_DATA_DIR");
  // Used as it stands, like an explicit root; only the XDG and HOME fallback gets "vorlan"
  // appended.
  if (!d.empty()) return d;
  std::string xdg = env("XDG_DATA_HOME");
  if (xdg.empty()) xdg = env("HOME") + "/.local/share";
  return fs::path(xdg) / "vorlan";
}

fs::path index_dir(std::string_view slug, const Root& root) {
  // A slug must be one relative component, as repo_slug makes it, because joining an absolute path
  // would replace everything to its left. Slug "app" gives scip/local/app/head under the data
  // root.
  return data_dir(root) / SNAPSHOT_TREE / PROJECT / slug / BRANCH;
}
fs::path lancedb_dir(const Root& root) { return data_dir(root) / "lancedb"; }
fs::path swift_cache_dir(std::string_view slug, const Root& root) { return data_dir(root) / "swift-cache" / slug; }
fs::path source_stamps_path(std::string_view slug, const Root& root) {
  // The suffix is joined as text, since the path operator would make it a separate component.
  return data_dir(root) / "stamps" / (std::string(slug) + ".stamps");
}
fs::path shim_dir(const Root& root) { return data_dir(root) / "shims"; }
fs::path zoekt_dir(const Root& root) { return data_dir(root) / ".zoekt"; }
fs::path registry_path(const Root& root) { return data_dir(root) / "registry.db"; }
fs::path index_lockfile(std::string_view slug, const Root& root) {
  return data_dir(root) / "locks" / (std::string(slug) + ".lock");
}
fs::path index_launchfile(std::string_view slug, const Root& root) {
  return data_dir(root) / "jobs" / (std::string(slug) + ".launch.json");
}
fs::path index_log(std::string_view slug, const Root& root) {
  return data_dir(root) / "logs" / (std::string(slug) + ".log");
}

std::string repo_slug(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char ch : name) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      // Only a kept character ends a run, and a literal "-" is one: "a b" and "a  b" both give
      // "a-b", but "a- b" gives "a--b".
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Trimming follows the mapping because the mapping can itself put "-" at an end: "My App!!"
  // becomes "my-app-", then "my-app". When only "-" and "." remain, both searches find nothing and
  // the slug is empty.
  std::size_t b = out.find_first_not_of("-.");
  std::size_t e = out.find_last_not_of("-.");
  out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  if (out.empty() || out == "." || out == ".." || out.size() > 100)
    throw InvalidArgumentError("cannot derive a repository slug from '" + std::string(name) + "'");
  return out;
}

int dashboard_port() {
  std::string v = env("VORLAN_DASHBOARD_PORT");
  if (v.empty()) return DEFAULT_DASHBOARD_PORT;
  char* end = nullptr;
  long p = std::strtol(v.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so "80x" fails the end test. A number too
  // large for long is clamped and fails the range test, which runs before the narrowing to int.
  if (*end != '\0' || p < 1 || p > 65535)
    throw InvalidArgumentError("VORLAN_DASHBOARD_PORT must be a port number from 1 to 65535, not '" + v + "'");
  return static_cast<int>(p);
}

}  // namespace vorlan::config
