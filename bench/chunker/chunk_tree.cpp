// Runs admission and chunking over a real source tree, the way the semantic
// stage does, and prints per language: files admitted and left out by reason,
// chunks, the finished chunks' token estimates (p50, p90, max), and throughput
// in MB/s of chunking with a tree given, of chunking that parses by itself, and
// of the bare parse of the same bytes. Chunks that look wrong (empty code, a
// line range outside the file or inverted, code over the merged budget, a name
// spanning lines) and files that threw or were slow are listed afterwards.
//
//   bench_chunk_tree DIR [--language L] [--include PREFIX]... [--repeat N]
//                        [--slow-ms MS] [--show N] [--progress]
//   bench_chunk_tree --dump PATH [--language L]
//
// DIR is walked as a repository's work tree (git's ignore rules apply when it
// is one). --repeat N times each measured step N times (default 3) and keeps
// the fastest run of each file. --dump prints the chunks of one file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "vorlan/chunker/chunker.hpp"
#include "vorlan/chunker/internal.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"

namespace fs = std::filesystem;
using vorlan::chunker::Chunk;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct LanguageStats {
  long files = 0;  // walked
  long admitted = 0;
  std::map<std::string, long> skipped;  // by reason kind
  long chunks = 0;
  long bytes = 0;  // of admitted files
  double parse_s = 0, given_s = 0, self_s = 0;
  std::vector<std::int64_t> tokens;  // of each finished chunk
};

struct Problem {
  std::string category;
  std::string where;
};

std::string reason_kind(const std::string& reason) { return reason.substr(0, reason.find(':')); }

std::string percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return std::to_string(v[i]);
}

std::string mb_per_s(long bytes, double s) {
  if (s <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6 / s);
  return buf;
}

// What no chunk should ever look like. When the file's only line boundary is
// the line feed (so that syntax rows and window lines count alike), the first
// and last lines of a chunk's code must also stand on its first and last lines.
void check(const std::vector<Chunk>& chunks, const std::string& text, const std::string& rel,
           std::vector<Problem>& problems) {
  const std::vector<std::string_view> lines = vorlan::splitlines(text);
  const std::size_t file_lines = lines.size();
  const bool plain_lines = vorlan::split(text, "\n").size() - (vorlan::ends_with(text, "\n") ? 1 : 0) == file_lines;
  for (const Chunk& c : chunks) {
    const std::string where = rel + ":" + std::to_string(c.start_line) + "-" + std::to_string(c.end_line);
    const std::size_t split = c.content.find("\n\n");
    const std::string code = split == std::string::npos ? std::string() : c.content.substr(split + 2);
    if (split == std::string::npos || !vorlan::starts_with(c.content, "# file: " + rel)) {
      problems.push_back({"header missing", where});
    }
    if (code.empty()) problems.push_back({"empty code", where});
    if (c.start_line < 1 || c.end_line < c.start_line || static_cast<std::size_t>(c.end_line) > file_lines) {
      problems.push_back({"line range outside the file or inverted", where});
    }
    if (plain_lines && !code.empty() && c.start_line >= 1 && c.end_line >= c.start_line &&
        static_cast<std::size_t>(c.end_line) <= file_lines) {
      const std::vector<std::string_view> code_lines = vorlan::split(code, "\n");
      if (!code_lines.empty() &&
          (lines[c.start_line - 1].find(code_lines.front()) == std::string_view::npos ||
           lines[c.end_line - 1].find(code_lines.back()) == std::string_view::npos)) {
        problems.push_back({"code does not stand on its lines", where});
      }
    }
    if (vorlan::chunker::tokens(code) > vorlan::chunker::detail::EFFECTIVE_MAX_TOKENS + 2) {
      problems.push_back({"code over the merged budget", where});
    }
    if (c.symbol_name && (c.symbol_name->empty() || c.symbol_name->find('\n') != std::string::npos)) {
      problems.push_back({"empty or multi-line symbol name", where});
    }
  }
}

int dump(const std::string& path, std::string language) {
  const std::string text = vorlan::decode_utf8_replace(vorlan::read_file(path));
  if (language.empty()) language = std::string(vorlan::chunker::language_for(path).value_or(""));
  if (language.empty()) {
    std::fprintf(stderr, "no language for %s (give --language)\n", path.c_str());
    return 2;
  }
  if (auto reason = vorlan::chunker::skip_reason(path, text)) std::printf("would be left out: %s\n", reason->c_str());
  for (const Chunk& c : vorlan::chunker::chunk_file(path, text, "-", language)) {
    std::printf("=== lines %lld-%lld symbol=%s parent=%s tokens=%lld\n", static_cast<long long>(c.start_line),
                static_cast<long long>(c.end_line), c.symbol_name.value_or("-").c_str(),
                c.parent_name.value_or("-").c_str(),
                static_cast<long long>(vorlan::chunker::tokens(c.content)));
    std::printf("%s\n", c.content.c_str());
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_chunk_tree DIR [--language L] [--include PREFIX]... [--repeat N] [--slow-ms MS]\n"
               "                        [--show N] [--progress]\n"
               "       bench_chunk_tree --dump PATH [--language L]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, only_language, dump_path;
  std::vector<std::string> include;
  int repeat = 3;
  double slow_s = 2.0;
  std::size_t show = 8;
  bool progress = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--language" && has_value) only_language = argv[++i];
    else if (a == "--include" && has_value) include.push_back(argv[++i]);
    else if (a == "--repeat" && has_value) repeat = std::max(1, std::stoi(argv[++i]));
    else if (a == "--slow-ms" && has_value) slow_s = std::stod(argv[++i]) / 1000.0;
    else if (a == "--show" && has_value) show = std::stoul(argv[++i]);
    else if (a == "--dump" && has_value) dump_path = argv[++i];
    else if (a == "--progress") progress = true;
    else if (!a.empty() && a[0] != '-' && root.empty()) root = a;
    else return usage();
  }
  if (!dump_path.empty()) return dump(dump_path, only_language);
  if (root.empty()) return usage();

  const auto walk_start = Clock::now();
  const std::vector<vorlan::chunker::SourceFile> files = vorlan::chunker::iter_source_files(root, include);
  const double walk_s = seconds_since(walk_start);

  std::map<std::string, LanguageStats> stats;
  std::vector<Problem> problems;
  vorlan::syntax::ParserPool pool;
  const auto run_start = Clock::now();
  for (const vorlan::chunker::SourceFile& file : files) {
    const std::string language(vorlan::chunker::language_for(file.walked_path).value_or(""));
    if (!only_language.empty() && language != only_language) continue;
    LanguageStats& s = stats[language];
    ++s.files;
    if (progress) std::fprintf(stderr, "%s\n", file.rel_path.c_str());

    // The semantic stage's order: size from metadata, then read, then content.
    const bool forced = vorlan::chunker::force_included(file.rel_path, include);
    struct stat st;
    if (::stat(file.walked_path.c_str(), &st) != 0) {
      ++s.skipped["unreadable"];
      continue;
    }
    if (!forced) {
      if (auto reason = vorlan::chunker::oversized_file_reason(static_cast<std::uint64_t>(st.st_size))) {
        ++s.skipped[reason_kind(*reason)];
        continue;
      }
    }
    std::string data;
    try {
      data = vorlan::read_file(file.walked_path);
    } catch (const std::exception&) {
      ++s.skipped["unreadable"];
      continue;
    }
    const std::string file_hash = vorlan::chunker::hash_file(data);
    const std::string text = vorlan::decode_utf8_replace(data);
    if (auto reason = vorlan::chunker::skip_reason(file.rel_path, text, include)) {
      ++s.skipped[reason_kind(*reason)];
      continue;
    }
    ++s.admitted;
    s.bytes += static_cast<long>(text.size());

    const bool by_syntax = vorlan::chunker::def_node_types().count(language) > 0;
    double parse_best = 1e9, given_best = 1e9, self_best = 1e9;
    std::vector<Chunk> chunks;
    try {
      for (int r = 0; r < repeat; ++r) {
        // The bare parse is timed for every language, so that the figures show
        // what a windowed language saves by never parsing.
        auto t = Clock::now();
        const vorlan::syntax::Tree tree = pool.parse(language, text);
        parse_best = std::min(parse_best, seconds_since(t));

        t = Clock::now();
        chunks = vorlan::chunker::chunk_file(file.rel_path, text, file_hash, language,
                                             {.tree = by_syntax ? tree : vorlan::syntax::Tree(), .pool = &pool});
        given_best = std::min(given_best, seconds_since(t));

        t = Clock::now();
        std::vector<Chunk> again = vorlan::chunker::chunk_file(file.rel_path, text, file_hash, language, {.pool = &pool});
        self_best = std::min(self_best, seconds_since(t));
        if (again != chunks) problems.push_back({"tree given and parsing differ", file.rel_path});
      }
    } catch (const std::exception& e) {
      problems.push_back({"threw", file.rel_path + ": " + e.what()});
      continue;
    }
    if (self_best > slow_s) problems.push_back({"slow", file.rel_path + " " + std::to_string(self_best) + " s"});
    s.parse_s += parse_best;
    s.given_s += given_best;
    s.self_s += self_best;
    s.chunks += static_cast<long>(chunks.size());
    for (const Chunk& c : chunks) s.tokens.push_back(vorlan::chunker::tokens(c.content));
    check(chunks, text, file.rel_path, problems);
  }
  const double run_s = seconds_since(run_start);

  std::printf("%s: %zu files walked in %.2f s, chunked in %.2f s (best of %d per step)\n", root.c_str(),
              files.size(), walk_s, run_s, repeat);
  std::printf("%-11s %7s %8s %-34s %7s %8s %5s %5s %5s %8s %8s %8s\n", "language", "files", "admitted", "skipped",
              "MB", "chunks", "p50", "p90", "max", "given", "self", "parse");
  LanguageStats total;
  for (auto& [language, s] : stats) {
    std::string skipped;
    for (const auto& [kind, n] : s.skipped) {
      skipped += (skipped.empty() ? "" : " ") + kind + "=" + std::to_string(n);
      total.skipped[kind] += n;
    }
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(s.bytes) / 1e6);
    total.files += s.files;
    total.admitted += s.admitted;
    total.bytes += s.bytes;
    total.chunks += s.chunks;
    total.parse_s += s.parse_s;
    total.given_s += s.given_s;
    total.self_s += s.self_s;
    total.tokens.insert(total.tokens.end(), s.tokens.begin(), s.tokens.end());
    std::printf("%-11s %7ld %8ld %-34s %7s %8ld %5s %5s %5s %8s %8s %8s\n", language.c_str(), s.files, s.admitted,
                skipped.empty() ? "-" : skipped.c_str(), mb, s.chunks, percentile(s.tokens, 0.5).c_str(),
                percentile(s.tokens, 0.9).c_str(), percentile(s.tokens, 1.0).c_str(),
                mb_per_s(s.bytes, s.given_s).c_str(), mb_per_s(s.bytes, s.self_s).c_str(),
                mb_per_s(s.bytes, s.parse_s).c_str());
  }
  std::printf("(given: MB/s of chunking with the tree given; self: chunking that parses; parse: the bare parse)\n");

  std::map<std::string, std::vector<std::string>> by_category;
  for (const Problem& p : problems) by_category[p.category].push_back(p.where);
  std::printf("problems: %zu\n", problems.size());
  for (const auto& [category, where] : by_category) {
    std::printf("  %s: %zu\n", category.c_str(), where.size());
    const bool all = category == "threw" || category == "slow";
    for (std::size_t i = 0; i < where.size() && (all || i < show); ++i) std::printf("    %s\n", where[i].c_str());
  }
  return problems.empty() ? 0 : 1;
}
