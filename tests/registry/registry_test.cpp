#include "vorlan/registry/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/sqlite.hpp"

namespace fs = std::filesystem;

namespace vorlan::registry {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  vorlan::TempDir dir_{"vorlan-registry-test-"};
  fs::path db() const { return dir_.path() / "data" / "registry.db"; }
};

TEST_F(RegistryTest, MissingFileReadsEmptyAndIsNotCreatedByReads) {
  Registry r(db());
  EXPECT_TRUE(r.list().empty());
  EXPECT_FALSE(r.get("x").has_value());
  EXPECT_FALSE(r.forget("x"));
  r.close();
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(RegistryTest, UpsertWritesChoicesAndKeepsStageFieldsWhenNoneGiven) {
  {
    Registry r(db());
    r.upsert("app", "/src/app", "typescript", std::nullopt, INDEXING_STATUS,
             {.scheme_override = "App", .semantic_include = {"gen/", "b"}, .language_override = "typescript",
              .scip_enabled = false});
    r.close();
  }
  Registry r(db());
  auto row = r.get("app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "/src/app");
  EXPECT_EQ(row->status, "indexing");
  EXPECT_FALSE(row->commit_sha);
  EXPECT_FALSE(row->scip_enabled);
  EXPECT_EQ(row->scheme_override, "App");
  EXPECT_EQ(row->language_override, "typescript");
  EXPECT_EQ(row->semantic_include, (std::vector<std::string>{"gen/", "b"}));
  EXPECT_FALSE(row->last_indexed.empty());
  EXPECT_FALSE(row->semantic_declined);

  ScipStageFields failed{.state = "failed", .failure_reason = "boom", .failure_stderr = "boom\nmore",
                         .failed_at_sha = "abc"};
  r.upsert("app", "/moved/app", "typescript", "abc", DEGRADED_STATUS,
           {.status_reason = "boom", .scip_stage = failed});
  row = r.get("app");
  EXPECT_EQ(row->path, "/moved/app");
  EXPECT_EQ(row->commit_sha, "abc");
  EXPECT_EQ(row->status_reason, "boom");
  EXPECT_EQ(row->scip_state, "failed");
  EXPECT_EQ(row->scip_failure_stderr, "boom\nmore");
  EXPECT_EQ(row->scip_failed_at_sha, "abc");
  EXPECT_TRUE(row->semantic_include.empty());  // an explicit empty list replaces the stored one

  // A run that writes no stage record keeps the failed attempt on record.
  r.upsert("app", "/moved/app", "typescript", "abc", DEGRADED_STATUS, {.status_reason = "boom"});
  EXPECT_EQ(r.get("app")->scip_state, "failed");
  EXPECT_EQ(r.get("app")->scip_failure_reason, "boom");
  // A stage record replaces every stage field, unset ones included.
  r.upsert("app", "/moved/app", "typescript", "def", INDEXED_STATUS, {.scip_stage = ScipStageFields{.state = "available"}});
  row = r.get("app");
  EXPECT_EQ(row->scip_state, "available");
  EXPECT_FALSE(row->scip_failure_reason);
  EXPECT_FALSE(row->scip_failed_at_sha);
  EXPECT_FALSE(row->status_reason);

  // A degraded row names its SCIP state as the origin; an empty state reads
  // as none rather than leaving the text dangling.
  r.upsert("app", "/moved/app", "typescript", "def", DEGRADED_STATUS,
           {.scip_stage = ScipStageFields{.state = "unavailable"}});
  EXPECT_EQ(origin_of(*r.get("app")), "SCIP enrichment unavailable");
  r.upsert("app", "/moved/app", "typescript", "def", DEGRADED_STATUS, {.scip_stage = ScipStageFields{.state = ""}});
  EXPECT_EQ(origin_of(*r.get("app")), "SCIP enrichment failed");
}

TEST_F(RegistryTest, FailureIsRecordedThenClearedByTheNextUpsert) {
  Registry r(db());
  // A run may fail before its first upsert: the row is created.
  r.record_failure("new", "/p/new", UNKNOWN_LANGUAGE, ORIGIN_FAILED_HARD, "why", "why\ntrace");
  auto row = r.get("new");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->status_origin, ORIGIN_FAILED_HARD);
  EXPECT_EQ(row->status_reason, "why");
  EXPECT_EQ(row->status_stderr, "why\ntrace");
  EXPECT_TRUE(row->scip_enabled);
  EXPECT_FALSE(row->last_indexed.empty());
  EXPECT_TRUE(recovery_for(*row).has_value());
  EXPECT_EQ(origin_of(*row), "index run failed");

  r.upsert("new", "/p/new", "python", "c1", INDEXED_STATUS, {.scheme_override = "S"});
  r.record_failure("new", "/p/new", "python", ORIGIN_FAILED_HARD, "again", "again");
  row = r.get("new");
  EXPECT_EQ(row->commit_sha, "c1");          // a failure keeps the last publication's commit
  EXPECT_EQ(row->scheme_override, "S");      // and the persisted choices

  std::string before = row->last_indexed;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  r.upsert("new", "/p/new", "python", "c2", INDEXED_STATUS, {});
  row = r.get("new");
  EXPECT_EQ(row->status, "indexed");
  EXPECT_FALSE(row->status_reason);
  EXPECT_FALSE(row->status_origin);
  EXPECT_FALSE(row->status_stderr);
  EXPECT_GT(row->last_indexed, before);
  EXPECT_FALSE(recovery_for(*row).has_value());
}

// Each hint names a step that works: set-up installs the converter and the
// TypeScript and Python indexers but not the Java and Swift ones, and a row a
// removal left behind is finished by removing it again.
TEST(Recovery, HintsNameAStepThatWorks) {
  auto row = [](std::string language, std::string status, std::optional<std::string> scip_state,
                std::optional<std::string> origin = std::nullopt) {
    RegisteredRepo r;
    r.slug = "app";
    r.path = "/src/app";
    r.language = std::move(language);
    r.status = StoredStatus::from_text(status);
    if (scip_state) r.scip_state = StoredScipState::from_text(*scip_state);
    r.status_origin = std::move(origin);
    return r;
  };
  const struct {
    RegisteredRepo row;
    std::optional<std::string> hint;
    std::string origin;
  } cases[] = {
      {row("python", "degraded", "unavailable"),
       "install the missing SCIP tools with setup.sh, then run: vorlan index /src/app --scip",
       "SCIP enrichment unavailable"},
      {row("java", "degraded", "unavailable"),
       "install the missing SCIP tools (setup.sh installs scip; scip-java comes from its own releases), then run: "
       "vorlan index /src/app --scip",
       "SCIP enrichment unavailable"},
      {row("swift", "degraded", "unavailable"),
       "install the missing SCIP tools (setup.sh installs scip; scip-swift comes from its own releases), then run: "
       "vorlan index /src/app --scip",
       "SCIP enrichment unavailable"},
      {row("java", "degraded", "failed"), "fix the SCIP failure, then run: vorlan index /src/app --scip",
       "SCIP enrichment failed"},
      {row("python", "failed", std::nullopt, std::string(ORIGIN_FAILED_HARD)),
       "fix the cause above, then run: vorlan reindex app", "index run failed"},
      {row("python", "failed", std::nullopt, std::string(ORIGIN_REMOVAL)),
       "finish the removal with: vorlan forget app", "removal did not finish"},
      {row("python", "indexed", "available"), std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery_for(c.row), c.hint) << c.row.language << " " << c.row.status;
    EXPECT_EQ(origin_of(c.row), c.origin) << c.row.language << " " << c.row.status;
  }
}

TEST_F(RegistryTest, MarksListAndForget) {
  Registry r(db());
  r.upsert("b", "/b", "python", "1", INDEXED_STATUS, {});
  r.upsert("a", "/a", "python", "1", INDEXED_STATUS, {});
  r.mark_tracked_files("a", 42);
  r.mark_semantic_indexed("a");
  r.set_semantic_declined("b", true);
  auto rows = r.list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].slug, "a");
  EXPECT_EQ(rows[0].tracked_files, 42);
  EXPECT_TRUE(rows[0].semantic_indexed_at);
  EXPECT_TRUE(rows[1].semantic_declined);
  // A later upsert keeps the marks that only their own calls change.
  r.upsert("a", "/a", "python", "2", INDEXED_STATUS, {});
  EXPECT_TRUE(r.get("a")->semantic_indexed_at);
  EXPECT_TRUE(r.forget("a"));
  EXPECT_FALSE(r.forget("a"));
  EXPECT_EQ(r.list().size(), 1u);
}

TEST_F(RegistryTest, ReadersNeverHoldUpAWriter) {
  Registry(db()).upsert("a", "/a", "python", "1", INDEXED_STATUS, {});
  auto count = [](sqlite::Connection& c) {
    sqlite::Statement st = c.prepare("SELECT count(*) FROM repos");
    st.step();
    return st.column_int(0);
  };
  // A reader in the middle of a read, as the dashboard is almost all the time.
  sqlite::Connection reader(db(), sqlite::OpenMode::ReadOnly);
  sqlite::Statement rows = reader.prepare("SELECT slug FROM repos");
  ASSERT_TRUE(rows.step());
  {
    Registry writer(db());
    writer.upsert("b", "/b", "python", "1", INDEXED_STATUS, {});
    writer.exclusive([&] { writer.upsert("c", "/c", "python", "1", INDEXING_STATUS, {}); });
    // The graph view's read-only opening by plain path sees what was
    // written, while a writer has the file open and after every one is closed.
    sqlite::Connection plain(db(), sqlite::OpenMode::ReadOnly);
    EXPECT_EQ(count(plain), 3);
  }
  rows = {};
  reader.close();
  sqlite::Connection plain(db(), sqlite::OpenMode::ReadOnly);
  EXPECT_EQ(count(plain), 3);
}

TEST(RegistryVocabulary, EnumsMeetTheStoredTextsOnlyAtTheEdge) {
  EXPECT_EQ(to_text(Status::INDEXING), INDEXING_STATUS);
  EXPECT_EQ(to_text(Status::DEGRADED), DEGRADED_STATUS);
  for (ScipState s : {ScipState::AVAILABLE, ScipState::FAILED, ScipState::UNAVAILABLE, ScipState::DISABLED,
                      ScipState::UNSUPPORTED})
    EXPECT_EQ(scip_state_from_text(to_text(s)), s) << to_text(s);
  for (const char* other : {"", "legacy", "Failed"}) EXPECT_EQ(scip_state_from_text(other), std::nullopt) << other;
  for (Status s : {Status::INDEXING, Status::INDEXED, Status::PARTIAL, Status::DEGRADED, Status::FAILED})
    EXPECT_EQ(status_from_text(to_text(s)), s) << to_text(s);
  // A row an older release wrote reads back as no known status and keeps its text.
  RegisteredRepo old_row{
      .slug = "d", .path = "/srv/d", .language = "unknown", .status = StoredStatus::from_text("search-only")};
  EXPECT_EQ(old_row.status.member(), std::nullopt);
  EXPECT_EQ(old_row.status.text(), "search-only");
  EXPECT_EQ(old_row.scip_state, std::nullopt);
  old_row.scip_state = StoredScipState::from_text("unavailable");
  EXPECT_EQ(old_row.scip_state->member(), ScipState::UNAVAILABLE);
  EXPECT_EQ(old_row.scip_state->text(), "unavailable");
}

}  // namespace
}  // namespace vorlan::registry
