#include "framework/lib/status/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/core/lang/json.h"

namespace status = framework::lib::status;
namespace fs = std::filesystem;
namespace lang = framework::core::lang;

namespace {

// A fixture data directory:
//   data/a.txt (3 bytes), data/queue/1.dat (5), data/queue/x.log (2), data/queue/dir.dat/
// and outside/secret.dat beside it.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("status_test_" + std::to_string(getpid()))).string();
    fs::remove_all(root_);
    data_ = root_ + "/data";
    fs::create_directories(data_ + "/queue/dir.dat");
    fs::create_directories(root_ + "/outside");
    Write(data_ + "/a.txt", "abc");
    Write(data_ + "/queue/1.dat", "12345");
    Write(data_ + "/queue/x.log", "xy");
    Write(root_ + "/outside/secret.dat", "s");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  std::string root_, data_;
};

// The tree as JSON without the time stamps, which vary.
std::string Shape(const std::vector<std::shared_ptr<status::DiskFs>>& nodes) {
  std::string out = "[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = *nodes[i];
    if (i) out += ",";
    out += n.Name + ":" + std::to_string(n.Type) + ":" + std::to_string(n.Size);
    if (n.Children) out += Shape(*n.Children);
  }
  return out + "]";
}

}  // namespace

TEST_F(StatusTest, ListDiskFsTree) {
  auto tree = status::ListDiskFs(data_, "  ");
  ASSERT_TRUE(tree) << tree.error().Error();
  EXPECT_EQ(Shape(*tree), "[data:1:10[a.txt:0:3,queue:1:7[1.dat:0:5,dir.dat:1:0[],x.log:0:2]]]");
  auto json = lang::json::Encode(*tree);
  ASSERT_TRUE(json);
  // A file's children are null; the members are in their declared order.
  EXPECT_NE(json->find(R"({"name":"a.txt","type":0,"size":3,"create_time":")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("children":null)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"({"name":"dir.dat","type":1,"size":0,"create_time":")"), std::string::npos) << *json;

  auto queue = status::ListDiskFs(data_, "queue");
  ASSERT_TRUE(queue);
  EXPECT_EQ(Shape(*queue), "[queue:1:7[1.dat:0:5,dir.dat:1:0[],x.log:0:2]]");
}

TEST_F(StatusTest, ListDiskFsOutside) {
  for (std::string rel : {"../outside", "queue/../../outside"}) {
    auto r = status::ListDiskFs(data_, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().Error(), "invalid operator file: " + rel + ", outside of path: " + data_) << rel;
  }
  fs::create_symlink(root_ + "/outside", data_ + "/link");
  EXPECT_FALSE(status::ListDiskFs(data_, "link"));
  EXPECT_FALSE(status::ListDiskFs(data_, "missing"));
}

TEST_F(StatusTest, DeleteDataFileRefusals) {
  fs::create_symlink(root_ + "/outside/secret.dat", data_ + "/queue/link.dat");
  fs::create_symlink(root_ + "/outside", data_ + "/queue/out");
  struct {
    const char* path;
    std::string want;
  } rows[] = {
      {"", "File path cannot be empty."},
      {"  ", "File path cannot be empty."},
      {"a.txt", "File must be in the queue directory."},
      {"queue", "File must be in the queue directory."},
      {"../outside/secret.dat", "File must be in the queue directory."},
      {"queue/../../outside/secret.dat", "File must be in the queue directory."},
      {"queue/x.log", "File must have dat extension."},
      {"queue/dir.dat", "Cannot delete a directory."},
      {"queue/link.dat", "File must be a regular file."},
      {"queue/out/secret.dat", "invalid operator file: queue/out/secret.dat, outside of path: " + data_},
  };
  for (const auto& row : rows) {
    lang::error err = status::DeleteDataFile(data_, row.path);
    ASSERT_TRUE(err) << row.path;
    EXPECT_EQ(err.Error(), row.want) << row.path;
  }
  EXPECT_TRUE(fs::exists(root_ + "/outside/secret.dat"));
  lang::error missing = status::DeleteDataFile(data_, "queue/none.dat");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Error().find("no such file or directory"), std::string::npos) << missing.Error();
}

TEST_F(StatusTest, DeleteDataFileRemovesSegment) {
  EXPECT_FALSE(status::DeleteDataFile(data_, "queue/1.dat"));
  EXPECT_FALSE(fs::exists(data_ + "/queue/1.dat"));
}

TEST_F(StatusTest, DirSizeAndPartition) {
  auto size = status::DirSize(data_);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10u);
  EXPECT_FALSE(status::DirSize(data_ + "/nope"));
  status::DiskStatus s = status::DiskPartitionUsage(data_);
  EXPECT_GT(s.All, 0u);
  EXPECT_EQ(s.Free, s.Available);
  status::DiskStatus none = status::DiskPartitionUsage(data_ + "/no/such/mount");
  EXPECT_EQ(none.All + none.Used + none.Free + none.Available, 0u);
}
