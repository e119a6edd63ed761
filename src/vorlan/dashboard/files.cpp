// Two read-only views of a registered repository: the tail of its index log
// and a window of numbered lines of one file of its work tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

// Reads lines `first`..`last` (1-based, inclusive, both >= 1) from `fd`,
// decoded as UTF-8 with replacement; "\n", "\r\n" and a lone "\r" each end a
// line. Stops reading after line `last`.
std::vector<std::string> read_lines(int fd, std::int64_t first, std::int64_t last, const std::string& what) {
  std::vector<std::string> out;
  std::string line;
  std::int64_t number = 1;
  bool pending_cr = false;  // the previous chunk ended on "\r"; a "\n" right after belongs to it
  char buf[64 * 1024];
  auto finish_line = [&]() {
    if (number >= first) out.push_back(decode_utf8_replace(line));
    line.clear();
    ++number;
  };
  while (number <= last) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot read", what, errno));
    }
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end && number <= last) {
      if (pending_cr) {
        pending_cr = false;
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      const char* brk = std::find_if(p, end, [](char c) { return c == '\n' || c == '\r'; });
      if (number >= first) line.append(p, brk);
      if (brk == end) break;
      finish_line();
      pending_cr = *brk == '\r';
      p = brk + 1;
    }
  }
  if (number <= last && !line.empty()) finish_line();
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
  std::vector<std::string> lines;
  if (last >= first) lines = read_lines(fd.get(), first, last, target.string());
  Json j = Json::object();
  j["path"] = rel;
  j["start"] = *start;
  j["end"] = *end;
  j["lines"] = std::move(lines);
  return Response{200, std::move(j)};
}

}  // namespace vorlan::dashboard
