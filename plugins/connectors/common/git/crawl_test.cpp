/*
 * Tests the repository crawl of the git connectors by checking what lands on a queue. The fixture
 * gives a stub connector an in-memory key-value store and a fake queue backend, RepoCrawl is
 * driven through Visit and CollectPage, and Sent drains the queue into a list of titles. The
 * store, the queue settings and the environment state are shared by the whole process, so they are
 * put back around each fixture test. The last test needs no fixture, since it looks only at the
 * text and document built for one item.
 */
#include "plugins/connectors/common/git/crawl.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/fake_backend_test_support.h"

namespace plugins::connectors::common::git {
namespace {

namespace global = framework::core::global;
namespace kv = framework::core::kv;

// A connector with nothing to fetch. It is both the processor and the API handed to Init, so one
// object can stand for the whole connector.
class Sink final : public ConnectorProcessorBase, public ConnectorAPI {
 public:
  std::string Name() const override { return "sink"; }
  lang::error Fetch(pipeline::Context*, const core::Connector&, const core::DataSource&) override { return nullptr; }
};

class RepoCrawlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registries are process-wide and may hold entries of an earlier test, so they are emptied
    // before the in-memory versions are registered.
    kv::internal::ResetForTest();
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    auto backend = std::make_shared<queue::testing::FakeBackend>("memory");
    queue::RegisterDefaultHandler(backend);
    sink_.Init(*config::NewConfigFrom(lang::Value(lang::Map{})), &sink_);
    datasource_.ID = "ds";
    datasource_.Name = "code";
  }
  void TearDown() override {
    // The page test changes the environment state to signal a shutdown; going back to 0 keeps that
    // from stopping later tests.
    global::Env()->UpdateState(0);
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
  }

  // The titles sent, in order.
  std::vector<std::string> Sent() {
    // Popping removes messages, so a second call returns only what was sent after the first. A
    // timeout of one millisecond or a queue error ends the list, which means a failed pop shows up
    // as missing titles.
    std::vector<std::string> titles;
    for (;;) {
      queue::PopTimeoutResult msg = queue::PopTimeout(sink_.BaseConfig().Queue, lang::Duration::Milliseconds(1));
      if (msg.TimedOut || msg.Err) break;
      core::Document doc;
      EXPECT_FALSE(lang::json::Decode(msg.Data, doc));
      titles.push_back(doc.Title);
    }
    return titles;
  }

  core::Document Doc(const std::string& title) {
    core::Document d;
    d.ID = title;
    d.Title = title;
    return d;
  }

  Sink sink_;
  pipeline::Context ctx_;
  core::Connector connector_;
  core::DataSource datasource_;
};

TEST_F(RepoCrawlTest, WantedNamesEndTheListingOnceAllWereFound) {
  // The two wanted names differ only in case and one visit to "DOCS" satisfies both, so matching
  // ignores case and duplicates do not keep the listing open.
  RepoCrawl crawl(&sink_, &ctx_, connector_, datasource_, "git", {"Docs", "docs"}, "[%s connector] processing: %s");
  int content = 0;
  auto visit = [&](const std::string& name) {
    return crawl.Visit({name, "acme/" + name, "acme", {"issue"}}, [&] { return Doc("repo " + name); },
                       [&] { ++content; });
  };
  EXPECT_TRUE(visit("tools")) << "not wanted: skipped";
  EXPECT_FALSE(visit("DOCS")) << "the one wanted name was found";
  EXPECT_EQ(content, 1);
  // Folders come before the document: owner, repository, then "Issues" for the "issue" kind.
  // Nothing of the skipped "tools" appears.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"acme", "DOCS", "Issues", "repo DOCS"}));
}

TEST_F(RepoCrawlTest, EveryRepositorySendsTheFoldersSeenSoFar) {
  RepoCrawl crawl(&sink_, &ctx_, connector_, datasource_, "git", {}, "[%s connector] processing: %s");
  EXPECT_TRUE(crawl.Visit({"a", "o/a", "o", {}}, [&] { return Doc("repo a"); }, [] {}));
  EXPECT_TRUE(crawl.Visit({"b", "o/b", "o", {}}, [&] { return Doc("repo b"); }, [] {}));
  std::vector<std::string> sent = Sent();
  // The first visit sends 3 documents (folders o and a, then the repository), the second 4
  // (folders o, a and b, then the repository), which makes 7.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[1], "a");
  EXPECT_EQ(sent[2], "repo a");
  EXPECT_EQ(sent[3], "o");
  EXPECT_EQ(sent[6], "repo b");
}

TEST_F(RepoCrawlTest, PagesStopUncollected) {
  RepoCrawl crawl(&sink_, &ctx_, connector_, datasource_, "git", {}, "");
  // Each row converts a page of three items. A false result means the crawl must stop, and then
  // even the items already converted are not sent.
  struct Case {
    const char* name;
    std::function<bool(size_t, std::vector<core::Document>&)> convert;
    bool collectEmpty;
    bool want;
    std::vector<std::string> sent;
  } cases[] = {
      {"whole page", [&](size_t i, auto& docs) { docs.push_back(Doc("i" + std::to_string(i))); return true; }, false,
       true, {"i0", "i1", "i2"}},
      {"skipped items", [](size_t, auto&) { return true; }, false, true, {}},
      {"converter stops", [&](size_t i, auto& docs) { docs.push_back(Doc("x")); return i < 1; }, false, false, {}},
      {"shutdown mid page",
       [&](size_t i, auto& docs) {
         docs.push_back(Doc("s"));
         // The state changes while item 1 is converted and the converter still returns true, so
         // the stop has to come from the crawl's own look at the state.
         if (i == 1) global::Env()->UpdateState(1);
         return true;
       },
       false, false, {}},
  };
  for (const Case& c : cases) {
    global::Env()->UpdateState(0);
    EXPECT_EQ(crawl.CollectPage(3, c.convert, c.collectEmpty), c.want) << c.name;
    global::Env()->UpdateState(0);
    EXPECT_EQ(Sent(), c.sent) << c.name;
  }
}

TEST(GitItemTest, ContentJoinsCommentsAndSizeFollowsIt) {
  struct Comment {
    std::string Body;
  };
  // Each comment is preceded by a blank line even when its body is empty, hence four newlines in a
  // row between "a" and "c".
  EXPECT_EQ(ItemContent("body", std::vector<Comment>{{"a"}, {""}, {"c"}}), "body\n\na\n\n\n\nc");
  core::DataSource ds;
  ds.ID = "ds";
  ItemFields fields;
  fields.Key = "issue";
  core::Document empty = ItemDocument(fields, {"o", "r", "Issues"}, ds, "issue-1-2");
  EXPECT_EQ(empty.Size, 0);
  EXPECT_EQ(empty.Type, "issue");
  EXPECT_EQ(empty.Icon, "issue");
  EXPECT_EQ(empty.Category, "/o/r/Issues/");
  // One ASCII letter and one two-byte UTF-8 character: 2 characters but 3 bytes.
  fields.Content = "h\xc3\xa9";
  core::Document full = ItemDocument(fields, {}, ds, "x");
  EXPECT_EQ(full.Size, 3) << "bytes, not characters";
}

}  // namespace
}  // namespace plugins::connectors::common::git
