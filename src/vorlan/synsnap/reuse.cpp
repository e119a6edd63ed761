#include "vorlan/synsnap/reuse.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/storeread/layout.hpp"

namespace vorlan::synsnap {

namespace fs = std::filesystem;

namespace {

// None when the file passes SQLite's quick check, else why not.
std::optional<std::string> quick_check(const fs::path& file) {
  try {
    sqlite::Connection conn(file, sqlite::OpenMode::ReadOnly);
    conn.abort_on_interrupt();
    sqlite::Statement check = conn.prepare("PRAGMA quick_check(1)");
    std::string verdict = check.step() ? check.column_text(0) : std::string();
    if (verdict == "ok") return std::nullopt;
    // SQLite's verdict may span lines; the warning is one.
    std::replace(verdict.begin(), verdict.end(), '\n', ' ');
    return "quick_check: " + verdict;
  } catch (const Error& e) {
    return std::string(e.what());
  }
}

}  // namespace

std::optional<sqlite::Connection> open_previous_snapshot(std::string_view slug, const config::Root& root) {
  const fs::path dir = config::index_dir(slug, root);
  const fs::path pointer = dir / std::string(storeread::POINTER_FILENAME);
  std::error_code ec;
  const fs::file_status status = fs::status(pointer, ec);
  if (!fs::exists(status)) return std::nullopt;
  // A directory or a FIFO (which would block the read) is damage, not a pointer.
  if (!fs::is_regular_file(status)) throw Error(pointer.string() + " is not a file");
  std::optional<std::string> name;
  try {
    name = storeread::read_pointer_file(dir);
  } catch (const UnicodeDecodeError&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;
  }
  // Only a plain file name of this directory counts: a pointer must never lead
  // a run to read (or SQLite to create) a file anywhere else.
  if (!name || !storeread::is_plain_file_name(*name)) return std::nullopt;
  const fs::path db = dir / *name;
  if (!fs::is_regular_file(db, ec)) return std::nullopt;
  return sqlite::Connection(db, sqlite::OpenMode::ReadOnly);
}

// ------------------------------------------------------------ ScratchCopies

ScratchCopies::ScratchCopies(fs::path scratch_dir, bool semantic_stage) : scratch_dir_(std::move(scratch_dir)) {
  readers_.insert(CopyReader::SyntaxBuild);
  if (semantic_stage) readers_.insert(CopyReader::SemanticStage);
}

ScratchCopies::~ScratchCopies() {
  stop_ = true;
  if (removal_.joinable()) removal_.join();
}

const SourceManifest& ScratchCopies::capture(const fs::path& repo_path, const std::vector<git::IndexEntry>* listed,
                                             PreviousSnapshot& previous, syntax::ParserPool& pool,
                                             const fs::path& stamps_path) {
  auto take = [&](sqlite::Connection* reusable) {
    if (!reusable || !syntax_build_reads_last()) return capture_sources(repo_path, scratch_dir_, {.listed = listed});
    const std::unordered_map<std::string, std::string> reused = reusable_hashes(*reusable, pool);
    const SourceStamps earlier = load_source_stamps(stamps_path);
    return capture_sources(repo_path, scratch_dir_, {.listed = listed, .reused = &reused, .earlier = &earlier});
  };
  bool captured = false;
  if (previous.get()) {
    try {
      manifest_ = take(previous.get());
      captured = true;
    } catch (const std::exception&) {
      if (previous.checked()) throw;
    }
  }
  if (!captured) manifest_ = take(nullptr);
  previous.captured_with_it_ = captured;
  return manifest_;
}

void ScratchCopies::complete_for_full_build(const fs::path& repo_path, const std::vector<git::IndexEntry>* listed,
                                            bool attempt_unlinked) {
  bool missing = attempt_unlinked;
  for (const CapturedFile& f : manifest_.files) missing |= f.file_hash && !f.source_path;
  if (missing) manifest_ = capture_sources(repo_path, scratch_dir_ / "again", {.listed = listed});
}

void ScratchCopies::done(CopyReader reader) {
  if (readers_.erase(reader) == 0 || !readers_.empty()) return;
  // Tens of thousands of unlinks in one directory take seconds that the
  // stages still to come can hide.
  for (const CapturedFile& f : manifest_.files)
    if (f.source_path) removing_.push_back(*f.source_path);
  removal_ = std::thread([this] { remove_all(); });
}

void ScratchCopies::finish() {
  if (removal_.joinable()) removal_.join();
  if (error_) std::rethrow_exception(error_);
}

void ScratchCopies::remove_all() {
  for (const fs::path& copy : removing_) {
    if (stop_ || interrupt_requested()) return;
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
      error_ = std::make_exception_ptr(Error(errno_text("cannot remove", copy, errno)));
      return;
    }
  }
}

// ------------------------------------------------------------ PreviousSnapshot

PreviousSnapshot::PreviousSnapshot(std::string slug, const config::Root& root) : slug_(std::move(slug)) {
  try {
    conn_ = open_previous_snapshot(slug_, root);
    if (!conn_) return;
    conn_->abort_on_interrupt();
    check_ = std::thread([this, file = fs::path(conn_->filename())] {
      try {
        verdict_ = quick_check(file);
      } catch (const Interrupted&) {
        interrupted_ = true;
      }
    });
  } catch (const Error& e) {
    conn_.reset();
    warning_ = unreadable(e.what());
  }
}

PreviousSnapshot::~PreviousSnapshot() {
  if (check_.joinable()) check_.join();
}

bool PreviousSnapshot::checked() {
  if (check_.joinable()) check_.join();
  if (interrupted_) throw Interrupted{};
  if (verdict_) {
    conn_.reset();
    warning_ = unreadable(*verdict_);
    verdict_.reset();
  }
  return conn_.has_value();
}

SyntaxBuildReport PreviousSnapshot::build(ScratchCopies& copies, const fs::path& repo_path,
                                          const std::vector<git::IndexEntry>* listed, const fs::path& syntax_db,
                                          syntax::ParserPool& pool,
                                          const std::set<std::string, std::less<>>& parse_for,
                                          const ParsedHook& on_parsed,
                                          const std::function<void(const std::string&)>& on_warning) {
  const bool hook = static_cast<bool>(on_parsed);
  // The hook sees every parse once: with it, the build waits for the check.
  if (hook) checked();
  auto run = [&](sqlite::Connection* previous) {
    // Without a later reader nothing reads a copy after its extraction.
    BuildOptions options{.pool = pool, .previous = previous, .remove_copies = copies.syntax_build_reads_last()};
    if (hook) {
      options.parse_for = parse_for;
      options.on_parsed = on_parsed;
    }
    return build_synsnap(syntax_db, copies.manifest(), options);
  };
  SyntaxBuildReport report;
  bool built = false;
  const bool attempted = captured_with_it_ && get();
  if (attempted) {
    try {
      report = run(get());
      built = true;
    } catch (const std::exception&) {
      if (checked()) throw;  // a sound snapshot: the failure is the build's own
    }
  }
  if (built && !checked()) built = false;
  if (!built) {
    if (warning_ && on_warning) on_warning(*warning_);
    // A capture that counted on the snapshot left some files without copies,
    // and a build that started removed those it read.
    copies.complete_for_full_build(repo_path, listed, attempted && copies.syntax_build_reads_last());
    report = run(nullptr);
  }
  copies.done(CopyReader::SyntaxBuild);
  return report;
}

std::string PreviousSnapshot::unreadable(const std::string& why) const {
  return "warning: the previous snapshot of " + slug_ + " cannot be read (" + why +
         ") \xe2\x80\x94 rebuilding in full without reuse";
}

}  // namespace vorlan::synsnap
