/*
 * Exercises Stat, SafeFileRotate and SyncParent on real files. Each test gets a fixture with its
 * own temporary directory, and the helpers take names relative to it. The rotation functions
 * return an error that is true on failure, so ASSERT_FALSE means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/core/util/file/file_info.h"
#include "framework/core/util/file/safe_rotate.h"
#include "framework/core/util/testing/temp_dir.h"

namespace framework::core::util::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    framework::core::util::testing::WriteFile(P(rel), content);
  }
  std::string Read(const std::string& rel) const { return framework::core::util::testing::ReadFile(P(rel)); }

  // Must stay declared before dir_, whose initializer reads its path; members are initialized in
  // declaration order.
  framework::core::util::testing::TempDir tmp_{"ruvo_file"};
  std::string dir_ = tmp_.path();
};

TEST_F(FileTest, StatGivesOwnerAndMode) {
  Write("f", "12345");
  ::chmod(P("f").c_str(), 0640);
  auto info = Stat(P("f"));
  ASSERT_TRUE(info) << info.error().Error();
  EXPECT_EQ((*info)->Name(), "f");
  EXPECT_EQ((*info)->Size(), 5);
  EXPECT_FALSE((*info)->IsDir());
  // Exact equality also shows that a regular file carries no type bit.
  EXPECT_EQ((*info)->Mode(), 0640u);
  EXPECT_EQ(*(*info)->UID(), static_cast<int>(::getuid()));
  EXPECT_EQ(*(*info)->GID(), static_cast<int>(::getgid()));

  // The trailing slash checks that the base name is taken after slashes are stripped.
  auto dir = Stat(dir_ + "/");
  ASSERT_TRUE(dir);
  EXPECT_TRUE((*dir)->IsDir());
  EXPECT_NE((*dir)->Mode() & ModeDir, 0u);
  EXPECT_EQ((*dir)->Name(), fs::path(dir_).filename().string());

  auto missing = Stat(P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error(), "stat " + P("nope") + ": no such file or directory");
}

TEST_F(FileTest, RotateOntoMissingPathRenames) {
  Write("new", "fresh");
  ASSERT_FALSE(SafeFileRotate(P("target"), P("new")));
  EXPECT_EQ(Read("target"), "fresh");
  EXPECT_FALSE(fs::exists(P("new")));
}

TEST_F(FileTest, RotateReplacesAndClearsStaleOld) {
  Write("target", "old content");
  Write("target.old", "left from a crash");
  Write("new", "new content");
  ASSERT_FALSE(SafeFileRotate(P("target"), P("new")));
  EXPECT_EQ(Read("target"), "new content");
  EXPECT_FALSE(fs::exists(P("target.old")));
  EXPECT_FALSE(fs::exists(P("new")));
}

TEST_F(FileTest, FailedRotateKeepsTheOldFile) {
  Write("target", "old content");
  // Syncing the temporary file comes before the rename, so its failure to open ends the rotation
  // with the target untouched.
  lang::error err = SafeFileRotate(P("target"), P("missing-temp"));
  ASSERT_TRUE(err);
  EXPECT_EQ(Read("target"), "old content");
}

TEST_F(FileTest, SyncParentOfMissingDirectoryIsNoError) {
  EXPECT_FALSE(SyncParent(P("f")));
  // The parent directory cannot be opened here, which SyncParent treats as nothing to do.
  EXPECT_FALSE(SyncParent(P("no/such/dir/f")));
}

}  // namespace
}  // namespace framework::core::util::file
