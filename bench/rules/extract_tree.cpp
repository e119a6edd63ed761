// Runs declaration extraction over every file under a directory whose suffix
// selects a language, and reports per language: files, parse states,
// declarations by kind, files that threw, files that were slow, and symbols
// that look absurd (empty or multi-line names, names far longer than an
// identifier, spans that do not nest, dangling parents, duplicate ids).
//
//   bench_extract_tree DIR [--language L] [--show N] [--slow-ms MS] [--mutate N]
//   bench_extract_tree --dump PATH [--tree]
//
// --mutate N also extracts N damaged variants of every file (a random byte
// range cut out, deterministic per file), to exercise error recovery.
// --dump prints the symbols of one file instead (--tree: its parse tree too). A crash prints the file being
// extracted; a file running longer than --slow-ms (default 5000) is named on
// stderr while it runs, so a hang is visible.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/symbols/symbols.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace fs = std::filesystem;
using vorlan::syntax::DescriptorKind;
using vorlan::syntax::ParsedSyntax;
using vorlan::syntax::SyntaxSymbol;

namespace {

using Clock = std::chrono::steady_clock;

// The file being extracted, for the crash handler and the watchdog.
char g_current[4096];
// Zero means nothing is being extracted. main stores the start time just before each extraction
// and clears it on return or on an exception; the watchdog thread reads it.
std::atomic<int64_t> g_started_ns{0};
std::atomic<bool> g_done{false};

// Uses only calls allowed in a signal handler, hence write instead of stdio, and a plain char
// array for the file name instead of a string.
void on_crash(int sig) {
  const char msg[] = "\nCRASH while extracting: ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, g_current, strlen(g_current));
  (void)!write(2, "\n", 1);
  // With the default action back in place, the raised signal ends the process with its original
  // cause instead of entering this handler again.
  signal(sig, SIG_DFL);
  raise(sig);
}

// A plain integer count, so that a start time fits in an atomic. It comes from the steady clock,
// so only differences between two readings mean anything.
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Totals for one language. Each damaged variant counts as a file of its own, and each attempt ends
// up in one of parsed, partial, failed or threw. Times and declarations come only from attempts
// that returned.
struct LanguageStats {
  int files = 0, parsed = 0, partial = 0, failed = 0, threw = 0;
  int64_t bytes = 0, declarations = 0, absurd = 0;
  std::map<std::string, int64_t> by_kind;
  double seconds = 0;
  double slowest_seconds = 0;
  std::string slowest_file;
  int64_t most_declarations = 0;
  std::string most_declarations_file;
};

// One line of the closing report; file is the label, which for a damaged variant also names the
// cut.
struct Finding {
  std::string language, file, what;
};

// Problems with one file's symbols that no rule should ever produce.
std::vector<std::string> absurdities(const ParsedSyntax& parsed) {
  std::vector<std::string> out;
  // Ids of the symbols seen so far, in emission order, which lets one pass check both parents and
  // duplicates.
  std::set<std::string> ids;
  for (const SyntaxSymbol& s : parsed.symbols) {
    auto where = [&] {
      return "'" + s.name.substr(0, 80) + "' (" + s.qualified_name.substr(0, 120) + ") line " +
             std::to_string(s.selection.start_line + 1);
    };
    // The three name checks exclude one another, so a name gives at most one of these findings;
    // the checks after them are independent and can add more for the same symbol.
    if (s.name.empty()) out.push_back("empty name at line " + std::to_string(s.selection.start_line + 1));
    else if (s.name.find('\n') != std::string::npos) out.push_back("multi-line name " + where());
    else if (s.name.size() > 200) out.push_back("name of " + std::to_string(s.name.size()) + " bytes " + where());
    if (s.qualified_name.size() > 2000) out.push_back("qualified name of " + std::to_string(s.qualified_name.size()) + " bytes " + where());
    // The length test must come first: with a shorter qualified name the unsigned subtraction
    // would wrap and compare would throw. For "a.run" and "run" the comparison starts at 5 - 3 =
    // 2.
    if (s.qualified_name.size() < s.name.size() ||
        s.qualified_name.compare(s.qualified_name.size() - s.name.size(), s.name.size(), s.name) != 0) {
      out.push_back("qualified name does not end with the name " + where());
    }
    if (s.selection.start_byte < s.declaration.start_byte || s.selection.end_byte > s.declaration.end_byte) {
      out.push_back("selection outside declaration " + where());
    }
    // Looked up before the symbol's own id is inserted, so a symbol naming itself as parent is
    // reported as well.
    if (s.parent_symbol && !ids.count(*s.parent_symbol)) out.push_back("parent not emitted before " + where());
    if (!ids.insert(s.symbol).second) out.push_back("duplicate id " + where());
  }
  return out;
}

// The first few error or missing nodes of a tree, in document order.
std::vector<std::string> first_errors(const vorlan::syntax::Node& root, std::size_t limit) {
  std::vector<std::string> out;
  // An explicit stack gives a pre-order walk whose depth isn't bound by the call stack.
  std::vector<vorlan::syntax::Node> stack{root};
  while (!stack.empty() && out.size() < limit) {
    vorlan::syntax::Node n = stack.back();
    stack.pop_back();
    // A subtree without errors is skipped whole, so the walk follows only the branches that lead
    // to one.
    if (!n.has_error()) continue;
    if (n.is_error() || n.is_missing()) {
      out.push_back(std::string(n.is_missing() ? "missing " : "error ") + std::string(n.type()) + " at line " +
                    std::to_string(n.start_point().row + 1) + " to " + std::to_string(n.end_point().row + 1));
      // What lies inside an error node isn't searched, so one damaged region gives one entry
      // instead of using up the limit.
      continue;
    }
    std::vector<vorlan::syntax::Node> children = n.children();
    // Pushed last to first, so that the leftmost child is popped next and document order holds.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

void dump(const ParsedSyntax& parsed) {
  std::printf("%s [%s] state=%s reason=%s symbols=%zu\n", parsed.file_path.c_str(), parsed.language.c_str(),
              parsed.state.c_str(), parsed.reason.value_or("-").c_str(), parsed.symbols.size());
  if (parsed.tree) {
    for (const std::string& e : first_errors(parsed.tree.root(), 5)) std::printf("  ! %s\n", e.c_str());
  }
  std::map<std::string, std::string> names;
  // Filled in a pass of its own, so that a parent's name is found even if the parent comes later
  // in the list. A parent id that isn't in the list prints as an empty name, unlike the "-" of a
  // symbol without a parent.
  for (const SyntaxSymbol& s : parsed.symbols) names[s.symbol] = s.qualified_name;
  for (const SyntaxSymbol& s : parsed.symbols) {
    std::printf("  %-9s %-50s line %lld  parent=%s\n", std::string(vorlan::symbols::to_text(s.kind)).c_str(),
                s.qualified_name.c_str(), (long long)s.selection.start_line + 1,
                s.parent_symbol ? names[*s.parent_symbol].c_str() : "-");
  }
}

int usage() {
  std::fprintf(stderr, "usage: bench_extract_tree DIR [--language L] [--show N] [--slow-ms MS] [--mutate N]\n"
                       "       bench_extract_tree --dump PATH [--tree]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, only_language, dump_path;
  int show = 20;
  bool print_tree = false;
  int mutations = 0;
  int64_t slow_ms = 5000;
  // An option whose value is missing falls through to the last branch and prints the usage, as
  // does a second directory.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--language" && i + 1 < argc) only_language = argv[++i];
    else if (a == "--show" && i + 1 < argc) show = std::stoi(argv[++i]);
    else if (a == "--slow-ms" && i + 1 < argc) slow_ms = std::stoll(argv[++i]);
    else if (a == "--dump" && i + 1 < argc) dump_path = argv[++i];
    else if (a == "--tree") print_tree = true;
    else if (a == "--mutate" && i + 1 < argc) mutations = std::stoi(argv[++i]);
    else if (!a.empty() && a[0] != '-' && root.empty()) root = a;
    else return usage();
  }
  vorlan::syntax::ParserPool pool;
  // Dump mode returns before the signal handlers and the watchdog are set up, so neither applies
  // to it.
  if (!dump_path.empty()) {
    auto language = vorlan::syntax::language_for_path(dump_path);
    if (!language) {
      std::fprintf(stderr, "no language for %s\n", dump_path.c_str());
      return 2;
    }
    ParsedSyntax parsed = vorlan::syntax::extract_file(dump_path, vorlan::read_file(dump_path), *language, pool);
    if (print_tree && parsed.tree) {
      char* sexp = ts_node_string(parsed.tree.root().raw());
      std::printf("%s\n", sexp);
      // ts_node_string allocates the text with malloc and leaves freeing it to the caller.
      std::free(sexp);
    }
    dump(parsed);
    return 0;
  }
  if (root.empty()) return usage();

  std::signal(SIGSEGV, on_crash);
  std::signal(SIGABRT, on_crash);
  std::signal(SIGBUS, on_crash);
  // Polls five times a second, so a slow file is named up to about 200 ms after it passes the
  // limit. Remembering the name keeps one hang from being printed at every poll.
  std::thread watchdog([slow_ms] {
    std::string reported;
    while (!g_done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Read once, so that the test for zero and the subtraction work on the same value even if
      // the main thread clears it in between.
      int64_t started = g_started_ns;
      if (started && (now_ns() - started) / 1000000 > slow_ms && reported != g_current) {
        reported = g_current;
        std::fprintf(stderr, "SLOW (> %lld ms, still running): %s\n", (long long)slow_ms, g_current);
      }
    }
  });

  std::vector<std::pair<fs::path, std::string>> files;
  // Directories that can't be opened for lack of permission are passed over instead of ending the
  // walk with an exception.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    auto language = vorlan::syntax::language_for_path(rel);
    if (!language || (!only_language.empty() && *language != only_language)) continue;
    files.emplace_back(it->path(), std::string(*language));
  }
  // Directory order is unspecified; sorting fixes the order of the findings, and so which of them
  // --show lets through.
  std::sort(files.begin(), files.end());

  std::map<std::string, LanguageStats> stats;
  std::vector<Finding> findings;
  for (const auto& [path, language] : files) {
    LanguageStats& st = stats[language];
    std::string rel = fs::relative(path, root).generic_string();
    std::string original = vorlan::read_file(path);
    // Seeded from the relative path alone, so a file's cuts don't depend on the other files or on
    // where the tree lies. The variants draw from one sequence, so a larger --mutate keeps the
    // earlier cuts and adds new ones.
    std::mt19937_64 rng(std::hash<std::string>{}(rel));
    // Variant 0 is the file as it stands, so even without --mutate the body runs once.
    for (int variant = 0; variant <= mutations; ++variant) {
      // Each variant starts from the original bytes, so cuts don't pile up.
      std::string bytes = original;
      std::string label = rel;
      if (variant > 0) {
        // An empty file has nothing to cut, and the modulo below would divide by zero.
        if (bytes.empty()) break;
        std::size_t at = rng() % bytes.size();
        // The length is 1 to 64 bytes but never reaches past the end: in a file of 100 bytes, a
        // cut at 90 is at most min(64, 10) = 10 bytes long.
        std::size_t len = 1 + rng() % std::min<std::size_t>(64, bytes.size() - at);
        bytes.erase(at, len);
        label += "#cut" + std::to_string(at) + "+" + std::to_string(len);
      }
      // The part of the label after the relative path is the cut, empty for variant 0, so a report
      // gives the full path and enough to repeat the damage.
      std::snprintf(g_current, sizeof g_current, "%s", (path.string() + label.substr(rel.size())).c_str());
      ++st.files;
      st.bytes += static_cast<int64_t>(bytes.size());
      auto t0 = Clock::now();
      // Set after g_current is filled; the name is rewritten only while this is zero.
      g_started_ns = now_ns();
      try {
        ParsedSyntax parsed = vorlan::syntax::extract_file(rel, bytes, language, pool);
        // Cleared at once, so the checks and counting below aren't taken for a slow extraction.
        g_started_ns = 0;
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        st.seconds += secs;
        // Strictly greater, so on a tie the earlier file keeps the place; the count of
        // declarations below works the same way.
        if (secs > st.slowest_seconds) st.slowest_seconds = secs, st.slowest_file = label;
        if (parsed.state == "parsed") ++st.parsed;
        else if (parsed.state == "partial") ++st.partial;
        else ++st.failed;
        st.declarations += static_cast<int64_t>(parsed.symbols.size());
        if (static_cast<int64_t>(parsed.symbols.size()) > st.most_declarations) {
          st.most_declarations = static_cast<int64_t>(parsed.symbols.size());
          st.most_declarations_file = label;
        }
        for (const SyntaxSymbol& s : parsed.symbols) ++st.by_kind[std::string(vorlan::symbols::to_text(s.kind))];
        for (std::string& what : absurdities(parsed)) {
          ++st.absurd;
          findings.push_back({language, label, std::move(what)});
        }
      } catch (const std::exception& e) {
        // The clearing above was skipped by the exception; without this one the watchdog would go
        // on timing a file that is already finished.
        g_started_ns = 0;
        ++st.threw;
        findings.push_back({language, label, std::string("threw: ") + e.what()});
      }
    }
  }
  // Must come before the join, since the watchdog loops until it sees this; the wait is then at
  // most about one poll.
  g_done = true;
  watchdog.join();

  std::printf("%-10s %7s %9s %7s %7s %6s %5s %8s %s\n", "language", "files", "MB", "parsed", "partial", "failed",
              "threw", "decls", "kinds / absurd / seconds / slowest / most declarations");
  for (const auto& [language, st] : stats) {
    std::string kinds;
    // Each entry ends in a space, which is why the format below has none between the kinds and
    // "absurd".
    for (const auto& [k, n] : st.by_kind) kinds += k + "=" + std::to_string(n) + " ";
    std::printf("%-10s %7d %9.1f %7d %7d %6d %5d %8lld %sabsurd=%lld %.2fs slowest=%.3fs %s most=%lld %s\n",
                language.c_str(), st.files, st.bytes / 1e6, st.parsed, st.partial, st.failed, st.threw,
                (long long)st.declarations, kinds.c_str(), (long long)st.absurd, st.seconds, st.slowest_seconds,
                st.slowest_file.c_str(), (long long)st.most_declarations, st.most_declarations_file.c_str());
  }
  int shown = 0;
  for (const Finding& f : findings) {
    if (shown++ >= show) break;
    std::printf("  [%s] %s: %s\n", f.language.c_str(), f.file.c_str(), f.what.c_str());
  }
  // Printed only when the list above was cut short. Findings don't change the exit status, which
  // is 0 here either way.
  if (static_cast<int>(findings.size()) > show) std::printf("  ... %zu findings in all\n", findings.size());
  return 0;
}
