// zoekt-webserver: answers Zoekt's JSON search API over the shards in a
// directory, with the command line of Zoekt's own web server:
//
//   zoekt-webserver -index DIR -listen HOST:PORT [-rpc]
//
// With -rpc, POST /api/search takes {"Q": query, "Opts": {...}} and answers
// {"Result": {"Files": [...], "MatchCount": n, ...}} (line text base64), or
// {"Error": text} with status 400 for a query it cannot parse, that is longer
// than 16 KiB or that nests too deep. A line longer than 64 KiB is answered
// cut to 64 KiB around its first match (LineStart and LineEnd are those of
// the bytes given, and the fragments inside them), a context line to its
// first 64 KiB, and lines and then files past 16 MiB of answer are left out;
// the stats' FlushReason lists what bounded the answer, comma-separated:
// "limit" (a match limit or the search's time ended it early), "line_cut",
// "answer_cut", or is empty. A search ends at its wall time
// (Opts.MaxWallTime, else 10 s; at most 60 s, counted from the request), or
// once its threads have used as many CPU-seconds, with what it found by then;
// the memory of a costly search is given back once no search runs. GET / is a
// cheap liveness answer. Shards are listed again on every search: new and
// replaced shards are seen at once, removed ones are let go. A file that is
// not a shard of this indexer, or is damaged, is skipped with one line on
// standard error. Only loopback addresses are served, and only requests
// whose Host and Origin (when given) name the loopback: others are refused
// with 403, so that a web page cannot read the index. Port 0 picks a free
// port, and the address listened on is written to standard error. Ctrl+C,
// SIGTERM and SIGHUP stop it.
//
// It serves through the project's own HTTP server: idle and slow clients hold
// no thread, at most as many searches run at once as there are processors
// (eight at least) and the others wait their turn, and GET / is answered
// without waiting for a search to end, so a service busy with slow searches
// still shows it is alive.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vorlan/common/base64.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/httpd/httpd.hpp"
#include "zoekt/query.hpp"
#include "zoekt/searcher.hpp"
#include "zoekt/shard.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::zoekt;

constexpr const char* PROG = "zoekt-webserver";
constexpr std::size_t MAX_REQUEST_BYTES = 1u << 20;

// The shards of the index directory, opened once per file version.
class ShardSet {
 public:
  explicit ShardSet(fs::path dir) : dir_(std::move(dir)) {}

  std::vector<std::shared_ptr<const Shard>> current() {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, Open> next;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!ends_with(name, ".zoekt")) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const FileIdentity id = file_identity(st);
      if (auto old = open_.find(name); old != open_.end() && old->second.id == id) {
        next.emplace(name, std::move(old->second));
        continue;
      }
      if (auto bad = bad_.find(name); bad != bad_.end() && bad->second == id) continue;
      try {
        next.emplace(name, Open{id, Shard::open(it->path())});
        bad_.erase(name);
      } catch (const std::exception& e) {
        bad_[name] = id;
        std::cerr << PROG << ": skipping " << it->path().string() << ": " << e.what() << std::endl;
      }
    }
    open_ = std::move(next);
    std::vector<std::shared_ptr<const Shard>> out;
    for (auto& [name, o] : open_) out.push_back(o.shard);
    return out;
  }

 private:
  struct Open {
    FileIdentity id;
    std::shared_ptr<const Shard> shard;
  };
  fs::path dir_;
  std::mutex mu_;
  std::map<std::string, Open> open_;
  std::map<std::string, FileIdentity> bad_;
};

int opt_int(const Json& opts, const char* key, int fallback, int cap) {
  auto it = opts.find(key);
  if (it == opts.end() || !it->is_number()) return fallback;
  double v = it->get<double>();
  if (v <= 0) return fallback;
  return v >= cap ? cap : static_cast<int>(v);
}

SearchOptions search_options(const Json& opts) {
  SearchOptions o;
  o.max_doc_display = opt_int(opts, "MaxDocDisplayCount", 50, 10000);
  o.max_match_display = opt_int(opts, "MaxMatchDisplayCount", 0, 1000000);
  o.num_context_lines = opt_int(opts, "NumContextLines", 0, 20);
  o.shard_max_match_count = opt_int(opts, "ShardMaxMatchCount", 10000, 1000000);
  o.total_max_match_count = opt_int(opts, "TotalMaxMatchCount", 100000, 10000000);
  if (auto it = opts.find("MaxWallTime"); it != opts.end() && it->is_number() && it->get<double>() > 0)
    o.max_wall_time = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min(it->get<double>(), 60e9)));
  return o;
}

std::string text(std::string_view bytes) { return decode_utf8_replace(bytes); }

Json result_json(const SearchResult& r) {
  Json files = Json::array();
  for (const FileMatch& f : r.files) {
    Json lines = Json::array();
    for (const LineMatch& lm : f.lines) {
      Json frags = Json::array();
      for (const LineFragment& fr : lm.fragments)
        frags.push_back({{"LineOffset", fr.line_offset}, {"Offset", fr.offset}, {"MatchLength", fr.match_length}});
      lines.push_back({{"Line", base64_encode(lm.line)},
                       {"LineStart", lm.line_start},
                       {"LineEnd", lm.line_end},
                       {"LineNumber", lm.line_number},
                       {"Before", lm.before.empty() ? Json(nullptr) : Json(base64_encode(lm.before))},
                       {"After", lm.after.empty() ? Json(nullptr) : Json(base64_encode(lm.after))},
                       {"FileName", false},
                       {"Score", lm.score},
                       {"LineFragments", std::move(frags)}});
    }
    files.push_back({{"FileName", text(f.file_name)},
                     {"Repository", text(f.repository)},
                     {"Version", f.version},
                     {"Language", f.language},
                     {"Branches", Json::array({f.branch})},
                     {"Score", f.score},
                     {"LineMatches", std::move(lines)}});
  }
  const SearchStats& s = r.stats;
  // Why the answer holds less than it could: one word a reason.
  std::string flush;
  for (const auto& [held, word] : {std::pair{s.limit_hit, "limit"}, std::pair{s.line_cut, "line_cut"},
                                   std::pair{s.answer_cut, "answer_cut"}})
    if (held) flush += std::string(flush.empty() ? "" : ",") + word;
  return {{"Result",
           {{"Duration", s.duration.count()},
            {"FileCount", s.file_count},
            {"MatchCount", s.match_count},
            {"FilesConsidered", s.files_considered},
            {"FilesLoaded", s.files_loaded},
            {"FilesSkipped", s.files_skipped},
            {"ShardsScanned", s.shards_scanned},
            {"ShardsSkipped", s.shards_skipped},
            {"FlushReason", flush},
            {"Files", std::move(files)},
            {"RepoURLs", Json::object()},
            {"LineFragments", Json::object()}}}};
}

httpd::Response answer(int status, const Json& body, bool close = false) {
  return httpd::Response{status, {{"Content-Type", "application/json"}}, dump_json(body, JSON_COMPACT_UTF8), close};
}

// An answer about the request rather than its query, in plain text as a Go
// web server gives it ("404 page not found"), never a JSON "Error", which
// clients read as the service's judgement of their query.
httpd::Response plain(int status, std::string_view text, bool close) {
  return httpd::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text) + "\n", close};
}

// True for 1 to 3 decimal digits of a value up to 255.
bool is_octet(std::string_view s) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoi(std::string(s)) <= 255;
}

// Whether `authority` (a Host header's value, or an origin without its
// scheme) names this machine's loopback: localhost, an IPv4 address of
// 127.0.0.0/8 in dotted decimal, or [::1], with or without a port. Any other
// name may resolve to this machine too, but it is not ours to trust: a web
// page that rebinds its own name to 127.0.0.1 sends that name.
bool names_loopback(std::string_view authority) {
  std::string_view host = authority, port;
  if (starts_with(host, "[")) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    port = host.substr(end + 1);
    host = host.substr(0, end + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  if (host == "[::1]" || ascii_lower(host) == "localhost") return true;
  std::vector<std::string_view> parts = split(host, ".");
  return parts.size() == 4 && parts[0] == "127" &&
         std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return is_octet(p); });
}

// An Origin header sent by a page of this machine's loopback: http or https
// and a loopback authority, nothing after it ("null", the origin of a
// sandboxed or local-file page, is no such page).
bool is_loopback_origin(std::string_view origin) {
  const std::string lower = ascii_lower(origin);
  for (std::string_view scheme : {"http://", "https://"})
    if (starts_with(lower, scheme)) return names_loopback(origin.substr(scheme.size()));
  return false;
}

// Refuses a request that a web page may have sent: this service answers
// with the indexed code of every repository, and a page whose name its
// owner rebinds to 127.0.0.1 reaches it as if it were this machine's. Such a
// request names that page's host in Host, or comes with the page's Origin; a
// browser always sends Host, and Origin with every POST. A request without
// Host comes from no browser: HTTP/1.1 requires it and is refused without it,
// as Go's server does, and an HTTP/1.0 one is served. An empty Host is a
// request that names no host, also no browser's. The connection ends after a
// refusal, whatever body follows unread.
std::optional<httpd::Response> refuse_foreign(const httpd::Request& req) {
  const std::vector<std::string> hosts = req.header_values("Host");
  if (hosts.size() > 1) return plain(400, "400 Bad Request: too many Host headers", true);
  if (hosts.empty() && req.minor_version >= 1) return plain(400, "400 Bad Request: missing required Host header", true);
  if (!hosts.empty() && !hosts.front().empty() && !names_loopback(hosts.front()))
    return plain(403, "403 forbidden: the Host is not a loopback name", true);
  for (const std::string& origin : req.header_values("Origin"))
    if (!is_loopback_origin(origin)) return plain(403, "403 forbidden: the Origin is not a loopback origin", true);
  return std::nullopt;
}

// How a request goes on once its head is in: GET / is answered at once,
// POST /api/search (with -rpc) reads its body (framed as the HTTP server's
// Strict rules say).
httpd::HeadAction on_head(const httpd::Request& req, bool rpc) {
  if (std::optional<httpd::Response> refused = refuse_foreign(req)) return std::move(*refused);
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/") {
    if (req.method != "GET") return plain(405, "405 method not allowed", false);
    return httpd::Response{200, {{"Content-Type", "text/html"}},
                           "<!doctype html><title>zoekt</title><p>zoekt-webserver is running.</p>\n", false};
  }
  if (!rpc || path != "/api/search") return plain(404, "404 page not found", false);
  if (req.method != "POST") return plain(405, "405 method not allowed", false);
  return httpd::Proceed{};
}

httpd::Response search_request(ShardSet& shards, const httpd::Request& req) {
  // The answer made from the result is the search's memory too.
  SearchMemoryScope scope;
  // The wall time counts from the request: reading a long query spends it too.
  auto received = std::chrono::steady_clock::now();
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return answer(400, {{"Error", "the request is not a JSON object"}});
  auto q = body.find("Q");
  if (q == body.end() || !q->is_string()) return answer(400, {{"Error", "the request has no query text Q"}});
  Json opts = body.contains("Opts") && body["Opts"].is_object() ? body["Opts"] : Json::object();
  try {
    SearchOptions options = search_options(opts);
    QueryNode query = parse_query(q->get<std::string>());
    options.max_wall_time -= std::chrono::steady_clock::now() - received;
    if (options.max_wall_time < std::chrono::nanoseconds(0)) options.max_wall_time = std::chrono::nanoseconds(0);
    SearchResult r = search(shards.current(), query, options);
    return answer(200, result_json(r));
  } catch (const QueryError& e) {
    return answer(400, {{"Error", std::string("query: ") + e.what()}});
  } catch (const std::exception& e) {
    return answer(500, {{"Error", "search failed: " + text(e.what())}});
  }
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || starts_with(host, "127.");
}

[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << PROG << ": " << why << "\nusage: " << PROG << " -index DIR -listen HOST:PORT [-rpc]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string index_dir, listen = "127.0.0.1:6070";
  bool rpc = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (starts_with(a, "--")) a.erase(0, 1);
    auto value = [&](const std::string& flag) -> std::string {
      if (a == flag) {
        if (i + 1 >= argc) usage_error(flag + " needs a value");
        return argv[++i];
      }
      return a.substr(flag.size() + 1);
    };
    if (a == "-index" || starts_with(a, "-index="))
      index_dir = value("-index");
    else if (a == "-listen" || starts_with(a, "-listen="))
      listen = value("-listen");
    else if (a == "-rpc" || a == "-rpc=true")
      rpc = true;
    else if (a == "-rpc=false")
      rpc = false;
    else if (a == "-html" || starts_with(a, "-html="))
      continue;  // the HTML search pages are not served here
    else
      usage_error("unknown argument " + a);
  }
  if (index_dir.empty()) {
    const char* home = std::getenv("HOME");
    index_dir = std::string(home ? home : ".") + "/.zoekt";
  }
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) usage_error("-listen takes HOST:PORT");
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!is_loopback(host))
    usage_error("refusing to listen on '" + host + "': only loopback addresses (127.0.0.1, ::1, localhost) are served");
  int port = -1;
  try {
    std::size_t used = 0;
    port = std::stoi(port_text, &used);
    if (used != port_text.size()) port = -1;
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535) usage_error("bad port in -listen " + listen);

  ShardSet shards{fs::path(index_dir)};
  FileDescriptor listener;
  try {
    listener = httpd::listen_tcp(host, port);
  } catch (const std::system_error& e) {
    std::cerr << PROG << ": cannot listen on " << listen << ": " << e.code().message() << std::endl;
    return 1;
  }
  httpd::Limits limits;
  limits.framing = httpd::Framing::Strict;
  limits.max_body = static_cast<std::int64_t>(MAX_REQUEST_BYTES);
  limits.head_timeout = std::chrono::seconds(10);
  limits.request_timeout = std::chrono::seconds(10);
  limits.write_timeout = std::chrono::seconds(10);
  // Searches use every processor already; more at once would only share them.
  limits.max_handlers = std::max(8u, std::thread::hardware_concurrency());
  httpd::Server server(
      std::move(listener),
      httpd::Handlers{
          .head = [rpc](const httpd::Request& req) { return on_head(req, rpc); },
          .handle = [&shards](const httpd::Request& req) { return search_request(shards, req); },
          .refuse = [](int status, std::string_view message) {
            // A Go server words a body over its limit so.
            if (status == 413) return plain(413, "413 the request is larger than 1 MiB", true);
            return plain(status, std::to_string(status) + " " + std::string(message), true);
          },
      },
      limits);
  // Handled from before the address is said, so that a signal sent as soon
  // as it is known still ends the service in order.
  install_interrupt_handler();
  std::cerr << PROG << ": listening on http://" << (host.find(':') != std::string::npos ? "[" + host + "]" : host)
            << ':' << server.port() << std::endl;
  try {
    server.run();
  } catch (const std::system_error& e) {
    std::cerr << PROG << ": " << e.what() << std::endl;
    return 1;
  }
  // A search still running has a second to end; one that takes longer is not
  // waited for.
  if (!server.shutdown(std::chrono::seconds(1))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
