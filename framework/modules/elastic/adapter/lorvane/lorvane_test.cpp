/*
 * Checks the replication and security calls against a recorded wire instead of a live cluster. One
 * table lists each call with the method, path and body it must send; the first test compares the
 * requests, and the second replays the table with a 201 reply to see which calls take it as
 * success. Two more tests cover how replies and transport failures reach the caller, and that an
 * Elasticsearch adapter refuses the same calls without sending. The wire is shared by the calls of
 * a test, so the table loops clear it before each one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"
#include "framework/modules/elastic/adapter/lorvane/lorvane.h"

namespace framework::modules::elastic::adapter::lorvane {
namespace {

using elasticsearch::testing::AdapterTest;

class LorvaneTest : public AdapterTest {};

// One operation, with what it answered as an error ("" for none).
using Op = std::function<lang::error(APIV1&)>;
// Drops the value of an answer so that calls returning a text and calls returning a plain error
// fit the same Op type.
template <class T>
lang::error ErrOf(const elastic::Answer<T>& a) {
  return a.err;
}

struct Call {
  const char* name;
  Op op;
  std::string wantMethod, wantPath, wantBody;
};

// The names "f/1", "u?x" and "../r" are chosen because they would alter the path if sent raw; the
// expected paths hold them as "f%2F1", "u%3Fx" and "..%2Fr". The argument "ignored" must not show
// up in any expected path.
const Call kCalls[] = {
    {"start", [](APIV1& c) { return c.StartReplication("f/1", ""); }, "PUT", "/_replication/f%2F1/_start", ""},
    {"stop", [](APIV1& c) { return c.StopReplication("f", R"({"x":1})"); }, "POST", "/_replication/f/_stop",
     R"({"x":1})"},
    {"pause with no body", [](APIV1& c) { return c.PauseReplication("f", ""); }, "POST", "/_replication/f/_pause",
     "{}"},
    {"resume with no body", [](APIV1& c) { return c.ResumeReplication("f", ""); }, "POST",
     "/_replication/f/_resume", "{}"},
    {"resume with a body", [](APIV1& c) { return c.ResumeReplication("f", R"({"a":1})"); }, "POST",
     "/_replication/f/_resume", R"({"a":1})"},
    {"status", [](APIV1& c) { return ErrOf(c.GetReplicationStatus("f")); }, "GET", "/_replication/f/_status", ""},
    {"follower statistics of any index", [](APIV1& c) { return ErrOf(c.GetReplicationFollowerStats("ignored")); },
     "GET", "/_replication/all_status", ""},
    {"auto-follow rule", [](APIV1& c) { return c.CreateAutoFollowReplication("ignored", "{}"); }, "POST",
     "/_replication/_autofollow", "{}"},
    {"auto-follow removal", [](APIV1& c) { return c.DeleteAutoFollowReplication("ignored", "{}"); }, "DELETE",
     "/_replication/_autofollow", "{}"},
    {"auto-follow statistics", [](APIV1& c) { return ErrOf(c.GetAutoFollowStats("ignored")); }, "GET",
     "/_replication/autofollow_stats", ""},
    {"user", [](APIV1& c) { return ErrOf(c.GetUser("u?x")); }, "GET", "/_security/user/u%3Fx", ""},
    {"users", [](APIV1& c) { return ErrOf(c.GetUsers()); }, "GET", "/_security/user", ""},
    {"delete user", [](APIV1& c) { return c.DeleteUser("u"); }, "DELETE", "/_security/user/u", ""},
    {"put user", [](APIV1& c) { return c.PutUser("u", R"({"password":"p"})"); }, "PUT", "/_security/user/u",
     R"({"password":"p"})"},
    {"role", [](APIV1& c) { return ErrOf(c.GetRole("r")); }, "GET", "/_security/role/r", ""},
    {"roles", [](APIV1& c) { return ErrOf(c.GetRoles()); }, "GET", "/_security/role", ""},
    {"delete role", [](APIV1& c) { return c.DeleteRole("../r"); }, "DELETE", "/_security/role/..%2Fr", ""},
    {"put role", [](APIV1& c) { return c.PutRole("r", "{}"); }, "PUT", "/_security/role/r", "{}"},
    {"privileges", [](APIV1& c) { return ErrOf(c.GetPrivileges()); }, "GET", "/_security/privilege", ""},
};

TEST_F(LorvaneTest, RequestForms) {
  // Made as APIV2 while the operations take an APIV1&, so the test also shows that the 2.x adapter
  // sends the same forms.
  auto client = Make<APIV2>("2.0.0", "lorvane");
  for (const Call& call : kCalls) {
    // Removes the previous call's request, so that ExpectSent looks at this call alone.
    wire.Clear();
    EXPECT_FALSE(call.op(*client)) << call.name;
    ExpectSent(call.name, call.wantMethod, call.wantPath, call.wantBody);
  }
}

TEST_F(LorvaneTest, OnlyPutsAcceptCreated) {
  auto client = Make<APIV1>("1.9.0", "lorvane");
  for (const Call& call : kCalls) {
    wire.Clear();
    // The body is not empty because it becomes the error text of the calls that refuse a 201, and
    // the check below compares that text.
    wire.Reply(201, R"({"created":true})");
    lang::error err = call.op(*client);
    // The method alone is not enough: starting a replication is a PUT too, yet it lies under
    // "/_replication/" and must refuse a 201. That leaves the user and role puts.
    const bool put = call.wantPath.starts_with("/_security/") && call.wantMethod == "PUT";
    EXPECT_EQ(err ? err.Error() : "", put ? "" : R"({"created":true})") << call.name;
  }
}

TEST_F(LorvaneTest, AnswersAndFailures) {
  auto client = Make<APIV1>("1.9.0", "lorvane");
  wire.Reply(200, R"({"status":"SYNCING"})");
  auto status = client->GetReplicationStatus("f");
  EXPECT_EQ(status.value, R"({"status":"SYNCING"})");
  wire.Reply(404, "no such user");
  auto user = client->GetUser("u");
  EXPECT_EQ(user.err.Error(), "no such user");
  // A refused call leaves the value empty; the reply's text is found in the error alone.
  EXPECT_EQ(user.value, "");
  // Here no reply arrives at all, and the transport's own message must reach the caller unchanged.
  wire.Fail("connection reset", /*written=*/true);
  EXPECT_EQ(client->DeleteUser("u").Error(), "connection reset");
}

TEST_F(LorvaneTest, ElasticsearchAdaptersHaveNone) {
  // Called through the ESAPIV0 interface, as code that does not know the engine would do.
  auto client = Make<elasticsearch::ESAPIV8>("8.11.1");
  // The same calls through the base forms.
  const std::function<lang::error(elasticsearch::ESAPIV0&)> ops[] = {
      [](auto& c) { return c.StartReplication("f", ""); },
      [](auto& c) { return c.StopReplication("f", ""); },
      [](auto& c) { return c.PauseReplication("f", ""); },
      [](auto& c) { return c.ResumeReplication("f", ""); },
      [](auto& c) { return c.GetReplicationStatus("f").err; },
      [](auto& c) { return c.GetReplicationFollowerStats("f").err; },
      [](auto& c) { return c.CreateAutoFollowReplication("r", "{}"); },
      [](auto& c) { return c.DeleteAutoFollowReplication("r", "{}"); },
      [](auto& c) { return c.GetAutoFollowStats("r").err; },
      [](auto& c) { return c.GetUser("u").err; },
      [](auto& c) { return c.GetUsers().err; },
      [](auto& c) { return c.DeleteUser("u"); },
      [](auto& c) { return c.PutUser("u", "{}"); },
      [](auto& c) { return c.GetRole("r").err; },
      [](auto& c) { return c.GetRoles().err; },
      [](auto& c) { return c.DeleteRole("r"); },
      [](auto& c) { return c.PutRole("r", "{}"); },
      [](auto& c) { return c.GetPrivileges().err; },
  };
  for (size_t i = 0; i < std::size(ops); ++i) {
    lang::error err = ops[i](*client);
    // The index is printed on failure, since these rows have no name; it counts from 0 in the
    // order of the list above.
    EXPECT_EQ(err ? err.Error() : "", "unsupport feature") << i;
  }
  // The refusal has to come before any request is sent, so the wire stays empty after the whole
  // list.
  EXPECT_EQ(wire.Count(), 0u);
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::lorvane
