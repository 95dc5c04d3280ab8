/*
 * Checks the address rules on literal values and then the crawler itself against a local website
 * run as a child process. The site listens on a loopback address, which is refused by default, so
 * most crawls here must admit that network explicitly. The crawl tests cover the check at
 * connection time, repeated and failed visits, and the shutdown of worker threads when the context
 * ends.
 */
#include "quillmesh/tools/internal/crawler/crawler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/wait_for.h"

namespace quillmesh::tools::internal::crawler {
namespace {

namespace testing = framework::core::util::testing;

TEST(NetworksTest, OwnNetworksAreRefusedUnlessAdmitted) {
  struct {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"93.184.216.34", true}, {"127.0.0.1", false},   {"10.1.2.3", false},      {"172.16.0.1", false},
      {"172.32.0.1", true},    {"192.168.1.1", false}, {"169.254.169.254", false}, {"0.0.0.0", false},
      {"224.0.0.1", false},    {"::1", false},         {"::", false},            {"fd00::1", false},
      {"fe80::1", false},      {"ff02::1", false},     {"::ffff:127.0.0.1", false}, {"2001:db8::1", true},
      {"not an ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressAllowed(c.ip, {}), c.allowed) << c.ip;
  std::vector<Network> admitted = {*ParseCIDR("127.0.0.0/8"), *ParseCIDR("fd00::/8")};
  EXPECT_TRUE(AddressAllowed("127.0.0.2", admitted));
  EXPECT_TRUE(AddressAllowed("fd00::5", admitted));
  // Admitting some networks leaves the other refused ranges closed.
  EXPECT_FALSE(AddressAllowed("10.0.0.1", admitted));
  for (const char* bad : {"10.0.0.0/33", "x/8", "10.0.0.0/", "::/129"}) {
    EXPECT_EQ(ParseCIDR(bad).error().Error(), std::string("invalid CIDR address: ") + bad);
  }
}

// Settings admitting the given networks.
Settings Admitting(std::vector<std::string> cidrs, bool async = false) {
  Settings s;
  s.Async = async;
  for (const std::string& c : cidrs) s.AllowedNetworks.push_back(*ParseCIDR(c));
  return s;
}

class CrawlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 asks the system for a free port, and the addresses are then built from port().
    site_ = new testing::ChildProcess({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/website/site.py",
                                       "--port", "0", "--page-delay", "0.3"});
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_GT(site_->port(), 0) << "fixture site did not start"; }
  static std::string URL(std::string_view host, std::string_view path) {
    return "http://" + std::string(host) + ":" + std::to_string(site_->port()) + std::string(path);
  }
  static inline testing::ChildProcess* site_ = nullptr;
};

TEST_F(CrawlerTest, ResolvedAddressIsCheckedAtConnectTime) {
  // "localhost" is no literal address: only the connection shows where it leads.
  Collector refused(lang::Background(), {});
  EXPECT_EQ(refused.Visit(URL("localhost", "/about")), ErrAddressNotAllowed());
  // Both loopback families are admitted because "localhost" may resolve to either. "::1" has no
  // prefix length and stands for that single address.
  Collector admitted(lang::Background(), Admitting({"127.0.0.0/8", "::1"}));
  std::string title;
  admitted.OnHTML(htmlquery::MustCompile("title"), [&](Element& e) { title = e.DOM().Text(); });
  EXPECT_FALSE(admitted.Visit(URL("localhost", "/about")));
  EXPECT_EQ(title, "About");
}

TEST_F(CrawlerTest, VisitedAddressesAndStatuses) {
  Collector c(lang::Background(), Admitting({"127.0.0.0/8"}));
  std::vector<std::string> pages;
  c.OnRequest([](Request& r) {
    if (r.URL().Path == "/dup") r.Abort();
  });
  // Records the path as it is after redirects, so the visit to "/moved" shows up as "/target". The
  // aborted, missing and PDF visits add nothing.
  c.OnHTML(htmlquery::MustCompile("html"), [&](Element& e) { pages.push_back(e.Request().URL().Path); });
  EXPECT_FALSE(c.Visit(URL("127.0.0.1", "/dup")));  // aborted: no error
  EXPECT_EQ(c.Visit(URL("127.0.0.1", "/dup")), ErrAlreadyVisited());
  EXPECT_EQ(c.Visit(URL("127.0.0.1", "/missing")).Error(), "Not Found");
  EXPECT_FALSE(c.Visit(URL("127.0.0.1", "/files/report.pdf")));  // no HTML: no handlers
  EXPECT_FALSE(c.Visit(URL("127.0.0.1", "/moved")));
  EXPECT_EQ(pages, (std::vector<std::string>{"/target"}));
  EXPECT_EQ(c.Visit("ftp://127.0.0.1/x"), ErrAddressNotAllowed());
}

TEST_F(CrawlerTest, EndingContextStopsTheCrawlAndJoins) {
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::atomic<int> fetched = 0;
  auto started = std::chrono::steady_clock::now();
  {
    Collector c(ctx, Admitting({"127.0.0.0/8"}, true));
    // With one slot and a 30-second delay, the second request can't start before the first page's
    // slot is free again.
    ASSERT_FALSE(c.Limit({"*", 1, lang::Duration::Seconds(30)}));
    c.OnHTML(htmlquery::MustCompile("a[href]"), [&](Element& e) { (void)c.Visit(e.Request().AbsoluteURL(*e.Attr("href"))); });
    // Registered after the link handler, and handlers run in that order, so the first page's links
    // have been visited or queued by the time the count reaches 1.
    c.OnHTML(htmlquery::MustCompile("html"), [&](Element&) { ++fetched; });
    ASSERT_FALSE(c.Visit(URL("127.0.0.1", "/")));
    ASSERT_TRUE(testing::WaitFor([&] { return fetched.load() == 1; }));
    cancel();  // the next request waits 30 s for its slot: the end of the context must cut that short
    c.Wait();
  }
  EXPECT_EQ(fetched.load(), 1);
  // The bound lies well under the 30-second delay, so a wait that was not cut short would show.
  // The collector's destructor runs inside the measured time as well.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quillmesh::tools::internal::crawler
