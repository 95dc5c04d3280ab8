/*
 * Checks that lifecycle policy calls go to the state management plug-in and that the rest follows
 * the Elasticsearch 8 forms. Each table row scripts one reply, runs one call and compares both the
 * error and the request sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"
#include "framework/modules/elastic/adapter/opensearch/opensearch.h"

namespace framework::modules::elastic::adapter::opensearch {
namespace {

using elasticsearch::testing::AdapterTest;

class OpenSearchTest : public AdapterTest {};

TEST_F(OpenSearchTest, PoliciesOfTheStateManagementPlugin) {
  // The scripted reply is "{}" in each row, so "{}" as the wanted error means that the status was
  // refused and the body became its text.
  struct {
    const char* name;
    std::function<lang::error(APIV1&)> op;
    int status;
    std::string wantRequest;  // "" = none sent
    std::string wantErr;
  } rows[] = {
      {"one policy", [](APIV1& c) { return c.GetILMPolicy("p").err; }, 200, "GET /_plugins/_ism/policies/p", ""},
      {"every policy", [](APIV1& c) { return c.GetILMPolicy("").err; }, 200, "GET /_plugins/_ism/policies", ""},
      {"put answered 201", [](APIV1& c) { return c.PutILMPolicy(" p ", "{}"); }, 201,
       "PUT /_plugins/_ism/policies/p", ""},
      {"put answered 200", [](APIV1& c) { return c.PutILMPolicy("p", "{}"); }, 200, "PUT /_plugins/_ism/policies/p",
       ""},
      {"put refused", [](APIV1& c) { return c.PutILMPolicy("p", "{}"); }, 409, "PUT /_plugins/_ism/policies/p",
       "{}"},
      {"a blank name", [](APIV1& c) { return c.PutILMPolicy(" ", "{}"); }, 200, "", "policy name can not be empty"},
      {"delete answered 201 is no success", [](APIV1& c) { return c.DeleteILMPolicy("p"); }, 201,
       "DELETE /_plugins/_ism/policies/p", "{}"},
      {"delete", [](APIV1& c) { return c.DeleteILMPolicy("p"); }, 200, "DELETE /_plugins/_ism/policies/p", ""},
  };
  // An APIV2 client runs the operations through APIV1&, which covers the inherited overrides as
  // well.
  auto client = Make<APIV2>("2.11.0", "opensearch");
  for (const auto& row : rows) {
    wire.Clear();
    wire.Reply(row.status, "{}");
    lang::error err = row.op(*client);
    EXPECT_EQ(err ? err.Error() : "", row.wantErr) << row.name;
    if (row.wantRequest.empty()) {
      // A name that is blank after trimming must be refused before anything is sent, even though a
      // 200 is waiting.
      EXPECT_EQ(wire.Count(), 0u) << row.name;
    } else {
      ASSERT_EQ(wire.Count(), 1u) << row.name;
      // Cuts the endpoint off the URL, leaving for example "GET /_plugins/_ism/policies/p".
      EXPECT_EQ(wire.Last().method + " " + wire.Last().url.substr(std::string(kEndpoint).size()), row.wantRequest)
          << row.name;
    }
  }
}

TEST_F(OpenSearchTest, SpeaksTheEightForms) {
  auto client = Make<APIV3>("3.0.0", "opensearch");
  client->Flush("");
  EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/_flush");
  client->CreateIndex("i", {{"mappings", lang::Value(lang::Map{{"_doc", lang::Value(lang::Map{})}})}});
  // The mapping is wrapped in "_doc", yet the URL must stay plain, with no parameter added.
  EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/i");
  // The security calls belong to another adapter and remain unsupported here.
  EXPECT_EQ(client->PutUser("u", "{}").Error(), "unsupport feature");
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::opensearch
