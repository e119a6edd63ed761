// The localhost operator dashboard: a JSON API over the registry, the
// published indexes, the index logs and the dependency graph, and the HTTP/1.1
// transport that serves it with the console's static files on 127.0.0.1.
//
//   Dashboard ---- the tool service (server::Service) over the data directory,
//       |          and through it the lexical service it started
//       |--------- DashboardApi, which borrows the service
//       |             '--- SemanticWorker: the embedding thread and its gate
//       |--------- the HTTP server (httpd::Server): the connections and the
//       |          threads that serve them (run() waits on the caller's)
//       '--------- the one-shot browser opener
//
// DashboardApi is the API without any transport: dispatch() resolves a method
// and a decoded path to a handler and turns every outcome, failures included,
// into a status and a JSON object. serve() builds a Dashboard, runs it until
// Ctrl+C and destroys it; what the dashboard has to say goes through the
// callbacks it is given, never straight to the standard streams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::server {
class Service;
}

namespace vorlan::dashboard {

// Receives one line of text without its line end.
using LineSink = std::function<void(std::string_view line)>;

// A handler's refusal: the HTTP status to answer with and the text sent to the
// client as {"error": message}.
class DashboardError : public Error {
 public:
  DashboardError(int status, const std::string& message) : Error(message), status_(status) {}
  const char* type_name() const noexcept override { return "DashboardError"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Query parameters: each name with its values in order of appearance.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

// What a handler and dispatch() answer: an HTTP status and a JSON object.
struct Response {
  int status = 200;
  Json payload = Json::object();
  bool operator==(const Response&) const = default;
};

// Bytes read per log-tail request.
inline constexpr std::size_t LOG_CHUNK = 64000;

// What one view of the file viewer holds and reads. Source files are answered
// whole; only what no one reads in a code viewer is cut, and the answer says
// so with the limit. A line keeps its first 64 KiB: hand-written lines are far
// shorter, and 64 KiB of a minified or generated line is hundreds of screen
// rows. A view holds at most 1 MiB of line text (sixteen lines at the line
// limit; a 60-line page of ordinary source is a few KiB), so that an answer
// stays small however many lines are asked for. The viewer reads at most the
// first 64 MiB of a file, which takes in every file the lexical index holds
// (2 MiB at most) and large generated sources, and bounds the time a view of
// a huge or sparse file takes; the bytes read pass through a fixed buffer.
inline constexpr std::size_t VIEW_LINE_BYTES = 64 * 1024;
inline constexpr std::size_t VIEW_TEXT_BYTES = 1024 * 1024;
inline constexpr std::int64_t VIEW_READ_BYTES = std::int64_t{64} << 20;

// How long a request waits for an embedding call on the semantic worker.
inline constexpr std::chrono::milliseconds SEMANTIC_TIMEOUT{20'000};

// The one thread that embedding calls run on, behind a one-permit gate taken
// without waiting, so that the embedding model is never used by two threads
// at once and no backlog of abandoned queries builds up. The thread starts
// with the first call; stop() and the destructor end it.
class SemanticWorker {
 public:
  SemanticWorker() = default;
  // stop(), then waits for the thread (a call still running is waited for).
  ~SemanticWorker();
  SemanticWorker(const SemanticWorker&) = delete;
  SemanticWorker& operator=(const SemanticWorker&) = delete;

  // Runs `fn` on the worker: DashboardError 503 while another call holds the
  // gate, 504 when `fn` has not ended within `timeout` (it runs on and keeps
  // the gate until it ends). Returns fn's value; its own errors reach the
  // caller unchanged. The gate is free again by the time the caller has fn's
  // outcome. After Ctrl+C, or when it comes during the wait, it throws
  // vorlan::Interrupted; after stop() a call fails with vorlan::Error and
  // leaves the gate free.
  Json call(std::function<Json()> fn, std::chrono::milliseconds timeout = SEMANTIC_TIMEOUT);
  // Takes no more calls and waits up to `grace` for the one in flight to end
  // (the call itself is never cut short); true when none runs.
  bool stop(std::chrono::milliseconds grace);

 private:
  void loop();

  std::counting_semaphore<1> gate_{1};
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::function<void()> task_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class DashboardApi {
 public:
  // Builds the route table; it never changes afterwards, so one object serves
  // every request thread without a lock. `service` must outlive the object;
  // its data root is the one every handler reads. `log` receives the lines of
  // unexpected failures (none: dropped).
  explicit DashboardApi(server::Service& service, LineSink log = nullptr);

  // The worker the embedding calls of this API run on.
  SemanticWorker& semantic_worker() const { return semantic_; }
  // The data directory every handler reads: the tool service's.
  const std::filesystem::path& data_root() const;

  // The one entry point. `path` is percent-decoded and has no query; `body`
  // is a JSON object ({} for GET). Never throws an std::exception: a
  // DashboardError becomes its status and message, any other failure 500 with
  // its text and one "dashboard: <method> <path>: <kind>: <text>" log line.
  // (vorlan::Interrupted passes through.)
  Response dispatch(std::string_view method, std::string_view path, const Query& query,
                    const Json& body) const;

 private:
  using Handler = std::function<Response(const Query&, const Json&)>;
  struct Route {
    Handler handler;
    std::set<std::string, std::less<>> methods;
  };

  void add(std::string path, std::set<std::string, std::less<>> methods, Handler handler);
  // The exact route, else the dynamic one; DashboardError 404 when neither.
  Route route(std::string_view path) const;
  std::optional<Route> resolve_dynamic(std::string_view path) const;

  // Handlers, one per row of the route table.
  Response overview(const Query& query, const Json& body) const;
  Response repos(const Query& query, const Json& body) const;
  Response graph(const Query& query, const Json& body) const;
  Response index_action(const Query& query, const Json& body) const;
  Response search(const Query& query, const Json& body) const;
  Response tool_catalog(const Query& query, const Json& body) const;
  Response repo_detail(const std::string& slug, const Query& query, const Json& body) const;
  Response log_tail(const std::string& slug, const Query& query, const Json& body) const;
  Response source_slice(const std::string& slug, const Query& query, const Json& body) const;
  Response reindex_action(const std::string& slug, const Query& query, const Json& body) const;
  Response forget_action(const std::string& slug, const Query& query, const Json& body) const;
  Response tool_invoke(const std::string& name, const Query& query, const Json& body) const;

  // The 13-key card of one registry row.
  Json repo_row(const registry::RegisteredRepo& entry) const;
  // The common tail of the two indexing actions.
  Response spawn_or_error(const std::string& path, bool semantic, std::optional<bool> scip) const;

  server::Service& service_;
  LineSink log_;
  std::map<std::string, Route, std::less<>> routes_;
  mutable SemanticWorker semantic_;
};

// The functions below read the data directory `root` (none: the default one,
// as the configuration module names it), which the caller always names: the
// API's handlers pass the one of the tool service they were given.

// True when "registry.db" exists directly inside the data directory.
bool registry_exists(const config::Root& root);
// The registry row of `slug`, or DashboardError 404 "no such repo: <slug>".
// Never creates the registry file; the registry is closed on every path.
registry::RegisteredRepo repo_entry_or_404(std::string_view slug, const config::Root& root);

// The dependency graph as stored by the graph module in "registry.db": every
// package row as {"id", "repo", "name"} and every edge row as {"from", "to"},
// values unchanged, in the database's order. Both empty when the file or one of
// the two tables is missing. Opens the file read-only by plain path and never
// creates it; any other database failure throws.
std::pair<Json, Json> graph_edges(const config::Root& root);

// Sizes in bytes of what the system stores for `slug`: {"scip", "zoekt",
// "lance", "total"}. The Zoekt part counts exactly the slug's shards and
// stranded temporary shards.
Json storage_sizes(std::string_view slug, const config::Root& root);
// The total size of the regular files at any depth below `path` (symbolic
// links to files count with their target's size; links to directories are not
// followed); 0 when `path` does not exist.
std::int64_t dir_bytes(const std::filesystem::path& path);

// The installed dashboard_assets directory (found relative to this library).
std::filesystem::path assets_dir();
// The bytes of the asset `name` in assets_dir(); nullopt when no such file.
std::optional<std::string> assets_bytes(std::string_view name);

struct ServeOptions {
  // The data directory served: its registry, indexes, logs and lexical index.
  // Required (the command line passes config::data_dir()).
  std::filesystem::path data_root;
  // Open the default browser on the dashboard 0.5 s after the banner.
  bool open_browser = true;
  // Receives the banner (none: not shown).
  LineSink print = nullptr;
  // Receives a line per request that failed unexpectedly (none: dropped).
  LineSink log = nullptr;
};

// How long shutdown waits for the requests and the embedding call in flight.
inline constexpr std::chrono::milliseconds SHUTDOWN_GRACE{5'000};

// How a shutdown went.
struct ShutdownOutcome {
  // Every request handler and the embedding call had ended within the grace
  // period. When not, what still ran was waited for afterwards: every step
  // of a handler heeds Ctrl+C, so that wait is short.
  bool in_time = true;
  bool operator==(const ShutdownOutcome&) const = default;
};

// The dashboard on 127.0.0.1: owns everything that lives as long as it (see
// the picture at the top). Not copyable; run() and shutdown() are called
// from one thread, stop() from any.
class Dashboard {
 public:
  // Binds 127.0.0.1 at `port` (none: config::dashboard_port(); 0: a free
  // port), then builds the tool service over options.data_root and the API.
  // Throws std::system_error "cannot listen on 127.0.0.1:<port>: <reason>"
  // when the socket cannot be bound, before anything is said or started, and
  // vorlan::InvalidArgumentError for a configured port that is not one or an
  // empty data_root. Every socket is close-on-exec.
  Dashboard(std::optional<int> port, ServeOptions options);
  // shutdown() with no grace when it has not been called, then waits for
  // every thread this object owns.
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Hands the banner "vorlan dashboard listening on <url> (Ctrl-C to stop)" to
  // options.print, opens the browser 0.5 s later when asked, and serves until
  // Ctrl+C or stop(). Throws std::system_error when the server itself fails.
  void run();
  // Makes run() return soon; safe from any thread.
  void stop() noexcept;
  // Stops serving (the listening socket and every connection close; answers
  // in the making are dropped), stops the lexical service this dashboard
  // started, and waits up to `grace` for the request handlers and the
  // embedding call still running. Called once; later calls return the first
  // outcome.
  ShutdownOutcome shutdown(std::chrono::milliseconds grace = SHUTDOWN_GRACE);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A Dashboard built, run until Ctrl+C, shut down and destroyed; the outcome
// of its shutdown. Throws what the constructor and run() throw (run()'s
// failure after the shutdown).
ShutdownOutcome serve(std::optional<int> port, const ServeOptions& options);

}  // namespace vorlan::dashboard
