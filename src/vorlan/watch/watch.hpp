// The pure pieces behind the watch command: a trailing-edge debouncer that
// turns a burst of file events into one reindex once the repository has been
// quiet for a while, and the filter of event paths not worth a reindex.
// Neither starts a thread, owns a timer or knows where events come from.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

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

}  // namespace vorlan::watch
