/*
 * Exercises the DNSPod provider over HTTP against a local Python peer, and its signing and record
 * parsing directly. Tests of stored state write through a Provider and then read the zone back
 * with GetRecords, so they check what the peer kept rather than what the call returned. The peers
 * are static and outlive single tests, so records made by one test are still there for the next; a
 * test that counts records needs a zone or a record name of its own. Both sides get the same id
 * and key, which is what lets the signatures match.
 */
#include "framework/lib/tencentcloud/dnspod_provider.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "framework/core/util/http/request.h"
#include "framework/core/util/testing/child_process.h"

namespace framework::lib::tencentcloud {
namespace {

namespace http = core::util::http;
namespace testing = core::util::testing;

constexpr const char* kId = "AKIDprobe";
constexpr const char* kKey = "probe-secret-key";

// Port 0 lets the system pick a free port, so parallel runs do not collide; the tests read the
// real one from ChildProcess::port(). A zone used by a new test has to be added to this list,
// since the peer answers DomainNotExists for "other.test", which is not in it.
std::vector<std::string> StandIn(bool omitRecordId) {
  std::vector<std::string> argv{"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/dnspod/server.py",
                                "--port", "0", "--secret-id", kId, "--secret-key", kKey, "--zone",
                                "example.com", "apex.test", "ttl.test", "set.test", "first.test", "held.test"};
  if (omitRecordId) argv.push_back("--omit-record-id");
  return argv;
}

// The peer starts on the first call and is shared by all later ones, records included.
testing::ChildProcess& Peer() {
  static testing::ChildProcess peer(StandIn(false));
  return peer;
}

// Runs beside Peer() as a second process, because leaving out the record id is chosen on the
// command line and holds for the whole process.
testing::ChildProcess& BrokenPeer() {
  static testing::ChildProcess peer(StandIn(true));
  return peer;
}

// The path must be "/", as Provider::Endpoint demands. Passing another key gives a client whose
// signatures the peer refuses.
Provider At(int port, std::string key = kKey) {
  Provider p;
  p.SecretId = kId;
  p.SecretKey = std::move(key);
  p.Endpoint = "http://127.0.0.1:" + std::to_string(port) + "/";
  return p;
}

const lang::Context& Ctx() {
  static const lang::Context ctx = lang::Background();
  return ctx;
}

class ProviderTest : public ::testing::Test {
 protected:
  // A fatal assertion here skips the test body, so a peer that failed to start is reported once
  // and not as a series of connection errors.
  void SetUp() override { ASSERT_GT(Peer().port(), 0) << "the DNSPod stand-in did not start"; }
  Provider p_ = At(Peer().port());
};

// Filters by exact name and type, keeping the listed order, so leftovers of other tests in the
// zone do not disturb the counts.
std::vector<Record> Named(const std::vector<Record>& all, std::string_view name, std::string_view type) {
  std::vector<Record> out;
  for (const Record& r : all) {
    if (r.Name == name && r.Type == type) out.push_back(r);
  }
  return out;
}

TEST_F(ProviderTest, ZoneWithOrWithoutTrailingDotIsOneDomain) {
  EXPECT_EQ(internal::DomainOf("example.com."), "example.com");
  EXPECT_EQ(internal::DomainOf("example.com"), "example.com");
  EXPECT_EQ(internal::fromLibdnsRecord("example.com.", {"a", {}, "TXT", "x"}).Domain, "example.com");
  // Written with the dotted zone name and read back under both spellings: one match in each
  // listing shows that both reach the same domain.
  ASSERT_TRUE(p_.AppendRecords(Ctx(), "example.com.", {{"dot", {}, "TXT", "v1"}}));
  auto plain = p_.GetRecords(Ctx(), "example.com");
  auto dotted = p_.GetRecords(Ctx(), "example.com.");
  ASSERT_TRUE(plain) << plain.error().Error();
  ASSERT_TRUE(dotted) << dotted.error().Error();
  EXPECT_EQ(Named(*plain, "dot", "TXT").size(), 1u);
  EXPECT_EQ(Named(*dotted, "dot", "TXT").size(), 1u);
  // The zone starts with its apex NS records, listed as "@".
  EXPECT_EQ(Named(*plain, "@", "NS").size(), 2u);
}

TEST_F(ProviderTest, ApexGoesOutEmptyAndCannotBeFoundAgain) {
  // The "@" of the caller becomes an empty SubDomain in the request, while the listing gives the
  // same record back as "@".
  EXPECT_EQ(internal::fromLibdnsRecord("apex.test", {"@", {}, "TXT", "x"}).SubDomain, "");
  const Record apex{"@", {}, "TXT", "apex-value"};
  ASSERT_TRUE(p_.AppendRecords(Ctx(), "apex.test", {apex}));
  auto listed = p_.GetRecords(Ctx(), "apex.test");
  ASSERT_TRUE(listed) << listed.error().Error();
  auto txt = Named(*listed, "@", "TXT");
  ASSERT_EQ(txt.size(), 1u);
  EXPECT_EQ(txt[0].Data, "apex-value");
  // The listing above has just shown the record, so the failure comes from the lookup by name that
  // precedes a deletion.
  auto gone = p_.DeleteRecords(Ctx(), "apex.test", {apex});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(lang::Is(gone.error(), ErrRecordNotFound())) << gone.error().Error();
}

TEST_F(ProviderTest, TimeToLiveInWholeSecondsOrDefault) {
  struct {
    const char* name;
    lang::Duration ttl;
    lang::Duration want;
  } rows[] = {
      {"ttl-none", lang::Duration(), lang::Duration::Seconds(600)},
      {"ttl-fraction", lang::Duration::Milliseconds(90500), lang::Duration::Seconds(90)},
      {"ttl-whole", lang::Duration::Seconds(120), lang::Duration::Seconds(120)},
  };
  // All rows are created before the single listing. For example 90500 ms is stored as 90 s, the
  // fraction being dropped and not rounded, and an unset time reads back as 600 s.
  for (const auto& row : rows) {
    ASSERT_TRUE(p_.AppendRecords(Ctx(), "ttl.test", {{row.name, row.ttl, "TXT", "v"}})) << row.name;
  }
  auto listed = p_.GetRecords(Ctx(), "ttl.test");
  ASSERT_TRUE(listed) << listed.error().Error();
  for (const auto& row : rows) {
    auto got = Named(*listed, row.name, "TXT");
    ASSERT_EQ(got.size(), 1u) << row.name;
    EXPECT_EQ(got[0].TTL.Nanoseconds(), row.want.Nanoseconds()) << row.name;
  }
}

// A reply without an error is not enough for success: a creation must also bring back the id of
// the new record.
TEST_F(ProviderTest, CreationReplyWithoutRecordIdIsNotValid) {
  ASSERT_GT(BrokenPeer().port(), 0);
  Provider broken = At(BrokenPeer().port());
  auto made = broken.AppendRecords(Ctx(), "example.com", {{"noid", {}, "TXT", "v"}});
  ASSERT_FALSE(made);
  EXPECT_TRUE(lang::Is(made.error(), ErrNotValid())) << made.error().Error();
}

TEST_F(ProviderTest, ServiceErrorsFailWithCodeAndMessage) {
  struct {
    const char* name;
    Provider provider;
    const char* zone;
    std::string wantPrefix;
  } rows[] = {
      {"wrong secret key", At(Peer().port(), "not-the-key"), "example.com", "AuthFailure.SignatureFailure: "},
      {"zone held elsewhere", p_, "other.test", "InvalidParameterValue.DomainNotExists: "},
  };
  // Listing and creating are both tried on each row, since a reported error has to end either kind
  // of call. Only the prefix is compared, which leaves the message text free to change.
  for (const auto& row : rows) {
    auto listed = row.provider.GetRecords(Ctx(), row.zone);
    ASSERT_FALSE(listed) << row.name;
    EXPECT_TRUE(listed.error().Error().starts_with(row.wantPrefix)) << row.name << ": " << listed.error().Error();
    auto made = row.provider.AppendRecords(Ctx(), row.zone, {{"x", {}, "TXT", "v"}});
    ASSERT_FALSE(made) << row.name;
    EXPECT_TRUE(made.error().Error().starts_with(row.wantPrefix)) << row.name << ": " << made.error().Error();
  }
  // A change or deletion that the service refuses is not counted as done.
  auto deleted = At(Peer().port(), "not-the-key").DeleteRecords(Ctx(), "example.com", {{"x", {}, "TXT", ""}});
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Error().starts_with("AuthFailure.SignatureFailure: ")) << deleted.error().Error();
}

TEST_F(ProviderTest, SetRecordsCreatesThenChanges) {
  // The first call finds no "www" A record and creates it; the second finds it and changes its
  // time from 300 s to 60 s. A single match afterwards rules out a second creation.
  ASSERT_TRUE(p_.SetRecords(Ctx(), "set.test", {{"www", lang::Duration::Seconds(300), "A", "192.0.2.1"}}));
  ASSERT_TRUE(p_.SetRecords(Ctx(), "set.test", {{"www", lang::Duration::Seconds(60), "A", "192.0.2.1"}}));
  auto listed = p_.GetRecords(Ctx(), "set.test");
  ASSERT_TRUE(listed) << listed.error().Error();
  auto got = Named(*listed, "www", "A");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TTL.Nanoseconds(), lang::Duration::Seconds(60).Nanoseconds());
}

TEST_F(ProviderTest, DeleteWithoutDataTakesTheFirstOfNameAndType) {
  ASSERT_TRUE(p_.AppendRecords(Ctx(), "first.test", {{"_acme-challenge.alt", {}, "TXT", "one"},
                                                     {"_acme-challenge.alt", {}, "TXT", "two"}}));
  // Empty data means any value, so "one", created first, is the record taken and "two" remains.
  ASSERT_TRUE(p_.DeleteRecords(Ctx(), "first.test", {{"_acme-challenge.alt", {}, "TXT", ""}}));
  auto listed = p_.GetRecords(Ctx(), "first.test");
  ASSERT_TRUE(listed) << listed.error().Error();
  auto left = Named(*listed, "_acme-challenge.alt", "TXT");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Data, "two");
  // With data, only the record holding it matches.
  auto gone = p_.DeleteRecords(Ctx(), "first.test", {{"_acme-challenge.alt", {}, "TXT", "one"}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(lang::Is(gone.error(), ErrRecordNotFound()));
}

TEST(SignRequest, TimeStampsAndDatesChangeTheSignature) {
  // Each call signs a fresh request with the same key, action and body, so differences between the
  // results come from the time alone.
  auto sign = [](int64_t at) {
    http::Request req = http::NewPostRequest("https://dnspod.tencentcloudapi.com/", "{}");
    internal::SignRequestAt(kId, kKey, req, "DescribeRecordList", "{}", at);
    return *req.AllHeaders();
  };
  // The three times are 23:59:49, 23:59:50 and, one second past this value, 00:00:00 on
  // 2026-01-01. The first two differ only in the timestamp, the third also moves the credential
  // scope to the next day.
  const int64_t beforeMidnight = 1767225599;  // 2025-12-31T23:59:59Z
  auto a = sign(beforeMidnight - 10);
  auto b = sign(beforeMidnight - 9);
  auto c = sign(beforeMidnight + 1);
  EXPECT_NE(a["X-TC-Timestamp"], b["X-TC-Timestamp"]);
  EXPECT_NE(a["Authorization"], b["Authorization"]);
  EXPECT_EQ(a["Host"], "dnspod.tencentcloudapi.com");
  EXPECT_EQ(a["X-TC-Action"], "DescribeRecordList");
  EXPECT_NE(a["Authorization"].find("Credential=AKIDprobe/2025-12-31/dnspod/tc3_request, "
                                    "SignedHeaders=content-type;host;x-tc-action, Signature="),
            std::string::npos)
      << a["Authorization"];
  EXPECT_NE(c["Authorization"].find("/2026-01-01/dnspod/tc3_request"), std::string::npos) << c["Authorization"];
  // The secret key itself never goes out.
  for (const auto& [name, value] : a) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
}

// Addresses are checked and rewritten in their canonical form, so "2001:DB8:0:0::1" becomes
// "2001:db8::1"; an IPv4 address does not pass as AAAA data.
TEST(ParseRecord, AddressAndTextData) {
  struct {
    Record in;
    bool ok;
    std::string data;
  } rows[] = {
      {{"a", {}, "A", "192.0.2.7"}, true, "192.0.2.7"},
      {{"a", {}, "A", "999.0.2.7"}, false, ""},
      {{"a", {}, "AAAA", "2001:DB8:0:0::1"}, true, "2001:db8::1"},
      {{"a", {}, "AAAA", "192.0.2.7"}, false, ""},
      {{"t", {}, "TXT", "\"quoted\""}, true, "quoted"},
      {{"t", {}, "TXT", "plain"}, true, "plain"},
  };
  for (const auto& row : rows) {
    auto got = ParseRecord(row.in);
    EXPECT_EQ(got.has_value(), row.ok) << row.in.Data;
    // EXPECT_EQ does not stop the loop, so the result is read only when there is one.
    if (got && row.ok) {
      EXPECT_EQ(got->Data, row.data) << row.in.Data;
    }
  }
}

}  // namespace
}  // namespace framework::lib::tencentcloud
