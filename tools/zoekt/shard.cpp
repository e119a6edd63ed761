/*
 * Stores a set of source files and their trigram index as one SQLite database, and reads it back.
 * On the writing side, added files become rows at once while their trigrams gather in memory;
 * finishing sorts those into posting lists, adds the metadata, commits and syncs, so a file that
 * was never finished does not open as a shard. On the reading side, opening loads the metadata and
 * the file list, and later lookups fetch a posting list or a text on demand. These lookups borrow
 * a connection from a small mutex-guarded pool, so several threads can share one shard. A file's
 * id is also its index in the in-memory list, which both sides depend on.
 */
#include "zoekt/shard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "vorlan/common/fs.hpp"

namespace fs = std::filesystem;

namespace vorlan::zoekt {
namespace {

// Both values are written by finish and compared as text by Shard::open, which refuses a shard
// where either differs.
constexpr std::string_view SHARD_FORMAT = "vorlan-zoekt-shard";
constexpr std::string_view SHARD_FORMAT_VERSION = "1";

// `content` is the last column so that SQLite can read the columns before it without following a
// large text's overflow pages. `docs` holds the varint gaps that finish builds.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE shard_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL, blob TEXT NOT NULL,
                   language TEXT NOT NULL, size INTEGER NOT NULL, content BLOB NOT NULL);
CREATE TABLE skipped(path TEXT PRIMARY KEY, blob TEXT NOT NULL, reason TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE postings(trigram INTEGER PRIMARY KEY, docs BLOB NOT NULL);
)sql";

// Stable sort on the trigram (bits 32..55), keeping each trigram's file ids
// in the ascending order they were added in: two counting passes of 12 bits.
void sort_by_trigram(std::vector<std::uint64_t>& v) {
  std::vector<std::uint64_t> tmp(v.size());
  // The low 12 bits of the trigram go first, then the high 12; the second pass keeps the first
  // one's order among equal high halves. Bits above 55 are not sorted on, yet finish groups by
  // them, so a trigram must fit in 24 bits.
  for (int shift : {32, 44}) {
    // The extra slot shifts the counts by one, so that after summing, start[d] is the number of
    // entries with a smaller digit. Digits 5, 3, 5 give start[3] = 0 and start[5] = 1: the 3 lands
    // in slot 0, the fives in slots 1 and 2.
    std::vector<std::size_t> start(4097, 0);
    for (std::uint64_t x : v) ++start[((x >> shift) & 4095) + 1];
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    for (std::uint64_t x : v) tmp[start[(x >> shift) & 4095]++] = x;
    v.swap(tmp);
  }
}

}  // namespace

// Escapes the slash so that the name stays a single path component: "a/b" with number 7 begins
// "a%2Fb_v" and ends ".00007.zoekt".
std::string shard_file_name(std::string_view repository, int number) {
  std::string name;
  for (char c : repository) {
    if (c == '/')
      name += "%2F";
    else
      name += c;
  }
  // The fixed text, five digits and the terminator take 15 bytes, leaving 17 for the version and
  // further digits; snprintf would cut off anything longer.
  char tail[32];
  std::snprintf(tail, sizeof tail, "_v%s.%05d.zoekt", std::string(SHARD_VERSION).c_str(), number);
  return name + tail;
}

// ------------------------------------------------------------------ writer

ShardWriter::ShardWriter(const fs::path& path) : path_(path) {
  db_ = sqlite::Connection(path, sqlite::OpenMode::ReadWriteCreate);
  // The file is scratch until it is renamed into place: no journal, and one
  // fsync at the end instead of one per transaction.
  db_.exec(
      "PRAGMA page_size=16384; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
      "PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-65536;");
  // The page size above must be set before the first table exists. The path must not already hold
  // these tables, since the schema has no IF NOT EXISTS.
  db_.exec(SCHEMA);
  // This one transaction stays open across all the add calls until finish commits it.
  db_.exec("BEGIN");
  insert_file_ = db_.prepare("INSERT INTO files(id, path, blob, language, size, content) VALUES (?,?,?,?,?,?)");
  insert_skipped_ = db_.prepare("INSERT OR REPLACE INTO skipped(path, blob, reason) VALUES (?,?,?)");
}

ShardWriter::~ShardWriter() = default;

void ShardWriter::add_file(const ShardFile& file, std::string_view content, const std::vector<Trigram>& trigrams) {
  // The id is used up even if the insert throws; carrying on after that would leave a gap, which
  // Shard::open rejects.
  DocId id = next_id_++;
  insert_file_.bind(1, static_cast<std::int64_t>(id))
      .bind(2, file.path)
      .bind(3, file.blob)
      .bind(4, file.language)
      .bind(5, static_cast<std::int64_t>(content.size()))
      .bind_blob(6, content);
  insert_file_.run();
  insert_file_.reset();
  // Trigram 0x616263 in file 5 becomes 0x0061626300000005. A trigram repeated in `trigrams` is not
  // merged, and would put the id in the list twice.
  for (Trigram t : trigrams) pairs_.push_back(std::uint64_t{t} << 32 | id);
}

// A path added twice keeps only its last blob and reason.
void ShardWriter::add_skipped(const SkippedFile& file) {
  insert_skipped_.bind_all(file.path, file.blob, file.reason);
  insert_skipped_.run();
  insert_skipped_.reset();
}

void ShardWriter::finish(const ShardMeta& meta) {
  {
    sort_by_trigram(pairs_);
    sqlite::Statement ins = db_.prepare("INSERT INTO postings(trigram, docs) VALUES (?,?)");
    std::string docs;
    // The inner loop advances `i` over one trigram's run, so each outer turn writes one row. Ids
    // 3, 7, 12 are stored as 3, 4, 5.
    for (std::size_t i = 0; i < pairs_.size();) {
      std::uint64_t t = pairs_[i] >> 32;
      docs.clear();
      DocId last = 0;
      for (; i < pairs_.size() && pairs_[i] >> 32 == t; ++i) {
        auto id = static_cast<DocId>(pairs_[i]);
        append_varint(docs, docs.empty() ? id : id - last);
        last = id;
      }
      ins.bind(1, static_cast<std::int64_t>(t)).bind_blob(2, docs);
      ins.run();
      ins.reset();
    }
    sqlite::Statement put = db_.prepare("INSERT INTO shard_meta(key, value) VALUES (?,?)");
    auto set = [&](std::string_view k, std::string_view v) {
      put.bind_all(k, v);
      put.run();
      put.reset();
    };
    set("format", SHARD_FORMAT);
    set("format_version", SHARD_FORMAT_VERSION);
    set("repository", meta.repository);
    set("commit", meta.commit);
    set("tree", meta.tree);
    set("branch", meta.branch);
    set("indexed_at", meta.indexed_at);
    set("max_file_size", std::to_string(meta.max_file_size));
    set("range_start", meta.range_start);
  }
  // SQLite cannot fully close a connection while prepared statements live; `ins` and `put` already
  // ended with the block above.
  insert_file_ = {};
  insert_skipped_ = {};
  db_.exec("COMMIT");
  db_.close();
  pairs_ = {};
  // With synchronous=OFF, nothing has yet forced the data to disk, so this must follow the commit
  // and close, and come before any rename.
  sync_file(path_);
}

void sync_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) throw Error(errno_text("cannot sync", path, errno));
}

// ------------------------------------------------------------------ reader

struct Shard::Reader {
  // Declared first so that it is destroyed last, after the statements prepared on it.
  sqlite::Connection db;
  sqlite::Statement content, postings;
};

Shard::Shard(fs::path path) : path_(std::move(path)) {}
Shard::~Shard() = default;

std::shared_ptr<Shard> Shard::open(const fs::path& path) {
  std::shared_ptr<Shard> shard(new Shard(path));
  try {
    // The listing reads most of the file (small texts sit beside their rows)
    // through a small page cache instead of the readers' memory map: an
    // indexer that lists every previous shard to find the unchanged ones
    // would otherwise hold them all in memory.
    auto r = std::make_unique<Reader>();
    r->db = sqlite::Connection(path, sqlite::OpenMode::ReadOnlyImmutable);
    r->db.exec("PRAGMA mmap_size=0; PRAGMA cache_size=-2048;");
    // Checked before any query, so that some other database is reported as not a shard instead of
    // failing with an SQL error.
    if (!r->db.has_table("shard_meta") || !r->db.has_table("files") || !r->db.has_table("postings") ||
        !r->db.has_table("skipped"))
      throw ShardError(path.string() + ": not a shard of this indexer");
    std::unordered_map<std::string, std::string> meta;
    sqlite::Statement q = r->db.prepare("SELECT key, value FROM shard_meta");
    while (q.step()) meta[q.column_text(0)] = q.column_text(1);
    // A missing key reads as an empty string, so a shard without a format entry is refused here
    // too.
    if (meta["format"] != SHARD_FORMAT) throw ShardError(path.string() + ": not a shard of this indexer");
    if (meta["format_version"] != SHARD_FORMAT_VERSION)
      throw ShardError(path.string() + ": shard format version " + meta["format_version"] + " is not " +
                       std::string(SHARD_FORMAT_VERSION));
    ShardMeta& m = shard->meta_;
    m.repository = meta["repository"];
    m.commit = meta["commit"];
    m.tree = meta["tree"];
    m.branch = meta["branch"];
    m.indexed_at = meta["indexed_at"];
    m.max_file_size = std::stoll(meta.count("max_file_size") ? meta["max_file_size"] : "0");
    m.range_start = meta["range_start"];
    sqlite::Statement f = r->db.prepare("SELECT id, path, blob, language, size FROM files ORDER BY id");
    while (f.step()) {
      // Keeps id and index in `files_` equal: ids 0, 1, 3 fail at the third row, where 3 meets a
      // size of 2.
      if (f.column_int(0) != static_cast<std::int64_t>(shard->files_.size()))
        throw ShardError(path.string() + ": file ids are not dense");
      shard->files_.push_back({f.column_text(1), f.column_text(2), f.column_text(3), f.column_int(4)});
    }
    sqlite::Statement sk = r->db.prepare("SELECT path, blob, reason FROM skipped ORDER BY path");
    while (sk.step()) shard->skipped_.push_back({sk.column_text(0), sk.column_text(1), sk.column_text(2)});
  } catch (const ShardError&) {
    // Passed on unchanged, so that the handler below does not wrap the message a second time.
    throw;
  } catch (const std::exception& e) {
    throw ShardError(path.string() + ": cannot read the shard: " + e.what(), std::current_exception());
  }
  return shard;
}

// Hands over the most recently returned reader, or opens a new one outside the lock so that other
// threads need not wait. The caller has it to itself until give_back.
std::unique_ptr<Shard::Reader> Shard::lease() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto r = std::move(idle_.back());
      idle_.pop_back();
      return r;
    }
  }
  auto r = std::make_unique<Reader>();
  r->db = sqlite::Connection(path_, sqlite::OpenMode::ReadOnlyImmutable);
  // File texts are read straight from a memory map of the shard (shared with
  // every other reader through the page cache) rather than copied into a
  // page cache of each connection.
  r->db.exec("PRAGMA mmap_size=4294967296; PRAGMA cache_size=-2048;");
  r->content = r->db.prepare("SELECT content FROM files WHERE id = ?");
  r->postings = r->db.prepare("SELECT docs FROM postings WHERE trigram = ?");
  return r;
}

void Shard::give_back(std::unique_ptr<Reader> r) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Caps only the idle readers, not those on lease; one returned when 16 are idle is closed.
  // Statements must come back reset, ready for the next bind.
  if (idle_.size() < 16) idle_.push_back(std::move(r));
}

// A trigram with no row gives an empty list. If anything throws, the reader is dropped instead of
// going back to the pool with a statement half run.
std::vector<DocId> Shard::postings(Trigram t) const {
  std::unique_ptr<Reader> r;
  std::vector<DocId> out;
  try {
    r = lease();
    r->postings.bind(1, static_cast<std::int64_t>(t));
    if (r->postings.step()) out = decode_postings(r->postings.column_text(0));
    r->postings.reset();
  } catch (const std::exception& e) {
    throw ShardError(path_.string() + ": cannot read the trigram index: " + e.what(), std::current_exception());
  }
  give_back(std::move(r));
  // A damaged list must not name files the shard does not have.
  while (!out.empty() && out.back() >= files_.size()) out.pop_back();
  // Trimming from the end suffices while ids ascend: with 3 files, 1, 2, 5 becomes 1, 2.
  return out;
}

std::string Shard::content(DocId id) const {
  std::unique_ptr<Reader> r;
  std::string out;
  try {
    r = lease();
    r->content.bind(1, static_cast<std::int64_t>(id));
    if (!r->content.step()) throw ShardError(path_.string() + ": file " + std::to_string(id) + " is missing");
    // Copied out before the reset, which ends the life of SQLite's own column memory.
    out = r->content.column_text(0);
    r->content.reset();
  } catch (const ShardError&) {
    throw;
  } catch (const std::exception& e) {
    throw ShardError(path_.string() + ": cannot read a file: " + e.what(), std::current_exception());
  }
  give_back(std::move(r));
  return out;
}

}  // namespace vorlan::zoekt
