// Pieces of the dashboard shared between its source files: the error object,
// integer parsing of request values, and the URL and HTTP/1.1 layer of the
// transport. Not a public header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::dashboard {

// {"error": message}, the message made valid UTF-8.
Json error_object(std::string_view message);

// A base-10 integer with optional sign and surrounding ASCII white space, as
// request values and Content-Length are read; nullopt for anything else.
// Magnitudes beyond 64 bits saturate, so "a huge offset" still means "past the
// end" and a huge Content-Length is still too large.
std::optional<std::int64_t> parse_decimal(std::string_view text);

// The first value of a query parameter, or `fallback`.
std::string first_value(const Query& query, std::string_view name, std::string_view fallback);

// True while a call holds the semantic worker's gate.
bool semantic_call_running();

namespace http {

// The parts of a request target that the dashboard uses.
struct Target {
  std::string path;   // not percent-decoded; parameters of the last segment removed
  std::string query;  // after "?", without the fragment
};

// Parses a request target (origin or absolute form) the way URL references are
// split into scheme, authority, path, parameters, query and fragment; a target
// beginning with several "/" counts as beginning with one. nullopt when the
// authority of an absolute-form target has an unbalanced IPv6 bracket.
std::optional<Target> parse_target(std::string_view target);

// Percent-decodes %XX runs as UTF-8 with U+FFFD for undecodable sequences; a
// "+" stays a "+". `text` must be valid UTF-8.
std::string percent_decode(std::string_view text);

// Splits a query string at "&": fields without "=" and fields with an empty
// value are dropped; "+" becomes a blank, then %XX runs decode as UTF-8.
Query parse_query(std::string_view query);

// ISO-8859-1 bytes (how HTTP header and request-line bytes are read) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// One request head as received. Texts are decoded from ISO-8859-1.
struct Request {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  // The first header named `name` (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the headers named `name`.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct Limits {
  std::size_t max_request_line = 16 * 1024;
  std::size_t max_header_line = 16 * 1024;
  std::size_t max_headers = 100;
  std::size_t max_head_bytes = 64 * 1024;
  // The API's JSON bodies are small; this is ample for every route.
  std::int64_t max_body = 1024 * 1024;
  // A connection that sends no request for this long is closed.
  std::chrono::milliseconds idle_timeout{30'000};
  // From the first byte of a request: its head must have arrived within
  // head_timeout, the whole request within read_timeout.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
};

// Why read_head() found no request.
enum class HeadError {
  Closed,         // the peer closed before a request began, or the server is stopping
  TimedOut,       // nothing or not enough arrived in time
  BadRequest,     // 400: malformed request line or header
  LineTooLong,    // 414: request line beyond the limit
  HeadTooLarge,   // 431: a header line, the header count or the head beyond the limits
  BadVersion,     // 505: not HTTP/1.0 or HTTP/1.1
};

// One accepted connection: buffered reads under a per-request deadline,
// whole-buffer writes. Owns the descriptor.
class Connection {
 public:
  Connection(int fd, const Limits& limits) : fd_(fd), limits_(limits) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits up to idle_timeout for the next request to begin (a byte of it
  // buffered or arriving); false when the peer closed or shut the connection,
  // or nothing came in time.
  bool await_request();
  // Starts the deadlines of the request that has just begun.
  void start_request();
  // Reads the next request head. On failure `error` says why.
  std::optional<Request> read_head(HeadError& error);
  // Reads up to `n` body bytes; fewer when the peer closes. `timed_out` is set
  // when the deadline passed first.
  std::string read_body(std::size_t n, bool& timed_out);
  // Writes all of `bytes`; false when the peer is gone or stalls past the limit.
  bool write_all(std::string_view bytes);
  // Ends the connection gracefully: no more writes, then what the peer still
  // sends (a refused body, say) is read and dropped for a moment, so that the
  // last response is not lost to a reset.
  void finish();

 private:
  // Appends what the socket holds; false on close, error or `deadline`.
  bool fill(std::chrono::steady_clock::time_point deadline, bool& timed_out);

  FileDescriptor fd_;
  Limits limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::chrono::steady_clock::time_point head_deadline_;
  std::chrono::steady_clock::time_point deadline_;
};

// The reason phrase of a status ("Not Found").
std::string_view reason_phrase(int status);

// A whole response: status line, the headers in the order given, then
// Content-Length, "Connection: close" when `close`, and the body.
std::string response_bytes(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body, bool close);

}  // namespace http
}  // namespace vorlan::dashboard
