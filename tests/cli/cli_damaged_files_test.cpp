// The real `vorlan` program where a file it reads is not what it should be (a
// FIFO, a device, an endless file), and where its data directory cannot be
// written (a read-only mount, a full disk). Every run is bounded: a program
// that waits on a FIFO is killed and fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"

namespace vorlan::cli {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;

constexpr auto RUN_LIMIT = std::chrono::seconds(60);
// Address space for one run: far more than a run of these repositories
// takes, far less than reading an endless file would.
constexpr const char* ADDRESS_SPACE_KB = "4000000";

class DamagedFiles : public ::testing::Test {
 protected:
  fs::path data() const { return home_.path() / "data"; }
  fs::path tmp() const { return home_.path() / "tmp"; }
  fs::path registry_db() const { return data() / "registry.db"; }

  void SetUp() override { fs::create_directories(tmp()); }

  ProcessResult vorlan(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"sh", "-c", std::string("ulimit -v ") + ADDRESS_SPACE_KB + " && exec \"$@\"", "sh",
                                  (testing::build_bin() / "vorlan").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.env = {{"VORLAN_DATA_DIR", data().string()},
                {"TMPDIR", tmp().string()},
                {"PATH", testing::build_bin().string() + ":" + testing::system_path()}};
    opts.input = "";
    opts.timeout = RUN_LIMIT;
    ProcessResult r = run_process(argv, opts);
    EXPECT_FALSE(r.timed_out) << "vorlan " << join(args, " ") << " waited";
    return r;
  }
  ProcessResult index(const fs::path& repo) const {
    return vorlan({"index", repo.string(), "--slug", "app", "--no-scip", "--no-semantic"});
  }

  static std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
  }

  TempDir home_{"vorlan-cli-damaged-"};
};

void make_fifo(const fs::path& p) {
  fs::remove(p);
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

// A repository whose HEAD, configuration or branch is damage is refused with
// one line naming the file, before anything is recorded; git is never left
// to wait on it.
TEST_F(DamagedFiles, DamagedGitFilesRefuseTheRunWithOneLine) {
  struct Damage {
    std::string what;
    std::string file;  // below .git
    bool endless = false;
    bool packed = false;  // the branch only in packed-refs
  };
  const Damage damages[] = {
      {"HEAD an endless file", "HEAD", true},
      {"a FIFO as HEAD", "HEAD"},
      {"a FIFO as the configuration", "config"},
      {"a FIFO as the branch's loose ref", "refs/heads/main"},
      {"a FIFO as packed-refs", "packed-refs", false, true},
  };
  for (const Damage& d : damages) {
    GitRepo repo;
    repo.write("app.py", "x = 1\n");
    repo.commit_all();
    if (d.packed) repo.git({"pack-refs", "--all"});
    const fs::path file = fs::canonical(repo.path()) / ".git" / d.file;
    if (d.endless) {
      fs::remove(file);
      fs::create_symlink("/dev/zero", file);
    } else {
      make_fifo(file);
    }
    ProcessResult r = index(repo.path());
    EXPECT_EQ(r.exit_code, 1) << d.what;
    EXPECT_EQ(r.out, "") << d.what;
    EXPECT_EQ(r.err, "error: " + fs::canonical(repo.path()).string() + " is not a git repository (" + file.string() +
                         " is " + (d.endless ? "a character device" : "a FIFO") + ", not a regular file)\n")
        << d.what;
  }
  EXPECT_FALSE(fs::exists(registry_db()));
}

// A repository damaged after it was indexed is still forgotten, at once: git
// is never asked about it (it would wait on the FIFO for good, and so would
// every later forget), and one line says what stays in its work tree.
TEST_F(DamagedFiles, ADamagedRepositoryIsForgottenWithOneLine) {
  for (const std::string file : {"HEAD", "config"}) {
    SCOPED_TRACE("a FIFO as " + file);
    fs::remove_all(data());
    GitRepo repo;
    repo.write("app.py", "x = 1\n");
    repo.commit_all();
    ASSERT_EQ(index(repo.path()).exit_code, 0);
    const fs::path fifo = fs::canonical(repo.path()) / ".git" / file;
    make_fifo(fifo);
    ProcessResult r = vorlan({"forget", "app"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "forgot app\n");
    EXPECT_EQ(r.err, "warning: the work tree's zoekt.name setting could not be removed: " +
                         fs::canonical(repo.path()).string() + " is not a git repository (" + fifo.string() +
                         " is a FIFO, not a regular file)\n");
    EXPECT_EQ(vorlan({"list"}).out, "");
    ProcessResult again = vorlan({"forget", "app"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "error: no such repo: app\n");
  }
}

// A scratch directory whose owner marker is a FIFO (left by anyone) is left
// alone by the sweep that every run starts with, and the run goes on.
TEST_F(DamagedFiles, AFifoAsAnOwnerMarkerHoldsUpNoRun) {
  GitRepo repo;
  repo.write("app.py", "x = 1\n");
  repo.commit_all();
  const fs::path stranger = tmp() / "vorlan-index-stranger";
  make_fifo(stranger / std::string(OWNER_MARKER));
  ProcessResult r = index(repo.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "indexed app\n");
  EXPECT_TRUE(fs::exists(stranger));
}

// A FIFO as the live snapshot's pointer: status shows the row without the
// snapshot's facts, at once.
TEST_F(DamagedFiles, AFifoAsThePointerHoldsUpNoStatus) {
  GitRepo repo;
  repo.write("app.py", "x = 1\n");
  repo.commit_all();
  ASSERT_EQ(index(repo.path()).exit_code, 0);
  ProcessResult before = vorlan({"status", "app"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  ASSERT_NE(before.out.find("\nsyntax: "), std::string::npos) << before.out;
  make_fifo(config::index_dir("app", data()) / "current");
  ProcessResult r = vorlan({"status", "app"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string expected = before.out;
  const std::size_t syntax = expected.find("\nsyntax: ");
  expected.erase(syntax + 1, expected.find('\n', syntax + 1) - syntax);
  EXPECT_EQ(r.out, expected);
}

// The registry, or a file SQLite keeps beside it, that is not a regular file
// stops each command with one line naming that file; SQLite's own words
// ("unable to open database file", "disk I/O error") name none, and a FIFO
// would hold it up for good.
TEST_F(DamagedFiles, RegistryFilesThatAreNoFilesAreNamed) {
  GitRepo repo;
  repo.write("app.py", "x = 1\n");
  repo.commit_all();
  ASSERT_EQ(index(repo.path()).exit_code, 0);
  const std::string db = registry_db().string();
  struct Damage {
    std::string file;
    std::string kind;
  };
  const Damage damages[] = {
      {db + "-wal", "a directory"},
      {db + "-wal", "a character device"},
      {db + "-shm", "a FIFO"},
      {db, "a FIFO"},
  };
  const fs::path kept = home_.path() / "registry.db.kept";
  fs::copy_file(registry_db(), kept);
  for (const Damage& d : damages) {
    fs::remove(d.file);
    if (d.kind == "a directory") fs::create_directory(d.file);
    if (d.kind == "a character device") fs::create_symlink("/dev/zero", d.file);
    if (d.kind == "a FIFO") make_fifo(d.file);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"status", "app"}}) {
      ProcessResult r = vorlan(args);
      EXPECT_EQ(r.exit_code, 1) << d.file << " " << args[0];
      EXPECT_EQ(r.out, "") << d.file << " " << args[0];
      EXPECT_EQ(r.err, "error: " + d.file + " is " + d.kind + ", not a regular file \xe2\x80\x94 move it aside\n")
          << args[0];
    }
    fs::remove_all(d.file);
    if (!fs::exists(registry_db())) fs::copy_file(kept, registry_db());
  }
  EXPECT_EQ(vorlan({"list"}).exit_code, 0);
}

// What is indexed can be seen where nothing can be written: list and status
// answer on a read-only data directory and on a full one as they did before.
TEST_F(DamagedFiles, ListAndStatusReadAReadOnlyOrFullDataDirectory) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full data directory" : "a read-only data directory");
    fs::remove_all(data());
    fs::create_directories(data());
    testing::PrivateMounts mounts;
    if (!mounts.ok()) GTEST_SKIP() << "this system permits no mount namespace of a test's own";
    if (full) ASSERT_TRUE(mounts.small_file_system(data(), 16 << 20));
    GitRepo repo;
    repo.write("app.py", "x = 1\n");
    repo.commit_all();
    ASSERT_EQ(index(repo.path()).exit_code, 0);
    const ProcessResult list = vorlan({"list"}), status = vorlan({"status", "app"});
    ASSERT_EQ(list.exit_code, 0);
    ASSERT_EQ(status.exit_code, 0);
    if (full) {
      testing::fill_file_system(data());
    } else {
      ASSERT_TRUE(mounts.read_only(data()));
      ASSERT_NE(::access(data().c_str(), W_OK), 0);
    }
    for (const auto& [args, expected] : {std::pair{std::vector<std::string>{"list"}, list.out},
                                         std::pair{std::vector<std::string>{"status", "app"}, status.out}}) {
      ProcessResult r = vorlan(args);
      EXPECT_EQ(r.exit_code, 0) << args[0];
      EXPECT_EQ(r.err, "") << args[0];
      EXPECT_EQ(r.out, expected) << args[0];
    }
  }
}

}  // namespace
}  // namespace vorlan::cli
