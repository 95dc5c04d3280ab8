#include "modules/document/concurrent_lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace modules::document {
namespace {

// Functions that each wait (up to 10 s) until all `size` have started, and
// note how many had: only a concurrent run sees them all.
struct Meeting {
  explicit Meeting(int size) : size(size), seen(static_cast<size_t>(size), 0) {}
  void Attend(int i) {
    ++arrived;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < size && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    seen[static_cast<size_t>(i)] = arrived.load();
  }
  const int size;
  std::atomic<int> arrived{0};
  std::vector<int> seen;
};

TEST(RunConcurrentlyTest, RunsEveryFunctionAtOnceAndReturnsAfterAll) {
  Meeting m(3);
  RunConcurrently({[&] { m.Attend(0); }, [&] { m.Attend(1); }, [&] { m.Attend(2); }});
  EXPECT_EQ(m.seen, (std::vector<int>{3, 3, 3}));
}

TEST(RunConcurrentlyTest, SkipsEmptyFunctionsAndStillRunsTheOthersAtOnce) {
  RunConcurrently({nullptr, nullptr});  // nothing to run: returns at once
  Meeting m(2);
  RunConcurrently({nullptr, [&] { m.Attend(0); }, nullptr, [&] { m.Attend(1); }});
  EXPECT_EQ(m.seen, (std::vector<int>{2, 2}));
}

TEST(RunConcurrentlyTest, ManyCallersAtOnceEachGetTheirFunctionsRunTogether) {
  // 32 searches at once, each with three lookups, and every lookup waits until
  // all 96 run: only a pool with room for all of them ends before the deadline
  // (with eight workers, 40 run and the rest wait for their callers).
  constexpr int kCallers = 32;
  constexpr int kEach = 3;
  std::atomic<int> arrived{0};
  std::atomic<int> sawAll{0};
  auto meet = [&] {
    ++arrived;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < kCallers * kEach && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (arrived.load() == kCallers * kEach) ++sawAll;
  };
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) callers.emplace_back([&] { RunConcurrently({meet, meet, meet}); });
  callers.clear();
  EXPECT_EQ(sawAll.load(), kCallers * kEach);
}

TEST(RunConcurrentlyTest, RethrowsTheFirstFailureInOrderAfterAllFinished) {
  std::atomic<int> finished{0};
  try {
    RunConcurrently({
        [&] { ++finished; },
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++finished;
          throw std::runtime_error("second");
        },
        [&] {
          ++finished;
          throw std::runtime_error("third");
        },
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "second");
  }
  EXPECT_EQ(finished.load(), 3);
}

TEST(RunConcurrentlyTest, NestedAndManyCallersAtOnceAllComplete) {
  // More callers than workers, each nesting a second level: a busy pool runs
  // functions on their callers instead of waiting for a worker.
  std::atomic<int> runs{0};
  std::vector<std::jthread> callers;
  for (int c = 0; c < 32; ++c) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        RunConcurrently({
            [&] { RunConcurrently({[&] { ++runs; }, [&] { ++runs; }}); },
            [&] { ++runs; },
            [&] { ++runs; },
        });
      }
    });
  }
  callers.clear();
  EXPECT_EQ(runs.load(), 32 * 20 * 4);
}

}  // namespace
}  // namespace modules::document
