/*
 * Checks the processor that sends merged batches to a cluster, using a test bulk API that keeps
 * the bodies it receives. Tests push documents, start the processor on its own thread and wait for
 * bodies, parked messages or a recorded error. They then stop or join it before the final
 * comparison, so no worker is still adding to the results. Cluster versions 8 and 7 cover meta
 * lines without and with a type.
 */
#include "framework/plugins/elastic/json_indexing/json_indexing.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/lang/clock.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/plugins/elastic/json_indexing/test_support.h"

namespace framework::plugins::elastic::json_indexing {
namespace {

using framework::core::util::testing::WaitFor;
using framework::plugins::elastic::testing::BulkAPI;
using framework::plugins::elastic::testing::RegisterCluster;

// The processor running on a thread of its own until Stop cancels the run.
class RunningProcessor {
 public:
  // The lambda copies both the processor and ctx_, so they live as long as the thread; ctx_ must
  // stay declared before thread_.
  explicit RunningProcessor(pipeline::ProcessorPtr p)
      : thread_([p, ctx = ctx_] { EXPECT_EQ(p->Process(ctx.get()), nullptr); }) {}
  ~RunningProcessor() { Stop(); }
  void Stop() {
    ctx_->CancelTask();
    // After Ended has joined the thread, the destructor calls this again, and joining twice would
    // throw.
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the processor to end on its own (every worker failed).
  bool Ended() {
    if (!WaitFor([&] { return !ctx_->Errors().empty(); }, std::chrono::seconds(15))) return false;
    // Joins without canceling, so it returns just when Process ends by itself. With several
    // workers one error would not be enough for that; the tests using it keep the default of one.
    thread_.join();
    return true;
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& e : ctx_->Errors()) out.push_back(e.Error());
    return out;
  }

 private:
  std::shared_ptr<pipeline::Context> ctx_ = std::make_shared<pipeline::Context>();
  std::jthread thread_;
};

pipeline::ProcessorPtr Make(const std::string& yaml) {
  auto tree = config::NewConfigWithYAML(yaml, "json_indexing.yml");
  EXPECT_TRUE(tree.has_value()) << yaml;
  auto p = New(*tree);
  EXPECT_TRUE(p.has_value()) << yaml;
  return *p;
}

// Splits a bulk body into its lines (the final empty line is dropped).
std::vector<std::string> Lines(const std::string& body) {
  // The body must end with a line feed, because the search for the next one relies on finding it.
  // "a\nb\n" gives two lines, and "a\nb\n\n" gives a third, empty one.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    out.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class JSONIndexingTest : public framework::plugins::elastic::testing::QueueTest {
 protected:
  // Leaves index_name out, so that a test can run without it.
  std::string Config(const std::string& extra) {
    return "input_queue: " + input + "\nelasticsearch: " + cluster + "\n" + extra;
  }
  std::string input = Unique("in");
  std::string cluster = Unique("es");
  std::shared_ptr<BulkAPI> api = std::make_shared<BulkAPI>(8);
};

// One entry is a meta line of 35 bytes and a document of about 107 with its line feed. Seven
// entries make about 994 bytes and stay under the 1024 limit; the eighth brings the batch to about
// 1136 and sends it. The last of the 25 documents are delivered by the idle timeout.
TEST_F(JSONIndexingTest, BatchesPastTheSizeLimitWithLineFeedsAsSpaces) {
  RegisterCluster(cluster, api);
  std::vector<std::string> docs;
  for (int k = 0; k < 25; k++) {
    // Documents 3, 11 and 19 carry a line feed between two members, where JSON allows white space.
    std::string doc = "{\"n\":" + std::to_string(k) + (k % 8 == 3 ? ",\n" : ",") + "\"pad\":\"" +
                      std::string(90, 'x') + "\"}";
    docs.push_back(doc);
    PushTo(input, doc);
  }
  RunningProcessor running(Make(Config("index_name: idx\nbulk_size_in_kb: 1\nidle_timeout_in_seconds: 1")));
  auto delivered = [&] {
    size_t n = 0;
    // Each document takes two lines. The closing empty line makes the count odd, and the integer
    // division drops it: two documents give 5 / 2 = 2.
    for (const auto& b : api->Bodies()) n += Lines(b).size() / 2;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return delivered() == 25; }, std::chrono::seconds(20)));
  running.Stop();

  std::vector<std::string> bodies = api->Bodies();
  ASSERT_GE(bodies.size(), 2u);
  size_t next = 0;
  for (size_t i = 0; i < bodies.size(); i++) {
    const std::string& body = bodies[i];
    if (i + 1 < bodies.size()) {
      // The batch alone must exceed 1024 bytes, and the closing line feed adds one more. The last
      // body is exempt, since it may go out on the idle timeout.
      EXPECT_GT(body.size(), 1024u + 1) << "body " << i;
    }
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 2), "\n\n") << "body " << i;
    // Cuts the closing line feed, so that meta lines and documents pair up evenly.
    std::vector<std::string> lines = Lines(body.substr(0, body.size() - 1));
    ASSERT_EQ(lines.size() % 2, 0u) << body;
    // `next` runs on across the bodies, which proves that no document is lost, repeated or
    // reordered. The order holds because the default is a single worker.
    for (size_t l = 0; l < lines.size(); l += 2, next++) {
      EXPECT_EQ(lines[l], R"({ "index" : { "_index" : "idx" } })") << "body " << i;
      std::string want = docs[next];
      std::replace(want.begin(), want.end(), '\n', ' ');
      EXPECT_EQ(lines[l + 1], want) << "document " << next;
    }
  }
  EXPECT_EQ(next, 25u);
}

// Runs once with a failing call and once with a refusal that shows in the status. Each round has
// its own queue and cluster names, so the second cannot pass on the first one's parked message.
TEST_F(JSONIndexingTest, FailedBulkGoesToTheFailureQueue) {
  for (bool statusOnly : {false, true}) {
    const std::string queueName = input + (statusOnly ? "-status" : "-error");
    auto failing = std::make_shared<BulkAPI>(8);
    const std::string id = cluster + (statusOnly ? "-status" : "-error");
    RegisterCluster(id, failing);
    statusOnly ? failing->Refuse(true) : failing->Fail(true);
    PushTo(queueName, R"({"a":1})");
    PushTo(queueName, R"({"a":2})");
    RunningProcessor running(
        Make("input_queue: " + queueName + "\nelasticsearch: " + id + "\nindex_name: idx\nidle_timeout_in_seconds: 1"));
    ASSERT_TRUE(WaitFor([&] { return !Messages(queueName + "_failure").empty(); }, std::chrono::seconds(15)))
        << statusOnly;
    running.Stop();
    std::vector<std::string> parked = Messages(queueName + "_failure");
    // Both documents were queued before the start and fit in one batch, so one message is parked.
    ASSERT_EQ(parked.size(), 1u) << statusOnly;
    EXPECT_EQ(parked[0],
              "{ \"index\" : { \"_index\" : \"idx\" } }\n{\"a\":1}\n{ \"index\" : { \"_index\" : \"idx\" } }\n{\"a\":2}\n\n")
        << statusOnly;
    // What was parked must equal, byte for byte, what was sent to the cluster.
    EXPECT_EQ(failing->Bodies(), parked) << statusOnly;
  }
}

TEST_F(JSONIndexingTest, CancellingDeliversTheHalfFullBatchWithTheClusterType) {
  auto api7 = std::make_shared<BulkAPI>(7);
  RegisterCluster(cluster, api7);
  PushTo(input, R"({"a":1})");
  PushTo(input, R"({"a":2})");
  RunningProcessor running(Make(Config("index_name: idx\nidle_timeout_in_seconds: 1\nworker_size: 2")));
  // An empty input queue means that the workers have taken both documents. No body exists yet, as
  // neither the size limit nor the idle timeout has been passed, so the delivery must come from
  // Stop.
  ASSERT_TRUE(WaitFor([&] { return queues->Depth(framework::core::queue::GetOrInitConfig(input)->ID) == 0; }));
  EXPECT_TRUE(api7->Bodies().empty());
  running.Stop();
  // Two workers may share the documents in either way, as one body or two, so the bodies are
  // joined and searched rather than compared in order.
  std::string all;
  for (const auto& b : api7->Bodies()) all += b;
  EXPECT_NE(all.find("{ \"index\" : { \"_index\" : \"idx\", \"_type\" : \"_doc\" } }\n{\"a\":1}\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find("{\"a\":2}\n"), std::string::npos) << all;
}

// The parked text still has its line feed, which shows that parking happens before line feeds are
// replaced. No batch was started, so the cluster receives nothing.
TEST_F(JSONIndexingTest, DocumentWithoutIndexIsParkedAsItWasRead) {
  RegisterCluster(cluster, api);
  PushTo(input, "{\"a\":\n1}");
  RunningProcessor running(Make(Config("idle_timeout_in_seconds: 1")));
  ASSERT_TRUE(running.Ended());
  EXPECT_EQ(running.Errors(), std::vector<std::string>{"json indexing panic: index name is empty"});
  EXPECT_EQ(Messages(input + "_failure"), std::vector<std::string>{"{\"a\":\n1}"});
  EXPECT_TRUE(api->Bodies().empty());
}

// Both rows fail in Ready, before the first read, so the input queue needs no documents.
TEST_F(JSONIndexingTest, WorkerFailsWhenTheClusterIsNotReady) {
  struct Row {
    std::string name;
    bool registered;
    std::string want;
  } rows[] = {
      {"unknown cluster", false, "json indexing panic: elasticsearch client [%s] was not found"},
      {"cluster stays unavailable", true, "json indexing panic: cluster [%s] is not available"},
  };
  for (const Row& row : rows) {
    const std::string id = cluster + (row.registered ? "-down" : "-unknown");
    if (row.registered) RegisterCluster(id, api, false);
    // Must be in place before the processor starts, so that the sleeps between the availability
    // checks run on this clock.
    lang::FakeClock clock(lang::Time() + std::chrono::hours(1000));
    const lang::Time start = clock.Now();
    RunningProcessor running(
        Make("input_queue: " + input + "\nelasticsearch: " + id + "\nindex_name: idx\ncheck_available: true"));
    ASSERT_TRUE(running.Ended()) << row.name;
    std::string want = row.want;
    // Puts the cluster's unique name in place of the marker in the expected text.
    want.replace(want.find("%s"), 2, id);
    EXPECT_EQ(running.Errors(), std::vector<std::string>{want}) << row.name;
    if (row.registered) {
      // Five sleeps of one second lie between the first check and the sixth, which panics.
      EXPECT_EQ(clock.Now() - start, std::chrono::seconds(5)) << row.name;
    }
  }
}

// The panic comes from New itself, so neither a cluster nor a running processor is needed.
TEST_F(JSONIndexingTest, InputQueueIsRequired) {
  auto tree = config::NewConfigWithYAML("index_name: idx", "json_indexing.yml");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(framework::core::util::testing::PanicText([&] { (void)New(*tree); }), "input_queue can't be nil");
}

}  // namespace
}  // namespace framework::plugins::elastic::json_indexing
