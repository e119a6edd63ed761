/*
 * Wraps POSIX file calls so that descriptors close on every path and reported failures carry the
 * system's reason. Bounded reads go from open_regular_file(), which checks the file type before
 * and after opening, to read_regular_file(), which adds the size limit. Atomic writes run in a
 * fixed order: write, set the mode, optionally sync, close, rename. mark_owner() and
 * sweep_orphaned_dirs() cooperate across processes: one leaves a pid and start time in a
 * directory, the other deletes directories whose recorded process is gone.
 */
#include "vorlan/common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/process.hpp"

namespace fs = std::filesystem;

namespace vorlan {

FileIdentity file_identity(const struct stat& st) {
  // Seconds are widened to 64 bits before scaling; 5 s and 7 ns become 5000000007.
  return {st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string errno_text(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void FileDescriptor::close(const fs::path& path) {
  // Ownership ends before the close, so that a throw here does not let the destructor close the
  // same number again, when another open may already have received it.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw Error(errno_text("cannot close", path, errno));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot write", path, errno));
    }
    // A short write only shortens the view: 4 of 10 bytes written leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("cannot create directory " + dir.string() + ": " + ec.message());
}

namespace {

// Reads the open `fd` to its end; `path` only names it in errors.
std::string read_to_end(const FileDescriptor& fd, const fs::path& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void sync(const FileDescriptor& fd, const fs::path& path) {
  if (::fsync(fd.get()) != 0) throw Error(errno_text("cannot sync", path, errno));
}

// What `mode` (as stat fills st_mode) is, for messages.
std::string_view file_kind(mode_t mode) noexcept {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "an unknown kind of file";
}

std::string not_regular_text(const fs::path& path, mode_t mode) {
  return path.string() + " is " + std::string(file_kind(mode)) + ", not a regular file";
}

[[noreturn]] void throw_not_regular(const fs::path& path, mode_t mode) {
  throw NotRegularFileError(not_regular_text(path, mode));
}

}  // namespace

std::optional<std::string> not_a_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return not_regular_text(path, st.st_mode);
}

FileDescriptor open_regular_file(const fs::path& path, struct stat* st) {
  // Opening a device may itself do something (a tape rewinds, a watchdog
  // starts), so what is not a regular file is refused before it is opened.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    // Saved at once, because building the message may itself change errno.
    const int err = errno;
    if (err == ENOENT) return FileDescriptor();
    throw Error(errno_text("cannot open", path, err));
  }
  if (!S_ISREG(before.st_mode)) throw_not_regular(path, before.st_mode);
  // O_NOCTTY matters if a terminal replaces the file after the stat: opening it must not make it
  // the controlling terminal of this process.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // A file removed between the stat and the open counts as absent, just like one that was never
    // there.
    if (err == ENOENT) return FileDescriptor();
    throw Error(errno_text("cannot open", path, err));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) throw Error(errno_text("cannot stat", path, errno));
  if (!S_ISREG(after.st_mode)) throw_not_regular(path, after.st_mode);
  // Filled only on success; after an invalid descriptor or a throw the caller's struct is
  // unchanged.
  if (st) *st = after;
  return fd;
}

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
  struct stat st {};
  FileDescriptor fd = open_regular_file(path, &st);
  if (!fd.valid()) return std::nullopt;
  auto too_large = [&] {
    return FileTooLargeError(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  };
  // Checked before the buffer is allocated, so an oversized file costs no memory; ruling out a
  // negative size first keeps the cast meaningful.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) throw too_large();
  // The size may change under the read: never more than one byte past the limit.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  // For a file of 100 bytes the buffer has 101: after the content is read, one free byte lets the
  // next read return 0 and end the loop without growing the buffer.
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) throw too_large();
      // Growth is capped at one byte past the limit, enough to prove an excess. With a limit of
      // 256, a file of 10 bytes that keeps growing takes the buffer through 11, 86, 236 and 257
      // bytes; filling the last one throws.
      out.resize(std::min(limit + 1, out.size() * 2 + 64));
      if (got == out.size()) throw too_large();
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) throw too_large();
  // Drops the zero bytes that were never read into.
  out.resize(got);
  return out;
}

std::string read_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw Error(errno_text("cannot open", path, errno));
  return read_to_end(fd, path);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw Error(errno_text("cannot open", path, err));
  }
  return read_to_end(fd, path);
}

void write_file(const fs::path& path, std::string_view bytes, bool durable) {
  // O_TRUNC discards the old content at this point, so a write that fails later leaves the file
  // empty or partial. Use write_file_atomically() where readers must not see that.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw Error(errno_text("cannot create", path, errno));
  write_all(fd.get(), bytes, path);
  if (durable) sync(fd, path);
  fd.close(path);
}

// The durable option covers the file itself, not its new name: a caller that needs the rename to
// survive a power loss also calls fsync_dir() on the parent.
void write_file_atomically(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  fs::path tmp = options.temporary;
  FileDescriptor fd;
  if (tmp.empty()) {
    // The temporary sits in the target's own directory because rename() cannot cross file systems.
    // A target "d/a.json" gives "d/a.json.XXXXXX.tmp"; the 4 passed to mkostemps is the length of
    // ".tmp", which stays as it is.
    std::string tmpl = (target.parent_path() / (target.filename().string() + ".XXXXXX.tmp")).string();
    // mkostemps writes the chosen letters into its argument, hence a mutable, NUL-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd.reset(::mkostemps(name.data(), 4, O_CLOEXEC));
    if (!fd.valid()) throw Error(errno_text("cannot create temporary file in", target.parent_path(), errno));
    tmp = name.data();
  } else {
    // O_NOFOLLOW: a symlink planted under the temporary name must not redirect the write.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd.valid()) throw Error(errno_text("cannot create", tmp, errno));
  }
  // Removes the temporary unless the rename consumed it, whatever stops the write.
  struct Pending {
    // The guard exists only once the open has succeeded, so a temporary that could not be opened
    // is not unlinked. It refers to tmp, which must outlive it and keep its value.
    const fs::path& path;
    bool done = false;
    ~Pending() {
      if (!done) ::unlink(path.c_str());
    }
  } pending{tmp};
  write_all(fd.get(), bytes, tmp);
  // The creation mode was narrowed by mkostemps or the umask.
  if (::fchmod(fd.get(), options.mode) != 0) throw Error(errno_text("cannot set the mode of", tmp, errno));
  // Comes after the mode change so that the sync covers it too, and before the rename so that the
  // target's name never stands for bytes not yet synced.
  if (options.durable) sync(fd, tmp);
  // Closed explicitly because some file systems report a failed write only here; the throw then
  // prevents the rename.
  fd.close(tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    throw Error("cannot rename " + tmp.string() + " to " + target.string() + ": " + std::strerror(err));
  }
  // The temporary name is free again after the rename, so unlinking it now could delete a file
  // someone else has created there.
  pending.done = true;
}

void fsync_dir(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw Error(errno_text("cannot open directory", dir, errno));
  int rc = ::fsync(fd.get());
  int err = errno;
  // EINVAL means that the file system cannot sync directories; it is accepted as success.
  if (rc != 0 && err != EINVAL) throw Error(errno_text("cannot sync directory", dir, err));
}

void fsync_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw Error(errno_text("cannot open", path, errno));
  // A read-only descriptor is enough: fsync flushes the file's pending data, whichever handle
  // wrote it.
  if (::fsync(fd.get()) != 0) throw Error(errno_text("cannot fsync", path, errno));
  fd.close(path);
}

fs::path temp_area() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  fs::path base = parent.empty() ? temp_area() : parent;
  // mkdtemp needs the six X at the very end and replaces them in place; prefix "job-" under /tmp
  // gives "/tmp/job-XXXXXX".
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw Error(errno_text("cannot create temporary directory in", base, errno));
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code, a directory that cannot be removed is left behind instead of throwing out
  // of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void mark_owner(const fs::path& dir) {
  const int pid = static_cast<int>(::getpid());
  // The start time tells this process from a later one given the same pid. The marker reads "4711
  // 900", or "4711 -" when the time is unknown.
  std::optional<std::uint64_t> start = process_start_time(pid);
  write_file(dir / OWNER_MARKER,
             std::to_string(pid) + " " + (start ? std::to_string(*start) : std::string("-")) + "\n");
}

namespace {

// "<pid> <start time>\n"
constexpr std::size_t OWNER_MARKER_LIMIT = 256;

// The owner named by a marker's text still runs: the pid exists and, when
// both start times are known, it is the same process.
bool owner_running(const std::string& marker) {
  std::istringstream in(marker);
  long long pid = 0;
  std::string start;
  if (!(in >> pid) || pid <= 0 || pid > INT32_MAX) return true;  // unreadable: not ours to judge
  if (!process_running(static_cast<int>(pid))) return false;
  if (!(in >> start) || start == "-") return true;
  std::optional<std::uint64_t> now = process_start_time(static_cast<int>(pid));
  return !now || std::to_string(*now) == start;
}

}  // namespace

std::size_t sweep_orphaned_dirs(const fs::path& parent, std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  // A parent that is missing or unreadable has nothing to sweep and is no error.
  if (ec) return 0;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at 0, which makes this a prefix test.
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is skipped, not swept.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::optional<std::string> marker;
    try {
      // Anything but a short regular file (a FIFO would hold every later run up) is not ours to judge.
      marker = read_regular_file(entry.path() / OWNER_MARKER, OWNER_MARKER_LIMIT);
    } catch (const Error&) {
      continue;
    }
    // A missing marker may mean that a live run has created its directory but not yet reached
    // mark_owner().
    if (!marker || owner_running(*marker)) continue;
    fs::remove_all(entry.path(), ec);
    // A directory removed only in part is not counted.
    if (!ec) ++removed;
  }
  return removed;
}

bool is_contained_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  // Whole components are compared: "a/../b" yields "a", then "..", and is refused, while "a..b"
  // passes. After a trailing slash begin equals the size, and the last component is empty, which
  // is allowed.
  for (std::size_t begin = 0; begin <= rel.size();) {
    std::size_t end = std::min(rel.find('/', begin), rel.size());
    if (rel.substr(begin, end - begin) == "..") return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace vorlan
