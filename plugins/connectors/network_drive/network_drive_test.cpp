/*
 * Checks the parts of the network drive connector that need no SMB server: path cleaning, document
 * building and the TCP probe. The document tests share one fixed config and datasource, whose
 * values reappear in the expected URLs and IDs, so changing a helper means changing those strings
 * too. The probe test uses a real loopback socket.
 */
#include "plugins/connectors/network_drive/network_drive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/core/util/cert/crypto.h"

namespace plugins::connectors::network_drive {
namespace {

Config TestConfig() {
  Config c;
  c.Endpoint = "10.0.0.1:445";
  c.Share = "data";
  c.Username = "u";
  return c;
}

core::DataSource TestSource() {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "drive";
  return ds;
}

TEST(NetworkDriveRulesTest, ConfiguredPathsStayInsideTheShare) {
  // Covers both slash kinds, dropped "." and empty parts, and ".." at the start and in the middle.
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {{".", ""}, {"", ""}, {"docs", "docs"}, {"/docs/sub/", "docs/sub"}, {"./docs//a", "docs/a"},
               {"docs\\sub", "docs/sub"}, {"../etc", nullptr}, {"docs/../../x", nullptr}};
  for (const Case& tc : cases) {
    auto got = internal::SharePath(tc.in);
    if (tc.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << tc.in;
    } else {
      ASSERT_TRUE(got.has_value()) << tc.in;
      EXPECT_EQ(*got, tc.want) << tc.in;
    }
  }
}

TEST(NetworkDriveRulesTest, DocumentsOfFilesAndFolders) {
  const lang::Time at(std::chrono::seconds(1700000000));
  const core::Document f = internal::FileDocument("docs/sub/a.txt", 3, at, TestConfig(), TestSource());
  // Pins the ID format: datasource ID, endpoint, share and path joined by dashes, then hashed. A
  // change here would give files already collected new IDs.
  EXPECT_EQ(f.ID, framework::core::util::cert::MD5digest("ds1-10.0.0.1:445-data-docs/sub/a.txt"));
  EXPECT_EQ(f.URL, "//10.0.0.1:445/data/docs/sub/a.txt");
  EXPECT_EQ(f.Title, "a.txt");
  EXPECT_EQ(f.Categories, (std::vector<std::string>{"docs", "sub"}));
  EXPECT_EQ(f.Category, "/docs/sub/");
  EXPECT_EQ(f.Created, at);
  EXPECT_EQ(f.Updated, at);

  const core::Document sub = internal::FolderDocument("docs/sub", TestConfig(), TestSource());
  EXPECT_EQ(sub.URL, "//10.0.0.1:445/data/docs/sub/");
  EXPECT_EQ(sub.ID, framework::core::util::cert::MD5digest("ds1-10.0.0.1:445-data-folder-docs/sub"));
  EXPECT_EQ(sub.Category, "/docs/");
  EXPECT_EQ(sub.Icon, "font_filetype-folder");
  EXPECT_FALSE(sub.Created.has_value()) << "folders carry no times";
  EXPECT_EQ(internal::FolderDocument("docs", TestConfig(), TestSource()).Category, "/");
}

TEST(NetworkDriveRulesTest, DialNeedsAPortAndAListener) {
  EXPECT_NE(internal::Dial("127.0.0.1", 5000), nullptr);
  // A port nobody listens on: bound, not listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_NE(internal::Dial(closed, 5000), nullptr);
  // Listening is enough for Dial to succeed without an accept, because the kernel completes the
  // handshake for the backlog.
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(internal::Dial(closed, 5000), nullptr);
  ::close(fd);
}

}  // namespace
}  // namespace plugins::connectors::network_drive
