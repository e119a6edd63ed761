// A small HTTP/1.1 server for loopback services whose cost does not grow with
// slow clients: its threads wait in one epoll set and read request heads and
// bodies without blocking into buffers of each connection's own, keep every
// deadline in one ordered queue and write answers without blocking; only a
// complete request reaches a handler, on the thread that completed it, which
// writes the handler's answer itself. There are as many threads as there are
// handlers running, plus one that waits for the rest, started as requests
// need them and ended when they idle; the caller of run() only waits for the
// end. An idle or trickling connection costs a socket and a few hundred
// bytes, never a thread.
//
// What the server decides itself: the request head is read and parsed
// strictly (request line, HTTP/1.0 or HTTP/1.1 only, header names as tokens,
// no control characters in header values) under size limits and a head
// deadline; where its body ends is read from its framing headers in one
// place, by the owner's Framing; whether the connection persists; a body is
// read when the owner's head handler asks for it (a client that expects
// 100-continue is asked for it first), within a whole-request
// deadline, at no less than a floor rate once it holds a sizeable part of
// memory, and against one budget of body bytes held by all connections
// together, counted as they arrive; answers left untaken by clients that do
// not read are bounded by a budget of their own. Every refusal of its own
// goes through Handlers::refuse, so the owner renders it.
//
// Texts are bytes as received: HTTP heads are ISO-8859-1 octets, and how to
// read them as text is the owner's choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorlan/common/fs.hpp"

namespace vorlan::httpd {

// One request as received.
struct Request {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor>, 0 or 1
  // In order of arrival; values without the spaces and tabs around them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body bytes received (as many as its framing says when the head
  // handler asked for them, fewer only when the client closed its side
  // first; none when it did not ask).
  std::string body;

  // The first header named `name` (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the headers named `name`, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  // True when the connection ends after the answer by the client's wish: a
  // Connection header holds the token "close", or the request is HTTP/1.0
  // and none holds "keep-alive". The server heeds it for every answer.
  bool wants_close() const;
};

// One answer: the status line, the headers in the order given, then
// Content-Length, the Connection header (see response_bytes) and the body.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection ends after this answer.
  bool close = false;
};

// How the server reads where a request's body ends, from its Content-Length
// and Transfer-Encoding headers: once, before the head handler is called,
// by the rules its owner names here, never by the owner itself.
//
// Under both: a Transfer-Encoding is not supported, so a request that has one
// never reaches a handler (501 "Transfer-Encoding is not supported");
// several Content-Length headers must hold the same text; a body is read
// only when the head handler asks for it, and then a Content-Length that
// cannot be read is refused (400 "invalid Content-Length"), as is one over
// Limits::max_body (413 "request body too large"). Body bytes that are not
// read, or that may follow where the framing cannot tell, end the connection
// after the answer, as nothing after them can be read: a Transfer-Encoding,
// or a Content-Length that does not say 0 left unread (under Strict, any
// other text than "0").
enum class Framing {
  // Content-Length is a base-10 integer with an optional sign, beyond 64 bits
  // too large. A missing one counts as 0; an empty one counts as 0 and a
  // negative one as no body, and the connection ends after their answer.
  Lenient,
  // Content-Length is 1 to 18 digits and nothing else, as a Go server reads
  // it.
  Strict,
};

// The request goes on to a handler.
struct Proceed {
  // Its body, as its framing says, is read first. False: the handler takes
  // the head alone, and a body that follows is left unread.
  bool read_body = true;
};
// Proceed, or an answer sent at once, without a handler (so it must be
// cheap): a refusal, or a liveness answer that must not queue behind busy
// handlers. A body that follows its head is left unread.
using HeadAction = std::variant<Proceed, Response>;

struct Handlers {
  // Called for every request head, with the server's state locked; must not
  // block.
  std::function<HeadAction(const Request& head)> head;
  // Called for every complete request, on a thread that does nothing else
  // meanwhile; may block. A std::exception it throws is answered refuse(500,
  // its text); anything else (vorlan::Interrupted) drops the connection
  // without an answer.
  std::function<Response(const Request& request)> handle;
  // Renders a refusal of the server's own (the status and a short text).
  // Called on any of the server's threads; the connection ends after the
  // answer.
  std::function<Response(int status, std::string_view message)> refuse;
};

struct Limits {
  Framing framing = Framing::Strict;
  std::size_t max_request_line = 16 * 1024;
  std::size_t max_header_line = 16 * 1024;
  std::size_t max_headers = 100;
  std::size_t max_head_bytes = 64 * 1024;
  std::int64_t max_body = 1024 * 1024;
  // Body bytes held at once by all connections, from their arrival until the
  // handler is done with them. A body that finds the budget spent waits
  // (its bytes stay with the client) within its request's deadline, and is
  // answered 503 when that passes.
  std::int64_t max_body_bytes_in_flight = 16 * 1024 * 1024;
  // Answer bytes held at once by all connections, from the moment their
  // handler returns until the sockets have taken them all (a client that
  // does not read holds its answer until write_timeout drops it). While
  // they are at least this many, whole requests wait to run their handler
  // (a connection whose answer is held reads nothing more anyway), within
  // their request's deadline, and are answered 503 when it passes. Answers
  // being made when the budget is spent are not stopped, so what is held
  // exceeds it by at most the answers of the handlers that were running;
  // answers given at head time are cheap and never wait.
  std::int64_t max_answer_bytes_in_flight = 64 * 1024 * 1024;
  // A connection that begins no request for this long is closed.
  std::chrono::milliseconds idle_timeout{30'000};
  // From the first byte of a request: its head must have arrived within
  // head_timeout (else 408), the whole request within request_timeout.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // A body that holds more than floor_allowance bytes must arrive at
  // floor_rate bytes per second or faster, on average since its first byte
  // (time spent waiting for the budget not counted); a slower one is cut
  // with 408. Smaller ones cost little and are bounded by request_timeout.
  std::int64_t floor_rate = 64 * 1024;
  std::int64_t floor_allowance = 64 * 1024;
  // An answer the client does not take within this long is dropped with its
  // connection.
  std::chrono::milliseconds write_timeout{30'000};
  // How long a connection being closed after its last answer may still send
  // (a refused body, say), read and dropped so that the answer is not lost to
  // a reset.
  std::chrono::milliseconds linger{2'000};
  // Connections open at once (lowered to fit the descriptor limit). A new
  // client beyond them takes the place of the connection idle the longest,
  // else of the one whose request began the longest ago; when every one has
  // a request in a handler or an answer on its way, it is answered 503.
  std::size_t max_connections = 4096;
  // Handlers running at once at most (the server has one thread more); a
  // whole request beyond them waits for one to finish. A thread idle for
  // worker_idle ends while another one waits.
  std::size_t max_handlers = 256;
  std::chrono::milliseconds worker_idle{10'000};
  // run() also returns on Ctrl+C (vorlan::interrupt_requested()).
  bool stop_on_interrupt = true;
};

// What a Server has open, for figures and tests.
struct ServerCounts {
  std::size_t connections = 0;
  std::size_t threads = 0;   // alive, the caller of run() included while it runs
  std::size_t handlers = 0;  // running
  std::int64_t body_bytes_in_flight = 0;
  std::size_t requests_waiting = 0;  // whole, waiting for a handler
  std::int64_t answer_bytes_in_flight = 0;
};

class Server {
 public:
  // Serves `listener`, a listening TCP socket, which it owns from here on.
  // Nothing is read or started before run().
  Server(FileDescriptor listener, Handlers handlers, Limits limits = {});
  // shutdown() with no grace when it has not run, then joins every thread it
  // started (a handler still running is waited for).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listening socket is bound to.
  int port() const;
  // Serves, on threads it starts, until stop() or (with stop_on_interrupt)
  // Ctrl+C; the calling thread waits meanwhile and returns at once when
  // told to stop, whatever handlers still run. Throws std::system_error when
  // the server itself fails (epoll, accept, no thread can be started); a
  // failed request never ends it. Runs once.
  void run();
  // Makes run() return soon; safe from any thread (not from a signal handler).
  void stop() noexcept;
  // After run() has returned: closes the listening socket and every
  // connection (answers still being made are dropped), drops requests whose
  // handler has not begun, and waits up to `grace` for the threads still
  // running a handler. True when none runs any more.
  bool shutdown(std::chrono::milliseconds grace);

  ServerCounts counts() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

// A listening socket (close-on-exec, address reuse on) bound to `host`
// ("localhost" or a numeric IPv4 or IPv6 address) and `port` (0: the
// kernel's choice). Throws std::system_error "cannot listen on
// <host>:<port>" when it cannot be bound.
FileDescriptor listen_tcp(const std::string& host, int port, int backlog = 128);
// The port a socket is bound to; 0 when it cannot be read.
int bound_port(int fd);

// The reason phrase of a status ("Not Found"; "Unknown" for one not listed).
std::string_view reason_phrase(int status);
// The bytes of `response` to a request of HTTP/1.<minor_version>, with
// "Connection: close" when `close`, else "Connection: keep-alive" for
// HTTP/1.0, whose client takes an answer without it for the last.
std::string response_bytes(const Response& response, bool close, int minor_version = 1);

}  // namespace vorlan::httpd
