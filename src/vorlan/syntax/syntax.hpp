// The syntax baseline: which languages are understood, which prebuilt
// tree-sitter grammar serves each, and the extraction of one file's ordered,
// qualified, parented declarations.
//
// Grammars are separate shared modules, opened with dlopen at the first parse
// of their language; loading this library loads none of them. Their installed
// versions come from a manifest written at build time beside the modules.
//
// Ownership: a Tree owns its TSTree (shared, freed with the last copy). A Node
// borrows from its Tree and is valid only while that tree lives. A ParserPool
// belongs to one worker and is never used from two threads at once; its trees
// stay with that worker and the callbacks it hands them to.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "vorlan/common/error.hpp"
#include "vorlan/symbols/symbols.hpp"

namespace vorlan::syntax {

using symbols::DescriptorKind;

// ---------------------------------------------------------------------------
// Language table and grammar identity

// Version of the declaration extraction (walker and rules). Part of every
// grammar identity: changing it invalidates every stored syntax row.
inline constexpr int SYNTAX_EXTRACTOR_VERSION = 2;

// Which grammar serves a language: the distribution whose installed version is
// recorded, the grammar module and its entry point.
struct GrammarSelection {
  std::string_view distribution;
  std::string_view module;
  std::string_view factory;
  bool operator==(const GrammarSelection&) const = default;
};

struct LanguageEntry {
  std::string_view language;
  GrammarSelection selection;
};

// The 17 supported languages in table order (python, javascript, typescript,
// tsx, java, kotlin, swift, go, ruby, rust, c, cpp, csharp, php, scala, bash,
// sql). A language is supported exactly when it has an entry here.
extern const std::array<LanguageEntry, 17> FACTORIES;

struct ExtensionEntry {
  std::string_view suffix;  // leading "." included; compared exactly, with case
  std::string_view language;
};

// The 31 file suffixes that select a language.
extern const std::array<ExtensionEntry, 31> LANGUAGE_EXTENSIONS;

// The FACTORIES row of `language`. Throws InvalidArgumentError
// ("no grammar selection for language '<x>'; expected one of: bash, c, ...")
// for a name outside the table.
const GrammarSelection& selection(std::string_view language);

// The language of a repository-relative path by its last suffix ("/" and "\"
// both separate directories); nullopt when no supported suffix.
std::optional<std::string_view> language_for_path(std::string_view path);

// A required grammar runtime or distribution is missing, incompatible or
// broken. Always carries the failure that caused it.
VORLAN_DEFINE_ERROR(SyntaxDependencyError, Error);

// Directory of the installed grammar modules and their manifest
// ("grammars.json"): <directory of libvorlan_syntax>/vorlan/grammars.
std::filesystem::path default_grammar_dir();

// 64 lowercase hex digits identifying the extractor version, the runtime
// version and the grammar of `language` (distribution, version, module and
// factory). Read from the manifest on every call; loads no grammar.
// Throws InvalidArgumentError for a language outside the table and
// SyntaxDependencyError when the distribution has no manifest entry.
std::string grammar_identity(std::string_view language);
// The same against the manifest of another grammar directory.
std::string grammar_identity(std::string_view language, const std::filesystem::path& grammar_dir);

// ---------------------------------------------------------------------------
// Trees and nodes

// A borrowed view of one node of a Tree. Cheap to copy. A default Node is the
// null node: every accessor on it returns an empty/null value.
class Node {
 public:
  Node() : node_{} {}
  explicit Node(TSNode node) : node_(node) {}

  bool is_null() const { return ts_node_is_null(node_); }
  explicit operator bool() const { return !is_null(); }
  const TSNode& raw() const { return node_; }

  // Grammar node type ("function_definition", "ERROR", "(", ...); "" when null.
  std::string_view type() const;
  bool is_named() const;
  // Inserted by error recovery to stand for an expected token.
  bool is_missing() const;
  // Of type "ERROR".
  bool is_error() const;
  // This node or anything below it is an error or missing node.
  bool has_error() const;

  uint32_t start_byte() const;
  uint32_t end_byte() const;
  TSPoint start_point() const;  // zero-based row, byte column
  TSPoint end_point() const;

  uint32_t child_count() const;
  uint32_t named_child_count() const;
  // The child in `field_name`, null when absent (first one if repeated).
  Node child_by_field(std::string_view field_name) const;
  // All children, named and anonymous, in order: one cursor pass.
  std::vector<Node> children() const;
  std::vector<Node> named_children() const;
  // Appends all children to `out`: the same pass without a new vector.
  void append_children(std::vector<Node>& out) const;
  // Every child with the field name its parent gives it ("" for none): one
  // cursor pass.
  std::vector<std::pair<Node, std::string_view>> children_with_fields() const;
  // Null for the root. Costs a walk from the root: avoid in hot loops.
  Node parent() const;
  Node next_sibling() const;
  Node prev_sibling() const;

  // Same node of the same tree.
  bool operator==(const Node& other) const { return ts_node_eq(node_, other.node_); }

 private:
  TSNode node_;
};

// An owning, shareable handle to a parse tree. Empty when default-made.
class Tree {
 public:
  Tree() = default;
  // Takes ownership of `tree` (may be null).
  explicit Tree(TSTree* tree);
  // The same, keeping `memory` (what the tree was allocated from) until the
  // tree is deleted. When `memory` holds every block of the tree, letting it
  // go frees the tree and the tree is not walked to free its nodes one by one.
  enum class Memory { HoldsTree, HoldsPart };
  Tree(TSTree* tree, std::shared_ptr<void> memory, Memory holds);

  bool empty() const { return !tree_; }
  explicit operator bool() const { return bool(tree_); }
  // The root node; null for an empty tree.
  Node root() const;
  const TSTree* get() const { return tree_.get(); }

  // Same underlying tree object.
  bool operator==(const Tree& other) const { return tree_ == other.tree_; }

 private:
  std::shared_ptr<TSTree> tree_;
};

// ---------------------------------------------------------------------------
// Parser pool

// Where the parses of a pool take their memory. Arena: each tree's memory
// comes from an arena of its own, given back whole when the tree is deleted;
// for a worker that parses many files one after the other and keeps no tree
// for long (an arena holds at least a megabyte while its tree lives).
enum class ParseMemory { Malloc, Arena };

// Per-worker grammar loader and parser cache: one parser per language, built at
// the language's first parse and reused afterwards. Never shared.
class ParserPool {
 public:
  // Uses default_grammar_dir(). Loads nothing.
  ParserPool();
  // Uses the modules and manifest of `grammar_dir` (tests point it elsewhere).
  explicit ParserPool(std::filesystem::path grammar_dir, ParseMemory memory = ParseMemory::Malloc);
  ~ParserPool();
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;
  ParserPool(ParserPool&&) noexcept;
  ParserPool& operator=(ParserPool&&) noexcept;

  // Parses all of `source` (raw bytes, not validated) with the parser of
  // `language`, building it first when needed. Throws InvalidArgumentError
  // for a language outside the table and SyntaxDependencyError for a
  // missing or broken grammar; a failed build is not remembered.
  Tree parse(std::string_view language, std::string_view source);

  // grammar_identity(language, grammar_dir()), computed at the language's
  // first call and reused afterwards (a failure is not remembered). The
  // reference stays valid as long as the pool.
  const std::string& identity(std::string_view language);

  const std::filesystem::path& grammar_dir() const { return grammar_dir_; }
  // True when a parser of `language` has been built.
  bool has_parser(std::string_view language) const;
  std::size_t parser_count() const { return parsers_.size(); }

 private:
  struct ParserDeleter {
    void operator()(TSParser* p) const;
  };
  using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
  ParserPtr build_parser(std::string_view language);

  std::filesystem::path grammar_dir_;
  ParseMemory memory_ = ParseMemory::Malloc;
  std::map<std::string, ParserPtr, std::less<>> parsers_;
  std::map<std::string, std::string, std::less<>> identities_;
};

// ---------------------------------------------------------------------------
// Syntax records

struct Span {
  int64_t start_byte = 0;
  int64_t end_byte = 0;
  int64_t start_line = 0;       // zero-based row
  int64_t start_character = 0;  // byte column within the row
  int64_t end_line = 0;
  int64_t end_character = 0;
  bool operator==(const Span&) const = default;
};

struct SyntaxSymbol {
  std::string symbol;  // syntax id
  std::string file_path;
  std::string name;
  std::string qualified_name;
  DescriptorKind kind = DescriptorKind::TERM;
  std::optional<std::string> parent_symbol;
  Span declaration;
  Span selection;
  bool operator==(const SyntaxSymbol&) const = default;
};

// How the extraction of one file ended. Text only where it is stored or shown.
enum class FileState { PARSED, PARTIAL, FAILED, SKIPPED, UNSUPPORTED };
std::string_view to_text(FileState state) noexcept;
// The state a stored text names; none for any other text.
std::optional<FileState> file_state_from_text(std::string_view text) noexcept;

struct ParsedSyntax {
  std::string file_path;
  std::string file_hash;  // lowercase hex SHA-256 of the raw bytes
  std::string language;
  std::string parser_identity;
  FileState state = FileState::FAILED;  // PARSED, PARTIAL or FAILED
  std::optional<std::string> reason;
  std::vector<SyntaxSymbol> symbols;
  Tree tree;  // empty when failed
  bool operator==(const ParsedSyntax&) const = default;
};

// Strict UTF-8 text of source[start:end] with Python slice rules (negative
// offsets count from the end, offsets clamp, an empty or inverted range is "").
// Throws UnicodeDecodeError when the bytes are not valid UTF-8.
std::string slice_text(std::string_view source, int64_t start, int64_t end);

// "syntax:" + SHA-256 hex of the compact JSON
// [file_path,file_hash,selection.start_byte,selection.end_byte,kind text].
std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind);

// ---------------------------------------------------------------------------
// File extraction

// Extracts the declarations of one file. `pool` is required even when `tree`
// is given; a non-empty `tree` must have been parsed from exactly `source`
// with this language's parser and is used instead of parsing. Invalid UTF-8
// gives state "failed"; every other failure (unknown language, missing
// grammar) throws.
ParsedSyntax extract_file(std::string_view file_path, std::string_view source,
                          std::string_view language, ParserPool& pool, Tree tree = Tree());

}  // namespace vorlan::syntax
