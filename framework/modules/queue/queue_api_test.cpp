/*
 * Runs the queue handlers directly, with no server or router, against fake disk and kafka backends
 * and an in-memory kv store. SetUp empties the process-wide registries, installs the fakes and
 * creates a queue "orders" with two messages. The tests adjust the fakes' fields, send requests
 * through Call, and then check the reply as well as what is left in the facade and the backend.
 * Since the registries are shared by the process, the resets around each test keep one test's
 * queues and consumers out of the next.
 */
#include "framework/modules/queue/queue_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/recorder.h"
#include "framework/modules/queue/common/data_dir.h"

namespace framework::modules::queue {
namespace {

namespace kv = framework::core::kv;
namespace locker = framework::core::locker;
namespace testing_util = framework::core::util::testing;

// A fake backend whose Destroy can be made to fail.
class DestroyingBackend : public core_queue::testing::FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  lang::error Destroy(const std::string& id) override {
    // Recorded before the outcome is decided, so failed attempts are listed too and a test can
    // tell which queues were tried.
    destroyed.push_back(id);
    return fail_destroy ? lang::NewError("disk refused") : nullptr;
  }
  bool fail_destroy = false;
  std::vector<std::string> destroyed;
};

// What one handler call produced. After a panic only `panic` is filled and `code` stays 0; after a
// normal return `panic` is empty.
struct Reply {
  int code = 0;
  lang::Value body;
  std::string panic;
};

class QueueAPITest : public ::testing::Test {
 protected:
  // The resets come first so that nothing registered earlier survives, and the store and backends
  // are in place before "orders" is created and filled.
  void SetUp() override {
    kv::internal::ResetForTest();
    core_queue::internal::ResetConfigsForTest();
    core_queue::internal::ResetBackendsForTest();
    core_queue::internal::ResetFightingListForTest();
    common::SetDataDir(dir_.path());
    kv::Register("memory", store_);
    core_queue::Register("disk", disk_);
    core_queue::RegisterDefaultHandler(disk_);
    core_queue::Register("kafka", kafka_);
    orders_ = core_queue::GetOrInitConfig("orders");
    // Push returns an error value, so false means that the message was stored.
    ASSERT_FALSE(disk_->Push(orders_->ID, "m1"));
    ASSERT_FALSE(disk_->Push(orders_->ID, "m2"));
  }
  void TearDown() override {
    core_queue::internal::ResetFightingListForTest();
    core_queue::internal::ResetBackendsForTest();
    core_queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
    // Cleared here because `dir_` is a member and removes its directory only after TearDown has
    // run.
    common::SetDataDir("");
  }

  using Route = void (API::*)(httpserver::ResponseWriter&, httpserver::Request&, const router::Params&);
  // No router takes part, so the path in `target` is not split into parameters: `ps` has to carry
  // them, and only the query of `target` matters. That is why some tests use a bare "/x".
  Reply Call(Route route, std::string_view method, std::string_view target, std::string_view body = {},
             router::Params ps = {}) {
    httpserver::Request r = httpserver::NewRequest(method, target, body);
    httpserver::ResponseRecorder w;
    Reply out;
    try {
      (api_.*route)(w, r, ps);
      out.code = w.Code;
      auto parsed = lang::json::Parse(w.Body);
      EXPECT_TRUE(parsed.has_value()) << w.Body;
      if (parsed) out.body = *parsed;
    } catch (const lang::Panic& p) {
      out.panic = p.Text();
    }
    return out;
  }
  static std::string Text(const lang::Value& v) {
    std::string out;
    (void)lang::json::Write(out, v);
    return out;
  }
  // Writes the offset straight into the fake backend under the consumer's identifier, bypassing
  // CommitOffset, so a test can start from whatever version it likes.
  core_queue::ConsumerConfigPtr Consumer(const std::string& group, core_queue::Offset offset) {
    auto c = core_queue::GetOrInitConsumerConfig(orders_->ID, group, "c");
    disk_->offsets[c->ID] = offset;
    return c;
  }

  testing_util::TempDir dir_{"queue_api_test"};
  std::shared_ptr<locker::testing::MemoryStore> store_ = std::make_shared<locker::testing::MemoryStore>();
  std::shared_ptr<DestroyingBackend> disk_ = std::make_shared<DestroyingBackend>("disk");
  std::shared_ptr<DestroyingBackend> kafka_ = std::make_shared<DestroyingBackend>("kafka");
  core_queue::QueueConfigPtr orders_;
  API api_;
};

TEST_F(QueueAPITest, StatsFlagsChooseKeysDefinitionsAndConsumers) {
  disk_->sizes[orders_->ID] = 2048;
  disk_->latest = core_queue::NewOffset(4, 10);
  const std::string id = orders_->ID;
  // The first two rows send the same empty query and differ only in the consumer, which turns
  // "depth" into the consumer list. Rows with a query but no use_key expect the queue's name as
  // the key, while the empty query expects the identifier.
  struct Case {
    std::string query;
    bool consumers;  // the queue has a consumer
    std::string key;
    bool metadata;
    bool listed;  // "consumers" rather than "depth"
  } cases[] = {
      {"", false, id, true, false},
      {"", true, id, true, true},
      {"?metadata=false", true, "orders", false, true},
      {"?consumers=false", true, "orders", true, false},
      {"?consumers=false&metadata=true&use_key=false", true, id, true, false},
      {"?use_key=yes", false, "orders", true, false},
  };
  for (const Case& c : cases) {
    if (c.consumers) Consumer("g", core_queue::NewOffsetWithVersion(3, 100, 7));
    Reply r = Call(&API::getQueuesStats, "GET", "/queue/stats" + c.query);
    ASSERT_EQ(r.code, 200) << c.query << r.panic;
    const lang::Value* q = r.body.Find("queue") ? r.body.Find("queue")->Find("disk") : nullptr;
    ASSERT_TRUE(q && q->Find(c.key)) << c.query << " " << Text(r.body);
    const lang::Value& s = *q->Find(c.key);
    // 2048 bytes, set on the fake above, must appear both as readable text and as a plain number.
    EXPECT_EQ(Text(*s.Find("storage")), R"({"local_usage":"2K","local_usage_in_bytes":2048})") << c.query;
    EXPECT_EQ(s.Find("metadata") != nullptr, c.metadata) << c.query;
    if (c.metadata) {
      EXPECT_EQ(s.Find("metadata")->Find("name")->AsString(), "orders");
    }
    EXPECT_EQ(s.Find("depth") != nullptr, !c.listed) << c.query;
    EXPECT_EQ(s.Find("consumers") != nullptr, c.listed) << c.query;
    if (c.listed) {
      const lang::Value& consumer = s.Find("consumers")->AsList().at(0);
      // The consumer's own offset is encoded with its version 7, while the earliest offset below
      // is printed from the same position without it.
      EXPECT_EQ(consumer.Find("offset")->AsString(), "3,100,7");
      EXPECT_EQ(consumer.Find("group")->AsString(), "g");
      // The two messages pushed in SetUp.
      EXPECT_EQ(Text(*s.Find("messages")), "2");
      EXPECT_EQ(s.Find("offset")->AsString(), "4,10");
      EXPECT_EQ(s.Find("earliest_consumer_offset")->AsString(), "3,100");
      // Nothing has been uploaded in this test, which reads as -1; the first segment is 0.
      EXPECT_EQ(Text(*s.Find("synchronization")), R"({"latest_segment":-1})");
    }
    if (c.consumers) {
      // Consumers outlive one pass of the loop, so they are removed for rows that expect none,
      // such as the last one. value_or(false) makes an error fail the assertion as well.
      ASSERT_TRUE(core_queue::RemoveAllConsumers(orders_).value_or(false));
    }
  }
}

TEST_F(QueueAPITest, AKafkaQueueWithoutDefinitionGetsOneAndAMissingQueueIsEmpty) {
  // Pushing straight to the backend makes the queue show up in the listing while no definition
  // exists, which is the case FillQueueStats has to fill in.
  ASSERT_FALSE(kafka_->Push("topic-a", "x"));
  Reply r = Call(&API::getQueuesStats, "GET", "/queue/stats");
  ASSERT_EQ(r.code, 200) << r.panic;
  ASSERT_TRUE(r.body.Find("queue")->Find("kafka")->Find("topic-a")) << Text(r.body);
  auto defined = core_queue::GetConfigByUUID("topic-a");
  ASSERT_TRUE(defined);
  EXPECT_EQ(defined->Name, "topic-a");
  EXPECT_EQ(defined->Type, "kafka");
  // Not a disk queue: no storage figures.
  EXPECT_EQ(r.body.Find("queue")->Find("kafka")->Find("topic-a")->Find("storage"), nullptr);

  r = Call(&API::getQueueStats, "GET", "/queue/nope/stats", {}, {{"id", "nope"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(Text(r.body), "{}");
}

TEST_F(QueueAPITest, ResetOffsetRaisesTheVersionAndKeepsItsErrors) {
  auto c = Consumer("g", core_queue::NewOffsetWithVersion(1, 1, 7));
  router::Params ps{{"id", orders_->ID}, {"consumer_id", c->ID}};
  // The 55 sent as version must be ignored: the stored 7 is raised to 8.
  Reply r = Call(&API::resetConsumerOffset, "PUT", "/x?offset=3,100,55", {}, ps);
  EXPECT_EQ(r.code, 200) << r.panic;
  EXPECT_TRUE(r.body.Find("acknowledged")->AsBool());
  EXPECT_EQ(disk_->offsets[c->ID].EncodeToString(), "3,100,8");
  r = Call(&API::getConsumerOffset, "GET", "/x", {}, ps);
  EXPECT_EQ(Text(r.body), R"({"found":true,"result":{"position":100,"segment":3,"version":8}})");

  // The first row has code 0 because the malformed offset panics before a reply is written, and
  // the loop compares the code only for rows without a panic.
  struct Case {
    std::string target;
    router::Params ps;
    int code;
    std::string panic;
  } cases[] = {
      {"/x?offset=1,2,3,4", ps, 0, "invalid offset: 1,2,3,4"},
      {"/x?offset=3,100", {{"id", "orders"}, {"consumer_id", c->ID}}, 404, ""},  // consumers need the id
      {"/x?offset=3,100", {{"id", orders_->ID}, {"consumer_id", "nope"}}, 404, ""},
  };
  for (const Case& k : cases) {
    Reply got = Call(&API::resetConsumerOffset, "PUT", k.target, {}, k.ps);
    EXPECT_EQ(got.panic, k.panic) << k.target;
    if (k.panic.empty()) {
      EXPECT_EQ(got.code, k.code) << k.target;
      EXPECT_FALSE(got.body.Find("acknowledged")->AsBool()) << k.target;
    }
  }
  // The refused requests must leave the offset and its version as the first reset stored them.
  EXPECT_EQ(disk_->offsets[c->ID].EncodeToString(), "3,100,8");
}

TEST_F(QueueAPITest, DeletingQueuesReportsFailuresAndGoesOnThroughASelector) {
  auto other = core_queue::GetOrInitConfig("other");
  Consumer("g", core_queue::NewOffset(1, 1));
  disk_->fail_destroy = true;
  Reply r = Call(&API::deleteQueue, "DELETE", "/queue/orders", {}, {{"id", "orders"}});
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body.Find("error")->Find("reason")->AsString(), "disk refused");
  // Destroy is the step that fails, and the consumers are removed before it. The definition is
  // gone by then too, so the queue is created anew below.
  EXPECT_TRUE(core_queue::GetConsumerConfigsByQueueID(orders_->ID).empty());

  // Both selected queues are tried; the first failure is the answer.
  orders_ = core_queue::GetOrInitConfig("orders");
  // Forgets the attempt made by the single delete, so the list holds only what the selector
  // request tries.
  disk_->destroyed.clear();
  // The odd spelling of "SELECTOR" and "Keys" also exercises the lookup that ignores case.
  r = Call(&API::deleteQueuesBySelector, "DELETE", "/queue/_search",
           R"({"SELECTOR":{"Keys":["orders","other"]}})");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(disk_->destroyed, (std::vector<std::string>{orders_->ID, other->ID}));
  // Its definition is removed although Destroy failed for it as well.
  EXPECT_FALSE(core_queue::SmartGetConfig("other"));

  disk_->fail_destroy = false;
  // Deleting an unknown queue is acknowledged like a successful delete.
  r = Call(&API::deleteQueue, "DELETE", "/queue/nope", {}, {{"id", "nope"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.body.Find("acknowledged")->AsBool());
  orders_ = core_queue::GetOrInitConfig("orders");
  r = Call(&API::deleteQueue, "DELETE", "/queue/orders", {}, {{"id", "orders"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_FALSE(core_queue::SmartGetConfig("orders"));
}

TEST_F(QueueAPITest, DeletingConsumersBySelectorEmptiesEverySelectedQueue) {
  // Both consumers have the name "c" and differ only in their group, so the queue holds two
  // separate entries.
  Consumer("g1", core_queue::NewOffset(1, 1));
  Consumer("g2", core_queue::NewOffset(2, 2));
  Reply r = Call(&API::deleteConsumersBySelector, "DELETE", "/queue/consumer/_search",
                 R"({"selector":{"IDS":[")" + orders_->ID + R"("]}})");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(core_queue::GetConsumerConfigsByQueueID(orders_->ID).empty());
  // Removing the configs alone would not be enough: the offset of each consumer has to disappear
  // from the backend as well.
  EXPECT_TRUE(disk_->offsets.empty());
}

TEST_F(QueueAPITest, SelectorRequests) {
  struct Case {
    std::string body;
    bool found;
    std::string want;  // the selector's text, or the error
  } cases[] = {
      {R"({"selector":{"labels":{"a":"b"},"ids":["1"],"keys":["k"]}})", true, "ids:[1], keys:[k], labels:map[a:b]"},
      {R"({"Selector":{"LABELS":{"a":1},"Ids":[],"KEYS":["k","l"]}})", true, "ids:[], keys:[k l], labels:map[a:1]"},
      {R"({"selector":null})", false, ""},
      {R"({})", false, ""},
      {R"({"selector":{"ids":"1"}})", false, "selector ids must be a list"},
      {R"({"selector":[1]})", false, "selector must be an object"},
      {R"([1])", false, "request body must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto got = ParseSelectorRequest(c.body);
    // Rows that expect an error are compared by its text and end here; the others go on to the
    // `found` flag and the selector's printed form.
    if (!got) {
      EXPECT_EQ(got.error().Error(), c.want) << c.body;
      continue;
    }
    EXPECT_EQ(got->found, c.found) << c.body;
    if (c.found) {
      EXPECT_EQ(got->selector.ToString(), c.want) << c.body;
    }
  }
  // For truncated JSON only the failure is checked, since the message is the parser's own.
  EXPECT_FALSE(ParseSelectorRequest("{").has_value());
}

}  // namespace
}  // namespace framework::modules::queue
