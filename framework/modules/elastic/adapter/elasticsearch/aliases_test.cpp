/*
 * Checks how the adapters read and change aliases and lifecycle policies, using queued replies in
 * place of an engine. The alias tests feed one shared answer to three readers, which group it by
 * alias, by alias with details, or by both alias and index. Other tests cover refused, broken and
 * undecodable answers. The last one runs lifecycle operations through clients of several versions
 * and compares the exact request sent, if there is one. A reply must be queued before the call
 * that uses it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

using testing::AdapterTest;
using ::framework::core::util::testing::LogCapture;
namespace log = ::framework::core::lang::log;

// Adds nothing to the shared fixture; it gives these tests a group name of their own.
class AliasesTest : public AdapterTest {};

// Three indexes under "al" (a2 its write index, a1 with a filter), "b" under
// "al" without one, and "plain" without aliases.
const char* kAliasAnswer = R"({
  "a1":{"aliases":{"al":{"filter":{"term":{"x":1}},"index_routing":"r1","search_routing":"s1"}}},
  "a2":{"aliases":{"al":{"is_write_index":true,"is_hidden":true}}},
  "a3":{"aliases":{"al":{},"other":{}}},
  "plain":{"aliases":{}}})";

// The engine answers by index, and the client turns that round into one entry per alias.
TEST_F(AliasesTest, GetAliasesFoldsByAlias) {
  auto client = Make<ESAPIV7_7>("7.17.18");
  wire.Reply(200, kAliasAnswer);
  auto r = client->GetAliases();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/_alias");
  ASSERT_TRUE(r.value);
  // "al" collects a1, a2 and a3 and takes a2 as its write index. "other" has no write index, so
  // the key is left out and not written as empty. "plain" has no alias and does not appear.
  EXPECT_EQ(lang::json::Encode(*r.value).value(),
            R"({"al":{"alias":"al","index":["a1","a2","a3"],"write_index":"a2"},"other":{"alias":"other","index":["a3"]}})");
}

// Routing, filter and flags belong to an alias on one index, so they are kept per index and not
// merged. The write index is also lifted to the alias itself.
TEST_F(AliasesTest, DetailCopiesEachIndexsAliasValues) {
  auto client = Make<ESAPIV7_7>("7.17.18");
  wire.Reply(200, kAliasAnswer);
  auto r = client->GetAliasesDetail();
  ASSERT_FALSE(r.err);
  const elastic::AliasDetailInfo& al = r.value->at("al");
  EXPECT_EQ(al.WriteIndex, "a2");
  ASSERT_EQ(al.Indexes.size(), 3u);
  // Flags missing from the engine's answer are written as false here, and the filter passes
  // through as the same JSON.
  EXPECT_EQ(lang::json::Encode(al.Indexes[0]).value(),
            R"({"index":"a1","filter":{"term":{"x":1}},"index_routing":"r1","search_routing":"s1","is_hidden":false,"is_write_index":false})");
  EXPECT_TRUE(al.Indexes[1].Filter.IsNull()) << "no filter on a2";
  EXPECT_TRUE(al.Indexes[1].IsHidden);
  EXPECT_TRUE(al.Indexes[1].IsWriteIndex);
}

TEST_F(AliasesTest, AliasesAndIndicesListsEveryIndexAsOpen) {
  auto client = Make<ESAPIV7_7>("7.17.18");
  wire.Reply(200, kAliasAnswer);
  auto r = client->GetAliasesAndIndices();
  ASSERT_FALSE(r.err);
  // The answer is given from both sides, so a3 appears under two aliases and also lists them both.
  // "plain" is missing from the alias half but present among the indices, without an "aliases" key
  // because its list is empty.
  EXPECT_EQ(lang::json::Encode(*r.value).value(),
            R"({"aliases":[{"name":"al","indices":["a1","a2","a3"]},{"name":"other","indices":["a3"]}],)"
            R"("indices":[{"name":"a1","attributes":["open"],"aliases":["al"]},)"
            R"({"name":"a2","attributes":["open"],"aliases":["al"]},)"
            R"({"name":"a3","attributes":["open"],"aliases":["al","other"]},)"
            R"({"name":"plain","attributes":["open"]}]})");
}

// Each reader meets a refusal and then a broken connection. In both cases it must return an error
// and no value, which the lambdas check themselves.
TEST_F(AliasesTest, FailedAnswers) {
  using Reader = std::function<lang::error(ESAPIV0&)>;
  const Reader readers[] = {
      [](ESAPIV0& c) { auto r = c.GetAliases(); EXPECT_FALSE(r.value); return r.err; },
      [](ESAPIV0& c) { auto r = c.GetAliasesDetail(); EXPECT_FALSE(r.value); return r.err; },
      [](ESAPIV0& c) { auto r = c.GetAliasesAndIndices(); EXPECT_FALSE(r.value); return r.err; },
  };
  const std::string refusal = R"({"error":{"type":"security_exception","reason":"denied"},"status":403})";
  auto client = Make<ESAPIV7_7>("7.17.18");
  for (size_t i = 0; i < std::size(readers); ++i) {
    // An error body would decode into aliases of indexes named "error" and "status".
    wire.Reply(403, refusal);
    lang::error err = readers[i](*client);
    // The engine's structured error is shortened to its type and reason: "security_exception:
    // denied".
    EXPECT_EQ(err ? err.Error() : "", "security_exception: denied") << i;
    wire.Fail("connection reset", /*written=*/true);
    err = readers[i](*client);
    EXPECT_EQ(err ? err.Error() : "", "connection reset") << i;
    // Clears the wire so the next reader starts without the failure set above.
    wire.Clear();
  }
}

// An answer with status 200 that is not JSON is still a failure. GetAliases also raises the
// cluster's failure count by one and logs the body.
TEST_F(AliasesTest, UndecodableAnswerCountsAgainstTheCluster) {
  auto client = Make<ESAPIV7_7>("7.17.18");
  auto logs = LogCapture::Install();
  // Read beforehand so the test checks the increase and does not depend on where the count starts.
  const int64_t before = client->GetMetadata()->FailureTickets();
  wire.Reply(200, "{not json");
  auto r = client->GetAliases();
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(client->GetMetadata()->FailureTickets(), before + 1);
  // The log text is the request address followed directly by the body, with no separator between
  // them.
  EXPECT_TRUE(logs->HasPrefix(log::Level::Error, std::string(kEndpoint) + "/_alias{not json"));

  wire.Reply(200, "{not json");
  EXPECT_TRUE(client->GetAliasesDetail().err);
  // The detail reader returns its error but leaves the count where the first call put it.
  EXPECT_EQ(client->GetMetadata()->FailureTickets(), before + 1) << "only GetAliases reports";
}

// The caller's JSON is sent as it is, to "/_aliases" and not the "/_alias" used for reading. When
// the engine refuses, a body that is not JSON becomes the error text unchanged.
TEST_F(AliasesTest, AliasActions) {
  auto client = Make<ESAPIV8>("8.11.1");
  wire.Reply(200, R"({"acknowledged":true})");
  EXPECT_FALSE(client->Alias(R"({"actions":[]})"));
  EXPECT_EQ(wire.Last().method, "POST");
  EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/_aliases");
  EXPECT_EQ(wire.Last().body, R"({"actions":[]})");
  wire.Reply(404, "no index");
  EXPECT_EQ(client->Alias("{}").Error(), "no index");
}

// Elasticsearch before 6.6 refuses these operations without sending anything. Names are treated
// differently by operation: put trims " p\t" to "p", while the read keeps the blank and encodes it
// as %20. Slashes are encoded too, so "a/../b" stays one path segment. For put and delete a blank
// name is an error, but for the read an empty one asks for every policy.
TEST_F(AliasesTest, LifecyclePoliciesByEngine) {
  struct {
    const char* name;
    std::shared_ptr<ESAPIV0> client;
    std::function<lang::error(ESAPIV0&)> op;
    int status;
    std::string wantRequest;  // "" = none sent
    std::string wantErr;
  } rows[] = {
      {"6.5 has none", Make<ESAPIV6>("6.5.4"), [](ESAPIV0& c) { return c.GetILMPolicy("p").err; }, 200, "",
       "unsupport feature"},
      {"5.x has none", Make<ESAPIV5_6>("5.6.16"), [](ESAPIV0& c) { return c.DeleteILMPolicy("p"); }, 200, "",
       "unsupport feature"},
      {"6.6 reads one", Make<ESAPIV6_6>("6.8.0"), [](ESAPIV0& c) { return c.GetILMPolicy("p").err; }, 200,
       "GET /_ilm/policy/p", ""},
      {"every policy for no name", Make<ESAPIV8>("8.11.1"), [](ESAPIV0& c) { return c.GetILMPolicy("").err; }, 200,
       "GET /_ilm/policy", ""},
      {"the read name is used untrimmed", Make<ESAPIV8>("8.11.1"),
       [](ESAPIV0& c) { return c.GetILMPolicy(" p").err; }, 200, "GET /_ilm/policy/%20p", ""},
      {"a missing policy", Make<ESAPIV8>("8.11.1"), [](ESAPIV0& c) { return c.GetILMPolicy("p").err; }, 404,
       "GET /_ilm/policy/p", R"({"p":{}})"},
      {"put trims the name", Make<ESAPIV8>("8.11.1"), [](ESAPIV0& c) { return c.PutILMPolicy(" p\t", "{}"); }, 200,
       "PUT /_ilm/policy/p", ""},
      {"a blank name is refused before sending", Make<ESAPIV8>("8.11.1"),
       [](ESAPIV0& c) { return c.PutILMPolicy("  ", "{}"); }, 200, "", "policy name can not be empty"},
      {"delete of a blank name", Make<ESAPIV8>("8.11.1"), [](ESAPIV0& c) { return c.DeleteILMPolicy(""); }, 200, "",
       "policy name can not be empty"},
      {"the engine's put answers 201 only for the plug-in", Make<ESAPIV8>("8.11.1"),
       [](ESAPIV0& c) { return c.PutILMPolicy("p", "{}"); }, 201, "PUT /_ilm/policy/p", R"({"p":{}})"},
      {"a name cannot leave its segment", Make<ESAPIV8>("8.11.1"),
       [](ESAPIV0& c) { return c.DeleteILMPolicy("a/../b"); }, 200, "DELETE /_ilm/policy/a%2F..%2Fb", ""},
  };
  for (auto& row : rows) {
    // Rows that are refused early leave their reply unused, so without this the next row could
    // receive it.
    wire.Clear();
    // The same body is used for every status, which is why the 404 and 201 rows expect {"p":{}} as
    // their error text.
    wire.Reply(row.status, R"({"p":{}})");
    lang::error err = row.op(*row.client);
    EXPECT_EQ(err ? err.Error() : "", row.wantErr) << row.name;
    // For these rows it is not enough that an error comes back; the request must not have left the
    // client.
    if (row.wantRequest.empty()) {
      EXPECT_EQ(wire.Count(), 0u) << row.name;
    } else {
      ASSERT_EQ(wire.Count(), 1u) << row.name;
      // The endpoint is cut off, so the comparison reads as method and path, for example "PUT
      // /_ilm/policy/p".
      EXPECT_EQ(wire.Last().method + " " + wire.Last().url.substr(std::string(kEndpoint).size()), row.wantRequest)
          << row.name;
    }
  }
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
