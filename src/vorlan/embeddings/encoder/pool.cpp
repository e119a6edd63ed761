/*
 * Shares the numbered parts of one job between the caller and sleeping workers through an atomic
 * counter. A run publishes the job, raises the generation under the mutex to wake its helpers,
 * claims parts itself, and waits until those helpers are done. The job's fields are shared, so a
 * run must return before the next one starts.
 */
#include "vorlan/embeddings/encoder/pool.hpp"

#include <algorithm>
#include <utility>

namespace vorlan::embeddings::encoder {

WorkerPool::WorkerPool(std::size_t threads) {
  try {
    for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i - 1); });
  } catch (...) {
    // No destructor runs after a throwing constructor, and destroying a joinable thread terminates
    // the process, so the workers already started are joined here.
    stop_workers();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop_workers(); }

void WorkerPool::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void WorkerPool::claim_parts() {
  for (;;) {
    const std::size_t part = next_.fetch_add(1, std::memory_order_relaxed);
    if (part >= parts_) return;
    try {
      (*fn_)(part);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
  }
}

void WorkerPool::work(std::size_t index) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (generation_ != seen && index < helpers_); });
      if (stop_) return;
      seen = generation_;
    }
    claim_parts();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

void WorkerPool::run(std::size_t parts, std::size_t helpers,
                     const std::function<void(std::size_t)>& fn) {
  if (parts == 0) return;
  // The caller takes parts too, so 3 parts can use at most 2 helpers.
  helpers = std::min({helpers, workers_.size(), parts - 1});
  fn_ = &fn;
  parts_ = parts;
  next_.store(0, std::memory_order_relaxed);
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      helpers_ = helpers;
      busy_ = helpers;
      // fn_ and parts_ were set before this lock, so a worker that sees the new generation also
      // sees them.
      ++generation_;
    }
    wake_.notify_all();
  }
  claim_parts();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace vorlan::embeddings::encoder
