// The dashboard's HTTP face and the object that owns it: the framing rules of
// its requests, the Host and Origin guard, the static files, the hand-over of
// "/api/" requests to DashboardApi, and the Dashboard with its lifetime.
#include <dlfcn.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/httpd/httpd.hpp"
#include "vorlan/server/server.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::set<std::string, std::less<>> ALLOWED_HOSTNAMES = {"127.0.0.1", "localhost"};
const std::map<std::string, std::string, std::less<>> ASSET_TYPES = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
};
constexpr JsonStyle RESPONSE_JSON{true, false, ", ", ": ", -1};
// Bytes of one request body; the API's JSON bodies are small, and this is
// ample for every route.
constexpr std::int64_t MAX_BODY = 1024 * 1024;

httpd::Response json_response(int status, const Json& payload, bool close = false) {
  return httpd::Response{status, {{"Content-Type", "application/json"}}, dump_json(payload, RESPONSE_JSON), close};
}

httpd::Response error_response(int status, std::string_view message, bool close = false) {
  return json_response(status, error_object(message), close);
}

// The request as text: its head's bytes read as ISO-8859-1 (the body stays
// as it came).
httpd::Request as_text(const httpd::Request& raw) {
  httpd::Request req;
  req.method = raw.method;
  req.target = http::latin1_to_utf8(raw.target);
  req.minor_version = raw.minor_version;
  for (const auto& [name, value] : raw.headers) req.headers.emplace_back(name, http::latin1_to_utf8(value));
  return req;
}

httpd::Response serve_static(const LineSink& log, std::string_view name) {
  std::optional<std::string> bytes;
  try {
    bytes = assets_bytes(name);
  } catch (const std::exception& e) {
    if (log) log("dashboard: GET /" + std::string(name) + ": " + e.what());
    return error_response(500, e.what());
  }
  if (!bytes) return error_response(404, "no asset " + std::string(name));
  std::size_t dot = name.rfind('.');
  std::string suffix = dot == std::string_view::npos ? "." + std::string(name) : std::string(name.substr(dot));
  auto it = ASSET_TYPES.find(suffix);
  std::string type = it == ASSET_TYPES.end() ? "application/octet-stream" : it->second;
  return httpd::Response{200, {{"Content-Type", type}, {"Cache-Control", "no-cache"}}, std::move(*bytes), false};
}

// The exact origin of this dashboard is the only one a POST may come from.
bool origin_allowed(std::string_view origin, int port) {
  std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// Host, then (POST only) Origin; a refusal is the 400 or 403 to send. A
// header given twice is refused, as no one value of it can be trusted.
std::optional<httpd::Response> guard(const httpd::Request& req, int port) {
  if (req.header_values("Host").size() > 1) return error_response(400, "duplicate Host header");
  std::string host = req.header("Host").value_or("");
  host = host.substr(0, host.find(':'));
  if (!ALLOWED_HOSTNAMES.contains(host)) return error_response(403, "forbidden Host " + quote_repr(host));
  if (req.method != "POST") return std::nullopt;
  if (req.header_values("Origin").size() > 1) return error_response(400, "duplicate Origin header");
  std::optional<std::string> origin = req.header("Origin");
  if (!origin || origin_allowed(*origin, port)) return std::nullopt;
  return error_response(403, "forbidden Origin " + quote_repr(*origin));
}

// A target is this dashboard's when it is a path ("/..."), or an absolute
// http URL whose authority names the dashboard by an allowed host name. Any
// other authority would stand in for the Host the guard checked.
bool names_this_dashboard(std::string_view raw_target, const http::Target& target) {
  if (starts_with(raw_target, "/")) return true;
  if (!target.scheme || ascii_lower(*target.scheme) != "http" || !target.authority) return false;
  const std::string& authority = *target.authority;
  if (authority.find('@') != std::string::npos) return false;
  return ALLOWED_HOSTNAMES.contains(authority.substr(0, authority.find(':')));
}

// Guard, routing and one answer, for a request whose body is decoded.
httpd::Response route(const DashboardApi& api, const LineSink& log, int port, const httpd::Request& req,
                      const Json& body) {
  if (auto refused = guard(req, port)) return std::move(*refused);
  std::optional<http::Target> target = http::parse_target(req.target);
  if (!target || !names_this_dashboard(req.target, *target)) return error_response(400, "invalid request path");
  const std::string& path = target->path;
  if (path == "/" || path == "/index.html") return serve_static(log, "index.html");
  if (!starts_with(path, "/api/")) {
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest == "app.js" || rest == "style.css") return serve_static(log, rest);
    return error_response(404, "not found: " + path);
  }
  Response r = api.dispatch(req.method, http::percent_decode(path), http::parse_query(target->query), body);
  return json_response(r.status, r.payload);
}

// How a request goes on once its head is in: GET and POST only, and only a
// POST's body is read (framed as the HTTP server's Lenient rules say, at
// most MAX_BODY bytes).
httpd::HeadAction on_head(const httpd::Request& req) {
  if (req.method != "GET" && req.method != "POST")
    return error_response(501, "method " + req.method + " not implemented", true);
  return httpd::Proceed{.read_body = req.method == "POST"};
}

// A whole request, on a worker thread: the body's JSON, then route(). The
// body is judged before the guard runs.
httpd::Response on_request(const DashboardApi& api, const LineSink& log, int port, const httpd::Request& raw) {
  httpd::Request req = as_text(raw);
  try {
    if (req.method == "GET") return route(api, log, port, req, Json::object());
    std::string_view bytes = raw.body.empty() ? std::string_view("{}") : std::string_view(raw.body);
    Json body;
    try {
      body = Json::parse(bytes);
    } catch (const Json::exception&) {
      return error_response(400, "request body is not valid JSON");
    }
    if (!body.is_object()) return error_response(400, "request body must be a JSON object");
    return route(api, log, port, req, body);
  } catch (const std::exception& e) {
    // Only the transport itself can get here (dispatch never throws).
    if (log) log("dashboard: " + req.method + " " + req.target + ": " + e.what());
    return error_response(500, e.what(), true);
  }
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

// Members in the order they are built; they go in the reverse order, each
// after what borrows it: the server (its workers call the API) before the
// API (its semantic worker uses the service) before the service.
struct Dashboard::State {
  State(FileDescriptor listener, ServeOptions opts)
      : options(std::move(opts)),
        port(httpd::bound_port(listener.get())),
        service(server::ServiceContext{options.data_root, options.log}),
        api(service, options.log),
        server(std::move(listener),
               httpd::Handlers{
                   .head = on_head,
                   .handle = [this](const httpd::Request& req) { return on_request(api, options.log, port, req); },
                   .refuse = [](int status, std::string_view message) { return error_response(status, message, true); },
               },
               httpd::Limits{.framing = httpd::Framing::Lenient, .max_body = MAX_BODY}) {}

  // Opens the browser on `url` half a second from now, unless shutdown()
  // comes first.
  void open_browser_later(const std::string& url) {
    browser = std::thread([this, url] {
      {
        std::unique_lock lock(browser_mu);
        if (browser_cancel.wait_for(lock, std::chrono::milliseconds(500), [this] { return cancelled; })) return;
      }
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

  void end_browser() {
    {
      std::lock_guard lock(browser_mu);
      cancelled = true;
    }
    browser_cancel.notify_all();
    if (browser.joinable()) browser.join();
  }

  const ServeOptions options;
  const int port;
  server::Service service;
  DashboardApi api;
  httpd::Server server;
  std::mutex browser_mu;
  std::condition_variable browser_cancel;
  bool cancelled = false;
  std::thread browser;
  std::optional<ShutdownOutcome> outcome;
};

Dashboard::Dashboard(std::optional<int> port, ServeOptions options) {
  if (options.data_root.empty()) throw InvalidArgumentError("the dashboard needs a data directory to serve");
  const int wanted = port ? *port : config::dashboard_port();
  FileDescriptor listener = httpd::listen_tcp("127.0.0.1", wanted);
  state_ = std::make_unique<State>(std::move(listener), std::move(options));
}

Dashboard::~Dashboard() {
  shutdown(std::chrono::milliseconds(0));
  state_->end_browser();
}

int Dashboard::port() const { return state_->port; }

std::string Dashboard::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void Dashboard::run() {
  const std::string where = url();
  if (state_->options.print) state_->options.print("vorlan dashboard listening on " + where + " (Ctrl-C to stop)");
  if (state_->options.open_browser && !state_->browser.joinable()) state_->open_browser_later(where);
  state_->server.run();
}

void Dashboard::stop() noexcept { state_->server.stop(); }

ShutdownOutcome Dashboard::shutdown(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (s.outcome) return *s.outcome;
  const Clock::time_point deadline = Clock::now() + grace;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  s.end_browser();
  // Searches waiting on the lexical service end at once with it.
  s.service.zoekt().stop();
  const bool handlers = s.server.shutdown(left());
  const bool semantic = s.api.semantic_worker().stop(left());
  s.outcome = ShutdownOutcome{handlers && semantic};
  return *s.outcome;
}

ShutdownOutcome serve(std::optional<int> port, const ServeOptions& options) {
  Dashboard dashboard(port, options);
  std::exception_ptr failure;
  try {
    dashboard.run();
  } catch (...) {
    failure = std::current_exception();
  }
  ShutdownOutcome outcome = dashboard.shutdown();
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

}  // namespace vorlan::dashboard
