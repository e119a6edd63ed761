// Removal of a repository: what goes, what stays, and the three refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/graph/graph.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/indexer/forget.hpp"

namespace vorlan::indexer {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using vorlan::testing::GitRepo;
using vorlan::testing::Immutable;
using vorlan::testing::put_file;

// Every file the system derives from one repository, planted by hand so that
// each can be checked after a removal.
struct Derived {
  fs::path index_dir, shard, tmp_shard, lance, swift, stamps, launch, log, lock;

  std::vector<fs::path> all() const { return {index_dir, shard, tmp_shard, lance, swift, stamps, launch, log}; }
};

class ForgetRepo : public ::testing::Test {
 protected:
  ForgetRepo() : env_("VORLAN_DATA_DIR", data_.path().string()) {}

  static void register_repo(const std::string& slug, const fs::path& path) {
    registry::Registry reg(config::registry_path());
    reg.upsert(slug, path.string(), "python", "abc123", registry::INDEXED_STATUS);
    reg.close();
  }

  static bool registered(const std::string& slug) {
    registry::Registry reg(config::registry_path());
    return reg.get(slug).has_value();
  }

  // The slug's own package depends on a third-party one.
  static void add_graph(const std::string& slug) {
    graph::GraphStore store(config::registry_path());
    auto& c = store.connection();
    c.prepare("INSERT INTO packages (repo, name, manager) VALUES (?, ?, 'pip')").bind_all(slug, slug + "-pkg").run();
    std::int64_t own = c.last_insert_rowid();
    c.prepare("INSERT OR IGNORE INTO packages (repo, name, manager) VALUES ('', 'requests', 'pip')").run();
    c.prepare("INSERT INTO edges SELECT ?, id FROM packages WHERE name = 'requests'").bind_all(own).run();
  }

  static std::int64_t graph_rows(const std::string& slug) {
    sqlite::Connection c(config::registry_path(), sqlite::OpenMode::ReadOnly);
    auto st = c.prepare(
        "SELECT (SELECT count(*) FROM packages WHERE repo = ?1) + "
        "(SELECT count(*) FROM edges JOIN packages p ON p.id = from_package_id WHERE p.repo = ?1)");
    st.bind(1, slug);
    st.step();
    return st.column_int(0);
  }

  static Derived plant(const std::string& slug) {
    Derived d{config::index_dir(slug),
              config::zoekt_dir() / (slug + "_v16.00000.zoekt"),
              config::zoekt_dir() / (slug + "_v16.00001.zoekt.4711.tmp"),
              config::lancedb_dir() / (slug + ".lance"),
              config::swift_cache_dir(slug),
              config::source_stamps_path(slug),
              config::index_launchfile(slug),
              config::index_log(slug),
              config::index_lockfile(slug)};
    put_file(d.index_dir / "current", "index-1.db\n");
    put_file(d.index_dir / "index-1.db", "snapshot");
    put_file(d.index_dir / "index-1.metadata.json", "{}");
    put_file(d.shard, "shard");
    put_file(d.tmp_shard, "partial shard");
    put_file(d.lance / "data" / "0.lance", "vectors");
    put_file(d.swift / "cache", "swift");
    put_file(d.stamps, "stamps");
    put_file(d.launch, "{}");
    put_file(d.log, "log");
    put_file(d.lock, "");
    return d;
  }

  static void expect_all_exist(const Derived& d) {
    for (const fs::path& p : d.all()) EXPECT_TRUE(fs::exists(p)) << p;
  }

  TempDir data_{"vorlan-forget-"};
  ScopedEnv env_;
};

TEST_F(ForgetRepo, RemovesEverythingDerivedAndNothingOfOthers) {
  GitRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.commit_all();
  repo.git({"config", "zoekt.name", "my-repo"});
  register_repo("my-repo", repo.path());
  add_graph("my-repo");
  Derived mine = plant("my-repo");

  // A neighbour whose slug extends this one: its row, shards and graph stay.
  GitRepo other;
  register_repo("my-repo_v2", other.path());
  add_graph("my-repo_v2");
  Derived theirs = plant("my-repo_v2");

  // The spelling is normalised, and the answer names the normalised slug.
  EXPECT_EQ(forget_repo("My Repo"), (ForgetResult{true, "forgot my-repo"}));

  EXPECT_FALSE(registered("my-repo"));
  EXPECT_EQ(graph_rows("my-repo"), 0);
  for (const fs::path& p : mine.all()) EXPECT_FALSE(fs::exists(p)) << p;
  // The slug's own directory above its index directory goes with it.
  EXPECT_FALSE(fs::exists(mine.index_dir.parent_path()));
  // The lock file outlives the removal; the work tree keeps its files but not
  // the key the system set.
  EXPECT_TRUE(fs::exists(mine.lock));
  EXPECT_TRUE(fs::exists(repo.path() / "a.py"));
  EXPECT_NE(vorlan::testing::run_cmd({"git", "config", "zoekt.name"}, repo.path()).status, 0);

  EXPECT_TRUE(registered("my-repo_v2"));
  EXPECT_EQ(graph_rows("my-repo_v2"), 2);
  expect_all_exist(theirs);

  // The row went last: a second removal finds nothing to remove.
  EXPECT_EQ(forget_repo("my-repo"), (ForgetResult{false, "no such repo: my-repo"}));
}

TEST_F(ForgetRepo, RefusalsTouchNothing) {
  // Unusable names: the slug rule's own text, and not even a lock file.
  for (const char* bad : {"../..", "", "..", "///"}) {
    std::string expected;
    try {
      config::repo_slug(bad);
    } catch (const InvalidArgumentError& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty()) << bad;
    EXPECT_EQ(forget_repo(bad), (ForgetResult{false, expected})) << bad;
  }
  EXPECT_TRUE(fs::is_empty(data_.path()));

  // No row: the slug's files stay where they are.
  Derived orphan = plant("orphan");
  EXPECT_EQ(forget_repo("Orphan"), (ForgetResult{false, "no such repo: orphan"}));
  expect_all_exist(orphan);

  // Lock held by an index run: the row and every file stay.
  GitRepo repo;
  register_repo("busy", repo.path());
  Derived busy = plant("busy");
  {
    jobs::BuildLock held = jobs::build_lock("busy");
    EXPECT_EQ(forget_repo("busy"), (ForgetResult{false, "another index is already running for 'busy'"}));
  }
  EXPECT_TRUE(registered("busy"));
  expect_all_exist(busy);
  // Once the run is over the removal goes through.
  EXPECT_TRUE(forget_repo("busy").ok);
}

TEST_F(ForgetRepo, BareRegistrationWithVanishedWorkTreeAndNoGit) {
  fs::path gone;
  {
    GitRepo repo;
    gone = repo.path();
  }
  register_repo("gone", gone);
  register_repo("nogit", data_.path() / "elsewhere");
  EXPECT_EQ(forget_repo("gone"), (ForgetResult{true, "forgot gone"}));
  {
    vorlan::testing::FakePrograms no_git;
    no_git.missing("git");
    EXPECT_EQ(forget_repo("nogit"), (ForgetResult{true, "forgot nogit"}));
    EXPECT_EQ(no_git.calls("git").size(), 1u);
  }
  EXPECT_FALSE(registered("gone"));
  EXPECT_FALSE(registered("nogit"));
}

// A part that cannot be removed fails the removal with its path and cause,
// after every other part is gone; the row stays, marked with what is left, so
// that removing the repository again finishes it and says what it found.
TEST_F(ForgetRepo, APartThatCannotBeRemovedKeepsTheRowUntilASecondRemovalFinishes) {
  struct Case {
    std::string slug;
    fs::path Derived::*pinned;
    std::string name;
  };
  for (const Case& c : {Case{"index", &Derived::index_dir, "the published index"},
                        Case{"vectors", &Derived::lance, "the vector table"},
                        Case{"swift", &Derived::swift, "the Swift cache"},
                        Case{"stamps", &Derived::stamps, "the source stamps"}}) {
    SCOPED_TRACE(c.slug);
    GitRepo repo;
    register_repo(c.slug, repo.path());
    add_graph(c.slug);
    Derived d = plant(c.slug);
    const fs::path pinned = d.*c.pinned;
    std::string text;
    {
      Immutable pin(pinned);
      if (!pin.ok()) GTEST_SKIP() << "chattr +i is not available here";
      text = vorlan::testing::error_text<Error>([&] { forget_repo(c.slug); });
    }
    const std::string expected = "forgetting " + c.slug + " did not finish: cannot remove " + pinned.string() +
                                 ": Operation not permitted. It stays registered until that is gone: run `vorlan "
                                 "forget " +
                                 c.slug + "` again to finish.";
    EXPECT_EQ(text, expected);
    {
      registry::Registry reg(config::registry_path());
      std::optional<registry::RegisteredRepo> row = reg.get(c.slug);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->status, "failed");
      EXPECT_EQ(row->status_origin, registry::ORIGIN_REMOVAL);
      EXPECT_EQ(row->status_reason, expected);
      EXPECT_EQ(row->commit_sha, "abc123") << "the mark keeps the rest of the row";
    }
    EXPECT_EQ(graph_rows(c.slug), 0);
    for (const fs::path& p : d.all())
      if (p != pinned) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(pinned));
    EXPECT_FALSE(jobs::lock_state(c.slug).held);

    EXPECT_EQ(forget_repo(c.slug), (ForgetResult{true, "forgot " + c.slug + " (an earlier removal had left " +
                                                             c.name + ")"}));
    EXPECT_FALSE(registered(c.slug));
    EXPECT_FALSE(fs::exists(pinned));
  }
}

// A removal killed after its mark and before it deleted anything: the next
// one removes everything and names it.
TEST_F(ForgetRepo, ASecondRemovalFinishesOneThatWasKilledAndSaysWhatWasLeft) {
  GitRepo repo;
  register_repo("app", repo.path());
  Derived d = plant("app");
  {
    registry::Registry reg(config::registry_path());
    reg.record_failure("app", repo.path().string(), "python", registry::ORIGIN_REMOVAL, "killed", "");
  }
  EXPECT_EQ(forget_repo("app"),
            (ForgetResult{true, "forgot app (an earlier removal had left the published index, the Zoekt shards, "
                                "the vector table, the Swift cache, the source stamps, the index log)"}));
  for (const fs::path& p : d.all()) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(registered("app"));

  // Killed just before the row went: only the row was left.
  register_repo("late", repo.path());
  {
    registry::Registry reg(config::registry_path());
    reg.record_failure("late", repo.path().string(), "python", registry::ORIGIN_REMOVAL, "killed", "");
  }
  EXPECT_EQ(forget_repo("late"), (ForgetResult{true, "forgot late (an earlier removal had left only its registry row)"}));
}

// Neither an unusable slug nor an unknown one leaves a lock file behind.
TEST_F(ForgetRepo, RefusedSlugsCreateNoLockFile) {
  for (const char* slug : {"nosuch", "../.."}) EXPECT_FALSE(forget_repo(slug).ok) << slug;
  EXPECT_FALSE(fs::exists(config::index_lockfile("nosuch")));
  EXPECT_TRUE(fs::is_empty(data_.path()));
}

}  // namespace
}  // namespace vorlan::indexer
