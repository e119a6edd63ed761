// The index run: resolve, then execute, then report.
#include "vorlan/indexer/index_run.hpp"

#include <cxxabi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <typeinfo>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/time.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/graph/graph.hpp"
#include "vorlan/indexer/publish.hpp"
#include "vorlan/indexer/semantic_stage.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/storeread/layout.hpp"
#include "vorlan/synsnap/reuse.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/syntax/syntax.hpp"
#include "vorlan/indexer/internal.hpp"

namespace vorlan::indexer {

namespace fs = std::filesystem;
using registry::RegisteredRepo;
using registry::Registry;

namespace detail {
namespace {

std::string type_name_of(const std::exception& e) {
  if (auto* v = dynamic_cast<const vorlan::Error*>(&e)) return v->type_name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// The text a failed run records and reports. The system's own errors say
// what failed; a library's text alone ("stoll", "std::bad_alloc") does not,
// so it is told what was being done.
std::string failure_text(const std::exception& e, std::string_view slug) {
  if (dynamic_cast<const vorlan::Error*>(&e)) return e.what();
  const std::string what = dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
  return "indexing " + std::string(slug) + " failed unexpectedly: " + what;
}

void emit(const LineSink& sink, const std::string& line) {
  if (sink) sink(line);
}

// The scratch directories of index runs, under the system's temporary area.
constexpr std::string_view SCRATCH_PREFIX = "vorlan-index-";

// What the run resolved before executing anything.
struct Resolved {
  fs::path repo_path;
  std::string slug;
  std::string head;
  std::optional<RegisteredRepo> row = std::nullopt;  // as read once, before the run
  // Git's index, listed once: detection, the capture and the tracked count
  // all see the same files.
  std::vector<git::IndexEntry> index = {};
  RunPlan plan = {};
};

// What executing the plan produced, up to the published snapshot.
struct Executed {
  ScipOutcome scip;
  bool syntax_gap = false;
  std::size_t tracked = 0;
  std::string versioned_name;
  bool published = false;  // the snapshot went live
  bool semantic_ok = false;  // the vector table was rebuilt
};

registry::UpsertOptions recorded_choices(const RunPlan& plan) {
  return {.scheme_override = plan.scheme, .semantic_include = plan.semantic_include,
          .language_override = plan.language_override, .scip_enabled = plan.scip_enabled};
}

// The one registry read of the run, the guards over it, and the plan. A
// failure of the plan (the guards excepted) is recorded before it passes on.
Resolved resolve(Registry& registry, const fs::path& repo_path, const std::string& slug, std::string head,
                 const IndexOptions& o, const LineSink& sink) {
  Resolved r{.repo_path = repo_path, .slug = slug, .head = std::move(head)};
  const std::vector<RegisteredRepo> rows = registry.list();
  for (const RegisteredRepo& row : rows)
    if (row.slug == slug) r.row = row;
  if (o.registered && !r.row) throw IndexingError("no such repo: " + slug);
  reject_duplicate_slug_for_path(rows, slug, repo_path);
  reject_slug_bound_to_another_path(r.row, slug, repo_path);
  try {
    r.index = git::list_index(repo_path);
    std::optional<std::string> detected;
    if (!language_override(o, r.row)) {
      try {
        detected = detect_language(repo_path, r.index).language;
      } catch (const UnsupportedLanguageError&) {
      }
    }
    r.plan = plan_run(slug, o, r.row, r.head, detected);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    record_failure_best_effort(registry, slug, repo_path, registry::UNKNOWN_LANGUAGE,
                               failure_reason(text, type_name_of(e)), text, sink);
    throw;
  }
  return r;
}

// The semantic stage's share of a run: its work, and the chunks of the files
// it reads, cut from the syntax build's own parses.
struct SemanticShare {
  SemanticShare(semantic::SemanticWork w, syntax::ParserPool& pool) : work(std::move(w)), collector(pool) {}
  semantic::SemanticWork work;
  ChunkCollector collector;
};

// The stage prepared over the capture; none when it is skipped or failed (its
// line then went to `sink`).
std::optional<SemanticShare> prepare_semantic(const Resolved& r, const IndexOptions& o,
                                              const synsnap::SourceManifest& manifest, syntax::ParserPool& pool,
                                              const LineSink& sink) {
  std::optional<semantic::SemanticWork> work =
      prepare_semantic_stage(r.repo_path, r.slug, o.root, r.plan.semantic_include, &manifest, sink);
  if (!work) return std::nullopt;
  return std::optional<SemanticShare>(std::in_place, std::move(*work), pool);
}

// The syntax baseline of the captured sources, reusing what the previous
// snapshot already extracted for unchanged files; with the semantic stage, its
// collector receives the parse of every file the stage reads. True when it has
// a coverage gap.
bool build_syntax(const Resolved& r, synsnap::PreviousSnapshot& previous, synsnap::ScratchCopies& copies,
                  syntax::ParserPool& pool, SemanticShare* semantic, const fs::path& syntax_db, const LineSink& sink) {
  std::set<std::string, std::less<>> parse_for;
  synsnap::ParsedHook hook;
  if (semantic) {
    parse_for = semantic::semantic_parse_paths(semantic->work);
    hook = [collector = &semantic->collector](const synsnap::CapturedFile& f, std::string_view data,
                                              const syntax::Tree& t) { (*collector)(f, data, t); };
  }
  const synsnap::SyntaxBuildReport report = previous.build(copies, r.repo_path, &r.index, syntax_db, pool, parse_for,
                                                           hook, [&](const std::string& line) { emit(sink, line); });
  const auto& counts = report.counts;
  return counts.failed != 0 || counts.partial != 0 || counts.skipped != 0;
}

// The stage's finish over the collected chunks; false when it failed. A
// chunking error of the hook leaves the previous vector table as it was.
bool finish_semantic(SemanticShare& semantic, syntax::ParserPool& pool, const LineSink& sink) {
  if (semantic.collector.error()) {
    emit(sink, "warning: semantic indexing failed (index still published): " + *semantic.collector.error());
    return false;
  }
  return finish_semantic_stage(semantic.work, semantic.collector.chunks(), pool, sink);
}

// Starts writing a scratch file's dirty pages back now, so that syncing it at
// publication waits for little. Only a hint: failures are ignored.
void start_writeback(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The manifest's tracked regular files: all a SCIP document may describe.
std::vector<std::string> tracked_regular_files(const synsnap::SourceManifest& manifest) {
  std::vector<std::string> out;
  for (const synsnap::CapturedFile& f : manifest.files)
    if (f.kind == synsnap::EntryKind::REGULAR) out.push_back(f.file_path);
  return out;
}

// The Zoekt shards of HEAD, built on a thread of their own: the step reads
// the committed tree through git and nothing the other stages write, so it
// runs while the sources are captured and extracted. Its warning lines wait
// for the run's thread.
class SearchBuild {
 public:
  SearchBuild(const Resolved& r, const config::Root& root, const fs::path& scratch)
      : thread_([this, &r, root, scratch] {
          try {
            run_step(r, root, scratch);
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  ~SearchBuild() {
    if (thread_.joinable()) thread_.join();
  }
  SearchBuild(const SearchBuild&) = delete;
  SearchBuild& operator=(const SearchBuild&) = delete;

  // Waits for the step, sends its warnings and returns the number of tracked
  // blobs; throws the step's error.
  std::size_t finish(const LineSink& sink) {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    for (const std::string& line : warnings_) emit(sink, line);
    return tracked_;
  }

 private:
  void run_step(const Resolved& r, const config::Root& root, const fs::path& scratch) {
    const fs::path zoekt = config::zoekt_dir(root);
    vorlan::create_directories(zoekt);
    pin_zoekt_repo_name(r.repo_path, r.slug);
    tracked_ = git::tracked_blob_count(r.index);
    // The Zoekt indexer reads the repository through git: without the location
    // variables, a run started from a git hook indexes the repository it was given.
    StepResult result = run(zoekt_index_cmd(zoekt, r.repo_path), r.repo_path, "zoekt-git-index",
                            scratch_tmpdir_env(scratch), GIT_LOCATION_ENV_VARS);
    warnings_ = unreadable_blob_warnings(r.slug, result.stderr_text);
    if (auto shortfall = coverage_shortfall_warning(r.slug, tracked_, result.stderr_text))
      warnings_.push_back(std::move(*shortfall));
    sweep_zoekt_tmp_orphans(r.slug, root);
  }

  std::size_t tracked_ = 0;
  std::vector<std::string> warnings_;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the rest is built
};

// Writes the facts row into the database that becomes the snapshot (the
// converted SCIP database with the syntax tables merged in, else the syntax
// database itself) and returns its path and the SCIP outcome.
std::pair<fs::path, ScipOutcome> finalize(const Resolved& r, const std::optional<ScipAttempt>& attempt,
                                          const fs::path& syntax_db, const synsnap::FinalizeArgs& identity) {
  const bool converted = attempt && attempt->db_path;
  const fs::path final_db = converted ? *attempt->db_path : syntax_db;
  sqlite::Connection conn = sqlite::open_shared(final_db, sqlite::OpenMode::ReadWrite);
  conn.abort_on_interrupt();
  // Still a scratch file: publication syncs the published file, so the
  // commits here need not wait for the disk.
  conn.exec("PRAGMA synchronous = OFF");
  if (converted) synsnap::copy_syntax_tables(syntax_db, conn);
  const ScipOutcome outcome = scip_outcome(r.plan, attempt, converted && index_has_navigation_data(conn), r.row);
  synsnap::FinalizeArgs facts = identity;
  facts.scip_state = std::string(registry::to_text(outcome.state));
  synsnap::finalize_snapshot(conn, facts);
  conn.close();
  return {final_db, outcome};
}

void update_graph(const Resolved& r, const config::Root& root, const fs::path& final_db, bool converted) {
  graph::GraphStore store(config::registry_path(root));
  if (converted) {
    sqlite::Connection index_conn(final_db, sqlite::OpenMode::ReadOnly);
    index_conn.abort_on_interrupt();
    graph::populate_graph_for_repo(store, r.slug, index_conn);
  } else {
    graph::clear_graph_edges_for_repo(store, r.slug);
  }
  store.close();
}

// Everything from the scratch directory to the pointer flip, filling `x` as
// it goes: a failure leaves what was reached in it.
void execute(const Resolved& r, const IndexOptions& o, const LineSink& sink, Executed& x) {
  // Runs killed before they could clean up (SIGKILL, a crash) left theirs.
  sweep_orphaned_dirs(temp_area(), SCRATCH_PREFIX);
  vorlan::TempDir scratch_dir(SCRATCH_PREFIX);
  const fs::path scratch = scratch_dir.path();
  mark_owner(scratch);

  SearchBuild search(r, o.root, scratch);
  syntax::ParserPool pool;
  synsnap::PreviousSnapshot previous(r.slug, o.root);
  // The semantic stage reads the scratch copies of the files it chunks, the
  // syntax build those of the files it extracts.
  synsnap::ScratchCopies copies(scratch, o.semantic && !semantic_extra_missing());
  const synsnap::SourceManifest& manifest =
      copies.capture(r.repo_path, &r.index, previous, pool, config::source_stamps_path(r.slug, o.root));
  std::optional<SemanticShare> semantic =
      o.semantic ? prepare_semantic(r, o, manifest, pool, sink) : std::optional<SemanticShare>();
  if (!semantic) copies.done(synsnap::CopyReader::SemanticStage);
  const fs::path syntax_db = scratch / "syntax.db";
  x.syntax_gap = build_syntax(r, previous, copies, pool, semantic ? &*semantic : nullptr, syntax_db, sink);
  start_writeback(syntax_db);

  std::optional<ScipAttempt> attempt;
  if (r.plan.attempt_scip())
    attempt = attempt_scip(r.repo_path, r.plan.language, r.plan.scheme, r.slug, scratch, o.root);
  if (attempt && attempt->db_path) {
    sqlite::Connection db(*attempt->db_path, sqlite::OpenMode::ReadWrite);
    db.abort_on_interrupt();
    keep_tracked_documents(db, tracked_regular_files(manifest));
  }

  x.tracked = search.finish(sink);
  if (semantic) {
    x.semantic_ok = finish_semantic(*semantic, pool, sink);
    copies.done(synsnap::CopyReader::SemanticStage);
  }
  synsnap::validate_sources(r.repo_path, manifest);

  // Version identity, taken only once the sources are known to be unchanged.
  const std::string generation = uuid4_hex();
  x.versioned_name = storeread::snapshot_file_name(r.head, generation);
  const std::string published_at = utc_now_iso();
  auto [final_db, outcome] =
      finalize(r, attempt, syntax_db, {generation, r.head, published_at, manifest.source_hash, ""});
  x.scip = outcome;
  update_graph(r, o.root, final_db, final_db != syntax_db);

  const fs::path target_dir = config::index_dir(r.slug, o.root);
  vorlan::create_directories(target_dir);
  // The run warned about it when it looked for the previous snapshot.
  remove_directory_pointer(target_dir);
  publish_snapshot(target_dir, final_db, x.versioned_name,
                   metadata_json(r.slug, r.head, published_at, generation, manifest.source_hash));
  x.published = true;
  fsync_dir(target_dir);
  // Only a cache: without it the next run reads every file again.
  try {
    const fs::path stamps = config::source_stamps_path(r.slug, o.root);
    vorlan::create_directories(stamps.parent_path());
    synsnap::save_source_stamps(stamps, manifest.stamps);
  } catch (const std::exception&) {
  }

  // The scratch copies are no longer needed; a failure to remove them is a
  // failure of the run like any other.
  copies.finish();
  fs::remove_all(scratch);
}

// The final registry record and the closing lines.
void report(Registry& registry, const Resolved& r, const Executed& x, const LineSink& sink) {
  registry::UpsertOptions record = recorded_choices(r.plan);
  record.status_reason = degraded_reason(x.scip);
  record.scip_stage = scip_stage_fields(x.scip, r.head);
  registry.upsert(r.slug, r.repo_path.string(), r.plan.language, r.head, final_status(x.scip, x.syntax_gap),
                  record);
  registry.mark_tracked_files(r.slug, static_cast<std::int64_t>(x.tracked));
  if (x.semantic_ok) registry.mark_semantic_indexed(r.slug);
  for (const std::string& line : closing_lines(x.scip, r.slug, r.repo_path)) emit(sink, line);
}

std::string index_repo_locked(const fs::path& repo_path, const std::string& slug, std::string head,
                              const IndexOptions& o, const LineSink& sink) {
  Registry registry(config::registry_path(o.root));
  // Two runs of one repository under two slugs hold different build locks:
  // only the registry's own lock keeps the second from passing the guards
  // before the first has recorded itself.
  Resolved r;
  registry.exclusive([&] {
    r = resolve(registry, repo_path, slug, std::move(head), o, sink);
    registry.upsert(slug, repo_path.string(), r.plan.language, std::nullopt, registry::Status::INDEXING,
                    recorded_choices(r.plan));
  });

  Executed x;
  try {
    execute(r, o, sink, x);
    report(registry, r, x, sink);
  } catch (const std::exception& e) {
    const std::string text = failure_text(e, slug);
    std::string reason = failure_reason(text, type_name_of(e));
    if (x.published)
      reason += " \xe2\x80\x94 the navigation snapshot is already live (" + x.versioned_name +
                "); recording its registry state failed";
    record_failure_best_effort(registry, slug, repo_path, r.plan.language, reason, text, sink);
    throw IndexingError(x.published ? reason : text, std::current_exception());
  }

  try {
    storeread::retire_snapshots(config::index_dir(slug, o.root), x.versioned_name);
  } catch (const std::exception& e) {
    emit(sink, "warning: retiring superseded snapshots for " + slug + " failed \xe2\x80\x94 " + e.what() +
                   ". The new snapshot is live and recorded; the next successful index cleans them up.");
  }
  registry.close();
  return slug;
}

}  // namespace

const std::string_view SEMANTIC_SKIPPED_LINE =
    "semantic indexing skipped \xe2\x80\x94 install vorlan-mcp[semantic] (vorlan-extras install semantic), "
    "or `./setup.sh --semantic` in a source checkout";

void record_failure_best_effort(Registry& registry, std::string_view slug, const fs::path& repo_path,
                                std::string_view language, std::string_view reason, std::string_view text,
                                const LineSink& sink) {
  try {
    registry.record_failure(slug, repo_path.string(), language, registry::ORIGIN_FAILED_HARD, reason, text);
  } catch (const std::exception& e) {
    emit(sink, "warning: recording the failed run for " + std::string(slug) + " also failed \xe2\x80\x94 " +
                   failure_reason(e.what(), type_name_of(e)) + "; the original failure (" + std::string(reason) +
                   ") is still raised and reported, but the registry row was not updated.");
  }
}

}  // namespace detail

std::string index_repo(const fs::path& repo_path, const IndexOptions& options, const LineSink& sink) {
  // A path that cannot even be resolved (empty, too long) names no repository.
  if (repo_path.empty()) throw git::NotAGitRepositoryError("'' is not a git repository (empty path)");
  fs::path resolved;
  try {
    resolved = resolve_lenient(repo_path);
  } catch (const fs::filesystem_error& e) {
    throw git::NotAGitRepositoryError(repo_path.string() + " is not a git repository (" + e.code().message() + ")");
  }
  const std::string name =
      options.slug && !options.slug->empty() ? *options.slug : resolved.filename().string();
  const std::string slug = config::repo_slug(name);
  // A path that is no repository is refused before the lock, which would
  // leave a lock file named after it behind.
  std::string head;
  try {
    head = git::git_head(resolved);
  } catch (const git::NoCommitsError& e) {
    // A repository without a commit is a step of the run that failed.
    throw IndexingError(e.what());
  }
  auto lock = jobs::build_lock(slug, options.root);
  return detail::index_repo_locked(resolved, slug, std::move(head), options, sink);
}

std::string resolve_slug_for_path(Registry& registry, const fs::path& repo_path) {
  const fs::path resolved = resolve_lenient(repo_path);
  for (const RegisteredRepo& row : registry.list()) {
    try {
      if (resolve_lenient(row.path) == resolved) return row.slug;
    } catch (const fs::filesystem_error&) {
    }
  }
  std::string slug = config::repo_slug(resolved.filename().string());
  detail::reject_slug_bound_to_another_path(registry.get(slug), slug, resolved);
  return slug;
}

}  // namespace vorlan::indexer
