// Pieces of the HTTP server shared between its source files and its tests:
// the incremental request-head parser and the reading of a request's
// framing. Not a public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vorlan/httpd/httpd.hpp"

namespace vorlan::httpd {

// Why a request head was refused.
enum class HeadError {
  BadRequest,    // 400: malformed request line or header, a control character in a value
  LineTooLong,   // 414: the request line beyond its limit
  HeadTooLarge,  // 431: a header line, the header count or the head beyond the limits
  BadVersion,    // 505: a well-formed version other than HTTP/1.0 and HTTP/1.1
};

// The status and text the server answers a HeadError with.
std::pair<int, std::string_view> head_error_answer(HeadError error);

// Reads one request head line by line as its bytes arrive: each call takes
// the complete lines that have arrived since the last one, so no byte is
// examined twice, and a line or head beyond its limit is refused as soon as
// that shows, not when the line ends. Lines end in LF, optionally preceded by
// CR; up to four blank lines before the request line are skipped.
class HeadParser {
 public:
  enum class Status { NeedMore, Done, Failed };

  explicit HeadParser(const Limits& limits) : limits_(&limits) {}

  // Consumes the complete lines of `input` from `pos` on and advances `pos`
  // past them. Done: the blank line ending the head has been consumed and
  // request() holds the head (no body). Failed: error() says why.
  Status advance(std::string_view input, std::size_t& pos);
  HeadError error() const { return error_; }
  Request& request() { return request_; }
  // Ready for the next head.
  void reset();

 private:
  Status fail(HeadError e) {
    error_ = e;
    return Status::Failed;
  }
  Status request_line(std::string_view line);
  Status header_line(std::string_view line);

  const Limits* limits_;
  bool in_headers_ = false;
  int blanks_ = 0;
  std::size_t head_bytes_ = 0;
  HeadError error_ = HeadError::BadRequest;
  Request request_;
};

// Where the body of a request ends, as `framing` reads its head.
struct BodyFraming {
  bool transfer_encoding = false;  // it has one, which is not supported
  bool invalid = false;            // its Content-Length cannot be read
  bool end_unknown = false;        // an empty or negative Content-Length (Lenient)
  std::int64_t length = 0;         // the body's length (0 when any of the above)
  // Bytes may follow the head that a server that reads no body must not
  // take for the next request: a Transfer-Encoding, or a Content-Length that
  // does not say 0 (under Strict, one that is not the text "0").
  bool body_follows = false;
};
BodyFraming read_framing(const Request& head, Framing framing);

}  // namespace vorlan::httpd
