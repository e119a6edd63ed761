// The semantic index: one vector table per repository, the two halves of an
// index run's semantic stage that rebuild it, the standalone stage, and hybrid
// search over the table, the Zoekt service and the SCIP symbols.
//
// A table holds only vectors made under one TableIdentity (model name, model
// revision, query prefix, document prefix, chunk content format). Stored
// vectors are reused only under an identity equal in all five fields; any
// difference re-embeds everything.
//
// On disk the table of a slug is the directory "<slug>.lance" inside the
// vector-store directory (config::lancedb_dir). It holds "rows.sqlite", one
// SQLite database whose table "chunks" has the fifteen row columns in order
// (the vector as a BLOB of little-endian float32), and "vectors.f32", the same
// vectors as one flat array for searching. Both carry the table's generation,
// so a reader never pairs the rows of one table with the vectors of another. A table is only ever written whole: the new one is
// built beside the old one, made durable and swapped in with one atomic rename,
// so a crash or a failed write leaves either table whole and readable.
//
// Search keeps, per process, a compact scan copy of each vector file it has
// searched (int8 codes of the unit vectors, about a quarter of the file), keyed
// by the file's path, device, inode, size and modification time, so that
// searches after the first read no vectors but the candidates'; a table
// replaced or rewritten is read afresh. The least recently used copies go
// beyond 1 GiB.
//
// Ownership and threads: every function returns values the caller owns. A
// SemanticStore is used by one thread at a time; stores on any threads may
// search at once (the scan copies are shared under a lock, and a search runs
// its scan on up to eight threads of its own). The store does not keep two
// writers of one table apart (the index run's build lock does). Nothing here
// prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/search/search.hpp"
#include "vorlan/symrank/symrank.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::semantic {

namespace fs = std::filesystem;
using embeddings::Vector;

// Constants of hybrid search.
inline constexpr int RRF_K = 60;
inline constexpr int VECTOR_TOP_K = 30;
inline constexpr int ZOEKT_TOP_K = 30;
inline constexpr std::size_t CONTENT_TRUNCATE = 500;
inline constexpr int DEFAULT_SEARCH_LIMIT = 10;

// The repository has no vector table, or an empty one. Raised by hybrid
// search, never by the store.
VORLAN_DEFINE_ERROR(NoSemanticIndexError, Error);
// A table directory that this system did not write whole: a missing or
// unreadable part, a foreign schema, vectors that do not match the rows.
VORLAN_DEFINE_ERROR(CorruptTableError, Error);

struct TableIdentity {
  std::string model_name;
  std::string model_revision;
  std::string query_prefix;
  std::string doc_prefix;
  std::int64_t content_format = 0;
  auto operator<=>(const TableIdentity&) const = default;
};

// One row of a vector table: one chunk of one source file, the fifteen
// columns in table order.
struct Row {
  std::string chunk_id;      // 32 lowercase hex digits of a random UUID v4
  std::string content_hash;  // SHA-256 hex of `content`; vectors are reused by it
  std::string file_hash;     // SHA-256 hex of the source file's raw bytes
  std::string file_path;     // repository-relative, "/"-separated
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string symbol_name;   // "" when the chunk has none
  std::string language;
  std::string content;       // the chunk text with its context header
  Vector vector;
  std::string model_name;
  std::string model_revision;
  std::string query_prefix;
  std::string doc_prefix;
  std::int64_t content_format = 0;

  TableIdentity identity() const {
    return {model_name, model_revision, query_prefix, doc_prefix, content_format};
  }
  bool operator==(const Row&) const = default;
};

// A file's rows in table order, files in order of first appearance.
using RowsByPath = std::vector<std::pair<std::string, std::vector<Row>>>;

// True when `slug` can name a table: one path component that is not "." or
// "..", without "/" or NUL, and not beginning with ".". Pure.
bool safe_table_name(std::string_view slug);

// The vector store over one vector-store directory. Construction touches
// nothing; the first operation creates the directory (with its parents), even
// when it only reads. A slug that is not a safe table name reads as "no table"
// and is refused on write (InvalidArgumentError).
//
// Failures: CorruptTableError for a table directory that is not whole or not
// ours; SqliteError and vorlan::Error (with the OS error text) for failures of
// the file system. A missing table is never an error.
class SemanticStore {
 public:
  explicit SemanticStore(fs::path db_dir);
  ~SemanticStore();
  SemanticStore(SemanticStore&&) noexcept;
  SemanticStore& operator=(SemanticStore&&) noexcept;
  SemanticStore(const SemanticStore&) = delete;
  SemanticStore& operator=(const SemanticStore&) = delete;

  const fs::path& db_dir() const { return db_dir_; }
  // The directory of the slug's table (whether or not it exists).
  fs::path table_dir(std::string_view slug) const;

  // The identity of the slug's table, read from its first row; none for a
  // missing or empty table.
  std::optional<TableIdentity> table_identity(std::string_view slug);
  // Every row of the table, vectors included, grouped by exact file path;
  // empty for a missing table.
  RowsByPath rows_by_path(std::string_view slug);
  // Replaces the slug's table whole with `rows`, in the given order; an empty
  // list drops the table. Every row must carry the identity and the vector
  // length of the first (InvalidArgumentError otherwise, nothing written). On
  // any failure the previous table stays whole and the error passes on.
  // Honours Ctrl+C (vorlan::Interrupted) before the swap only.
  void overwrite(std::string_view slug, const std::vector<Row>& rows);
  // At most `limit` rows, nearest to `vector` by cosine distance first (ties
  // in table order, rows and queries without direction last); exact: the scan
  // copy only rules out rows that cannot be among the nearest, and the rest are
  // scored from the stored vectors. Empty for a missing table or a limit below
  // 1. InvalidArgumentError when the vector's length is not the table's.
  std::vector<Row> search(std::string_view slug, const Vector& vector, int limit);
  // Removes the slug's table; a missing table is no error.
  void drop(std::string_view slug);

 private:
  void connect();
  fs::path db_dir_;
  bool connected_ = false;
};

// ---------------------------------------------------------------------------
// The semantic stage

// A file that the walk yielded and the stage left out, with the chunker's
// reason ("too-large:<n>", "banner:<marker>", "long-line:<n>").
struct SkippedFile {
  std::string file_path;
  std::string reason;
  bool operator==(const SkippedFile&) const = default;
};

// An admitted file whose vectors are still to be computed.
struct SemanticInput {
  std::string file_path;
  fs::path source_path;  // where its bytes were read: the scratch copy, else the work-tree file
  std::string file_hash;
  std::string language;
  bool operator==(const SemanticInput&) const = default;
};

// The prepared stage, handed from prepare_semantic to finish_semantic of the
// same run and used once. It borrows the model (the caller's or the
// process-wide default), which must outlive it, and owns its store.
struct SemanticWork {
  std::string slug;
  embeddings::EmbeddingModel* model = nullptr;
  std::shared_ptr<SemanticStore> store;
  TableIdentity identity;
  std::int64_t admitted = 0;
  std::vector<SkippedFile> skipped;
  std::vector<Row> carried;  // previous rows of unchanged files, whole
  std::vector<SemanticInput> inputs;
  // Content hash to vector over the whole reusable previous table; the finish
  // adds every vector it encodes.
  std::unordered_map<std::string, Vector> vector_by_hash;
  // Why the previous table could not be read (CorruptTableError's text); the
  // work then reuses nothing of it and the finish replaces it whole. None
  // when it was read or there was none.
  std::optional<std::string> unreadable_table = std::nullopt;
};

struct PrepareOptions {
  config::Root root = std::nullopt;
  // None: embeddings::default_model().
  embeddings::EmbeddingModel* model = nullptr;
  std::vector<std::string> include_prefixes = {};
  // The run's source capture: captured files are read from their scratch
  // copies. None: everything is read from the work tree.
  const synsnap::SourceManifest* manifest = nullptr;
};

// Settles the run's identity, reads the previous table (its rows only under an
// equal identity; a table that cannot be read is noted in `unreadable_table`
// and reused as none), walks and admits the work tree's source files, reads and
// hashes each once, carries the rows of unchanged files and collects the rest
// as inputs. Loads no model weights and writes nothing. Errors pass through:
// the model wrapper's construction errors, the store's, and the OS error of a
// file that vanished or cannot be read between the walk and its read.
SemanticWork prepare_semantic(const fs::path& repo_path, std::string_view slug, const PrepareOptions& options = {});

// The paths of the work's inputs chunked along definitions (a language of
// chunker::def_node_types()): the files whose syntax-build parse is worth
// handing to the chunker. Pure.
std::set<std::string, std::less<>> semantic_parse_paths(const SemanticWork& work);

struct TokenStats {
  std::int64_t p50 = 0;
  std::int64_t p90 = 0;
  std::int64_t max = 0;
  bool operator==(const TokenStats&) const = default;
};

// Where the finish spent its time, in seconds (for benchmarks and debugging).
struct StageTimes {
  double chunking = 0;
  double embedding = 0;
  double writing = 0;
  bool operator==(const StageTimes&) const = default;
};

struct SemanticIndexReport {
  std::int64_t rows = 0;
  std::int64_t files = 0;
  std::vector<SkippedFile> skipped = {};
  std::optional<std::int64_t> truncated = std::nullopt;  // none: the count failed
  std::optional<TokenStats> token_stats = std::nullopt;
  std::optional<std::string> prefix_warning = std::nullopt;
  std::int64_t embedded = 0;  // texts handed to the encoder
  StageTimes times = {};
  bool operator==(const SemanticIndexReport&) const = default;
};

// Chunk lists per file path made from the syntax build's parse.
using PreparedChunks = std::map<std::string, std::vector<chunker::Chunk>, std::less<>>;

// Chunks every input (taking its prepared list when every chunk of it carries
// the input's file hash, else reading and cutting it with `pool`), encodes
// only content hashes without a known vector, each once, and replaces the
// table with the carried rows followed by a new row per chunk. Errors pass
// through (read errors, SyntaxDependencyError, the model's errors among them
// SemanticExtraMissingError, the store's, Interrupted); any error before the
// write leaves the previous table as it was. Only a failure of the
// over-length count is absorbed (`truncated` none).
SemanticIndexReport finish_semantic(SemanticWork& work, const PreparedChunks& prepared_chunks,
                                    syntax::ParserPool& pool);

// The counting function behind TokenStats, exposed for tests: none for no
// estimates. `estimates` need not be sorted.
std::optional<TokenStats> token_stats(std::vector<std::int64_t> estimates);

// The stage outside an index run: prepare without a manifest, then finish with
// no prepared chunks and a parser pool of its own. Errors as the two halves.
SemanticIndexReport index_semantic(const fs::path& repo_path, std::string_view slug,
                                   const PrepareOptions& options = {});

// ---------------------------------------------------------------------------
// Hybrid search

// One fused hit: a chunk of the vector table, or a line or symbol definition
// that lies in no returned chunk, with the sum of its reciprocal-rank
// contributions and the legs that credited it.
struct FusedHit {
  std::string repo;
  std::string file_path;
  std::int64_t start_line = 0;  // 1-based
  std::int64_t end_line = 0;    // 1-based, inclusive
  // The chunk's stored symbol name ("" for a chunk without one), none for a
  // lexical-only hit, the dotted path for a symbol-only hit.
  std::optional<std::string> symbol_name;
  std::string content;  // at most CONTENT_TRUNCATE code points
  double score = 0;
  std::vector<std::string> sources;  // "vector", "zoekt", "symbol", in order of first credit
  bool operator==(const FusedHit&) const = default;
};

// Fuses the three ranked lists: each item adds 1 / (k + rank) to its key
// (file path, start line, end line). A lexical hit, or a symbol definition by
// its first line, that lies inside a returned chunk (the first such in
// `vector_rows` order, paths compared exactly) credits that chunk; otherwise
// it is a hit of its own. Every hit carries `repo`. Best first; equal scores
// keep the order of first credit. Pure; `k` must be positive.
std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<Row>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<symrank::SymbolHit>& symbol_hits = {},
                                             int k = RRF_K);

// Where one semantic_search call spent its time, in seconds (for benchmarks).
struct SearchTimes {
  double identity = 0;  // opening the table and reading its identity
  double embed = 0;     // embedding the query (the first call also loads the model)
  double vector = 0;    // the nearest-rows scan
  double zoekt = 0;
  double symbols = 0;
  double fusion = 0;    // fusion and the result object
};

struct SearchOptions {
  // Data root override handed to the configuration module.
  config::Root root = std::nullopt;
  // Base URL of a running Zoekt web service; none leaves the lexical leg out.
  std::optional<std::string> zoekt_base_url = std::nullopt;
  // None: embeddings::default_model(). Borrowed; used only when its identity
  // (with its prefixes and the chunk content format) is the table's.
  embeddings::EmbeddingModel* model = nullptr;
  // An open connection to the repository's live snapshot; none leaves the
  // symbol leg out. Borrowed, read only and never closed here.
  sqlite::Connection* scip_conn = nullptr;
  // Filled when given.
  SearchTimes* times = nullptr;
};

// Answers `query` about the repository `slug` by fusing the vector table's 30
// nearest chunks, the first 30 Zoekt line hits of this repository (query
// "r:<slug> " followed by detail::zoekt_lexical_query(query)) and at most 10
// SCIP symbol definitions, and keeps the first `limit` fused hits (a negative
// limit drops that many from the end). Returns the result object, keys in
// this order: "query" (as given), "results" (objects with "repo", "filePath",
// "startLine", "endLine", "symbolName" (null when none or empty), "content",
// "score", "sources"), "total" (the length of "results") and, only when not
// empty, "warning".
//
// When the table was built under another identity than the model's, the query
// is embedded with a wrapper of the table's model name, revision and prefixes
// (kept in a small process-wide cache keyed by that identity, so its weights
// load once per process) and "warning" holds "configured embedding model
// <name>@<revision> (prefixes <q>/<d>, content format <n>) differs from the
// index's ...; queried with the index's — run vorlan reindex <slug> to
// migrate" (prefixes as quoted literals), followed by "; " and the model's
// prefix warning when it has one.
//
// Errors: NoSemanticIndexError "no semantic index for <slug> — run vorlan
// reindex <slug>" for a missing or empty table, also for a slug that cannot
// name one (nothing is created but the vector-store directory);
// InvalidArgumentError for a query that is not valid UTF-8; the store's
// errors (CorruptTableError, ...) and the model's (SemanticExtraMissingError,
// load failures) propagate. A Zoekt service that is unavailable or refuses the
// query leaves the lexical leg empty, and any failure of the symbol search
// the symbol leg; neither is reported. Interrupted always propagates.
//
// Threads: takes no lock of its own but the cached replacement wrapper's; a
// model given or the default model is used without a lock, so callers that
// share one between threads serialise their calls (the dashboard's single
// semantic worker does). Writes nothing; prints nothing.
Json semantic_search(std::string_view slug, std::string_view query, int limit = DEFAULT_SEARCH_LIMIT,
                     const SearchOptions& options = {});

namespace detail {

// The key of the first row of `vector_rows` whose path equals `file_path`
// and whose lines enclose `line`; none when no row does.
std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> containing_chunk_key(
    const std::vector<Row>& vector_rows, std::string_view file_path, std::int64_t line);

// True when `query` holds a Zoekt field term (one of r repo f file sym lang l
// case content c branch type archived fork public regex meta, followed by ":",
// at the start or after whitespace) or a double quote or parenthesis.
bool has_zoekt_syntax(std::string_view query);

// The lexical leg's query text: a prose query of two or more words that
// yields two or more search tokens becomes "(tok1 or tok2 ...)"; anything
// else (code, Zoekt syntax, one word) passes unchanged. `query` is valid UTF-8.
std::string zoekt_lexical_query(std::string_view query);

// The cached replacement wrappers' identities, least recently used first, and
// the wrapper of one (for tests); clearing drops them all.
std::vector<TableIdentity> cached_replacement_identities();
std::shared_ptr<embeddings::EmbeddingModel> cached_replacement(const TableIdentity& identity);
void clear_replacement_cache();

}  // namespace detail

}  // namespace vorlan::semantic
