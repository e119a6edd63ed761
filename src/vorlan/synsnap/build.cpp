// The syntax database: its schema and the build that fills a fresh database
// from one capture, copying forward the rows of files that are unchanged since
// the previous snapshot under the same grammar identity.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/parallel.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::synsnap {

namespace {

// The schema in three parts: a fresh build creates the symbol indexes only
// after its rows are in, which sorts once instead of updating three B-trees
// at random places for every row.
constexpr std::string_view TABLES_DDL = R"sql(
CREATE TABLE syntax_files (
  file_path TEXT PRIMARY KEY,
  language TEXT,
  file_hash TEXT,
  parser_identity TEXT,
  in_scope INTEGER NOT NULL CHECK (in_scope IN (0, 1)),
  state TEXT NOT NULL CHECK (state IN ('parsed', 'partial', 'failed', 'skipped', 'unsupported')),
  reason TEXT,
  scip_outline INTEGER NOT NULL DEFAULT 0 CHECK (scip_outline IN (0, 1)),
  scip_definition INTEGER NOT NULL DEFAULT 0 CHECK (scip_definition IN (0, 1))
);
CREATE TABLE syntax_symbols (
  symbol TEXT PRIMARY KEY,
  file_path TEXT NOT NULL REFERENCES syntax_files(file_path),
  name TEXT NOT NULL,
  qualified_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  parent_symbol TEXT REFERENCES syntax_symbols(symbol) DEFERRABLE INITIALLY DEFERRED,
  declaration_start_byte INTEGER NOT NULL,
  declaration_end_byte INTEGER NOT NULL,
  declaration_start_line INTEGER NOT NULL,
  declaration_start_character INTEGER NOT NULL,
  declaration_end_line INTEGER NOT NULL,
  declaration_end_character INTEGER NOT NULL,
  selection_start_byte INTEGER NOT NULL,
  selection_end_byte INTEGER NOT NULL,
  selection_start_line INTEGER NOT NULL,
  selection_start_character INTEGER NOT NULL,
  selection_end_line INTEGER NOT NULL,
  selection_end_character INTEGER NOT NULL
);
)sql";
constexpr std::string_view INDEXES_DDL = R"sql(CREATE INDEX syntax_symbols_file ON syntax_symbols (file_path, selection_start_byte);
CREATE INDEX syntax_symbols_name ON syntax_symbols (name);
CREATE INDEX syntax_symbols_qualified ON syntax_symbols (qualified_name);
)sql";
constexpr std::string_view FACTS_DDL = R"sql(CREATE TABLE vorlan_snapshot (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  format_version INTEGER NOT NULL,
  generation TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  published_at TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  scip_state TEXT NOT NULL,
  scip_outlines INTEGER NOT NULL,
  scip_definitions INTEGER NOT NULL,
  scip_references INTEGER NOT NULL,
  scip_calls INTEGER NOT NULL,
  scip_types INTEGER NOT NULL,
  syntax_counts TEXT NOT NULL
);
)sql";

const std::string& schema_text() {
  static const std::string text = std::string(TABLES_DDL) + std::string(INDEXES_DDL) + std::string(FACTS_DDL);
  return text;
}

}  // namespace

const std::string_view SYNTAX_SCHEMA = schema_text();

const std::string_view SYNTAX_SYMBOL_COLUMNS =
    "symbol, file_path, name, qualified_name, kind, parent_symbol, "
    "declaration_start_byte, declaration_end_byte, declaration_start_line, "
    "declaration_start_character, declaration_end_line, declaration_end_character, "
    "selection_start_byte, selection_end_byte, selection_start_line, "
    "selection_start_character, selection_end_line, selection_end_character";

namespace detail {

bool has_table(sqlite::Connection& conn, std::string_view name) { return conn.has_table(name); }

}  // namespace detail

namespace {

constexpr std::string_view SYMBOL_PLACEHOLDERS = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
// The schema name under which the previous snapshot is attached for the
// set-wise copy of reused rows.
constexpr std::string_view PREVIOUS_SCHEMA = "syntax_prev";
// How far the extraction workers may run ahead of the writer, in files: it
// bounds the memory that finished but unwritten results hold.
constexpr std::size_t EXTRACTION_WINDOW = 512;

// The seven stored values of a file row that the reuse rule and the copy read.
struct PreviousFileRow {
  std::string file_path;
  std::optional<std::string> language;
  std::optional<std::string> file_hash;
  std::optional<std::string> parser_identity;
  std::int64_t in_scope = 0;
  std::string state;
  std::optional<std::string> reason;
};

// Every file row of the previous snapshot by path: one scan instead of a
// lookup per manifest entry.
std::unordered_map<std::string, PreviousFileRow> previous_file_rows(sqlite::Connection& previous) {
  std::unordered_map<std::string, PreviousFileRow> rows;
  auto st = previous.prepare(
      "SELECT file_path, language, file_hash, parser_identity, in_scope, state, reason FROM syntax_files");
  while (st.step()) {
    PreviousFileRow row{st.column_text(0),     st.column_opt_text(1), st.column_opt_text(2),
                        st.column_opt_text(3), st.column_int(4),      st.column_text(5),
                        st.column_opt_text(6)};
    std::string key = row.file_path;
    rows.emplace(std::move(key), std::move(row));  // the first row of a path counts
  }
  return rows;
}

// What the build does with one manifest entry.
struct Planned {
  enum Step { ManifestOnly, Reuse, Extract, Fail } step = ManifestOnly;
  const CapturedFile* captured = nullptr;
  std::string_view state;                  // ManifestOnly: the row's state
  const PreviousFileRow* prev = nullptr;   // the previous row of the path, if any
  bool hook = false;                       // the hook wants this file's tree
  bool keep = false;                       // the previous row already is this entry's row
  std::size_t job = SIZE_MAX;              // Extract on a worker: its place in the job list
  std::exception_ptr error;                // Fail: the error that ends the build here
};

bool same_manifest_row(const PreviousFileRow& prev, const CapturedFile& captured, std::string_view state) {
  return prev.language == captured.language && prev.file_hash == captured.file_hash && !prev.parser_identity &&
         prev.in_scope == (captured.in_scope ? 1 : 0) && prev.state == state && prev.reason == captured.reason;
}

// The bytes of a captured file, from its scratch copy; with `remove`, the
// copy is unlinked once read.
std::string read_copy(const CapturedFile& captured, bool remove) {
  if (!captured.source_path) throw Error("no scratch copy of " + quote_repr(captured.file_path) + " to read");
  std::string data = read_file(*captured.source_path);
  if (remove && ::unlink(captured.source_path->c_str()) != 0 && errno != ENOENT)
    throw Error(errno_text("cannot remove", *captured.source_path, errno));
  return data;
}

// Parses and walks files on worker threads, each with its own parser pool,
// while the build's thread takes the results in job order. Workers stay at
// most EXTRACTION_WINDOW files ahead of the taker.
class ExtractionWorkers {
 public:
  ExtractionWorkers(std::vector<const CapturedFile*> jobs, std::filesystem::path grammar_dir, unsigned threads,
                    bool remove_copies)
      : jobs_(std::move(jobs)), grammar_dir_(std::move(grammar_dir)), remove_copies_(remove_copies),
        results_(jobs_.size()) {
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs_.size()));
    try {
      for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~ExtractionWorkers() { stop(); }
  ExtractionWorkers(const ExtractionWorkers&) = delete;
  ExtractionWorkers& operator=(const ExtractionWorkers&) = delete;

  // The result of job `j`, or the error its extraction raised.
  syntax::ParsedSyntax take(std::size_t j) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return results_[j].done; });
    Result r = std::move(results_[j]);
    results_[j] = Result{};
    taken_ = j + 1;
    lock.unlock();
    room_cv_.notify_all();
    if (r.error) std::rethrow_exception(r.error);
    return std::move(r.parsed);
  }

 private:
  struct Result {
    bool done = false;
    syntax::ParsedSyntax parsed;
    std::exception_ptr error;
  };

  void work() {
    syntax::ParserPool pool(grammar_dir_, syntax::ParseMemory::Arena);
    for (;;) {
      std::size_t j;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_cv_.wait(lock, [&] { return stopping_ || next_ >= jobs_.size() || next_ < taken_ + EXTRACTION_WINDOW; });
        if (stopping_ || next_ >= jobs_.size()) return;
        j = next_++;
      }
      Result r;
      r.done = true;
      try {
        check_interrupt();
        const CapturedFile& captured = *jobs_[j];
        std::string data = read_copy(captured, remove_copies_);
        r.parsed = syntax::extract_file(captured.file_path, data, *captured.language, pool);
        r.parsed.tree = syntax::Tree();  // trees stay with their worker; this one's arena goes back
      } catch (...) {
        r.error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[j] = std::move(r);
      }
      done_cv_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    room_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<const CapturedFile*> jobs_;
  std::filesystem::path grammar_dir_;
  bool remove_copies_;
  std::vector<Result> results_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::condition_variable room_cv_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stopping_ = false;
};

// The statements of one build, prepared once and reused for every file.
class Writer {
 public:
  Writer(sqlite::Connection& dest, sqlite::Connection* previous, bool attached)
      : dest_(dest),
        insert_file_(dest.prepare(
            "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, "
            "reason, scip_outline, scip_definition) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0)")),
        insert_symbol_(dest.prepare("INSERT INTO syntax_symbols (" + std::string(SYNTAX_SYMBOL_COLUMNS) +
                                    ") VALUES (" + std::string(SYMBOL_PLACEHOLDERS) + ")")),
        delete_file_(dest.prepare("DELETE FROM syntax_files WHERE file_path = ?")),
        delete_symbols_(dest.prepare("DELETE FROM syntax_symbols WHERE file_path = ?")) {
    const std::string prev = std::string(PREVIOUS_SCHEMA);
    if (attached) {
      dest.exec("CREATE TEMP TABLE reused_paths (path TEXT NOT NULL)");
      add_reused_ = dest.prepare("INSERT INTO temp.reused_paths (path) VALUES (?)");
      copy_file_ = dest.prepare(
          "INSERT INTO main.syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, "
          "reason, scip_outline, scip_definition) SELECT file_path, language, file_hash, parser_identity, "
          "in_scope, state, reason, 0, 0 FROM " + prev + ".syntax_files WHERE file_path = ?");
      copy_symbols_ = dest.prepare("INSERT INTO main.syntax_symbols (" + std::string(SYNTAX_SYMBOL_COLUMNS) +
                                   ") SELECT " + std::string(SYNTAX_SYMBOL_COLUMNS) + " FROM " + prev +
                                   ".syntax_symbols WHERE file_path = ?");
    } else if (previous) {
      previous_symbols_ = previous->prepare("SELECT " + std::string(SYNTAX_SYMBOL_COLUMNS) +
                                            " FROM syntax_symbols WHERE file_path = ?");
    }
  }

  void insert_manifest_only(const CapturedFile& captured, std::string_view state) {
    insert_file_.reset();
    insert_file_.bind_all(captured.file_path, captured.language, captured.file_hash, sqlite::Null{},
                          std::int64_t{captured.in_scope ? 1 : 0}, state, captured.reason);
    insert_file_.run();
  }

  void insert_parsed(const syntax::ParsedSyntax& parsed) {
    insert_file_.reset();
    insert_file_.bind_all(parsed.file_path, parsed.language, parsed.file_hash, parsed.parser_identity,
                          std::int64_t{1}, syntax::to_text(parsed.state), parsed.reason);
    insert_file_.run();
    for (const syntax::SyntaxSymbol& s : parsed.symbols) {
      insert_symbol_.reset();
      insert_symbol_.bind_all(s.symbol, parsed.file_path, s.name, s.qualified_name,
                              symbols::to_text(s.kind), s.parent_symbol, s.declaration.start_byte,
                              s.declaration.end_byte, s.declaration.start_line, s.declaration.start_character,
                              s.declaration.end_line, s.declaration.end_character, s.selection.start_byte,
                              s.selection.end_byte, s.selection.start_line, s.selection.start_character,
                              s.selection.end_line, s.selection.end_character);
      insert_symbol_.run();
    }
  }

  // Removes a path's rows (a database started from the previous snapshot).
  void remove(const std::string& file_path) {
    delete_symbols_.reset();
    delete_symbols_.bind(1, file_path);
    delete_symbols_.run();
    delete_file_.reset();
    delete_file_.bind(1, file_path);
    delete_file_.run();
  }

  // A reused file whose rows may wait: with the previous snapshot attached
  // they are copied set-wise at the end (copy_deferred).
  void reuse_later(const PreviousFileRow& row) {
    if (!add_reused_.is_prepared()) return copy_now(row);
    add_reused_.reset();
    add_reused_.bind(1, row.file_path);
    add_reused_.run();
  }

  // The previous row with fresh (zero) SCIP flags, then that file's symbol
  // rows unchanged: syntax ids are stable for an unchanged file under the
  // same grammar identity.
  void copy_now(const PreviousFileRow& row) {
    if (copy_file_.is_prepared()) {
      for (sqlite::Statement* st : {&copy_file_, &copy_symbols_}) {
        st->reset();
        st->bind(1, row.file_path);
        st->run();
      }
      return;
    }
    insert_file_.reset();
    insert_file_.bind_all(row.file_path, row.language, row.file_hash, row.parser_identity, row.in_scope,
                          row.state, row.reason);
    insert_file_.run();
    previous_symbols_.reset();
    previous_symbols_.bind(1, row.file_path);
    while (previous_symbols_.step()) {
      insert_symbol_.reset();
      for (int col = 0; col < 18; ++col) insert_symbol_.bind(col + 1, previous_symbols_.column_value(col));
      insert_symbol_.run();
    }
  }

  // The rows of every file passed to reuse_later: two statements in all.
  void copy_deferred() {
    if (!add_reused_.is_prepared()) return;
    const std::string prev = std::string(PREVIOUS_SCHEMA);
    dest_.exec(
        "INSERT INTO main.syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, "
        "reason, scip_outline, scip_definition) SELECT p.file_path, p.language, p.file_hash, "
        "p.parser_identity, p.in_scope, p.state, p.reason, 0, 0 FROM temp.reused_paths r CROSS JOIN " +
        prev + ".syntax_files p ON p.file_path = r.path");
    std::string columns;
    for (std::string_view c : split(SYNTAX_SYMBOL_COLUMNS, ", ")) columns += (columns.empty() ? "s." : ", s.") + std::string(c);
    dest_.exec("INSERT INTO main.syntax_symbols (" + std::string(SYNTAX_SYMBOL_COLUMNS) + ") SELECT " + columns +
               " FROM temp.reused_paths r CROSS JOIN " + prev + ".syntax_symbols s ON s.file_path = r.path");
    dest_.exec("DROP TABLE temp.reused_paths");
  }

 private:
  sqlite::Connection& dest_;
  sqlite::Statement insert_file_;
  sqlite::Statement insert_symbol_;
  sqlite::Statement delete_file_;
  sqlite::Statement delete_symbols_;
  sqlite::Statement add_reused_;
  sqlite::Statement copy_file_;
  sqlite::Statement copy_symbols_;
  sqlite::Statement previous_symbols_;
};

// A stored state outside the vocabulary counts nowhere.
void count_state(CoverageCounts& counts, std::string_view stored) {
  if (std::optional<syntax::FileState> state = syntax::file_state_from_text(stored)) ++counts.of(*state);
}

// The schema objects (type, name, table, SQL) of a connection's main database.
std::vector<std::vector<std::string>> schema_objects(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM main.sqlite_master ORDER BY name");
  std::vector<std::vector<std::string>> out;
  while (st.step()) out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
  return out;
}

// The previous snapshot's file, when the build may start from a copy of it:
// a rollback-journal database holding exactly the syntax schema and nothing
// else (a snapshot merged into SCIP data carries tables this build must not
// publish).
std::optional<fs::path> copyable_previous(sqlite::Connection& previous) {
  const std::string file = previous.filename();
  if (file.empty()) return std::nullopt;
  {
    auto st = previous.prepare("PRAGMA main.journal_mode");
    if (!st.step() || st.column_text(0) == "wal") return std::nullopt;
  }
  sqlite::Connection fresh(":memory:");
  fresh.exec(SYNTAX_SCHEMA);
  if (schema_objects(previous) != schema_objects(fresh)) return std::nullopt;
  return fs::path(file);
}

// A plain copy, in kernel space where the file system allows; the copy is
// scratch and needs no sync.
void copy_database_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) throw Error("cannot copy " + source.string() + " to " + target.string() + ": " + ec.message());
}

// Starts writing a copy's pages back to disk, on a thread of its own since
// queueing a large file's pages takes a while: the build changes few of them,
// and the sync at publication then waits for little. Only a hint: failures
// are ignored.
std::jthread start_writeback(const fs::path& file) {
  return std::jthread([file] {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  });
}

// Pragmas of a scratch database: it is rebuilt after any crash, so nothing
// is synced, and the rollback journal stays in memory (a failed build still
// rolls back).
void scratch_pragmas(sqlite::Connection& dest) {
  dest.exec("PRAGMA synchronous = OFF");
  dest.exec("PRAGMA journal_mode = MEMORY");
  dest.exec("PRAGMA secure_delete = OFF");
  // One transaction's inserts land at random places of the key indexes; a
  // page cache that holds them saves a read and a write per touched page.
  // Beyond 64 MiB it adds to the build's peak memory more than it saves: the
  // pages it would keep are in the operating system's cache anyway.
  dest.exec("PRAGMA cache_size = -65536");
}

// Index creation sorts every row of syntax_symbols three times. SQLite keeps
// up to a cache's worth of sort keys in memory per sorting thread, so the
// cache shrinks first (the sort spills to temporary files instead) and two
// helper threads sort while the rows are read.
void create_indexes(sqlite::Connection& dest) {
  dest.exec("PRAGMA cache_size = -65536");
  dest.exec("PRAGMA threads = 2");
  dest.exec(INDEXES_DDL);
}

SyntaxBuildReport build(const fs::path& db_path, const SourceManifest& manifest, const BuildOptions& options,
                        bool& started_from_previous) {
  const unsigned threads = options.workers == 0 ? default_thread_count() : options.workers;
  sqlite::Connection* previous =
      (options.previous && detail::has_table(*options.previous, "syntax_files")) ? options.previous : nullptr;
  std::unordered_map<std::string, PreviousFileRow> prev_rows;
  if (previous) prev_rows = previous_file_rows(*previous);

  // Plan every entry in manifest order. A language whose grammar identity
  // fails ends the plan there, as a build in manifest order would end at that
  // file.
  SyntaxBuildReport report;
  CoverageCounts& counts = report.counts;
  const bool hook = static_cast<bool>(options.on_parsed);
  std::vector<Planned> plan;
  plan.reserve(manifest.files.size());
  std::vector<const CapturedFile*> jobs;
  std::size_t changed = 0, seen_in_previous = 0;
  for (const CapturedFile& captured : manifest.files) {
    Planned p;
    p.captured = &captured;
    if (previous) {
      auto it = prev_rows.find(captured.file_path);
      if (it != prev_rows.end()) {
        p.prev = &it->second;
        ++seen_in_previous;
      }
    }
    if (!captured.in_scope || !captured.language || !captured.file_hash) {
      p.state = !captured.in_scope ? "skipped" : !captured.language ? "unsupported" : "skipped";
      if (captured.in_scope) count_state(counts, p.state);
      p.keep = p.prev && same_manifest_row(*p.prev, captured, p.state);
      changed += p.keep ? 0 : 1;
      plan.push_back(p);
      continue;
    }
    const std::string& language = *captured.language;
    const std::string* identity = nullptr;
    try {
      identity = &options.pool.identity(language);
    } catch (...) {
      p.step = Planned::Fail;
      p.error = std::current_exception();
      plan.push_back(p);
      break;
    }
    p.hook = hook && options.parse_for.count(captured.file_path) > 0;
    if (p.prev && p.prev->file_hash && captured.file_hash && *p.prev->file_hash == *captured.file_hash &&
        p.prev->parser_identity && *p.prev->parser_identity == *identity) {
      p.step = Planned::Reuse;
      p.keep = true;
      ++report.reused_files;
      count_state(counts, p.prev->state);
    } else {
      p.step = Planned::Extract;
      ++changed;
      // Files whose tree the hook wants are parsed by the caller's pool, on
      // this thread; every other file may go to a worker.
      if (threads > 1 && !p.hook) {
        p.job = jobs.size();
        jobs.push_back(&captured);
      }
    }
    plan.push_back(p);
  }
  changed += prev_rows.size() - seen_in_previous;  // paths that are gone

  // When few rows change, start from a copy of the previous snapshot and
  // replace only those; otherwise build afresh, copying reused rows set-wise.
  std::optional<fs::path> previous_file = previous ? copyable_previous(*previous) : std::nullopt;
  started_from_previous = previous_file && changed * 5 <= std::max(prev_rows.size(), manifest.files.size());
  std::jthread writeback;
  if (started_from_previous) {
    copy_database_file(*previous_file, db_path);
    writeback = start_writeback(db_path);
  }

  sqlite::Connection dest = sqlite::open_shared(db_path, sqlite::OpenMode::ReadWriteCreate);
  dest.abort_on_interrupt();
  scratch_pragmas(dest);
  if (!started_from_previous) dest.exec(std::string(TABLES_DDL) + std::string(FACTS_DDL));

  std::optional<sqlite::ScopedAttach> attached;
  if (previous && !started_from_previous && report.reused_files > 0 && !previous->filename().empty())
    attached.emplace(dest, previous->filename(), std::string(PREVIOUS_SCHEMA), /*read_only=*/true);

  std::optional<ExtractionWorkers> workers;
  if (!jobs.empty()) workers.emplace(std::move(jobs), options.pool.grammar_dir(), threads, options.remove_copies);

  sqlite::Transaction txn(dest, /*immediate=*/false);
  Writer writer(dest, previous, attached.has_value());
  if (started_from_previous) {
    std::unordered_set<std::string_view> current;
    for (const CapturedFile& f : manifest.files) current.insert(f.file_path);
    for (const auto& [path, row] : prev_rows)
      if (!current.count(path)) writer.remove(path);
    dest.exec("UPDATE syntax_files SET scip_outline = 0, scip_definition = 0 "
              "WHERE scip_outline != 0 OR scip_definition != 0");
    dest.exec("DELETE FROM vorlan_snapshot");
  }
  for (const Planned& p : plan) {
    check_interrupt();
    const CapturedFile& captured = *p.captured;
    if (p.step == Planned::Fail) std::rethrow_exception(p.error);
    if (started_from_previous && p.prev && !p.keep) writer.remove(captured.file_path);
    if (p.step == Planned::ManifestOnly) {
      if (!(started_from_previous && p.keep)) writer.insert_manifest_only(captured, p.state);
      continue;
    }
    const std::string& language = *captured.language;
    if (p.step == Planned::Reuse) {
      if (started_from_previous) {
        // The rows are already there.
      } else if (p.hook) {
        writer.copy_now(*p.prev);
      } else {
        writer.reuse_later(*p.prev);
      }
      if (p.hook) {
        std::string data = read_copy(captured, false);
        syntax::Tree tree = options.pool.parse(language, data);
        options.on_parsed(captured, data, tree);
      }
      continue;
    }
    if (p.job != SIZE_MAX) {
      syntax::ParsedSyntax parsed = workers->take(p.job);
      writer.insert_parsed(parsed);
      ++counts.of(parsed.state);
      continue;
    }
    std::string data = read_copy(captured, options.remove_copies && !p.hook);
    syntax::ParsedSyntax parsed = syntax::extract_file(captured.file_path, data, language, options.pool);
    writer.insert_parsed(parsed);
    ++counts.of(parsed.state);
    if (p.hook) {
      syntax::Tree tree = parsed.tree.empty() ? options.pool.parse(language, data) : parsed.tree;
      options.on_parsed(captured, data, tree);
    }
  }
  workers.reset();
  writer.copy_deferred();
  if (!started_from_previous) create_indexes(dest);
  txn.commit();
  return report;
}

}  // namespace

std::unordered_map<std::string, std::string> reusable_hashes(sqlite::Connection& previous,
                                                             syntax::ParserPool& pool) {
  std::unordered_map<std::string, std::string> out;
  if (!detail::has_table(previous, "syntax_files")) return out;
  std::unordered_map<std::string, std::optional<std::string>> identities;
  auto st = previous.prepare(
      "SELECT file_path, file_hash, parser_identity FROM syntax_files "
      "WHERE file_hash IS NOT NULL AND parser_identity IS NOT NULL");
  while (st.step()) {
    // The language a capture gives the path now, as the build compares.
    const std::string path = st.column_text(0);
    const std::optional<std::string_view> language = syntax::language_for_path(path);
    if (!language) continue;
    auto known = identities.find(std::string(*language));
    if (known == identities.end()) {
      std::optional<std::string> identity;
      try {
        identity = pool.identity(std::string(*language));
      } catch (const std::exception&) {
      }
      known = identities.emplace(std::string(*language), std::move(identity)).first;
    }
    if (known->second && *known->second == st.column_text(2))
      out.emplace(path, st.column_text(1));  // the first row of a path counts
  }
  return out;
}

SyntaxBuildReport build_synsnap(const fs::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options) {
  if (db_path.has_parent_path()) vorlan::create_directories(db_path.parent_path());
  fs::remove(db_path);
  bool started_from_previous = false;
  try {
    return build(db_path, manifest, options, started_from_previous);
  } catch (...) {
    // No row of a failed build survives: what is left is the empty schema,
    // also when the build had started from a copy of the previous snapshot.
    try {
      fs::remove(db_path);
      sqlite::Connection empty(db_path, sqlite::OpenMode::ReadWriteCreate);
      empty.exec(SYNTAX_SCHEMA);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace vorlan::synsnap
