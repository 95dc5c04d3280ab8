/*
 * Runs the processor against an in-memory queue backend and a fake cluster client, then compares
 * the produced bodies byte for byte. The fixture registers a cluster, builds the YAML settings and
 * creates the processor; each test then places a batch in a pipeline context and reads the output
 * queue back. Failures are checked through the text of the panic.
 */
#include "framework/plugins/elastic/merge_to_bulk/merge_to_bulk.h"

#include <gtest/gtest.h>

#include "framework/core/pipeline/context.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/plugins/elastic/json_indexing/test_support.h"

namespace framework::plugins::elastic::merge_to_bulk {
namespace {

using framework::core::util::testing::PanicText;
using framework::plugins::elastic::testing::BulkAPI;
using framework::plugins::elastic::testing::RegisterCluster;

// Wraps the messages with the consumer's own helper, so that the processor finds the batch in the
// form it looks for.
lang::Value BatchValue(std::vector<queue::Message> messages) {
  return framework::plugins::queue::consumer::MessagesValue(
      std::make_shared<const std::vector<queue::Message>>(std::move(messages)));
}

// The offset is built from 1, the position and 0; position 7 appears as "1,7" in the failure text.
queue::Message Msg(std::string data, int64_t position = 0) {
  queue::Message m;
  m.Data = std::move(data);
  m.Size = static_cast<int64_t>(m.Data.size());
  m.Offset = queue::Offset{1, position, 0};
  return m;
}

class MergeToBulkTest : public framework::plugins::elastic::testing::QueueTest {
 protected:
  // The cluster is registered first because New panics without its metadata. The major version
  // decides the default document type: the expected action lines carry "_doc" for 7 and no type
  // for 8.
  pipeline::ProcessorPtr Make(const std::string& extra, int major = 8) {
    RegisterCluster(cluster, std::make_shared<BulkAPI>(major));
    // The extra text lands right after the queue name, so its indentation matters: two leading
    // spaces place it under output_queue, none makes it a top-level setting.
    std::string yaml = "elasticsearch: " + cluster + "\nindex_name: idx\noutput_queue:\n  name: " + output + "\n" + extra;
    auto tree = config::NewConfigWithYAML(yaml, "merge_to_bulk.yml");
    EXPECT_TRUE(tree.has_value()) << yaml;
    auto p = New(*tree);
    EXPECT_TRUE(p.has_value()) << yaml << (p.has_value() ? "" : p.error().Error());
    return *p;
  }
  std::string cluster = Unique("es");
  std::string output = Unique("out");
  const std::string meta = "{ \"index\" : { \"_index\" : \"idx\" } }\n";
};

// The action line has 35 bytes, so each message adds 35 + 600 + 1 = 636. One message stays below
// 1024, the second brings the body to 1272 and cuts it, and the third leaves alone as the end of
// the batch.
TEST_F(MergeToBulkTest, BodiesAreCutAfterTheMessageThatPassesTheLimit) {
  auto p = Make("bulk_size_in_kb: 1");
  const std::string a(600, 'a'), b(600, 'b'), c(600, 'c');
  pipeline::Context ctx;
  ctx.Set("messages", BatchValue({Msg(a), Msg(b), Msg(c)}));
  EXPECT_EQ(p->Process(&ctx), nullptr);
  EXPECT_EQ(Messages(output), (std::vector<std::string>{meta + a + "\n" + meta + b + "\n", meta + c + "\n"}));
}

// Also covers a renamed message field and the type filled in from a version 7 cluster.
TEST_F(MergeToBulkTest, LineFeedsBecomeSpaces) {
  auto p = Make("message_field: batch", 7);
  pipeline::Context ctx;
  ctx.Set("batch", BatchValue({Msg("{\"a\":\n1}"), Msg("{\"b\":2}")}));
  EXPECT_EQ(p->Process(&ctx), nullptr);
  const std::string typed = "{ \"index\" : { \"_index\" : \"idx\", \"_type\" : \"_doc\" } }\n";
  EXPECT_EQ(Messages(output), std::vector<std::string>{typed + "{\"a\": 1}\n" + typed + "{\"b\":2}\n"});
}

// A missing key and an empty batch both end quietly, whereas a value of another type under the key
// panics.
TEST_F(MergeToBulkTest, NothingToProduce) {
  auto p = Make("");
  pipeline::Context missing;
  EXPECT_EQ(p->Process(&missing), nullptr);
  pipeline::Context empty;
  empty.Set("messages", BatchValue({}));
  EXPECT_EQ(p->Process(&empty), nullptr);
  EXPECT_TRUE(Messages(output).empty());

  pipeline::Context wrong;
  wrong.Set("messages", "text");
  EXPECT_EQ(PanicText([&] { p->Process(&wrong); }),
            "interface conversion: interface {} is string, not []queue.Message");
}

// The extra label changes what the queue advertises, yet the produced action line still names idx.
TEST_F(MergeToBulkTest, LabelIndexOverridesTheLabelButNotTheMetaLines) {
  auto p = Make("  label:\n    _index: other\n");
  queue::QueueConfigPtr q = queue::GetConfigByKey(output);
  ASSERT_NE(q, nullptr);
  lang::Map labels = q->LabelsSnapshot();
  EXPECT_EQ(labels["_index"], lang::Value("other"));
  EXPECT_EQ(labels["type"], lang::Value("merge_to_bulk"));
  EXPECT_EQ(labels["elasticsearch"], lang::Value(cluster));
  EXPECT_EQ(labels.count("_type"), 0u);
  pipeline::Context ctx;
  ctx.Set("messages", BatchValue({Msg("{}")}));
  EXPECT_EQ(p->Process(&ctx), nullptr);
  EXPECT_EQ(Messages(output), std::vector<std::string>{meta + "{}\n"});
}

TEST_F(MergeToBulkTest, ProductionFailureIsRaisedWithTheOffset) {
  auto p = Make("");
  queue::QueueConfigPtr q = queue::GetConfigByKey(output);
  // The backend compares queue identifiers, so the refusal needs the config's ID and not its name.
  queues->Refuse(q->ID);
  pipeline::Context ctx;
  ctx.Set("messages", BatchValue({Msg("{}", 7)}));
  // The reported size is the whole unsent body: the action line plus three bytes for "{}" and its
  // line feed.
  EXPECT_EQ(PanicText([&] { p->Process(&ctx); }),
            "failed to push message to output queue: " + output + ", " + q->ID +
                ", offset:1,7, size:" + std::to_string(meta.size() + 3) + ", err:push refused");
}

TEST_F(MergeToBulkTest, CreationNeedsTheQueueTheIndexAndTheCluster) {
  struct Row {
    std::string yaml;
    std::string want;
  } rows[] = {
      {"index_name: idx", "name of output_queue can't be nil"},
      {"output_queue: {name: o}", "index name can't be nil"},
  };
  // Both rows panic before the cluster is looked up, so none has to be registered.
  for (const Row& row : rows) {
    auto tree = config::NewConfigWithYAML(row.yaml, "merge_to_bulk.yml");
    ASSERT_TRUE(tree.has_value()) << row.yaml;
    EXPECT_EQ(PanicText([&] { (void)New(*tree); }), row.want) << row.yaml;
  }
}

}  // namespace
}  // namespace framework::plugins::elastic::merge_to_bulk
