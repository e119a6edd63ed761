// The commit at HEAD read from the repository's own files. The dashboard asks
// for it once per card on every poll of the repository list; starting git for
// each costs far more than the few small reads git itself would make.
//
// Every file is opened as open_regular_file opens it and read only up to a
// size no file of its kind reaches: a FIFO, a device or an endless file put
// in a repository is damage to report, never something to wait on, to read
// without end, or to hand to git (which would wait on a FIFO too).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/lru_cache.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/git/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::git::detail {
namespace {

// Symbolic refs that point at symbolic refs are followed this far, as git does.
constexpr int MAX_SYMREF_DEPTH = 5;
// HEAD, a loose ref, commondir, a ".git" file: one line of a ref name or a path.
constexpr std::size_t SMALL_FILE_LIMIT = 64 * 1024;
// A configuration past this is left to git, which reads any length.
constexpr std::size_t CONFIG_LIMIT = 4 * 1024 * 1024;
// Twenty million refs; a longer packed-refs is no file git wrote.
constexpr std::uintmax_t PACKED_REFS_LIMIT = std::uintmax_t{1} << 30;
// A packed-refs line is an object id, a blank and a ref name.
constexpr std::size_t PACKED_LINE_LIMIT = 64 * 1024;
// Answers read from packed-refs files, one per (file, ref name).
constexpr std::size_t PACKED_ANSWERS = 256;

[[noreturn]] void damaged(const fs::path& repo_path, std::string_view what) {
  throw NotAGitRepositoryError(repo_path.string() + " is not a git repository (" + std::string(what) + ")");
}

// What a file longer than its limit is: damage, or a file git reads in any
// length and this reader leaves to git.
enum class Overlong { Damage, LeftToGit };

// One of git's files, when it exists and reads within `limit` bytes; none
// when it does not exist or cannot be read (then git answers). Damage throws.
std::optional<std::string> read_git_file(const fs::path& repo_path, const fs::path& p, std::size_t limit,
                                         Overlong overlong = Overlong::Damage) {
  try {
    return read_regular_file(p, limit);
  } catch (const NotRegularFileError& e) {
    damaged(repo_path, e.what());
  } catch (const FileTooLargeError& e) {
    if (overlong == Overlong::Damage) damaged(repo_path, e.what());
    return std::nullopt;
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

// One configuration file's text; none when it is missing, unreadable or
// longer than this reader takes (git reads any length). Damage throws.
std::optional<std::string> read_config(const fs::path& repo_path, const fs::path& p) {
  return read_git_file(repo_path, p, CONFIG_LIMIT, Overlong::LeftToGit);
}

bool plain_config(const fs::path& repo_path, const fs::path& common, const fs::path& git_dir) {
  std::optional<std::string> text = read_config(repo_path, common / "config");
  if (!text || !plain_config_text(*text)) return false;
  // A worktree's own settings (extensions.worktreeConfig) may move its work tree too.
  for (const fs::path& extra : {common / "config.worktree", git_dir / "config.worktree"})
    if (std::optional<std::string> more = read_config(repo_path, extra); more && !plain_config_text(*more))
      return false;
  return true;
}

// The git directory named by a ".git" file ("gitdir: <path>").
std::optional<fs::path> linked_git_dir(const fs::path& repo_path, const fs::path& dot_git) {
  std::optional<std::string> text = read_git_file(repo_path, dot_git, SMALL_FILE_LIMIT);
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

// One ref of packed-refs: "<object id> <ref name>".
struct PackedLine {
  std::string_view object_id;
  std::string_view name;
};

// The ref a packed-refs line holds; none for a comment, a peeled line or a
// line without a blank.
std::optional<PackedLine> packed_line(std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == '^') return std::nullopt;
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return PackedLine{line.substr(0, blank), line.substr(blank + 1)};
}

// Reads the open packed-refs `fd` line by line, holding one line at a time,
// up to the line of `name`; in a file git marks sorted, also no further than
// where that line would stand. Clears `readable` when a read fails.
std::optional<std::string> scan_packed_refs(const fs::path& repo_path, const fs::path& file, const FileDescriptor& fd,
                                            std::string_view name, bool& readable) {
  std::string pending;
  bool first_line = true;
  bool sorted = false;
  std::uintmax_t total = 0;
  std::optional<std::string> found;
  bool done = false;
  // Takes one whole line; true once the scan can stop.
  auto take = [&](std::string_view raw) {
    if (first_line) {
      first_line = false;
      // "# pack-refs with: peeled fully-peeled sorted "
      if (starts_with(raw, "# pack-refs with:")) sorted = (std::string(raw) + " ").find(" sorted ") != std::string::npos;
    }
    std::optional<PackedLine> ref = packed_line(trim(raw));
    if (!ref) return false;
    if (ref->name == name && is_object_id(ref->object_id)) {
      found = std::string(ref->object_id);
      return true;
    }
    return sorted && ref->name > name;
  };
  char buf[65536];
  while (!done) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readable = false;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<std::uintmax_t>(n);
    if (total > PACKED_REFS_LIMIT)
      damaged(repo_path, file.string() + " is larger than " + std::to_string(PACKED_REFS_LIMIT) + " bytes");
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!done && !chunk.empty()) {
      std::size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        pending.append(chunk);
        chunk = {};
      } else if (pending.empty()) {
        done = take(chunk.substr(0, end));
        chunk.remove_prefix(end + 1);
      } else {
        pending.append(chunk.substr(0, end));
        done = take(pending);
        pending.clear();
        chunk.remove_prefix(end + 1);
      }
      if (pending.size() > PACKED_LINE_LIMIT)
        damaged(repo_path, file.string() + " holds a line longer than " + std::to_string(PACKED_LINE_LIMIT) + " bytes");
    }
  }
  if (!done && !pending.empty()) take(pending);
  return found;
}

struct PackedAnswer {
  FileIdentity file;
  std::optional<std::string> object_id;
};

// A repository with hundreds of thousands of tags has a packed-refs of a
// hundred megabytes; each card poll would read it again. An answer holds
// while the file is the one it was read from (git replaces it by a rename).
LruCache<std::pair<std::string, std::string>, PackedAnswer>& packed_answers() {
  static LruCache<std::pair<std::string, std::string>, PackedAnswer> cache(PACKED_ANSWERS);
  return cache;
}

// The object id stored for `name` in packed-refs, if any.
std::optional<std::string> packed_ref(const fs::path& repo_path, const fs::path& common, std::string_view name) {
  const fs::path file = common / "packed-refs";
  struct stat st {};
  FileDescriptor fd;
  try {
    fd = open_regular_file(file, &st);
  } catch (const NotRegularFileError& e) {
    damaged(repo_path, e.what());
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!fd.valid()) return std::nullopt;
  const FileIdentity identity = file_identity(st);
  std::pair<std::string, std::string> key{file.string(), std::string(name)};
  if (std::optional<PackedAnswer> known = packed_answers().get(key); known && known->file == identity)
    return known->object_id;
  if (static_cast<std::uintmax_t>(st.st_size) > PACKED_REFS_LIMIT)
    damaged(repo_path, file.string() + " is larger than " + std::to_string(PACKED_REFS_LIMIT) + " bytes");
  bool readable = true;
  std::optional<std::string> answer = scan_packed_refs(repo_path, file, fd, name, readable);
  if (readable) packed_answers().put(key, PackedAnswer{identity, answer});
  return answer;  // unreadable: none, and git answers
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
    std::optional<fs::path> linked = linked_git_dir(repo_path, dot_git);
    if (!linked) return std::nullopt;
    git_dir = *linked;
  } else {
    return std::nullopt;
  }
  fs::path common = git_dir;
  if (std::optional<std::string> c = read_git_file(repo_path, git_dir / "commondir", SMALL_FILE_LIMIT)) {
    std::string_view rel = trim(*c);
    if (rel.empty()) return std::nullopt;
    common = fs::path(rel).is_absolute() ? fs::path(rel) : git_dir / fs::path(rel);
  }
  if (!owned(repo_path) || !owned(git_dir) || !plain_config(repo_path, common, git_dir)) return std::nullopt;

  std::optional<std::string> head = read_git_file(repo_path, git_dir / "HEAD", SMALL_FILE_LIMIT);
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
    if (ls.type() == fs::file_type::not_found) {
      // Not loose: packed, or a branch without commits (git's answer is an error).
      return packed_ref(repo_path, common, name);
    }
    if (fs::is_directory(ls)) return std::nullopt;  // a ref name that is a directory of refs: git's to judge
    std::optional<std::string> text = read_git_file(repo_path, loose, SMALL_FILE_LIMIT);
    if (!text) return std::nullopt;
    value = std::string(trim(*text));
  }
  return std::nullopt;
}

}  // namespace vorlan::git::detail
