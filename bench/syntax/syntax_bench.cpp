// Single-thread extraction throughput over a tree of Python, JavaScript and
// TypeScript sources, beside tree-sitter's parse alone over the same bytes.
//
//   bench_syntax [--rounds N] [ROOT...]
//
// ROOTs default to deps/node_modules and /usr/lib/python3.11. Every file whose
// suffix selects python, javascript, typescript or tsx is read into memory
// once; each round parses every file (parse only), then extracts every file
// (grammar identity, hash, UTF-8 check, parse, walk). Medians of the rounds
// are printed with the walk's overhead as extraction time / parse time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorlan/syntax/syntax.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace vorlan::syntax;

struct SourceFile {
  std::string path;
  std::string language;
  std::string bytes;
};

std::vector<SourceFile> load(const std::vector<fs::path>& roots) {
  std::vector<SourceFile> files;
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec)) continue;
      const std::string path = it->path().string();
      auto language = language_for_path(path);
      if (!language) continue;
      if (*language != "python" && *language != "javascript" && *language != "typescript" &&
          *language != "tsx") {
        continue;
      }
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream buf;
      buf << in.rdbuf();
      files.push_back({path, std::string(*language), buf.str()});
    }
  }
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return files;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty()) {
    roots = {fs::path(VORLAN_SOURCE_DIR) / "deps" / "node_modules", "/usr/lib/python3.11"};
  }
  const std::vector<SourceFile> files = load(roots);
  std::size_t total_bytes = 0;
  std::size_t per_language[4] = {0, 0, 0, 0};
  for (const SourceFile& f : files) {
    total_bytes += f.bytes.size();
    per_language[f.language == "python" ? 0 : f.language == "javascript" ? 1 : f.language == "typescript" ? 2 : 3]++;
  }
  std::printf("corpus: %zu files (python %zu, javascript %zu, typescript %zu, tsx %zu), %.2f MB\n",
              files.size(), per_language[0], per_language[1], per_language[2], per_language[3],
              total_bytes / 1e6);
  if (files.empty()) return 1;

  ParserPool pool;
  // Load every grammar before timing.
  for (const char* language : {"python", "javascript", "typescript", "tsx"}) pool.parse(language, "");

  std::vector<double> parse_s, extract_s;
  std::size_t symbols = 0, failed = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (const SourceFile& f : files) {
      Tree tree = pool.parse(f.language, f.bytes);
      if (tree.empty()) std::abort();
    }
    auto t1 = Clock::now();
    symbols = failed = 0;
    for (const SourceFile& f : files) {
      ParsedSyntax p = extract_file(f.path, f.bytes, f.language, pool);
      symbols += p.symbols.size();
      failed += p.state == vorlan::syntax::FileState::FAILED;
    }
    auto t2 = Clock::now();
    parse_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    extract_s.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  const double p = median(parse_s), e = median(extract_s);
  const double mb = total_bytes / 1e6;
  std::printf("rounds: %d, symbols per round: %zu, failed (invalid UTF-8) files: %zu\n", rounds,
              symbols, failed);
  std::printf("parse only : median %.3f s  %.2f MB/s  %.1f files/s\n", p, mb / p, files.size() / p);
  std::printf("extraction : median %.3f s  %.2f MB/s  %.1f files/s\n", e, mb / e, files.size() / e);
  std::printf("overhead   : extraction / parse = %.3f\n", e / p);
  return 0;
}
