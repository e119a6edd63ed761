// The vector store: one table of chunk vectors per repository.
//
//   <lancedb dir>/
//     <slug>.lance/            one table, only ever written whole
//       rows.sqlite            table "meta" (format, generation, rows, dim) and
//                              table "chunks": the fifteen row columns in order,
//                              the vector as a BLOB of little-endian float32
//       vectors.f32            the same vectors as one flat array, for searching
//     <slug>.lance.tmp-<pid>-<id>/   a table being written, or the old one
//                                    after a swap, until removed
//
// A table holds only vectors made under one TableIdentity (model name, model
// revision, query prefix, document prefix, chunk content format). Stored
// vectors are reused only under an identity equal in all five fields; any
// difference re-embeds everything. Both files carry the table's generation,
// so a reader never pairs the rows of one table with the vectors of another.
// A new table is built beside the old one, made durable and swapped in with
// one atomic rename, so a crash or a failed write leaves either table whole
// and readable.
//
// Search keeps, per process, a compact int8 scan copy of each vector file it
// has searched, so that searches after the first read no vectors but the
// candidates'; a table replaced or rewritten is read afresh.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/embeddings/embeddings.hpp"

namespace vorlan::semantic {

using embeddings::Vector;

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
  explicit SemanticStore(std::filesystem::path db_dir);
  ~SemanticStore();
  SemanticStore(SemanticStore&&) noexcept;
  SemanticStore& operator=(SemanticStore&&) noexcept;
  SemanticStore(const SemanticStore&) = delete;
  SemanticStore& operator=(const SemanticStore&) = delete;

  const std::filesystem::path& db_dir() const { return db_dir_; }
  // The directory of the slug's table (whether or not it exists).
  std::filesystem::path table_dir(std::string_view slug) const;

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
  std::filesystem::path db_dir_;
  bool connected_ = false;
};


}  // namespace vorlan::semantic
