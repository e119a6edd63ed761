// A loopback server playing the model hub for the suites that download a
// model: it serves the files of one model folder as the hub repository
// "org/tiny", one request per connection, the way the hub answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::testing {

// Serves <root>/<file> as /org/tiny/resolve/{main,FakeHub::COMMIT}/<file>,
// with X-Repo-Commit on every answer and X-Error-Code on a miss.
class FakeHub {
 public:
  static constexpr const char* COMMIT = "0123456789abcdef0123456789abcdef01234567";

  explicit FakeHub(std::filesystem::path root);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The paths requested so far, in order (a held request counts once it has
  // arrived), and the Authorization header of each ("" when none).
  std::vector<std::string> requests();
  std::vector<std::string> auth();

  // While held, a request that arrives is read and recorded but not answered
  // until release(): a download that stalls for as long as the test wants.
  void hold();
  void release();

 private:
  void serve();
  void wait_while_held();

  std::filesystem::path root_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<std::string> requests_, auth_;
};

}  // namespace vorlan::testing
