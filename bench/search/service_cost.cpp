// What the Zoekt web service spends per search, and what it keeps after
// costly ones: starts a zoekt-webserver over an index directory, sends it
// searches through the search module's client (the system's own options),
// and reads the service's CPU time and memory from /proc.
//
//   bench_zoekt_service --index DIR [--webserver PATH] [--searches N] [--costly N] [--terms a,b,...]
//
// Cheap searches: each term of --terms (default: common words of code) once
// over every repository and once scoped to each repository in turn, at 1 and
// at 8 concurrent clients, N searches a row (default 400): the service's CPU
// milliseconds per search and searches per second. Then --costly searches
// (default 30), one after another, of a query of many terms found on every
// line of a generated repository (bench-bulk, 64 MB of JSON in lines of
// 16 KB in four shards, written beside links to the index's shards in a
// temporary directory, which the service serves): the service's resident
// memory before them, at its peak, right after the last, and after a second
// idle. Run by hand only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorlan/search/search.hpp"
#include "zoekt/language.hpp"
#include "zoekt/shard.hpp"

namespace fs = std::filesystem;

namespace {

struct Service {
  pid_t pid = -1;
  int port = 0;
};

// Starts `program` over `index` on a free loopback port; exits on failure.
Service start(const std::string& program, const std::string& index) {
  int err[2];
  if (::pipe(err) != 0) std::exit(1);
  Service s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    ::execlp(program.c_str(), program.c_str(), "-index", index.c_str(), "-listen", "127.0.0.1:0", "-rpc",
             static_cast<char*>(nullptr));
    std::perror(program.c_str());
    ::_exit(127);
  }
  ::close(err[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(err[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  // The pipe stays open and unread: the service writes nothing more unless a
  // shard is damaged.
  const std::size_t colon = text.rfind(':');
  if (text.find("listening on") == std::string::npos || colon == std::string::npos) {
    std::cerr << "the service did not start: " << text;
    std::exit(1);
  }
  s.port = std::atoi(text.c_str() + colon + 1);
  return s;
}

// The process's user and system CPU time, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // Fields 14 and 15 of the line, 12 and 13 after the state.
  return (std::stod(v.at(11)) + std::stod(v.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in megabytes ("VmRSS", "VmHWM", "RssAnon").
double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return -1;
}

// The repositories of the index directory, from its shard names.
std::vector<std::string> repositories(const std::string& index) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(index)) {
    std::string name = e.path().filename().string();
    const std::size_t v = name.rfind("_v16.00000.zoekt");
    if (v == std::string::npos || v + 16 != name.size()) continue;
    name.resize(v);
    for (std::size_t at; (at = name.find("%2F")) != std::string::npos;) name.replace(at, 3, "/");
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Four shards of repository bench-bulk, 16 files of about 1 MB each, into
// `dir`.
void write_bulk(const fs::path& dir) {
  std::uint32_t seed = 1;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below + 1;
  };
  for (int shard = 0; shard < 4; ++shard) {
    vorlan::zoekt::ShardWriter w(dir / vorlan::zoekt::shard_file_name("bench-bulk", shard));
    vorlan::zoekt::TrigramCollector tc;
    for (int f = 0; f < 16; ++f) {
      // Lines of about 16 KB (data written a record list to a line), so
      // that the lines a search holds take megabytes.
      std::string data;
      while (data.size() < (1u << 20)) {
        std::string line = "[";
        while (line.size() < (16u << 10))
          line += "{\"id\": " + std::to_string(next(99999)) + ", \"default\": \"import " + std::to_string(next(999)) +
                  "\", \"v\": [" + std::to_string(next(400)) + ", " + std::to_string(next(400)) + "]}, ";
        data += line + "],\n";
      }
      const std::string path = "data/" + std::to_string(shard) + "/" + std::to_string(f) + ".json";
      w.add_file({path, "blob-" + path, vorlan::zoekt::language_of(path), static_cast<std::int64_t>(data.size())},
                 data, tc.collect(data));
    }
    vorlan::zoekt::ShardMeta meta;
    meta.repository = "bench-bulk";
    meta.commit = "0000000000000000000000000000000000000000";
    meta.range_start = shard == 0 ? "" : "data/" + std::to_string(shard) + "/";
    w.finish(meta);
  }
}

struct Run {
  double cpu_ms_per_search = 0, per_second = 0;
  int failures = 0;
};

// `searches` of `queries` (taken in turn) by `clients` threads at once.
Run load(const Service& s, const std::vector<std::string>& queries, int clients, int searches) {
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port);
  std::atomic<int> next{0}, failures{0};
  const double cpu0 = cpu_seconds(s.pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int i; (i = next++) < searches;) {
        try {
          vorlan::search::search_zoekt(url, queries[static_cast<std::size_t>(i) % queries.size()]);
        } catch (const std::exception& e) {
          if (failures++ == 0) std::cerr << "search failed: " << e.what() << "\n";
        }
      }
    });
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds(s.pid) - cpu0;
  return {cpu * 1000 / searches, searches / wall, failures.load()};
}

std::vector<std::string> split_terms(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string t; std::getline(in, t, ',');)
    if (!t.empty()) out.push_back(t);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string index, program = "zoekt-webserver";
  std::string terms = "return,error,import,string,config,value,handler,name,test,func";
  int searches = 400, costly = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--index") index = argv[i + 1];
    else if (a == "--webserver") program = argv[i + 1];
    else if (a == "--searches") searches = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--costly") costly = std::max(0, std::atoi(argv[i + 1]));
    else if (a == "--terms") terms = argv[i + 1];
  }
  if (index.empty()) {
    std::cerr << "usage: bench_zoekt_service --index DIR [--webserver PATH] [--searches N] [--costly N] "
                 "[--terms a,b,...]\n";
    return 2;
  }
  const std::vector<std::string> repos = repositories(index);
  const std::vector<std::string> words = split_terms(terms);
  std::vector<std::string> unscoped = words, scoped;
  for (std::size_t i = 0; i < std::max(repos.size(), words.size()) && !repos.empty(); ++i)
    scoped.push_back(vorlan::search::repository_query(repos[i % repos.size()], words[i % words.size()]));

  // The index's shards as links, and the bulk repository beside them.
  const fs::path served = fs::temp_directory_path() / ("vorlan-bench-service-" + std::to_string(::getpid()));
  fs::create_directories(served);
  for (const auto& e : fs::directory_iterator(index))
    if (e.path().extension() == ".zoekt") fs::create_symlink(fs::absolute(e.path()), served / e.path().filename());
  if (costly > 0) write_bulk(served);

  const Service s = start(program, served.string());
  std::printf("%s over %zu repositories, pid %d\n", program.c_str(), repos.size(), static_cast<int>(s.pid));
  load(s, unscoped, 1, 20);  // shards opened and read once
  for (const auto& [kind, queries] : {std::pair{"scoped", scoped}, std::pair{"unscoped", unscoped}}) {
    if (queries.empty()) continue;
    for (int clients : {1, 8}) {
      const Run r = load(s, queries, clients, searches);
      std::printf("%-8s %d client%s  %7.3f ms CPU/search  %8.1f searches/s%s\n", kind, clients,
                  clients == 1 ? " " : "s", r.cpu_ms_per_search, r.per_second,
                  r.failures ? (" (" + std::to_string(r.failures) + " failed)").c_str() : "");
    }
  }
  if (costly > 0) {
    // 400 groups, each an alternative of words found on most lines.
    std::string q = "r:^bench-bulk$ ";
    for (int i = 1; i <= 400; ++i) q += "(def or import or " + std::to_string(i) + ") ";
    // Resident memory, all of it and the anonymous part (the shards are
    // mapped files): "<all> (<anonymous>) MB".
    auto rss = [&s] {
      char text[64];
      std::snprintf(text, sizeof text, "%.0f (%.0f) MB", status_mb(s.pid, "VmRSS"), status_mb(s.pid, "RssAnon"));
      return std::string(text);
    };
    const std::string before = rss();
    const Run r = load(s, {q}, 1, costly);
    const std::string after = rss();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("costly   %d searches  %7.1f ms CPU/search; RSS before %s, peak %.0f MB, right after %s, "
                "after 1 s idle %s\n",
                costly, r.cpu_ms_per_search, before.c_str(), status_mb(s.pid, "VmHWM"), after.c_str(), rss().c_str());
  }
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  fs::remove_all(served);
  return 0;
}
