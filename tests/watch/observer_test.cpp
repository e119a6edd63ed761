// The inotify observer on real directory trees. Events of one observer arrive
// in the order the changes were made, so a change that must produce no event
// is followed by a sentinel write: once the sentinel's event is seen, any
// event of the earlier change would have been seen before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/watch/watch.hpp"

namespace vorlan::watch {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::put_file;
using namespace std::chrono_literals;

class Collector {
 public:
  void operator()(const FileEvent& e) {
    std::unique_lock<std::mutex> lock(mutex_);
    gate_cv_.wait(lock, [this] { return open_; });
    events_.push_back(e);
    cv_.notify_all();
  }

  // Waits (bounded) for a file event at `rel` or an overflow; true when seen.
  bool wait_file(const std::string& rel) { return wait([&](const FileEvent& e) { return !e.is_directory && e.relative_path == rel; }); }
  bool wait_overflow() { return wait([](const FileEvent& e) { return e.overflow; }); }

  // Every file path seen so far, in order; clears the record.
  std::vector<std::string> take_files() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> files;
    for (const FileEvent& e : events_)
      if (!e.is_directory && !e.overflow) files.push_back(e.relative_path);
    events_.clear();
    return files;
  }

  // While closed, the delivery thread blocks in the callback and reads nothing.
  void set_open(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    gate_cv_.notify_all();
  }

 private:
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] {
      for (const FileEvent& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }

  std::mutex mutex_;
  std::condition_variable cv_, gate_cv_;
  bool open_ = true;
  std::vector<FileEvent> events_;
};

bool any_starts_with(const std::vector<std::string>& files, const std::string& prefix) {
  for (const std::string& f : files)
    if (starts_with(f, prefix)) return true;
  return false;
}

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root under a directory named like an ignored one must still be watched.
    root_ = tmp_.path() / "build" / "app";
    for (const char* d : {"src/pkg", "node_modules/dep/lib", ".git/objects"}) fs::create_directories(root_ / d);
    put_file(root_ / "src/pkg/a.py", "x = 1\n");
    observer_.start();
  }

  vorlan::TempDir tmp_{"watch-observer-"};
  fs::path root_;
  Collector events_;
  Observer observer_{tmp_.path() / "build" / "app", [this](const FileEvent& e) { events_(e); },
                     [](std::string_view rel) { return should_ignore_path(rel); }};
};

TEST_F(ObserverTest, ReportsFileChangesRelativeToTheRootAndNothingBelowPrunedDirectories) {
  put_file(root_ / "top.txt", "1");
  put_file(root_ / "src/pkg/a.py", "x = 2\n");
  fs::remove(root_ / "src/pkg/a.py");
  put_file(root_ / "node_modules/dep/lib/index.js", "module.exports = 1;\n");
  put_file(root_ / ".git/objects/ab", "blob");
  put_file(root_ / "sentinel", "");
  ASSERT_TRUE(events_.wait_file("sentinel"));
  std::vector<std::string> files = events_.take_files();
  EXPECT_EQ(files.front(), "top.txt");
  EXPECT_TRUE(std::count(files.begin(), files.end(), "src/pkg/a.py") >= 2);
  EXPECT_FALSE(any_starts_with(files, "node_modules"));
  EXPECT_FALSE(any_starts_with(files, ".git"));
  EXPECT_FALSE(observer_.failure());
}

TEST_F(ObserverTest, FollowsDirectoriesThatAppearMoveAndLeave) {
  // Made at once with content: the new directory's files are reported even
  // when they were written before its watch was placed.
  fs::create_directories(root_ / "new/deep");
  put_file(root_ / "new/deep/f.py", "");
  ASSERT_TRUE(events_.wait_file("new/deep/f.py"));

  // Moved in from outside the tree with its content.
  put_file(tmp_.path() / "outside/sub/g.py", "");
  fs::rename(tmp_.path() / "outside", root_ / "moved");
  ASSERT_TRUE(events_.wait_file("moved/sub/g.py"));

  // Renamed inside the tree: later events carry the new path.
  fs::rename(root_ / "src", root_ / "lib");
  put_file(root_ / "lib/pkg/b.py", "");
  ASSERT_TRUE(events_.wait_file("lib/pkg/b.py"));

  // Moved out of the tree, and a pruned directory made later: no events.
  fs::rename(root_ / "lib", tmp_.path() / "gone");
  put_file(tmp_.path() / "gone/pkg/c.py", "");
  fs::create_directories(root_ / "web/node_modules/x");
  put_file(root_ / "web/node_modules/x/i.js", "");
  put_file(root_ / "sentinel", "");
  ASSERT_TRUE(events_.wait_file("sentinel"));
  std::vector<std::string> files = events_.take_files();
  EXPECT_FALSE(any_starts_with(files, "lib/pkg/c.py"));
  EXPECT_FALSE(any_starts_with(files, "gone"));
  EXPECT_FALSE(any_starts_with(files, "web/node_modules"));
}

TEST_F(ObserverTest, AnOverflowedQueueIsReportedAndNewDirectoriesAreStillWatched) {
  int max_queued = std::stoi(std::string(strip(read_file("/proc/sys/fs/inotify/max_queued_events"))));
  if (max_queued > 100000) GTEST_SKIP() << "max_queued_events is " << max_queued;
  events_.set_open(false);  // the thread now blocks on the first event
  // Alternating files, since the kernel merges an event identical to the last one queued.
  for (int i = 0; i <= max_queued / 2 + 10; ++i) {
    for (const char* name : {"a.txt", "b.txt"}) {
      int fd = ::open((root_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
  fs::create_directories(root_ / "during/overflow");
  events_.set_open(true);
  ASSERT_TRUE(events_.wait_overflow());
  put_file(root_ / "during/overflow/h.py", "");
  EXPECT_TRUE(events_.wait_file("during/overflow/h.py"));
}

TEST_F(ObserverTest, ADeletedRootEndsTheObserverWithAReason) {
  fs::remove_all(root_);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!observer_.failure() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(observer_.failure(), "the watched directory " + root_.string() + " was deleted");
  observer_.join();  // the thread has ended on its own
}

TEST(Observer, StartRefusesARootThatIsMissingOrNoDirectory) {
  vorlan::TempDir tmp("watch-observer-");
  put_file(tmp.path() / "file", "");
  Observer missing(tmp.path() / "nope", [](const FileEvent&) {});
  EXPECT_EQ(vorlan::testing::error_text<ObserverError>([&] { missing.start(); }),
            "cannot watch " + (tmp.path() / "nope").string() + ": No such file or directory");
  Observer file(tmp.path() / "file", [](const FileEvent&) {});
  EXPECT_EQ(vorlan::testing::error_text<ObserverError>([&] { file.start(); }),
            "cannot watch " + (tmp.path() / "file").string() + ": not a directory");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Observer, ACallbackThatThrowsWhileATreeIsReadLeavesNoDirectoryOpen) {
  vorlan::TempDir tmp("watch-observer-");
  fs::create_directories(tmp.path() / "sub");
  const std::size_t before = open_descriptors();
  {
    Observer observer(tmp.path(), [](const FileEvent&) {},
                      [](std::string_view) -> bool { throw std::runtime_error("prune failed"); });
    EXPECT_THROW(observer.start(), std::runtime_error);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vorlan::watch
