/*
 * Exercises the watcher on real files in a temporary directory and checks which callbacks arrive,
 * with which trees and operations. A typical test registers callbacks, starts watching, edits
 * files and then waits on a recorder, which the dispatcher thread fills and the test thread reads
 * under one mutex. That an event was dropped is shown by a marker file written after it, or by a
 * wait that has to time out. Watcher state belongs to the process, so the fixture resets it and
 * the dispatch delay before and after a test.
 */
#include "framework/core/config/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"

namespace framework::core::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::core::util::testing::LogCapture;
using framework::core::util::testing::WaitFor;

// What the callbacks saw, with a wait for a condition over it.
class Recorder {
 public:
  // Runs on the dispatcher thread. The event is stored under the mutex before the wake-up, so a
  // waiting test re-evaluates its condition with the event already in the list.
  void Add(const Event& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  void AddSection(const Config& old_cfg, const Config& new_cfg) {
    std::lock_guard lock(mu_);
    sections_.push_back({old_cfg, new_cfg});
    cv_.notify_all();
  }
  // Waits (at most `limit`) until `done` holds.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    // The condition runs with mu_ held. It may read the lists directly but must not lock mu_
    // itself, and the caller must not hold mu_ either, because std::mutex is not recursive.
    std::unique_lock lock(mu_);
    // Gives the condition's final value, so false means that it still did not hold when the limit
    // ran out.
    return cv_.wait_for(lock, limit, done);
  }
  // Takes no lock: call it from a WaitFor condition or while holding mu_, since the dispatcher may
  // be appending to the list.
  bool SawName(const std::string& name) const {
    for (const Event& e : events_) {
      if (e.Name == name) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::pair<Config, Config>> sections_;
};

class WatcherTest : public ::testing::Test {
 protected:
  // The reset comes first so that callbacks, extensions and section trees left by another test
  // cannot influence this one. Durations count nanoseconds: 50'000'000 is 50 ms in place of the
  // usual 2 seconds.
  void SetUp() override {
    internal::ResetWatchersForTest();
    internal::SetDispatchDelay(lang::Duration(50'000'000));
  }
  void TearDown() override {
    // The callbacks capture the fixture, so watching has to end here, before rec_ and the
    // temporary directory are destroyed.
    internal::ResetWatchersForTest();
    internal::SetDispatchDelay(lang::Duration(2'000'000'000));
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    // The temporary stream is closed at the end of the statement, so the content has been handed
    // to the system when this returns. Truncating and writing are separate changes, so one save
    // can raise more than one notification.
    std::ofstream(P(rel), std::ios::binary | std::ios::trunc) << content;
  }
  // Registers the recorder for change events and returns it.
  Recorder& RecordChanges() {
    NotifyOnConfigChange([this](const Event& ev) { rec_.Add(ev); });
    return rec_;
  }

  // tmp_ must stay above dir_: members are initialised in declaration order and dir_ takes its
  // value from tmp_.
  framework::core::util::testing::TempDir tmp_{"ruvo_watch"};
  std::string dir_ = tmp_.path();
  Recorder rec_;
};

// The first host of the "elasticsearch" section of a tree.
std::string FirstHost(const Config& cfg) {
  // A null tree or a failed read becomes a text in angle brackets, so a comparison with a host
  // name fails with a readable message instead of dereferencing nothing.
  if (!cfg) return "<null>";
  auto h = cfg.String("hosts", 0);
  return h ? *h : "<" + h.error().Error() + ">";
}

// The h0 content is on disk before watching starts and is not reported as an old tree: the first
// call carries null and h1, and a later one carries a tree on both sides.
TEST_F(WatcherTest, SectionCallbackGetsOldAndNewTree) {
  internal::SetDispatchDelay(lang::Duration(2'000'000'000));  // the real wait: still well within 5 s
  Write("app.yml", "elasticsearch:\n  hosts: [h0]\n");
  NotifyOnConfigSectionChange("elasticsearch",
                              [this](const Config& o, const Config& n) { rec_.AddSection(o, n); });
  NotifyOnConfigSectionChange("metrics", [this](const Config&, const Config&) {
    rec_.AddSection(Config(), Config());  // must not run: the file has no such section
  });
  EnableWatcher(dir_);

  Write("app.yml", "elasticsearch:\n  hosts: [h1]\n");
  ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.sections_.empty(); }));
  {
    // The lock lives in its own block because the next WaitFor locks the same mutex on this
    // thread.
    std::lock_guard lock(rec_.mu_);
    EXPECT_FALSE(rec_.sections_[0].first) << "the first call has no earlier tree";
    EXPECT_EQ(FirstHost(rec_.sections_[0].second), "h1");
  }
  internal::SetDispatchDelay(lang::Duration(50'000'000));
  Write("app.yml", "elasticsearch:\n  hosts: [h2]\n");
  // Looks at the newest record instead of a count, so an extra dispatch on the way to h2 does no
  // harm. back() is valid here because the earlier wait proved the list non-empty.
  ASSERT_TRUE(rec_.WaitFor([&] { return FirstHost(rec_.sections_.back().second) == "h2"; }, 10000ms));
  std::lock_guard lock(rec_.mu_);
  const auto& last = rec_.sections_.back();
  EXPECT_TRUE(last.first);
  // The metrics callback would have recorded a null new tree, so one null in this position shows
  // that it ran.
  for (const auto& [old_cfg, new_cfg] : rec_.sections_) EXPECT_TRUE(new_cfg) << "metrics callback ran";
}

// Fifty edits of a watched file within about half a second end in one
// dispatch, of the last content, once the file has been quiet for the
// delay; the next edit is seen too. A file saved by writing a new one and
// renaming it over the old (as editors do) stays watched.
TEST_F(WatcherTest, BurstOfEditsGivesOneDispatchOfTheLastContent) {
  // The delay has to be longer than the pause between two edits and shorter than the quiet check
  // below: 10 ms < 1 s < 1.5 s.
  internal::SetDispatchDelay(lang::Duration(1'000'000'000));
  struct Row {
    const char* name;
    bool by_rename;
  };
  for (const Row& row : {Row{"written in place", false}, Row{"replaced by rename", true}}) {
    SCOPED_TRACE(row.name);
    // Without this the second row would run with the first row's callback still registered and its
    // last tree remembered, giving two records per dispatch. No callback runs once the reset has
    // stopped the watcher, so the list can be cleared without the lock.
    internal::ResetWatchersForTest();
    rec_.sections_.clear();
    const std::string file = std::string(row.by_rename ? "renamed" : "inplace") + ".yml";
    auto save = [&](int n) {
      const std::string text = "elasticsearch:\n  hosts: [h" + std::to_string(n) + "]\n";
      if (!row.by_rename) return Write(file, text);
      // The new content goes to a neighbouring name first, and the rename then puts a different
      // file under the watched name. A watch tied to the old file alone would miss the edits that
      // follow.
      Write(file + ".tmp", text);
      fs::rename(P(file + ".tmp"), P(file));
    };
    // The file has to exist before EnableWatcher, which watches a path only when it exists.
    save(0);
    NotifyOnConfigSectionChange("elasticsearch",
                                [this](const Config& o, const Config& n) { rec_.AddSection(o, n); });
    EnableWatcher(P(file));
    // The pauses add up to 50 × 10 ms = 500 ms, and each gap is far below the 1 s delay, so the
    // file does not count as quiet until h50 has been written.
    for (int i = 1; i <= 50; ++i) {
      save(i);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.sections_.empty(); }));
    std::this_thread::sleep_for(1500ms);  // long enough for a second dispatch, were there one
    {
      std::lock_guard lock(rec_.mu_);
      ASSERT_EQ(rec_.sections_.size(), 1u);
      EXPECT_EQ(FirstHost(rec_.sections_[0].second), "h50");
    }
    save(51);
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.sections_.size() == 2; }, 10000ms)) << "the next edit is seen";
    std::lock_guard lock(rec_.mu_);
    // The old tree is h50, the last one dispatched, which shows that the edits in between were not
    // kept as earlier states.
    EXPECT_EQ(FirstHost(rec_.sections_[1].first), "h50");
    EXPECT_EQ(FirstHost(rec_.sections_[1].second), "h51");
  }
}

// An edit that breaks the file's template is logged at error level with the
// file's name, and the sections keep what was running.
TEST_F(WatcherTest, TemplateErrorIsLoggedAndTheOldValuesStay) {
  auto logs = LogCapture::Install();
  Write("main.yml", "elasticsearch:\n  hosts: [h1]\n");
  NotifyOnConfigSectionChange("elasticsearch", [this](const Config& o, const Config& n) { rec_.AddSection(o, n); });
  EnableWatcher(P("main.yml"));
  Write("main.yml", "elasticsearch:\n  hosts: [h2]\n");
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.sections_.size() == 1; }));

  // The `$[[` is not closed by a matching `]]`, which makes the template itself invalid.
  Write("main.yml", "elasticsearch:\n  hosts: [$[[env.HOST]\n");
  // Waiting for the log entry keeps the broken edit apart from the next one; written within the
  // delay, the two would be merged and the broken content might never be loaded. The free helper
  // is used since a log entry does not wake the recorder.
  ASSERT_TRUE(WaitFor([&] {
    return logs->HasPrefix(lang::log::Level::Error, "config file " + P("main.yml") + " was not reloaded: ");
  }));
  Write("main.yml", "elasticsearch:\n  hosts: [h3]\n");
  // Waits for two or more and then asserts exactly two, so that a call made for the broken edit
  // shows up as a wrong count.
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.sections_.size() >= 2; }));
  std::lock_guard lock(rec_.mu_);
  ASSERT_EQ(rec_.sections_.size(), 2u) << "the broken edit reached the section";
  EXPECT_EQ(FirstHost(rec_.sections_[1].first), "h2") << "the values running before the broken edit";
  EXPECT_EQ(FirstHost(rec_.sections_[1].second), "h3");
  lang::log::SetSink(lang::log::ConsoleSink());
}

// When the kernel's queue of notifications overflows while the dispatcher
// is busy, the loss is logged, every file is looked at again (so the change
// lost in the overflow still arrives) and watching goes on.
TEST_F(WatcherTest, OverflowIsLoggedAndEveryFileLookedAtAgain) {
  // Stays 0 when the limit cannot be read, which skips the test. Very large limits are skipped
  // too, because the test creates more files than the limit.
  int max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events <= 0 || max_events > 100000) GTEST_SKIP() << "inotify queue of " << max_events << " events";
  auto logs = LogCapture::Install();
  // The flood files end in .txt, so the dispatcher drops them and the recorder sees the .yml
  // files.
  SetValidExtension({".yml"});
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool blocked = false, released = false;
  // Holds the dispatcher inside a callback until the test releases it. After that it returns at
  // once, so later events pass freely.
  NotifyOnConfigChange([&](const Event&) {
    std::unique_lock lock(gate_mu);
    if (released) return;
    blocked = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return released; });
  });
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("first.yml", "a: 1\n");
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 5s, [&] { return blocked; }));
  }
  // The dispatcher waits in the callback: the queue fills, then the kernel's.
  for (int i = 0; i < max_events + 1000; ++i) {
    // Each temporary stream creates an empty file and so at least one notification. A kernel limit
    // of 16384 gives 17384 files, and the extra 1000 also cover the watcher's own queue of 10.
    std::ofstream(P("flood" + std::to_string(i) + ".txt"));
  }
  // Written while the kernel's queue is full, so its own notification is lost and the file can be
  // found only by looking at the directory again.
  Write("late.yml", "b: 1\n");
  {
    std::lock_guard lock(gate_mu);
    // Set under the gate's mutex so that the change cannot fall between the callback's check of
    // the flag and its going to sleep, which would lose the wake-up.
    released = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(rec.WaitFor([&] { return rec.SawName(P("late.yml")); }, 20000ms));
  EXPECT_TRUE(logs->HasPrefix(lang::log::Level::Error, "watching " + dir_ + " lost change events"));
  Write("after.yml", "c: 1\n");
  EXPECT_TRUE(rec.WaitFor([&] { return rec.SawName(P("after.yml")); }, 20000ms));
  lang::log::SetSink(lang::log::ConsoleSink());
}

// No extensions are set, so every ending is valid and the missing backup must be due to the "~"
// rule. The marker is written second and gives the wait an end; after it, absence is read as
// dropped, not late.
TEST_F(WatcherTest, EditorBackupsAreDropped) {
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("x.yml~", "a: 1\n");
  Write("marker.yml", "b: 1\n");
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("marker.yml")); }));
  std::lock_guard lock(rec.mu_);
  EXPECT_FALSE(rec.SawName(P("x.yml~")));
}

TEST_F(WatcherTest, InvalidExtensionsAndAttributeChangesAreDropped) {
  // Written before watching starts, so the later chmod is the one change to this file that the
  // watcher can notice.
  Write("app.yml", "a: 1\n");
  SetValidExtension({".tpl", ".json", ".yml", ".yaml"});
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("notes.txt", "hello");
  ::chmod(P("app.yml").c_str(), 0600);
  Write("marker.yml", "b: 1\n");
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("marker.yml")); }));
  std::lock_guard lock(rec.mu_);
  EXPECT_FALSE(rec.SawName(P("notes.txt")));
  // Compares the whole operation set: a lone CHMOD fails the test, while a merged WRITE|CHMOD
  // would be accepted.
  for (const Event& e : rec.events_) EXPECT_NE(e.Op, Chmod) << e.String();
}

// The .txt file holds valid YAML with the watched section "a", and the marker has only "b". A
// section call could therefore come only from reading the .txt file.
TEST_F(WatcherTest, WithoutExtensionsEveryNamePasses) {
  NotifyOnConfigSectionChange("a", [this](const Config& o, const Config& n) { rec_.AddSection(o, n); });
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("notes.txt", "a: 1\n");
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("notes.txt")); }));
  Write("marker.yml", "b: 1\n");
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("marker.yml")); }));
  std::lock_guard lock(rec.mu_);
  EXPECT_TRUE(rec.sections_.empty()) << "a .txt file is not read for sections";
}

TEST_F(WatcherTest, RemovingTheMainFileIsReported) {
  Write("main.yml", "a: 1\n");
  std::vector<std::string> path_calls;
  std::mutex path_mu;
  AddPathToWatch(P("main.yml"), [&](const std::string& file, Op op) {
    std::lock_guard lock(path_mu);
    path_calls.push_back(file + " " + OpString(op));
  });
  Recorder& rec = RecordChanges();
  ASSERT_EQ(::unlink(P("main.yml").c_str()), 0);
  ASSERT_TRUE(rec.WaitFor([&] {
    for (const Event& e : rec.events_) {
      // Tests the bit, not equality, since merged events may carry further operations beside
      // Remove.
      if (e.Name == P("main.yml") && (e.Op & Remove)) return true;
    }
    return false;
  }));
  // There is no separate wait for the path callback: the check relies on it having run before the
  // change callback that ended the wait above. The lock is needed because the dispatcher thread
  // appends to the list.
  std::lock_guard lock(path_mu);
  EXPECT_NE(std::find(path_calls.begin(), path_calls.end(), P("main.yml") + " REMOVE"), path_calls.end());
}

TEST_F(WatcherTest, RenameCarriesTheEarlierName) {
  Write("old.yml", "a: 1\n");
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  fs::rename(P("old.yml"), P("new.yml"));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("new.yml")); }));
  std::lock_guard lock(rec.mu_);
  bool found = false;
  // The new name must arrive as a Create that carries the earlier name. The old name's event is
  // checked if it has been recorded, but the test does not insist on it.
  for (const Event& e : rec.events_) {
    if (e.Name == P("new.yml")) {
      EXPECT_EQ(e.Op, Create);
      EXPECT_EQ(e.OldName, P("old.yml"));
      found = true;
    }
    if (e.Name == P("old.yml")) {
      EXPECT_EQ(e.Op, Rename);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(WatcherTest, FaultInACallbackIsLoggedAndTheNextEventHandled) {
  auto logs = LogCapture::Install();
  std::atomic<bool> thrown{false};
  NotifyOnConfigChange([&](const Event&) {
    // exchange returns the previous value, so the first event throws and later ones pass.
    if (!thrown.exchange(true)) throw lang::Panic("callback failed");
  });
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("first.yml", "a: 1\n");
  ASSERT_TRUE(WaitFor([&] { return logs->Contains(lang::log::Level::Error, "error on handle configs,callback failed"); }));
  Write("second.yml", "a: 1\n");
  EXPECT_TRUE(rec.WaitFor([&] { return rec.SawName(P("second.yml")); }));
  lang::log::SetSink(lang::log::ConsoleSink());
}

TEST_F(WatcherTest, BrokenYAMLRunsNoSectionCallback) {
  NotifyOnConfigSectionChange("a", [this](const Config& o, const Config& n) { rec_.AddSection(o, n); });
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("broken.yml", "a: [unclosed\n");
  // The change callback still reports a file whose YAML does not load. Waiting for it ensures that
  // the broken file was handled before the good one is written.
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("broken.yml")); }));
  Write("good.yml", "a:\n  k: v\n");
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.sections_.empty(); }));
  std::lock_guard lock(rec.mu_);
  // The broken file gave no tree, so the good one is the first the section sees.
  EXPECT_FALSE(rec.sections_.front().first);
  EXPECT_EQ(*rec.sections_.front().second.String("k", -1), "v");
}

TEST_F(WatcherTest, NothingRunsAfterStop) {
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  EnableWatcher(P("missing-dir"));  // skipped quietly
  Write("a.yml", "a: 1\n");
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("a.yml")); }));
  StopWatchers();
  size_t seen;
  {
    std::lock_guard lock(rec.mu_);
    seen = rec.events_.size();
  }
  Write("b.yml", "b: 1\n");
  // 500 ms is ten times the 50 ms delay, so a dispatch still pending would have shown up. Here the
  // timeout is the success case.
  EXPECT_FALSE(rec.WaitFor([&] { return rec.events_.size() > seen; }, 500ms));
}

// Uses plain TEST, so Write names the operation constant; inside the fixture's tests the same name
// is the method that saves a file. The rows cover one bit, joined bits and the empty set, which
// gives an empty text.
TEST(OpStringTest, NamesTheSetBits) {
  struct {
    Op op;
    std::string want;
  } rows[] = {{Create, "CREATE"}, {Write | Chmod, "WRITE|CHMOD"}, {Remove | Rename, "REMOVE|RENAME"}, {0, ""}};
  for (const auto& row : rows) EXPECT_EQ(OpString(row.op), row.want) << row.op;
  EXPECT_EQ((Event{"/x/a.yml", Write, ""}).String(), "\"/x/a.yml\": WRITE");
}

}  // namespace
}  // namespace framework::core::config
