// Small file-system helpers over POSIX calls. Failures throw vorlan::Error
// whose text names the path and the system's reason.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlan/common/error.hpp"

namespace vorlan {

// Owns one open file descriptor (or none, -1) and closes it when destroyed.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor, ignoring failure, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports a failing close (Error naming `path`); owns none after.
  void close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, continuing after short writes and EINTR.
// Throws Error ("cannot write <path>: ...") on failure.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Creates `dir` and its missing parents. Throws Error ("cannot create
// directory <dir>: <reason>") on failure; an existing directory is fine.
void create_directories(const std::filesystem::path& dir);

// Where the system reads one of its small files (a repository's HEAD, a
// snapshot pointer, an owner marker), what is found there is not what it
// should be: not a regular file (a FIFO, a device, a directory, a socket), or
// longer than any file of its kind. The text names the file and what is wrong.
VORLAN_DEFINE_ERROR(NotRegularFileError, Error);
VORLAN_DEFINE_ERROR(FileTooLargeError, Error);

// "<path> is a FIFO, not a regular file" (or a directory, a character
// device, a block device, a socket) when something other than a regular
// file is at `path` (a symbolic link counts as its target); none when a
// regular file is there, nothing is, or it cannot be examined. Opens nothing.
std::optional<std::string> not_a_regular_file(const std::filesystem::path& path);

// Opens the regular file at `path` (a symbolic link is followed) for reading,
// never waiting on what it finds there: a FIFO or a device is refused from a
// stat before anything is opened, and one swapped in after that stat opens at
// once (O_NONBLOCK) and is refused from the descriptor's own fstat, which
// `st` receives when given. The caller owns the descriptor.
// Returns an invalid descriptor when nothing is at `path` (ENOENT). Throws
// NotRegularFileError ("<path> is a FIFO, not a regular file") for anything
// but a regular file, and Error ("cannot open <path>: <reason>") for every
// other failure.
FileDescriptor open_regular_file(const std::filesystem::path& path, struct stat* st = nullptr);

// The whole content of the regular file at `path`, opened as
// open_regular_file does, when it holds at most `limit` bytes; none when
// nothing is at `path`. Never reads more than `limit` + 1 bytes. Throws
// FileTooLargeError ("<path> is larger than <limit> bytes"), the errors of
// open_regular_file, and Error ("cannot read <path>: ...") for a failing read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The whole content of a regular file.
std::string read_file(const std::filesystem::path& path);
// As read_file, but a path that does not exist (ENOENT on open) gives nullopt
// instead of an error; every other failure still throws.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
// Creates or truncates `path` with `bytes`; with `durable`, fsyncs it before closing.
void write_file(const std::filesystem::path& path, std::string_view bytes, bool durable = false);

struct AtomicWriteOptions {
  // fsync the temporary file before the rename.
  bool durable = false;
  // Permission bits of the written file.
  mode_t mode = 0644;
  // The temporary's path (opened without following a symlink, truncated);
  // empty: a fresh, exclusively created "<target name>.XXXXXX.tmp" beside it.
  std::filesystem::path temporary = {};
};
// Replaces `target` with a file holding `bytes` in one rename: readers see
// the old content or the new, never a part. On any failure (Ctrl+C included)
// the temporary this call created is removed and `target` is untouched.
// Throws Error naming the failing path.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, const AtomicWriteOptions& options = {});

// fsyncs a directory so that a rename or creation inside it survives a power loss.
void fsync_dir(const std::filesystem::path& dir);
// fsyncs a file written through other handles (a library's, a memory map) so
// that its bytes survive a power loss. Throws Error naming the file.
void fsync_file(const std::filesystem::path& path);
// "<what> <path>: <strerror(errno)>"
std::string errno_text(std::string_view what, const std::filesystem::path& path, int err);

// One version of a file: a file rewritten in place or replaced under the same
// name compares unequal (short of a rewrite to the same size within one tick
// of the file clock). For caches of what was read from a file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity in `st` (as stat or fstat fills it).
FileIdentity file_identity(const struct stat& st);

// A directory made with mkdtemp (mode 0700) under `parent` (default: the system's
// temporary area, $TMPDIR or /tmp), removed with its content when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix, const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file in a directory that names the process owning it.
inline constexpr std::string_view OWNER_MARKER = ".vorlan-owner";
// Writes OWNER_MARKER into `dir`: "<pid> <start time>" of this process.
void mark_owner(const std::filesystem::path& dir);
// Removes the directories of `parent` named `prefix`... that this user owns
// and whose OWNER_MARKER names a process that no longer runs: what a run
// killed before it could clean up left behind. A directory without a marker is
// left alone, and so is one whose marker is not a short regular file (never
// waited on) or that cannot be read or removed. Returns how many went.
std::size_t sweep_orphaned_dirs(const std::filesystem::path& parent, std::string_view prefix);

// The system's temporary area: $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_area();

// Whether `rel` may name something inside a directory at all: not empty,
// relative, no ".." component and no NUL byte (which no file name can hold).
// Symbolic links are the opener's business.
bool is_contained_relative_path(std::string_view rel);

}  // namespace vorlan
