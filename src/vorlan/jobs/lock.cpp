#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/jobs/jobs.hpp"

namespace vorlan::jobs {
namespace {

void make_parent_dirs(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw Error("cannot create directory " + parent.string() + ": " + ec.message());
}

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
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;  // beyond any process id
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

std::string quote_repr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  static const char* hex = "0123456789abcdef";
  auto hex_escape = [&](std::string& out, char32_t cp) {
    if (cp < 0x100) {
      out += "\\x";
      out += hex[(cp >> 4) & 0xF];
      out += hex[cp & 0xF];
      return;
    }
    int width = cp < 0x10000 ? 4 : 8;
    out += cp < 0x10000 ? "\\u" : "\\U";
    for (int s = (width - 1) * 4; s >= 0; s -= 4) out += hex[(cp >> s) & 0xF];
  };
  // Non-ASCII characters that are not printable: controls, separators other
  // than the blank, and the common format characters.
  auto printable = [](char32_t cp) {
    if (cp < 0xA1) return cp >= 0x20 && cp < 0x7F;
    if (cp == 0xAD || cp == 0x61C || cp == 0x1680 || cp == 0x180E) return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
    if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF)) return false;
    if ((cp >= 0xFFF9 && cp <= 0xFFFB) || cp >= 0xF0000) return false;
    return true;
  };
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') out += "\\\\";
      else if (c == static_cast<unsigned char>(quote)) (out += '\\') += quote;
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7F) hex_escape(out, c);
      else out += static_cast<char>(c);
      continue;
    }
    if (auto err = utf8_error(text.substr(i)); err && err->position == 0) {
      // Bytes that do not decode are shown one by one as escapes.
      for (std::size_t k = 0; k < err->length; ++k) hex_escape(out, static_cast<unsigned char>(text[i + k]));
      i += err->length;
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (printable(cp)) out.append(text.substr(start, i - start));
    else hex_escape(out, cp);
  }
  out += quote;
  return out;
}

}  // namespace detail

BuildLock::BuildLock(std::string_view slug, const Root& root) : fd_(-1) {
  fs::path path = config::index_lockfile(slug, root);
  make_parent_dirs(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(errno_text("cannot open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    throw BuildLockHeld("another index is already running for " + detail::quote_repr(slug),
                        std::make_exception_ptr(std::system_error(err, std::generic_category(), "flock")));
  }
  try {
    write_all_at_start(fd, std::to_string(::getpid()), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  fd_ = fd;
}

BuildLock::BuildLock(BuildLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

BuildLock::~BuildLock() {
  if (fd_ >= 0) ::close(fd_);
}

LockProbe lock_state(std::string_view slug, const Root& root) {
  fs::path path = config::index_lockfile(slug, root);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {};
  LockProbe probe;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    probe.held = true;
    probe.pid = detail::read_pid(fd);
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return probe;
}

void clear_job_files(std::string_view slug, const Root& root) {
  fs::path launch = config::index_launchfile(slug, root);
  fs::path log = config::index_log(slug, root);
  remove_quietly(launch);
  remove_quietly(log);
}

}  // namespace vorlan::jobs
