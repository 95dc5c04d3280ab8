/*
 * Checks icon embedding, the host filter and the joining of paths onto the endpoint. The embedding
 * rows fetch from a local Python peer that is started once for the suite and reached over
 * loopback, which works because the host filter refuses link-local addresses but not 127.0.0.1.
 * Each test is a table whose failure message names the row.
 */
#include "modules/common/icons.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/base64.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/require_peer.h"

namespace modules::common {
namespace {

class IconsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new framework::core::util::testing::ChildProcess(
        {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/icons/server.py"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // Port 0 is taken to mean that the peer is not running; this applies to every test of the
    // fixture, including those that fetch nothing.
    RUVO_REQUIRE_PEER(peer_->port() != 0) << "the icon peer did not start";
    base_ = "http://127.0.0.1:" + std::to_string(peer_->port());
  }
  static core::Config Settings(bool encode, std::string endpoint = "") {
    core::Config cfg;
    // ServerInfo is optional and has to be filled before its members can be set.
    cfg.ServerInfo.emplace();
    cfg.ServerInfo->EncodeIconToBase64 = encode;
    cfg.ServerInfo->Endpoint = std::move(endpoint);
    return cfg;
  }

  static framework::core::util::testing::ChildProcess* peer_;
  std::string base_;
};

framework::core::util::testing::ChildProcess* IconsTest::peer_ = nullptr;

TEST_F(IconsTest, OnlySmallImageRepliesAreEmbedded) {
  std::string png_b64;
  // The length 29 is explicit because the bytes contain NULs; a view built from the bare literal
  // would end after the first eight bytes.
  framework::core::lang::AppendBase64(
      png_b64, std::string_view("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00", 29));
  struct {
    const char* name;
    std::string icon;
    bool encode;
    std::string want;
  } rows[] = {
      {"image by header", base_ + "/icon.png", true, "data:image/png;base64," + png_b64},
      {"image by sniffing", base_ + "/sniffed", true, "data:image/png;base64," + png_b64},
      {"encoding off", base_ + "/icon.png", false, base_ + "/icon.png"},
      {"not found", base_ + "/missing", true, base_ + "/missing"},
      {"not an image", base_ + "/page", true, base_ + "/page"},
      {"too large", base_ + "/big.png", true, base_ + "/big.png"},
      {"redirect not followed", base_ + "/moved", true, base_ + "/moved"},
      {"other scheme", "httpx://127.0.0.1/icon.png", true, "httpx://127.0.0.1/icon.png"},
      {"link-local host", "http://169.254.169.254/latest/meta-data", true, "http://169.254.169.254/latest/meta-data"},
      {"not a URL", "font_github", true, "font_github"},
  };
  // Apart from the two embedded images, each row expects its own input back, which is how
  // ConvertIconToBase64 reports that it did not embed.
  for (const auto& row : rows) {
    EXPECT_EQ(ConvertIconToBase64(Settings(row.encode), row.icon), row.want) << row.name;
  }
}

// The hosts are numeric apart from the last, whose failed lookup must also count as a refusal. The
// mapped row reaches the IPv4 test through an IPv6 address.
TEST_F(IconsTest, LinkLocalAddressesAreRefused) {
  struct {
    const char* host;
    bool allowed;
  } rows[] = {
      {"127.0.0.1", true}, {"169.254.169.254", false}, {"fe80::1", false}, {"::ffff:169.254.1.1", false},
      {"10.0.0.1", true},  {"no-such-host.invalid", false},
  };
  for (const auto& row : rows) EXPECT_EQ(internal::IconHostAllowed(row.host), row.allowed) << row.host;
}

// A leading "/" does not reset the endpoint's own path: "/base/" plus "/assets/x.png" gives
// "/base/assets/x.png". A relative icon or an empty endpoint leaves the icon alone.
TEST_F(IconsTest, FullIconURLs) {
  struct {
    std::string endpoint;
    std::string icon;
    std::string want;
  } rows[] = {
      {"https://e.test", "/assets/x.png", "https://e.test/assets/x.png"},
      {"https://e.test/base/", "/assets/x.png", "https://e.test/base/assets/x.png"},
      {"https://e.test", "assets/x.png", "assets/x.png"},
      {"", "/assets/x.png", "/assets/x.png"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AutoGetFullIconURL(Settings(false, row.endpoint), row.icon), row.want) << row.endpoint << row.icon;
  }
}

}  // namespace
}  // namespace modules::common
