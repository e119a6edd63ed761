// The index run called in-process, for what the command line cannot reach:
// watch-triggered runs and the data-root option.
#include "vorlan/indexer/index_run.hpp"
#include "vorlan/indexer/toolchain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::indexer {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;

// Collects the lines a run sends to its sink, each with a line end.
class CaptureLines {
 public:
  LineSink sink() {
    return [this](const std::string& line) { text_ += line + "\n"; };
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Puts the built tools first on PATH for a scope.
class ScopedPath {
 public:
  ScopedPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string value = std::string(VORLAN_BINARY_DIR) + "/bin:" + (old_.empty() ? "/usr/bin:/bin" : old_);
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(IndexRun, WatchRunSkipsScipThatAlreadyFailedAtThisCommit) {
  vorlan::TempDir data{"vorlan-run-data-"};
  ScopedPath path;
  vorlan::testing::FakePrograms fakes;
  fakes.exits("scip-typescript", 2, "", "indexer crashed\n");

  GitRepo repo;
  repo.write("src/a.ts", "export function f(): number { return 1; }\n");
  repo.commit_all("one");
  const IndexOptions base{.slug = "app", .root = data.path(), .semantic = false};

  std::string first_err;
  {
    CaptureLines cap;
    EXPECT_EQ(index_repo(repo.path(), base, cap.sink()), "app");
    first_err = cap.text();
  }
  registry::Registry reg(data.path() / "registry.db");
  auto row = reg.get("app");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->scip_state, "failed");
  const std::string reason = row->scip_failure_reason.value_or("");
  EXPECT_EQ(first_err.rfind("warning: app: SCIP enrichment failed", 0), 0u) << first_err;
  EXPECT_NE(row->scip_failure_stderr.value_or("").find("indexer crashed"), std::string::npos);
  EXPECT_EQ(fakes.calls("scip-typescript").size(), 1u);

  IndexOptions watch = base;
  watch.watch = true;
  {
    CaptureLines cap;
    EXPECT_EQ(index_repo(repo.path(), watch, cap.sink()), "app");
    EXPECT_EQ(cap.text(), "note: app: SCIP skipped \xe2\x80\x94 the previous attempt (failed) failed at this commit (" +
                              reason +
                              "). Syntax and search were refreshed; force a SCIP retry with: vorlan index " +
                              fs::canonical(repo.path()).string() + " --scip\n");
  }
  EXPECT_EQ(fakes.calls("scip-typescript").size(), 1u) << "the indexer was started again";
  row = reg.get("app");
  EXPECT_EQ(row->status, "degraded");
  EXPECT_EQ(row->status_reason, reason);
  EXPECT_EQ(row->scip_state, "failed");  // no stage fields written, the failed ones stay
  {
    const fs::path dir = config::index_dir("app", data.path());
    sqlite::Connection c(dir / read_file(dir / "current"), sqlite::OpenMode::ReadOnly);
    auto st = c.prepare("SELECT scip_state FROM vorlan_snapshot");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "failed");
  }

  // An explicit --scip retries even in a watch run; so does a new commit.
  IndexOptions retry = watch;
  retry.scip = true;
  {
    CaptureLines cap;
    index_repo(repo.path(), retry, cap.sink());
    EXPECT_EQ(cap.text().rfind("warning: app: SCIP enrichment failed", 0), 0u) << cap.text();
  }
  EXPECT_EQ(fakes.calls("scip-typescript").size(), 2u);
  repo.write("src/b.ts", "export const b = 2;\n");
  repo.commit_all("two");
  {
    CaptureLines cap;
    index_repo(repo.path(), watch, cap.sink());
    EXPECT_EQ(cap.text().rfind("warning: app: SCIP enrichment failed", 0), 0u) << cap.text();
  }
  EXPECT_EQ(fakes.calls("scip-typescript").size(), 3u);
}

// A shell-script repository indexed once as "app" into a fresh data root, the
// built tools first on PATH.
class IndexedOnce : public ::testing::Test {
 protected:
  IndexedOnce() {
    repo.write("run.sh", "go() { :; }\n");
    repo.commit_all("one");
    CaptureLines cap;
    index_repo(repo.path(), opts, cap.sink());
  }

  vorlan::TempDir data{"vorlan-run-data-"};
  ScopedPath path_;
  GitRepo repo;
  const IndexOptions opts{.slug = "app", .root = data.path(), .semantic = false};
};

TEST_F(IndexedOnce, FailedRetirementOnlyWarns) {
  // A directory under a snapshot's name cannot be unlinked.
  const fs::path dir = config::index_dir("app", data.path());
  put_file(dir / "index-0-stuck.db" / "inside", "x");
  CaptureLines cap;
  EXPECT_EQ(index_repo(repo.path(), opts, cap.sink()), "app");
  const std::string err = cap.text();
  EXPECT_EQ(err.rfind("warning: retiring superseded snapshots for app failed \xe2\x80\x94 ", 0), 0u) << err;
  EXPECT_NE(err.find(". The new snapshot is live and recorded; the next successful index cleans them up.\n"),
            std::string::npos);
  registry::Registry reg(data.path() / "registry.db");
  EXPECT_EQ(reg.get("app")->status, "indexed");
}

TEST_F(IndexedOnce, FailedRecordAfterTheFlipSaysTheSnapshotIsLive) {
  const fs::path dir = config::index_dir("app", data.path());
  const std::string first = read_file(dir / "current");
  {
    // The final record of the next run fails; recording the failure still works.
    sqlite::Connection c(data.path() / "registry.db", sqlite::OpenMode::ReadWrite);
    c.exec("CREATE TRIGGER refuse_final BEFORE UPDATE ON repos WHEN NEW.status = 'indexed' "
           "BEGIN SELECT RAISE(ABORT, 'registry refused the record'); END");
  }
  std::string message;
  {
    CaptureLines cap;
    try {
      index_repo(repo.path(), opts, cap.sink());
      FAIL() << "the run succeeded";
    } catch (const IndexingError& e) {
      message = e.what();
      EXPECT_TRUE(e.cause());
    }
    EXPECT_EQ(cap.text(), "");
  }
  const std::string live = read_file(dir / "current");
  EXPECT_NE(live, first);
  EXPECT_TRUE(fs::exists(dir / first));  // no retirement after a failed record
  const std::string reason = message.substr(0, message.find(" \xe2\x80\x94 "));
  EXPECT_NE(reason.find("registry refused the record"), std::string::npos) << message;
  EXPECT_EQ(message, reason + " \xe2\x80\x94 the navigation snapshot is already live (" + live +
                         "); recording its registry state failed");
  registry::Registry reg(data.path() / "registry.db");
  auto row = reg.get("app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->status_reason, message);
  EXPECT_NE(row->status_stderr.value_or("").find("registry refused the record"), std::string::npos);
  EXPECT_EQ(row->status_stderr.value_or("").find("already live"), std::string::npos);
}

// A failure the system did not raise itself (a library's "stoll") is
// reported and recorded with what was being done.
TEST_F(IndexedOnce, ForeignFailuresSayWhatWasBeingDone) {
  vorlan::testing::FakePrograms fakes;
  fakes.on("zoekt-git-index", [](const std::vector<std::string>&, const ProcessOptions&) -> ProcessResult {
    throw std::out_of_range("stoll");
  });
  const std::string expected = "indexing app failed unexpectedly: stoll";
  EXPECT_EQ(vorlan::testing::error_text<IndexingError>([&] { index_repo(repo.path(), opts); }), expected);
  registry::Registry reg(data.path() / "registry.db");
  EXPECT_EQ(reg.get("app")->status_reason, expected);
}

// Every row `sql` returns from the live snapshot of `slug`.
std::vector<std::vector<sqlite::Value>> live_rows(const fs::path& root, const std::string& slug,
                                                  const std::string& sql) {
  const fs::path dir = config::index_dir(slug, root);
  sqlite::Connection c(dir / read_file(dir / "current"), sqlite::OpenMode::ReadOnly);
  return vorlan::testing::query_rows(c, sql);
}

// A run of a registered repository whose row a removal took away before the
// run held the lock stops, instead of registering the repository again;
// nothing of it is recorded or published.
TEST(IndexRun, ARegisteredRunWhoseRowIsGoneStops) {
  vorlan::TempDir data{"vorlan-run-data-"};
  ScopedPath path;
  GitRepo repo;
  repo.write("a.c", "int a;\n");
  repo.commit_all("one");
  const IndexOptions registered{.slug = "app", .root = data.path(), .scip = false, .semantic = false,
                                .registered = true};
  EXPECT_EQ(vorlan::testing::error_text<IndexingError>([&] { index_repo(repo.path(), registered); }),
            "no such repo: app");
  EXPECT_FALSE(registry::Registry(data.path() / "registry.db").get("app"));
  EXPECT_FALSE(fs::exists(config::index_dir("app", data.path())));

  // With its row in place the same run goes through.
  registry::Registry(data.path() / "registry.db")
      .upsert("app", fs::canonical(repo.path()).string(), "unknown", std::nullopt, registry::Status::INDEXED);
  EXPECT_EQ(index_repo(repo.path(), registered), "app");
  EXPECT_EQ(registry::Registry(data.path() / "registry.db").get("app")->status, "indexed");
}

// The reindexes that start from the live snapshot (nothing changed, a few
// files changed) publish what a first index of the same tree publishes: the
// same rows, schema, facts (but the run's own identity) and lines.
TEST(IndexRun, ReindexesPublishWhatAFirstIndexPublishes) {
  ScopedPath path;
  GitRepo repo;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    repo.write("py/m" + n + ".py", "class C" + n + ":\n    def f(self):\n        return " + n + "\n");
    repo.write("c/f" + n + ".c", "static int g" + n + "(void) { return " + n + "; }\nstruct s" + n + " { int a; };\n");
  }
  repo.write("notes.txt", "not source\n");
  repo.write("big.py", std::string(1048577, '#'));
  repo.commit_all("one");
  // Past the capture's settling time, so that the first run records the
  // files' stamps and the next reads none of them again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  vorlan::TempDir live{"vorlan-run-live-"};
  const IndexOptions opts{.slug = "app", .root = live.path(), .scip = false, .semantic = false};
  auto same_as_first_index = [&](const std::string& label) {
    SCOPED_TRACE(label);
    CaptureLines again;
    index_repo(repo.path(), opts, again.sink());
    vorlan::TempDir fresh{"vorlan-run-fresh-"};
    CaptureLines first;
    index_repo(repo.path(), {.slug = "app", .root = fresh.path(), .scip = false, .semantic = false}, first.sink());
    EXPECT_EQ(again.text(), first.text());
    for (const char* sql : {"SELECT * FROM syntax_files ORDER BY file_path", "SELECT * FROM syntax_symbols ORDER BY symbol",
                            "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
                            "SELECT format_version, commit_sha, source_hash, scip_state, scip_outlines, "
                            "scip_definitions, scip_references, scip_calls, scip_types, syntax_counts "
                            "FROM vorlan_snapshot"}) {
      auto a = live_rows(live.path(), "app", sql), b = live_rows(fresh.path(), "app", sql);
      EXPECT_GT(a.size(), 0u) << sql;
      EXPECT_TRUE(a == b) << sql << ": " << a.size() << " rows against " << b.size();
    }
  };
  index_repo(repo.path(), opts);
  same_as_first_index("nothing changed");
  repo.write("c/f3.c", "static int changed(void) { return 3; }\n");
  repo.write("py/new.py", "def added():\n    pass\n");
  fs::remove(repo.path() / "py/m7.py");
  repo.commit_all("two");
  same_as_first_index("a few files changed");
  repo.write("py/m4.py", "def uncommitted():\n    pass\n");  // the work tree counts, not the commit
  same_as_first_index("one file edited");
}

}  // namespace
}  // namespace vorlan::indexer
