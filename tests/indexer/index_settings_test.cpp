/*
 * Pins the decisions around an index run without starting one: what a run will do, how a SCIP
 * result is reported, which slug a path may use, and how a failure is recorded. The planning and
 * outcome tests pass plain values to the functions in detail and compare whole results, so no
 * repository or tool is needed. The guard and slug tests need real directories and a registry,
 * because their answers depend on which paths exist and where symlinks lead. Messages are mostly
 * compared in full, so a change of wording in the indexer has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/indexer/index_run.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::indexer {
namespace {

using registry::RegisteredRepo;
using registry::Registry;

// Gives each test its own registry inside a temporary directory. dir_ must stay declared before
// reg_: members are built in declaration order, so the path exists when the registry is given it,
// and the registry is destroyed before its directory.
class RunSettings : public ::testing::Test {
 protected:
  vorlan::TempDir dir_{"vorlan-settings-test-"};
  Registry reg_{dir_.path() / "registry.db"};
  // Creates the directory and returns its canonical path. The guards' messages are compared with
  // this text, which would differ if the temporary directory itself sat behind a symlink.
  fs::path repo(const std::string& name) {
    fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }
};

// Precedence runs from the run's options to the registered row, then to the detected language.
// With a row override of python and typescript detected, the plan says python; with java also
// given in the options, it says java.
TEST(RunPlan, ExplicitValuesWinPersistedOnesFillInNewReposTakeTheDefaults) {
  RegisteredRepo row;
  row.slug = "app";
  row.language = "python";
  row.language_override = "python";
  row.scheme_override = "S";
  row.semantic_include = {"gen/"};
  // The opposite of what a new repository gets, so the persisted case shows that the row was read
  // and the explicit case shows that scip = true overrules it.
  row.scip_enabled = false;
  struct Case {
    const char* name;
    IndexOptions options;
    std::optional<RegisteredRepo> row;
    std::optional<std::string> detected;
    detail::RunPlan plan;
  };
  // In the explicit case the include list is given but empty. That counts as a choice and clears
  // the row's gen/, whereas leaving the option out, as the persisted case does, keeps it.
  const std::vector<Case> cases = {
      {"new repo, detected", {}, std::nullopt, "typescript",
       {.language = "typescript", .scip_enabled = true, .scip_supported = true}},
      {"new repo, nothing detected", {}, std::nullopt, std::nullopt,
       {.language = "unknown", .scip_enabled = true, .scip_supported = false}},
      {"persisted choices", {}, row, "typescript",
       {.language = "python", .language_override = "python", .scheme = "S", .semantic_include = {"gen/"},
        .scip_enabled = false, .scip_supported = true}},
      {"explicit choices",
       {.scheme = "T", .semantic_include = std::vector<std::string>{}, .language = "java", .scip = true}, row,
       std::nullopt,
       {.language = "java", .language_override = "java", .scheme = "T", .scip_enabled = true, .scip_supported = true}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::plan_run("app", c.options, c.row, "c1", c.detected), c.plan) << c.name;

  // A stored override outside the supported set stops the planning, even though a supported
  // language, python, was detected. There is no silent fallback to the detected one.
  RegisteredRepo stale = row;
  stale.language_override = "cobol";
  EXPECT_EQ(vorlan::testing::error_text<UnsupportedLanguageError>(
                [&] { detail::plan_run("app", {}, stale, "c1", "python"); }),
            "'app' has a persisted language override 'cobol' that is no longer supported (expected one of "
            "['java', 'python', 'swift', 'typescript'])");
}

// Starts from a row and options that do suppress SCIP, then breaks one condition at a time. Since
// everything else still holds, each false result can be put down to that single change.
TEST(RunPlan, WatchSuppressionNeedsEveryCondition) {
  RegisteredRepo row;
  row.slug = "app";
  row.language = "typescript";
  row.scip_state = registry::ScipState::FAILED;
  // Matches the default head of the lambda below, so the stored failure belongs to the commit
  // being planned.
  row.scip_failed_at_sha = "c1";
  row.language_override = "typescript";
  row.scheme_override = "S";
  const IndexOptions watch{.watch = true};
  auto suppressed = [](const IndexOptions& o, const std::optional<RegisteredRepo>& r, const char* head = "c1") {
    return detail::plan_run("app", o, r, head, "typescript").scip_suppressed;
  };
  EXPECT_TRUE(suppressed(watch, row));
  // Options that repeat the stored overrides change nothing about the attempt, so the suppression
  // holds. Only differing values lift it, as the python and Other cases further down show.
  EXPECT_TRUE(suppressed({.scheme = "S", .language = "typescript", .watch = true}, row));

  // Works on copies of the row and the watch options, so one case's change cannot leak into the
  // next.
  auto with = [&](auto change) {
    RegisteredRepo r = row;
    IndexOptions o = watch;
    change(r, o);
    return suppressed(o, r);
  };
  EXPECT_FALSE(suppressed({}, row));
  EXPECT_FALSE(suppressed(watch, std::nullopt));
  EXPECT_FALSE(with([](auto& r, auto&) { r.scip_enabled = false; }));
  // The stored language alone decides here: the override still says typescript, and so does the
  // detection.
  EXPECT_FALSE(with([](auto& r, auto&) { r.language = registry::UNKNOWN_LANGUAGE; }));
  for (const char* state : {"available", "disabled", "unsupported"})
    EXPECT_FALSE(with([&](auto& r, auto&) { r.scip_state = registry::StoredScipState::from_text(state); })) << state;
  // A tool that could not be found counts as a failed attempt just as a crash does, so this state
  // also suppresses.
  EXPECT_TRUE(with([](auto& r, auto&) { r.scip_state = registry::ScipState::UNAVAILABLE; }));
  // A new head may have cured the failure: c2 against the recorded c1 allows another attempt.
  EXPECT_FALSE(suppressed(watch, row, "c2"));
  EXPECT_FALSE(with([](auto&, auto& o) { o.scip = true; }));
  EXPECT_FALSE(with([](auto&, auto& o) { o.language = "python"; }));
  EXPECT_FALSE(with([](auto&, auto& o) { o.scheme = "Other"; }));
  // Ties the flag to its effect: a suppressed plan must answer that SCIP is not to be attempted.
  EXPECT_FALSE(detail::plan_run("app", watch, row, "c1", "typescript").attempt_scip());
}

// One outcome feeds the snapshot's state, the registry's stage fields, the final status, the
// reason and the printed lines. Checking them side by side for each kind catches any two that
// drift apart.
TEST(ScipOutcome, EveryDecisionReadsTheOneOutcome) {
  using Kind = detail::ScipOutcome::Kind;
  const detail::RunPlan on{.language = "typescript", .scip_enabled = true, .scip_supported = true};
  detail::RunPlan off = on, unsupported = on, suppressed = on;
  off.scip_enabled = false;
  unsupported.scip_supported = false;
  suppressed.scip_suppressed = true;
  // An earlier failure whose state and reason differ from those of the attempts below. The
  // suppressed case must repeat them, while the failed cases receive the same row and must report
  // their own attempt instead.
  RegisteredRepo row;
  row.scip_state = registry::ScipState::UNAVAILABLE;
  row.scip_failure_reason = "scip not found";
  const ScipAttempt ok{registry::ScipState::AVAILABLE, std::nullopt, std::nullopt, fs::path("/s/index.db")};
  const ScipAttempt failed{registry::ScipState::FAILED, "boom", "boom\nmore", std::nullopt};
  // A tool's line that ends its own sentence.
  const ScipAttempt stopped{registry::ScipState::FAILED, "tsconfig.json not found.", "tsconfig.json not found.",
                            std::nullopt};

  struct Case {
    const char* name;
    detail::ScipOutcome outcome;
    Kind kind;
    std::string facts;
    // Empty means that no stage fields are to be written, so the earlier failure and its commit
    // stay in the row. Suppression depends on this: overwriting them would let the next watch run
    // try again.
    std::optional<registry::ScipStageFields> stage;
    std::string status;  // with no syntax gap
    std::optional<std::string> reason;
    std::vector<std::string> lines;
  };
  // The third argument tells whether navigable positions were found. Without them a successful
  // attempt ends as partial with a warning, though its stage is still available. The reason that
  // already ends in a full stop must not gain a second one in the printed line.
  const std::vector<Case> cases = {
      {"enriched", detail::scip_outcome(on, ok, true, std::nullopt), Kind::Enriched, "available",
       registry::ScipStageFields{.state = "available"}, "indexed", std::nullopt, {}},
      {"enriched without positions", detail::scip_outcome(on, ok, false, std::nullopt), Kind::Enriched,
       "available", registry::ScipStageFields{.state = "available"}, "partial", std::nullopt,
       {"warning: app published with symbols but no navigable positions (chunks/mentions empty) \xe2\x80\x94 "
        "per-file navigation will return no results. Check that the indexer emits occurrence ranges and that "
        "scip is >= v0.9.0."}},
      {"failed", detail::scip_outcome(on, failed, false, row), Kind::Failed, "failed",
       registry::ScipStageFields{.state = "failed", .failure_reason = "boom", .failure_stderr = "boom\nmore",
                                 .failed_at_sha = "c1"},
       "degraded", "boom",
       {"warning: app: SCIP enrichment failed \xe2\x80\x94 boom. The syntax baseline and search were still "
        "published (exit-0 degraded)."}},
      {"failed, reason ending in a full stop", detail::scip_outcome(on, stopped, false, row), Kind::Failed, "failed",
       registry::ScipStageFields{.state = "failed", .failure_reason = "tsconfig.json not found.",
                                 .failure_stderr = "tsconfig.json not found.", .failed_at_sha = "c1"},
       "degraded", "tsconfig.json not found.",
       {"warning: app: SCIP enrichment failed \xe2\x80\x94 tsconfig.json not found. The syntax baseline and search "
        "were still published (exit-0 degraded)."}},
      {"suppressed", detail::scip_outcome(suppressed, std::nullopt, false, row), Kind::Suppressed, "unavailable",
       std::nullopt, "degraded", "scip not found",
       {"note: app: SCIP skipped \xe2\x80\x94 the previous attempt (unavailable) failed at this commit (scip not "
        "found). Syntax and search were refreshed; force a SCIP retry with: vorlan index /r --scip"}},
      {"disabled", detail::scip_outcome(off, std::nullopt, false, row), Kind::Disabled, "disabled",
       registry::ScipStageFields{.state = "disabled"}, "indexed", std::nullopt, {}},
      {"unsupported", detail::scip_outcome(unsupported, std::nullopt, false, row), Kind::Unsupported,
       "unsupported", registry::ScipStageFields{.state = "unsupported"}, "indexed", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.kind, c.kind) << c.name;
    EXPECT_EQ(registry::to_text(c.outcome.state), c.facts) << c.name;
    EXPECT_EQ(detail::scip_stage_fields(c.outcome, "c1"), c.stage) << c.name;
    EXPECT_EQ(registry::to_text(detail::final_status(c.outcome, false)), c.status) << c.name;
    // A syntax gap lowers indexed to partial but does not soften degraded: the disabled case
    // becomes partial, the failed one stays degraded.
    EXPECT_EQ(registry::to_text(detail::final_status(c.outcome, true)), c.status == "degraded" ? "degraded" : "partial")
        << c.name;
    EXPECT_EQ(detail::degraded_reason(c.outcome), c.reason) << c.name;
    // The path /r shows up only in the suppressed case, inside the retry command.
    EXPECT_EQ(detail::closing_lines(c.outcome, "app", "/r"), c.lines) << c.name;
  }
}

// Two guards cover the two directions: one searches all rows for another slug on this path, the
// other looks at this slug's own row for another path. Both must compare resolved paths, since the
// registry may hold a symlink.
TEST_F(RunSettings, GuardsKeepOneSlugPerPathAndOnePathPerSlug) {
  const fs::path a = repo("a"), b = repo("b");
  reg_.upsert("a", a.string(), "python", std::nullopt, "indexed", {});
  // The same slug at the same path is a normal reindex.
  EXPECT_NO_THROW(detail::reject_duplicate_slug_for_path(reg_.list(), "a", a));
  EXPECT_NO_THROW(detail::reject_slug_bound_to_another_path(reg_.get("a"), "a", a));

  // Another slug registered through a symlink to the same directory.
  fs::create_directory_symlink(a, dir_.path() / "link-to-a");
  reg_.upsert("other", (dir_.path() / "link-to-a").string(), "python", std::nullopt, "indexed", {});
  try {
    // The list now holds both a and other for this directory. The run's own slug is passed over
    // and the other one is named.
    detail::reject_duplicate_slug_for_path(reg_.list(), "a", a);
    FAIL() << "accepted a second slug";
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), a.string() + " is already indexed as 'other'. One slug per repo \xe2\x80\x94 run "
                                                  "`vorlan forget other` first, or reindex that slug instead.");
  }
  try {
    // Directory a still exists, so binding its slug to b would take it from a live repository. The
    // moved case below differs just in that its registered path is gone.
    detail::reject_slug_bound_to_another_path(reg_.get("a"), "a", b);
    FAIL() << "accepted a second path";
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), "slug 'a' is already bound to " + a.string() + ", not " + b.string() +
                                         ". Index this repo under a different name with `vorlan index " +
                                         b.string() + " --slug <name>`, or run `vorlan forget a` first.");
  }
  // A registered symlink resolving to the run's path is the same repository.
  EXPECT_NO_THROW(detail::reject_slug_bound_to_another_path(reg_.get("other"), "other", a));
  // A registered path that is gone means the repository moved.
  reg_.upsert("moved", (dir_.path() / "gone").string(), "python", std::nullopt, "indexed", {});
  EXPECT_NO_THROW(detail::reject_slug_bound_to_another_path(reg_.get("moved"), "moved", b));
}

// A registered row for the path beats the name derived from the directory, however the path is
// spelled. With no row, dir-b simply yields dir-b.
TEST_F(RunSettings, SlugResolutionPrefersTheRegisteredSlug) {
  const fs::path a = repo("dir-a"), b = repo("dir-b");
  reg_.upsert("custom", a.string(), "python", std::nullopt, "indexed", {});
  EXPECT_EQ(resolve_slug_for_path(reg_, a.string() + "/"), "custom");
  // Passing through b works because that directory was created above; the dots resolve to dir-a
  // before the lookup.
  EXPECT_EQ(resolve_slug_for_path(reg_, b / ".." / "dir-a"), "custom");
  EXPECT_EQ(resolve_slug_for_path(reg_, b), "dir-b");
  // An unregistered path whose derived slug is bound to another existing path.
  reg_.forget("custom");
  reg_.upsert("dir-c", a.string(), "python", std::nullopt, "indexed", {});
  // The new directory derives dir-c, which the row already binds to the existing dir-a. Resolution
  // throws rather than returning a slug that belongs to another repository.
  EXPECT_THROW(resolve_slug_for_path(reg_, repo("dir-c")), IndexingError);
}

// The second argument stands in when the text has no line with visible characters, so a recorded
// reason is not blank. Leading spaces of the chosen line are kept.
TEST(FailureRecording, ReasonIsTheFirstNonBlankLineUnstripped) {
  EXPECT_EQ(detail::failure_reason("\n   \n  second line\nthird", "X"), "  second line");
  EXPECT_EQ(detail::failure_reason("", "SqliteError"), "SqliteError");
  EXPECT_EQ(detail::failure_reason(" \n\t", "IndexingError"), "IndexingError");
}

TEST(FailureRecording, AFailingWriteOnlyWarns) {
  vorlan::TempDir dir{"vorlan-settings-test-"};
  // A registry below a regular file cannot be created.
  vorlan::testing::put_file(dir.path() / "file", "x");
  // Constructing the registry must succeed even with this impossible path; the failure is expected
  // to surface at the write below.
  Registry reg(dir.path() / "file" / "registry.db");
  std::vector<std::string> lines;
  // The recorder runs while another failure is being reported, so an exception from it would hide
  // the original one. It sends a warning to the sink instead.
  EXPECT_NO_THROW(detail::record_failure_best_effort(reg, "app", "/p", "python", "why", "why\nmore",
                                                     [&](const std::string& l) { lines.push_back(l); }));
  // Asserted rather than expected, because the next line reads the first element.
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = lines[0];
  // Only the start and the end of the warning are fixed; the text between them carries the cause
  // of the failed write.
  EXPECT_EQ(line.rfind("warning: recording the failed run for app also failed \xe2\x80\x94 ", 0), 0u) << line;
  EXPECT_NE(line.find("; the original failure (why) is still raised and reported, but the registry row was not "
                      "updated."),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace vorlan::indexer
