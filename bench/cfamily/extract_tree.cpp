// Runs declaration extraction over every source file below a directory and
// prints, per language, the number of files, declarations and failed or
// partial parses, followed by every file that threw, took suspiciously long
// or yielded a suspicious declaration (empty or multi-line name, a very long
// name, a calling-convention keyword taken as a name, an absurd count).
//
//   extract_tree DIR [--as LANGUAGE] [--progress] [--slow-ms N] [--list-names] [--verbose]
//                [--print]
//
// --as treats every regular file as LANGUAGE (for suffix-less C++ headers);
// otherwise a file's language comes from its suffix and unknown suffixes are
// skipped. --progress names each file on stderr before it is parsed, so a
// crash points at its file. --verbose lists every suspicious declaration
// instead of the first few of each category. --print lists every
// declaration (path:line kind qualified name).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vorlan/syntax/syntax.hpp"

namespace fs = std::filesystem;
using vorlan::syntax::DescriptorKind;

namespace {

struct LanguageTally {
  long files = 0;
  long parsed = 0;
  long partial = 0;
  long failed = 0;
  long threw = 0;
  long declarations = 0;
  std::map<DescriptorKind, long> by_kind;
  std::map<std::string, long> names;
  double seconds = 0;
  long bytes = 0;
};

const char* kind_text(DescriptorKind k) {
  switch (k) {
    case DescriptorKind::TYPE: return "TYPE";
    case DescriptorKind::METHOD: return "METHOD";
    case DescriptorKind::TERM: return "TERM";
    case DescriptorKind::NAMESPACE: return "NAMESPACE";
    case DescriptorKind::META: return "META";
  }
  return "?";
}

// Why a declaration looks wrong, or "" when it looks plausible. A class
// specialisation keeps its whole template text as its name by design, so a
// multi-line one is told apart from other multi-line names.
std::string suspicion(const vorlan::syntax::SyntaxSymbol& s) {
  static const char* const conventions[] = {"__stdcall", "__cdecl", "__fastcall", "__thiscall", "__vectorcall",
                                            "_stdcall",  "_cdecl",  "__clrcall"};
  if (s.name.empty()) return "empty name";
  for (const char* c : conventions)
    if (s.name == c) return "calling convention taken as a name";
  if (s.selection.start_byte < s.declaration.start_byte || s.selection.end_byte > s.declaration.end_byte)
    return "selection outside declaration";
  if (s.name.find('\n') != std::string::npos)
    return s.name.find('<') != std::string::npos ? "multi-line template name" : "multi-line name";
  if (s.name.size() > 200) return "name longer than 200 bytes";
  return "";
}

// The name on one line: newlines and tabs shown as escapes, cut at 80 bytes.
std::string shown(const std::string& name) {
  std::string out;
  for (char c : name.substr(0, 80)) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: extract_tree DIR [--as LANGUAGE] [--progress] [--slow-ms N] [--list-names] [--verbose] [--print]\n";
    return 2;
  }
  fs::path root = argv[1];
  std::string forced;
  bool progress = false;
  bool list_names = false;
  bool verbose = false;
  bool print = false;
  double slow_ms = 2000;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--as" && i + 1 < argc) forced = argv[++i];
    else if (a == "--progress") progress = true;
    else if (a == "--list-names") list_names = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--print") print = true;
    else if (a == "--slow-ms" && i + 1 < argc) slow_ms = std::atof(argv[++i]);
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  std::vector<std::pair<fs::path, std::string>> work;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::string language;
    if (!forced.empty()) {
      language = forced;
    } else if (auto l = vorlan::syntax::language_for_path(rel)) {
      language = std::string(*l);
    } else {
      continue;
    }
    work.emplace_back(it->path(), language);
  }
  std::sort(work.begin(), work.end());

  vorlan::syntax::ParserPool pool;
  std::map<std::string, LanguageTally> tally;
  std::map<std::string, std::vector<std::string>> findings;  // by category
  for (const auto& [path, language] : work) {
    std::string rel = fs::relative(path, root).generic_string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string source = buf.str();
    LanguageTally& t = tally[language];
    ++t.files;
    t.bytes += static_cast<long>(source.size());
    if (progress) std::cerr << language << " " << rel << std::endl;
    auto start = std::chrono::steady_clock::now();
    vorlan::syntax::ParsedSyntax result;
    try {
      result = vorlan::syntax::extract_file(rel, source, language, pool);
    } catch (const std::exception& e) {
      ++t.threw;
      findings["threw"].push_back(language + " " + rel + ": " + e.what());
      continue;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    t.seconds += ms / 1000;
    if (ms > slow_ms)
      findings["slow"].push_back(language + " " + rel + ": " + std::to_string(static_cast<long>(ms)) + " ms for " +
                         std::to_string(source.size()) + " bytes");
    if (result.state == "parsed") ++t.parsed;
    else if (result.state == "partial") ++t.partial;
    else ++t.failed;
    t.declarations += static_cast<long>(result.symbols.size());
    long lines = std::count(source.begin(), source.end(), '\n') + 1;
    if (static_cast<long>(result.symbols.size()) > lines && result.symbols.size() > 100)
      findings["more declarations than lines"].push_back(language + " " + rel + ": " + std::to_string(result.symbols.size()) +
                                                         " declarations, " + std::to_string(lines) + " lines");
    int reported = 0;
    for (const auto& s : result.symbols) {
      ++t.by_kind[s.kind];
      ++t.names[s.name];
      if (print)
        std::printf("%s:%lld %s %s\n", rel.c_str(), static_cast<long long>(s.selection.start_line + 1),
                    kind_text(s.kind), shown(s.qualified_name).c_str());
      std::string why = suspicion(s);
      if (!why.empty() && reported++ < 3)
        findings[why].push_back(language + " " + rel + ":" + std::to_string(s.selection.start_line + 1) + ": " +
                                kind_text(s.kind) + " '" + shown(s.name) + "'");
    }
  }

  std::printf("%-10s %8s %8s %8s %8s %6s %12s %10s %8s  %s\n", "language", "files", "parsed", "partial", "failed",
              "threw", "declarations", "MB", "seconds", "by kind");
  for (const auto& [language, t] : tally) {
    std::string kinds;
    for (const auto& [k, n] : t.by_kind) kinds += std::string(kind_text(k)) + "=" + std::to_string(n) + " ";
    std::printf("%-10s %8ld %8ld %8ld %8ld %6ld %12ld %10.1f %8.2f  %s\n", language.c_str(), t.files, t.parsed,
                t.partial, t.failed, t.threw, t.declarations, t.bytes / 1e6, t.seconds, kinds.c_str());
  }
  if (list_names) {
    for (const auto& [language, t] : tally) {
      std::vector<std::pair<long, std::string>> top;
      for (const auto& [name, n] : t.names) top.emplace_back(n, name);
      std::sort(top.rbegin(), top.rend());
      std::printf("most frequent %s names:", language.c_str());
      for (std::size_t i = 0; i < top.size() && i < 25; ++i) std::printf(" %s(%ld)", top[i].second.c_str(), top[i].first);
      std::printf("\n");
    }
  }
  // Every crash-free failure is listed; suspicious names only by example.
  for (const auto& [category, list] : findings) {
    std::printf("%s: %zu\n", category.c_str(), list.size());
    bool all = category == "threw" || category == "slow" || verbose;
    for (std::size_t i = 0; i < list.size() && (all || i < 8); ++i) std::printf("  %s\n", list[i].c_str());
  }
  return 0;
}
