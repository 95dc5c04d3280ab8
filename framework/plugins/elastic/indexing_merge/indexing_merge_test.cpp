/*
 * Checks the merging processor from queue to queue: documents go onto an input queue, Process runs
 * on a thread of its own, and the finished bulk bodies are read back from the output queue or the
 * failure queue. The running tests share one order: register a cluster, push or refuse, start the
 * run, wait for a message or an error, stop, then compare. Stopping first joins the workers, so
 * the queues no longer change while they are compared. The label and required-settings tests call
 * just New and start no worker.
 */
#include "framework/plugins/elastic/indexing_merge/indexing_merge.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/lang/json.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/plugins/elastic/json_indexing/test_support.h"

namespace framework::plugins::elastic::indexing_merge {
namespace {

using framework::core::util::testing::PanicText;
using framework::core::util::testing::WaitFor;
using framework::plugins::elastic::testing::BulkAPI;
using framework::plugins::elastic::testing::RegisterCluster;
namespace queue = framework::core::queue;

// Runs Process on its own thread and cancels and joins it on destruction, so a failed ASSERT
// cannot leave workers running. ctx_ is declared before thread_ because the thread's lambda copies
// it during construction.
class MergeRun {
 public:
  explicit MergeRun(pipeline::ProcessorPtr p)
      : thread_([p, ctx = ctx_] { EXPECT_EQ(p->Process(ctx.get()), nullptr); }) {}
  ~MergeRun() { Stop(); }
  void Stop() {
    ctx_->CancelTask();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& e : ctx_->Errors()) out.push_back(e.Error());
    return out;
  }
  // Returns once the first error is recorded, which does not mean that Process has returned;
  // callers still need Stop to join.
  bool Failed() { return WaitFor([&] { return !ctx_->Errors().empty(); }, std::chrono::seconds(15)); }

 private:
  std::shared_ptr<pipeline::Context> ctx_ = std::make_shared<pipeline::Context>();
  std::jthread thread_;
};

class IndexingMergeTest : public framework::plugins::elastic::testing::QueueTest {
 protected:
  // `extra` follows directly after the output queue's name, so indented text continues
  // output_queue and unindented text adds top-level settings. The idle timeout of 1 second lets a
  // small batch go out well within the 15 second waits.
  pipeline::ProcessorPtr Make(const std::string& extra) {
    std::string yaml = "input_queue: " + input + "\nelasticsearch: " + cluster + "\nindex_name: idx\n" +
                       "idle_timeout_in_seconds: 1\noutput_queue:\n  name: " + output + "\n" + extra;
    auto tree = config::NewConfigWithYAML(yaml, "indexing_merge.yml");
    EXPECT_TRUE(tree.has_value()) << yaml;
    auto p = New(*tree);
    EXPECT_TRUE(p.has_value()) << yaml << (p.has_value() ? "" : p.error().Error());
    return *p;
  }
  std::string input = Unique("in");
  std::string output = Unique("out");
  std::string cluster = Unique("es");
};

// The number 42 at user.id has to appear as the string "42" in "_id", while the document line
// keeps the number.
TEST_F(IndexingMergeTest, KeyFieldBecomesTheDocumentID) {
  RegisterCluster(cluster, std::make_shared<BulkAPI>(8));
  PushTo(input, R"({"user":{"id":42}})");
  MergeRun run(Make("key_field: user.id"));
  ASSERT_TRUE(WaitFor([&] { return !Messages(output).empty(); }, std::chrono::seconds(15)));
  run.Stop();
  EXPECT_EQ(Messages(output),
            std::vector<std::string>{"{ \"index\" : { \"_index\" : \"idx\"  , \"_id\":\"42\" } }\n{\"user\":{\"id\":42}}\n\n"});
}

// The cluster of version 7 adds "_type" to the meta line, and the line feed inside the document
// comes out as a space.
TEST_F(IndexingMergeTest, ActionAndClusterTypeInTheMetaLine) {
  RegisterCluster(cluster, std::make_shared<BulkAPI>(7));
  PushTo(input, "{\"a\":\n1}");
  MergeRun run(Make("write_op_type: create"));
  ASSERT_TRUE(WaitFor([&] { return !Messages(output).empty(); }, std::chrono::seconds(15)));
  run.Stop();
  EXPECT_EQ(Messages(output),
            std::vector<std::string>{"{ \"create\" : { \"_index\" : \"idx\", \"_type\" : \"_doc\"  } }\n{\"a\": 1}\n\n"});
}

TEST_F(IndexingMergeTest, OutputQueueLabelsLetTheSettingWin) {
  RegisterCluster(cluster, std::make_shared<BulkAPI>(8));
  // The labels are set by New, so no run is needed. The setting's "type" survives as "custom", but
  // its "elasticsearch" value "other" gives way to the processor's own cluster.
  Make("  label:\n    type: custom\n    elasticsearch: other\n    tag: a\n");
  queue::QueueConfigPtr q = queue::GetConfigByKey(output);
  ASSERT_NE(q, nullptr);
  auto labels = lang::json::Encode(lang::Value::MapOf(std::make_shared<lang::Map>(q->LabelsSnapshot())));
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(*labels, R"({"_index":"idx","elasticsearch":")" + cluster + R"(","tag":"a","type":"custom"})");
}

TEST_F(IndexingMergeTest, DocumentWithoutTheKeyFieldIsParked) {
  RegisterCluster(cluster, std::make_shared<BulkAPI>(8));
  PushTo(input, R"({"user":{"name":"x"}})");
  MergeRun run(Make("key_field: user.id"));
  ASSERT_TRUE(run.Failed());
  run.Stop();
  EXPECT_EQ(Messages(input + "_failure"), std::vector<std::string>{R"({"user":{"name":"x"}})"});
  ASSERT_EQ(run.Errors().size(), 1u);
  // The rest of the message is left open; just the prefix from the worker's panic format is
  // checked.
  EXPECT_EQ(run.Errors()[0].rfind("indexing merge panic: ", 0), 0u) << run.Errors()[0];
  EXPECT_TRUE(Messages(output).empty());
}

TEST_F(IndexingMergeTest, RefusedOutputPushGoesToTheFailureQueue) {
  RegisterCluster(cluster, std::make_shared<BulkAPI>(8));
  auto p = Make("");
  // New registers the output queue, so the processor is made first and the refused ID is then
  // looked up by the same name.
  queues->Refuse(queue::GetOrInitConfig(output)->ID);
  PushTo(input, R"({"a":1})");
  MergeRun run(p);
  ASSERT_TRUE(WaitFor([&] { return !Messages(input + "_failure").empty(); }, std::chrono::seconds(15)));
  run.Stop();
  // The whole bulk body is parked, with its meta line and closing empty line, not the raw
  // document.
  EXPECT_EQ(Messages(input + "_failure"),
            std::vector<std::string>{"{ \"index\" : { \"_index\" : \"idx\"   } }\n{\"a\":1}\n\n"});
}

TEST_F(IndexingMergeTest, RequiredSettings) {
  struct Row {
    std::string yaml;
    std::string want;
  } rows[] = {
      {"index_name: idx\noutput_queue: {name: o}", "input_queue can't be nil"},
      {"input_queue: i\nindex_name: idx", "name of output_queue can't be nil"},
      {"input_queue: i\noutput_queue: {name: o}", "index name can't be nil"},
  };
  // Each row leaves out one required setting and keeps the others, so the panic text shows which
  // check fired.
  for (const Row& row : rows) {
    auto tree = config::NewConfigWithYAML(row.yaml, "indexing_merge.yml");
    ASSERT_TRUE(tree.has_value()) << row.yaml;
    EXPECT_EQ(PanicText([&] { (void)New(*tree); }), row.want) << row.yaml;
  }
}

}  // namespace
}  // namespace framework::plugins::elastic::indexing_merge
