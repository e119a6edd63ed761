// The server module's index-status service, spawn refusals and snapshot
// connections, against a data directory and git repositories of the test's own.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <variant>

#include "support/test_util.hpp"
#include "support/support.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/search/search.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/server/server.hpp"
#include "synsnap/fixtures.hpp"

namespace vorlan::server {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::ScopedEnv;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;

class ServerTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  // Publishes `slug` at `commit`: a snapshot file, its metadata (unless
  // `with_metadata` is false) and the pointer.
  void publish(const std::string& slug, const std::string& commit, bool with_metadata = true) const {
    fs::path dir = config::index_dir(slug, data());
    fs::create_directories(dir);
    std::string name = "index-" + commit + "-gen1.db";
    {
      sqlite::Connection db(dir / name);
      synsnap::fixtures::create_converter_tables(db);
      db.exec(std::string(synsnap::SYNTAX_SCHEMA));
      synsnap::finalize_snapshot(db, {"gen1", commit, "2026-01-01T00:00:00+00:00", "h", "ok"});
    }
    if (with_metadata)
      put_file(dir / ("index-" + commit + "-gen1.metadata.json"),
               R"({"project": "local", "repo": ")" + slug + R"(", "branch": "head", "commit_sha": ")" + commit +
                   R"(", "published_at": "2026-01-01T00:00:00+00:00", "generation": "gen1", "source_hash": "h"})");
    put_file(dir / "current", name + "\n");
  }
  // Builds the real lexical index of a repository named "app" whose one file
  // defines find_the_needle, with the tree's zoekt-git-index (PATH must hold
  // the build's bin directory).
  void index_needle_repo() const {
    GitRepo repo;
    repo.write("src/needle.c", "int find_the_needle(void) { return 42; }\n");
    repo.commit_all();
    repo.git({"config", "zoekt.name", "app"});
    const auto built = vorlan::testing::run_cmd(
        {"zoekt-git-index", "-index", config::zoekt_dir().string(), "-incremental=false", repo.path().string()});
    ASSERT_EQ(built.status, 0) << built.out;
  }

  TempDir dir_{"vorlan-server-"};
  ScopedEnv env_{"VORLAN_DATA_DIR", (dir_.path() / "data").string()};
  Service service_{{.data_root = data()}};
};

TEST_F(ServerTest, IndexStatusAgainstHead) {
  GitRepo repo;
  repo.write("a.c", "int a;\n");
  repo.commit_all();
  std::string head = repo.git({"rev-parse", "HEAD"}).substr(0, 40);

  EXPECT_EQ(service_.index_status("app", repo.path()), std::make_pair(false, IndexStatus{}));

  publish("app", head);
  EXPECT_EQ(service_.index_status("app", repo.path()),
            std::make_pair(true, IndexStatus{head, Freshness::Fresh, false, "gen1"}));

  repo.write("b.c", "int b;\n");
  repo.commit_all("second");
  EXPECT_EQ(service_.index_status("app", repo.path()),
            std::make_pair(true, IndexStatus{head, Freshness::Stale, true, "gen1"}));

  EXPECT_EQ(service_.index_status("app", dir_.path() / "gone"),
            std::make_pair(true, IndexStatus{head, Freshness::Unknown, std::nullopt, "gen1"}))
      << "a work tree that is gone leaves the freshness unknown";

  publish("nometa", head, /*with_metadata=*/false);
  EXPECT_EQ(service_.index_status("nometa", repo.path()),
            std::make_pair(true, IndexStatus{std::nullopt, Freshness::Unknown, std::nullopt, std::nullopt}));
  EXPECT_EQ(freshness_text(Freshness::NotIndexed), "not-indexed");
}

TEST_F(ServerTest, SpawnRefusesWhatCannotBeIndexed) {
  fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  SpawnOutcome r = service_.spawn_index(plain.string(), false, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SpawnRefused>(r)) << spawn_outcome_json(r).dump();
  EXPECT_EQ(spawn_outcome_json(r), Json({{"error", std::get<SpawnRefused>(r).reason}}));
  EXPECT_FALSE(fs::exists(config::index_launchfile("plain"))) << "nothing is written for a refused spawn";
}

// Answers every child as git answers outside a work tree, and counts them.
class OutsideAWorkTree : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>&, const ProcessOptions&) override {
    ++calls;
    ProcessResult r;
    r.exit_code = 128;
    r.err = "fatal: not a git repository (a stand-in)\n";
    return r;
  }
  int calls = 0;
};

TEST_F(ServerTest, TheServiceStartsTheChildrenItWaitsForThroughItsOwnRunner) {
  GitRepo repo;
  repo.write("a.c", "int a;\n");
  repo.commit_all();
  OutsideAWorkTree own, in_effect;
  ScopedProcessRunner scope(in_effect);
  Service service({.data_root = data(), .runner = &own});
  SpawnOutcome r = service.spawn_index(repo.path().string(), false, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SpawnRefused>(r)) << spawn_outcome_json(r).dump();
  EXPECT_NE(std::get<SpawnRefused>(r).reason.find("(a stand-in)"), std::string::npos) << std::get<SpawnRefused>(r).reason;
  EXPECT_GT(own.calls, 0);
  EXPECT_EQ(in_effect.calls, 0) << "the runner in effect is not the service's";
}

TEST_F(ServerTest, IndexReportReadsTheServicesOwnDataRoot) {
  GitRepo repo;
  repo.write("a.c", "int a;\n");
  repo.commit_all();
  std::string head = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  // The environment names another data directory: the service reads its own.
  ScopedEnv elsewhere("VORLAN_DATA_DIR", (dir_.path() / "elsewhere").string());

  EXPECT_THROW(service_.index_report("app"), InvalidArgumentError) << "neither registered nor given a path";
  IndexReport none = service_.index_report("app", repo.path().string());
  EXPECT_FALSE(none.indexed);
  EXPECT_EQ(index_report_json(none).dump(),
            R"({"repo":"app","indexed":false,"commit":null,"freshness":"not-indexed","stale":null,)"
            R"("generation":null,"publishedAt":null,"capabilities":null,"indexing":null})");

  publish("app", head);
  registry::Registry(config::registry_path(data())).upsert("app", repo.path().string(), "unknown", std::nullopt, "indexed");
  IndexReport report = service_.index_report("App");
  EXPECT_EQ(report.slug, "app");
  EXPECT_TRUE(report.indexed);
  EXPECT_EQ(report.status, (IndexStatus{head, Freshness::Fresh, false, "gen1"}));
  EXPECT_EQ(report.published_at, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(report.capabilities.has_value());
  EXPECT_EQ(report.capabilities->scip_state, "ok");
  const Json j = index_report_json(report);
  EXPECT_EQ(j["capabilities"].dump(),
            R"({"scipState":"ok","outlines":false,"definitions":false,"references":false,"calls":false,)"
            R"("types":false,"syntax":{"parsed":0,"partial":0,"failed":0,"skipped":0,"unsupported":0}})");
  EXPECT_EQ(j["freshness"], "fresh");
  EXPECT_NE(service_.scip_conn_or_none("app"), nullptr);
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere")) << "nothing is read or made under the environment's directory";
}

TEST(SpawnOutcome, EachOutcomeAsBothFrontEndsSendIt) {
  EXPECT_EQ(spawn_outcome_json(SpawnRefused{"/x is not a git work tree"}).dump(), R"({"error":"/x is not a git work tree"})");
  EXPECT_EQ(spawn_outcome_json(SpawnAlreadyRunning{"app", jobs::JobPhase::STARTING, std::nullopt, "/d/app.log"}).dump(),
            R"({"alreadyRunning":true,"slug":"app","state":"starting","pid":null,"log":"/d/app.log"})");
  EXPECT_EQ(spawn_outcome_json(SpawnStarted{"app", 7, "/d/app.log", true, false}).dump(),
            R"({"started":true,"slug":"app","pid":7,"log":"/d/app.log","semantic":true,"scip":false})");
}

TEST_F(ServerTest, SnapshotConnectionOrNone) {
  EXPECT_EQ(service_.scip_conn_or_none("app"), nullptr);
  publish("app", "abc");
  storeread::ConnectionHandle c = service_.scip_conn_or_none("app");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->with([](sqlite::Connection& db) { return db.has_table("documents"); }));
  EXPECT_EQ(service_.scip_conn_or_none("app"), c) << "the same live snapshot shares one connection";
}

}  // namespace
}  // namespace vorlan::server

namespace vorlan::server {
namespace {

// The real lexical service of this tree (zoekt-webserver and zoekt-git-index
// in the build's bin directory): started once, probed, and searched through
// the JSON API it was started to speak, over the data directory's shards.
TEST_F(ServerTest, ZoektServiceIsStartedOnceProbedAndSearched) {
  ScopedEnv path("PATH", (fs::path(VORLAN_BINARY_DIR) / "bin").string() + ":/usr/bin:/bin");
  ASSERT_NO_FATAL_FAILURE(index_needle_repo());

  ZoektManager zoekt(data());
  EXPECT_EQ(zoekt.base_url_if_running(), std::nullopt) << "probing never starts it";
  std::string url = zoekt.ensure_running();
  EXPECT_TRUE(url.rfind("http://127.0.0.1:", 0) == 0) << url;
  EXPECT_EQ(zoekt.base_url_if_running(), url);
  EXPECT_EQ(zoekt.ensure_running(), url) << "a running service is reused";
  EXPECT_EQ(read_file(data() / "logs" / "zoekt-webserver.log"), "zoekt-webserver: listening on " + url + "\n");

  const search::ZoektAnswer answer = search::search_zoekt(url, "r:app find_the_needle");
  ASSERT_EQ(answer.hits.size(), 1u);
  EXPECT_EQ(answer.hits[0].repo, "app");
  EXPECT_EQ(answer.hits[0].path, "src/needle.c");
  EXPECT_EQ(answer.hits[0].line_number, 1);
}

// A search sent whole, whose answer is read later.
class SearchInFlight {
 public:
  SearchInFlight(int port, const Json& request) {
    const std::string body = request.dump();
    fd_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    send_all("POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The whole answer, empty when the connection was cut.
  std::string answer() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  void send_all(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  FileDescriptor fd_;
};

// The threads of process `pid` named `name`.
int threads_named(int pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (read_file_if_exists(t.path() / "comm").value_or("") == name + "\n") ++n;
  return n;
}

// Every search slot of the service busy with searches that run for seconds,
// and the service too loaded to answer anything while it is probed (stopped
// for that moment): it is still running, and it is kept. It used to be
// probed for an answer within a second and, busy, taken for dead and
// restarted, which cut every search in flight.
TEST_F(ServerTest, ABusyZoektServiceIsKeptAndItsSearchesInFlightAnswered) {
  ScopedEnv path("PATH", (fs::path(VORLAN_BINARY_DIR) / "bin").string() + ":/usr/bin:/bin");
  {
    GitRepo repo;
    std::string text;
    while (text.size() < 1'200'000) text += "abc abc abc\n";
    for (int f = 0; f < 10; ++f) repo.write("bulk/f" + std::to_string(f) + ".txt", text);
    repo.commit_all();
    repo.git({"config", "zoekt.name", "app"});
    const auto built = vorlan::testing::run_cmd(
        {"zoekt-git-index", "-index", config::zoekt_dir().string(), "-incremental=false", repo.path().string()});
    ASSERT_EQ(built.status, 0) << built.out;
  }
  // Expressions that no index narrows and no file holds: each is run over
  // every line of the one shard, seconds of work.
  std::string slow;
  for (char from = 'd'; from <= 'y'; ++from)
    for (char digit = '0'; digit <= '9'; ++digit)
      slow += std::string(slow.empty() ? "" : " or ") + "[" + from + "-z]" + digit;
  const Json request = {{"Q", slow}, {"Opts", {{"MaxWallTime", 2e9}}}};

  ZoektManager zoekt(data());
  const std::string url = zoekt.ensure_running();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::vector<int> service = vorlan::testing::child_processes(::getpid(), "zoekt-webserver");
  ASSERT_EQ(service.size(), 1u);
  // More searches than the service runs at once (max(8, processors)).
  const int slots = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<SearchInFlight>> in_flight;
  for (int i = 0; i < slots + 4; ++i) in_flight.push_back(std::make_unique<SearchInFlight>(port, request));
  // A thread runs each search (of one shard, on that thread alone), and one
  // more waits for the next request.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_named(service[0], "http-worker") < slots + 1 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(threads_named(service[0], "http-worker"), slots + 1) << "the searches never all ran";

  ASSERT_EQ(::kill(service[0], SIGSTOP), 0);
  std::optional<std::string> kept = zoekt.ensure_running(), probed = zoekt.base_url_if_running();
  ::kill(service[0], SIGCONT);
  EXPECT_EQ(kept, url) << "a busy service is reused";
  EXPECT_EQ(probed, url);
  int answered = 0;
  for (auto& s : in_flight) {
    std::string reply = s->answer();
    EXPECT_TRUE(reply.rfind("HTTP/1.1 200", 0) == 0) << reply.substr(0, 200);
    if (reply.find("{\"Result\":{") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, slots + 4) << "no search in flight is lost";
  EXPECT_EQ(read_file(data() / "logs" / "zoekt-webserver.log"), "zoekt-webserver: listening on " + url + "\n")
      << "started once";
}

TEST_F(ServerTest, ZoektServiceThatCannotStart) {
  ZoektManager zoekt(data());
  {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(vorlan::testing::error_text<Error>([&] { zoekt.ensure_running(); }),
              "zoekt-webserver not found on PATH — run setup.sh to install the lexical search service");
  }
  // A service that ends before it ever answers.
  vorlan::testing::make_script(dir_.path() / "bin", "zoekt-webserver", "exit 3\n");
  ScopedEnv path("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  std::string text = vorlan::testing::error_text<Error>([&] { zoekt.ensure_running(); });
  EXPECT_TRUE(text.rfind("zoekt-webserver exited before it answered", 0) == 0) << text;
  EXPECT_EQ(zoekt.base_url_if_running(), std::nullopt);
}

TEST_F(ServerTest, CtrlCEndsTheWaitForAServiceThatDoesNotAnswer) {
  // A service that comes up but never listens: the start-up wait would last
  // its full 10 s, and a shutdown waiting to stop the service with it.
  vorlan::testing::make_script(dir_.path() / "bin", "zoekt-webserver", "exec sleep 60\n");
  ScopedEnv path("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  ZoektManager zoekt(data());
  reset_interrupt();
  install_interrupt_handler();
  std::thread trigger([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGINT);
  });
  bool interrupted = false;
  try {
    zoekt.ensure_running();
  } catch (const Interrupted&) {
    interrupted = true;
  }
  trigger.join();
  reset_interrupt();
  // Without the check the wait ends only at its 10 s limit, with an Error.
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(zoekt.base_url_if_running(), std::nullopt) << "the service that never answered is stopped";
}

}  // namespace
}  // namespace vorlan::server
