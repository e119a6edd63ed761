/*
 * Drives a Debouncer through hand-set times and should_ignore_path through a table of paths. The
 * timing tests never sleep: a test sets the clock, calls notify or poll, and checks both what poll
 * returned and how often the callback ran. Because notify and poll take their time from the
 * injected clock, it has to be set before each call. Two cases leave this pattern, one using the
 * default clock and one a clock that throws.
 */
#include "vorlan/watch/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vorlan::watch {
namespace {

// A clock the test sets by hand; counts its readings. Safe across threads.
struct FakeClock {
  std::atomic<double> now{0.0};
  std::atomic<int> reads{0};
  // The returned function holds a pointer to this clock, so the clock must outlive any Debouncer
  // built with it.
  Debouncer::Clock fn() {
    return [this] {
      ++reads;
      return now.load();
    };
  }
};

// Member order matters: deb captures the fixture and its clock, so both clock and fired are
// declared first and are destroyed after it.
struct Fixture {
  FakeClock clock;
  int fired = 0;
  Debouncer deb{5, [this] { ++fired; }, clock.fn()};

  void notify_at(double t) {
    clock.now = t;
    deb.notify();
  }
  bool poll_at(double t) {
    clock.now = t;
    return deb.poll();
  }
};

TEST(Debouncer, NothingPendingNeverReadsTheClock) {
  Fixture f;
  EXPECT_FALSE(f.poll_at(100));
  EXPECT_EQ(f.clock.reads, 0);
  EXPECT_EQ(f.fired, 0);

  f.notify_at(0);
  ASSERT_TRUE(f.poll_at(5));
  // The notify and the firing poll have both read the clock by now, so this count is the baseline
  // that the idle poll must leave unchanged.
  int reads = f.clock.reads;
  EXPECT_FALSE(f.poll_at(50));  // already fired for this burst
  EXPECT_EQ(f.clock.reads, reads);
}

TEST(Debouncer, FiresOnceAfterTheQuietPeriodOfTheLatestNotify) {
  Fixture f;
  f.notify_at(0);
  EXPECT_FALSE(f.poll_at(4.9));
  EXPECT_TRUE(f.poll_at(5.0));  // exactly the delay counts as quiet
  EXPECT_EQ(f.fired, 1);
  EXPECT_FALSE(f.poll_at(100));
  EXPECT_EQ(f.fired, 1);

  Fixture g;
  g.notify_at(0);
  g.notify_at(3);  // restarts the quiet period
  EXPECT_FALSE(g.poll_at(5));
  EXPECT_TRUE(g.poll_at(8));
  EXPECT_FALSE(g.poll_at(9));
  EXPECT_EQ(g.fired, 1);
}

// The second notify carries 1.0, the reading of the burst that already fired, so even a poll at
// 1000 finds nothing pending. A newer reading, 101, does start a burst, which is due at 106.
TEST(Debouncer, ANotifyWithTheFiredReadingStartsNoBurst) {
  Fixture f;
  f.notify_at(1.0);
  ASSERT_TRUE(f.poll_at(6.0));
  f.notify_at(1.0);
  EXPECT_FALSE(f.poll_at(6.0));
  EXPECT_FALSE(f.poll_at(1000.0));
  f.notify_at(101);
  EXPECT_FALSE(f.poll_at(105.9));
  EXPECT_TRUE(f.poll_at(106));
  EXPECT_EQ(f.fired, 2);
}

// With no delay, zero elapsed time is already enough; the second poll returns false because the
// burst is spent.
TEST(Debouncer, ZeroDelayFiresAtTheSameReading) {
  FakeClock clock;
  int fired = 0;
  Debouncer deb(0, [&] { ++fired; }, clock.fn());
  clock.now = 7;
  deb.notify();
  EXPECT_TRUE(deb.poll());
  EXPECT_FALSE(deb.poll());
  EXPECT_EQ(fired, 1);
}

TEST(Debouncer, AFailingCallbackCountsAsFired) {
  FakeClock clock;
  int calls = 0;
  Debouncer deb(5, [&] {
    ++calls;
    throw std::runtime_error("reindex failed");
  }, clock.fn());
  deb.notify();
  clock.now = 5;
  EXPECT_THROW(deb.poll(), std::runtime_error);
  clock.now = 50;
  EXPECT_FALSE(deb.poll());
  EXPECT_EQ(calls, 1);

  deb.notify();  // at 50
  clock.now = 54;
  EXPECT_FALSE(deb.poll());
  clock.now = 55;
  EXPECT_THROW(deb.poll(), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

// The final poll shows which reading survived: measured from 0, ten seconds have passed and it
// fires. Had the failed notify stored 10, the elapsed time would be zero and the poll would return
// false.
TEST(Debouncer, AFailingClockLeavesTheBurstPending) {
  double now = 0;
  bool broken = false;
  int fired = 0;
  Debouncer deb(5, [&] { ++fired; }, [&] {
    if (broken) throw std::runtime_error("clock");
    return now;
  });
  deb.notify();  // at 0
  now = 10;
  broken = true;
  EXPECT_THROW(deb.poll(), std::runtime_error);
  EXPECT_THROW(deb.notify(), std::runtime_error);  // stores nothing
  broken = false;
  EXPECT_TRUE(deb.poll());  // still the burst of 0
  EXPECT_EQ(fired, 1);
}

TEST(Debouncer, NotifyDuringTheCallbackFormsTheNextBurst) {
  FakeClock clock;
  int fired = 0;
  Debouncer* self = nullptr;
  Debouncer deb(5, [&] {
    ++fired;
    if (fired == 1) {
      // An event arrives on the observer thread while the reindex runs.
      clock.now = 7;
      // Joining inside the callback would deadlock if poll held a lock that notify needs.
      std::thread observer([&] { self->notify(); });
      observer.join();
    }
  }, clock.fn());
  self = &deb;
  deb.notify();  // at 0
  clock.now = 5;
  ASSERT_TRUE(deb.poll());
  EXPECT_EQ(fired, 1);
  // The new burst was notified at 7, so it is due at 7 + 5 = 12, not five seconds after the poll
  // that ran the callback.
  clock.now = 11.9;
  EXPECT_FALSE(deb.poll());  // the new burst keeps its own quiet period
  clock.now = 12;
  EXPECT_TRUE(deb.poll());
  EXPECT_EQ(fired, 2);
}

// The clock stays at 0 while 4000 notifies arrive, so they form one burst, due at 5.
TEST(Debouncer, NotifyFromManyThreadsFiresOnce) {
  FakeClock clock;
  int fired = 0;
  Debouncer deb(5, [&] { ++fired; }, clock.fn());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) deb.notify();
    });
  for (auto& t : threads) t.join();
  clock.now = 5;
  EXPECT_TRUE(deb.poll());
  EXPECT_FALSE(deb.poll());
  EXPECT_EQ(fired, 1);
}

TEST(Debouncer, DefaultClockIsMonotonicSeconds) {
  double a = monotonic_seconds();
  double b = monotonic_seconds();
  // Equal readings are allowed, since two calls can fall within one clock tick.
  EXPECT_LE(a, b);
  int fired = 0;
  Debouncer deb(0, [&] { ++fired; });
  deb.notify();
  EXPECT_TRUE(deb.poll());
  EXPECT_EQ(fired, 1);
}

TEST(ShouldIgnorePath, MatchesWholeComponentsOnly) {
  struct Case {
    std::string_view path;
    bool ignored;
  };
  // Matching is case-sensitive, splits on forward slashes only and ignores empty components:
  // "a//build/" matches through "build", while "Build/out.o" does not match.
  const Case cases[] = {
      {"node_modules/x.js", true},
      {"a/.git/HEAD", true},
      {"/home/u/proj/dist/app.js", true},
      {"x/__pycache__/m.pyc", true},
      {"proj/.venv/lib/site.py", true},
      {"ios/DerivedData/x", true},
      {"pkg/.swiftpm/config", true},
      {"build", true},
      {"a//build/", true},
      {"src/app.py", false},
      {"build.gradle", false},
      {"Build/out.o", false},
      {".gitignore", false},
      {"x/.github/ci.yml", false},
      {"", false},
      {"/", false},
      {"a\\dist\\b.js", false},
      {"a/ dist/b", false},
      {"derivedData/x", false},
      {"target/x", false},  // ignored by the indexer's list, not by the watch filter
  };
  for (const Case& c : cases) EXPECT_EQ(should_ignore_path(c.path), c.ignored) << "'" << c.path << "'";
}

}  // namespace
}  // namespace vorlan::watch
