#include "framework/core/api/auto_issue.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "framework/core/lang/clock.h"
#include "framework/core/util/cert/cert.h"
#include "framework/core/util/files.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"

namespace framework::core::api {
namespace {

namespace tc = lib::tencentcloud;
namespace testing = util::testing;

constexpr const char* kId = "AKIDsolver";
constexpr const char* kKey = "solver-secret";

// Started by the first test that needs it and shared until the process ends. Port 0 lets the child
// choose a free port, which port() then gives; the tests check it first, since every request
// depends on it.
testing::ChildProcess& StandIn() {
  static testing::ChildProcess peer({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/dnspod/server.py",
                                     "--port", "0", "--secret-id", kId, "--secret-key", kKey, "--zone", "held.test",
                                     "example.com.cn"});
  return peer;
}

// The key parameter lets a test sign with a wrong secret while all else stays the same.
DNSPodSolver Solver(const std::string& key = kKey) {
  tc::Provider p;
  p.SecretId = kId;
  p.SecretKey = key;
  p.Endpoint = "http://127.0.0.1:" + std::to_string(StandIn().port()) + "/";
  // The delay is not waited for in these tests: Place, Present and CleanUp do not read it.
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
  // The zone is found by asking, not by a list of public suffixes. "a.b.held.test." loses its
  // final dot, is then asked for as "a.b.held.test", "b.held.test" and "held.test", and the two
  // labels before the answered zone end up in the record name.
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
    // Present returns an error value, so true means that it failed: it must pass on the failure of
    // Place.
    EXPECT_TRUE(row.solver.Present(lang::Background(), row.domain, "v")) << row.name;
  }
}

TEST(DNSPodSolver, PresentThenCleanUpLeavesTheZoneAsItWas) {
  ASSERT_GT(StandIn().port(), 0);
  DNSPodSolver solver = Solver();
  // A second provider reads the zone directly, so the result is not judged through the solver
  // under test.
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
  // Cancelled before the call, so CleanUp sees the ended context and switches to its own one of 60
  // seconds. With the ended context the lookup of the zone would already fail and the record would
  // stay.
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
  // The default domain comes after the listed ones, stands alone when there are none, and is left
  // out when it is empty even though the flag is set.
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
      {"ruvo.test", "ruvo.test"},
      {"*.ruvo.test", "_wildcard_.ruvo.test"},
      {"../etc", nullptr},
      {"a/b.test", nullptr},
      {"", nullptr},
      {"a..b", nullptr},
      {".hidden", nullptr},
  };
  // The refused names are those that could leave the store directory or hide a file in it, besides
  // the empty name.
  for (const auto& row : names) {
    auto got = internal::CertFileStem(row.domain);
    EXPECT_EQ(got.has_value(), row.want != nullptr) << row.domain;
    if (got && row.want) {
      EXPECT_EQ(*got, row.want) << row.domain;
    }
  }
  // The explicit length keeps the zero byte in the string. Built from a plain literal it would end
  // at "a", which is an accepted name.
  EXPECT_FALSE(internal::CertFileStem(std::string("a\0b", 3)));
}

TEST(AcmeEncoding, Base64URLAndChallengeValue) {
  // The three bytes split into the 6-bit values 62, 63, 63 and 62. These are the two places where
  // the URL alphabet differs from plain base64, with "-" for "+" and "_" for "/".
  EXPECT_EQ(internal::Base64URL("\xfb\xff\xfe"), "-__-");
  // One byte gives two characters, and the "==" padding of plain base64 is left off, as ACME
  // requires.
  EXPECT_EQ(internal::Base64URL("a"), "YQ");
  // The DNS-01 value is the SHA-256 of the key authorization in unpadded base64url: 32 bytes
  // become 43 characters.
  EXPECT_EQ(internal::DNS01Value("token123.thumb456"), "C57a8n4V6RiD8qaxNQ93zJcBZK-JSpPVi4LssXkFchA");
}

// A completed connection on the loopback address shows that the child process accepts requests;
// the socket is closed whether or not it connected.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // Walks the entries between colons. For "/usr/bin:/bin" the first runs from 0 to 8 and the
  // second from 9 to 13; the start then becomes 14, past the length of 13, and the loop ends.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (std::filesystem::exists(dirs.substr(start, end - start) + "/" + program)) return true;
    start = end + 1;
  }
  return false;
}

// Reads and parses the file anew on each call, so that repeated calls see a renewal. A failure
// comes back as an error, which lets the wait at the end of the renewal test simply try again.
lang::Result<util::cert::Certificate> Stored(const std::string& file) {
  auto text = util::FileGetContent(file);
  if (!text) return lang::Fail(text.error());
  return util::cert::ParseCertificatePEM(*text);
}

// Issuance from pebble at start, then renewal by the renewal thread once
// the clock says that a third of the lifetime is left.
TEST(AutoIssueTLSCertificates, RenewsWhenAThirdOfTheLifetimeIsLeft) {
  RUVO_REQUIRE_PEER(OnPath("pebble") && OnPath("pebble-challtestsrv")) << "pebble is not installed";
  testing::TempDir dir("auto_issue");
  util::cert::RootCert root = util::cert::GetRootCert();
  // Pebble serves its directory with this certificate, and the client trusts it through "ca.pem".
  // It is made for "localhost", so the directory URL below has to use that name and not 127.0.0.1.
  auto listen = util::cert::GenerateServerCert(root.cert, root.key, root.pem, {"localhost"});
  ASSERT_TRUE(listen);
  ASSERT_FALSE(util::WriteFileAtomic(dir.Path("ca.pem"), root.pem));
  ASSERT_FALSE(util::WriteFileAtomic(dir.Path("listen.crt"), listen->cert_pem));
  ASSERT_FALSE(util::WriteFileAtomic(dir.Path("listen.key"), listen->key_pem));

  const int dns = testing::FreePort(), mgmt = testing::FreePort();
  // Only the DNS and management listeners are needed; the empty addresses turn the other challenge
  // servers off.
  testing::ChildProcess challtestsrv(
      {"pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns), "-management",
       "127.0.0.1:" + std::to_string(mgmt), "-http01", "", "-https01", "", "-tlsalpn01", ""},
      false);
  const int acme = testing::FreePort();
  {
    std::ofstream cfg(dir.Path("pebble.json"));
    cfg << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme << R"(","managementListenAddress":"127.0.0.1:)"
        << testing::FreePort() << R"(","certificate":")" << dir.Path("listen.crt") << R"(","privateKey":")"
        << dir.Path("listen.key") << R"(","httpPort":)" << testing::FreePort() << R"(,"tlsPort":)"
        << testing::FreePort() << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  }
  // Pebble refuses nearly a third of the nonces here, so that every order
  // goes through the client's retries of refused nonces, and it never
  // reuses an authorization, so that the renewal answers its own challenge.
  testing::ChildProcess pebble(
      {"env", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=30", "PEBBLE_AUTHZREUSE=0", "pebble", "-config",
       dir.Path("pebble.json"), "-dnsserver", "127.0.0.1:" + std::to_string(dns)},
      false);
  testing::ChildProcess standIn({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/dnspod/server.py", "--port",
                                 "0", "--secret-id", kId, "--secret-key", kKey, "--zone", "renew.test",
                                 "--challtestsrv", "http://127.0.0.1:" + std::to_string(mgmt)});
  ASSERT_GT(standIn.port(), 0);
  // Starting a process does not mean that it listens yet. Without this wait the first request
  // could be refused and the issuance would fail at once.
  ASSERT_TRUE(testing::WaitFor([&] { return Listening(mgmt) && Listening(acme); }, std::chrono::seconds(60)));

  const std::string directory = "https://localhost:" + std::to_string(acme) + "/dir";
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(standIn.port()) + "/";
  testing::ScopedEnv d("RUVO_ACME_DIRECTORY", directory.c_str());
  testing::ScopedEnv ca("RUVO_ACME_CA_FILE", dir.Path("ca.pem").c_str());
  testing::ScopedEnv delay("RUVO_ACME_PROPAGATION_DELAY", "10ms");
  testing::ScopedEnv dnspod("RUVO_DNSPOD_ENDPOINT", endpoint.c_str());

  // In place before issuance, so the manager and its thread use it from the beginning.
  lang::FakeClock clock(lang::Now());
  // Has to come before the manager starts: its thread would otherwise begin with a wait of up to
  // an hour and miss the moved clock.
  internal::SetRenewalPollForTest(lang::Duration::Milliseconds(20));
  config::TLSConfig block;
  block.AutoIssue.Enabled = true;
  block.AutoIssue.Path = dir.Path("store");
  block.AutoIssue.Domains = {"renew.test"};
  block.AutoIssue.Provider.TencentDNS.SecretID = kId;
  block.AutoIssue.Provider.TencentDNS.SecretKey = kKey;
  // No handshake is made in this test. The context only receives the callback, and renewal is
  // judged by the files in the store.
  auto server = httpserver::TLSConfig::Adopt(SSL_CTX_new(TLS_server_method()));
  AutoIssueTLSCertificates(block, *server);
  const std::string file = dir.Path("store/renew.test.crt");
  auto first = Stored(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DNSNames(), std::vector<std::string>{"renew.test"});

  // Just before the renewal time nothing happens; just after it, a new
  // certificate replaces the stored one.
  const auto life = first->NotAfter() - first->NotBefore();
  clock.Set(first->NotBefore() + life * 2 / 3 - std::chrono::hours(1));
  // Real time, because the clock is fake: 200 ms gives the thread about ten polls of 20 ms in
  // which it could wrongly renew.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto same = Stored(file);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->SerialHex(), first->SerialHex());
  clock.Set(first->NotBefore() + life * 2 / 3 + std::chrono::hours(1));
  // A renewal is a complete order, with refused nonces to repeat, so it gets two minutes of real
  // time. The serial number tells the new certificate from the old one, as their names are the
  // same.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto now = Stored(file);
        return now && now->SerialHex() != first->SerialHex();
      },
      std::chrono::seconds(120)));
  // Ends the renewal thread while the clock, the peers and the store directory still exist, since
  // they are destroyed when the test returns. The poll interval is process-wide and is set back to
  // its default for later tests.
  internal::StopAutoIssueForTest();
  internal::SetRenewalPollForTest(lang::Duration::Hours(1));
}

}  // namespace
}  // namespace framework::core::api
