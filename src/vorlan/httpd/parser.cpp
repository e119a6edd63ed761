// Request heads, read strictly and incrementally, their framing, and
// responses as bytes.
#include <string>

#include "vorlan/common/text.hpp"
#include "vorlan/httpd/httpd.hpp"
#include "vorlan/httpd/internal.hpp"

namespace vorlan::httpd {
namespace {

// Turns received bytes into a Request and a Response back into bytes, without touching a socket.
// HeadParser::advance cuts the input into lines and gives them to request_line until it accepts
// one, then to header_line until a blank line ends the head. Progress is kept in the parser
// between calls, so the caller passes the same growing buffer and position each time and calls
// reset before the next head. read_framing then works out the body's length from the finished
// head, and response_bytes writes the answer.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// RFC 9110 token characters, which header names and methods are made of.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A control character other than the tab, which no header value may hold (a
// NUL or a bare CR would read differently to different parsers).
bool is_forbidden_in_value(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
  // as unsigned they are let through.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// `text` without the optional white space of HTTP (spaces and tabs) at
// either end; any other byte, a control character included, stays to be
// judged.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Gives a copy of the first match in order of arrival. A header present with an empty value still
// yields a value, unlike an absent one.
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

// A "close" in any Connection header wins, even after "keep-alive". With neither, HTTP/1.1 stays
// open and HTTP/1.0 closes.
bool Request::wants_close() const {
  bool keep_alive = false;
  for (const std::string& v : header_values("Connection")) {
    const std::string lowered = ascii_lower(v);  // the tokens view it
    for (std::string_view token : split(lowered, ",")) {
      token = trim_ows(token);
      if (token == "close") return true;
      if (token == "keep-alive") keep_alive = true;
    }
  }
  return minor_version == 0 && !keep_alive;
}

std::pair<int, std::string_view> head_error_answer(HeadError error) {
  switch (error) {
    case HeadError::BadRequest: return {400, "malformed request"};
    case HeadError::LineTooLong: return {414, "request line too long"};
    case HeadError::HeadTooLarge: return {431, "request header fields too large"};
    case HeadError::BadVersion: return {505, "HTTP version not supported"};
  }
  return {400, "malformed request"};
}

// Without in_headers_ back at false, the next request line would be read as a header line; the
// limits stay as they were.
void HeadParser::reset() {
  in_headers_ = false;
  blanks_ = 0;
  head_bytes_ = 0;
  error_ = HeadError::BadRequest;
  request_ = Request{};
}

HeadParser::Status HeadParser::advance(std::string_view input, std::size_t& pos) {
  for (;;) {
    const std::size_t limit = in_headers_ ? limits_->max_header_line : limits_->max_request_line;
    const HeadError too_long = in_headers_ ? HeadError::HeadTooLarge : HeadError::LineTooLong;
    std::size_t nl = input.find('\n', pos);
    // With a limit of 100, 101 bytes without an LF still wait for more, and 102 are refused.
    if (nl == std::string_view::npos) {
      // The CR of a CRLF may still be on its way, hence the one byte more.
      if (input.size() - pos > limit + 1) return fail(too_long);
      return Status::NeedMore;
    }
    std::size_t len = nl - pos;
    if (len > limit + 1) return fail(too_long);
    std::string_view line = input.substr(pos, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moved before the line is judged, so on Done `pos` stands at the first byte after the head,
    // where a body or the next request begins.
    pos = nl + 1;
    // Counts the line as received, CR and LF included: "A: b" ended by CRLF adds 6. The request
    // line and the blank lines before it count too.
    head_bytes_ += len + 1;
    Status s = in_headers_ ? header_line(line) : request_line(line);
    if (s != Status::NeedMore) return s;
  }
}

HeadParser::Status HeadParser::request_line(std::string_view line) {
  // Blank lines before a request line are tolerated, as RFC 9112 asks.
  if (line.empty()) return ++blanks_ > 4 ? fail(HeadError::BadRequest) : Status::NeedMore;
  std::vector<std::string_view> parts = split(line, " ");
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) return fail(HeadError::BadRequest);
  for (char c : parts[0])
    if (!is_tchar(c)) return fail(HeadError::BadRequest);
  std::string_view version = parts[2];
  // The size is tested first, so the indexes up to 7 are in range. "HTTP/2.0" has the right form
  // and gets BadVersion below; "HTTP/1.12" has nine characters and is a BadRequest.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return fail(HeadError::BadRequest);
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return fail(HeadError::BadVersion);
  for (char c : parts[1])
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(HeadError::BadRequest);
  // Stored only once the whole line has passed. The strings are copies, as the parts view the
  // caller's buffer. Setting in_headers_ switches advance to the header limit, its error and
  // header_line.
  request_.method = std::string(parts[0]);
  request_.target = std::string(parts[1]);
  request_.minor_version = version[7] - '0';
  in_headers_ = true;
  return Status::NeedMore;
}

HeadParser::Status HeadParser::header_line(std::string_view line) {
  // head_bytes_ already includes this line, so even the closing blank line can push the head over
  // the limit.
  if (head_bytes_ > limits_->max_head_bytes) return fail(HeadError::HeadTooLarge);
  if (line.empty()) return Status::Done;
  // Tested before adding: exactly max_headers headers are accepted, and the blank line after them
  // has already returned Done.
  if (request_.headers.size() >= limits_->max_headers) return fail(HeadError::HeadTooLarge);
  std::size_t colon = line.find(':');
  // No name, white space before the colon, or a folded continuation line.
  if (colon == std::string_view::npos || colon == 0) return fail(HeadError::BadRequest);
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_tchar(line[i])) return fail(HeadError::BadRequest);
  // Only the first colon separates, so "Host: a:80" gives "a:80". An empty value is accepted.
  std::string_view value = trim_ows(line.substr(colon + 1));
  for (char c : value)
    if (is_forbidden_in_value(c)) return fail(HeadError::BadRequest);
  request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return Status::NeedMore;
}

namespace {

// A Content-Length under the Strict rules: 1 to 18 digits, so that it always
// fits.
std::optional<std::int64_t> strict_length(std::string_view text) {
  // Eighteen nines stay below the largest int64, about 9.22e18, while nineteen digits might not.
  // Leading zeros are allowed: "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

BodyFraming read_framing(const Request& head, Framing framing) {
  BodyFraming f;
  f.transfer_encoding = head.header("Transfer-Encoding").has_value();
  const std::vector<std::string> lengths = head.header_values("Content-Length");
  f.body_follows = f.transfer_encoding;
  // Looks at every value before any return below, so "0" and "5" together set both body_follows
  // and invalid. Under Strict, "00" sets it too, although its length reads as 0.
  for (const std::string& v : lengths)
    if (framing == Framing::Lenient ? parse_signed_decimal(v) != 0 : v != "0") f.body_follows = true;
  if (lengths.empty()) return f;
  // Repeated lengths must agree as text: "5" twice is accepted, "5" and "05" are invalid even
  // though the numbers are equal.
  for (const std::string& v : lengths)
    if (v != lengths.front()) {
      f.invalid = true;
      return f;
    }
  const std::string& text = lengths.front();
  // Under Strict an empty value goes on to strict_length instead and comes out as invalid.
  if (framing == Framing::Lenient && text.empty()) {
    f.end_unknown = true;
    return f;
  }
  std::optional<std::int64_t> length = framing == Framing::Lenient ? parse_signed_decimal(text) : strict_length(text);
  if (!length)
    f.invalid = true;
  else if (*length < 0)
    f.end_unknown = true;
  else
    f.length = *length;
  return f;
}

// The views point to string literals, so they never dangle. A status not listed here is still
// sent, with the phrase "Unknown".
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

// The status line says HTTP/1.1 to an HTTP/1.0 client as well; minor_version only affects the
// Connection header. Content-Length comes from the body's size, so the response's own headers need
// not carry it.
std::string response_bytes(const Response& response, bool close, int minor_version) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    std::string(reason_phrase(response.status)) + "\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  // HTTP/1.0 closes by default, so staying open has to be announced; for HTTP/1.1 it is the
  // default and nothing is added.
  if (close)
    out += "Connection: close\r\n";
  else if (minor_version == 0)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace vorlan::httpd
