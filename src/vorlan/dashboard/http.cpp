// The small HTTP/1.1 layer of the dashboard: request heads read under strict
// limits and a deadline, whole responses written at once, and the URL rules of
// request targets and query strings.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "vorlan/common/text.hpp"
#include "vorlan/dashboard/internal.hpp"

namespace vorlan::dashboard {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// RFC 7230 token characters, which header names and methods are made of.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view s = trim_ascii(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    v = v > (LIMIT - d) / 10 ? LIMIT : v * 10 + d;
  }
  return negative ? -v : v;
}

std::string first_value(const Query& query, std::string_view name, std::string_view fallback) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::string(fallback);
  return it->second.front();
}

namespace http {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    // A run of escapes is decoded together, so that a character spelled as
    // several escaped bytes comes out whole.
    std::string run;
    while (i + 2 < text.size() && text[i] == '%' && hex_value(text[i + 1]) >= 0 &&
           hex_value(text[i + 2]) >= 0) {
      run += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 3;
    }
    if (run.empty()) {
      out += text[i++];
      continue;
    }
    out += decode_utf8_replace(run);
  }
  return out;
}

Query parse_query(std::string_view query) {
  Query q;
  for (std::string_view field : split(query, "&")) {
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = field.substr(eq + 1);
    if (value.empty()) continue;
    auto decode = [](std::string_view s) {
      std::string plus(s);
      for (char& c : plus)
        if (c == '+') c = ' ';
      return percent_decode(plus);
    };
    q[decode(field.substr(0, eq))].push_back(decode(value));
  }
  return q;
}

std::optional<Target> parse_target(std::string_view target) {
  std::string_view url = target;
  // Several leading "/" never start an authority.
  if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    std::size_t first = url.find_first_not_of('/');
    url.remove_prefix((first == std::string_view::npos ? url.size() : first) - 1);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or "." up to a ":".
  if (std::size_t colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool scheme = alpha(url[0]);
    for (std::size_t i = 1; scheme && i < colon; ++i) {
      char c = url[i];
      scheme = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    if (scheme) url.remove_prefix(colon + 1);
  }
  if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    std::size_t end = url.find_first_of("/?#", 2);
    std::string_view authority = url.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  Target t;
  std::string_view path = url;
  if (std::size_t qm = url.find('?'); qm != std::string_view::npos) {
    path = url.substr(0, qm);
    t.query = std::string(url.substr(qm + 1));
  }
  // Parameters of the last path segment (after a ";") are not part of the path.
  std::size_t last_slash = path.rfind('/');
  std::size_t semi = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  if (semi != std::string_view::npos) path = path.substr(0, semi);
  t.path = std::string(path);
  return t;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

bool Connection::await_request() {
  if (pos_ < buf_.size()) return true;
  bool timed_out = false;
  return fill(std::chrono::steady_clock::now() + limits_.idle_timeout, timed_out);
}

void Connection::start_request() {
  auto now = std::chrono::steady_clock::now();
  head_deadline_ = now + limits_.head_timeout;
  deadline_ = now + limits_.read_timeout;
}

bool Connection::fill(std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  timed_out = false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return false;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<Request> Connection::read_head(HeadError& error) {
  // Reads one line (without CRLF or LF) of at most `limit` bytes.
  enum class Line { Ok, Closed, TimedOut, TooLong };
  std::size_t head_bytes = 0;
  auto read_line = [&](std::size_t limit, std::string& line, bool first) -> Line {
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::size_t len = nl - pos_;
        if (len > limit + 1) return Line::TooLong;
        line.assign(buf_, pos_, len);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = nl + 1;
        head_bytes += len + 1;
        return Line::Ok;
      }
      if (buf_.size() - pos_ > limit + 1) return Line::TooLong;
      bool timed_out = false;
      // Nothing of a request yet: an idle or closed keep-alive connection.
      bool idle = first && buf_.size() == pos_;
      if (!fill(head_deadline_, timed_out)) return idle || !timed_out ? Line::Closed : Line::TimedOut;
    }
  };

  std::string line;
  // Blank lines before a request line are tolerated, as RFC 7230 asks.
  for (int blanks = 0;; ++blanks) {
    Line r = read_line(limits_.max_request_line, line, true);
    if (r == Line::Closed) return error = HeadError::Closed, std::nullopt;
    if (r == Line::TimedOut) return error = HeadError::TimedOut, std::nullopt;
    if (r == Line::TooLong) return error = HeadError::LineTooLong, std::nullopt;
    if (!line.empty()) break;
    if (blanks >= 4) return error = HeadError::BadRequest, std::nullopt;
  }
  Request req;
  std::vector<std::string_view> parts = split(line, " ");
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) return error = HeadError::BadRequest, std::nullopt;
  for (char c : parts[0])
    if (!is_tchar(c)) return error = HeadError::BadRequest, std::nullopt;
  std::string_view version = parts[2];
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return error = HeadError::BadRequest, std::nullopt;
  if (version[5] != '1') return error = HeadError::BadVersion, std::nullopt;
  req.method = std::string(parts[0]);
  req.target = latin1_to_utf8(parts[1]);
  req.minor_version = version[7] - '0';
  for (char c : parts[1])
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return error = HeadError::BadRequest, std::nullopt;

  for (;;) {
    Line r = read_line(limits_.max_header_line, line, false);
    if (r == Line::Closed) return error = HeadError::Closed, std::nullopt;
    if (r == Line::TimedOut) return error = HeadError::TimedOut, std::nullopt;
    if (r == Line::TooLong) return error = HeadError::HeadTooLarge, std::nullopt;
    if (head_bytes > limits_.max_head_bytes) return error = HeadError::HeadTooLarge, std::nullopt;
    if (line.empty()) break;
    if (req.headers.size() >= limits_.max_headers) return error = HeadError::HeadTooLarge, std::nullopt;
    std::size_t colon = line.find(':');
    // No name, white space before the colon, or a folded continuation line.
    if (colon == std::string::npos || colon == 0) return error = HeadError::BadRequest, std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
      if (!is_tchar(line[i])) return error = HeadError::BadRequest, std::nullopt;
    req.headers.emplace_back(line.substr(0, colon),
                             latin1_to_utf8(trim_ascii(std::string_view(line).substr(colon + 1))));
  }
  return req;
}

std::string Connection::read_body(std::size_t n, bool& timed_out) {
  timed_out = false;
  std::string body;
  // Exactly the announced size, so that a body never holds twice its bytes.
  body.reserve(n);
  while (body.size() < n) {
    if (pos_ < buf_.size()) {
      std::size_t take = std::min(n - body.size(), buf_.size() - pos_);
      body.append(buf_, pos_, take);
      pos_ += take;
      continue;
    }
    if (!fill(deadline_, timed_out)) break;
  }
  return body;
}

bool Connection::write_all(std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + limits_.read_timeout;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR)
      return false;
  }
  return true;
}

void Connection::finish() {
  ::shutdown(fd_.get(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char chunk[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string response_bytes(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace http
}  // namespace vorlan::dashboard
