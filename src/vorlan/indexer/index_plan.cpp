// The decisions of an index run, apart from running anything: its plan from
// the options and the registry row, and everything derived from how SCIP
// enrichment ended.
#include <filesystem>

#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/indexer/index_run.hpp"
#include "vorlan/indexer/internal.hpp"

namespace vorlan::indexer {
namespace detail {

namespace fs = std::filesystem;
using registry::RegisteredRepo;

namespace {

std::string or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }

// True when this watch-triggered run skips its SCIP attempt: the same commit
// already failed (or was unavailable) with the same choices.
bool scip_suppressed(const IndexOptions& o, const std::optional<RegisteredRepo>& row, bool scip_enabled,
                     std::string_view head) {
  // A run that is not a watch run, a repository without a row, or SCIP being off each mean there
  // is no earlier attempt to hold back, so the checks below can use the row freely.
  if (!o.watch || !row || !scip_enabled) return false;
  if (!indexer_for_language(row->language)) return false;
  // A row with no stored state differs from both values and so is not suppressed either.
  if (row->scip_state != registry::ScipState::FAILED && row->scip_state != registry::ScipState::UNAVAILABLE)
    return false;
  // A new commit lifts the suppression, since its sources may succeed where the old ones failed.
  if (row->scip_failed_at_sha != head) return false;
  // Compares with true rather than testing presence: an absent option must not lift the
  // suppression, and an explicit false has already returned above through `scip_enabled`.
  if (o.scip == true) return false;
  // Repeating the stored override is no change, so only a language or scheme that differs from the
  // row earns a new attempt.
  if (o.language && o.language != row->language_override) return false;
  if (o.scheme && o.scheme != row->scheme_override) return false;
  return true;
}

// Strict: every component must exist (std::filesystem::filesystem_error otherwise).
fs::path resolve_strict(const fs::path& path) { return fs::canonical(fs::absolute(path)); }

}  // namespace

// The run's option wins over the persisted value. The run calls this before planning too, and
// detects the language only when the result is none.
std::optional<std::string> language_override(const IndexOptions& o, const std::optional<RegisteredRepo>& row) {
  if (o.language) return o.language;
  return row ? row->language_override : std::nullopt;
}

// Settles each choice in the same order: the option, then the row, then a default. Nothing is run
// or stored here; a throw leaves the caller to record the failure.
RunPlan plan_run(std::string_view slug, const IndexOptions& o, const std::optional<RegisteredRepo>& row,
                 std::string_view head, const std::optional<std::string>& detected_language) {
  RunPlan plan;
  plan.language_override = language_override(o, row);
  if (!plan.language_override) {
    // Detection that found no supported language arrives as none, and the run goes on under the
    // unknown language instead of stopping.
    plan.language = detected_language.value_or(std::string(registry::UNKNOWN_LANGUAGE));
  } else if (!indexer_for_language(*plan.language_override)) {
    std::string expected;
    for (const std::string& l : scip_languages()) expected += (expected.empty() ? "" : ", ") + quote_repr(l);
    throw UnsupportedLanguageError(quote_repr(slug) + " has a persisted language override " +
                                   quote_repr(*plan.language_override) +
                                   " that is no longer supported (expected one of [" + expected + "])");
  } else {
    plan.language = *plan.language_override;
  }
  plan.scheme = o.scheme ? o.scheme : (row ? row->scheme_override : std::nullopt);
  // Presence decides, not content: an option holding an empty list replaces the persisted
  // includes, while an absent one keeps them.
  plan.semantic_include = o.semantic_include ? *o.semantic_include
                                             : (row ? row->semantic_include : std::vector<std::string>{});
  // An option of false over a row of true gives false; no option and no row gives true.
  plan.scip_enabled = o.scip ? *o.scip : (row ? row->scip_enabled : true);
  plan.scip_supported = indexer_for_language(plan.language).has_value();
  // Needs `scip_enabled` as settled above, because a run with SCIP off is disabled, not
  // suppressed.
  plan.scip_suppressed = scip_suppressed(o, row, plan.scip_enabled, head);
  return plan;
}

// Expects `repo_path` already resolved by `resolve_lenient`, as the rows are here; otherwise a
// symbolic link or a trailing separator would hide a match.
void reject_duplicate_slug_for_path(const std::vector<RegisteredRepo>& rows, std::string_view slug,
                                    const fs::path& repo_path) {
  for (const RegisteredRepo& row : rows) {
    // The slug's own row may name this path; whether it names another is for
    // `reject_slug_bound_to_another_path` to decide.
    if (row.slug == slug) continue;
    fs::path other;
    try {
      other = resolve_lenient(row.path);
    } catch (const fs::filesystem_error&) {
      // One row whose path cannot be resolved must not block the indexing of other repositories.
      continue;
    }
    if (other == repo_path)
      throw IndexingError(repo_path.string() + " is already indexed as " + quote_repr(row.slug) +
                          ". One slug per repo \xe2\x80\x94 run `vorlan forget " + row.slug +
                          "` first, or reindex that slug instead.");
  }
}

// The reverse guard: one slug may not move to a second path while the first still exists. Strict
// resolution makes the difference, as it throws for a missing path where the lenient form would
// return one.
void reject_slug_bound_to_another_path(const std::optional<RegisteredRepo>& row, std::string_view slug,
                                       const fs::path& repo_path) {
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

// Tests the cases in order of precedence: what an attempt produced, then why there was none.
// `has_navigation` counts only for an available index.
ScipOutcome scip_outcome(const RunPlan& plan, const std::optional<ScipAttempt>& attempt, bool has_navigation,
                         const std::optional<RegisteredRepo>& row) {
  using Kind = ScipOutcome::Kind;
  using registry::ScipState;
  if (attempt && attempt->state == ScipState::AVAILABLE)
    return {.kind = Kind::Enriched, .state = attempt->state, .navigable = has_navigation};
  // Any state other than available is a failure here, and the exact state is kept for the registry
  // and the warning.
  if (attempt)
    return {.kind = Kind::Failed, .state = attempt->state, .reason = attempt->reason,
            .stderr_text = attempt->stderr_text};
  // Comes before the language question, so a disabled repository in an unsupported language is
  // reported as disabled.
  if (!plan.scip_enabled) return {.kind = Kind::Disabled, .state = ScipState::DISABLED};
  // Suppression implies a row whose stored state is failed or unavailable.
  if (plan.scip_suppressed && row)
    if (std::optional<ScipState> stored = row->scip_state ? row->scip_state->member() : std::nullopt)
      return {.kind = Kind::Suppressed, .state = *stored, .reason = row->scip_failure_reason};
  return {.kind = Kind::Unsupported, .state = ScipState::UNSUPPORTED};
}

std::optional<registry::ScipStageFields> scip_stage_fields(const ScipOutcome& outcome, std::string_view head) {
  // Nothing was attempted, so there is no new stage result to hand to the registry.
  if (outcome.kind == ScipOutcome::Kind::Suppressed) return std::nullopt;
  const std::string state(registry::to_text(outcome.state));
  if (outcome.kind != ScipOutcome::Kind::Failed) return registry::ScipStageFields{.state = state};
  // The commit goes with the failure because `scip_suppressed` compares it with HEAD on a later
  // watch run.
  return registry::ScipStageFields{.state = state, .failure_reason = outcome.reason,
                                   .failure_stderr = outcome.stderr_text, .failed_at_sha = std::string(head)};
}

// Degraded outranks partial: a failed enrichment with a syntax gap is still degraded.
registry::Status final_status(const ScipOutcome& outcome, bool syntax_gap) {
  if (outcome.kind == ScipOutcome::Kind::Failed || outcome.kind == ScipOutcome::Kind::Suppressed)
    return registry::Status::DEGRADED;
  // Navigability matters only after enrichment; a disabled or unsupported run without a syntax gap
  // counts as fully indexed.
  if (syntax_gap || (outcome.kind == ScipOutcome::Kind::Enriched && !outcome.navigable))
    return registry::Status::PARTIAL;
  return registry::Status::INDEXED;
}

std::optional<std::string> degraded_reason(const ScipOutcome& outcome) {
  // Passing false for the gap is enough, since a gap can only turn indexed into partial and never
  // affects degraded.
  if (final_status(outcome, false) != registry::Status::DEGRADED) return std::nullopt;
  return outcome.reason;
}

std::vector<std::string> closing_lines(const ScipOutcome& outcome, std::string_view slug, const fs::path& repo_path) {
  const std::string s(slug);
  const std::string state(registry::to_text(outcome.state));
  switch (outcome.kind) {
    case ScipOutcome::Kind::Suppressed:
      return {"note: " + s + ": SCIP skipped \xe2\x80\x94 the previous attempt (" + state +
              ") failed at this commit (" + or_none(outcome.reason) +
              "). Syntax and search were refreshed; force a SCIP retry with: vorlan index " + repo_path.string() +
              " --scip"};
    case ScipOutcome::Kind::Failed: {
      // A reason that ends its own sentence gets no second full stop.
      const std::string reason = or_none(outcome.reason);
      // A reason of "timed out" gains a full stop, "timed out." stays as it is, and a missing
      // reason reads "None."
      return {"warning: " + s + ": SCIP enrichment " + state + " \xe2\x80\x94 " + reason +
              (ends_with(reason, ".") ? "" : ".") +
              " The syntax baseline and search were still published (exit-0 degraded)."};
    }
    case ScipOutcome::Kind::Enriched:
      if (outcome.navigable) return {};
      return {"warning: " + s +
              " published with symbols but no navigable positions (chunks/mentions empty) \xe2\x80\x94 "
              "per-file navigation will return no results. Check that the indexer emits occurrence "
              "ranges and that scip is >= v0.9.0."};
    case ScipOutcome::Kind::Disabled:
    case ScipOutcome::Kind::Unsupported:
      return {};
  }
  return {};
}

// Picks the first line with visible text, so "\n\nfatal: bad\nhint" gives "fatal: bad". Text that
// is empty or blank falls back to the type name, which keeps the reason from being empty.
std::string failure_reason(std::string_view text, std::string_view type_name) {
  for (std::string_view line : splitlines(text))
    if (has_visible(line)) return std::string(line);
  return std::string(type_name);
}

}  // namespace detail

std::filesystem::path resolve_lenient(const std::filesystem::path& path) {
  // Links are followed only in the part that exists; the normalisation then applies "." and ".."
  // in the rest by text alone.
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path)).lexically_normal();
  // "/a/b/" has an empty filename and becomes "/a/b", without which `index_repo` would derive an
  // empty name for the slug. The root "/" has no relative part and is left alone.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

namespace detail {

// The caller passes the same commit, time, generation and source hash that went into the
// snapshot's facts row, so the metadata file and the database agree on the version.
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

}  // namespace detail
}  // namespace vorlan::indexer
