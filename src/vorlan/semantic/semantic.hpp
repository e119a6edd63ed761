// The semantic index: one vector table per repository, the two halves of an
// index run's semantic stage that rebuild it, and the standalone stage.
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
// vectors as one flat array that a search maps and scans with BLAS. Both carry
// the table's generation, so a reader never pairs the rows of one table with
// the vectors of another. A table is only ever written whole: the new one is
// built beside the old one, made durable and swapped in with one atomic rename,
// so a crash or a failed write leaves either table whole and readable.
//
// Ownership and threads: every function returns values the caller owns. A
// SemanticStore is used by one thread at a time; it starts no thread, takes no
// lock and does not keep two writers of one table apart (the index run's build
// lock does). Nothing here prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/embeddings/embeddings.hpp"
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
  // in table order); an exact scan, no approximate index. Empty for a missing
  // table or a limit below 1. InvalidArgumentError when the vector's length is
  // not the table's.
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
// equal identity), walks and admits the work tree's source files, reads and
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

}  // namespace vorlan::semantic
