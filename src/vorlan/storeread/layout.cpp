/*
 * Names what lives in an index directory and carries out the changes to it: moving the pointer,
 * retiring old snapshots and deleting the whole directory. Readers and the writer meet only in the
 * pointer file, which read_pointer_file and flip_pointer access under the same name.
 * retire_snapshots works in two phases, first sorting one directory listing into groups and then
 * unlinking, so its decisions rest on a single view of the directory. No state is kept in memory
 * between calls.
 */
#include "vorlan/storeread/layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"

namespace fs = std::filesystem;

namespace vorlan::storeread {
namespace {

void check_component(std::string_view what, std::string_view value) {
  if (!is_plain_file_name(value))
    throw InvalidArgumentError("invalid " + std::string(what) + " '" + std::string(value) +
                               "': must be a single path component");
}

}  // namespace

fs::path index_dir(const fs::path& filestore_root, std::string_view project, std::string_view repo,
                   std::string_view branch) {
  // The checks come before the join because operator/ drops everything to its left when the right
  // side is absolute, and ".." would climb out of the root.
  check_component("project", project);
  check_component("repository", repo);
  check_component("branch", branch);
  return filestore_root / config::SNAPSHOT_TREE / fs::path(std::string(project)) / fs::path(std::string(repo)) /
         fs::path(std::string(branch));
}

bool is_plain_file_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string snapshot_file_name(std::string_view commit, std::string_view generation) {
  return "index-" + std::string(commit) + "-" + std::string(generation) + ".db";
}

bool is_snapshot_file_name(std::string_view name) noexcept {
  // The minimum of 9 is 6 for "index-" plus 3 for ".db", so "index-.db" with nothing in between
  // still counts as a snapshot.
  return name.size() >= 9 && name.starts_with("index-") && name.ends_with(".db");
}

namespace {
constexpr std::string_view METADATA_SUFFIX = ".metadata.json";
// A pointer holds one file name (at most 255 bytes) and perhaps blanks around it.
constexpr std::size_t POINTER_LIMIT = 4096;
}  // namespace

std::string metadata_file_name(std::string_view snapshot_name) {
  std::string_view stem = snapshot_name;
  if (stem.ends_with(".db")) stem.remove_suffix(3);
  return std::string(stem) + std::string(METADATA_SUFFIX);
}

std::optional<std::string> read_pointer_file(const fs::path& dir) {
  std::optional<std::string> bytes = read_regular_file(dir / std::string(POINTER_FILENAME), POINTER_LIMIT);
  if (!bytes) return std::nullopt;
  require_utf8(*bytes);
  return std::string(strip(*bytes));
}

void flip_pointer(const fs::path& dir, std::string_view snapshot_name) {
  // The temporary lies beside the pointer because a rename is atomic only within one file system.
  // Its prefix must stay the one pointer_temporary_pid looks for, or leftovers would no longer be
  // collected.
  write_file_atomically(dir / std::string(POINTER_FILENAME), snapshot_name,
                        {.durable = true, .temporary = dir / (".current.tmp-" + std::to_string(::getpid()))});
}

namespace {

// The pid of a ".current.tmp-<pid>" name; none for any other name.
std::optional<int> pointer_temporary_pid(std::string_view name) {
  constexpr std::string_view prefix = ".current.tmp-";
  // At most nine digits are accepted: 999999999 fits a 32-bit int, so the sum below cannot
  // overflow.
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9)
    return std::nullopt;
  int pid = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The name the pointer holds; none when it cannot be read.
std::optional<std::string> live_name(const fs::path& dir) {
  try {
    // With no name returned, retire_snapshots has only `keep` to hold a snapshot back.
    return read_pointer_file(dir);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<fs::path> retire_snapshots(const fs::path& dir, std::string_view keep) {
  std::vector<fs::path> removed;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return removed;
  const std::optional<std::string> live = live_name(dir);
  std::vector<std::string> names, metadata, pointer_temporaries;
  // Holds the names as listed and is not updated while files are unlinked. Metadata of a snapshot
  // removed by the first loop is therefore passed over by the second, having been removed already.
  std::set<std::string> all;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    all.insert(name);
    if (is_snapshot_file_name(name)) {
      names.push_back(name);
    } else if (name.starts_with("index-") && name.ends_with(METADATA_SUFFIX)) {
      metadata.push_back(name);
    } else if (std::optional<int> pid = pointer_temporary_pid(name); pid && !process_running(*pid)) {
      pointer_temporaries.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::sort(metadata.begin(), metadata.end());
  auto unlink_if_present = [](const fs::path& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw Error(errno_text("cannot remove", p, errno));
  };
  for (const std::string& name : names) {
    if (name == keep || name == live) continue;
    // The snapshot goes before its metadata: a run killed in between leaves a lone metadata file,
    // which a later run recognises and removes.
    unlink_if_present(dir / name);
    unlink_if_present(dir / metadata_file_name(name));
    removed.push_back(dir / name);
  }
  // What killed runs leave: metadata whose snapshot went first, and the
  // temporary pointers of processes that no longer run.
  for (const std::string& name : metadata) {
    // For example, "index-a-1.metadata.json" loses 14 characters and becomes "index-a-1.db".
    const std::string snapshot = name.substr(0, name.size() - METADATA_SUFFIX.size()) + ".db";
    if (!all.count(snapshot) && snapshot != keep && snapshot != live) unlink_if_present(dir / name);
  }
  for (const std::string& name : pointer_temporaries) unlink_if_present(dir / name);
  return removed;
}

void remove_index_dir(const fs::path& dir) {
  std::error_code ec;
  // For a missing path exists returns false with ec cleared, so a set ec means the path could not
  // be inspected.
  const bool exists = fs::exists(dir, ec);
  if (ec) throw Error("cannot inspect " + dir.string() + ": " + ec.message());
  if (!exists) return;
  fs::remove_all(dir, ec);
  if (ec) throw Error("cannot remove " + dir.string() + ": " + ec.message());
}

}  // namespace vorlan::storeread
