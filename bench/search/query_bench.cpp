// Latency of Zoekt queries through the search module's client, against a
// running Zoekt web service (ours or the real one):
//
//   bench_zoekt_queries --base-url http://127.0.0.1:PORT --queries FILE [--rounds N]
//
// FILE holds one query per line, "<kind><TAB><query>" (kind: literal, phrase,
// regex, ...). Each query is sent N times (default 3) and its median taken;
// the program prints every query's median, then p50 and p95 per kind and
// over all queries. Run by hand only (bench/search/lexical.sh drives it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "vorlan/search/search.hpp"

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base, file;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--base-url") base = argv[i + 1];
    else if (a == "--queries") file = argv[i + 1];
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  if (base.empty() || file.empty()) {
    std::cerr << "usage: bench_zoekt_queries --base-url URL --queries FILE [--rounds N]\n";
    return 2;
  }
  std::ifstream in(file);
  std::map<std::string, std::vector<double>> by_kind;
  std::vector<double> all;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string kind = line.substr(0, tab), query = line.substr(tab + 1);
    std::vector<double> ms;
    std::size_t hits = 0;
    std::int64_t total = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      try {
        vorlan::search::ZoektAnswer a = vorlan::search::search_zoekt(base, query);
        hits = a.hits.size();
        total = a.total_matches;
      } catch (const std::exception& e) {
        std::cerr << "query " << query << ": " << e.what() << "\n";
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    double med = percentile(ms, 0.5);
    by_kind[kind].push_back(med);
    all.push_back(med);
    std::printf("%-8s %9.2f ms  %5zu hits %8lld total  %s\n", kind.c_str(), med, hits, static_cast<long long>(total),
                query.c_str());
  }
  for (const auto& [kind, v] : by_kind)
    std::printf("zoekt %-8s n=%3zu  p50 %8.2f ms  p95 %8.2f ms\n", kind.c_str(), v.size(), percentile(v, 0.5),
                percentile(v, 0.95));
  std::printf("zoekt %-8s n=%3zu  p50 %8.2f ms  p95 %8.2f ms\n", "all", all.size(), percentile(all, 0.5),
              percentile(all, 0.95));
  return 0;
}
