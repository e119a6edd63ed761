/*
 * Pins down what callers of parallel_for and parallel_ranges can rely on: each item is handled
 * exactly once, zero items means no call, and an exception from a callback reaches the caller. The
 * counters are atomic because callbacks may run on several threads at once.
 */
#include "vorlan/common/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace vorlan {
namespace {

TEST(ParallelFor, RunsEveryItemOnceWhateverTheThreadCount) {
  for (unsigned threads : {0u, 1u, 3u, 64u}) {
    std::vector<std::atomic<int>> seen(1000);
    parallel_for(seen.size(), threads, [&](std::size_t i) { seen[i]++; });
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i << " with " << threads;
  }
  parallel_for(0, 4, [](std::size_t) { FAIL() << "no item to run"; });
}

TEST(ParallelRanges, ContiguousRangesCoverEveryItemOnce) {
  for (std::size_t parts : {0u, 1u, 3u, 7u, 64u}) {
    std::vector<std::atomic<int>> seen(10);
    std::atomic<int> calls{0};
    parallel_ranges(seen.size(), parts, [&](std::size_t begin, std::size_t end) {
      ASSERT_LT(begin, end);
      ++calls;
      for (std::size_t i = begin; i < end; ++i) seen[i]++;
    });
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i << " with " << parts;
    // The number of ranges is parts held to 1..10: 0 still gives one range, 7 gives seven, 64
    // gives ten of one item each.
    EXPECT_EQ(calls.load(), static_cast<int>(std::clamp<std::size_t>(parts, 1, seen.size())));
  }
  parallel_ranges(0, 4, [](std::size_t, std::size_t) { FAIL() << "no range to run"; });
  EXPECT_THROW(parallel_ranges(8, 4,
                               [](std::size_t begin, std::size_t) {
                                 // The range that begins at 0 never throws, so the error must come
                                 // from a later one.
                                 if (begin >= 4) throw std::runtime_error("late range");
                               }),
               std::runtime_error);
}

TEST(ParallelFor, AnErrorStopsTheWorkAndIsRethrown) {
  for (unsigned threads : {1u, 4u}) {
    std::atomic<std::size_t> started{0};
    EXPECT_THROW(parallel_for(1000, threads,
                              [&](std::size_t i) {
                                started++;
                                if (i == 10) throw std::runtime_error("item 10");
                              }),
                 std::runtime_error);
    // Items 0 to 10 make eleven starts; with four threads others may already be running, so that
    // count is not checked.
    if (threads == 1) EXPECT_EQ(started.load(), 11u);  // items are claimed in order
  }
}

}  // namespace
}  // namespace vorlan
