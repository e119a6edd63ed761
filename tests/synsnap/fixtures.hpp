// Fixtures of the snapshot store's tests: converted SCIP databases written
// with the converter's tables, and small helpers over SQLite files.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scip.pb.h"
#include "vorlan/common/sqlite.hpp"

namespace vorlan::synsnap::fixtures {

// The tables `scip expt-convert` writes, in WAL mode as it leaves them.
inline void create_converter_tables(sqlite::Connection& conn) {
  // The journal mode is stored in the database file, so later connections to it find WAL already
  // on.
  conn.exec("PRAGMA journal_mode = WAL");
  // Skips the waits for the disk, as a test database need not survive a crash. Unlike the journal
  // mode, this holds for the current connection only.
  conn.exec("PRAGMA synchronous = OFF");
  conn.exec(R"sql(
CREATE TABLE documents (id INTEGER PRIMARY KEY, language TEXT, relative_path TEXT NOT NULL UNIQUE,
  position_encoding TEXT, text TEXT);
CREATE TABLE chunks (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL REFERENCES documents(id),
  chunk_index INTEGER NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, occurrences BLOB NOT NULL);
CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL UNIQUE, display_name TEXT, kind INTEGER,
  documentation TEXT, signature BLOB, enclosing_symbol TEXT, relationships BLOB);
CREATE TABLE mentions (chunk_id INTEGER NOT NULL REFERENCES chunks(id),
  symbol_id INTEGER NOT NULL REFERENCES global_symbols(id), role INTEGER NOT NULL,
  PRIMARY KEY (chunk_id, symbol_id, role));
CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL REFERENCES documents(id),
  symbol_id INTEGER NOT NULL REFERENCES global_symbols(id), start_line INTEGER NOT NULL,
  start_char INTEGER NOT NULL, end_line INTEGER NOT NULL, end_char INTEGER NOT NULL);
CREATE INDEX idx_chunks_line_range ON chunks(document_id, start_line, end_line);
CREATE INDEX idx_mentions_symbol_id_role ON mentions(symbol_id, role);
CREATE INDEX idx_defn_enclosing_ranges_symbol_id ON defn_enclosing_ranges(symbol_id);
CREATE INDEX idx_defn_enclosing_ranges_document ON defn_enclosing_ranges(document_id, start_line, end_line);
CREATE INDEX idx_chunks_doc_id ON chunks(document_id);
CREATE INDEX idx_global_symbols_symbol ON global_symbols(symbol);
)sql");
}

// One occurrence to encode. It carries no range, because occurrences_blob derives that from the
// element's place in the vector.
struct Occ {
  std::string symbol;
  int roles = 0;  // 1: definition
};

// The buffer starts at the worst-case size, so compression cannot run out of room, and is then cut
// to the n bytes written. Empty input still gives a non-empty blob, since a zstd frame has a
// header.
inline std::string zstd_compress(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  out.resize(n);
  return out;
}

// One zstd frame holding a Document with only these occurrences.
inline std::string occurrences_blob(const std::vector<Occ>& occs) {
  scip::Document doc;
  int line = 0;
  for (const Occ& o : occs) {
    scip::Occurrence* m = doc.add_occurrences();
    m->set_symbol(o.symbol);
    m->set_symbol_roles(o.roles);
    // Three numbers are SCIP's short form of a range within one line: line, start character, end
    // character. Each occurrence gets its own line, so the second one is 1, 0, 3 and no two ranges
    // coincide.
    m->add_range(line++);
    m->add_range(0);
    m->add_range(3);
  }
  return zstd_compress(doc.SerializeAsString());
}

// relative_path is UNIQUE, so a path can be added once per database.
inline std::int64_t add_document(sqlite::Connection& conn, const std::string& path) {
  auto st = conn.prepare("INSERT INTO documents (language, relative_path) VALUES ('python', ?)");
  st.bind(1, path);
  st.run();
  // The id column is an INTEGER PRIMARY KEY and so an alias of the rowid, which makes this the
  // document id that add_chunk expects.
  return conn.last_insert_rowid();
}

// Index and line range are fixed at 0, whatever lines the occurrences have. No mentions rows are
// written, so the symbols and roles exist only inside the blob.
inline void add_chunk(sqlite::Connection& conn, std::int64_t doc, const std::vector<Occ>& occs) {
  auto st = conn.prepare(
      "INSERT INTO chunks (document_id, chunk_index, start_line, end_line, occurrences) VALUES (?, 0, 0, 0, ?)");
  st.bind(1, doc);
  st.bind_blob(2, occurrences_blob(occs));
  st.run();
}

inline std::int64_t add_global_symbol(sqlite::Connection& conn, const std::string& symbol) {
  auto st = conn.prepare("INSERT OR IGNORE INTO global_symbols (symbol) VALUES (?)");
  st.bind(1, symbol);
  st.run();
  // The id is looked up by name because an ignored insert leaves last_insert_rowid at the row of
  // some earlier insert.
  auto q = conn.prepare("SELECT id FROM global_symbols WHERE symbol = ?");
  q.bind(1, symbol);
  q.step();
  return q.column_int(0);
}

// An enclosing range row; `doc` may name no document (a dangling row).
inline void add_enclosing_range(sqlite::Connection& conn, std::int64_t doc, const std::string& symbol) {
  // The symbol is registered first, so only the document id can dangle. SQLite checks REFERENCES
  // only while foreign_keys is on for the connection, so a dangling row needs it off.
  std::int64_t sym = add_global_symbol(conn, symbol);
  auto st = conn.prepare(
      "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, end_char) "
      "VALUES (?, ?, 0, 0, 3, 0)");
  st.bind_all(doc, sym);
  st.run();
}

// Reads the first column of the first row, so the query must yield a row, as SELECT COUNT(*) does
// even for an empty table.
inline std::int64_t count(sqlite::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  st.step();
  return st.column_int(0);
}

}  // namespace vorlan::synsnap::fixtures
