/*
 * Maps file paths to language display names and decides whether a language asked for in a query
 * names a given one. Both directions rest on constant tables searched in order, with no other
 * state. The aliases point at the lowercased display names of the path tables, so a display name
 * changed there needs its alias changed too.
 */
#include "zoekt/language.hpp"

#include <string_view>
#include <utility>

#include "vorlan/common/text.hpp"

namespace vorlan::zoekt {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Exact file names first, then suffixes (compared case-sensitively: ".S" is
// assembly, ".s" too, ".C" is C++).
constexpr Pair NAMES[] = {
    {"Makefile", "Makefile"}, {"GNUmakefile", "Makefile"}, {"Kbuild", "Makefile"},
    {"Kconfig", "Kconfig"},   {"Dockerfile", "Dockerfile"}, {"CMakeLists.txt", "CMake"},
    {"BUILD", "Starlark"},    {"BUILD.bazel", "Starlark"},  {"WORKSPACE", "Starlark"},
    {"Gemfile", "Ruby"},      {"Rakefile", "Ruby"},
};

// Keys carry no dot and must be unique, since the first hit wins. "h" counts as C even beside C++
// sources, so lang:c++ passes over .h files.
constexpr Pair SUFFIXES[] = {
    {"c", "C"},          {"h", "C"},            {"cc", "C++"},        {"cpp", "C++"},
    {"cxx", "C++"},      {"c++", "C++"},        {"hh", "C++"},        {"hpp", "C++"},
    {"hxx", "C++"},      {"h++", "C++"},        {"ipp", "C++"},       {"C", "C++"},
    {"go", "Go"},        {"py", "Python"},      {"pyi", "Python"},    {"js", "JavaScript"},
    {"mjs", "JavaScript"}, {"cjs", "JavaScript"}, {"jsx", "JavaScript"}, {"ts", "TypeScript"},
    {"mts", "TypeScript"}, {"cts", "TypeScript"}, {"tsx", "TSX"},    {"java", "Java"},
    {"kt", "Kotlin"},    {"kts", "Kotlin"},     {"swift", "Swift"},   {"rb", "Ruby"},
    {"rs", "Rust"},      {"cs", "C#"},          {"php", "PHP"},       {"scala", "Scala"},
    {"sc", "Scala"},     {"sh", "Shell"},       {"bash", "Shell"},    {"zsh", "Shell"},
    {"sql", "SQL"},      {"md", "Markdown"},    {"markdown", "Markdown"}, {"rst", "reStructuredText"},
    {"txt", "Text"},     {"json", "JSON"},      {"yaml", "YAML"},     {"yml", "YAML"},
    {"toml", "TOML"},    {"xml", "XML"},        {"html", "HTML"},     {"htm", "HTML"},
    {"css", "CSS"},      {"scss", "SCSS"},      {"s", "Unix Assembly"}, {"S", "Unix Assembly"},
    {"asm", "Assembly"}, {"pl", "Perl"},        {"pm", "Perl"},       {"lua", "Lua"},
    {"proto", "Protocol Buffer"}, {"cmake", "CMake"}, {"mk", "Makefile"}, {"dts", "Device Tree"},
    {"dtsi", "Device Tree"}, {"awk", "Awk"},    {"m", "Objective-C"}, {"mm", "Objective-C++"},
    {"dart", "Dart"},    {"ex", "Elixir"},      {"exs", "Elixir"},    {"erl", "Erlang"},
    {"hs", "Haskell"},   {"ml", "OCaml"},       {"r", "R"},           {"R", "R"},
    {"vue", "Vue"},      {"zig", "Zig"},        {"nix", "Nix"},       {"tf", "HCL"},
    {"ini", "INI"},      {"cfg", "INI"},        {"bat", "Batchfile"}, {"ps1", "PowerShell"},
};

// Alias -> lowercased display name.
constexpr Pair ALIASES[] = {
    {"cpp", "c++"},       {"cxx", "c++"},    {"csharp", "c#"},   {"cs", "c#"},   {"sh", "shell"},
    {"bash", "shell"},    {"js", "javascript"}, {"ts", "typescript"}, {"py", "python"}, {"golang", "go"},
    {"rb", "ruby"},       {"rs", "rust"},    {"kt", "kotlin"},   {"yml", "yaml"}, {"md", "markdown"},
    {"asm", "unix assembly"}, {"objc", "objective-c"},
};

}  // namespace

std::string language_of(std::string_view path) {
  // Without a slash the whole path is the base name. A path ending in a slash leaves an empty
  // base, which ends as unknown.
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // Whole names go before suffixes: CMakeLists.txt must become CMake here, or its "txt" would make
  // it Text.
  for (const auto& [name, lang] : NAMES)
    if (base == name) return std::string(lang);
  // The last dot decides, so "index.d.ts" is looked up as "ts".
  std::size_t dot = base.rfind('.');
  // A leading dot marks a hidden file, not a suffix: ".c" alone has no language.
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view suffix = base.substr(dot + 1);
  for (const auto& [ext, lang] : SUFFIXES)
    if (suffix == ext) return std::string(lang);
  return "";
}

bool language_matches(std::string_view wanted, std::string_view language) {
  // A file of unknown language matches no lang: value, and so it does pass a negated one.
  if (language.empty()) return false;
  // The alias keys are lower case, so the value is folded before the lookup.
  std::string w = ascii_lower(wanted);
  for (const auto& [alias, name] : ALIASES)
    if (w == alias) {
      // One replacement is enough, as no alias maps to another alias. "CPP" becomes "cpp", then
      // "c++", which equals the folded "C++".
      w = name;
      break;
    }
  // The names must be equal in full: "java" does not match JavaScript.
  return w == ascii_lower(language);
}

}  // namespace vorlan::zoekt
