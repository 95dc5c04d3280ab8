/*
 * Tests the logger end to end: log macros run on one or many threads, sinks built for the purpose
 * record what reaches them, and the tests compare messages, order, batch sizes and writing
 * threads. The logger is process-wide and delivers from another thread, so the fixture swaps in a
 * fresh sink, and tests call Flush before they read that sink. Blocking sinks hold the consumer
 * inside its first write, which lets a test build up a queue of known length. Shutdown cannot be
 * undone, so it is exercised in a child process.
 */
#include "framework/core/lang/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace framework::core::lang::log {
namespace {

// Keeps every record it is given, with the thread that wrote it.
class RecordingSink : public Sink {
 public:
  // The copy matters: the record lives in a ring slot that is reused once the batch returns. The
  // lock lets a test read the vectors while another thread delivers.
  void Write(const Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    writers_.push_back(std::this_thread::get_id());
  }
  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Runs parallel to records(): entry i is the thread that wrote record i.
  std::vector<std::thread::id> writers() {
    std::lock_guard lock(mu_);
    return writers_;
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
  std::vector<std::thread::id> writers_;
};

// Installs a recording sink and restores the console and level afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = GetLevel();
    SetLevel(Level::Trace);
    sink_ = std::make_shared<RecordingSink>();
    // SetSink first delivers what is still queued to the previous sink, so records of an earlier
    // test do not land in this one.
    SetSink(sink_);
  }
  void TearDown() override {
    Flush();
    SetSink(ConsoleSink());
    SetLevel(saved_level_);
  }
  std::shared_ptr<RecordingSink> sink_;
  Level saved_level_ = Level::Info;
};

// Builds the time from local calendar fields because the default format prints local time, so the
// expected text holds whatever zone the machine is in. The struct counts years from 1900 and
// months from 0: May 2024 becomes 124 and 4. A tm_isdst of -1 leaves it to mktime to decide on
// daylight saving.
Time LocalTime(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LogFormatTest, DefaultLine) {
  Record r;
  r.level = Level::Error;
  r.time = LocalTime(2024, 5, 7, 14, 3, 9) + std::chrono::milliseconds(250);
  r.file = "/src/framework/core/task/task.cpp";
  r.line = 88;
  r.function = "Run";
  r.message = "task failed";
  EXPECT_EQ(FormatDefault(r), "[05-07 14:03:09] [ERR] [task.cpp:88] task failed\n");
  // A path without a slash is printed whole, and an empty message still leaves the space after the
  // last bracket.
  r.file = "plain.cpp";
  r.level = Level::Trace;
  r.message = "";
  r.time = LocalTime(2024, 12, 31, 0, 0, 0);
  EXPECT_EQ(FormatDefault(r), "[12-31 00:00:00] [TRC] [plain.cpp:88] \n");
}

TEST(LogFormatTest, LevelNames) {
  struct {
    Level level;
    const char* name;
    const char* short_name;
  } rows[] = {
      {Level::Trace, "trace", "TRC"}, {Level::Debug, "debug", "DBG"},       {Level::Info, "info", "INF"},
      {Level::Warn, "warn", "WRN"},   {Level::Error, "error", "ERR"},       {Level::Critical, "critical", "CRT"},
      {Level::Off, "off", "OFF"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LevelName(row.level), row.name);
    EXPECT_EQ(LevelShortName(row.level), row.short_name);
    // Starts at Off so that a parse which returned true without setting the level would show up in
    // the other rows.
    Level parsed = Level::Off;
    EXPECT_TRUE(ParseLevel(row.name, parsed)) << row.name;
    EXPECT_EQ(parsed, row.level) << row.name;
  }
  Level l = Level::Trace;
  EXPECT_TRUE(ParseLevel("INFO", l));
  EXPECT_EQ(l, Level::Info);
  EXPECT_TRUE(ParseLevel("Warning", l));
  EXPECT_EQ(l, Level::Warn);
  EXPECT_FALSE(ParseLevel("verbose", l));
}

int evaluated = 0;
int Counted() { return ++evaluated; }

TEST_F(LogTest, MacrosCaptureCallSiteAndFormat) {
  // Must stay directly above the LOG_INFO whose line it predicts.
  const int line = __LINE__ + 1;
  LOG_INFO("queue [", "q1", "] has ", 2, 3, " items");
  LOG_WARNF("elasticsearch config [%v] was not found", "default");
  LOG_ERROR(NewError("boom"));
  Flush();
  std::vector<Record> got = sink_->records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "queue [q1] has 2 3 items");
  EXPECT_EQ(got[0].level, Level::Info);
  EXPECT_EQ(got[0].line, line);
  EXPECT_STREQ(got[0].file, __FILE__);
  // gtest puts the body of a test in a method named TestBody, which is what __func__ yields here.
  EXPECT_STREQ(got[0].function, "TestBody");
  EXPECT_EQ(got[1].message, "elasticsearch config [default] was not found");
  EXPECT_EQ(got[1].level, Level::Warn);
  EXPECT_EQ(got[2].message, "boom");
}

TEST_F(LogTest, DisabledLevelsDoNoWork) {
  SetLevel(Level::Warn);
  evaluated = 0;
  LOG_INFO("x", Counted());
  LOG_DEBUGF("%d", Counted());
  LOG_ERROR("kept ", Counted());
  SetLevel(Level::Off);
  LOG_CRITICAL("off means nothing ", Counted());
  Flush();
  // Only LOG_ERROR passed its level check. The macro evaluates its arguments inside that check, so
  // the other Counted() calls never ran.
  EXPECT_EQ(evaluated, 1);
  std::vector<Record> got = sink_->records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "kept 1");
  // Off compares as at or above Off, so Enabled has to exclude it explicitly.
  EXPECT_FALSE(Enabled(Level::Off));
}

// Runs under ThreadSanitizer (`make tsan`).
TEST_F(LogTest, EightThreadsKeepTheirOrder) {
  // 4000 records in all stay below the queue limit of 10000, so no caller has to deliver. Order is
  // promised within a thread only; the threads may interleave freely.
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) LOG_INFOF("%d %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  Flush();
  std::vector<Record> got = sink_->records();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const Record& r : got) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(r.message.c_str(), "%d %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

// A sink whose first write blocks until released, so the queue fills up.
class BlockingSink : public RecordingSink {
 public:
  // Blocks the consumer while it holds its turn, so no other thread can deliver either. Once open_
  // is set, later writes pass straight through.
  void Write(const Record& r) override {
    {
      std::unique_lock lock(gate_mu_);
      entered_ = true;
      entered_cv_.notify_all();
      gate_cv_.wait(lock, [&] { return open_; });
    }
    RecordingSink::Write(r);
  }
  void WaitEntered() {
    std::unique_lock lock(gate_mu_);
    entered_cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_, entered_cv_;
  // Both are guarded by gate_mu_ and only go from false to true, so a wait that starts after the
  // event returns at once.
  bool entered_ = false, open_ = false;
};

TEST_F(LogTest, FullQueueIsDeliveredByTheCaller) {
  auto blocking = std::make_shared<BlockingSink>();
  SetSink(blocking);
  LOG_INFOF("%d", 0);
  blocking->WaitEntered();  // the delivery thread now holds record 0
  constexpr int kQueued = 10000;
  // Record 0 is already taken, so the last of these calls finds 9999 queued and still passes the
  // limit check.
  for (int i = 1; i <= kQueued; ++i) LOG_INFOF("%d", i);
  // Another thread has to open the gate, because this one blocks in the next log call until the
  // delivery of record 0 ends. The pause gives it time to start waiting.
  std::jthread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocking->Open();
  });
  LOG_INFOF("%d", kQueued + 1);  // finds the queue full and delivers it itself
  opener.join();
  Flush();
  std::vector<Record> got = blocking->records();
  ASSERT_EQ(got.size(), static_cast<size_t>(kQueued + 2));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].message, std::to_string(i));
  std::vector<std::thread::id> writers = blocking->writers();
  size_t by_caller = 0;
  for (const auto& id : writers) by_caller += id == std::this_thread::get_id() ? 1 : 0;
  // Records 1 to 10000 are the caller's, since a waiting overflowing caller goes before the
  // delivery thread. The last record may be written by either thread, hence at least.
  EXPECT_GE(by_caller, static_cast<size_t>(kQueued)) << "the caller writes the full queue";
}

// Records the size of every batch; the first batch blocks until released.
class BatchSink : public BlockingSink {
 public:
  void WriteBatch(std::span<const Record* const> records) override {
    {
      std::lock_guard lock(sizes_mu_);
      // Noted before the records are written, since the first Write blocks.
      sizes_.push_back(records.size());
    }
    Sink::WriteBatch(records);
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(sizes_mu_);
    return sizes_;
  }

 private:
  std::mutex sizes_mu_;
  std::vector<size_t> sizes_;
};

TEST_F(LogTest, RecordsQueuedDuringADeliveryReachTheSinkTogether) {
  struct Row {
    int queued;
    std::vector<size_t> batches;
  } rows[] = {
      {2000, {1, 2000}},
      {5000, {1, 4096, 904}},  // at most 4096 at once
  };
  for (const Row& row : rows) {
    // Each row needs a new sink, because a gate once opened stays open.
    auto sink = std::make_shared<BatchSink>();
    SetSink(sink);
    LOG_INFOF("%d", 0);
    sink->WaitEntered();  // the delivery thread holds record 0
    for (int i = 1; i <= row.queued; ++i) LOG_INFOF("%d", i);
    sink->Open();
    Flush();
    // The split does not depend on who delivers after the gate opens: everything is queued by
    // then, and both the delivery thread and Flush take at most 4096 at a time, so 5000 gives 4096
    // and 904.
    EXPECT_EQ(sink->sizes(), row.batches) << row.queued;
    std::vector<Record> got = sink->records();
    ASSERT_EQ(got.size(), static_cast<size_t>(row.queued + 1));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].message, std::to_string(i));
  }
}

std::vector<std::string> Messages(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.message);
  return out;
}

// Throws for the message "bad".
class ThrowingSink : public RecordingSink {
 public:
  void Write(const Record& r) override {
    // Sink::WriteBatch catches this around each Write, so "b" is written even when it shares a
    // batch with "bad".
    if (r.message == "bad") throw std::runtime_error("receiver failed");
    RecordingSink::Write(r);
  }
};

TEST_F(LogTest, ASinkThatThrowsLosesOnlyThatRecord) {
  auto sink = std::make_shared<ThrowingSink>();
  SetSink(sink);
  LOG_INFO("a");
  LOG_INFO("bad");
  LOG_INFO("b");
  Flush();
  EXPECT_EQ(Messages(sink->records()), (std::vector<std::string>{"a", "b"}));
}

// A value whose printing logs.
struct Chatty {
  std::string String() const {
    // Runs while the outer message is being formatted in the thread's buffer, so this one uses a
    // buffer of its own.
    LOG_INFO("printing ", "chatty");
    return "chatty value";
  }
};

TEST_F(LogTest, LoggingWhilePrintingAMessageKeepsBothWhole) {
  LOG_INFOF("outer %v, %d", Chatty{}, 7);
  Flush();
  // The inner message comes first because the outer one is queued only after its formatting ends.
  EXPECT_EQ(Messages(sink_->records()), (std::vector<std::string>{"printing chatty", "outer chatty value, 7"}));
}

// Logs from its destructor, which runs after the thread's own log buffer is gone.
struct LogsAtThreadEnd {
  ~LogsAtThreadEnd() { LOG_INFOF("thread %s ends", "worker"); }
};

TEST_F(LogTest, LoggingWhileAThreadEndsStillWorks) {
  std::thread([] {
    thread_local LogsAtThreadEnd guard;
    (void)&guard;  // made before the thread's log buffer, so destroyed after it
    LOG_INFO("first");
  }).join();
  // The join returns after the thread's destructors have run, so both records are queued by now.
  Flush();
  EXPECT_EQ(Messages(sink_->records()), (std::vector<std::string>{"first", "thread worker ends"}));
}

// Runs under ThreadSanitizer (`make tsan`): more records than the queue
// holds at once, of sizes around the inline and the kept buffer sizes, so
// slots and their buffers are reused many times.
TEST_F(LogTest, ReusedSlotsKeepEveryMessageExact) {
  // 36000 records pass through 16384 slots, so the ring wraps twice.
  constexpr int kThreads = 3, kPerThread = 12000;
  // Depends on t and i alone, so the check below can rebuild the exact text. For t = 1, i = 2 the
  // size index is 15 % 8 = 7: "1:2:" followed by 20000 times 'c'.
  auto text = [](int t, int i) {
    static constexpr size_t kSizes[] = {0, 5, 15, 16, 40, 4095, 4097, 20000};
    return std::to_string(t) + ":" + std::to_string(i) + ":" +
           std::string(kSizes[static_cast<size_t>(i * 7 + t) % 8], static_cast<char>('a' + i % 26));
  };
  {
    // The inner block ends by joining these threads, so everything is queued before Flush.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &text] {
        for (int i = 0; i < kPerThread; ++i) LOG_INFO(text(t, i));
      });
    }
  }
  Flush();
  std::vector<Record> got = sink_->records();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const Record& r : got) {
    // The text starts with the thread number, a single digit as long as kThreads is at most 10.
    const int t = r.message[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << r.message.substr(0, 40);
    ASSERT_EQ(r.message, text(t, next[t])) << "thread " << t;
    ++next[t];
  }
}

TEST(LogShutdownTest, ShutdownWritesWhatIsQueuedThenDrops) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child exits with 0 only if exactly the 100 records arrived: Shutdown delivers them, the
  // second call returns early, and the later LOG_ERROR is dropped.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<RecordingSink>();
        SetSink(sink);
        for (int i = 0; i < 100; ++i) LOG_ERRORF("%d", i);
        Shutdown();
        Shutdown();
        LOG_ERROR("after shutdown");
        Flush();
        std::exit(sink->records().size() == 100 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace framework::core::lang::log
