// Which files of a work tree enter the semantic index, and why the others do
// not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/git/git.hpp"

namespace vorlan::chunker {

namespace fs = std::filesystem;

namespace {

constexpr auto GIT_CHECK_IGNORE_TIMEOUT = std::chrono::seconds(30);

std::optional<std::string> banner_in(std::string_view source) {
  // ASCII lowercasing finds exactly what Unicode lowercasing would: the only
  // non-ASCII characters whose lowercase form holds an ASCII letter are the
  // Kelvin sign ("k", in no marker) and the dotted capital I ("i" always followed
  // by U+0307, while every "i" of a marker is followed by a letter).
  const std::string window = ascii_lower(first_code_points(source, BANNER_SCAN_CHARS));
  for (std::string_view marker : GENERATED_BANNERS) {
    if (window.find(marker) != std::string::npos) return "banner:" + std::string(marker);
  }
  return std::nullopt;
}

// True when some run of bytes between line feeds is longer than
// MAX_LINE_CHARS: every line lies within such a run, so without one no line
// can be too long, and the full line split is spared for nearly every file.
bool may_hold_long_line(std::string_view source) {
  std::size_t start = 0;
  while (start < source.size()) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    if (end - start > MAX_LINE_CHARS) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> long_line_in(std::string_view source) {
  if (!may_hold_long_line(source)) return std::nullopt;
  for (std::string_view line : splitlines(source)) {
    // A line of at most MAX_LINE_CHARS bytes cannot hold more characters.
    if (line.size() <= MAX_LINE_CHARS) continue;
    const std::size_t chars = char_count(line);
    if (chars > MAX_LINE_CHARS) return "long-line:" + std::to_string(chars);
  }
  return std::nullopt;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The walk: a depth-first pass that lists each directory's names in byte
// order, which is code-point order for UTF-8 and gives exactly the
// component-by-component order (a directory's entries right after it, before
// any sibling whose name extends the directory's name).
class Walk {
 public:
  Walk(const fs::path& repo_path, std::string canonical_root)
      : repo_path_(repo_path), root_(std::move(canonical_root)) {}

  // Lists `dir` (which it owns) and walks what is beneath it. The directory
  // stays open while its subdirectories are walked, so each is opened relative
  // to its parent and never through a symbolic link.
  void directory(DirPtr dir, const std::string& rel_dir) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::string(name), e->d_type);
    }
    const int dir_fd = ::dirfd(dir.get());
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
      check_interrupt();
      // Only components below the repository path count: a repository that
      // lives under ".../build/app" is indexed like any other.
      if (config::is_ignored_dir(name)) continue;
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      if (type == DT_UNKNOWN) type = type_of(dir_fd, name);
      if (type == DT_DIR) {
        FileDescriptor sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) continue;
        DirPtr sub_dir(::fdopendir(sub.get()));
        if (!sub_dir) continue;
        sub.release();  // the directory stream owns it now
        directory(std::move(sub_dir), rel);
      } else if (type == DT_REG) {
        if (language_for(fs::path(name))) found_.push_back(rel);
      } else if (type == DT_LNK) {
        if (language_for(fs::path(name)) && link_to_file_inside(dir_fd, name, rel)) found_.push_back(rel);
      }
    }
  }

  std::vector<std::string>& found() { return found_; }

 private:
  static unsigned char type_of(int dir_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
  }

  bool link_to_file_inside(int dir_fd, const std::string& name, const std::string& rel) const {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
    if (root_.empty()) return false;
    char resolved[PATH_MAX];
    if (!::realpath((repo_path_ / rel).c_str(), resolved)) return false;
    std::string_view target = resolved;
    if (root_ == "/") return true;
    return target.size() > root_.size() && starts_with(target, root_) && target[root_.size()] == '/';
  }

  fs::path repo_path_;
  std::string root_;
  std::vector<std::string> found_;
};

}  // namespace

std::string hash_file(std::string_view data) { return sha256_hex(data); }

std::optional<std::string_view> language_for(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view suffix = std::string_view(name).substr(dot);
  for (const SuffixEntry& entry : LANGUAGES) {
    if (entry.suffix == suffix) return entry.language;
  }
  return std::nullopt;
}

bool force_included(std::string_view rel_path, const std::vector<std::string>& include_prefixes) {
  for (const std::string& prefix : include_prefixes) {
    if (rel_path == prefix) return true;
    std::string_view base = prefix;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (rel_path.size() > base.size() && starts_with(rel_path, base) && rel_path[base.size()] == '/') return true;
  }
  return false;
}

std::optional<std::string> skip_reason(std::string_view rel_path, std::string_view source,
                                       const std::vector<std::string>& include_prefixes) {
  if (force_included(rel_path, include_prefixes)) return std::nullopt;
  if (auto banner = banner_in(source)) return banner;
  return long_line_in(source);
}

std::optional<std::string> oversized_file_reason(std::uint64_t size_bytes) {
  if (size_bytes > MAX_FILE_BYTES) return "too-large:" + std::to_string(size_bytes);
  return std::nullopt;
}

std::vector<SourceFile> iter_source_files(const fs::path& repo_path, const std::vector<std::string>& include_prefixes) {
  DirPtr root(::opendir(repo_path.c_str()));
  if (!root) return {};
  std::string canonical;
  if (char* resolved = ::realpath(repo_path.c_str(), nullptr)) {
    canonical = resolved;
    std::free(resolved);
  }
  Walk walk(repo_path, canonical);
  walk.directory(std::move(root), "");

  std::vector<std::string>& found = walk.found();
  const std::set<std::string> ignored = git::ignored_paths(repo_path, found, GIT_CHECK_IGNORE_TIMEOUT);
  std::vector<SourceFile> files;
  files.reserve(found.size());
  for (std::string& rel : found) {
    if (ignored.count(rel) && !force_included(rel, include_prefixes)) continue;
    fs::path walked = repo_path / rel;
    files.push_back({std::move(walked), std::move(rel)});
  }
  return files;
}

}  // namespace vorlan::chunker
