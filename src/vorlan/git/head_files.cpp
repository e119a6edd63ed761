// The commit at HEAD read from the repository's own files. The dashboard asks
// for it once per card on every poll of the repository list; starting git for
// each costs far more than the few small reads git itself would make.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::git::detail {
namespace {

// Symbolic refs that point at symbolic refs are followed this far, as git does.
constexpr int MAX_SYMREF_DEPTH = 5;

std::optional<std::string> read_small(const fs::path& p) {
  try {
    return read_file_if_exists(p);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Git's files are bytes, not necessarily UTF-8: lines and blanks in ASCII.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

bool is_object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A file or directory this user owns: git refuses other users' repositories
// unless safe.directory allows them, which only git itself can judge.
bool owned(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The configuration keeps the plain layout read here: refs as files (not a
// reftable), the work tree where the .git entry is (no core.worktree), not bare.
bool plain_config_text(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    std::string key;
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c))) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key.find("refstorage") != std::string::npos || starts_with(key, "worktree=")) return false;
    if ((key == "bare" || starts_with(key, "bare=")) && key != "bare=false") return false;
  }
  return true;
}

bool plain_config(const fs::path& common, const fs::path& git_dir) {
  std::optional<std::string> text = read_small(common / "config");
  if (!text || !plain_config_text(*text)) return false;
  // A worktree's own settings (extensions.worktreeConfig) may move its work tree too.
  for (const fs::path& extra : {common / "config.worktree", git_dir / "config.worktree"})
    if (std::optional<std::string> more = read_small(extra); more && !plain_config_text(*more)) return false;
  return true;
}

// The git directory named by a ".git" file ("gitdir: <path>").
std::optional<fs::path> linked_git_dir(const fs::path& dot_git) {
  std::optional<std::string> text = read_small(dot_git);
  if (!text || !starts_with(*text, "gitdir: ")) return std::nullopt;
  std::string_view target = trim(std::string_view(*text).substr(8));
  if (target.empty()) return std::nullopt;
  fs::path p(target);
  return p.is_absolute() ? p : dot_git.parent_path() / p;
}

// Refs that each worktree keeps for itself; all others live in the common directory.
bool per_worktree_ref(std::string_view name) {
  return starts_with(name, "refs/bisect/") || starts_with(name, "refs/worktree/") ||
         starts_with(name, "refs/rewritten/");
}

// The object id stored for `name` in packed-refs, if any.
std::optional<std::string> packed_ref(const fs::path& common, std::string_view name) {
  std::optional<std::string> text = read_small(common / "packed-refs");
  if (!text) return std::nullopt;
  for (std::string_view line : lines_of(*text)) {
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank + 1) == name && is_object_id(line.substr(0, blank)))
      return std::string(line.substr(0, blank));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> head_from_files(const fs::path& repo_path) {
  std::error_code ec;
  fs::path dot_git = repo_path / ".git";
  fs::file_status st = fs::status(dot_git, ec);
  fs::path git_dir;
  if (fs::is_directory(st)) {
    git_dir = dot_git;
  } else if (fs::is_regular_file(st)) {
    std::optional<fs::path> linked = linked_git_dir(dot_git);
    if (!linked) return std::nullopt;
    git_dir = *linked;
  } else {
    return std::nullopt;
  }
  fs::path common = git_dir;
  if (std::optional<std::string> c = read_small(git_dir / "commondir")) {
    std::string_view rel = trim(*c);
    if (rel.empty()) return std::nullopt;
    common = fs::path(rel).is_absolute() ? fs::path(rel) : git_dir / fs::path(rel);
  }
  if (!owned(repo_path) || !owned(git_dir) || !plain_config(common, git_dir)) return std::nullopt;

  std::optional<std::string> head = read_small(git_dir / "HEAD");
  if (!head) return std::nullopt;
  std::string value(trim(*head));
  for (int depth = 0; depth <= MAX_SYMREF_DEPTH; ++depth) {
    if (is_object_id(value)) return value;
    if (!starts_with(value, "ref: ")) return std::nullopt;
    std::string name(trim(std::string_view(value).substr(5)));
    // Only names git itself would write; anything else is git's to judge.
    if (!starts_with(name, "refs/") || name.find("..") != std::string::npos) return std::nullopt;
    fs::path loose = (per_worktree_ref(name) ? git_dir : common) / name;
    fs::file_status ls = fs::status(loose, ec);
    if (fs::is_regular_file(ls)) {
      std::optional<std::string> text = read_small(loose);
      if (!text) return std::nullopt;
      value = std::string(trim(*text));
      continue;
    }
    if (ls.type() != fs::file_type::not_found) return std::nullopt;
    // Not loose: packed, or a branch without commits (git's answer is an error).
    return packed_ref(common, name);
  }
  return std::nullopt;
}

}  // namespace vorlan::git::detail
