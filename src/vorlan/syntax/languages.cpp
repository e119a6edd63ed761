// The language table, path classification and the grammar identity.
#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/syntax/grammar_manifest.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {

const std::array<LanguageEntry, 17> FACTORIES = {{
    {"python", {"tree-sitter-python", "tree_sitter_python", "language"}},
    {"javascript", {"tree-sitter-javascript", "tree_sitter_javascript", "language"}},
    {"typescript", {"tree-sitter-typescript", "tree_sitter_typescript", "language_typescript"}},
    {"tsx", {"tree-sitter-typescript", "tree_sitter_typescript", "language_tsx"}},
    {"java", {"tree-sitter-java", "tree_sitter_java", "language"}},
    {"kotlin", {"tree-sitter-kotlin", "tree_sitter_kotlin", "language"}},
    {"swift", {"tree-sitter-swift", "tree_sitter_swift", "language"}},
    {"go", {"tree-sitter-go", "tree_sitter_go", "language"}},
    {"ruby", {"tree-sitter-ruby", "tree_sitter_ruby", "language"}},
    {"rust", {"tree-sitter-rust", "tree_sitter_rust", "language"}},
    {"c", {"tree-sitter-c", "tree_sitter_c", "language"}},
    {"cpp", {"tree-sitter-cpp", "tree_sitter_cpp", "language"}},
    {"csharp", {"tree-sitter-c-sharp", "tree_sitter_c_sharp", "language"}},
    {"php", {"tree-sitter-php", "tree_sitter_php", "language_php"}},
    {"scala", {"tree-sitter-scala", "tree_sitter_scala", "language"}},
    {"bash", {"tree-sitter-bash", "tree_sitter_bash", "language"}},
    {"sql", {"tree-sitter-sql", "tree_sitter_sql", "language"}},
}};

const std::array<ExtensionEntry, 31> LANGUAGE_EXTENSIONS = {{
    {".py", "python"},    {".js", "javascript"}, {".jsx", "javascript"}, {".mjs", "javascript"},
    {".cjs", "javascript"}, {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"},
    {".tsx", "tsx"},      {".java", "java"},     {".kt", "kotlin"},      {".kts", "kotlin"},
    {".swift", "swift"},  {".go", "go"},         {".rb", "ruby"},        {".rs", "rust"},
    {".c", "c"},          {".h", "c"},           {".cpp", "cpp"},        {".cc", "cpp"},
    {".cxx", "cpp"},      {".hpp", "cpp"},       {".hh", "cpp"},         {".hxx", "cpp"},
    {".cs", "csharp"},    {".php", "php"},       {".scala", "scala"},    {".sc", "scala"},
    {".sh", "bash"},      {".bash", "bash"},     {".sql", "sql"},
}};

const GrammarSelection& selection(std::string_view language) {
  for (const LanguageEntry& entry : FACTORIES) {
    if (entry.language == language) return entry.selection;
  }
  std::vector<std::string_view> names;
  for (const LanguageEntry& entry : FACTORIES) names.push_back(entry.language);
  std::sort(names.begin(), names.end());
  std::string text = "no grammar selection for language '" + std::string(language) + "'; expected one of: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += names[i];
  }
  throw InvalidArgumentError(text);
}

std::optional<std::string_view> language_for_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos && dot < slash) return std::nullopt;
  const std::string_view suffix = path.substr(dot);
  for (const ExtensionEntry& entry : LANGUAGE_EXTENSIONS) {
    if (entry.suffix == suffix) return entry.language;
  }
  return std::nullopt;
}

std::filesystem::path default_grammar_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&default_grammar_dir), &info) == 0 || !info.dli_fname) {
    return {};
  }
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::weakly_canonical(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  return lib.parent_path() / "vorlan" / "grammars";
}

namespace detail {

std::filesystem::path manifest_path(const std::filesystem::path& grammar_dir) {
  return grammar_dir / "grammars.json";
}

std::string installed_version(const std::filesystem::path& grammar_dir,
                              std::string_view distribution) {
  const std::filesystem::path path = manifest_path(grammar_dir);
  Json manifest;
  try {
    manifest = Json::parse(read_file(path));
  } catch (const nlohmann::json::exception& e) {
    throw Error("grammar manifest " + path.string() + " is not valid JSON: " + e.what());
  }
  const std::string key(distribution);
  if (!manifest.is_object() || !manifest.contains(key) || !manifest[key].is_string()) {
    throw Error("no installed version of " + key + " in " + path.string());
  }
  return manifest[key].get<std::string>();
}

std::string not_installed_text(std::string_view distribution, std::string_view language) {
  return "grammar distribution '" + std::string(distribution) + "' (language '" +
         std::string(language) + "') is not installed";
}

}  // namespace detail

std::string grammar_identity(std::string_view language) {
  return grammar_identity(language, default_grammar_dir());
}

std::string grammar_identity(std::string_view language, const std::filesystem::path& grammar_dir) {
  const GrammarSelection& sel = selection(language);
  std::string runtime_version;
  std::string distribution_version;
  try {
    runtime_version = detail::installed_version(grammar_dir, "tree-sitter");
    distribution_version = detail::installed_version(grammar_dir, sel.distribution);
  } catch (const Error&) {
    throw SyntaxDependencyError(detail::not_installed_text(sel.distribution, language),
                                std::current_exception());
  }
  Json record = Json::object();
  record["extractor_version"] = SYNTAX_EXTRACTOR_VERSION;
  record["runtime_version"] = runtime_version;
  record["distribution"] = std::string(sel.distribution);
  record["distribution_version"] = distribution_version;
  record["parser_selection"] = std::string(sel.module) + "." + std::string(sel.factory);
  return sha256_hex(dump_json(record, JSON_SORTED_ASCII));
}

}  // namespace vorlan::syntax
