// Two read-only views of a registered repository: the tail of its index log
// and a window of numbered lines of one file of its work tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;

using Fd = FileDescriptor;

// True when `inner` is `outer` or lies below it, compared component by
// component (so "/repo-other" is not inside "/repo").
bool contains(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// Opens root/rel one component at a time without following any symbolic link,
// so a link swapped in after the containment check cannot lead elsewhere.
// Returns -1 with errno set when any step fails.
int open_beneath(const fs::path& root, const fs::path& rel) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  std::vector<std::string> parts;
  for (const fs::path& p : rel) parts.push_back(p.string());
  if (parts.empty()) {
    errno = EISDIR;
    return -1;
  }
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Fd next(::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    dir = std::move(next);
  }
  // O_NONBLOCK: a FIFO swapped in opens at once and is then refused as not regular.
  return ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// Lines `first`..`last` of a file as the viewer answers them (see the VIEW_
// constants): `lines` decoded as UTF-8 with replacement, `cut` the numbers of
// those given only in part. `next_line` is set when the view stopped at
// VIEW_TEXT_BYTES before a line it was asked for (the line to go on from);
// `read_limit` when reading stopped at VIEW_READ_BYTES with lines asked for
// still unread.
struct Window {
  std::vector<std::string> lines;
  std::vector<std::int64_t> cut;
  std::optional<std::int64_t> next_line;
  bool read_limit = false;
};

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Reads lines `first`..`last` (1-based, inclusive, both >= 1) from `fd`,
// whose size was `size` when it was opened; "\n", "\r\n" and a lone "\r"
// each end a line. Stops reading after line `last`, or at a limit.
Window read_lines(int fd, std::int64_t size, std::int64_t first, std::int64_t last, const std::string& what) {
  Window out;
  std::string line;             // the kept bytes of the current line: up to 3 past the line limit
  std::int64_t line_bytes = 0;  // all bytes of the current line
  std::size_t text_bytes = 0;   // bytes of the lines given so far
  std::int64_t number = 1;
  std::int64_t read_total = 0;
  bool pending_cr = false;  // the previous chunk ended on "\r"; a "\n" right after belongs to it
  bool stopped = false;
  char buf[64 * 1024];
  auto finish_line = [&]() {
    if (number >= first) {
      if (line_bytes > static_cast<std::int64_t>(VIEW_LINE_BYTES) || out.read_limit) {
        // Cut on a character boundary: the bytes held past the limit show
        // whether the first one dropped continues a character.
        std::size_t n = std::min(line.size(), VIEW_LINE_BYTES);
        for (int back = 0; back < 3 && n > 0 && n < line.size() && utf8_continuation(line[n]); ++back) --n;
        line.resize(n);
        out.cut.push_back(number);
      }
      text_bytes += line.size();
      out.lines.push_back(decode_utf8_replace(line));
    }
    line.clear();
    line_bytes = 0;
    ++number;
  };
  while (number <= last && !stopped) {
    if (read_total >= VIEW_READ_BYTES) {
      if (size > read_total) {
        out.read_limit = true;
        // A line begun below the limit is given as far as it was read.
        if (number >= first && line_bytes > 0) finish_line();
      }
      break;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, VIEW_READ_BYTES - read_total));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot read", what, errno));
    }
    if (n == 0) break;
    read_total += n;
    const char* p = buf;
    const char* end = buf + n;
    // The next "\n" and "\r" at or after p, each searched for once per chunk
    // and again only when passed, so that short lines cost no rescans.
    const char* nl = nullptr;
    const char* cr = nullptr;
    while (p < end && number <= last) {
      if (pending_cr) {
        pending_cr = false;
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      if (!nl || nl < p) {
        nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) nl = end;
      }
      if (!cr || cr < p) {
        cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
        if (!cr) cr = end;
      }
      const char* brk = std::min(nl, cr);
      if (number >= first) {
        std::size_t room = VIEW_LINE_BYTES + 3 - std::min(line.size(), VIEW_LINE_BYTES + 3);
        line.append(p, std::min(static_cast<std::size_t>(brk - p), room));
        if (text_bytes + std::min(line.size(), VIEW_LINE_BYTES) > VIEW_TEXT_BYTES) {
          out.next_line = number;
          stopped = true;
          break;
        }
      }
      line_bytes += brk - p;
      if (brk == end) break;
      finish_line();
      pending_cr = *brk == '\r';
      p = brk + 1;
    }
  }
  if (!stopped && !out.read_limit && number <= last && line_bytes > 0) finish_line();
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

Response DashboardApi::log_tail(const std::string& slug, const Query& query, const Json&) const {
  repo_entry_or_404(slug, data_root());
  fs::path log = config::index_log(slug, data_root());
  std::optional<std::int64_t> parsed = parse_decimal(first_value(query, "offset", "0"));
  if (!parsed) throw DashboardError(400, "offset must be an integer");
  std::int64_t offset = std::max<std::int64_t>(*parsed, 0);
  auto empty = [] {
    Json j = Json::object();
    j["chunk"] = "";
    j["nextOffset"] = 0;
    j["size"] = 0;
    return Response{200, std::move(j)};
  };
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return empty();
  std::int64_t size = st.st_size;
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw Error(errno_text("cannot open", log, errno));
  // Never past the size taken above: bytes appended meanwhile come with the
  // next poll, which starts at nextOffset, and so are never sent twice.
  std::int64_t want = std::clamp<std::int64_t>(size - offset, 0, static_cast<std::int64_t>(LOG_CHUNK));
  std::string bytes(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset) + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot read", log, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  Json j = Json::object();
  j["chunk"] = decode_utf8_replace(bytes);
  j["nextOffset"] = std::min(saturating_add(offset, static_cast<std::int64_t>(got)), size);
  j["size"] = size;
  return Response{200, std::move(j)};
}

Response DashboardApi::source_slice(const std::string& slug, const Query& query, const Json&) const {
  registry::RegisteredRepo entry = repo_entry_or_404(slug, data_root());
  std::string rel = first_value(query, "p", "");
  if (!is_contained_relative_path(rel)) throw DashboardError(400, "invalid path " + quote_repr(rel));
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::path(entry.path), ec);
  if (ec) throw Error("cannot resolve " + entry.path + ": " + ec.message());
  fs::path target = fs::weakly_canonical(root / rel, ec);
  // A name longer than any file name can be is the client's fault.
  if (ec == std::errc::filename_too_long) throw DashboardError(400, "cannot resolve " + rel + ": " + ec.message());
  if (ec) throw Error("cannot resolve " + rel + ": " + ec.message());
  if (!contains(root, target)) throw DashboardError(400, "path escapes repo root: " + rel);
  auto no_such_file = [&] { return DashboardError(404, "no such file: " + rel); };
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw no_such_file();

  std::optional<std::int64_t> start = parse_decimal(first_value(query, "start", "1"));
  std::optional<std::int64_t> end;
  if (start) end = parse_decimal(first_value(query, "end", std::to_string(saturating_add(*start, 200))));
  if (!start || !end) throw DashboardError(400, "start/end must be integers");

  Fd fd(open_beneath(root, target.lexically_relative(root)));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR || errno == EISDIR) throw no_such_file();
    throw Error(errno_text("cannot open", target, errno));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw no_such_file();
  std::int64_t first = std::max<std::int64_t>(*start, 1);
  std::int64_t last = *end;
  Window w;
  if (last >= first) w = read_lines(fd.get(), st.st_size, first, last, target.string());
  Json j = Json::object();
  j["path"] = rel;
  j["start"] = *start;
  j["end"] = *end;
  j["lines"] = std::move(w.lines);
  // Only a view that was cut says more, each time with the limit.
  if (!w.cut.empty()) {
    j["cutLines"] = std::move(w.cut);
    j["lineLimit"] = VIEW_LINE_BYTES;
  }
  if (w.next_line) {
    j["nextLine"] = *w.next_line;
    j["textLimit"] = VIEW_TEXT_BYTES;
  }
  if (w.read_limit) j["readLimit"] = VIEW_READ_BYTES;
  return Response{200, std::move(j)};
}

}  // namespace vorlan::dashboard
