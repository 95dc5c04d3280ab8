#include "framework/core/config/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/temp_dir.h"

namespace framework::core::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the callbacks saw, with a wait for a condition over it.
class Recorder {
 public:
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
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }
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
  void SetUp() override {
    internal::ResetWatchersForTest();
    internal::SetDispatchDelay(lang::Duration(50'000'000));
  }
  void TearDown() override {
    internal::ResetWatchersForTest();
    internal::SetDispatchDelay(lang::Duration(2'000'000'000));
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    std::ofstream(P(rel), std::ios::binary | std::ios::trunc) << content;
  }
  // Registers the recorder for change events and returns it.
  Recorder& RecordChanges() {
    NotifyOnConfigChange([this](const Event& ev) { rec_.Add(ev); });
    return rec_;
  }

  framework::core::util::testing::TempDir tmp_{"ruvo_watch"};
  std::string dir_ = tmp_.path();
  Recorder rec_;
};

// The first host of the "elasticsearch" section of a tree.
std::string FirstHost(const Config& cfg) {
  if (!cfg) return "<null>";
  auto h = cfg.String("hosts", 0);
  return h ? *h : "<" + h.error().Error() + ">";
}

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
    std::lock_guard lock(rec_.mu_);
    EXPECT_FALSE(rec_.sections_[0].first) << "the first call has no earlier tree";
    EXPECT_EQ(FirstHost(rec_.sections_[0].second), "h1");
  }
  internal::SetDispatchDelay(lang::Duration(50'000'000));
  Write("app.yml", "elasticsearch:\n  hosts: [h2]\n");
  ASSERT_TRUE(rec_.WaitFor([&] { return FirstHost(rec_.sections_.back().second) == "h2"; }, 10000ms));
  std::lock_guard lock(rec_.mu_);
  const auto& last = rec_.sections_.back();
  EXPECT_TRUE(last.first);
  for (const auto& [old_cfg, new_cfg] : rec_.sections_) EXPECT_TRUE(new_cfg) << "metrics callback ran";
}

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
  for (const Event& e : rec.events_) EXPECT_NE(e.Op, Chmod) << e.String();
}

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
      if (e.Name == P("main.yml") && (e.Op & Remove)) return true;
    }
    return false;
  }));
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

TEST_F(WatcherTest, FaultInACallbackDoesNotStopTheDispatcher) {
  bool thrown = false;
  NotifyOnConfigChange([&](const Event&) {
    if (!thrown) {
      thrown = true;
      throw lang::Panic("callback failed");
    }
  });
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("first.yml", "a: 1\n");
  ASSERT_TRUE(rec.WaitFor([&] { return rec.SawName(P("first.yml")); }));
  Write("second.yml", "a: 1\n");
  EXPECT_TRUE(rec.WaitFor([&] { return rec.SawName(P("second.yml")); }));
  EXPECT_TRUE(thrown);
}

TEST_F(WatcherTest, BrokenYAMLRunsNoSectionCallback) {
  NotifyOnConfigSectionChange("a", [this](const Config& o, const Config& n) { rec_.AddSection(o, n); });
  Recorder& rec = RecordChanges();
  EnableWatcher(dir_);
  Write("broken.yml", "a: [unclosed\n");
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
  EXPECT_FALSE(rec.WaitFor([&] { return rec.events_.size() > seen; }, 500ms));
}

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
