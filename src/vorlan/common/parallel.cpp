/*
 * Both fan-outs run the callback on short-lived threads plus the calling one and join them before
 * returning, so their lambdas can capture locals by reference. One claims single indexes from an
 * atomic counter, which balances uneven items; the other fixes its ranges up front. Exceptions are
 * caught on each thread, since one escaping a std::thread would terminate the process.
 */
#include "vorlan/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "vorlan/common/error.hpp"

namespace vorlan {

// hardware_concurrency() may return 0 when the number is unknown.
unsigned default_thread_count() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& fn) {
  if (threads == 0) threads = default_thread_count();
  // A count of 0 gives 0 threads: the pool stays empty and work() returns without calling fn.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto work = [&] {
    while (!stop.load(std::memory_order_relaxed) && !interrupt_requested()) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        stop = true;
      }
    }
  };
  std::vector<std::thread> pool;
  if (threads > 1) pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked for: the ones started and this one finish the work.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (first_error) std::rethrow_exception(first_error);
  check_interrupt();
}

void parallel_ranges(std::size_t count, std::size_t parts,
                     const std::function<void(std::size_t, std::size_t)>& fn) {
  if (count == 0) return;
  parts = std::clamp<std::size_t>(parts, 1, count);
  if (parts == 1) {
    fn(0, count);
    return;
  }
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto run = [&](std::size_t part) {
    try {
      // With count 10 and parts 3 the ranges are [0,3), [3,6) and [6,10); each end equals the next
      // begin, so rounding leaves no gap.
      fn(count * part / parts, count * (part + 1) / parts);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!first_error) first_error = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  for (std::size_t p = 1; p < parts; ++p) pool.emplace_back(run, p);
  run(0);
  for (std::thread& t : pool) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace vorlan
