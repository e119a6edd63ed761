/*
 * Takes, probes and labels the per-slug lock file, and removes the job's other files. The flock
 * alone decides who holds a slug; the process id inside the file is a label, written by the holder
 * after locking and read by probes that were refused. A probe opens the file anew, so it also sees
 * a lock held by its own process.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/jobs/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::jobs {
namespace {

void make_parent_dirs(const fs::path& file) {
  if (file.has_parent_path()) vorlan::create_directories(file.parent_path());
}

// The caller must hold the lock. Truncating first matters: 77 written over 12345 would otherwise
// read as 77345. A short write resumes at the offset reached so far.
void write_all_at_start(int fd, const std::string& text, const fs::path& path) {
  if (::ftruncate(fd, 0) != 0) throw Error(errno_text("cannot truncate", path, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

namespace detail {

std::optional<std::int64_t> read_pid(int fd) {
  // Reading starts at the beginning whatever the descriptor's offset; a descriptor that cannot
  // seek gives nullopt.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  char buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view raw(buf, got);
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view t = strip(raw);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // Catches an empty file as well as a lone sign.
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before multiplying, so v never overflows: with v at 922337203685477580 a next digit 7
    // is accepted and 8 is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;  // beyond any process id
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

}  // namespace detail

BuildLock::BuildLock(std::string_view slug, const Root& root) {
  fs::path path = config::index_lockfile(slug, root);
  make_parent_dirs(path);
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) throw Error(errno_text("cannot open", path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    throw BuildLockHeld("another index is already running for " + quote_repr(slug),
                        std::make_exception_ptr(std::system_error(err, std::generic_category(), "flock")));
  }
  // Written only once the lock is held, so a refused contender leaves the holder's id intact.
  write_all_at_start(fd.get(), std::to_string(::getpid()), path);
  fd_ = std::move(fd);
}

BuildLock::BuildLock(BuildLock&& other) noexcept = default;

BuildLock::~BuildLock() = default;

LockProbe lock_state(std::string_view slug, const Root& root) {
  fs::path path = config::index_lockfile(slug, root);
  std::error_code ec;
  // The error_code form does not throw: a failed lookup reads as not held.
  if (!fs::exists(path, ec)) return {};
  const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return {};
  LockProbe probe;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    probe.held = true;
    // flock is advisory, so the file can be read while another holds the lock.
    probe.pid = detail::read_pid(fd.get());
  } else {
    ::flock(fd.get(), LOCK_UN);
  }
  return probe;
}

void clear_job_files(std::string_view slug, const Root& root) {
  // Both paths are computed before either removal, so a configuration error leaves both files in
  // place.
  fs::path launch = config::index_launchfile(slug, root);
  fs::path log = config::index_log(slug, root);
  remove_quietly(launch);
  remove_quietly(log);
}

}  // namespace vorlan::jobs
