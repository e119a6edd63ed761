// Runs declaration extraction over every source file below a directory and
// prints, per language: files, bytes, parse states, declarations by kind,
// files that threw, seconds, the slowest file and the file with the most
// declarations. Then, by category, the files and declarations that look wrong:
// files that threw, were slow or yielded more declarations than lines, and
// declarations no rule should produce (empty or multi-line names, names far
// longer than an identifier, a calling-convention keyword taken as a name,
// qualified names that do not end with the name, spans that do not nest,
// dangling parents, duplicate ids).
//
//   bench_extract_tree DIR [--language L | --as L] [--mutate N] [--slow-ms MS]
//                      [--show N] [--verbose] [--list-names] [--print] [--progress]
//   bench_extract_tree --dump PATH [--as L] [--tree]
//
// --language keeps only the files whose suffix selects L; --as treats every
// regular file as L (for suffix-less C++ headers); otherwise a file's language
// comes from its suffix and unknown suffixes are skipped.
// --mutate N also extracts N damaged variants of every file (a random byte
// range cut out, deterministic per file), to exercise error recovery.
// --slow-ms (default 2000): a file running longer is named on stderr while it
// runs, so a hang is visible, and listed as slow afterwards.
// --show N lists the first N examples of each category (default 8; files that
// threw or were slow are always all listed); --verbose lists every example.
// --list-names prints each language's 25 most frequent names. --print lists
// every declaration (path:line kind qualified name). --progress names each
// file on stderr before it is parsed. A crash prints the file being extracted.
// --dump prints the symbols of one file instead (--tree: its parse tree too).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/symbols/symbols.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace fs = std::filesystem;
using vorlan::syntax::ParsedSyntax;
using vorlan::syntax::SyntaxSymbol;

namespace {

using Clock = std::chrono::steady_clock;

// The file being extracted, for the crash handler and the watchdog.
char g_current[4096];
std::atomic<int64_t> g_started_ns{0};
std::atomic<bool> g_done{false};

void on_crash(int sig) {
  const char msg[] = "\nCRASH while extracting: ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, g_current, strlen(g_current));
  (void)!write(2, "\n", 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string kind_text(const SyntaxSymbol& s) { return std::string(vorlan::symbols::to_text(s.kind)); }

struct LanguageStats {
  long files = 0, parsed = 0, partial = 0, failed = 0, threw = 0;
  long bytes = 0, declarations = 0, absurd = 0;
  std::map<std::string, long> by_kind;
  std::map<std::string, long> names;
  double seconds = 0;
  double slowest_seconds = 0;
  std::string slowest_file;
  long most_declarations = 0;
  std::string most_declarations_file;
};

// One declaration that looks wrong: the category and the declaration.
struct Problem {
  std::string category;
  const SyntaxSymbol* symbol;
};

// Problems with one file's symbols that no rule should ever produce. A class
// specialisation keeps its whole template text as its name by design, so a
// multi-line one is told apart from other multi-line names.
std::vector<Problem> problems(const ParsedSyntax& parsed) {
  static const char* const conventions[] = {"__stdcall", "__cdecl", "__fastcall", "__thiscall", "__vectorcall",
                                            "_stdcall",  "_cdecl",  "__clrcall"};
  std::vector<Problem> out;
  std::set<std::string> ids;
  for (const SyntaxSymbol& s : parsed.symbols) {
    auto add = [&](std::string category) { out.push_back({std::move(category), &s}); };
    if (s.name.empty()) {
      add("empty name");
    } else if (std::any_of(std::begin(conventions), std::end(conventions), [&](const char* c) { return s.name == c; })) {
      add("calling convention taken as a name");
    } else if (s.name.find('\n') != std::string::npos) {
      add(s.name.find('<') != std::string::npos ? "multi-line template name" : "multi-line name");
    } else if (s.name.size() > 200) {
      add("name longer than 200 bytes");
    }
    if (s.qualified_name.size() > 2000) add("qualified name longer than 2000 bytes");
    if (s.qualified_name.size() < s.name.size() ||
        s.qualified_name.compare(s.qualified_name.size() - s.name.size(), s.name.size(), s.name) != 0) {
      add("qualified name does not end with the name");
    }
    if (s.selection.start_byte < s.declaration.start_byte || s.selection.end_byte > s.declaration.end_byte) {
      add("selection outside declaration");
    }
    if (s.parent_symbol && !ids.count(*s.parent_symbol)) add("parent not emitted before the symbol");
    if (!ids.insert(s.symbol).second) add("duplicate id");
  }
  return out;
}

// The text on one line: newlines and tabs shown as escapes, cut at `limit` bytes.
std::string shown(const std::string& text, std::size_t limit = 80) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// The first few error or missing nodes of a tree, in document order.
std::vector<std::string> first_errors(const vorlan::syntax::Node& root, std::size_t limit) {
  std::vector<std::string> out;
  std::vector<vorlan::syntax::Node> stack{root};
  while (!stack.empty() && out.size() < limit) {
    vorlan::syntax::Node n = stack.back();
    stack.pop_back();
    if (!n.has_error()) continue;
    if (n.is_error() || n.is_missing()) {
      out.push_back(std::string(n.is_missing() ? "missing " : "error ") + std::string(n.type()) + " at line " +
                    std::to_string(n.start_point().row + 1) + " to " + std::to_string(n.end_point().row + 1));
      continue;
    }
    std::vector<vorlan::syntax::Node> children = n.children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

void dump(const ParsedSyntax& parsed) {
  std::printf("%s [%s] state=%s reason=%s symbols=%zu\n", parsed.file_path.c_str(), parsed.language.c_str(),
              std::string(vorlan::syntax::to_text(parsed.state)).c_str(), parsed.reason.value_or("-").c_str(),
              parsed.symbols.size());
  if (parsed.tree) {
    for (const std::string& e : first_errors(parsed.tree.root(), 5)) std::printf("  ! %s\n", e.c_str());
  }
  std::map<std::string, std::string> names;
  for (const SyntaxSymbol& s : parsed.symbols) names[s.symbol] = s.qualified_name;
  for (const SyntaxSymbol& s : parsed.symbols) {
    std::printf("  %-9s %-50s line %lld  parent=%s\n", kind_text(s).c_str(), s.qualified_name.c_str(),
                (long long)s.selection.start_line + 1, s.parent_symbol ? names[*s.parent_symbol].c_str() : "-");
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_extract_tree DIR [--language L | --as L] [--mutate N] [--slow-ms MS] [--show N]\n"
               "                          [--verbose] [--list-names] [--print] [--progress]\n"
               "       bench_extract_tree --dump PATH [--as L] [--tree]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, only_language, forced, dump_path;
  std::size_t show = 8;
  bool verbose = false, list_names = false, print = false, progress = false, print_tree = false;
  int mutations = 0;
  int64_t slow_ms = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--language" && has_value) only_language = argv[++i];
    else if (a == "--as" && has_value) forced = argv[++i];
    else if (a == "--mutate" && has_value) mutations = std::stoi(argv[++i]);
    else if (a == "--slow-ms" && has_value) slow_ms = std::stoll(argv[++i]);
    else if (a == "--show" && has_value) show = std::stoul(argv[++i]);
    else if (a == "--dump" && has_value) dump_path = argv[++i];
    else if (a == "--tree") print_tree = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--list-names") list_names = true;
    else if (a == "--print") print = true;
    else if (a == "--progress") progress = true;
    else if (!a.empty() && a[0] != '-' && root.empty()) root = a;
    else return usage();
  }
  if (!only_language.empty() && !forced.empty()) return usage();

  vorlan::syntax::ParserPool pool;
  if (!dump_path.empty()) {
    std::optional<std::string> language = forced;
    if (forced.empty()) {
      auto by_suffix = vorlan::syntax::language_for_path(dump_path);
      if (!by_suffix) {
        std::fprintf(stderr, "no language for %s\n", dump_path.c_str());
        return 2;
      }
      language = std::string(*by_suffix);
    }
    ParsedSyntax parsed = vorlan::syntax::extract_file(dump_path, vorlan::read_file(dump_path), *language, pool);
    if (print_tree && parsed.tree) {
      char* sexp = ts_node_string(parsed.tree.root().raw());
      std::printf("%s\n", sexp);
      std::free(sexp);
    }
    dump(parsed);
    return 0;
  }
  if (root.empty()) return usage();

  std::vector<std::pair<fs::path, std::string>> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::string language = forced;
    if (language.empty()) {
      auto by_suffix = vorlan::syntax::language_for_path(rel);
      if (!by_suffix || (!only_language.empty() && *by_suffix != only_language)) continue;
      language = std::string(*by_suffix);
    }
    files.emplace_back(it->path(), language);
  }
  std::sort(files.begin(), files.end());

  std::signal(SIGSEGV, on_crash);
  std::signal(SIGABRT, on_crash);
  std::signal(SIGBUS, on_crash);
  std::thread watchdog([slow_ms] {
    std::string reported;
    while (!g_done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int64_t started = g_started_ns;
      if (started && (now_ns() - started) / 1000000 > slow_ms && reported != g_current) {
        reported = g_current;
        std::fprintf(stderr, "SLOW (> %lld ms, still running): %s\n", (long long)slow_ms, g_current);
      }
    }
  });

  std::map<std::string, LanguageStats> stats;
  std::map<std::string, std::vector<std::string>> findings;  // by category
  for (const auto& [path, language] : files) {
    LanguageStats& st = stats[language];
    std::string rel = fs::relative(path, root).generic_string();
    std::string original;
    try {
      original = vorlan::read_file(path);
    } catch (const std::exception& e) {
      findings["unreadable"].push_back(language + " " + rel + ": " + e.what());
      continue;
    }
    std::mt19937_64 rng(std::hash<std::string>{}(rel));
    for (int variant = 0; variant <= mutations; ++variant) {
      std::string bytes = original;
      std::string label = rel;
      if (variant > 0) {
        if (bytes.empty()) break;
        std::size_t at = rng() % bytes.size();
        std::size_t len = 1 + rng() % std::min<std::size_t>(64, bytes.size() - at);
        bytes.erase(at, len);
        label += "#cut" + std::to_string(at) + "+" + std::to_string(len);
      }
      std::snprintf(g_current, sizeof g_current, "%s", (path.string() + label.substr(rel.size())).c_str());
      if (progress) std::fprintf(stderr, "%s %s\n", language.c_str(), label.c_str());
      ++st.files;
      st.bytes += static_cast<long>(bytes.size());
      auto t0 = Clock::now();
      g_started_ns = now_ns();
      ParsedSyntax parsed;
      try {
        parsed = vorlan::syntax::extract_file(rel, bytes, language, pool);
      } catch (const std::exception& e) {
        g_started_ns = 0;
        ++st.threw;
        findings["threw"].push_back(language + " " + label + ": " + e.what());
        continue;
      }
      g_started_ns = 0;
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      st.seconds += secs;
      if (secs > st.slowest_seconds) st.slowest_seconds = secs, st.slowest_file = label;
      if (secs * 1000 > static_cast<double>(slow_ms))
        findings["slow"].push_back(language + " " + label + ": " + std::to_string(static_cast<long>(secs * 1000)) +
                                   " ms for " + std::to_string(bytes.size()) + " bytes");
      if (parsed.state == vorlan::syntax::FileState::PARSED) ++st.parsed;
      else if (parsed.state == vorlan::syntax::FileState::PARTIAL) ++st.partial;
      else ++st.failed;
      long count = static_cast<long>(parsed.symbols.size());
      st.declarations += count;
      if (count > st.most_declarations) st.most_declarations = count, st.most_declarations_file = label;
      long lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
      if (count > lines && count > 100)
        findings["more declarations than lines"].push_back(language + " " + label + ": " + std::to_string(count) +
                                                           " declarations, " + std::to_string(lines) + " lines");
      for (const SyntaxSymbol& s : parsed.symbols) {
        ++st.by_kind[kind_text(s)];
        ++st.names[s.name];
        if (print)
          std::printf("%s:%lld %s %s\n", label.c_str(), static_cast<long long>(s.selection.start_line + 1),
                      kind_text(s).c_str(), shown(s.qualified_name).c_str());
      }
      // Every problem counts; a file gives at most three examples, so one bad
      // file does not hide the others.
      int listed = 0;
      for (const Problem& p : problems(parsed)) {
        ++st.absurd;
        if (listed++ >= 3) continue;
        const SyntaxSymbol& s = *p.symbol;
        findings[p.category].push_back(language + " " + label + ":" + std::to_string(s.selection.start_line + 1) +
                                       ": " + kind_text(s) + " '" + shown(s.name) + "' (" +
                                       shown(s.qualified_name, 120) + ")");
      }
    }
  }
  g_done = true;
  watchdog.join();

  std::printf("%-10s %7s %9s %7s %7s %6s %5s %8s %6s %8s  %s\n", "language", "files", "MB", "parsed", "partial",
              "failed", "threw", "decls", "absurd", "seconds", "by kind");
  for (const auto& [language, st] : stats) {
    std::string kinds;
    for (const auto& [k, n] : st.by_kind) kinds += k + "=" + std::to_string(n) + " ";
    std::printf("%-10s %7ld %9.1f %7ld %7ld %6ld %5ld %8ld %6ld %8.2f  %s\n", language.c_str(), st.files,
                st.bytes / 1e6, st.parsed, st.partial, st.failed, st.threw, st.declarations, st.absurd, st.seconds,
                kinds.c_str());
    std::printf("%-10s slowest %.3fs %s; most declarations %ld %s\n", "", st.slowest_seconds, st.slowest_file.c_str(),
                st.most_declarations, st.most_declarations_file.c_str());
  }
  if (list_names) {
    for (const auto& [language, st] : stats) {
      std::vector<std::pair<long, std::string>> top;
      for (const auto& [name, n] : st.names) top.emplace_back(n, name);
      std::sort(top.rbegin(), top.rend());
      std::printf("most frequent %s names:", language.c_str());
      for (std::size_t i = 0; i < top.size() && i < 25; ++i)
        std::printf(" %s(%ld)", shown(top[i].second).c_str(), top[i].first);
      std::printf("\n");
    }
  }
  // Files that failed outright are all listed; suspicious declarations only by example.
  for (const auto& [category, list] : findings) {
    std::printf("%s: %zu\n", category.c_str(), list.size());
    bool all = category == "threw" || category == "slow" || category == "unreadable" || verbose;
    for (std::size_t i = 0; i < list.size() && (all || i < show); ++i) std::printf("  %s\n", list[i].c_str());
  }
  return 0;
}
