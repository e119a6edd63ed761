// zoekt-webserver: answers Zoekt's JSON search API over the shards in a
// directory, with the command line of Zoekt's own web server:
//
//   zoekt-webserver -index DIR -listen HOST:PORT [-rpc]
//
// With -rpc, POST /api/search takes {"Q": query, "Opts": {...}} and answers
// {"Result": {"Files": [...], "MatchCount": n, ...}} (line text base64), or
// {"Error": text} with status 400 for a query it cannot parse, that is longer
// than 16 KiB or that nests too deep. A search ends at its wall time
// (Opts.MaxWallTime, else 10 s; at most 60 s, counted from the request), or
// once its threads have used as many CPU-seconds, with what it found by then;
// the memory it used is given back when it ends. GET / is a
// cheap liveness answer. Shards are listed again on every search: new and
// replaced shards are seen at once, removed ones are let go. A file that is
// not a shard of this indexer, or is damaged, is skipped with one line on
// standard error. Only loopback addresses are served; port 0 picks a free
// port, and the address listened on is written to standard error.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "vorlan/common/base64.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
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
  return {{"Result",
           {{"Duration", s.duration.count()},
            {"FileCount", s.file_count},
            {"MatchCount", s.match_count},
            {"FilesConsidered", s.files_considered},
            {"FilesLoaded", s.files_loaded},
            {"ShardsScanned", s.shards_scanned},
            {"ShardsSkipped", s.shards_skipped},
            {"FlushReason", s.limit_hit ? "limit" : ""},
            {"Files", std::move(files)},
            {"RepoURLs", Json::object()},
            {"LineFragments", Json::object()}}}};
}

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_json(body, JSON_COMPACT_UTF8), "application/json");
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

  // A client that goes away before its answer is written must not end the
  // server: writes to its socket fail with EPIPE instead of raising SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  // Ctrl+C and SIGTERM stop the server from a thread of its own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ShardSet shards{fs::path(index_dir)};
  httplib::Server server;
  server.set_payload_max_length(MAX_REQUEST_BYTES);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>zoekt</title><p>zoekt-webserver is running.</p>\n", "text/html");
  });
  if (rpc) {
    server.Post("/api/search", [&](const httplib::Request& req, httplib::Response& res) {
      // The wall time counts from the request: reading a long query spends it too.
      auto received = std::chrono::steady_clock::now();
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return answer(res, 400, {{"Error", "the request is not a JSON object"}});
      auto q = body.find("Q");
      if (q == body.end() || !q->is_string()) return answer(res, 400, {{"Error", "the request has no query text Q"}});
      Json opts = body.contains("Opts") && body["Opts"].is_object() ? body["Opts"] : Json::object();
      try {
        SearchOptions options = search_options(opts);
        QueryNode query = parse_query(q->get<std::string>());
        options.max_wall_time -= std::chrono::steady_clock::now() - received;
        if (options.max_wall_time < std::chrono::nanoseconds(0)) options.max_wall_time = std::chrono::nanoseconds(0);
        SearchResult r = search(shards.current(), query, options);
        answer(res, 200, result_json(r));
      } catch (const QueryError& e) {
        answer(res, 400, {{"Error", std::string("query: ") + e.what()}});
      } catch (const std::exception& e) {
        answer(res, 500, {{"Error", "search failed: " + text(e.what())}});
      }
    });
  }

  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::cerr << PROG << ": cannot listen on " << listen << std::endl;
    return 1;
  }
  std::cerr << PROG << ": listening on http://" << (host.find(':') != std::string::npos ? "[" + host + "]" : host)
            << ':' << bound << std::endl;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // A signal that arrives before the accept loop has started would find
    // nothing to stop and leave the server running: wait for the loop first.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  stopper.detach();
  bool ok = server.listen_after_bind();
  return ok ? 0 : 1;
}
