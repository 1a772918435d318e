// The Combiner, on its own: callers that arrive together run as groups of
// at most `most`, in the order they came, each led by its first; each ask
// is answered by the group that held it, and no more groups run at once
// than `at_once` lets.
#include "combiner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace {

using pgstore::detail::Combined;
using pgstore::detail::Combiner;

struct Ask : Combined {
  int value = 0;
  int answer = -1;  // set by the group that held it
};

// Waits until `n` asks are queued, for ten seconds at most.
bool queued(const Combiner<Ask>& combiner, std::size_t n) {
  for (int waited = 0; waited < 10'000 && combiner.queued() < n; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return combiner.queued() == n;
}

// Callers queued while no group may run: the groups they then form, as the
// values of their asks, for each bound on a group's size. The first caller
// leads the first group; every later one is led by the first of it.
TEST(PgCombinerTest, CallersQueuedTogetherRunInGroupsOfAtMostMostInTheirOrder) {
  struct Case {
    std::size_t most;
    std::vector<std::vector<int>> groups;
  };
  const Case cases[] = {
      {Combiner<Ask>::kUnbounded, {{0, 1, 2, 3, 4, 5, 6}}},
      {3, {{0, 1, 2}, {3, 4, 5}, {6}}},
      {1, {{0}, {1}, {2}, {3}, {4}, {5}, {6}}},
  };
  for (const Case& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    Combiner<Ask> combiner(mutex, changed, c.most);
    bool open = false;  // under mutex
    std::vector<std::vector<int>> groups;
    std::vector<Ask> asks(7);
    std::vector<std::thread> callers;
    callers.reserve(asks.size());
    for (std::size_t i = 0; i < asks.size(); ++i) {
      asks[i].value = static_cast<int>(i);
      // One at a time, so that they queue in the order of their values.
      callers.emplace_back([&, i] {
        combiner.make(
            asks[i], [&] { return open; },
            [&](std::span<Ask*> group) noexcept {
              std::vector<int> values;
              for (Ask* a : group) {
                values.push_back(a->value);
                a->answer = a->value * 10;
              }
              const std::scoped_lock lock(mutex);
              groups.push_back(values);
            });
      });
      ASSERT_TRUE(queued(combiner, i + 1)) << i;
    }
    {
      const std::scoped_lock lock(mutex);
      open = true;
    }
    changed.notify_all();
    for (auto& caller : callers) caller.join();
    std::ranges::sort(groups);  // groups of a most above one run one after another
    EXPECT_EQ(groups, c.groups) << "most " << c.most;
    for (const Ask& a : asks) EXPECT_EQ(a.answer, a.value * 10) << a.value;
    EXPECT_EQ(combiner.queued(), 0U);
  }
}

// Under an at_once of one, a group never runs beside another, and callers
// that come while one runs are answered by the next.
TEST(PgCombinerTest, AtOnceBoundsTheGroupsUnderWay) {
  std::mutex mutex;
  std::condition_variable changed;
  Combiner<Ask> combiner(mutex, changed, Combiner<Ask>::kUnbounded, 1);
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};  // groups begun beside another
  std::atomic<int> groups{0};
  std::atomic<int> wrong{0};
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<std::thread> callers;
  callers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int n = 0; n < kCalls; ++n) {
        Ask ask;
        ask.value = t * kCalls + n;
        combiner.make(
            ask, [] { return true; },
            [&](std::span<Ask*> group) noexcept {
              if (++running > 1) ++overlapped;
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              for (Ask* a : group) a->answer = a->value;
              --running;
              ++groups;
            });
        if (ask.answer != ask.value) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_LT(groups.load(), kThreads * kCalls);  // some callers shared a group
}

}  // namespace
