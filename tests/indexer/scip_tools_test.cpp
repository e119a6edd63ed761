/*
 * Tests language detection, the version checks on the SCIP tools, and the attempt that runs an
 * indexer and then the scip converter. Detection works on real git repositories, while the tools
 * are mostly played in-process by FakePrograms, whose recorded calls let the tests check
 * arguments, environment and time limits. An attempt first passes the converter's version check,
 * then for Swift that of scip-swift; the indexer next writes index.scip, which the converter turns
 * into index.db in the same scratch directory. The outcome comes back as a ScipAttempt, and the
 * last test covers errors that are thrown instead.
 */
#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::indexer;
using namespace vorlan::testing;
using vorlan::testing::exited;
using vorlan::testing::FakePrograms;
using vorlan::testing::flag_value;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;
using vorlan::testing::timed_out;

// The shared end of the converter's too-old message. It opens with the parenthesis that closes
// "(need >= v0.9.0", so it has to be appended directly to that text.
const std::string SCIP_TOO_OLD =
    "): it cannot read scip.proto's typed_range oneof, so occurrence positions are dropped and navigation "
    "returns empty results. Re-run setup.sh, and remove any older scip earlier on PATH.";

TEST(ScipDetection, CountsSuffixesOfTrackedPaths) {
  struct Case {
    std::vector<std::string> files;
    std::string language;  // "" = UnsupportedLanguageError
  };
  // For example, stem "a", suffix ".ts" and n = 3 give a0.ts, a1.ts and a2.ts.
  auto many = [](const std::string& stem, const std::string& suffix, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(stem + std::to_string(i) + suffix);
    return v;
  };
  // Flattens the lists in order, so the first path of the first list is the one that names the
  // case in a failure message.
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // In the row with x.PY, types.d.ts gives .ts one vote and a.py and b.py give .py two; b/.py,
  // Main.TS and x.PY count for nothing, so python wins 2 to 1. In the row with .kt files, both
  // suffixes lead to java.
  std::vector<Case> cases = {
      // One count per suffix: 6 .py beat 5 .ts + 4 .tsx.
      {join({many("a", ".ts", 5), many("b", ".tsx", 4), many("c", ".py", 6)}), "python"},
      // Ties go by priority.
      {join({many("a", ".ts", 3), many("c", ".py", 3)}), "typescript"},
      {join({many("p", ".py", 3), many("j", ".java", 3)}), "python"},
      {join({many("k", ".kt", 2), many("j", ".java", 1)}), "java"},
      {{"App.swift", "README.md"}, "swift"},
      // Declaration files count under .ts; case matters; a bare ".py" has no suffix.
      {{"types.d.ts", "a.py", "b.py", "b/.py", "Main.TS", "x.PY"}, "python"},
      {{"types.d.ts", "Main.TS", ".py"}, "typescript"},
      {{"Main.TS", ".py", "notes.txt"}, ""},
      // Ignored directories anywhere in the path, and a file named like one.
      {{"node_modules/x.py", "vendor/node_modules/y.py", "dist/z.ts", "one.md"}, ""},
      {join({many("node_modules/m", ".ts", 5), {"src/a.py"}}), "python"},
  };
  for (const auto& c : cases) {
    // A fresh repository for each case keeps the files of one case from being counted in the next.
    GitRepo repo;
    for (const auto& f : c.files) repo.write(f, "x");
    // With -f git also adds paths that an ignore file on the machine might exclude, such as
    // node_modules. It is then detection, and not git, that has to leave them out.
    repo.git({"add", "-f", "-A"});
    repo.git({"commit", "-q", "-m", "x"});
    if (c.language.empty()) {
      try {
        detect_language(repo.path(), git::list_index(repo.path()));
        // Reached only if detection returned. The handler takes just the expected type, so any
        // other exception still fails the test.
        ADD_FAILURE() << "expected UnsupportedLanguageError";
      } catch (const UnsupportedLanguageError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " +
                      repo.path().string());
      }
      continue;
    }
    LanguageIndexer found = detect_language(repo.path(), git::list_index(repo.path()));
    EXPECT_EQ(found.language, c.language) << c.files.front();
    // The command must equal the table's entry for that language, so the two ways of finding an
    // indexer cannot drift apart.
    EXPECT_EQ(found.indexer_cmd, *indexer_for_language(c.language));
  }
}

TEST(ScipDetection, UntrackedFilesAndNonRepositories) {
  GitRepo repo;
  repo.write("a.ts", "x");
  repo.commit_all();
  // Five untracked .py files would outvote the one tracked .ts file if the work tree were scanned
  // in place of the git index.
  for (int i = 0; i < 5; ++i) repo.write("untracked" + std::to_string(i) + ".py", "x");
  EXPECT_EQ(detect_language(repo.path(), git::list_index(repo.path())).language, "typescript");
  // The indexer reads the work tree: files outside a sparse checkout do not count.
  for (int i = 0; i < 5; ++i) repo.write("backend/b" + std::to_string(i) + ".py", "x");
  repo.write("web/w.ts", "x");
  // Only the two directories are added, so the untracked .py files at the top still do not count.
  // The tracked files are now five .py against two .ts, hence python.
  repo.git({"add", "backend", "web"});
  repo.git({"commit", "-q", "-m", "more"});
  EXPECT_EQ(detect_language(repo.path(), git::list_index(repo.path())).language, "python");
  // The backend files leave the work tree but keep their entries in the git index. Counting
  // entries alone would still say python; without them only a.ts and web/w.ts can vote.
  repo.git({"sparse-checkout", "set", "web"});
  EXPECT_EQ(detect_language(repo.path(), git::list_index(repo.path())).language, "typescript");
  TempDir dir("vorlan-norepo-");
  EXPECT_THROW(detect_language(dir.path(), git::list_index(dir.path())), git::NotAGitRepositoryError);
}

TEST(ScipTables, LanguagesAndIndexers) {
  EXPECT_EQ(scip_languages(), (std::vector<std::string>{"java", "python", "swift", "typescript"}));
  EXPECT_EQ(*indexer_for_language("swift"), std::vector<std::string>{"scip-swift"});
  EXPECT_EQ(*indexer_for_language("java"), (std::vector<std::string>{"scip-java", "index"}));
  // Kotlin files count towards java, so kotlin itself is not a language with an indexer.
  EXPECT_FALSE(indexer_for_language("kotlin"));
}

TEST(ScipVersion, Parsing) {
  struct Case {
    std::string text;
    std::optional<VersionTriple> version;
  };
  std::vector<Case> cases = {
      {"scip version v0.9.0", VersionTriple{0, 9, 0}},
      {"0.3.0 (swift 6.2.4)", VersionTriple{0, 3, 0}},
      {"1.2.3.4", VersionTriple{1, 2, 3}},
      {"tool 0.10.0\n", VersionTriple{0, 10, 0}},
      {"v0.08.1", VersionTriple{0, 8, 1}},
      {"1.2 and then 4.5.6", VersionTriple{4, 5, 6}},
      {"", std::nullopt},
      {"no version here 1.2", std::nullopt},
      {"v.1.2.3", VersionTriple{1, 2, 3}},
      {"99999999999999999999999.0.0", VersionTriple{UINT64_MAX, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scip_version(c.text), c.version) << c.text;
  // The text is rebuilt from the numbers, so a tool that prints v0.08.1 appears in messages as
  // 0.8.1.
  EXPECT_EQ(version_text({0, 8, 1}), "0.8.1");
}

// The SCIP tools played in-process: none is found unless a test plays it or
// asks for the real converter.
class FakeTools : public ::testing::Test {
 protected:
  using Argv = std::vector<std::string>;
  void SetUp() override {
    // Each tool is marked missing by name, so one that happens to be installed on the machine
    // cannot change a result.
    for (const char* tool : {"scip", "scip-typescript", "scip-python", "scip-java", "scip-swift"}) fakes_.missing(tool);
  }
  // Exits with 0 but writes no file, which stands for a converter that claims success without a
  // result.
  static ProcessResult does_nothing(const Argv&, const ProcessOptions&) { return exited(0); }
  // A `scip` that prints `version_text` for --version, and otherwise runs `convert`.
  void fake_scip(const std::string& version_text, FakePrograms::Script convert = does_nothing) {
    // The closure copies the text and the script because it is called long after this function has
    // returned. The size is tested first so that argv[1] exists when it is read.
    fakes_.on("scip", [=](const Argv& argv, const ProcessOptions& o) {
      return argv.size() > 1 && argv[1] == "--version" ? exited(0, version_text) : convert(argv, o);
    });
  }
  // The converter built with this tree.
  void real_scip() {
    // The arguments are taken by value because the program name is replaced by the full path of
    // the built scip. The real runner starts it directly, so PATH plays no part, and version
    // queries go to the real program too.
    fakes_.on("scip", [](Argv argv, const ProcessOptions& o) {
      argv[0] = (build_bin() / "scip").string();
      return real_process_runner().run(argv, o);
    });
  }
  // The indexer `name` played: --version prints `version`; any other call, by
  // `mode`, writes `index` to its --output ("ok"), prints to both streams and
  // exits 1 ("fail"), or fails the way an old bash breaks scip-java's
  // generated javac wrapper ("bash").
  void fake(const std::string& name, const std::string& mode = "ok", const std::string& version = "0.3.0 (fake)",
            const std::string& index = "") {
    fakes_.on(name, [=](const Argv& argv, const ProcessOptions&) {
      if (argv.size() > 1 && argv[1] == "--version") return exited(0, version + "\n");
      // The version query is answered above whatever the mode, so a failing indexer still passes a
      // version check and fails only in its run.
      if (mode == "fail") return exited(1, "compiling...\n", name + ": build failed\n");
      if (mode == "bash")
        return exited(1, "> Task :compileJava\n", "/tmp/javac-wrapper: line 12: LAUNCHER_ARGS[@]: unbound variable\n");
      const std::string output = flag_value(argv, "--output");
      // If the attempt lost the --output flag, this exit status would show up as a failed attempt
      // and not as an index written to a nameless file.
      if (output.empty()) return exited(2, "", name + ": --output missing\n");
      put_file(output, index);
      return exited(0);
    });
  }
  // The calls of `name` other than its version query.
  std::vector<FakePrograms::Call> runs(const std::string& name) const {
    // A call without arguments counts as a run; the size test also keeps argv[1] from being read
    // when it does not exist.
    std::vector<FakePrograms::Call> found;
    for (auto& c : fakes_.calls(name))
      if (c.argv.size() < 2 || c.argv[1] != "--version") found.push_back(c);
    return found;
  }
  FakePrograms fakes_;
};

TEST_F(FakeTools, ScipGate) {
  // Turns both outcomes into text, the exception's message or "<passed>", so one table can state
  // either kind of expectation.
  auto gate_message = [] {
    try {
      check_scip_version();
    } catch (const IndexingError& e) {
      return std::string(e.what());
    }
    return std::string("<passed>");
  };
  // No test code has played scip yet, so SetUp's missing tool is what the check meets. The escaped
  // bytes are an em dash in UTF-8.
  EXPECT_EQ(gate_message(), "scip not found on PATH \xE2\x80\x94 run setup.sh");
  struct Case {
    std::string version_text;
    std::string outcome;
  };
  // Text without a readable version passes: the check refuses only a version it can read and finds
  // too old. 0.10.0 passes because the parts are compared as numbers, 10 against 9; compared as
  // text it would lose to 0.9.0.
  std::vector<Case> cases = {
      {"scip version v0.9.0", "<passed>"},
      {"0.10.0", "<passed>"},
      {"garbage", "<passed>"},
      {"", "<passed>"},
      {"scip version 0.8.9", "scip v0.8.9 is too old (need >= v0.9.0" + SCIP_TOO_OLD},
      {"v0.08.1", "scip v0.8.1 is too old (need >= v0.9.0" + SCIP_TOO_OLD},
  };
  for (const auto& c : cases) {
    fake_scip(c.version_text);
    EXPECT_EQ(gate_message(), c.outcome) << c.version_text;
  }
  EXPECT_EQ(fakes_.calls("scip").back().argv, (Argv{"scip", "--version"}));
  // Standard error is read too, whatever the exit status.
  fakes_.exits("scip", 3, "", "scip 0.1.0\n");
  EXPECT_NE(gate_message().find("scip v0.1.0 is too old"), std::string::npos);
  // The two streams are joined with a newline between them. Standard output is empty here, so the
  // result begins with that newline.
  EXPECT_EQ(detail::scip_version_output(), "\nscip 0.1.0\n");
}

TEST_F(FakeTools, SwiftGate) {
  try {
    check_scip_swift_version();
    FAIL();
  } catch (const IndexingError& e) {
    // Set-up does not install it: the advice says where it comes from.
    EXPECT_EQ(std::string(e.what()),
              "scip-swift not found on PATH \xE2\x80\x94 setup.sh does not install it: install scip-swift from "
              "its own releases and put it on PATH");
    EXPECT_TRUE(e.cause());
  }
  // The versions tried here lie on either side of the limit: 0.2.9 is refused, while 0.3.0 itself
  // passes further down, with the text after the number ignored.
  fake("scip-swift", "ok", "0.2.9");
  try {
    check_scip_swift_version();
    FAIL();
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "scip-swift v0.2.9 is too old (need >= v0.3.0): versions before 0.3.0 dispatch xcodebuild "
              "incorrectly for .xcodeproj repos and produce broken indexes. Install a newer scip-swift from its "
              "own releases (setup.sh does not install it), and remove any older scip-swift earlier on PATH.");
  }
  fake("scip-swift", "ok", "0.3.0 (swift 6.2.4)");
  EXPECT_NO_THROW(check_scip_swift_version());
}

TEST(SwiftIndexer, ArgumentsFollowTheProjectLayout) {
  TempDir repo("vorlan-swift-");
  // The commands are only built here and not run, so this path need not exist.
  fs::path cache = "/data/swift-cache/app";
  const std::vector<std::string> base = {"scip-swift"};
  // Without an Xcode project the scheme is dropped, because --scheme is passed only together with
  // --build-tool xcodebuild.
  EXPECT_EQ(detail::swift_indexer_cmd(base, repo.path(), "App", cache),
            (std::vector<std::string>{"scip-swift", "--cache-dir", cache.string()}));
  // Only the top level of the repository decides, so a project one directory down leaves the build
  // tool unset.
  fs::create_directories(repo.path() / "sub" / "App.xcodeproj");
  EXPECT_FALSE(detail::prefers_xcodebuild(repo.path()));
  fs::create_directories(repo.path() / "App.xcodeproj");
  EXPECT_TRUE(detail::prefers_xcodebuild(repo.path()));
  EXPECT_EQ(detail::swift_indexer_cmd(base, repo.path(), "App", cache),
            (std::vector<std::string>{"scip-swift", "--build-tool", "xcodebuild", "--scheme", "App",
                                      "--cache-dir", cache.string()}));
  // An empty scheme is treated like an absent one; otherwise the command would carry --scheme with
  // an empty value.
  for (const std::optional<std::string>& scheme : {std::optional<std::string>(""), std::optional<std::string>()})
    EXPECT_EQ(detail::swift_indexer_cmd(base, repo.path(), scheme, cache),
              (std::vector<std::string>{"scip-swift", "--build-tool", "xcodebuild", "--cache-dir",
                                        cache.string()}));
  EXPECT_EQ(base, std::vector<std::string>{"scip-swift"});
  // A workspace file counts as well.
  TempDir ws("vorlan-swift-");
  // The name alone decides: an empty plain file is enough.
  put_file(ws.path() / "App.xcworkspace", "");
  EXPECT_TRUE(detail::prefers_xcodebuild(ws.path()));
}

TEST(JavaIndexer, Environment) {
  TempDir data("vorlan-data-");
  ScopedEnv data_dir("VORLAN_DATA_DIR", data.path().string());
  {
    ScopedEnv gradle("GRADLE_OPTS", std::nullopt);
    // The overlay holds GRADLE_OPTS alone. PATH is left out as long as the data directory has no
    // shims/bash.
    EXPECT_EQ(detail::java_indexer_env(), (EnvOverlay{{"GRADLE_OPTS", "-Dorg.gradle.parallel=false"}}));
  }
  // The user's own options are kept, and the added one follows them after a space.
  ScopedEnv gradle("GRADLE_OPTS", "-Xmx2g");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(detail::java_indexer_env(), (EnvOverlay{{"GRADLE_OPTS", "-Xmx2g -Dorg.gradle.parallel=false"}}));
  fs::path shims = data.path() / "shims";
  fs::create_directories(shims);
  fs::create_symlink(shims / "missing-target", shims / "bash");  // dangling: absent
  // The check has to follow the link. Going by the directory entry alone would put a directory
  // without a usable bash at the front of PATH.
  EXPECT_EQ(detail::java_indexer_env().count("PATH"), 0u);
  fs::remove(shims / "bash");
  fs::create_symlink("/bin/bash", shims / "bash");
  // The shims directory comes first, so its bash is found before the one in /bin.
  EXPECT_EQ(detail::java_indexer_env().at("PATH"), shims.string() + ":/usr/bin:/bin");
  // With PATH unset the directory stands alone, without a trailing colon. A colon would add an
  // empty entry, which is searched as the current directory.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(detail::java_indexer_env().at("PATH"), shims.string());
}

TEST(JavaIndexer, BashShimClassifier) {
  // Both phrases are needed, in either order. One of them alone can come from a different script
  // error, for which the remedy would be wrong advice.
  EXPECT_TRUE(detail::bash_shim_failure("x: line 3: LAUNCHER_ARGS[@]: unbound variable"));
  EXPECT_TRUE(detail::bash_shim_failure("unbound variable ... LAUNCHER_ARGS[@]"));
  EXPECT_FALSE(detail::bash_shim_failure("FOO: unbound variable"));
  EXPECT_FALSE(detail::bash_shim_failure("LAUNCHER_ARGS[@]"));
}

TEST(ScipAttemptRecord, ReasonIsTheFirstVisibleLine) {
  struct Case {
    std::string text;
    // Used when the text has no visible line. An empty fallback counts as none and gives "failed".
    std::optional<std::string> fallback;
    std::string reason;
  };
  // Carriage return, vertical tab, form feed and U+2028 (bytes e2 80 a8) end a line just as a
  // newline does. In the third case nothing visible comes before x and the separator cuts off y,
  // so the reason is x. The chosen line is not trimmed: "  two words " keeps its spaces.
  std::vector<Case> cases = {
      {"first\nsecond", std::nullopt, "first"},
      {"\n   \n\t\n  two words \nrest", std::nullopt, "  two words "},
      {"\r\n\x0b\x0c" "x\xe2\x80\xa8y", std::nullopt, "x"},
      {"", std::nullopt, "failed"},
      {"  \n ", std::string("IndexingError"), "IndexingError"},
      {"", std::string(""), "failed"},
  };
  for (const auto& c : cases) {
    ScipAttempt a = detail::attempt_from_text(c.text, registry::ScipState::FAILED, c.fallback);
    // The text is kept whole and unchanged, even when the reason had to come from the fallback.
    EXPECT_EQ(a, (ScipAttempt{registry::ScipState::FAILED, c.reason, c.text, std::nullopt})) << c.text;
  }
  // With an empty message the reason is the name of the exception's own type, so the two types
  // stay distinguishable in a record.
  EXPECT_EQ(detail::attempt_from_exception(IndexingError(""), registry::ScipState::UNAVAILABLE).reason, "IndexingError");
  EXPECT_EQ(detail::attempt_from_exception(MissingBinaryError(""), registry::ScipState::UNAVAILABLE).reason, "MissingBinaryError");
  EXPECT_EQ(detail::attempt_from_exception(IndexingError("x\ny"), registry::ScipState::UNAVAILABLE),
            (ScipAttempt{registry::ScipState::UNAVAILABLE, "x", "x\ny", std::nullopt}));
}

// Runs attempts under the name app, with the fakes in place and separate scratch and data
// directories. The attempts of one test share one scratch directory, so files from an earlier
// attempt are still there in the next unless the test removes them.
class Attempt : public FakeTools {
 protected:
  ScipAttempt attempt(const std::string& language, std::optional<std::string> scheme = std::nullopt,
                      std::chrono::milliseconds limit = SCIP_STEP_TIME_LIMIT) {
    return detail::attempt_scip(repo_.path(), language, scheme, "app", scratch_.path(), data_.path(), limit);
  }
  std::string index_path() const { return (scratch_.path() / "index.scip").string(); }
  GitRepo repo_;
  TempDir scratch_{"vorlan-index-"};
  TempDir data_{"vorlan-data-"};
};

TEST_F(Attempt, ToolGatesMakeItUnavailable) {
  // The indexer is present and new enough, yet the missing scip decides the outcome.
  fake("scip-swift");
  ScipAttempt a = attempt("swift");
  EXPECT_EQ(a, (ScipAttempt{registry::ScipState::UNAVAILABLE, "scip not found on PATH \xE2\x80\x94 run setup.sh",
                            "scip not found on PATH \xE2\x80\x94 run setup.sh", std::nullopt}));
  fake_scip("scip version v0.8.0");
  a = attempt("swift");
  std::string too_old = "scip v0.8.0 is too old (need >= v0.9.0" + SCIP_TOO_OLD;
  EXPECT_EQ(a, (ScipAttempt{registry::ScipState::UNAVAILABLE, too_old, too_old, std::nullopt}));
  EXPECT_TRUE(fakes_.calls("scip-swift").empty());  // the converter's gate comes first

  real_scip();
  fake("scip-swift", "ok", "0.2.0");
  a = attempt("swift");
  EXPECT_EQ(a.state, registry::ScipState::UNAVAILABLE);
  EXPECT_TRUE(starts_with(*a.reason, "scip-swift v0.2.0 is too old")) << *a.reason;
  // The indexer was asked for its version but never started on the repository. The runs helper
  // leaves version queries out, whereas the check with calls above shows that not even a query was
  // made.
  EXPECT_TRUE(runs("scip-swift").empty());
}

// A missing indexer makes the attempt unavailable, and the reason says how to
// get it: set-up installs the Python and TypeScript indexers, not the Java one.
TEST_F(Attempt, MissingIndexerIsUnavailable) {
  real_scip();
  // Text and reason are equal because each message is one line. A tool that could not be started
  // is reported without its command line, unlike one that ran and failed, and the state is
  // UNAVAILABLE, not FAILED.
  const std::pair<std::string, std::string> cases[] = {
      {"python", "scip-python index failed: scip-python not found on PATH \xE2\x80\x94 run setup.sh"},
      {"java",
       "scip-java index failed: scip-java not found on PATH \xE2\x80\x94 setup.sh does not install it: install "
       "scip-java from its own releases and put it on PATH"},
  };
  for (const auto& [language, text] : cases) {
    ScipAttempt a = attempt(language);
    EXPECT_EQ(a, (ScipAttempt{registry::ScipState::UNAVAILABLE, text, text, std::nullopt})) << language;
  }
}

TEST_F(Attempt, AvailableWithTheConvertedDatabase) {
  real_scip();
  fake("scip-java");
  // Cleared so that the exact comparison of the environment below does not depend on the machine's
  // own setting.
  ScopedEnv gradle("GRADLE_OPTS", std::nullopt);
  ScipAttempt a = attempt("java");
  // On success the reason and the text are absent, and only the path is set.
  EXPECT_EQ(a, (ScipAttempt{registry::ScipState::AVAILABLE, std::nullopt, std::nullopt, scratch_.path() / "index.db"}));
  EXPECT_TRUE(fs::exists(scratch_.path() / "index.scip"));
  sqlite::Connection db(*a.db_path, sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db.has_table("documents"));
  // The indexer runs in the repository with the serial Gradle build; the
  // converter reads what it wrote.
  auto java = runs("scip-java");
  // Stops before java[0] is read if the indexer did not run exactly once.
  ASSERT_EQ(java.size(), 1u);
  EXPECT_EQ(java[0].argv, (Argv{"scip-java", "index", "--output", index_path()}));
  EXPECT_EQ(java[0].options.cwd, repo_.path());
  // Both steps keep their temporaries in the scratch directory.
  const std::string tmpdir = (scratch_.path() / "tmp").string();
  EXPECT_EQ(java[0].options.env, (EnvOverlay{{"GRADLE_OPTS", "-Dorg.gradle.parallel=false"}, {"TMPDIR", tmpdir}}));
  EXPECT_EQ(runs("scip").back().argv,
            (Argv{"scip", "expt-convert", "--output", (scratch_.path() / "index.db").string(), index_path()}));
  // The converter gets TMPDIR alone, as the Gradle option concerns only the Java indexer.
  EXPECT_EQ(runs("scip").back().options.env, (EnvOverlay{{"TMPDIR", tmpdir}}));
  // TMPDIR is of use only if it names an existing directory, so the attempt has to create it.
  EXPECT_TRUE(fs::is_directory(tmpdir));
}

TEST_F(Attempt, SwiftArgumentsAndCacheDirectory) {
  real_scip();
  fake("scip-swift");
  // A project directory at the top level is what makes the attempt ask for xcodebuild.
  fs::create_directories(repo_.path() / "App.xcodeproj");
  ScipAttempt a = attempt("swift", "App");
  EXPECT_EQ(a.state, registry::ScipState::AVAILABLE) << a.reason.value_or("");
  // The cache lies in the data directory under the repository's name and not in the scratch
  // directory, so a later attempt gets the same path, as the second one below shows.
  std::string cache = (data_.path() / "swift-cache" / "app").string();
  EXPECT_EQ(runs("scip-swift").back().argv, (Argv{"scip-swift", "--build-tool", "xcodebuild", "--scheme", "App",
                                                  "--cache-dir", cache, "--output", index_path()}));
  a = attempt("swift");  // no scheme: no "--scheme" pair
  EXPECT_EQ(runs("scip-swift").back().argv,
            (Argv{"scip-swift", "--build-tool", "xcodebuild", "--cache-dir", cache, "--output", index_path()}));
}

TEST_F(Attempt, FailingStepsAreFailed) {
  real_scip();
  fake("scip-typescript", "fail");
  ScipAttempt a = attempt("typescript");
  // The head names the step, gives its command line in parentheses and ends with the first line of
  // standard error, not with "compiling...", which went to standard output.
  std::string head = "scip-typescript index failed (scip-typescript index --output " + index_path() +
                     "): scip-typescript: build failed";
  // Despite its name, stderr_text holds both streams: the head, then standard output, then
  // standard error, joined by newlines. The blank line appears because the fake's standard output
  // already ends with a newline of its own.
  EXPECT_EQ(a, (ScipAttempt{registry::ScipState::FAILED, head, head + "\ncompiling...\n\nscip-typescript: build failed\n",
                            std::nullopt}));

  // The old-bash failure of the Java build gets its remedy first; not so for other languages.
  fake("scip-java", "bash");
  a = attempt("java");
  EXPECT_EQ(a.state, registry::ScipState::FAILED);
  // The remedy is put in front of the original text with a blank line between. As the first
  // visible line it becomes the reason, while the underlying error can still be read below it.
  EXPECT_EQ(a.reason, std::string(detail::BASH_SHIM_REMEDY));
  EXPECT_TRUE(starts_with(*a.stderr_text, std::string(detail::BASH_SHIM_REMEDY) + "\n\nscip-java index failed ("));
  EXPECT_NE(a.stderr_text->find("LAUNCHER_ARGS[@]: unbound variable"), std::string::npos);
  // The classifier would match this output as well, so the attempt has to look at the language
  // before it offers the Java remedy.
  fake("scip-typescript", "bash");
  a = attempt("typescript");
  EXPECT_EQ(a.reason, "scip-typescript index failed (scip-typescript index --output " + index_path() +
                          "): /tmp/javac-wrapper: line 12: LAUNCHER_ARGS[@]: unbound variable");
}

TEST_F(Attempt, ConverterFailuresAreFailed) {
  fake("scip-java");
  const std::string no_documents =
      "scip expt-convert produced no SCIP documents table \xE2\x80\x94 the indexer output was empty or invalid";
  // Writes nothing at all, then an empty database.
  fake_scip("scip version v0.9.0");
  // Exit status 0 is not enough for success: the result must contain a documents table.
  EXPECT_EQ(attempt("java"), (ScipAttempt{registry::ScipState::FAILED, no_documents, no_documents, std::nullopt}));
  // The next attempt uses the same path, so a database from this one must not be in the way.
  // Removing a file that does not exist is no error.
  fs::remove(scratch_.path() / "index.db");
  fake_scip("scip version v0.9.0", [](const Argv& argv, const ProcessOptions&) {
    // The connection is a temporary destroyed at the end of this statement, so the file is closed
    // before the attempt opens it.
    sqlite::Connection(flag_value(argv, "--output"), sqlite::OpenMode::ReadWriteCreate).exec("CREATE TABLE other (x)");
    return exited(0);
  });
  EXPECT_EQ(attempt("java"), (ScipAttempt{registry::ScipState::FAILED, no_documents, no_documents, std::nullopt}));

  // Garbage from the indexer: the real converter refuses it.
  fs::remove(scratch_.path() / "index.db");
  real_scip();
  // The fake indexer exits with 0 here, so the bad content comes to light only when the converter
  // reads it.
  fake("scip-java", "ok", "0.3.0 (fake)", "this is not a protobuf message \xff\xff\xff");
  ScipAttempt a = attempt("java");
  EXPECT_EQ(a.state, registry::ScipState::FAILED);
  EXPECT_TRUE(starts_with(*a.reason, "scip expt-convert failed (scip expt-convert --output ")) << *a.reason;
  EXPECT_NE(a.stderr_text->find("is not a SCIP index"), std::string::npos) << *a.stderr_text;
}

// Each step gets the attempt's time limit, and one that runs out of it fails
// the attempt with a reason that says so. (That the real runner kills the
// step's whole process group is shown with real children in the step
// runner's and the process runner's tests.)
TEST_F(Attempt, StepsThatRunOutOfTimeFail) {
  // Reports a timeout at once, so the test does not wait for the limits it sets.
  auto hang = [](const Argv&, const ProcessOptions&) { return timed_out("", "still working\n"); };
  fakes_.on("scip-typescript", hang);
  real_scip();
  ScipAttempt a = attempt("typescript", std::nullopt, std::chrono::milliseconds(500));
  EXPECT_EQ(a.state, registry::ScipState::FAILED);
  // The command line closes the reason. What the step had printed by then, "still working", does
  // not appear in it, unlike the error line of a step that failed by itself.
  EXPECT_EQ(a.reason, "scip-typescript index timed out after 500 ms and was killed with its process group "
                      "(scip-typescript index --output " + index_path() + "):");
  EXPECT_EQ(fakes_.calls("scip-typescript").back().options.timeout, std::chrono::milliseconds(500));

  fake("scip-typescript");
  fake_scip("scip version v0.9.0", hang);
  // The limit is handed over as 1000 milliseconds, yet the message says "1 second"; the 500 above
  // stays "500 ms" because it is no whole second.
  a = attempt("typescript", std::nullopt, std::chrono::seconds(1));
  EXPECT_EQ(a.state, registry::ScipState::FAILED);
  EXPECT_TRUE(starts_with(*a.reason, "scip expt-convert timed out after 1 second and was killed")) << *a.reason;
  // Each step gets the limit in full. It is not shared out, so an attempt with two steps may take
  // up to twice as long.
  EXPECT_EQ(runs("scip").back().options.timeout, std::chrono::seconds(1));
  EXPECT_EQ(runs("scip-typescript").back().options.timeout, std::chrono::seconds(1));
  EXPECT_EQ(SCIP_STEP_TIME_LIMIT, std::chrono::hours(1));
}

// An indexer that follows symbolic links reports files from outside the
// repository: only the tracked files' documents, and the symbols something
// else still mentions, stay.
TEST(KeepTrackedDocuments, DropsOtherDocumentsWithTheirOccurrencesAndSymbols) {
  TempDir dir("vorlan-keep-");
  sqlite::Connection db(dir.path() / "index.db", sqlite::OpenMode::ReadWriteCreate);
  // Document 1 is tracked and owns chunk 10; document 2 is not and owns chunk 20. Chunk 10
  // mentions symbols 1 and 3, chunk 20 mentions 2 and 3, and symbol 4 is mentioned nowhere.
  db.exec(
      "CREATE TABLE documents (id INTEGER PRIMARY KEY, language TEXT, relative_path TEXT NOT NULL UNIQUE,"
      " position_encoding TEXT, text TEXT);"
      "CREATE TABLE chunks (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL, chunk_index INTEGER NOT NULL,"
      " start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, occurrences BLOB NOT NULL);"
      "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL UNIQUE, display_name TEXT,"
      " kind INTEGER, documentation TEXT, signature BLOB, enclosing_symbol TEXT, relationships BLOB);"
      "CREATE TABLE mentions (chunk_id INTEGER NOT NULL, symbol_id INTEGER NOT NULL, role INTEGER NOT NULL,"
      " PRIMARY KEY (chunk_id, symbol_id, role));"
      "CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL,"
      " symbol_id INTEGER NOT NULL, start_line INTEGER NOT NULL, start_char INTEGER NOT NULL,"
      " end_line INTEGER NOT NULL, end_char INTEGER NOT NULL);"
      "INSERT INTO documents (id, relative_path) VALUES (1, 'pkg/core.py'), (2, 'link_etc/python3/site.py');"
      "INSERT INTO chunks VALUES (10, 1, 0, 0, 9, x''), (20, 2, 0, 0, 9, x'');"
      "INSERT INTO global_symbols (id, symbol) VALUES (1, 'core'), (2, 'site'), (3, 'shared'), (4, 'external');"
      "INSERT INTO mentions VALUES (10, 1, 1), (10, 3, 0), (20, 2, 1), (20, 3, 1);"
      "INSERT INTO defn_enclosing_ranges VALUES (1, 1, 1, 0, 0, 1, 0), (2, 2, 2, 0, 0, 1, 0);");
  // The result counts the documents removed, here link_etc/python3/site.py. README.md is tracked
  // but has no document, which is no error.
  EXPECT_EQ(detail::keep_tracked_documents(db, {"pkg/core.py", "README.md"}), 1u);
  // Ids are read as text too, which is why the expected values below are strings such as "10".
  auto column = [&](const std::string& sql) {
    std::vector<std::string> out;
    sqlite::Statement st = db.prepare(sql);
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  };
  EXPECT_EQ(column("SELECT relative_path FROM documents"), std::vector<std::string>{"pkg/core.py"});
  EXPECT_EQ(column("SELECT id FROM chunks"), std::vector<std::string>{"10"});
  // The mention 20:3 goes with its chunk, although symbol 3 itself survives through 10:3.
  EXPECT_EQ(column("SELECT chunk_id || ':' || symbol_id FROM mentions ORDER BY 1"),
            (std::vector<std::string>{"10:1", "10:3"}));
  EXPECT_EQ(column("SELECT document_id FROM defn_enclosing_ranges"), std::vector<std::string>{"1"});
  // `site` went with its document; `shared` is still mentioned, and a symbol
  // no document touched is not this filter's business.
  EXPECT_EQ(column("SELECT symbol FROM global_symbols ORDER BY id"),
            (std::vector<std::string>{"core", "shared", "external"}));
  // A second run finds nothing left to remove, so repeating the filter does no harm to the
  // remaining rows.
  EXPECT_EQ(detail::keep_tracked_documents(db, {"pkg/core.py"}), 0u);
}

TEST_F(Attempt, UnexpectedErrorsPassThrough) {
  // No tool is present at this point, yet the result is an exception and not UNAVAILABLE: the
  // language is checked before the tools are.
  EXPECT_THROW(attempt("kotlin"), InvalidArgumentError);
  // A converter output that is not a database at all.
  fake("scip-java");
  fake_scip("scip version v0.9.0", [](const Argv& argv, const ProcessOptions&) {
    put_file(flag_value(argv, "--output"), "not a database, not at all, definitely not");
    return exited(0);
  });
  // The converter exits with 0, so the error arises when the attempt reads the file. Unlike a
  // database without a documents table, it is not turned into a FAILED record, and the caller has
  // to handle it.
  EXPECT_THROW(attempt("java"), sqlite::SqliteError);
}

}  // namespace
