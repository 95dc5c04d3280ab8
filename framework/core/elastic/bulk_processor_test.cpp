/*
 * Checks the retry rules, the size setting, the sorting of per-item answers and the sending loop
 * of the bulk processor. The first tests are plain value tables. HandleBulkResponseTest feeds
 * handwritten answers straight to HandleBulkResponse and inspects the three buffers and the
 * recorded queue pushes. BulkSendTest runs whole Bulk calls against a local engine process,
 * programs its faults over HTTP and reads back the requests it logged. That engine is shared by
 * the suite, so each test first clears its faults and its log, and new recording queues are
 * installed for each test.
 */
#include "framework/core/elastic/bulk_processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/core/elastic/bulk_test_support.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::core::elastic {
namespace {

namespace brisk = framework::lib::briskhttp;
using util::testing::PanicText;

RetryRule BulkRule(std::vector<int> status, std::vector<std::string> keyword) {
  return RetryRule{std::move(status), std::move(keyword)};
}

// The three flags are positional in the order 4xx, 429, default, so BulkRules(false, true, false)
// retries 429 only, unless a permitted or denied rule matches first.
RetryRules BulkRules(bool retry4xx, bool retry429, bool byDefault, RetryRule permitted = {}, RetryRule denied = {}) {
  RetryRules r;
  r.Retry4xx = retry4xx;
  r.Retry429 = retry429;
  r.Default = byDefault;
  r.Permitted = std::move(permitted);
  r.Denied = std::move(denied);
  return r;
}

// Each row isolates one step of the decision order. The two "permitted" rows make a permitted and
// a denied rule match together to prove which wins. The last row uses an empty keyword, which
// would be found in any text, to show that an empty message skips the keyword checks and falls to
// Default.
TEST(RetryRulesTest, FirstMatchWins) {
  struct Case {
    const char* name;
    RetryRules rules;
    int status;
    std::string message;
    bool want;
  } cases[] = {
      {"default_429", {}, 429, "", true},
      {"default_4xx", {}, 400, "", false},
      {"default_302_follows_default", {}, 302, "", true},
      {"default_500", {}, 500, "", true},
      {"302_default_off", BulkRules(false, true, false), 302, "", false},
      {"retry_4xx_on", BulkRules(true, true, true), 404, "", true},
      {"retry_429_off", BulkRules(false, false, true), 429, "", false},
      {"denied_status", BulkRules(false, true, true, {}, BulkRule({503}, {})), 503, "", false},
      {"denied_keyword", BulkRules(false, true, true, {}, BulkRule({}, {"mapper"})), 500, "a mapper_parsing_exception", false},
      {"permitted_keyword_beats_denied_status",
       BulkRules(false, true, true, BulkRule({}, {"rejected"}), BulkRule({429}, {})), 429, "es_rejected_execution", true},
      {"permitted_status_beats_everything",
       BulkRules(false, true, true, BulkRule({400}, {}), BulkRule({400}, {"bad"})), 400, "bad", true},
      {"keyword_needs_a_message", BulkRules(false, true, false, BulkRule({}, {""})), 500, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rules.Retryable(c.status, c.message), c.want) << c.name;
}

// The rows cover both units and the fallback: 512 KiB wins over 2 MiB and gives 524288, while 0/0
// and -1/-3 both end at 10485760.
TEST(BulkProcessorConfigTest, SizeLimitAndDefaults) {
  struct Case {
    int kb, mb;
    int64_t want;
  } cases[] = {{0, 10, 10485760}, {0, 2, 2097152}, {512, 2, 524288}, {0, 0, 10485760}, {-1, -3, 10485760}};
  for (const Case& c : cases) {
    BulkProcessorConfig cfg;
    cfg.BatchSizeInKb = c.kb;
    cfg.BatchSizeInMb = c.mb;
    EXPECT_EQ(cfg.GetBulkSizeInBytes(), c.want) << c.kb << "/" << c.mb;
  }
  BulkProcessorConfig cfg;
  ASSERT_FALSE(lang::json::Decode(R"({"max_reject_retry_times":-1,"retry_rules":{"denied":{"status":[503]}},
                                      "response_handle":{"save_busy_results":false}})",
                                  cfg));
  // Decoding keeps the -1 as given; it is the BulkProcessor constructor that turns it into 3.
  EXPECT_EQ(cfg.MaxRejectRetryTimes, -1);
  EXPECT_EQ(cfg.RetryRules.Denied.Status, std::vector<int>{503});
  EXPECT_TRUE(cfg.RetryRules.Retry429) << "keys not given keep their defaults";
  EXPECT_FALSE(cfg.BulkResponseParseConfig.SaveBusyBulkResultToMessageQueue);
  EXPECT_EQ(cfg.InvalidRequestsQueue, "bulk_invalid_requests");
  EXPECT_EQ(cfg.BulkResponseParseConfig.BulkResultMessageQueue, "bulk_result_messages");
}

// ---- the per-item answer ----

const std::string kBulkBody =
    "{\"index\":{\"_index\":\"docs\",\"_id\":\"1\"}}\n{\"t\":1}\n"
    "{\"index\":{\"_index\":\"docs\"}}\n{\"t\":2}\n"
    "{\"delete\":{\"_index\":\"docs\",\"_id\":\"3\"}}\n";

// Builds one answer item. `extra` is pasted in directly after the status, so it must start with a
// comma, as in ",\"_version\":4".
std::string BulkItem(const std::string& action, const std::string& id, int status, const std::string& extra = "") {
  return "{\"" + action + "\":{\"_index\":\"docs\",\"_id\":\"" + id + "\",\"status\":" + std::to_string(status) +
         extra + "}}";
}

// The errors flag is passed separately from the items, so a test can build an answer whose flag
// disagrees with its item statuses.
std::string BulkAnswer(const std::vector<std::string>& items, bool errors) {
  std::string out = "{\"took\":3,\"errors\":" + std::string(errors ? "true" : "false") + ",\"items\":[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + items[i];
  return out + "]}";
}

const std::string kBulkReject = R"({"type":"es_rejected_execution_exception","reason":"busy"})";
const std::string kBulkMapper = R"({"type":"mapper_parsing_exception","reason":"bad"})";

// Calls HandleBulkResponse without a network. The three buffers are members used again by each
// Handle call, which works because the function empties them first; the expectations always
// describe the latest call.
class HandleBulkResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queues = testing::InstallRecordingQueues();
    req.SetRequestURI("http://es1:9200/_bulk");
    resp.SetStatusCode(200);
  }
  // Uses the current `options` and `rules`, so a test changes those members before calling. The
  // HTTP status comes from `resp`, which is 200 unless the test sets another.
  BulkResponseOutcome Handle(const std::string& answer, const std::string& body = kBulkBody) {
    return HandleBulkResponse(&req, &resp, util::MapStr{{"cluster_id", lang::Value("c")}}, body, answer, &success,
                              &invalid, &retry, options, rules);
  }
  std::shared_ptr<testing::RecordingQueues> queues;
  brisk::Request req;
  brisk::Response resp;
  BulkBuffer success, invalid, retry;
  BulkResponseParseConfig options;
  RetryRules rules;
};

// The request's second operation has no _id, so it is listed by its position, counted from 0, as
// N/A(1); when its item carries an error, the answer's id e2 is listed instead. Under the default
// rules 429 and 500 are retryable, while 400 and 404 are invalid. A failed item without an error
// object gives its whole JSON as the reason. In late_errors_member all three operations succeed,
// yet the flag is set, because "errors" counts even when it follows the items.
TEST_F(HandleBulkResponseTest, SortsOperationsByTheirItems) {
  struct Case {
    const char* name;
    std::string answer;
    bool wantFlag;
    std::vector<std::string> wantSuccess, wantRetry, wantInvalid;
    std::vector<std::string> wantRetryReasons, wantInvalidReasons;
  } cases[] = {
      {"all_ok", BulkAnswer({BulkItem("index", "1", 201), BulkItem("index", "e2", 201), BulkItem("delete", "3", 200)}, false), false,
       {"1", "N/A(1)", "3"}, {}, {}, {}, {}},
      {"one_rejected", BulkAnswer({BulkItem("index", "1", 201), BulkItem("index", "e2", 429, ",\"error\":" + kBulkReject), BulkItem("delete", "3", 200)}, true),
       true, {"1", "3"}, {"e2"}, {}, {kBulkReject}, {}},
      {"one_refused", BulkAnswer({BulkItem("index", "1", 400, ",\"error\":" + kBulkMapper), BulkItem("index", "e2", 201), BulkItem("delete", "3", 200)}, true),
       true, {"N/A(1)", "3"}, {}, {"1"}, {}, {kBulkMapper}},
      {"status_400_without_error", BulkAnswer({BulkItem("index", "1", 201), BulkItem("index", "e2", 201), BulkItem("delete", "3", 404)}, false),
       true, {"1", "N/A(1)"}, {}, {"3"}, {}, {BulkItem("delete", "3", 404)}},
      {"status_500_without_error", BulkAnswer({BulkItem("index", "1", 500), BulkItem("index", "e2", 201), BulkItem("delete", "3", 200)}, false),
       true, {"N/A(1)", "3"}, {"1"}, {}, {BulkItem("index", "1", 500)}, {}},
      {"missing_item", BulkAnswer({BulkItem("index", "1", 201), BulkItem("index", "e2", 201)}, false), true, {"1", "N/A(1)"},
       {"3"}, {}, {"no item in bulk response"}, {}},
      {"item_without_action", BulkAnswer({BulkItem("index", "1", 201), "{\"other\":{}}", BulkItem("delete", "3", 200)}, false),
       true, {"1", "3"}, {"N/A(1)"}, {}, {"no item in bulk response"}, {}},
      {"index_beats_create",
       BulkAnswer({"{\"create\":{\"status\":409,\"error\":{}},\"index\":{\"_id\":\"1\",\"status\":201}}",
               BulkItem("index", "e2", 201), BulkItem("delete", "3", 200)}, false),
       false, {"1", "N/A(1)", "3"}, {}, {}, {}, {}},
      {"late_errors_member",
       "{\"took\":3,\"items\":[" + BulkItem("index", "1", 201) + "," + BulkItem("index", "e2", 201) + "," +
           BulkItem("delete", "3", 200) + "],\"errors\":true}",
       true, {"1", "N/A(1)", "3"}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    BulkResponseOutcome got = Handle(c.answer);
    EXPECT_EQ(got.ContainError, c.wantFlag) << c.name;
    EXPECT_EQ(success.MessageIDs, c.wantSuccess) << c.name;
    EXPECT_EQ(retry.MessageIDs, c.wantRetry) << c.name;
    EXPECT_EQ(invalid.MessageIDs, c.wantInvalid) << c.name;
    EXPECT_EQ(retry.Reason, c.wantRetryReasons) << c.name;
    EXPECT_EQ(invalid.Reason, c.wantInvalidReasons) << c.name;
  }
}

TEST_F(HandleBulkResponseTest, FailedOperationsKeepTheirLines) {
  // Operations 2 and 3 are rejected. The first of them keeps its action and document lines, while
  // a delete has an action line only.
  Handle(BulkAnswer({BulkItem("index", "1", 201), BulkItem("index", "e2", 429, ",\"error\":" + kBulkReject), BulkItem("delete", "3", 429, ",\"error\":{}")}, true));
  // Lines are joined with a line feed, but none follows the last one. That is why Bulk ends the
  // retry buffer with a newline before sending it again.
  EXPECT_EQ(retry.GetMessageBytes(), "{\"index\":{\"_index\":\"docs\"}}\n{\"t\":2}\n{\"delete\":{\"_index\":\"docs\",\"_id\":\"3\"}}");
  EXPECT_EQ(success.GetMessageBytes(), "{\"index\":{\"_index\":\"docs\",\"_id\":\"1\"}}\n{\"t\":1}");
}

// A top-level error has no items to match, so each of the three operations is recorded as invalid
// under its position, without its lines. The error object is kept as raw JSON text in ErrorMsgs.
TEST_F(HandleBulkResponseTest, TopLevelErrorMakesEveryOperationInvalid) {
  const std::string error = R"({"root_cause":[],"type":"illegal_argument_exception","reason":"x"})";
  BulkResponseOutcome got = Handle("{\"error\":" + error + ",\"status\":400}");
  EXPECT_EQ(invalid.MessageIDs, (std::vector<std::string>{"N/A(0)", "N/A(1)", "N/A(2)"}));
  EXPECT_EQ(invalid.GetMessageSize(), 0) << "identifiers only";
  EXPECT_TRUE(got.ContainError) << "nothing was delivered";
  EXPECT_EQ(success.GetMessageCount() + retry.GetMessageCount(), 0);
  ASSERT_TRUE(got.Result);
  EXPECT_EQ(got.Result->ErrorMsgs, std::vector<std::string>{error});
}

// A missing status and a status given as text both raise instead of being counted as 0. Only the
// first case has its message compared; for the second it is enough that something is raised.
TEST_F(HandleBulkResponseTest, ItemWithoutIntegerStatusIsRaised) {
  EXPECT_EQ(PanicText([&] { Handle(BulkAnswer({"{\"index\":{\"_id\":\"1\"}}"}, false)); }), "Key path not found");
  EXPECT_NE(PanicText([&] { Handle(BulkAnswer({"{\"index\":{\"_id\":\"1\",\"status\":\"201\"}}"}, false)); }), "<no panic>");
}

TEST_F(HandleBulkResponseTest, BuildsAndPublishesTheResult) {
  options.IncludeErrorDetails = true;
  // Adds an operation on an index whose name contains dots, to show that ".kibana." appears as
  // "#kibana#" in the result. With it the request has four operations.
  const std::string body = "{\"index\":{\"_index\":\".kibana.\",\"_id\":\"k\"}}\n{}\n" + kBulkBody;
  BulkResponseOutcome got = Handle(BulkAnswer({BulkItem("index", "k", 201), BulkItem("index", "1", 201),
                                           BulkItem("index", "e2", 429, ",\"error\":" + kBulkReject), BulkItem("delete", "3", 200)},
                                          true),
                                   body);
  ASSERT_TRUE(got.Result);
  auto encoded = lang::json::Encode(*got.Result);
  ASSERT_TRUE(encoded);
  // Sizes count the stored lines with the line feeds between them. The failure is 27 + 1 + 7 = 35
  // bytes. The successes are 44, 45 and 38 bytes long, and two separators bring them to 129.
  // Codes, indices and actions come out sorted, and the empty error_msgs and versions are left
  // out.
  EXPECT_EQ(*encoded,
            "{\"error\":true,\"codes\":[200,201,429],\"indices\":[\"#kibana#\",\"docs\"],\"actions\":[\"delete\",\"index\"],"
            "\"summary\":{\"failure\":{\"count\":1,\"size\":35},\"invalid\":{},\"success\":{\"count\":3,\"size\":"
            "129}},\"stats\":{\"code\":{\"200\":1,\"201\":2,\"429\":1},\"indices\":{\"#kibana#\":1,\"docs\":3},"
            "\"actions\":{\"delete\":1,\"index\":3}},\"detail\":{\"failure\":{\"documents\":[\"e2\"],\"reasons\":[" +
                lang::json::Encode(kBulkReject).value() + "]},\"invalid\":{}}}");
  // One call publishes one message, which wraps the result together with the request, the labels
  // and the node.
  std::vector<testing::RecordedPush> published = queues->PushesTo("bulk_result_messages");
  ASSERT_EQ(published.size(), 1u);
  auto message = lang::json::Parse(published[0].body);
  ASSERT_TRUE(message) << published[0].body;
  EXPECT_EQ(message->Find("request")->Find("uri")->AsString(), "http://es1:9200/_bulk");
  EXPECT_EQ(message->Find("labels")->Find("cluster_id")->AsString(), "c");
  EXPECT_TRUE(message->Find("bulk_results")->Find("error")->AsBool());
  EXPECT_TRUE(message->Find("node"));

  // From here pushes to the result queue fail. The sorting must still be complete, since
  // publishing is a side product and must not affect delivery.
  queues->Refuse("bulk_result_messages");
  BulkResponseOutcome again = Handle(BulkAnswer({BulkItem("index", "1", 429, ",\"error\":{}")}, true),
                                     "{\"index\":{\"_index\":\"docs\",\"_id\":\"1\"}}\n{}\n");
  EXPECT_TRUE(again.ContainError) << "a refused publication changes nothing";
  EXPECT_EQ(retry.MessageIDs, std::vector<std::string>{"1"});
}

// Checks that the versions of all three written documents travel in a single push, as one JSON
// list, and that a busy answer can be kept from producing a result.
TEST_F(HandleBulkResponseTest, VersionsAndBusyAnswers) {
  options.OutputResultVersions = true;
  options.ResultVersionsQueueName = "versions";
  Handle(BulkAnswer({BulkItem("index", "1", 201, ",\"_version\":4,\"_seq_no\":7,\"_primary_term\":2"), BulkItem("index", "e2", 201),
                 BulkItem("delete", "3", 200)},
                false));
  std::vector<testing::RecordedPush> pushed = queues->PushesTo("versions");
  ASSERT_EQ(pushed.size(), 1u);
  auto versions = lang::json::Parse(pushed[0].body);
  ASSERT_TRUE(versions && versions->IsList() && versions->AsList().size() == 3) << pushed[0].body;
  const lang::Value& first = versions->AsList().front();
  EXPECT_EQ(first.Find("_id")->AsString(), "1");
  EXPECT_EQ(first.Find("_index")->AsString(), "docs");
  EXPECT_EQ(first.Find("_version")->NumberText(), "4");
  EXPECT_EQ(first.Find("_seq_no")->NumberText(), "7");
  EXPECT_EQ(first.Find("_primary_term")->NumberText(), "2");

  options.ResultVersionsQueueName.clear();
  EXPECT_NE(PanicText([&] { Handle(BulkAnswer({BulkItem("index", "1", 201)}, false), "{\"index\":{\"_index\":\"a\"}}\n{}\n"); }),
            "<no panic>")
      << "versions need a queue";

  // Back to the defaults first; otherwise the versions option would still be on with its queue
  // name cleared.
  options = BulkResponseParseConfig{};
  options.SaveBusyBulkResultToMessageQueue = false;
  resp.SetStatusCode(429);
  EXPECT_FALSE(Handle("{\"error\":\"busy\"}").Result) << "no result for a busy answer";
}

// ---- sending, against the stand-in engine ----

class BulkSendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system choose a free port, which the tests then read from engine->port().
    // The token must equal the one SetUp puts in the cluster configuration.
    engine = new util::testing::ChildProcess({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/engine/engine.py",
                                              "--port", "0", "--flavour", "es8", "--api-token", "tok"});
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    // Comes first because everything after it needs a working port.
    RUVO_REQUIRE_PEER(engine->port() != 0) << "the stand-in engine did not start";
    host = "127.0.0.1:" + std::to_string(engine->port());
    queues = testing::InstallRecordingQueues();
    // Faults left over from an earlier test would change the answers in this one, and old log
    // entries would spoil the checks on bodies and request counts.
    Control("DELETE", "/_standin/faults", "");
    Control("DELETE", "/_standin/requests", "");
    auto cfg = std::make_shared<ElasticsearchConfig>();
    // The test's own name is used as cluster id, so each test gets a dead letter queue name of its
    // own.
    cfg->ID = cfg->Name = "bulk-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    cfg->Enabled = true;
    cfg->Endpoint = "http://" + host;
    cfg->Token = "tok";
    meta = InitMetadata(cfg, true);
    config.RejectDelayInSeconds = 1;
  }
  // Talks to the engine's control paths with a client of its own, outside the processor under
  // test. A transport error is reported as a failed expectation, but the body is still returned.
  std::string Control(const std::string& method, const std::string& path, const std::string& body) {
    brisk::Request req;
    brisk::Response resp;
    req.Header.SetMethod(method);
    req.SetRequestURI("http://" + host + path);
    if (!body.empty()) {
      req.Header.SetContentType("application/json");
      req.SetBody(body);
    }
    lang::error err = client.DoTimeout(req, resp, lang::Duration::Seconds(10));
    EXPECT_FALSE(err) << path << ": " << (err ? err.Error() : "");
    return std::string(resp.Body());
  }
  // Builds a new processor for each call from the current `config`, so settings changed in a test
  // take effect on the next Send. Tests that need to look at the processor afterwards build it
  // themselves.
  BulkOutcome Send(const std::string& body) {
    BulkBuffer buffer;
    buffer.Queue = "q";
    buffer.Write(body);
    buffer.WriteMessageID("m");
    BulkProcessor processor("bulk_send_test", meta->Config->ID, config);
    return processor.Bulk(lang::Background(), "test", *meta, host, &buffer);
  }
  static util::testing::ChildProcess* engine;
  brisk::Client client;
  std::string host;
  std::shared_ptr<testing::RecordingQueues> queues;
  std::shared_ptr<ElasticsearchMetadata> meta;
  BulkProcessorConfig config;
};
util::testing::ChildProcess* BulkSendTest::engine = nullptr;

// Returns the bodies of the bulk requests in the order of the log and skips the control calls. A
// log that cannot be parsed gives an empty list, so the caller's comparison fails instead of the
// parsing.
std::vector<std::string> BulkBodiesSeen(const std::string& log) {
  std::vector<std::string> bodies;
  auto parsed = lang::json::Parse(log);
  if (!parsed || !parsed->IsList()) return bodies;
  for (const lang::Value& r : parsed->AsList()) {
    if (r.Find("path")->AsString().starts_with("/_bulk")) bodies.push_back(r.Find("body")->AsString());
  }
  return bodies;
}

TEST_F(BulkSendTest, SendsTheClusterTokenAndOnlyOnce) {
  // The body is sent without a final line feed on purpose; the last check expects Bulk to have
  // added it.
  BulkOutcome out = Send("{\"index\":{\"_index\":\"tok\",\"_id\":\"1\"}}\n{\"a\":1}");
  EXPECT_TRUE(out.Continue);
  EXPECT_FALSE(out.Err) << out.Err.Error();
  EXPECT_EQ(out.StatusCount, (std::map<int, int>{{201, 1}}));
  auto log = lang::json::Parse(Control("GET", "/_standin/requests", ""));
  ASSERT_TRUE(log && log->IsList());
  int bulks = 0;
  for (const lang::Value& r : log->AsList()) {
    if (!r.Find("path")->AsString().starts_with("/_bulk")) continue;
    bulks++;
    EXPECT_EQ(r.Find("headers")->Find("x-api-token")->AsString(), "tok");
    EXPECT_EQ(r.Find("headers")->Find("user-agent")->AsString(), "_bulk");
  }
  // A second request would mean that the client or the loop repeated a successful send.
  EXPECT_EQ(bulks, 1);
  EXPECT_EQ(BulkBodiesSeen(Control("GET", "/_standin/requests", "")),
            std::vector<std::string>{"{\"index\":{\"_index\":\"tok\",\"_id\":\"1\"}}\n{\"a\":1}\n"})
      << "the body gets its final line feed";
}

TEST_F(BulkSendTest, NegativeRetryLimitMeansThreeRetries) {
  config.MaxRejectRetryTimes = -1;
  // The first fault answers one request with 201 for the first item and 429 for the second. The
  // next one then rejects the remaining item; its count of 10 is above the three retries, so none
  // of them can succeed.
  Control("POST", "/_standin/faults", R"({"path":"^/_bulk","bulk_item_status":[201,429],"count":1})");
  Control("POST", "/_standin/faults", R"({"path":"^/_bulk","bulk_item_status":429,"count":10})");
  const std::string failing = "{\"index\":{\"_index\":\"r\",\"_id\":\"2\"}}\n{\"b\":2}\n";
  BulkBuffer buffer;
  buffer.Write("{\"index\":{\"_index\":\"r\",\"_id\":\"1\"}}\n{\"a\":1}\n" + failing);
  BulkProcessor processor("bulk_send_test", meta->Config->ID, config);
  BulkOutcome out = processor.Bulk(lang::Background(), "test", *meta, host, &buffer);
  EXPECT_TRUE(out.Continue);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Error(), "bulk partial failure, retried 3 times, quit retry");
  // The processor owns a copy of the configuration, so the corrected limit is visible in
  // processor.Config and not in the fixture's `config`.
  EXPECT_EQ(processor.Config.MaxRejectRetryTimes, 3) << "stored back";
  std::vector<std::string> bodies = BulkBodiesSeen(Control("GET", "/_standin/requests", ""));
  // One first send and three retries. Each body after the first must hold the rejected item alone,
  // which proves that the delivered one is not sent twice.
  ASSERT_EQ(bodies.size(), 4u);
  for (size_t i = 1; i < bodies.size(); i++) EXPECT_EQ(bodies[i], failing) << "attempt " << i;
  ASSERT_EQ(queues->PushesTo(meta->Config->ID + "_dead_letter_queue").size(), 1u);
}

TEST_F(BulkSendTest, DuplicatedNewlinesRemovedOnRequest) {
  config.RemoveDuplicatedNewlines = true;
  // The pair after the action line becomes one line feed. The three at the end become two, because
  // the third begins a new pair.
  BulkOutcome out = Send("{\"index\":{\"_index\":\"nl\",\"_id\":\"1\"}}\n\n{\"a\":1}\n\n\n");
  EXPECT_TRUE(out.Continue);
  EXPECT_FALSE(out.Err) << out.Err.Error();
  EXPECT_EQ(BulkBodiesSeen(Control("GET", "/_standin/requests", "")),
            std::vector<std::string>{"{\"index\":{\"_index\":\"nl\",\"_id\":\"1\"}}\n{\"a\":1}\n\n"})
      << "one pass, pair by pair";
}

// An empty buffer and a null pointer take the same early return: the error is set, but Continue is
// true because there are no messages to keep.
TEST_F(BulkSendTest, EmptyBufferSendsNothing) {
  BulkBuffer empty;
  BulkProcessor processor("bulk_send_test", meta->Config->ID, config);
  BulkOutcome out = processor.Bulk(lang::Background(), "test", *meta, host, &empty);
  EXPECT_TRUE(out.Continue);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Error(), "invalid or empty message");
  EXPECT_EQ(processor.Bulk(lang::Background(), "test", *meta, host, nullptr).Err.Error(), "invalid or empty message");
}

// Each row reaches a different push in Bulk: the 413 takes the 4xx branch for a whole request,
// item status 400 leaves only invalid items, and item status 429 ends as a dead letter. The retry
// limit is 0 by default, so that last row gives up after its first attempt. In all three a refused
// push must turn Continue to false, or messages stored nowhere would be committed.
TEST_F(BulkSendTest, RefusedParkingKeepsTheMessages) {
  struct Case {
    const char* name;
    std::string fault;
    std::string refused;
  } cases[] = {
      {"invalid_body", R"({"path":"^/_bulk","status":413,"body":{"error":"too large"}})", "bulk_invalid_requests"},
      {"invalid_items", R"({"path":"^/_bulk","bulk_item_status":400})", "bulk_invalid_requests"},
      {"dead_letter", R"({"path":"^/_bulk","bulk_item_status":429})", meta->Config->ID + "_dead_letter_queue"},
  };
  for (const Case& c : cases) {
    // New queues for each row, so that a refusal set for one row does not carry over to the next.
    queues = testing::InstallRecordingQueues();
    queues->Refuse(c.refused);
    Control("POST", "/_standin/faults", c.fault);
    BulkOutcome out = Send("{\"index\":{\"_index\":\"park\",\"_id\":\"1\"}}\n{\"a\":1}\n");
    EXPECT_FALSE(out.Continue) << c.name;
    ASSERT_TRUE(out.Err) << c.name;
    EXPECT_NE(out.Err.Error().find("refused the push"), std::string::npos) << c.name << ": " << out.Err.Error();
  }
}

TEST_F(BulkSendTest, UnavailableClusterKeepsRetryableItems) {
  // Only the metadata says the cluster is down; the engine still runs and answers with 429. Bulk
  // therefore gets as far as giving up on the items, and then must leave them with the caller
  // instead of writing a dead letter.
  meta->Init(false);
  Control("POST", "/_standin/faults", R"({"path":"^/_bulk","bulk_item_status":429})");
  BulkOutcome out = Send("{\"index\":{\"_index\":\"gone\",\"_id\":\"1\"}}\n{\"a\":1}\n");
  EXPECT_FALSE(out.Continue);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Error(), "elasticsearch [" + meta->Config->Name + "] is not available");
  EXPECT_TRUE(queues->PushesTo(meta->Config->ID + "_dead_letter_queue").empty());
}

TEST_F(BulkSendTest, TransportErrorStops) {
  // The child binds a port chosen by the system, prints it and exits without ever listening. This
  // yields a port number that was just free, so a connection to it should be refused.
  util::testing::ChildProcess closed({"python3", "-c", "import socket;s=socket.socket();s.bind(('127.0.0.1',0));"
                                                       "print(s.getsockname()[1],flush=True)"});
  ASSERT_GT(closed.port(), 0);
  // The child must be gone before the send, so that it no longer holds the port.
  closed.Stop();
  const std::string gone = "127.0.0.1:" + std::to_string(closed.port());
  auto cfg = std::make_shared<ElasticsearchConfig>();
  cfg->ID = cfg->Name = "bulk-transport";
  cfg->Enabled = true;
  cfg->Endpoint = "http://" + gone;
  std::shared_ptr<ElasticsearchMetadata> down = InitMetadata(cfg, true);
  BulkBuffer buffer;
  buffer.Write("{\"index\":{\"_index\":\"x\"}}\n{}\n");
  BulkProcessor processor("bulk_send_test", cfg->ID, config);
  BulkOutcome out = processor.Bulk(lang::Background(), "test", *down, gone, &buffer);
  EXPECT_FALSE(out.Continue);
  EXPECT_TRUE(out.Err);
  // No answer arrived, so HandleBulkResponse never ran and there is no result to return.
  EXPECT_FALSE(out.Result);
}

}  // namespace
}  // namespace framework::core::elastic
