// What stands behind the watch command: a trailing-edge debouncer that turns
// a burst of file events into one reindex once the repository has been quiet
// for a while, the filter of event paths not worth a reindex, and the observer
// that delivers the file events of a directory tree. The debouncer and the
// filter are pure: neither starts a thread, owns a timer or knows where events
// come from.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"

namespace vorlan::watch {

// Seconds of the platform's monotonic clock; safe to call from any thread.
double monotonic_seconds();

// Calls `on_fire` at most once per burst of notify() calls, and only from a
// poll() that comes at least `delay_seconds` after the burst's latest notify().
// A burst is known by the clock reading of its latest notify().
//
// Threads: notify() may run on one thread (the event observer) while poll()
// runs on another; the latest reading is the only state they share, one
// atomic cell written with a single store and read with a single load.
// poll() itself must not run on two threads at once. The clock is called from
// both threads and must tolerate that.
class Debouncer {
 public:
  using Clock = std::function<double()>;

  // Nothing is validated: with a delay of zero or below, the first poll()
  // after a notify() fires.
  Debouncer(double delay_seconds, std::function<void()> on_fire, Clock clock = monotonic_seconds);
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Records that an event happened now: one clock reading, one store. Takes
  // no lock. If the clock throws, nothing is stored.
  void notify();

  // Fires when a burst is pending and has been quiet for the delay: marks the
  // burst fired, then runs on_fire on the calling thread and returns true.
  // False when nothing is pending, the burst already fired, or it is still
  // inside its quiet period. The clock is read only once a burst is pending.
  // An exception from on_fire passes through, and the burst still counts as
  // fired; an exception from the clock passes through with the burst still
  // pending.
  bool poll();

 private:
  const double delay_;
  const std::function<void()> on_fire_;
  const Clock clock_;
  // NaN stands for "no notify yet": no clock reading is NaN.
  std::atomic<double> last_notify_;
  std::optional<double> fired_for_;  // touched by the polling thread only
};

// True when an event at `path` must not trigger a reindex: some component
// between "/" separators is exactly one of the watch filter's ignored
// directory names (".git", "node_modules", ".venv", "__pycache__", "dist",
// "build", ".scip-cache", ".build", "DerivedData", ".index-store",
// "IndexStore", ".swiftpm"). Components are compared whole and
// case-sensitively, never trimmed or normalised. This list is the watch
// filter's own, not config::ignored_dirs().
bool should_ignore_path(std::string_view path);

// One event of a watched tree, as the observer reports it.
struct FileEvent {
  // The event concerns a directory (created, deleted or moved), not a file.
  bool is_directory = false;
  // "/"-separated, relative to the watched root; "" for an overflow.
  std::string relative_path;
  // The kernel's event queue overflowed and events were lost: anything under
  // the root may have changed.
  bool overflow = false;
  bool operator==(const FileEvent&) const = default;
};

// The observer cannot watch its tree: the root is missing or no directory,
// inotify is unavailable, or the per-user inotify watch limit is reached.
VORLAN_DEFINE_ERROR(ObserverError, Error);

// Reports the changes below one directory tree (Linux inotify): a watch on
// every directory of the tree, placed on new directories as they appear and
// dropped with the ones that go away. Files of a directory that appears
// (created, or moved in from elsewhere) are reported as events of their own,
// since they may have been written before its watch was in place. Symbolic
// links are never followed. Directories for which `prune` is true are not
// watched, nor is anything below them, so their events never arise and their
// size costs nothing.
//
// Threads: start() launches one delivery thread, which calls `on_event` for
// every event, in order; the callback must be cheap and must not call back
// into the observer. An exception from the callback is dropped. The delivery
// thread blocks every signal, so Ctrl+C reaches the caller's threads.
class Observer {
 public:
  using Callback = std::function<void(const FileEvent&)>;
  // Takes a directory's path relative to the root ("/"-separated).
  using Prune = std::function<bool(std::string_view relative_dir)>;

  // `root` is used as given: pass it absolute, symbolic links resolved.
  Observer(std::filesystem::path root, Callback on_event, Prune prune = nullptr);
  // Stops and joins.
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Watches every directory of the tree that is not pruned, then starts the
  // delivery thread. Throws ObserverError when the root is missing, no
  // directory or unreadable, when inotify cannot be used, and when the
  // inotify watch limit is reached (the text names
  // /proc/sys/fs/inotify/max_user_watches and its value). Call once.
  void start();
  // Asks the delivery thread to end; it delivers no event after its current
  // one. Idempotent; any thread.
  void stop();
  // Waits for the delivery thread to end. Idempotent.
  void join();

  // Why the delivery thread ended on its own (the root was deleted or moved
  // away, a new directory would exceed the watch limit, reading inotify
  // failed), or none while it runs and after a plain stop().
  std::optional<std::string> failure() const;

 private:
  void run();
  void handle_batch(const char* data, std::size_t size);
  // Watches `rel` and every directory below it that is not pruned; with
  // `report`, reports their files. Throws ObserverError at the watch limit.
  void add_tree(const std::string& rel, bool report);
  void drop_tree(const std::string& rel);
  void deliver(const FileEvent& event);
  void fail(std::string why);

  const std::filesystem::path root_;
  const Callback on_event_;
  const Prune prune_;
  FileDescriptor inotify_fd_;
  FileDescriptor stop_fd_;  // an eventfd: readable once stop() was called
  int root_wd_ = -1;
  // Watch descriptor to the watched directory's relative path; touched by the
  // thread that runs start() before the delivery thread exists, and by the
  // delivery thread after.
  std::unordered_map<int, std::string> dirs_;
  std::thread thread_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

}  // namespace vorlan::watch
