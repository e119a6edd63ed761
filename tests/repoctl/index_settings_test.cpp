/*
 * Checks how an index run settles its settings and identity before it works, and how it reports a
 * failure. Explicit values are weighed against the row a registry holds for the slug, and built-in
 * defaults serve slugs with no row. The same stored row decides whether a watch run skips SCIP,
 * and whether a slug and a path may be paired. Tests on the fixture get a fresh registry in a
 * temporary directory, so they fill it through upsert first; the suppression test works on a plain
 * row without a database.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/repoctl/index_run.hpp"
#include "vorlan/repoctl/toolchain.hpp"

namespace vorlan::repoctl {
namespace {

using registry::RegisteredRepo;
using registry::Registry;
using registry::UpsertOptions;

// Member order matters: `reg_` takes its path from `dir_`, so it must be built after it, and it is
// destroyed before it.
class RunSettings : public ::testing::Test {
 protected:
  vorlan::TempDir dir_{"vorlan-settings-test-"};
  Registry reg_{dir_.path() / "registry.db"};
  // Creates the directory first because canonical() fails on a path that does not exist. The
  // resolved form matters where messages are compared with it letter for letter.
  fs::path repo(const std::string& name) {
    fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }
};

TEST_F(RunSettings, ResolversPreferExplicitValuesAndDefaultForNewRepos) {
  using namespace detail;
  // With no row and no explicit value, SCIP is on and the other three settings are unset or empty.
  EXPECT_TRUE(resolve_scip_enabled(reg_, "new", std::nullopt));
  EXPECT_FALSE(resolve_scheme(reg_, "new", std::nullopt));
  EXPECT_FALSE(resolve_language(reg_, "new", std::nullopt));
  EXPECT_TRUE(resolve_semantic_include(reg_, "new", std::nullopt).empty());

  reg_.upsert("app", "/a", "python", std::nullopt, "indexed",
              {.scheme_override = "S", .semantic_include = {"gen/"}, .language_override = "python", .scip_enabled = true});
  // An explicit false must beat the stored true, so the resolver has to ask whether a value was
  // given, not whether it is true.
  EXPECT_FALSE(resolve_scip_enabled(reg_, "app", false));
  EXPECT_TRUE(resolve_scip_enabled(reg_, "app", std::nullopt));
  EXPECT_EQ(resolve_scheme(reg_, "app", std::nullopt), "S");
  EXPECT_EQ(resolve_scheme(reg_, "app", "T"), "T");
  EXPECT_EQ(resolve_language(reg_, "app", std::nullopt), "python");
  EXPECT_EQ(resolve_semantic_include(reg_, "app", std::nullopt), (std::vector<std::string>{"gen/"}));
  // An empty list that was given differs from nullopt: it clears the stored "gen/", while nullopt
  // on the line above keeps it.
  EXPECT_TRUE(resolve_semantic_include(reg_, "app", std::vector<std::string>{}).empty());
}

// Starts from a row and a query that meet every condition, then breaks one at a time, so each
// failed expectation points to a single condition.
TEST(ScipSuppression, EveryConditionIsNeeded) {
  RegisteredRepo row;
  row.slug = "app";
  row.language = "typescript";
  row.scip_state = "failed";
  row.scip_failed_at_sha = "c1";
  row.language_override = "typescript";
  row.scheme_override = "S";
  // `head` equals the row's `scip_failed_at_sha`: the commit being indexed is the one on which
  // SCIP already failed.
  const detail::SuppressionQuery base{.watch = true, .scip_enabled = true, .explicit_scip = std::nullopt,
                                      .language = std::nullopt, .scheme = std::nullopt, .head = "c1"};
  EXPECT_TRUE(detail::scip_suppressed(row, base));
  // Explicit values equal to the stored overrides change nothing that could make SCIP succeed, so
  // they still suppress it, as does an explicit no to SCIP.
  EXPECT_TRUE(detail::scip_suppressed(row, {.watch = true, .scip_enabled = true, .explicit_scip = false,
                                            .language = "typescript", .scheme = "S", .head = "c1"}));

  // Works on copies, so one change cannot leak into the next check.
  auto with = [&](auto change) {
    RegisteredRepo r = row;
    detail::SuppressionQuery q = base;
    change(r, q);
    return detail::scip_suppressed(r, q);
  };
  EXPECT_FALSE(with([](auto&, auto& q) { q.watch = false; }));
  EXPECT_FALSE(detail::scip_suppressed(std::nullopt, base));
  EXPECT_FALSE(with([](auto&, auto& q) { q.scip_enabled = false; }));
  EXPECT_FALSE(with([](auto& r, auto&) { r.language = registry::UNKNOWN_LANGUAGE; }));
  for (const char* state : {"available", "disabled", "unsupported"})
    EXPECT_FALSE(with([&](auto& r, auto&) { r.scip_state = state; })) << state;
  // A missing tool counts like a failure: the same commit would end the same way.
  EXPECT_TRUE(with([](auto& r, auto&) { r.scip_state = "unavailable"; }));
  // A new commit may fix the cause, so the attempt is made again.
  EXPECT_FALSE(with([](auto&, auto& q) { q.head = "c2"; }));
  EXPECT_FALSE(with([](auto&, auto& q) { q.explicit_scip = true; }));
  EXPECT_FALSE(with([](auto&, auto& q) { q.language = "python"; }));
  EXPECT_FALSE(with([](auto&, auto& q) { q.scheme = "Other"; }));
}

TEST_F(RunSettings, GuardsKeepOneSlugPerPathAndOnePathPerSlug) {
  const fs::path a = repo("a"), b = repo("b");
  reg_.upsert("a", a.string(), "python", std::nullopt, "indexed", {});
  // The same slug at the same path is a normal reindex.
  EXPECT_NO_THROW(detail::reject_duplicate_slug_for_path(reg_, "a", a));
  EXPECT_NO_THROW(detail::reject_slug_bound_to_another_path(reg_, "a", a));

  // Another slug registered through a symlink to the same directory.
  fs::create_directory_symlink(a, dir_.path() / "link-to-a");
  // Stored as the link's text, which differs from `a`; a guard comparing plain strings would miss
  // that both name one directory.
  reg_.upsert("other", (dir_.path() / "link-to-a").string(), "python", std::nullopt, "indexed", {});
  // Caught by hand rather than with EXPECT_THROW because the wording, including the suggested
  // command, is checked too.
  try {
    detail::reject_duplicate_slug_for_path(reg_, "a", a);
    FAIL() << "accepted a second slug";
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), a.string() + " is already indexed as 'other'. One slug per repo \xe2\x80\x94 run "
                                                  "`vorlan forget other` first, or reindex that slug instead.");
  }
  try {
    // The refusal depends on directory `a` still existing; the "moved" case below shows the
    // opposite.
    detail::reject_slug_bound_to_another_path(reg_, "a", b);
    FAIL() << "accepted a second path";
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), "slug 'a' is already bound to " + a.string() + ", not " + b.string() +
                                         ". Index this repo under a different name with `vorlan index " +
                                         b.string() + " --slug <name>`, or run `vorlan forget a` first.");
  }
  // A registered symlink resolving to the run's path is the same repository.
  EXPECT_NO_THROW(detail::reject_slug_bound_to_another_path(reg_, "other", a));
  // A registered path that is gone means the repository moved.
  reg_.upsert("moved", (dir_.path() / "gone").string(), "python", std::nullopt, "indexed", {});
  EXPECT_NO_THROW(detail::reject_slug_bound_to_another_path(reg_, "moved", b));
}

TEST_F(RunSettings, SlugResolutionPrefersTheRegisteredSlug) {
  const fs::path a = repo("dir-a"), b = repo("dir-b");
  reg_.upsert("custom", a.string(), "python", std::nullopt, "indexed", {});
  // Neither a trailing slash nor a `..` may hide the registration, or the run would fall back to
  // the slug "dir-a".
  EXPECT_EQ(resolve_slug_for_path(reg_, a.string() + "/"), "custom");
  EXPECT_EQ(resolve_slug_for_path(reg_, b / ".." / "dir-a"), "custom");
  // Without a registration the slug is the directory's name.
  EXPECT_EQ(resolve_slug_for_path(reg_, b), "dir-b");
  // An unregistered path whose derived slug is bound to another existing path.
  reg_.forget("custom");
  reg_.upsert("dir-c", a.string(), "python", std::nullopt, "indexed", {});
  // The new directory yields the slug "dir-c", which already belongs to the existing dir-a, so
  // resolution throws rather than rebind it.
  EXPECT_THROW(resolve_slug_for_path(reg_, repo("dir-c")), IndexingError);
}

TEST(FailureRecording, ReasonIsTheFirstNonBlankLineUnstripped) {
  // Blank lines are skipped but the chosen line keeps its indentation. The second argument is the
  // fallback when no line has text, as in the two cases below.
  EXPECT_EQ(detail::failure_reason("\n   \n  second line\nthird", "X"), "  second line");
  EXPECT_EQ(detail::failure_reason("", "SqliteError"), "SqliteError");
  EXPECT_EQ(detail::failure_reason(" \n\t", "IndexingError"), "IndexingError");
}

TEST(FailureRecording, AFailingWriteOnlyWarns) {
  vorlan::TempDir dir{"vorlan-settings-test-"};
  // A registry below a regular file cannot be created.
  vorlan::testing::put_file(dir.path() / "file", "x");
  // Construction stands outside the no-throw check, so the failure is expected only from the write
  // below.
  Registry reg(dir.path() / "file" / "registry.db");
  std::ostringstream captured;
  auto* old = std::cerr.rdbuf(captured.rdbuf());
  EXPECT_NO_THROW(detail::record_failure_best_effort(reg, "app", "/p", "python", "why", "why\nmore"));
  // Restored before any assertion, and before `captured` is destroyed, since std::cerr would
  // otherwise keep a dangling buffer.
  std::cerr.rdbuf(old);
  const std::string line = captured.str();
  // rfind with position 0 can match only at the start, so this is a prefix test. The cause in
  // between is left unchecked.
  EXPECT_EQ(line.rfind("warning: recording the failed run for app also failed \xe2\x80\x94 ", 0), 0u) << line;
  EXPECT_NE(line.find("; the original failure (why) is still raised and reported, but the registry row was not "
                      "updated.\n"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace vorlan::repoctl
