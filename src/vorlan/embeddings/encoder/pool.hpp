// The encoder's one set of worker threads. Every parallel step of the forward
// pass (the matrix products, attention, layer norm, GELU) runs on it, and
// OpenBLAS runs single-threaded inside each part, so no second pool competes
// for the cores. Idle workers sleep on a condition variable: nothing spins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlan::embeddings::encoder {

class WorkerPool {
 public:
  // `threads` counts the caller: threads - 1 workers are started (none for 1).
  // Throws std::system_error when a thread cannot be started.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t threads() const { return workers_.size() + 1; }

  // Calls fn(part) for every part in [0, parts) on the calling thread and on
  // up to `helpers` workers, each part claimed by whoever is free first (a
  // worker the system has not scheduled yet holds no part back). Returns once
  // every call has returned, then rethrows the first exception. One run at a
  // time: the encoder calls it from one thread.
  void run(std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)>& fn);

 private:
  void work(std::size_t index);
  void stop_workers();
  void claim_parts();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
  std::size_t helpers_ = 0;       // workers 0..helpers_-1 join the current run
  std::size_t busy_ = 0;          // workers of the current run not yet finished
  bool stop_ = false;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t parts_ = 0;
  std::atomic<std::size_t> next_{0};
  std::exception_ptr error_;  // guarded by mutex_
};

}  // namespace vorlan::embeddings::encoder
