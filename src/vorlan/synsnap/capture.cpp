// Source capture and revalidation: two passes over one walk of git's index,
// the capture recording and copying every file and failing at the first that
// cannot be read, the revalidation only digesting what it finds. Only the
// digest of the fact lines is compared, so file times never matter.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <deque>
#include <system_error>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/parallel.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::synsnap {
namespace {

constexpr std::string_view SYMLINK_MODE = "120000";
constexpr std::string_view OVERSIZE_REASON = "file exceeds 1 MiB syntax limit";
constexpr std::string_view SPARSE_REASON = "outside the sparse checkout";

// The stage-0 entries of git's index (`listed`, else listed here), in git's
// order. Entries of an unmerged conflict (stages 1-3) are not resolvable files
// and are left out.
std::vector<git::IndexEntry> tracked_stage0(const fs::path& repo_path, const std::vector<git::IndexEntry>* listed) {
  std::vector<git::IndexEntry> index;
  if (!listed) {
    try {
      index = git::list_index(repo_path);
    } catch (const git::NotAGitRepositoryError& e) {
      throw SourceCaptureError(e.what());
    }
    listed = &index;
  }
  std::vector<git::IndexEntry> entries;
  for (const git::IndexEntry& e : *listed)
    if (e.stage == 0) entries.push_back(e);
  return entries;
}

bool is_ignored_path(std::string_view path) {
  for (std::string_view component : split(path, "/"))
    if (config::is_ignored_dir(component)) return true;
  return false;
}

struct Classification {
  bool in_scope = false;
  std::optional<std::string> reason;
  std::optional<std::string> language;
  EntryKind kind = EntryKind::REGULAR;
};

Classification classify(const git::IndexEntry& entry) {
  if (entry.mode == git::GITLINK_MODE) return {false, "submodule", std::nullopt, EntryKind::SUBMODULE};
  if (entry.mode == SYMLINK_MODE) return {false, "symlink", std::nullopt, EntryKind::SYMLINK};
  if (is_ignored_path(entry.path)) return {false, "ignored directory", std::nullopt};
  // Git keeps no file for it in the work tree: there is nothing to read, and
  // its absence is no deletion.
  if (entry.skip_worktree) return {false, std::string(SPARSE_REASON), std::nullopt};
  std::optional<std::string> language;
  if (auto lang = syntax::language_for_path(entry.path)) language = std::string(*lang);
  return {true, std::nullopt, std::move(language)};
}

std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> out;
  for (std::string_view c : split(path, "/"))
    if (!c.empty()) out.emplace_back(c);
  return out;
}

bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  auto a = path_components(inner.string());
  auto b = path_components(outer.string());
  if (a.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The entry's path in the work tree, its last component unresolved so that
// a symbolic link there is seen as a link.
fs::path work_tree_path(const fs::path& repo_path, const std::string& rel_path) {
  std::string repo = repo_path.string();
  return (repo.empty() || repo.back() == '/') ? fs::path(repo + rel_path) : fs::path(repo + "/" + rel_path);
}

// For every directory holding a candidate, whether it resolves to a place
// inside the repository: a link on the way is accepted only then. Each
// directory is resolved once, however many files it holds.
std::unordered_map<std::string, bool> directories_inside(const fs::path& resolved_repo,
                                                         const std::vector<fs::path>& locations) {
  std::unordered_map<std::string, bool> inside;
  for (const fs::path& location : locations) inside.emplace(location.parent_path().string(), false);
  std::vector<std::unordered_map<std::string, bool>::iterator> dirs;
  dirs.reserve(inside.size());
  for (auto it = inside.begin(); it != inside.end(); ++it) dirs.push_back(it);
  parallel_for(dirs.size(), 0, [&](std::size_t k) {
    dirs[k]->second = is_same_or_inside(detail::resolve_path(dirs[k]->first), resolved_repo);
  });
  return inside;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_mode),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::int64_t realtime_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string fact_line(std::string_view path, std::string_view mode, bool in_scope, std::string_view hash_field) {
  std::string line;
  line.reserve(path.size() + mode.size() + hash_field.size() + 4);
  line.append(path).append("\t").append(mode).append("\t").append(in_scope ? "1" : "0").append("\t");
  line.append(hash_field);
  return line;
}

std::exception_ptr io_error(int err, const std::string& what, const fs::path& path) {
  return std::make_exception_ptr(std::system_error(err, std::generic_category(), what + " " + path.string()));
}

enum class ReadOutcome { Ok, Oversize, Failed };

// Reads a tracked file through one descriptor: opened without following a
// symbolic link and without blocking (a FIFO put in its place must not hang
// the walk), required to be a regular file, its size and bytes taken from that
// descriptor. At most MAX_SOURCE_BYTES + 1 bytes are read.
ReadOutcome read_tracked(const fs::path& path, std::string& bytes, FileStamp& stamp, std::exception_ptr& error) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    error = io_error(errno, "open", path);
    return ReadOutcome::Failed;
  }
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = io_error(errno, "fstat", path);
    return ReadOutcome::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "not a regular file:", path);
    return ReadOutcome::Failed;
  }
  stamp = stamp_of(st);
  if (st.st_size > MAX_SOURCE_BYTES) return ReadOutcome::Oversize;
  const std::size_t cap = static_cast<std::size_t>(MAX_SOURCE_BYTES) + 1;
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, cap));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, cap));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        check_interrupt();
        continue;
      }
      error = io_error(errno, "read", path);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got > static_cast<std::size_t>(MAX_SOURCE_BYTES)) {
    bytes.clear();
    return ReadOutcome::Oversize;
  }
  return ReadOutcome::Ok;
}

std::string copy_name(std::int64_t counter) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08lld.src", static_cast<long long>(counter));
  return buf;
}

// What examining one syntax candidate in the work tree found (where it is,
// whether it is there, a link, too large or a regular file), before its bytes
// are read.
struct Examination {
  enum Kind { Escapes, Missing, Symlink, Oversize, Regular } kind = Regular;
  fs::path location;
  FileStamp stamp;           // Regular: as lstat gave it
  std::exception_ptr error;  // Escapes: the capture error; Missing: the lstat error
};

// What reading and hashing a regular candidate gave, or the hash recorded for
// it when it was not read again.
struct Read {
  ReadOutcome outcome = ReadOutcome::Ok;
  std::string hash;
  FileStamp stamp;           // Ok: taken before the bytes were read
  bool copied = false;       // a capture wrote the bytes to the scratch copy
  std::exception_ptr error;  // Failed: the read error; or a copy that could not be written
};

// The walk is one pass in git's order, but the work per file (locating,
// examining, reading, hashing, copying) is independent, so it runs on every
// core first and the pass then only assembles the results.

// Git's index as both walks see it: every stage-0 entry classified, and each
// syntax candidate (in scope, with a language) located and examined in the
// work tree, never followed if it is a symbolic link. Nothing is read yet.
struct Walk {
  std::vector<git::IndexEntry> entries;
  std::vector<Classification> classes;  // by entry
  std::vector<std::size_t> candidates;  // in git's order
  std::vector<Examination> exams;       // by entry; set for the candidates
};

Walk walk_tree(const fs::path& repo_path, const std::vector<git::IndexEntry>* listed) {
  Walk w;
  w.entries = tracked_stage0(repo_path, listed);
  const fs::path resolved_repo = detail::resolve_path(repo_path);
  const std::size_t n = w.entries.size();
  w.classes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    w.classes[i] = classify(w.entries[i]);
    if (w.classes[i].in_scope && w.classes[i].language) w.candidates.push_back(i);
  }

  w.exams.resize(n);
  std::vector<fs::path> locations;
  locations.reserve(w.candidates.size());
  for (std::size_t i : w.candidates) locations.push_back(work_tree_path(repo_path, w.entries[i].path));
  const std::unordered_map<std::string, bool> inside = directories_inside(resolved_repo, locations);
  parallel_for(w.candidates.size(), 0, [&](std::size_t k) {
    const std::size_t i = w.candidates[k];
    Examination& e = w.exams[i];
    e.location = std::move(locations[k]);
    if (!inside.at(e.location.parent_path().string())) {
      e.kind = Examination::Escapes;
      e.error = std::make_exception_ptr(
          SourceCaptureError("tracked path escapes repository: " + quote_repr(w.entries[i].path)));
      return;
    }
    struct stat st {};
    if (::lstat(e.location.c_str(), &st) != 0) {
      e.kind = Examination::Missing;
      e.error = io_error(errno, "lstat", e.location);
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = Examination::Symlink;
    } else if (st.st_size > MAX_SOURCE_BYTES) {
      e.kind = Examination::Oversize;
    } else {
      e.stamp = stamp_of(st);
    }
  });
  return w;
}

// Reads and hashes the entries `to_read` of `w` into `reads` on every core.
// `keep`, when given, receives a file's bytes on its worker once they are
// hashed; they are held only until then.
void read_files(const Walk& w, const std::vector<std::size_t>& to_read, std::vector<Read>& reads,
                const std::function<void(std::size_t, const std::string&, Read&)>& keep) {
  parallel_for(to_read.size(), 0, [&](std::size_t k) {
    const std::size_t i = to_read[k];
    Read& r = reads[i];
    std::string bytes;
    r.outcome = read_tracked(w.exams[i].location, bytes, r.stamp, r.error);
    if (r.outcome != ReadOutcome::Ok) return;
    r.hash = sha256_hex(bytes);
    if (keep) keep(i, bytes, r);
  });
}

// What became of an entry: the row of the case table it ends in. Both walks
// give an entry the same fact line; they differ in what a failure does.
enum class Outcome { Excluded, Unsupported, Escapes, Missing, Symlink, Oversize, Grown, Failed, Hashed };

Outcome outcome_of(const Walk& w, std::size_t i, const std::vector<Read>& reads) {
  const Classification& c = w.classes[i];
  if (!c.in_scope) return Outcome::Excluded;
  if (!c.language) return Outcome::Unsupported;
  switch (w.exams[i].kind) {
    case Examination::Escapes:
      return Outcome::Escapes;
    case Examination::Missing:
      return Outcome::Missing;
    case Examination::Symlink:
      return Outcome::Symlink;
    case Examination::Oversize:
      return Outcome::Oversize;
    case Examination::Regular:
      break;
  }
  switch (reads[i].outcome) {
    case ReadOutcome::Failed:
      return Outcome::Failed;
    case ReadOutcome::Oversize:
      return Outcome::Grown;
    case ReadOutcome::Ok:
      break;
  }
  return Outcome::Hashed;
}

// The digest of the fact lines of a walk, one per entry in git's order.
class FactDigest {
 public:
  // The fact line of `entry` with `outcome`; an entry that escapes has none.
  void add(const git::IndexEntry& entry, Outcome outcome, std::string_view hash) {
    switch (outcome) {
      case Outcome::Excluded:
      case Outcome::Symlink:
        return line(entry, false, "");
      case Outcome::Unsupported:
      case Outcome::Oversize:
      case Outcome::Grown:
        return line(entry, true, "");
      case Outcome::Missing:
        return line(entry, true, "!missing");
      case Outcome::Failed:
        return line(entry, true, "!error");
      case Outcome::Hashed:
        return line(entry, true, hash);
      case Outcome::Escapes:
        return;
    }
  }
  std::string hex_digest() { return digest_.hex_digest(); }

 private:
  void line(const git::IndexEntry& entry, bool in_scope, std::string_view hash) {
    if (!first_) digest_.update("\n");
    first_ = false;
    digest_.update(fact_line(entry.path, entry.mode, in_scope, hash));
  }
  Sha256 digest_;
  bool first_ = true;
};

// The record of an entry that is not captured: excluded, unsupported, a
// symbolic link in the work tree, or over the size limit.
CapturedFile uncaptured_record(const std::string& path, const Classification& c, Outcome outcome) {
  switch (outcome) {
    case Outcome::Excluded:
      return {path, std::nullopt, std::nullopt, std::nullopt, false, c.reason, c.kind};
    case Outcome::Unsupported:
      return {path, std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"};
    case Outcome::Symlink:
      return {path, std::nullopt, std::nullopt, std::nullopt, false, "symlink", EntryKind::SYMLINK};
    default:  // oversize, or grown past the limit since it was examined
      return {path, c.language, std::nullopt, std::nullopt, true, std::string(OVERSIZE_REASON)};
  }
}

// The manifest of a capture's walk and reads, in git's order. Raises at the
// first entry that escapes the repository, is missing or failed to read, or
// whose copy could not be written. A copy is named by its place among the
// captured files, which is known only once every earlier file has been read:
// the copies were written under the numbers the examination predicted, and
// the rare file that grew past the limit between examination and read shifts
// the later copies down by one.
SourceManifest capture_manifest(const Walk& w, std::vector<Read>& reads, const std::vector<std::int64_t>& numbers,
                                const fs::path& scratch_dir, std::int64_t settled_before) {
  SourceStamps stamps;
  std::vector<CapturedFile> records;
  records.reserve(w.entries.size());
  FactDigest digest;
  std::int64_t shift = 0;  // predicted copies that were not captured after all
  for (std::size_t i = 0; i < w.entries.size(); ++i) {
    const std::string& path = w.entries[i].path;
    Read& r = reads[i];
    const Outcome outcome = outcome_of(w, i, reads);
    switch (outcome) {
      case Outcome::Escapes:
        std::rethrow_exception(w.exams[i].error);
      case Outcome::Missing:
        throw SourceCaptureError("tracked file disappeared: " + path, w.exams[i].error);
      case Outcome::Failed:
        throw SourceCaptureError("failed to read tracked file: " + path, r.error);
      case Outcome::Grown:
        ++shift;
        break;
      case Outcome::Hashed:
        if (r.error) std::rethrow_exception(r.error);
        break;
      default:
        break;
    }
    digest.add(w.entries[i], outcome, r.hash);
    if (outcome != Outcome::Hashed) {
      records.push_back(uncaptured_record(path, w.classes[i], outcome));
      continue;
    }
    std::optional<fs::path> copy;
    if (r.copied) {
      copy = scratch_dir / copy_name(numbers[i] - shift);
      if (shift > 0) fs::rename(scratch_dir / copy_name(numbers[i]), *copy);
    }
    if (std::max(r.stamp.ctime_ns, r.stamp.mtime_ns) < settled_before) stamps.emplace(path, StampedHash{r.stamp, r.hash});
    records.push_back({path, w.classes[i].language, std::move(r.hash), std::move(copy), true, std::nullopt});
  }
  return SourceManifest{std::move(records), digest.hex_digest(), std::move(stamps)};
}

// The capture: every entry recorded, each candidate read once and copied
// unless its rows are reused, the first entry that cannot be raising.
SourceManifest capture(const fs::path& repo_path, const fs::path& scratch_dir, const CaptureOptions& options) {
  // A file that last changed before this moment keeps its stamp until it
  // changes again.
  const std::int64_t settled_before = realtime_ns() - options.settle.count();
  const Walk w = walk_tree(repo_path, options.listed);

  // A file whose stamp is the recorded one, and whose rows are reused under
  // the recorded hash, is not read again.
  auto recorded_hash = [&](std::size_t i) -> const std::string* {
    if (!options.earlier || !options.reused) return nullptr;
    auto it = options.earlier->find(w.entries[i].path);
    if (it == options.earlier->end() || it->second.stamp != w.exams[i].stamp) return nullptr;
    auto r = options.reused->find(w.entries[i].path);
    if (r == options.reused->end() || r->second != it->second.hash) return nullptr;
    return &it->second.hash;
  };
  // Nothing after the first entry that is missing or escapes is read: the
  // capture raises there.
  std::vector<Read> reads(w.entries.size());
  std::vector<std::size_t> to_read;
  std::vector<std::int64_t> numbers(w.entries.size(), 0);  // predicted copy numbers
  std::int64_t predicted = 0;
  for (std::size_t i : w.candidates) {
    const Examination::Kind kind = w.exams[i].kind;
    if (kind == Examination::Escapes || kind == Examination::Missing) break;
    if (kind != Examination::Regular) continue;
    if (const std::string* hash = recorded_hash(i)) {
      reads[i].hash = *hash;
      reads[i].stamp = w.exams[i].stamp;
      continue;
    }
    to_read.push_back(i);
    numbers[i] = ++predicted;
  }
  read_files(w, to_read, reads, [&](std::size_t i, const std::string& bytes, Read& r) {
    if (options.reused) {
      auto it = options.reused->find(w.entries[i].path);
      if (it != options.reused->end() && it->second == r.hash) return;
    }
    r.copied = true;
    try {
      write_file(scratch_dir / copy_name(numbers[i]), bytes);
    } catch (...) {
      r.error = std::current_exception();
    }
  });
  return capture_manifest(w, reads, numbers, scratch_dir, settled_before);
}

// The digest of the work tree as it is now, walked as the capture walks it
// but reading without copies: an entry that cannot be examined or read gives a
// sentinel fact instead of a failure (only a path that escapes the repository
// raises), and a file whose stamp is the recorded one is not read again.
std::string current_source_hash(const fs::path& repo_path, const SourceStamps& recorded) {
  const Walk w = walk_tree(repo_path, nullptr);
  const std::size_t n = w.entries.size();
  std::vector<Read> reads(n);
  std::vector<std::size_t> to_read;
  for (std::size_t i : w.candidates) {
    const Examination::Kind kind = w.exams[i].kind;
    if (kind == Examination::Escapes) break;
    if (kind != Examination::Regular) continue;
    auto it = recorded.find(w.entries[i].path);
    if (it != recorded.end() && it->second.stamp == w.exams[i].stamp) {
      reads[i].hash = it->second.hash;
      continue;
    }
    to_read.push_back(i);
  }
  read_files(w, to_read, reads, nullptr);

  FactDigest digest;
  for (std::size_t i = 0; i < n; ++i) {
    const Outcome outcome = outcome_of(w, i, reads);
    if (outcome == Outcome::Escapes) std::rethrow_exception(w.exams[i].error);
    digest.add(w.entries[i], outcome, reads[i].hash);
  }
  return digest.hex_digest();
}

constexpr std::string_view STAMPS_HEADER = "vorlan source stamps 1\n";
// About 200 bytes a file: room for two million tracked files.
constexpr std::size_t STAMPS_LIMIT = std::size_t{512} << 20;

bool parse_number(std::string_view text, std::size_t& pos, char end, auto& value) {
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr == last || *ptr != end) return false;
  pos = static_cast<std::size_t>(ptr - text.data()) + 1;
  return true;
}

}  // namespace

SourceManifest capture_sources(const fs::path& repo_path, const fs::path& scratch_dir,
                               const CaptureOptions& options) {
  vorlan::create_directories(scratch_dir);
  return capture(repo_path, scratch_dir, options);
}

void validate_sources(const fs::path& repo_path, const SourceManifest& manifest) {
  if (current_source_hash(repo_path, manifest.stamps) != manifest.source_hash)
    throw SourceChangedError("tracked sources changed since capture in " + repo_path.string());
}

// One record per line: the stamp's six numbers and the hash, space
// separated, a tab, then the path up to a NUL (a path may hold any other
// byte); the count of records closes the file, so a torn one is refused.
void save_source_stamps(const fs::path& path, const SourceStamps& stamps) {
  std::string out(STAMPS_HEADER);
  out.reserve(stamps.size() * 160);
  for (const auto& [file, s] : stamps) {
    const FileStamp& t = s.stamp;
    out += std::to_string(t.device) + ' ' + std::to_string(t.inode) + ' ' + std::to_string(t.mode) + ' ' +
           std::to_string(t.size) + ' ' + std::to_string(t.mtime_ns) + ' ' + std::to_string(t.ctime_ns) + ' ' +
           s.hash + '\t' + file + '\0';
  }
  out += "end " + std::to_string(stamps.size()) + "\n";
  write_file_atomically(path, out);
}

SourceStamps load_source_stamps(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_regular_file(path, STAMPS_LIMIT);
  } catch (const std::exception&) {
    return {};
  }
  if (!text || !starts_with(*text, STAMPS_HEADER)) return {};
  const std::string_view all = *text;
  SourceStamps stamps;
  std::size_t pos = STAMPS_HEADER.size();
  while (pos < all.size() && !all.substr(pos).starts_with("end ")) {
    FileStamp t;
    if (!parse_number(all, pos, ' ', t.device) || !parse_number(all, pos, ' ', t.inode) ||
        !parse_number(all, pos, ' ', t.mode) || !parse_number(all, pos, ' ', t.size) ||
        !parse_number(all, pos, ' ', t.mtime_ns) || !parse_number(all, pos, ' ', t.ctime_ns))
      return {};
    const std::size_t tab = all.find('\t', pos), nul = all.find('\0', pos);
    if (tab == std::string_view::npos || nul == std::string_view::npos || tab > nul) return {};
    std::string hash(all.substr(pos, tab - pos));
    stamps.emplace(std::string(all.substr(tab + 1, nul - tab - 1)), StampedHash{t, std::move(hash)});
    pos = nul + 1;
  }
  std::size_t count = 0;
  pos += 4;
  if (pos > all.size() || !parse_number(all, pos, '\n', count) || pos != all.size() || count != stamps.size())
    return {};
  return stamps;
}

namespace detail {

fs::path resolve_path(const fs::path& path) {
  std::string start = path.string();
  if (start.empty() || start[0] != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw std::system_error(ec, "getcwd");
    start = cwd.string() + "/" + start;
  }
  std::deque<std::string> pending;
  for (auto& c : path_components(start)) pending.push_back(std::move(c));
  std::vector<std::string> resolved;  // components below "/"
  auto joined = [&] {
    std::string s;
    for (const auto& c : resolved) s += "/" + c;
    return s.empty() ? std::string("/") : s;
  };
  int links = 0;
  bool lexical = false;  // once a part is missing or loops, the rest stays as written
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(c);
    if (lexical) continue;
    std::string next = joined();
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) continue;
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > 40) {
      lexical = true;
      continue;
    }
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) continue;
    target.resize(static_cast<std::size_t>(n));
    resolved.pop_back();
    if (!target.empty() && target[0] == '/') resolved.clear();
    auto parts = path_components(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return fs::path(joined());
}

}  // namespace detail
}  // namespace vorlan::synsnap
