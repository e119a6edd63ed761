/*
 * Takes one repository from source capture to a published, versioned snapshot and keeps its
 * registry row in step. index_repo derives the slug and holds its build lock while
 * index_repo_locked checks the binding of slug and path, settles the choices into a RunState and
 * marks the row as indexing. run_pipeline then builds the snapshot in a scratch directory, copies
 * it beside the live one, switches over and only then records the outcome. Failures before the
 * switch and failures after it are reported differently, which is what RunState's published flag
 * is for.
 */
#include "vorlan/repoctl/index_run.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/common/time.hpp"
#include "vorlan/graph/graph.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/repoctl/publish.hpp"
#include "vorlan/repoctl/toolchain.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::repoctl {

namespace fs = std::filesystem;
using registry::RegisteredRepo;
using registry::Registry;

namespace detail {
namespace {

// Project errors name themselves; for other exceptions the RTTI name is demangled. The demangler
// returns malloc'ed memory, hence std::free as the deleter, and the raw RTTI name is the fallback
// when demangling fails.
std::string type_name_of(const std::exception& e) {
  if (auto* v = dynamic_cast<const vorlan::Error*>(&e)) return v->type_name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// Makes "/work/app/" and "/work/app" compare equal and gives both the filename "app". The root "/"
// has no relative part and stays as it is.
fs::path without_trailing_separator(fs::path p) {
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

// Strict: every component must exist (std::filesystem::filesystem_error otherwise).
fs::path resolve_strict(const fs::path& path) { return fs::canonical(fs::absolute(path)); }

std::string or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }

}  // namespace

const std::string_view SEMANTIC_SKIPPED_LINE =
    "semantic indexing skipped \xe2\x80\x94 install vorlan-mcp[semantic] (vorlan-extras install semantic), "
    "or `./setup.sh --semantic` in a source checkout";

// Unlike resolve_strict this accepts a path that does not exist: symlinks are resolved in the part
// that exists, and the rest is only normalised. Paths compared with each other must have gone
// through the same kind of resolution, or a symlinked repository would look like a second one.
fs::path resolve_lenient(const fs::path& path) {
  return without_trailing_separator(fs::weakly_canonical(fs::absolute(path)));
}

// Reduces an error text to one line for the registry's reason: "\n\ndisk full\nerrno 28" gives
// "disk full". A text without a visible line yields the type name, so the reason is not blank.
std::string failure_reason(std::string_view text, std::string_view type_name) {
  for (std::string_view line : splitlines(text))
    if (has_visible(line)) return std::string(line);
  return std::string(type_name);
}

// The command line wins, then the stored choice, then on. An explicit false is a given value too,
// so it overrides a stored true.
bool resolve_scip_enabled(Registry& registry, std::string_view slug, std::optional<bool> cli) {
  if (cli) return *cli;
  auto row = registry.get(slug);
  return row ? row->scip_enabled : true;
}

std::optional<std::string> resolve_scheme(Registry& registry, std::string_view slug,
                                          const std::optional<std::string>& scheme) {
  if (scheme) return scheme;
  auto row = registry.get(slug);
  return row ? row->scheme_override : std::nullopt;
}

std::optional<std::string> resolve_language(Registry& registry, std::string_view slug,
                                            const std::optional<std::string>& language) {
  if (language) return language;
  auto row = registry.get(slug);
  return row ? row->language_override : std::nullopt;
}

// A list given as empty still counts as given and replaces the stored one; only an absent list
// falls back to the row.
std::vector<std::string> resolve_semantic_include(Registry& registry, std::string_view slug,
                                                  const std::optional<std::vector<std::string>>& include) {
  if (include) return *include;
  auto row = registry.get(slug);
  return row ? row->semantic_include : std::vector<std::string>{};
}

// Decides whether a watch run may skip SCIP because the last attempt already failed at this very
// commit. With a row that failed at commit A, a watch run at A is suppressed, while one at commit
// B tries again. Runs outside watch mode are not suppressed, and neither is a first run, which has
// no row.
bool scip_suppressed(const std::optional<RegisteredRepo>& entry, const SuppressionQuery& q) {
  if (!q.watch) return false;
  if (!entry) return false;
  if (!q.scip_enabled) return false;
  if (!indexer_for_language(entry->language)) return false;
  if (entry->scip_state != "failed" && entry->scip_state != "unavailable") return false;
  if (entry->scip_failed_at_sha != q.head) return false;
  if (q.explicit_scip == true) return false;
  // Only a language or scheme that differs from the stored override justifies a retry, since it
  // could change the result. Repeating the stored value leaves the run suppressed.
  if (q.language && q.language != entry->language_override) return false;
  if (q.scheme && q.scheme != entry->scheme_override) return false;
  return true;
}

// Expects repo_path as resolve_lenient returns it, because each stored path is resolved that way
// before the comparison. The slug's own row is passed over, so reindexing is allowed.
void reject_duplicate_slug_for_path(Registry& registry, std::string_view slug, const fs::path& repo_path) {
  for (const RegisteredRepo& row : registry.list()) {
    if (row.slug == slug) continue;
    fs::path other;
    try {
      other = resolve_lenient(row.path);
    } catch (const fs::filesystem_error&) {
      // A row whose path cannot be resolved, for example for lack of permission, must not block
      // the indexing of an unrelated repository.
      continue;
    }
    if (other == repo_path)
      throw IndexingError(repo_path.string() + " is already indexed as " + quote_repr(row.slug) +
                          ". One slug per repo \xe2\x80\x94 run `vorlan forget " + row.slug +
                          "` first, or reindex that slug instead.");
  }
}

// Resolves strictly on purpose: a registered path that no longer exists throws and frees the slug
// for the repository's new location. Lenient resolution would return the missing path, find it
// different and refuse a moved repository.
void reject_slug_bound_to_another_path(Registry& registry, std::string_view slug, const fs::path& repo_path) {
  auto row = registry.get(slug);
  if (!row) return;
  fs::path registered;
  try {
    registered = resolve_strict(row->path);
  } catch (const fs::filesystem_error&) {
    return;  // the registered path is gone: the repository moved
  }
  if (registered != repo_path)
    throw IndexingError("slug " + quote_repr(slug) + " is already bound to " + registered.string() + ", not " +
                        repo_path.string() + ". Index this repo under a different name with `vorlan index " +
                        repo_path.string() + " --slug <name>`, or run `vorlan forget " + std::string(slug) +
                        "` first.");
}

// Runs inside catch handlers that go on to throw the original failure. A second exception from the
// registry would replace that one, so it becomes a warning on stderr instead.
void record_failure_best_effort(Registry& registry, std::string_view slug, const fs::path& repo_path,
                                std::string_view language, std::string_view reason, std::string_view text) {
  try {
    registry.record_failure(slug, repo_path.string(), language, registry::ORIGIN_FAILED_HARD, reason, text);
  } catch (const std::exception& e) {
    std::cerr << "warning: recording the failed run for " << slug << " also failed \xe2\x80\x94 "
              << failure_reason(e.what(), type_name_of(e)) << "; the original failure (" << reason
              << ") is still raised and reported, but the registry row was not updated.\n";
  }
}

// The commit, generation, time and source hash are the same values finalize_snapshot receives
// through its facts, so the file beside a snapshot describes exactly that snapshot.
std::string metadata_json(std::string_view slug, std::string_view commit_sha, std::string_view published_at,
                          std::string_view generation, std::string_view source_hash) {
  Json meta = Json::object();
  meta["project"] = std::string(config::PROJECT);
  meta["repo"] = std::string(slug);
  meta["branch"] = std::string(config::BRANCH);
  meta["commit_sha"] = std::string(commit_sha);
  meta["published_at"] = std::string(published_at);
  meta["generation"] = std::string(generation);
  meta["source_hash"] = std::string(source_hash);
  return dump_json(meta, JsonStyle{true, false, ", ", ": ", -1});
}

namespace {

// State of one run: index_repo_locked fills it before the pipeline starts, and run_pipeline hands
// back published and versioned_name through it, also when it throws. The options are borrowed and
// must outlive the run; existing is the row as it stood before this run changed it.
struct RunState {
  fs::path repo_path;
  std::string slug;
  const IndexOptions* options = nullptr;
  std::string sha;
  std::optional<std::string> override_language;
  std::string resolved_language;
  std::optional<std::string> scheme;
  std::vector<std::string> semantic_include;
  bool scip_enabled = true;
  std::optional<RegisteredRepo> existing;
  bool suppressed = false;
  bool scip_supported = false;
  bool attempt_scip = false;
  bool published = false;
  std::string versioned_name;
};

// Everything from the scratch directory to the closing messages; any failure
// here is converted by the caller.
void run_pipeline(RunState& s, Registry& registry) {
  const config::Root& root = s.options->root;
  vorlan::TempDir scratch_dir("vorlan-index-");
  const fs::path scratch = scratch_dir.path();

  // The manifest fixes which source contents this run stands for; validate_sources compares the
  // repository with it again once the slow stages are over.
  synsnap::SourceManifest manifest = synsnap::capture_sources(s.repo_path, scratch);
  const fs::path syntax_db = scratch / "syntax.db";
  std::optional<sqlite::Connection> previous = open_previous_snapshot(s.slug, root);
  syntax::ParserPool pool;
  // The semantic components are not part of this build: the stage reports
  // itself as missing and the run goes on without it.
  if (s.options->semantic) std::cerr << SEMANTIC_SKIPPED_LINE << "\n";

  synsnap::SyntaxBuildReport build_report;
  try {
    build_report = synsnap::build_synsnap(syntax_db, manifest,
                                          {.pool = pool, .previous = previous ? &*previous : nullptr});
  } catch (...) {
    previous.reset();
    throw;
  }
  // The build borrows this connection through a pointer, so it can be dropped only after the build
  // has ended. From here on the old snapshot is no longer held open.
  previous.reset();
  const auto& counts = build_report.counts;
  // A single file that failed, was partly parsed or was skipped is enough to keep the run from
  // being recorded as fully indexed.
  const bool syntax_gap = counts.failed != 0 || counts.partial != 0 || counts.skipped != 0;

  // An empty attempt means SCIP was not tried. A failed try is still an attempt, with a state
  // other than "available", and the run continues on the syntax data alone.
  std::optional<ScipAttempt> attempt;
  if (s.attempt_scip) attempt = attempt_scip(s.repo_path, s.resolved_language, s.scheme, s.slug, scratch);

  const fs::path zoekt = config::zoekt_dir(root);
  fs::create_directories(zoekt);
  pin_zoekt_repo_name(s.repo_path, s.slug);
  // Counted once and used twice: to judge the coverage of the Zoekt output below and, after
  // publication, as the row's tracked file count.
  const std::size_t tracked = tracked_blob_count(s.repo_path);
  // The Zoekt indexer reads the repository through git: without the location
  // variables, a run started from a git hook indexes the repository it was given.
  StepResult zoekt_result =
      run(zoekt_index_cmd(zoekt, s.repo_path), s.repo_path, "zoekt-git-index", {}, GIT_LOCATION_ENV_VARS);
  warn_on_coverage_shortfall(s.slug, tracked, zoekt_result.stderr_text, std::cerr);
  sweep_zoekt_tmp_orphans(s.slug, root);

  const bool semantic_ok = false;

  // SCIP and Zoekt ran after the capture, so sources edited in the meantime could mix two states
  // of the repository. The check stands before the snapshot is finalized and published.
  synsnap::validate_sources(s.repo_path, manifest);

  // Version identity, taken only once the sources are known to be unchanged.
  const std::string generation = uuid4_hex();
  // Commit "abc" with generation "123" gives "index-abc-123.db". The fresh generation lets the
  // same commit be indexed again without writing over the snapshot that is live.
  s.versioned_name = "index-" + s.sha + "-" + generation + ".db";
  const std::string published_at = utc_now_iso();

  // Selects the base of the snapshot: the converted SCIP database with the syntax tables copied
  // into it, or the syntax database by itself when no conversion came out of the attempt.
  const bool converted = attempt && attempt->db_path;
  fs::path final_db;
  bool has_nav = false;
  synsnap::FinalizeArgs facts{generation, s.sha, published_at, manifest.source_hash, ""};
  if (converted) {
    final_db = *attempt->db_path;
    sqlite::Connection conn(final_db, sqlite::OpenMode::ReadWrite);
    conn.abort_on_interrupt();
    conn.exec("PRAGMA busy_timeout = 5000");
    // The tables must be in place before finalize_snapshot stamps the database, and the navigation
    // check needs the connection still open. has_nav stays false on the path without a converted
    // database.
    synsnap::copy_syntax_tables(syntax_db, conn);
    facts.scip_state = attempt->state;
    synsnap::finalize_snapshot(conn, facts);
    has_nav = index_has_navigation_data(conn);
    conn.close();
  } else {
    final_db = syntax_db;
    if (attempt) {
      facts.scip_state = attempt->state;
    } else if (!s.scip_enabled) {
      facts.scip_state = "disabled";
    } else if (s.suppressed && s.existing && s.existing->scip_state && !s.existing->scip_state->empty()) {
      facts.scip_state = *s.existing->scip_state;
    } else {
      facts.scip_state = "unsupported";
    }
    sqlite::Connection conn(final_db, sqlite::OpenMode::ReadWrite);
    conn.abort_on_interrupt();
    conn.exec("PRAGMA busy_timeout = 5000");
    synsnap::finalize_snapshot(conn, facts);
    conn.close();
  }

  {
    // The graph is kept in the registry's own database file, so this is a second connection to it
    // beside the caller's; it is closed before the registry is written again.
    graph::GraphStore store(config::registry_path(root));
    if (converted) {
      sqlite::Connection index_conn(final_db, sqlite::OpenMode::ReadOnly);
      index_conn.abort_on_interrupt();
      graph::populate_graph_for_repo(store, s.slug, index_conn);
    } else {
      // Without SCIP data there is nothing to derive edges from, and those of an earlier run would
      // describe an older commit.
      graph::clear_graph_edges_for_repo(store, s.slug);
    }
    store.close();
  }

  const fs::path target_dir = config::index_dir(s.slug, root);
  fs::create_directories(target_dir);
  // The database and its metadata are written durably before publish_atomically names them, so the
  // live snapshot does not point at a file that is still incomplete.
  copy_file_durable(final_db, target_dir / s.versioned_name);
  write_new_file_durable(target_dir / metadata_name(s.versioned_name),
                         metadata_json(s.slug, s.sha, published_at, generation, manifest.source_hash));
  publish_atomically(target_dir, s.versioned_name);
  // Set directly after the switch, before anything else can throw: a failure in the directory sync
  // or in any later step must be reported as one with the new snapshot already live.
  s.published = true;
  fsync_dir(target_dir);

  // The scratch copies are no longer needed; a failure to remove them is a
  // failure of the run like any other.
  fs::remove_all(scratch);

  // Stays empty in just one case, a suppressed run, and the upsert then keeps the stored stage
  // fields. The commit of the earlier failure thereby survives, and the next watch run at that
  // commit is suppressed as well.
  std::optional<registry::ScipStageFields> stage;
  if (attempt && attempt->state == "available") {
    stage = registry::ScipStageFields{.state = "available"};
  } else if (attempt) {
    stage = registry::ScipStageFields{.state = attempt->state, .failure_reason = attempt->reason,
                                      .failure_stderr = attempt->stderr_text, .failed_at_sha = s.sha};
  } else if (!s.scip_enabled) {
    stage = registry::ScipStageFields{.state = "disabled"};
  } else if (!s.scip_supported) {
    stage = registry::ScipStageFields{.state = "unsupported"};
  }

  std::string final_status;
  const bool scip_failed = attempt && (attempt->state == "failed" || attempt->state == "unavailable");
  // The order ranks the outcomes: SCIP trouble outweighs syntax gaps. An "available" attempt
  // without navigation data and with no syntax gaps is "partial"; no attempt and no gaps is
  // "indexed", unless the run was suppressed.
  if (scip_failed || s.suppressed) {
    final_status = registry::DEGRADED_STATUS;
  } else if (syntax_gap || (attempt && !has_nav)) {
    final_status = registry::PARTIAL_STATUS;
  } else {
    final_status = registry::INDEXED_STATUS;
  }
  std::optional<std::string> degraded_reason;
  // A suppressed run has no attempt of its own and repeats the reason stored by the earlier one.
  // For the other statuses the reason stays none, which clears an old one.
  if (final_status == registry::DEGRADED_STATUS)
    degraded_reason = attempt ? attempt->reason : (s.existing ? s.existing->scip_failure_reason : std::nullopt);

  registry.upsert(s.slug, s.repo_path.string(), s.resolved_language, s.sha, final_status,
                  {.scheme_override = s.scheme, .semantic_include = s.semantic_include,
                   .language_override = s.override_language, .scip_enabled = s.scip_enabled,
                   .status_reason = degraded_reason, .scip_stage = stage});
  registry.mark_tracked_files(s.slug, static_cast<std::int64_t>(tracked));
  if (semantic_ok) registry.mark_semantic_indexed(s.slug);

  if (s.suppressed && s.existing) {
    std::cerr << "note: " << s.slug << ": SCIP skipped \xe2\x80\x94 the previous attempt ("
              << or_none(s.existing->scip_state) << ") failed at this commit ("
              << or_none(s.existing->scip_failure_reason)
              << "). Syntax and search were refreshed; force a SCIP retry with: vorlan index "
              << s.repo_path.string() << " --scip\n";
  } else if (attempt && attempt->state != "available") {
    std::cerr << "warning: " << s.slug << ": SCIP enrichment " << attempt->state << " \xe2\x80\x94 "
              << or_none(attempt->reason)
              << ". The syntax baseline and search were still published (exit-0 degraded).\n";
  }
  if (attempt && attempt->state == "available" && !has_nav) {
    std::cerr << "warning: " << s.slug
              << " published with symbols but no navigable positions (chunks/mentions empty) \xe2\x80\x94 "
                 "per-file navigation will return no results. Check that the indexer emits occurrence "
                 "ranges and that scip is >= v0.9.0.\n";
  }
}

// Expects the caller to hold the slug's build lock and to pass a resolved path. Returns the slug
// once the snapshot is live and recorded; failures leave as exceptions.
std::string index_repo_locked(const fs::path& repo_path, const std::string& slug, const IndexOptions& o) {
  RunState s;
  s.repo_path = repo_path;
  s.slug = slug;
  s.options = &o;
  s.sha = git_head(repo_path);

  Registry registry(config::registry_path(o.root));
  try {
    reject_duplicate_slug_for_path(registry, slug, repo_path);
    reject_slug_bound_to_another_path(registry, slug, repo_path);
  } catch (...) {
    // A refusal is not recorded as a failed run: the slug's row may belong to another repository,
    // and writing the failure there would overwrite that repository's path and status.
    registry.close();
    throw;
  }

  // Tells the handler below whether resolved_language can be used. An unsupported override throws
  // before the flag is set, so that failure is recorded with the language "unknown".
  bool language_known = false;
  try {
    s.override_language = resolve_language(registry, slug, o.language);
    if (!s.override_language) {
      try {
        s.resolved_language = detect_language(repo_path).language;
      } catch (const UnsupportedLanguageError&) {
        // A repository in no supported language is still indexed for syntax and search; only SCIP
        // drops out.
        s.resolved_language = registry::UNKNOWN_LANGUAGE;
      }
    } else if (!indexer_for_language(*s.override_language)) {
      std::string expected;
      for (const std::string& l : scip_languages()) expected += (expected.empty() ? "" : ", ") + quote_repr(l);
      throw UnsupportedLanguageError(quote_repr(slug) + " has a persisted language override " +
                                     quote_repr(*s.override_language) + " that is no longer supported (expected one of [" +
                                     expected + "])");
    } else {
      s.resolved_language = *s.override_language;
    }
    language_known = true;
    s.scheme = resolve_scheme(registry, slug, o.scheme);
    s.semantic_include = resolve_semantic_include(registry, slug, o.semantic_include);
    s.scip_enabled = resolve_scip_enabled(registry, slug, o.scip);
    // Must be read before the upsert below changes the row: suppression and the later messages
    // depend on what the previous run left behind.
    s.existing = registry.get(slug);
    s.suppressed = scip_suppressed(s.existing, {.watch = o.watch, .scip_enabled = s.scip_enabled,
                                                .explicit_scip = o.scip, .language = o.language,
                                                .scheme = o.scheme, .head = s.sha});
  } catch (const std::exception& e) {
    const std::string text = e.what();
    record_failure_best_effort(registry, slug, repo_path,
                               language_known ? s.resolved_language : std::string(registry::UNKNOWN_LANGUAGE),
                               failure_reason(text, type_name_of(e)), text);
    registry.close();
    throw;
  }

  s.scip_supported = indexer_for_language(s.resolved_language).has_value();
  s.attempt_scip = s.scip_enabled && s.scip_supported && !s.suppressed;

  // Marks the row before the long work starts, so a process that dies midway leaves "indexing"
  // behind. No stage is passed, which keeps the outcome of the last SCIP attempt until this run
  // has its own.
  registry.upsert(slug, repo_path.string(), s.resolved_language, std::nullopt, registry::INDEXING_STATUS,
                  {.scheme_override = s.scheme, .semantic_include = s.semantic_include,
                   .language_override = s.override_language, .scip_enabled = s.scip_enabled});

  try {
    run_pipeline(s, registry);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    const std::string reason = failure_reason(text, type_name_of(e));
    // Nothing new is live yet, so the plain error is recorded and thrown on with the original
    // exception as its cause. After publication the reason "disk full" is instead extended with
    // the name of the live snapshot, telling the user that only the steps after it are in doubt.
    if (!s.published) {
      record_failure_best_effort(registry, slug, repo_path, s.resolved_language, reason, text);
      throw IndexingError(text, std::current_exception());
    }
    const std::string live = reason + " \xe2\x80\x94 the navigation snapshot is already live (" + s.versioned_name +
                             "); recording its registry state failed";
    record_failure_best_effort(registry, slug, repo_path, s.resolved_language, live, text);
    throw IndexingError(live, std::current_exception());
  }

  try {
    // Comes last because older snapshots may go only when the new one is live and recorded. The
    // run has succeeded by then, so a failure here is a warning and does not change the result.
    retire_superseded_snapshots(slug, o.root, s.versioned_name);
  } catch (const std::exception& e) {
    std::cerr << "warning: retiring superseded snapshots for " << slug << " failed \xe2\x80\x94 " << e.what()
              << ". The new snapshot is live and recorded; the next successful index cleans them up.\n";
  }
  registry.close();
  return slug;
}

}  // namespace
}  // namespace detail

// An empty slug option counts as absent, and the directory name is used: "/work/app/" gives the
// name "app", which repo_slug then turns into the slug.
std::string index_repo(const fs::path& repo_path, const IndexOptions& options) {
  const fs::path resolved = detail::resolve_lenient(repo_path);
  const std::string name =
      options.slug && !options.slug->empty() ? *options.slug : resolved.filename().string();
  const std::string slug = config::repo_slug(name);
  // The lock is keyed by slug, so the slug has to be known first. It is held until this function
  // returns or throws, which covers the registry checks, the publication and the clean-up.
  auto lock = jobs::build_lock(slug, options.root);
  return detail::index_repo_locked(resolved, slug, options);
}

// Finds the slug a repository is registered under, also when it was indexed with a name of its
// own: "/work/app" stored as "demo" gives "demo". Without a matching row the slug comes from the
// directory name, and it is refused when it already belongs to another existing path.
std::string resolve_slug_for_path(Registry& registry, const fs::path& repo_path) {
  const fs::path resolved = detail::resolve_lenient(repo_path);
  for (const RegisteredRepo& row : registry.list()) {
    try {
      if (detail::resolve_lenient(row.path) == resolved) return row.slug;
    } catch (const fs::filesystem_error&) {
    }
  }
  std::string slug = config::repo_slug(resolved.filename().string());
  detail::reject_slug_bound_to_another_path(registry, slug, resolved);
  return slug;
}

}  // namespace vorlan::repoctl
