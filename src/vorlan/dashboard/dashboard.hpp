// The localhost operator dashboard: a JSON API over the registry, the
// published indexes, the index logs and the dependency graph, and the HTTP/1.1
// transport that serves it with the console's static files on 127.0.0.1.
//
// DashboardApi is the API without any transport: dispatch() resolves a method
// and a decoded path to a handler and turns every outcome, failures included,
// into a status and a JSON object. It borrows the tool service that serve()
// owns. serve() runs the HTTP server in the calling thread until Ctrl+C; what
// the dashboard has to say goes through the callbacks it is given, never
// straight to the standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/json.hpp"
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

class DashboardApi {
 public:
  // Builds the route table; it never changes afterwards, so one object serves
  // every request thread without a lock. `service` must outlive the object;
  // `log` receives the lines of unexpected failures (none: dropped).
  explicit DashboardApi(server::Service& service, LineSink log = nullptr);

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
};

// True when "registry.db" exists directly inside the data directory.
bool registry_exists();
// The registry row of `slug`, or DashboardError 404 "no such repo: <slug>".
// Never creates the registry file; the registry is closed on every path.
registry::RegisteredRepo repo_entry_or_404(std::string_view slug);

// The dependency graph as stored by the graph module in "registry.db": every
// package row as {"id", "repo", "name"} and every edge row as {"from", "to"},
// values unchanged, in the database's order. Both empty when the file or one of
// the two tables is missing. Opens the file read-only by plain path and never
// creates it; any other database failure throws.
std::pair<Json, Json> graph_edges();

// Sizes in bytes of what the system stores for `slug`: {"scip", "zoekt",
// "lance", "total"}. The Zoekt part counts exactly the slug's shards and
// stranded temporary shards.
Json storage_sizes(std::string_view slug);
// The total size of the regular files at any depth below `path` (symbolic
// links to files count with their target's size; links to directories are not
// followed); 0 when `path` does not exist.
std::int64_t dir_bytes(const std::filesystem::path& path);

// How long a request waits for an embedding call on the semantic worker.
inline constexpr std::chrono::milliseconds SEMANTIC_TIMEOUT{20'000};

// Runs `fn` on the one semantic worker thread behind a one-permit gate taken
// without waiting: DashboardError 503 while another call holds it, 504 when
// `fn` has not ended within `timeout` (it runs on and keeps the gate until it
// ends). Returns fn's value; its own errors reach the caller unchanged. The
// gate is free again by the time the caller has fn's outcome. Ctrl+C ends the
// wait with vorlan::Interrupted.
Json guarded_semantic(std::function<Json()> fn, std::chrono::milliseconds timeout = SEMANTIC_TIMEOUT);

// The installed dashboard_assets directory (found relative to this library).
std::filesystem::path assets_dir();
// The bytes of the asset `name` in assets_dir(); nullopt when no such file.
std::optional<std::string> assets_bytes(std::string_view name);

struct ServeOptions {
  // Open the default browser on the dashboard 0.5 s after the banner.
  bool open_browser = true;
  // Receives the banner (none: not shown).
  LineSink print = nullptr;
  // Receives a line per request that failed unexpectedly (none: dropped).
  LineSink log = nullptr;
};

// Serves the dashboard on 127.0.0.1 at `port` (none: config::dashboard_port())
// over the data directory until Ctrl+C, then closes the listening socket and
// returns. Owns the tool service the API borrows. Hands the banner "vorlan
// dashboard listening on http://127.0.0.1:<port> (Ctrl-C to stop)" to
// `options.print` once listening. A socket that cannot be bound throws
// std::system_error before anything is said. Every socket is close-on-exec.
// When requests are still running 5 s after Ctrl+C, or an embedding call is,
// it stops the lexical service this process started and ends the process
// with status 0 instead of returning.
void serve(std::optional<int> port, const ServeOptions& options = {});

}  // namespace vorlan::dashboard
