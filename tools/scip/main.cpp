// scip: converts a SCIP index into the SQLite tables vorlan reads.
//
//   scip --version
//   scip expt-convert --output DB INDEX
//
// Tables: documents, chunks (occurrences cut into zstd-compressed Document
// blobs of about 200 occurrences, never splitting a start line),
// global_symbols (with each symbol's relationships as one zstd-compressed
// SymbolInformation holding only them), mentions, defn_enclosing_ranges. Every table is created
// before anything is converted, so an index without documents still yields
// an empty `documents` table. Exits 0 on success, 1 on a failure (reported on
// standard error), 2 on a usage error.
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scip.pb.h"

namespace {

constexpr const char* CONVERTER_VERSION = "0.9.0";
// A soft size: add_document goes past it when the occurrences at the cut share a start line.
constexpr std::size_t CHUNK_TARGET = 200;
constexpr int ZSTD_LEVEL = 3;

// IF NOT EXISTS lets this run against a database that already has the tables. The UNIQUE
// constraints on relative_path and symbol, and the primary key of mentions, are what make the
// INSERT OR IGNORE statements below drop duplicates. Converter never fills
// global_symbols.signature, so it stays NULL in the rows it adds.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  language TEXT,
  relative_path TEXT NOT NULL UNIQUE,
  position_encoding TEXT,
  text TEXT
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id),
  chunk_index INTEGER NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  occurrences BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS global_symbols (
  id INTEGER PRIMARY KEY,
  symbol TEXT NOT NULL UNIQUE,
  display_name TEXT,
  kind INTEGER,
  documentation TEXT,
  signature BLOB,
  enclosing_symbol TEXT,
  relationships BLOB
);
CREATE TABLE IF NOT EXISTS mentions (
  chunk_id INTEGER NOT NULL REFERENCES chunks(id),
  symbol_id INTEGER NOT NULL REFERENCES global_symbols(id),
  role INTEGER NOT NULL,
  PRIMARY KEY (chunk_id, symbol_id, role)
);
CREATE TABLE IF NOT EXISTS defn_enclosing_ranges (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id),
  symbol_id INTEGER NOT NULL REFERENCES global_symbols(id),
  start_line INTEGER NOT NULL,
  start_char INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  end_char INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_line_range ON chunks(document_id, start_line, end_line);
CREATE INDEX IF NOT EXISTS idx_mentions_symbol_id_role ON mentions(symbol_id, role);
CREATE INDEX IF NOT EXISTS idx_defn_enclosing_ranges_symbol_id ON defn_enclosing_ranges(symbol_id);
CREATE INDEX IF NOT EXISTS idx_defn_enclosing_ranges_document ON defn_enclosing_ranges(document_id, start_line, end_line);
CREATE INDEX IF NOT EXISTS idx_chunks_doc_id ON chunks(document_id);
CREATE INDEX IF NOT EXISTS idx_global_symbols_symbol ON global_symbols(symbol);
)sql";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns the connection and turns SQLite error codes into Failure. Statements keep a reference to
// it, so it must outlive them.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and the message belongs to
      // that handle, so the text is copied before the close. The destructor does not run when a
      // constructor throws, which is why the handle is closed here.
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw Failure("cannot open " + path + ": " + msg);
    }
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The text in err is allocated by SQLite, so it is copied before being freed; freeing a null
      // pointer does nothing.
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw Failure(msg);
    }
  }
  // Accepts the results of both binding and stepping: SQLITE_ROW and SQLITE_DONE are normal
  // outcomes of a step, not errors.
  void check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw Failure(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement meant for repeated use: bind parameters by their 1-based index in a chain,
// then call run or first_int, which reset it and clear the bindings for the next round. A
// parameter left unbound is therefore NULL, not the previous row's value.
class Stmt {
 public:
  Stmt(Db& db, const char* sql) : db_(db) { db.check(sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr)); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may pass temporaries such as the
    // result of join_lines.
    db_.check(sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // Stores a missing value as NULL, since a protobuf string that was not set reads as empty.
  Stmt& text_or_null(int i, const std::string& s) { return s.empty() ? null(i) : text(i, s); }
  Stmt& blob(int i, const std::string& s) {
    db_.check(sqlite3_bind_blob(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& integer(int i, long long v) {
    db_.check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Stmt& null(int i) {
    db_.check(sqlite3_bind_null(st_, i));
    return *this;
  }
  // Runs to completion; the changes count of the statement.
  int run() {
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
    }
    db_.check(rc);
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    // An INSERT OR IGNORE that was ignored counts zero changes, which is how add_document
    // recognises a path already stored.
    return sqlite3_changes(db_.get());
  }
  // First column of the first row as an integer, or -1 when there is none.
  long long first_int() {
    int rc = sqlite3_step(st_);
    // The value is read before the reset, which ends access to the row. Returning -1 for no row
    // works for id lookups because ids that SQLite assigns here start at 1.
    long long v = rc == SQLITE_ROW ? sqlite3_column_int64(st_, 0) : -1;
    if (rc != SQLITE_ROW) db_.check(rc);
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return v;
  }

 private:
  Db& db_;
  sqlite3_stmt* st_ = nullptr;
};

// SCIP symbols starting with "local " have meaning only inside their own document, so they get no
// row in global_symbols. The trailing space is part of the test: "local 3" is local, while a
// symbol starting with "localize" is global.
bool is_global(const std::string& symbol) {
  return !symbol.empty() && symbol.compare(0, 6, "local ") != 0;
}

int start_line(const scip::Occurrence& o) {
  if (o.has_single_line_range()) return o.single_line_range().line();
  if (o.has_multi_line_range()) return o.multi_line_range().start_line();
  return o.range_size() > 0 ? o.range(0) : 0;
}

// The enclosing range as (start_line, start_char, end_line, end_char), when
// it has at least three integers (typed form first).
bool enclosing_range(const scip::Occurrence& o, int out[4]) {
  if (o.has_single_line_enclosing_range()) {
    const auto& r = o.single_line_enclosing_range();
    out[0] = r.line(), out[1] = r.start_character(), out[2] = r.line(), out[3] = r.end_character();
    return true;
  }
  if (o.has_multi_line_enclosing_range()) {
    const auto& r = o.multi_line_enclosing_range();
    out[0] = r.start_line(), out[1] = r.start_character(), out[2] = r.end_line(), out[3] = r.end_character();
    return true;
  }
  const auto& r = o.enclosing_range();
  // The three-integer form leaves out the end line because it equals the start line: [7, 4, 19]
  // becomes (7, 4, 7, 19).
  if (r.size() == 3) {
    out[0] = r[0], out[1] = r[1], out[2] = r[0], out[3] = r[2];
    return true;
  }
  if (r.size() >= 4) {
    out[0] = r[0], out[1] = r[1], out[2] = r[2], out[3] = r[3];
    return true;
  }
  return false;
}

// Returns null for an unspecified or unknown encoding, which add_document stores as NULL.
const char* encoding_name(scip::PositionEncoding e) {
  switch (e) {
    case scip::UTF8CodeUnitOffsetFromLineStart: return "UTF-8";
    case scip::UTF16CodeUnitOffsetFromLineStart: return "UTF-16";
    case scip::UTF32CodeUnitOffsetFromLineStart: return "UTF-32";
    default: return nullptr;
  }
}

std::string compress(const std::string& bytes) {
  // The buffer starts at the worst-case compressed size, so the output always fits, and is cut to
  // the real length afterwards.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), ZSTD_LEVEL);
  if (ZSTD_isError(n)) throw Failure(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Puts a newline between parts and none at the end: "a", "", "b" gives "a", a blank line, then
// "b". No parts give an empty string, which text_or_null turns into NULL.
std::string join_lines(const google::protobuf::RepeatedPtrField<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "\n";
    out += p;
  }
  return out;
}

// Writes one index into the tables through statements prepared once and reused for each row. The
// tables must exist before construction, because SQLite checks table names when it prepares a
// statement. Symbol information should be added before documents: the first row for a symbol wins,
// so a bare row made from an occurrence would block the fuller one.
class Converter {
 public:
  explicit Converter(Db& db)
      : db_(db),
        insert_doc_(db, "INSERT OR IGNORE INTO documents (language, relative_path, position_encoding, text) "
                        "VALUES (?, ?, ?, ?)"),
        insert_chunk_(db, "INSERT INTO chunks (document_id, chunk_index, start_line, end_line, occurrences) "
                          "VALUES (?, ?, ?, ?, ?)"),
        insert_symbol_(db, "INSERT OR IGNORE INTO global_symbols "
                           "(symbol, display_name, kind, documentation, enclosing_symbol, relationships) "
                           "VALUES (?, ?, ?, ?, ?, ?)"),
        symbol_id_(db, "SELECT id FROM global_symbols WHERE symbol = ?"),
        insert_mention_(db, "INSERT OR IGNORE INTO mentions (chunk_id, symbol_id, role) VALUES (?, ?, ?)"),
        insert_range_(db, "INSERT INTO defn_enclosing_ranges "
                          "(document_id, symbol_id, start_line, start_char, end_line, end_char) "
                          "VALUES (?, ?, ?, ?, ?, ?)") {}

  void add_document(const scip::Document& doc) {
    if (doc.relative_path().empty()) return;
    const char* enc = encoding_name(doc.position_encoding());
    insert_doc_.text_or_null(1, doc.language()).text(2, doc.relative_path());
    enc ? insert_doc_.text(3, enc) : insert_doc_.null(3);
    insert_doc_.text_or_null(4, doc.text());
    if (insert_doc_.run() == 0) return;  // a later duplicate of a path is ignored
    // Must be read before any chunk is inserted, since each successful insert replaces it. It is
    // also valid only after the duplicate check above, because an ignored insert leaves the
    // previous row's id in place.
    long long doc_id = sqlite3_last_insert_rowid(db_.get());

    std::vector<const scip::Occurrence*> occs;
    for (const auto& o : doc.occurrences()) occs.push_back(&o);
    // Chunking needs occurrences ordered by start line, and the index need not supply them that
    // way. A stable sort keeps the input order within a line, so the same index gives the same
    // blobs.
    std::stable_sort(occs.begin(), occs.end(), [](const scip::Occurrence* a, const scip::Occurrence* b) {
      return start_line(*a) < start_line(*b);
    });

    std::size_t chunk_index = 0;
    for (std::size_t begin = 0; begin < occs.size();) {
      // Takes up to 200 occurrences, then extends the chunk while the next one starts on the same
      // line as the last one taken. If occurrences 199 to 201 share a line, the first chunk covers
      // 0 to 201 and the next begins at 202. Since end is always past begin, the loop advances
      // each time.
      std::size_t end = std::min(begin + CHUNK_TARGET, occs.size());
      while (end < occs.size() && start_line(*occs[end]) == start_line(*occs[end - 1])) ++end;
      add_chunk(doc_id, chunk_index++, occs, begin, end);
      begin = end;
    }
  }

  // Adds a global symbol with its descriptive fields. If the symbol already has a row, the insert
  // is ignored and the existing values stay.
  void add_symbol_info(const scip::SymbolInformation& info) {
    if (!is_global(info.symbol())) return;
    insert_symbol_.text(1, info.symbol()).text_or_null(2, info.display_name());
    // Kind 0 is the protobuf default for an unspecified kind, so it is stored as NULL.
    info.kind() == 0 ? insert_symbol_.null(3) : insert_symbol_.integer(3, info.kind());
    insert_symbol_.text_or_null(4, join_lines(info.documentation())).text_or_null(5, info.enclosing_symbol());
    if (info.relationships_size() > 0) {
      // The type hierarchy reads these: a bare SymbolInformation holding only them.
      scip::SymbolInformation rel;
      *rel.mutable_relationships() = info.relationships();
      std::string bytes;
      if (!rel.SerializeToString(&bytes)) throw Failure("cannot serialize relationships");
      insert_symbol_.blob(6, compress(bytes));
    } else {
      insert_symbol_.null(6);
    }
    insert_symbol_.run();
  }

 private:
  // Returns the row id of a symbol, trying the in-memory map, then the table, then inserting a row
  // with only the name. That last step covers symbols that occur in the index without symbol
  // information, so that mentions and ranges always have a row to point to.
  long long symbol_id(const std::string& symbol) {
    auto it = ids_.find(symbol);
    if (it != ids_.end()) return it->second;
    long long id = symbol_id_.text(1, symbol).first_int();
    if (id < 0) {
      insert_symbol_.text(1, symbol).null(2).null(3).null(4).null(5).null(6);
      insert_symbol_.run();
      // The id is selected again instead of taken from the last insert, so it is right even if the
      // insert was ignored.
      id = symbol_id_.text(1, symbol).first_int();
    }
    ids_.emplace(symbol, id);
    return id;
  }

  // Stores occurrences begin to end, with end excluded, as one compressed Document, then records
  // their mentions and definition ranges. The range must not be empty, because its first and last
  // elements supply the line bounds; the loop in add_document guarantees this.
  void add_chunk(long long doc_id, std::size_t chunk_index, const std::vector<const scip::Occurrence*>& occs,
                 std::size_t begin, std::size_t end) {
    scip::Document part;
    for (std::size_t i = begin; i < end; ++i) *part.add_occurrences() = *occs[i];
    std::string bytes;
    if (!part.SerializeToString(&bytes)) throw Failure("cannot serialize occurrences");
    // Because the occurrences are sorted, the first and last hold the lowest and highest start
    // lines. Both bounds are start lines, so an occurrence that runs over several lines does not
    // extend end_line.
    insert_chunk_.integer(1, doc_id)
        .integer(2, static_cast<long long>(chunk_index))
        .integer(3, start_line(*occs[begin]))
        .integer(4, start_line(*occs[end - 1]))
        .blob(5, compress(bytes));
    insert_chunk_.run();
    // Taken now because symbol_id and the inserts below may add rows and change the last insert
    // id.
    long long chunk_id = sqlite3_last_insert_rowid(db_.get());

    for (std::size_t i = begin; i < end; ++i) {
      const scip::Occurrence& o = *occs[i];
      if (!is_global(o.symbol())) continue;
      long long sid = symbol_id(o.symbol());
      // The role is the whole bit set, not a single flag. A symbol used ten times in a chunk with
      // the same roles gives one mention, while a definition and a plain reference give two.
      insert_mention_.integer(1, chunk_id).integer(2, sid).integer(3, o.symbol_roles());
      insert_mention_.run();
      int r[4];
      // The role is tested as a bit because a definition can carry other roles too. The array is
      // filled only when enclosing_range returns true, so it must not be read outside this branch.
      if ((o.symbol_roles() & scip::Definition) && enclosing_range(o, r)) {
        insert_range_.integer(1, doc_id).integer(2, sid).integer(3, r[0]).integer(4, r[1]).integer(5, r[2]).integer(6, r[3]);
        insert_range_.run();
      }
    }
  }

  Db& db_;
  // These are destroyed before the Db that convert owns, since the Converter lives in an inner
  // scope there.
  Stmt insert_doc_, insert_chunk_, insert_symbol_, symbol_id_, insert_mention_, insert_range_;
  // Symbols recur across many occurrences; this saves a query for each repeat.
  std::map<std::string, long long> ids_;
};

// Parses the whole index before opening the output, so an unreadable or malformed input creates no
// database. All rows go into one transaction: if anything throws, closing the connection rolls
// them back, though the tables created before it remain.
int convert(const std::string& output, const std::string& input) {
  scip::Index index;
  {
    std::ifstream in(input, std::ios::binary);
    if (!in) throw Failure("cannot read " + input + ": " + std::strerror(errno));
    if (!index.ParseFromIstream(&in)) throw Failure(input + " is not a SCIP index");
  }
  Db db(output);
  // Has to come before BEGIN, because SQLite cannot switch to write-ahead logging inside a
  // transaction.
  db.exec("PRAGMA journal_mode = WAL");
  db.exec(SCHEMA);
  db.exec("BEGIN");
  {
    Converter converter(db);
    // Symbol information first, so that rows made from occurrences alone are
    // only those without any information.
    std::set<std::string> seen;
    // Follows the first-wins rule of add_document: when a path appears twice, the later document's
    // symbols are skipped along with its text and occurrences. The set holds paths, so a symbol
    // listed by two different documents is still offered twice, and the insert keeps the first.
    for (const auto& doc : index.documents())
      if (seen.insert(doc.relative_path()).second)
        for (const auto& info : doc.symbols()) converter.add_symbol_info(info);
    for (const auto& doc : index.documents()) converter.add_document(doc);
  }
  db.exec("COMMIT");
  return 0;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: scip --version\n"
               "       scip expt-convert --output DB INDEX\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Aborts at startup if the linked protobuf library does not fit the headers this was compiled
  // with.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "version")) {
    std::printf("scip version v%s (vorlan converter)\n", CONVERTER_VERSION);
    return 0;
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    // Asked-for help goes to standard output with status 0; running without arguments is a usage
    // error, so the same text goes to standard error with status 2.
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] != "expt-convert") {
    std::fprintf(stderr, "scip: unknown command %s\n", args[0].c_str());
    usage(stderr);
    return 2;
  }
  std::string output, input;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A final "--output" with no value fails this test and ends up in the unexpected argument
    // branch. When the option is given more than once, the last value wins.
    if (args[i] == "--output" && i + 1 < args.size()) {
      output = args[++i];
    } else if (args[i].rfind("--output=", 0) == 0) {
      // Skips the nine characters of "--output=". An empty value is caught by the check after the
      // loop.
      output = args[i].substr(9);
    } else if (input.empty() && (args[i].empty() || args[i][0] != '-')) {
      // Only the first positional argument is accepted; a second one is reported as unexpected.
      input = args[i];
    } else {
      std::fprintf(stderr, "scip expt-convert: unexpected argument %s\n", args[i].c_str());
      return 2;
    }
  }
  if (output.empty() || input.empty()) {
    usage(stderr);
    return 2;
  }
  // Catches std::exception rather than just Failure, so that running out of memory, for example,
  // also ends in a message and status 1.
  try {
    return convert(output, input);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scip expt-convert: cannot convert %s into %s: %s\n", input.c_str(), output.c_str(), e.what());
    return 1;
  }
}
