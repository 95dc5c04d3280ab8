/*
 * Checks folder containment first on plain strings, then on a real temporary tree with symbolic
 * links, and finally how a datasource's owner decides which folders stay readable. The fixture
 * builds "docs" with a nested file, a file outside it, a link inside "docs" that leads out, and a
 * link beside "docs" that leads to it. No allowed folder is configured here, so in the owner test
 * only the owner can make a folder readable.
 */
#include "modules/common/local_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/users_test_support.h"
#include "framework/core/security/backends.h"
#include "framework/core/util/testing/temp_dir.h"

namespace modules::common {
namespace {

namespace fs = std::filesystem;
namespace security = framework::core::security;

TEST(LocalFolders, IsWithinFolderComparesWholeElements) {
  struct {
    std::string path, folder;
    bool want;
  } cases[] = {
      {"/data/docs/a.pdf", "/data/docs", true}, {"/data/docs", "/data/docs/", true},
      {"/data/docs2/a.pdf", "/data/docs", false}, {"/data", "/data/docs", false},
      {"/etc/passwd", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithinFolder(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

class LocalFolderFiles : public ::testing::Test {
 protected:
  LocalFolderFiles() {
    // The temporary directory may itself be reached through a link; the canonical form makes the
    // expected strings equal to resolved paths.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/docs/sub");
    std::ofstream(root_ + "/docs/sub/a.txt") << "a";
    std::ofstream(root_ + "/outside.txt") << "o";
    fs::create_symlink(root_ + "/outside.txt", root_ + "/docs/link.txt");
    fs::create_symlink(root_ + "/docs", root_ + "/docs-link");
  }
  // One test registers an authentication provider in process-wide state, so it is dropped after
  // each test.
  ~LocalFolderFiles() override { security::internal::ResetBackendsForTest(); }

  core::DataSource Datasource(const std::string& owner) {
    core::DataSource ds;
    ds.Connector.ConnectorID = "local_fs";
    ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_ + "/docs")})}});
    // An empty name leaves the owner unset, which stands for a datasource that no user's session
    // wrote.
    if (!owner.empty()) ds.SetOwnerID(owner);
    return ds;
  }

  framework::core::util::testing::TempDir dir_;
  std::string root_;
};

// Containment is decided on resolved paths: "..", links to outside and a
// NUL never pass, a link to a folder inside does.
TEST_F(LocalFolderFiles, ContainedLocalPathResolvesFirst) {
  const std::vector<std::string> folders = {root_ + "/docs"};
  // The NUL row passes an explicit length of 6 so that "\0.html" is appended whole; without it the
  // literal would add nothing and the row would name an existing file.
  struct {
    std::string path;
    std::string want;  // "" for refused
  } cases[] = {
      {root_ + "/docs/sub/a.txt", root_ + "/docs/sub/a.txt"},
      {root_ + "/docs/sub/../sub/a.txt", root_ + "/docs/sub/a.txt"},
      {root_ + "/docs-link/sub/a.txt", root_ + "/docs/sub/a.txt"},
      {root_ + "/docs/../outside.txt", ""},
      {root_ + "/docs/link.txt", ""},
      {root_ + "/docs/missing.txt", ""},
      {root_ + "/docs/sub/a.txt" + std::string("\0.html", 6), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainedLocalPath(c.path, folders).value_or(""), c.want) << c.path;
  }
}

// Folders outside the allowed ones (none here) stay readable only to
// datasources of administrators and those no user's session wrote.
TEST_F(LocalFolderFiles, ReadableFoldersFollowTheOwner) {
  security::RegisterAuthenticationProvider(
      "fixed", std::make_shared<core::testing::FixedUsers>(core::testing::FixedUsers::Accounts{
                   {"boss", {"admin"}}, {"nina", {"editor"}}}));
  EXPECT_EQ(ReadableLocalFolders(Datasource("boss")), std::vector<std::string>{root_ + "/docs"});
  EXPECT_EQ(ReadableLocalFolders(Datasource("")), std::vector<std::string>{root_ + "/docs"});
  EXPECT_TRUE(ReadableLocalFolders(Datasource("nina")).empty());
  // "gone" has no account in the provider above, so an owner who is set but unknown is not treated
  // like a missing owner.
  EXPECT_TRUE(ReadableLocalFolders(Datasource("gone")).empty());
}

}  // namespace
}  // namespace modules::common
