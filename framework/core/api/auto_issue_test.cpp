#include "framework/core/api/auto_issue.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/child_process.h"

namespace framework::core::api {
namespace {

namespace tc = lib::tencentcloud;
namespace testing = util::testing;

constexpr const char* kId = "AKIDsolver";
constexpr const char* kKey = "solver-secret";

testing::ChildProcess& StandIn() {
  static testing::ChildProcess peer({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/dnspod/server.py",
                                     "--port", "0", "--secret-id", kId, "--secret-key", kKey, "--zone", "held.test",
                                     "example.com.cn"});
  return peer;
}

DNSPodSolver Solver(const std::string& key = kKey) {
  tc::Provider p;
  p.SecretId = kId;
  p.SecretKey = key;
  p.Endpoint = "http://127.0.0.1:" + std::to_string(StandIn().port()) + "/";
  return DNSPodSolver(p, lang::Duration::Seconds(1));
}

TEST(DNSPodSolver, ZoneIsTheLongestSuffixTheProviderAnswers) {
  ASSERT_GT(StandIn().port(), 0) << "the DNSPod stand-in did not start";
  struct {
    const char* domain;
    const char* zone;
    const char* name;
  } rows[] = {
      {"held.test", "held.test", "_acme-challenge"},
      {"alt.held.test", "held.test", "_acme-challenge.alt"},
      {"a.b.held.test.", "held.test", "_acme-challenge.a.b"},
      {"www.example.com.cn", "example.com.cn", "_acme-challenge.www"},
  };
  DNSPodSolver solver = Solver();
  for (const auto& row : rows) {
    auto got = solver.Place(lang::Background(), row.domain);
    ASSERT_TRUE(got) << row.domain << ": " << got.error().Error();
    EXPECT_EQ(got->zone, row.zone) << row.domain;
    EXPECT_EQ(got->name, row.name) << row.domain;
  }
}

TEST(DNSPodSolver, WithoutAnAnsweringSuffixTheTwoLabelErrorIsTheFailure) {
  ASSERT_GT(StandIn().port(), 0);
  struct {
    const char* name;
    DNSPodSolver solver;
    const char* domain;
    const char* wantPrefix;
  } rows[] = {
      {"zone held elsewhere", Solver(), "www.elsewhere.test", "InvalidParameterValue.DomainNotExists: "},
      {"wrong secret key", Solver("wrong"), "alt.held.test", "AuthFailure.SignatureFailure: "},
  };
  for (auto& row : rows) {
    auto got = row.solver.Place(lang::Background(), row.domain);
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().Error().starts_with(row.wantPrefix)) << row.name << ": " << got.error().Error();
    EXPECT_TRUE(row.solver.Present(lang::Background(), row.domain, "v")) << row.name;
  }
}

TEST(DNSPodSolver, PresentThenCleanUpLeavesTheZoneAsItWas) {
  ASSERT_GT(StandIn().port(), 0);
  DNSPodSolver solver = Solver();
  tc::Provider p;
  p.SecretId = kId;
  p.SecretKey = kKey;
  p.Endpoint = "http://127.0.0.1:" + std::to_string(StandIn().port()) + "/";
  auto before = p.GetRecords(lang::Background(), "held.test");
  ASSERT_TRUE(before);
  ASSERT_FALSE(solver.Present(lang::Background(), "clean.held.test", "digest"));
  auto during = p.GetRecords(lang::Background(), "held.test");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->size(), before->size() + 1);
  EXPECT_EQ(during->back().Name, "_acme-challenge.clean");
  EXPECT_EQ(during->back().Data, "digest");
  // The order's context may be over by then; the record still goes.
  auto [ended, cancel] = lang::WithCancel(lang::Background());
  cancel();
  ASSERT_FALSE(solver.CleanUp(ended, "clean.held.test", "digest"));
  auto after = p.GetRecords(lang::Background(), "held.test");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

TEST(AutoIssue, DomainsAndFileNames) {
  struct {
    std::vector<std::string> domains;
    bool include;
    std::string defaultDomain;
    std::vector<std::string> want;
  } rows[] = {
      {{"a.test"}, false, "d.test", {"a.test"}},
      {{"a.test"}, true, "d.test", {"a.test", "d.test"}},
      {{}, true, "d.test", {"d.test"}},
      {{"a.test"}, true, "", {"a.test"}},
  };
  for (const auto& row : rows) {
    config::TLSConfig block;
    block.AutoIssue.Domains = row.domains;
    block.AutoIssue.IncludeDefaultDomain = row.include;
    block.DefaultDomain = row.defaultDomain;
    EXPECT_EQ(internal::AutoIssueDomains(block), row.want) << row.defaultDomain;
  }
  struct {
    const char* domain;
    const char* want;  // null: refused
  } names[] = {
      {"ruvo.test", "ruvo.test"}, {"*.ruvo.test", "_wildcard_.ruvo.test"}, {"../etc", nullptr},
      {"a/b.test", nullptr},      {"", nullptr},                            {"a..b", nullptr},
      {".hidden", nullptr},
  };
  for (const auto& row : names) {
    auto got = internal::CertFileStem(row.domain);
    EXPECT_EQ(got.has_value(), row.want != nullptr) << row.domain;
    if (got && row.want) {
      EXPECT_EQ(*got, row.want) << row.domain;
    }
  }
  EXPECT_FALSE(internal::CertFileStem(std::string("a\0b", 3)));
}

TEST(AcmeEncoding, Base64URLAndChallengeValue) {
  EXPECT_EQ(internal::Base64URL("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(internal::Base64URL("a"), "YQ");
  EXPECT_EQ(internal::DNS01Value("token123.thumb456"), "C57a8n4V6RiD8qaxNQ93zJcBZK-JSpPVi4LssXkFchA");
}

}  // namespace
}  // namespace framework::core::api
