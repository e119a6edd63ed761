// Fetching a model into the hub cache from a loopback server playing the hub,
// and the offline mode that forbids it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "embeddings/env_guard.hpp"
#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/embeddings/embeddings.hpp"

namespace vorlan::embeddings {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vorlan::testing::EnvGuard;

constexpr const char* COMMIT = "0123456789abcdef0123456789abcdef01234567";

// Serves <root>/<file> as /org/tiny/resolve/{main,COMMIT}/<file>, one request
// per connection, the way the hub answers: X-Repo-Commit on every answer,
// X-Error-Code on a miss.
class FakeHub {
 public:
  explicit FakeHub(fs::path root) : root_(std::move(root)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHub() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::vector<std::string> auth() {
    std::lock_guard l(mu_);
    return auth_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string path = req.substr(4, req.find(' ', 4) - 4);
      std::string authorization;
      if (auto p = req.find("\r\nAuthorization: "); p != std::string::npos) {
        authorization = req.substr(p + 17, req.find("\r\n", p + 2) - p - 17);
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(path);
        auth_.push_back(authorization);
      }
      std::string status = "404 Not Found", extra, body;
      const std::string prefix = "/org/tiny/resolve/";
      if (path.rfind(prefix, 0) != 0) {
        extra = "X-Error-Code: RepoNotFound\r\n";
      } else {
        const std::string rest = path.substr(prefix.size());
        const std::string rev = rest.substr(0, rest.find('/'));
        const std::string file = rest.substr(rest.find('/') + 1);
        extra = "X-Repo-Commit: " + std::string(COMMIT) + "\r\n";
        if (rev != "main" && rev != COMMIT) {
          extra += "X-Error-Code: RevisionNotFound\r\n";
        } else if (auto bytes = read_file_if_exists(root_ / file)) {
          status = "200 OK";
          body = *bytes;
        } else {
          extra += "X-Error-Code: EntryNotFound\r\n";
        }
      }
      const std::string head = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n" + extra + "\r\n";
      const std::string out = head + body;
      for (std::size_t off = 0; off < out.size();) {
        const ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  fs::path root_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_, auth_;
};

class Hub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("vorlan-hub-test-");
    vorlan::testing::write_tiny_model(model(), {.arch = vorlan::testing::TinyModelShape::Arch::Bert});
    fs::remove(model() / "sentence_bert_config.json");  // an optional file the hub lacks
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path model() { return dir_->path() / "model"; }
  void SetUp() override {
    cache_ = dir_->path() / ("cache-" + std::to_string(++n_));
    env_.set("HF_HUB_CACHE", cache_.string());
    env_.unset("HF_HUB_OFFLINE");
    env_.set("HF_TOKEN", "sekrit-token");
  }
  ModelOptions opts(const std::string& name, std::optional<std::string> revision = std::nullopt) {
    return {.model_name = name, .revision = revision, .query_prefix = "", .doc_prefix = ""};
  }
  static TempDir* dir_;
  static int n_;
  fs::path cache_;
  EnvGuard env_;
};
TempDir* Hub::dir_ = nullptr;
int Hub::n_ = 0;

TEST_F(Hub, FetchesIntoAFreshCacheThenLoadsOfflineFromIt) {
  FakeHub hub(model());
  env_.set("HF_ENDPOINT", hub.endpoint() + "/");
  const Vector local = EmbeddingModel(opts(model().string())).embed_query("hello world");

  EmbeddingModel fetched(opts("org/tiny"));
  EXPECT_EQ(fetched.revision(), "unpinned");
  EXPECT_EQ(fetched.embed_query("hello world"), local);
  const fs::path repo = cache_ / "models--org--tiny";
  EXPECT_EQ(read_file(repo / "refs" / "main"), COMMIT);
  for (const std::string f : {"config.json", "modules.json", "1_Pooling/config.json", "vocab.txt", "model.safetensors"}) {
    EXPECT_EQ(read_file(repo / "snapshots" / COMMIT / f), read_file(model() / f)) << f;
  }
  EXPECT_TRUE(fs::exists(repo / ".no_exist" / COMMIT / "sentence_bert_config.json"));
  for (const auto& e : fs::directory_iterator(repo)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("incomplete")));
  }
  const auto requests = hub.requests();
  EXPECT_THAT(requests, ::testing::Contains("/org/tiny/resolve/main/modules.json"));
  EXPECT_THAT(requests, ::testing::Contains("/org/tiny/resolve/" + std::string(COMMIT) + "/model.safetensors"));
  for (const auto& a : hub.auth()) EXPECT_EQ(a, "Bearer sekrit-token");

  env_.set("HF_HUB_OFFLINE", "1");
  const std::size_t before = hub.requests().size();
  EXPECT_EQ(EmbeddingModel(opts("org/tiny")).embed_query("hello world"), local);
  EXPECT_EQ(EmbeddingModel(opts("org/tiny", COMMIT)).embed_query("hello world"), local);
  EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(Hub, OfflineModeRefusesToFetchAndNamesModelRevisionAndFile) {
  FakeHub hub(model());
  env_.set("HF_ENDPOINT", hub.endpoint());
  env_.set("HF_HUB_OFFLINE", "1");
  EmbeddingModel m(opts("org/tiny", COMMIT));
  const std::string text = vorlan::testing::error_text<Error>([&] { m.embed_query("x"); });
  EXPECT_THAT(text, HasSubstr("'org/tiny' at revision " + std::string(COMMIT)));
  EXPECT_THAT(text, HasSubstr("modules.json"));
  EXPECT_THAT(text, HasSubstr("HF_HUB_OFFLINE"));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(m.loaded());
}

TEST_F(Hub, HubRefusalsAndUnsafeNamesFailWithoutLeakingTheToken) {
  FakeHub hub(model());
  env_.set("HF_ENDPOINT", hub.endpoint());
  struct Case {
    ModelOptions options;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{
           {opts("org/missing"), "'org/missing' at revision main: modules.json: HTTP 404"},
           {opts("org/tiny", "no-such-branch"), "RevisionNotFound"},
           {opts("org/../../etc"), "neither a directory nor a model hub repository id"},
           {opts("org/tiny", "../../x"), "not a valid revision"},
       }) {
    SCOPED_TRACE(c.expect);
    EmbeddingModel m(c.options);
    const std::string text = vorlan::testing::error_text<Error>([&] { m.embed_query("x"); });
    EXPECT_THAT(text, HasSubstr(c.expect));
    EXPECT_THAT(text, Not(HasSubstr("sekrit")));
  }
  EXPECT_FALSE(fs::exists(cache_ / ".." / "etc"));
}

}  // namespace
}  // namespace vorlan::embeddings
