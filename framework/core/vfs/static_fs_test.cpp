/*
 * Tests the order in which StaticFS consults its local folder and its file table, first directly
 * and then through the registry and the file server. The fixture gives names different contents in
 * the two places, so the text that comes back tells which source answered. Most checks go through
 * a helper that turns whatever a name opens to into one string.
 */
#include "framework/core/vfs/static_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "framework/core/util/files.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/vfs/file_server.h"
#include "framework/core/vfs/file_server_internal.h"
#include "framework/core/vfs/testing/test_table.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::vfs {
namespace {

namespace fs = std::filesystem;

// Bytes that arrive together with an error are kept. Any error ends the loop, so a failed read
// would show up as shortened content.
std::string readAll(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    briskhttp::IOResult r = f.Read(buf);
    out.append(buf, r.n);
    if (r.err) return out;
  }
}

// What a name opens to: its content, "<dir NAME>" for a folder, or the error.
std::string opened(const FileSystem& fs, std::string_view name) {
  auto f = fs.Open(name);
  if (!f) return "error: " + f.error().Error();
  auto info = (*f)->Stat();
  if (!info) return "stat error";
  if ((*info)->IsDir()) return "<dir " + (*info)->Name() + ">";
  return readAll(**f);
}

// "/app.js" exists in both places, "/index.html" and "/broken.js" only in the table, and the local
// "secret.txt" is a link to a file outside the folder. fs_ holds a pointer into table_, so it is
// declared after it and destroyed before it.
class StaticFSTest : public ::testing::Test {
 protected:
  StaticFSTest() {
    table_.File("/index.html", "embedded index")
        .File("/app.js", "embedded app")
        .File("/secret.txt", "embedded secret")
        .Folder("/assets")
        .WithText("/broken.js", "abc", "\n@@\n");
    fs::create_directories(local_.Path("pub/assets"));
    util::testing::WriteFile(local_.Path("pub/app.js"), "local app");
    util::testing::WriteFile(local_.Path("outside.txt"), "outside");
    fs::create_symlink(local_.Path("outside.txt"), local_.Path("pub/secret.txt"));
    // table() builds the table once, so the entries have to be added before this line.
    fs_.Table = &table_.table();
    fs_.StaticFolder = local_.Path("pub");
    fs_.CheckLocalFirst = true;
  }

  testing::MemoryTable table_;
  util::testing::TempDir local_{"ruvo_static_fs"};
  StaticFS fs_;
};

TEST_F(StaticFSTest, LocalFolderFirstThenTable) {
  struct {
    const char* name;
    std::string want;
  } rows[] = {
      {"/app.js", "local app"},
      {"/index.html", "embedded index"},
      {"/", "<dir pub>"},              // the local folder itself
      {"/assets", "<dir assets>"},     // local
      {"/../../app.js", "local app"},  // cleaned as an absolute name
      {"/secret.txt", "embedded secret"},  // the local link leads out of the folder
      {"/missing", "error: file does not exist"},
  };
  for (const auto& row : rows) EXPECT_EQ(opened(fs_, row.name), row.want) << row.name;

  // With the folder out of play the same names show the table's side, including the "/" that was a
  // folder a moment ago.
  fs_.CheckLocalFirst = false;
  EXPECT_EQ(opened(fs_, "/app.js"), "embedded app");
  EXPECT_EQ(opened(fs_, "/"), "embedded index");  // "/" is the table's index page
  EXPECT_EQ(opened(fs_, "/assets/"), "<dir assets>");
}

TEST_F(StaticFSTest, TrimLeftPathAndSkipVFS) {
  fs_.TrimLeftPath = "/static";
  // The table has no "/static/app.js", so this can only come from the folder, with the prefix
  // removed.
  EXPECT_EQ(opened(fs_, "/static/app.js"), "local app");
  fs_.SkipVFS = true;
  // The table does have this page. The wording differs from the table's own "file does not exist",
  // which shows that the lookup stopped before it.
  EXPECT_EQ(opened(fs_, "/index.html"), "error: file not found");
  EXPECT_EQ(opened(fs_, "/static/app.js"), "local app");
  fs_.CheckLocalFirst = false;
  EXPECT_EQ(opened(fs_, "/app.js"), "error: file not found");
}

TEST_F(StaticFSTest, EmptyFolderIsTheWorkingDirectoryNotTheRoot) {
  // An empty folder joined carelessly would turn "/etc/hostname" into the absolute path; it has to
  // stay below the working directory.
  fs_.StaticFolder = "";
  fs_.SkipVFS = true;
  const std::string cwd = fs::current_path().string();
  fs::current_path(local_.path());
  EXPECT_EQ(opened(fs_, "/pub/app.js"), "local app");
  EXPECT_EQ(opened(fs_, "/etc/hostname"), "error: file not found");
  // The working directory belongs to the whole process, so it is put back for later tests.
  fs::current_path(cwd);
}

TEST_F(StaticFSTest, CorruptEntryIsLoggedAndNotFound) {
  auto logs = util::testing::LogCapture::Install();
  // The bad character stands at byte 1 because the text starts with a line feed at byte 0. The
  // error comes from Open itself, before anything is read.
  EXPECT_EQ(opened(fs_, "/broken.js"), "error: illegal base64 data at input byte 1");
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "illegal base64 data at input byte 1"));
}

TEST_F(StaticFSTest, ServedThroughTheVirtualFileSystem) {
  // Later registrations hide earlier ones; names only the earlier one has
  // still come from it. The registry is never emptied: no other test of
  // this binary may use VFS().
  testing::MemoryTable older;
  older.File("/index.html", "older index").File("/only-older.txt", "older");
  auto first = std::make_shared<StaticFS>();
  // The registered file system keeps a pointer to this local table, which is gone when the test
  // ends; table_ of the fixture goes the same way.
  first->Table = &older.table();
  RegisterFS(first);
  // Registers a copy, which still points to the same table and the same folder on disk.
  RegisterFS(std::make_shared<StaticFS>(fs_));
  EXPECT_EQ(opened(*VFS(), "/index.html"), "embedded index");
  EXPECT_EQ(opened(*VFS(), "/only-older.txt"), "older");
  EXPECT_EQ(opened(*VFS(), "/nothing"), "error: file does not exist");

  // Written after the registration: the folder is consulted at each open, so the new page now wins
  // over the embedded one.
  util::testing::WriteFile(local_.Path("pub/index.html"), "local index");
  httpserver::Handler h = FileServer(VFS());
  struct {
    const char* target;
    int want;
    std::string body;
  } rows[] = {
      {"/", 200, "local index"},
      {"/app.js", 200, "local app"},
      {"/broken.js", 404, std::string(internal::notFoundBanner()) + "\n"},
      {"/assets/", 200, "<pre>\n</pre>\n"},
  };
  for (const auto& row : rows) {
    httpserver::Request r = httpserver::NewRequest("GET", row.target);
    // A fresh recorder for each row keeps the code and body of one answer out of the next.
    httpserver::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code, row.want) << row.target;
    EXPECT_EQ(w.Body, row.body) << row.target;
  }
}

}  // namespace
}  // namespace framework::core::vfs
