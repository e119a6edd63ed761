// Per-worker parser cache and lazy grammar loading.
#include <dlfcn.h>

#include <limits>
#include <string>

#include "vorlan/syntax/arena.hpp"
#include "vorlan/syntax/grammar_manifest.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {

namespace {

// The C symbol a grammar module exports for (module, factory): "language" is
// the module's own entry point, "language_<x>" the package's grammar <x>.
std::string entry_symbol(std::string_view module, std::string_view factory) {
  constexpr std::string_view prefix = "language_";
  if (factory.substr(0, prefix.size()) == prefix) {
    return "tree_sitter_" + std::string(factory.substr(prefix.size()));
  }
  return std::string(module);
}

}  // namespace

void ParserPool::ParserDeleter::operator()(TSParser* p) const { ts_parser_delete(p); }

ParserPool::ParserPool() : ParserPool(default_grammar_dir()) {}
ParserPool::ParserPool(std::filesystem::path grammar_dir, ParseMemory memory)
    : grammar_dir_(std::move(grammar_dir)), memory_(memory) {}
ParserPool::~ParserPool() = default;
ParserPool::ParserPool(ParserPool&&) noexcept = default;
ParserPool& ParserPool::operator=(ParserPool&&) noexcept = default;

const std::string& ParserPool::identity(std::string_view language) {
  auto it = identities_.find(language);
  if (it == identities_.end())
    it = identities_.emplace(std::string(language), grammar_identity(language, grammar_dir_)).first;
  return it->second;
}

bool ParserPool::has_parser(std::string_view language) const {
  return parsers_.find(language) != parsers_.end();
}

ParserPool::ParserPtr ParserPool::build_parser(std::string_view language) {
  const GrammarSelection& sel = selection(language);
  // The runtime is linked into this library, so it is always present.
  std::string version;
  try {
    version = detail::installed_version(grammar_dir_, sel.distribution);
  } catch (const Error&) {
    throw SyntaxDependencyError(detail::not_installed_text(sel.distribution, language),
                                std::current_exception());
  }
  auto load_failure = [&](const std::string& reason) {
    const std::string text = "grammar " + std::string(sel.distribution) + "==" + version +
                             " for language '" + std::string(language) + "' failed to load via " +
                             std::string(sel.module) + "." + std::string(sel.factory) + "(): " + reason;
    return SyntaxDependencyError(text, std::make_exception_ptr(Error(reason)));
  };

  const std::string symbol = entry_symbol(sel.module, sel.factory);
  const std::filesystem::path file = grammar_dir_ / (symbol + ".so");
  // Grammar modules stay loaded for the life of the process: trees made with
  // them may outlive the pool.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    throw load_failure(err ? err : "cannot open " + file.string());
  }
  dlerror();
  void* entry = dlsym(handle, symbol.c_str());
  if (!entry) {
    const char* err = dlerror();
    std::string reason = err ? err : "no entry point " + symbol + " in " + file.string();
    dlclose(handle);
    throw load_failure(reason);
  }
  using Factory = const TSLanguage* (*)();
  const TSLanguage* grammar = reinterpret_cast<Factory>(entry)();
  if (!grammar) throw load_failure(symbol + "() returned no language");
  ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar)) {
    throw load_failure("Incompatible Language version " +
                       std::to_string(ts_language_abi_version(grammar)) + ". Must be between " +
                       std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " and " +
                       std::to_string(TREE_SITTER_LANGUAGE_VERSION));
  }
  return parser;
}

Tree ParserPool::parse(std::string_view language, std::string_view source) {
  auto it = parsers_.find(language);
  if (it == parsers_.end()) {
    ParserPtr parser = build_parser(language);
    it = parsers_.emplace(std::string(language), std::move(parser)).first;
  }
  if (source.size() > std::numeric_limits<uint32_t>::max()) {
    throw InvalidArgumentError("source of " + std::to_string(source.size()) +
                               " bytes exceeds the parser's 4 GiB limit");
  }
  if (memory_ == ParseMemory::Arena) {
    if (std::shared_ptr<detail::ParseArena> arena = detail::new_parse_arena()) {
      // A parser of its own, made and deleted in the arena: a cached parser
      // would keep arena blocks (its stack, its pool of freed nodes) past the
      // arena's life.
      TSTree* tree = nullptr;
      {
        detail::ArenaScope scope(*arena);
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, ts_parser_language(it->second.get()));
        tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
        ts_parser_delete(parser);
      }
      if (!tree) throw Error("tree-sitter returned no tree for language '" + std::string(language) + "'");
      const Tree::Memory holds =
          detail::holds_all_its_blocks(*arena) ? Tree::Memory::HoldsTree : Tree::Memory::HoldsPart;
      return Tree(tree, std::move(arena), holds);
    }
  }
  TSTree* tree = ts_parser_parse_string(it->second.get(), nullptr, source.data(),
                                        static_cast<uint32_t>(source.size()));
  if (!tree) {
    // Only a cancellation or timeout, neither of which the pool sets, stops a
    // parse; leave the parser clean for the next file.
    ts_parser_reset(it->second.get());
    throw Error("tree-sitter returned no tree for language '" + std::string(language) + "'");
  }
  return Tree(tree);
}

}  // namespace vorlan::syntax
