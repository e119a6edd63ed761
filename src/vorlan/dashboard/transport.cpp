// The dashboard's HTTP transport: a listening socket on 127.0.0.1, one thread
// per connection, the Host and Origin guard, the static files and the hand-over
// of "/api/" requests to DashboardApi.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/server/server.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;
using http::Connection;
using http::Request;

const std::set<std::string, std::less<>> ALLOWED_HOSTNAMES = {"127.0.0.1", "localhost"};
const std::map<std::string, std::string, std::less<>> ASSET_TYPES = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
};
// Connections served at once. A new client beyond them takes the place of the
// connection idle the longest; when none is idle it is answered 503.
constexpr std::size_t MAX_CONNECTIONS = 256;
// Bytes of request bodies held at once by all connections: a body that would
// pass it waits until earlier ones are done.
constexpr std::int64_t MAX_BODY_BYTES_IN_FLIGHT = 16 * 1024 * 1024;
constexpr JsonStyle RESPONSE_JSON{true, false, ", ", ": ", -1};

using Clock = std::chrono::steady_clock;

// One accepted connection as the accept loop sees it. Between requests it is
// idle and may be closed to make room; a request that has begun is never cut.
struct Slot {
  enum State { Idle, Busy, Evicted };
  explicit Slot(int fd) : fd(fd) {}
  const int fd;
  std::atomic<int> state{Busy};  // until its thread waits for a request
  std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
};

// A budget of bytes shared by the connections' request bodies.
class BodyBudget {
 public:
  explicit BodyBudget(std::int64_t capacity) : left_(capacity) {}
  // Takes `n` bytes, waiting for them until `deadline`; false when they did
  // not come free in time. `n` must not exceed the capacity.
  bool acquire(std::int64_t n, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!freed_.wait_until(lock, deadline, [&] { return left_ >= n; })) return false;
    left_ -= n;
    return true;
  }
  void release(std::int64_t n) {
    {
      std::lock_guard lock(mu_);
      left_ += n;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::int64_t left_;
};

// Bytes taken from a BodyBudget, given back on destruction.
class BodyReservation {
 public:
  BodyReservation(BodyBudget& budget, std::int64_t n) : budget_(budget), n_(n) {}
  ~BodyReservation() { budget_.release(n_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

 private:
  BodyBudget& budget_;
  std::int64_t n_;
};

// What the accept loop and the connection threads share; serve() owns it and
// joins every connection thread that has ended before it returns.
struct Shared {
  Shared(int port, const DashboardApi& api, LineSink log) : port(port), api(api), log(std::move(log)) {}
  const int port;
  const DashboardApi& api;
  const LineSink log;
  const http::Limits limits;
  BodyBudget bodies{MAX_BODY_BYTES_IN_FLIGHT};
  std::mutex mu;
  // The connections counted against MAX_CONNECTIONS, by descriptor. A
  // descriptor stays open while it is listed here.
  std::map<int, std::shared_ptr<Slot>> open;
  std::size_t threads = 0;  // connection threads not yet ended
  std::condition_variable threads_ended;
  std::vector<std::thread::id> finished;  // connection threads that have ended, to be joined
  std::atomic<bool> stopping{false};

  // Closes the connection idle the longest to make room; false when none is
  // idle. Requires `mu`.
  bool evict_idle_locked() {
    std::shared_ptr<Slot> oldest;
    for (const auto& [fd, slot] : open)
      if (slot->state.load() == Slot::Idle && (!oldest || slot->idle_since.load() < oldest->idle_since.load()))
        oldest = slot;
    int idle = Slot::Idle;
    if (!oldest || !oldest->state.compare_exchange_strong(idle, Slot::Evicted)) return false;
    // Its thread sees the connection end and lets go of it.
    ::shutdown(oldest->fd, SHUT_RDWR);
    open.erase(oldest->fd);
    return true;
  }
};

struct Outcome {
  std::string bytes;
  bool close = false;
};

Outcome json_response(int status, const Json& payload, bool close) {
  return {http::response_bytes(status, {{"Content-Type", "application/json"}}, dump_json(payload, RESPONSE_JSON),
                               close),
          close};
}

Outcome error_response(int status, std::string_view message, bool close) {
  return json_response(status, error_object(message), close);
}

Outcome serve_static(const Shared& shared, std::string_view name, bool close) {
  std::optional<std::string> bytes;
  try {
    bytes = assets_bytes(name);
  } catch (const std::exception& e) {
    if (shared.log) shared.log("dashboard: GET /" + std::string(name) + ": " + e.what());
    return error_response(500, e.what(), close);
  }
  if (!bytes) return error_response(404, "no asset " + std::string(name), close);
  std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot);
  std::string suffix = dot == std::string_view::npos ? "." + std::string(name) : std::string(ext);
  auto it = ASSET_TYPES.find(suffix);
  std::string type = it == ASSET_TYPES.end() ? "application/octet-stream" : it->second;
  return {http::response_bytes(200, {{"Content-Type", type}, {"Cache-Control", "no-cache"}}, *bytes, close), close};
}

// The host name of an Origin value as the guard compares it: the exact origin
// of this dashboard is the only one a POST may come from.
bool origin_allowed(std::string_view origin, int port) {
  std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// Host, then (POST only) Origin; a refusal is the 400 or 403 to send. A
// header given twice is refused, as no one value of it can be trusted.
std::optional<Outcome> guard(const Request& req, int port, bool close) {
  if (req.header_values("Host").size() > 1) return error_response(400, "duplicate Host header", close);
  std::string host = req.header("Host").value_or("");
  host = host.substr(0, host.find(':'));
  if (!ALLOWED_HOSTNAMES.contains(host)) return error_response(403, "forbidden Host " + quote_repr(host), close);
  if (req.method != "POST") return std::nullopt;
  if (req.header_values("Origin").size() > 1) return error_response(400, "duplicate Origin header", close);
  std::optional<std::string> origin = req.header("Origin");
  if (!origin || origin_allowed(*origin, port)) return std::nullopt;
  return error_response(403, "forbidden Origin " + quote_repr(*origin), close);
}

// Guard, routing and one response, for a request whose body (if any) is read.
Outcome route(const Shared& shared, const Request& req, const Json& body, bool close) {
  if (auto refused = guard(req, shared.port, close)) return std::move(*refused);
  std::optional<http::Target> target = http::parse_target(req.target);
  if (!target) return error_response(400, "invalid request path", close);
  const std::string& path = target->path;
  if (path == "/" || path == "/index.html") return serve_static(shared, "index.html", close);
  if (!starts_with(path, "/api/")) {
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest == "app.js" || rest == "style.css") return serve_static(shared, rest, close);
    return error_response(404, "not found: " + path, close);
  }
  Response r = shared.api.dispatch(req.method, http::percent_decode(path), http::parse_query(target->query), body);
  return json_response(r.status, r.payload, close);
}

// One request whose head has been read: the body rules of POST, then route().
Outcome handle(Shared& shared, Connection& conn, const Request& req) {
  bool close = req.minor_version == 0;
  for (const std::string& v : req.header_values("Connection"))
    for (std::string_view token : split(ascii_lower(v), ","))
      if (strip(token) == "close") close = true;
  if (req.method != "GET" && req.method != "POST")
    return error_response(501, "method " + req.method + " not implemented", true);
  // Bodies are framed by Content-Length alone.
  if (req.header("Transfer-Encoding")) return error_response(501, "Transfer-Encoding is not supported", true);
  std::vector<std::string> lengths = req.header_values("Content-Length");
  if (req.method == "GET") {
    // The body of a GET is never read, so the connection cannot carry on after it.
    for (const std::string& v : lengths)
      if (parse_decimal(v).value_or(1) != 0) close = true;
    return route(shared, req, Json::object(), close);
  }
  for (const std::string& v : lengths)
    if (v != lengths.front()) return error_response(400, "invalid Content-Length", true);
  std::string text = lengths.empty() ? "" : lengths.front();
  std::int64_t length = 0;
  if (!strip(text).empty()) {
    std::optional<std::int64_t> parsed = parse_decimal(text);
    if (!parsed) return error_response(400, "invalid Content-Length", true);
    length = *parsed;
  }
  if (length > shared.limits.max_body) return error_response(413, "request body too large", true);
  std::optional<BodyReservation> reserved;
  std::string bytes;
  if (length > 0) {
    // Held until the answer is built, as the decoded body lives that long.
    if (!shared.bodies.acquire(length, Clock::now() + shared.limits.read_timeout))
      return error_response(503, "too many request bodies in flight", true);
    reserved.emplace(shared.bodies, length);
    bool timed_out = false;
    bytes = conn.read_body(static_cast<std::size_t>(length), timed_out);
    if (timed_out) return error_response(408, "request body not received in time", true);
    if (bytes.size() < static_cast<std::size_t>(length)) close = true;
  } else if (length < 0) {
    // Where the body would end is unknowable, so nothing after it can be read.
    close = true;
  }
  if (bytes.empty()) bytes = "{}";
  Json body;
  try {
    body = Json::parse(bytes);
  } catch (const Json::exception&) {
    return error_response(400, "request body is not valid JSON", close);
  }
  if (!body.is_object()) return error_response(400, "request body must be a JSON object", close);
  return route(shared, req, body, close);
}

// The requests of one connection, one after another, until it ends.
void serve_requests(Shared& shared, Slot& slot, Connection& conn) {
  for (;;) {
    if (shared.stopping.load()) return;
    slot.idle_since.store(Clock::now().time_since_epoch().count());
    int busy = Slot::Busy;
    if (!slot.state.compare_exchange_strong(busy, Slot::Idle)) return;
    if (!conn.await_request()) return;
    // A connection closed to make room between the wait and here is left alone.
    int idle = Slot::Idle;
    if (!slot.state.compare_exchange_strong(idle, Slot::Busy)) return;
    conn.start_request();
    http::HeadError err{};
    std::optional<Request> req = conn.read_head(err);
    if (!req) {
      switch (err) {
        case http::HeadError::Closed: break;
        case http::HeadError::TimedOut: conn.write_all(error_response(408, "request not received in time", true).bytes); break;
        case http::HeadError::BadRequest: conn.write_all(error_response(400, "malformed request", true).bytes); break;
        case http::HeadError::LineTooLong: conn.write_all(error_response(414, "request line too long", true).bytes); break;
        case http::HeadError::HeadTooLarge:
          conn.write_all(error_response(431, "request header fields too large", true).bytes);
          break;
        case http::HeadError::BadVersion: conn.write_all(error_response(505, "HTTP version not supported", true).bytes); break;
      }
      return;
    }
    Outcome out;
    try {
      out = handle(shared, conn, *req);
    } catch (const std::exception& e) {
      // Only the transport itself can get here (dispatch never throws).
      if (shared.log) shared.log("dashboard: " + req->method + " " + req->target + ": " + e.what());
      out = error_response(500, e.what(), true);
    }
    if (!conn.write_all(out.bytes) || out.close) return;
  }
}

void serve_connection(Shared* shared, std::shared_ptr<Slot> slot) {
  {
    Connection conn(slot->fd, shared->limits);
    try {
      serve_requests(*shared, *slot, conn);
    } catch (...) {
      // Ctrl+C (vorlan::Interrupted) while a request ran: the server is
      // stopping and the request gets no answer. Nothing may leave a
      // connection thread.
    }
    if (!shared->stopping.load() && slot->state.load() != Slot::Evicted) conn.finish();
    std::lock_guard lock(shared->mu);
    if (auto it = shared->open.find(slot->fd); it != shared->open.end() && it->second == slot) shared->open.erase(it);
  }  // the descriptor closes here, after it left `open`
  std::lock_guard lock(shared->mu);
  --shared->threads;
  shared->finished.push_back(std::this_thread::get_id());
  shared->threads_ended.notify_all();
}

// The connection threads of serve(), each joined once it has ended.
class Workers {
 public:
  explicit Workers(Shared& shared) : shared_(shared) {}
  ~Workers() { join_all(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  void start(std::shared_ptr<Slot> slot) {
    std::thread t(serve_connection, &shared_, std::move(slot));
    const std::thread::id id = t.get_id();
    threads_.emplace(id, std::move(t));
  }
  void join_finished() {
    std::vector<std::thread::id> ended;
    {
      std::lock_guard lock(shared_.mu);
      ended.swap(shared_.finished);
    }
    for (const std::thread::id& id : ended) {
      auto it = threads_.find(id);
      it->second.join();
      threads_.erase(it);
    }
  }
  void join_all() {
    for (auto& [id, t] : threads_) t.join();
    threads_.clear();
  }

 private:
  Shared& shared_;
  std::map<std::thread::id, std::thread> threads_;
};

// Serves a connection just accepted on a thread of its own, or answers it
// 503 when MAX_CONNECTIONS are open and none of them is idle.
void admit(Shared& shared, Workers& workers, FileDescriptor fd) {
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto slot = std::make_shared<Slot>(fd.get());
  bool full = false;
  {
    std::lock_guard lock(shared.mu);
    if (shared.open.size() >= MAX_CONNECTIONS) shared.evict_idle_locked();
    full = shared.open.size() >= MAX_CONNECTIONS;
    if (!full) {
      shared.open.emplace(fd.get(), slot);
      ++shared.threads;
    }
  }
  if (full) {
    std::string busy = error_response(503, "too many connections", true).bytes;
    ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  try {
    workers.start(slot);
    fd.release();  // the connection thread owns it now
  } catch (const std::system_error&) {
    std::lock_guard lock(shared.mu);
    shared.open.erase(fd.get());
    --shared.threads;
  }
}

// Tells the connection threads to stop and wakes them. Requests in flight are
// not waited for, but their threads get a moment to end (a request that was
// running sees Ctrl+C at its next check) before the process may exit: true
// when every one ended within 5 s.
bool wake_connections(Shared& shared) {
  shared.stopping.store(true);
  std::unique_lock lock(shared.mu);
  for (const auto& [fd, slot] : shared.open) ::shutdown(fd, SHUT_RDWR);
  return shared.threads_ended.wait_for(lock, std::chrono::seconds(5), [&] { return shared.threads == 0; });
}

FileDescriptor listen_on(int port) {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw std::system_error(errno, std::generic_category(), "cannot create a socket");
  const int fd = listener.get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot listen on 127.0.0.1:" + std::to_string(port));
  return listener;
}

// The port the socket is bound to (the one asked for, or the kernel's pick for 0).
int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::thread open_browser_later(const std::string& url) {
  return std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    try {
      ProcessOptions opts;
      opts.input = "";
      process_runner().run({opener, url}, opts);
    } catch (...) {
      // A browser that cannot be opened changes nothing for the server.
    }
  });
}

}  // namespace

fs::path assets_dir() {
  Dl_info info{};
  fs::path lib_dir;
  if (dladdr(reinterpret_cast<void*>(&assets_dir), &info) != 0 && info.dli_fname)
    lib_dir = fs::absolute(info.dli_fname).parent_path();
  // Installed layout first, then the build tree's lib/ beside share/.
  fs::path installed = lib_dir / VORLAN_ASSETS_INSTALL_REL;
  std::error_code ec;
  if (fs::is_directory(installed, ec)) return installed.lexically_normal();
  return (lib_dir / ".." / "share" / "vorlan" / "dashboard_assets").lexically_normal();
}

std::optional<std::string> assets_bytes(std::string_view name) {
  return read_file_if_exists(assets_dir() / std::string(name));
}

void serve(std::optional<int> port_arg, const ServeOptions& options) {
  int port = port_arg ? *port_arg : config::dashboard_port();
  FileDescriptor listener = listen_on(port);
  if (port == 0) port = bound_port(listener.get());
  // On the heap: a semantic call abandoned by its request may outlive serve()
  // on the worker, and keeps the service it uses (see below).
  auto service = std::make_unique<server::Service>(server::ServiceContext{config::data_dir(), options.log});
  const DashboardApi api(*service, options.log);
  Shared shared(port, api, options.log);
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (options.print) options.print("vorlan dashboard listening on " + url + " (Ctrl-C to stop)");
  std::thread browser;
  if (options.open_browser) browser = open_browser_later(url);
  struct JoinBrowser {
    std::thread& t;
    ~JoinBrowser() {
      if (t.joinable()) t.join();
    }
  } join_browser{browser};
  Workers workers(shared);

  std::exception_ptr failure;
  try {
    while (!interrupt_requested()) {
      workers.join_finished();
      pollfd p{listener.get(), POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
      if (r <= 0) continue;
      FileDescriptor fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: give the open connections a moment to end.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPERM || errno == EPROTO) continue;
        throw std::system_error(errno, std::generic_category(), "accept");
      }
      admit(shared, workers, std::move(fd));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  listener.reset();
  const bool ended = wake_connections(shared);
  if (failure) {
    // Not Ctrl+C: the requests in flight are waited for, and a semantic call
    // still running on the worker keeps the service.
    workers.join_all();
    if (semantic_call_running()) static_cast<void>(service.release());
    std::rethrow_exception(failure);
  }
  if (!ended || semantic_call_running()) {
    // Work that runs on after Ctrl+C (a request that has not reached a check
    // yet, an embedding call) must not meet the process's teardown: the
    // lexical service this process started is stopped here, and the process
    // ends at once, as Ctrl+C asked.
    service->zoekt().stop();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace vorlan::dashboard
