/*
 * Tests the path rules with tables first, then the whole connector against a real temporary folder
 * tree. The fixture registers an in-memory store and a fake queue before each test, and its Run
 * method builds a processor, processes one datasource and reads the sent documents back from the
 * queue. Run empties the queue, so a second call in the same test sees only its own documents,
 * whereas order_ goes on growing. Expected counts include folder documents as well as files.
 */
#include "plugins/connectors/local_fs/local_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "framework/core/config/config.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/temp_dir.h"

namespace plugins::connectors::local_fs {
namespace {

namespace kv = framework::core::kv;
namespace queue = framework::core::queue;
namespace testing_util = framework::core::util::testing;
using Level = framework::core::lang::log::Level;

TEST(LocalFsRulesTest, ExtensionSet) {
  const std::set<std::string> set = BuildExtensionSet({"PDF", ".txt"});
  EXPECT_EQ(set, (std::set<std::string>{".pdf", ".txt"}));
  struct Case {
    // "/x.txt/Makefile" shows that a dot in a folder name does not count, and "archive.tar.txt"
    // that the last dot decides.
    const char* path;
    bool want;
  } cases[] = {{"/x/a.pdf", true}, {"/x/B.TXT", true}, {"/x/c.md", false}, {"/x/Makefile", false},
               {"/x.txt/Makefile", false}, {"/x/archive.tar.txt", true}};
  for (const Case& tc : cases) EXPECT_EQ(MatchesExtension(tc.path, set), tc.want) << tc.path;
  EXPECT_TRUE(MatchesExtension("/x/Makefile", {}));
}

TEST(LocalFsRulesTest, DeduplicationAndDescendants) {
  using Paths = std::vector<std::string>;
  // A lone "/data/docs/" keeps its slash because fewer than two paths are returned untouched; with
  // a second path the same text is cleaned. The empty path is cleaned to ".". "/data/doc" and
  // "/data/docs" share only a text prefix, so both stay, in sorted order.
  struct Case {
    Paths in;
    Paths want;
  } cases[] = {
      {{"/data/docs/"}, {"/data/docs/"}},
      {{"/data/docs", "/data/docs/sub"}, {"/data/docs"}},
      {{"/data/docs/", "/data/docs"}, {"/data/docs"}},
      {{"", "/x"}, {".", "/x"}},
      {{"/b", "/a/x", "/a"}, {"/a", "/b"}},
      {{"/data/docs", "/data/doc"}, {"/data/doc", "/data/docs"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(deduplicatePaths(tc.in), tc.want) << ::testing::PrintToString(tc.in);

  // The pair "/x" and "/" checks that an ancestor already ending in a slash gets no second one.
  // "a/b" and "../a" against "." go through RelPath, since the prefix test cannot match there.
  struct Desc {
    const char* path;
    const char* ancestor;
    bool want;
  } desc[] = {{"/data/doc", "/data/docs", false}, {"/data/docs", "/data/doc", false},
              {"/data/docs/a", "/data/docs", true}, {"/data/docs", "/data/docs/", false},
              {"a/b", ".", true},                   {"../a", ".", false},
              {"/x", "/", true}};
  for (const Desc& tc : desc) EXPECT_EQ(isPathDescendant(tc.path, tc.ancestor), tc.want) << tc.path << " " << tc.ancestor;
}

class LocalFsWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store and queue registries are shared by the whole process, so entries left from another
    // test have to go before this fixture registers its own.
    kv::internal::ResetForTest();
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    queue::Register("fake", backend_);
    queue::RegisterDefaultHandler(backend_);
    root_ = dir_.Path("docs");
    Mkdir("docs/a/b");
    Mkdir("docs/e");
    Mkdir("docs/f");
    testing_util::WriteFile(dir_.Path("docs/a/b/c.txt"), "hello");
    testing_util::WriteFile(dir_.Path("docs/a/b/d.md"), "no");
    testing_util::WriteFile(dir_.Path("docs/f/only.md"), "no");
    // Lies beside "docs", not in it, so it can appear in the results only through a link that
    // leads out of the root.
    testing_util::WriteFile(dir_.Path("outside.txt"), "secret");
  }
  void TearDown() override {
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
  }
  void Mkdir(const std::string& rel) { std::filesystem::create_directories(dir_.Path(rel)); }

  // Runs the connector over the settings; the documents sent, by url.
  std::map<std::string, core::Document> Run(const lang::Map& settings) {
    auto cfg = config::NewConfigFrom(lang::Value(settings));
    EXPECT_TRUE(cfg.has_value());
    auto processor = New(*cfg);
    EXPECT_TRUE(processor.has_value());
    auto connector = std::make_shared<core::Connector>();
    auto ds = std::make_shared<core::DataSource>();
    ds->ID = "ds1";
    ds->Name = "docs";
    // Fetch parses its paths and extensions from the datasource's connector settings, so the map
    // has to be placed here; handing it to New alone would not reach the walk.
    ds->Connector.Config = lang::Value(settings);
    auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
    common::SetBasicInfo(ctx.get(), connector, ds);
    EXPECT_EQ((*processor)->Process(ctx.get()), nullptr);
    std::map<std::string, core::Document> out;
    auto q = queue::GetConfigByKey("indexing_documents");
    // If the lookup finds no queue, the loop is skipped and the result is an empty map.
    while (q) {
      // The short timeout is the end condition: once the queue is drained, Pop times out and the
      // loop stops.
      auto r = backend_->Pop(q->ID, lang::Duration::Milliseconds(1));
      if (r.TimedOut) break;
      core::Document doc;
      EXPECT_EQ(framework::core::util::FromJSONBytes(r.Data, doc), nullptr) << r.Data;
      // The returned map is sorted by url, so the order of arrival is kept separately. It is not
      // cleared between runs, so front() is the first document of the first run.
      order_.push_back(doc.URL);
      out[doc.URL] = std::move(doc);
    }
    return out;
  }

  // The marker text keeps a missing parent_path apart from an empty one in a failure message.
  static std::string ParentPath(const core::Document& d) {
    auto v = d.System.GetValue("parent_path");
    return v ? v->AsString() : "<none>";
  }

  testing_util::TempDir dir_{"ruvo_local_fs"};
  std::string root_;
  std::vector<std::string> order_;
  std::shared_ptr<queue::testing::FakeBackend> backend_ = std::make_shared<queue::testing::FakeBackend>("fake");
};

TEST_F(LocalFsWalkTest, MatchingFilesThenTheirFolders) {
  auto docs = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_)})},
                            {"extensions", lang::Value(lang::List{lang::Value("txt")})}});
  const std::string file = root_ + "/a/b/c.txt";
  // One file and three folders: "c.txt", then "a/b", "a" and the root. "d.md" is not admitted, and
  // "e" and "f" hold no .txt file.
  ASSERT_EQ(docs.size(), 4u) << ::testing::PrintToString(order_);
  ASSERT_TRUE(docs.contains(file));
  EXPECT_EQ(order_.front(), file) << "files are sent as they are found, folders after";
  for (const char* folder : {"/a/b", "/a", ""}) ASSERT_TRUE(docs.contains(root_ + folder)) << folder;

  const std::string trimmed = root_.substr(1);
  const core::Document& f = docs[file];
  // The identifier depends only on the datasource's ID and the path, which is why the second run
  // below must produce the same ones.
  EXPECT_EQ(f.ID, framework::core::util::cert::MD5digest("ds1-" + file));
  EXPECT_EQ(f.Type, "file");
  EXPECT_EQ(f.Icon, "file");
  EXPECT_EQ(f.Title, "c.txt");
  EXPECT_EQ(f.Size, 5);
  EXPECT_EQ(f.Categories, (std::vector<std::string>{trimmed, "a", "b"}));
  // The category is the list of categories joined by slashes, with one at each end, and
  // parent_path has the same form.
  EXPECT_EQ(f.Category, "/" + trimmed + "/a/b/");
  EXPECT_EQ(ParentPath(f), "/" + trimmed + "/a/b/");
  EXPECT_TRUE(f.Metadata.at("url_is_raw_content").AsBool());
  EXPECT_TRUE(f.Created.has_value());

  const core::Document& a = docs[root_ + "/a"];
  EXPECT_EQ(a.Type, "folder");
  EXPECT_EQ(a.Icon, "font_filetype-folder");
  EXPECT_EQ(a.Categories, (std::vector<std::string>{trimmed}));
  EXPECT_EQ(a.Category, "/" + trimmed + "/");

  const core::Document& top = docs[root_];
  EXPECT_EQ(top.Title, trimmed);
  EXPECT_TRUE(top.Categories.empty());
  // The root has no categories, so Save puts its parent directory here. Save replaces Category
  // alone, which is why parent_path is still "/".
  EXPECT_EQ(top.Category, dir_.path());
  EXPECT_EQ(ParentPath(top), "/");

  // A second run sends the same identifiers again.
  std::map<std::string, core::Document> again = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_)})},
                                                           {"extensions", lang::Value(lang::List{lang::Value("txt")})}});
  ASSERT_EQ(again.size(), 4u);
  for (auto& [url, doc] : again) EXPECT_EQ(doc.ID, docs[url].ID) << url;
}

TEST_F(LocalFsWalkTest, NoMatchingFileNoFolderAndEveryFileWithoutExtensions) {
  auto none = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_)})},
                            {"extensions", lang::Value(lang::List{lang::Value("pdf")})}});
  // Not even the root is sent: it is marked only when a file below it matches.
  EXPECT_TRUE(none.empty());
  // A root written with a trailing "/" still gets its folder document.
  auto all = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_ + "/")})}});
  // Child paths are cleaned when joined, so no double slash appears, while the root's own url
  // keeps the slash it was configured with.
  EXPECT_TRUE(all.contains(root_ + "/f/only.md"));
  EXPECT_TRUE(all.contains(root_ + "/f"));
  EXPECT_TRUE(all.contains(root_ + "/"));
  EXPECT_FALSE(all.contains(root_ + "/e")) << "an empty folder is not sent";
  // Three files, "c.txt", "d.md" and "only.md", plus the four folders "a", "a/b", "f" and the
  // root.
  EXPECT_EQ(all.size(), 7u) << ::testing::PrintToString(order_);
}

TEST_F(LocalFsWalkTest, LinksAreNeverFollowedOutOfTheTree) {
  // The three links cover the three outcomes: "leak.txt" resolves outside the root, "alias.txt" to
  // a file inside it, and "up" to the folder above, which would lead back into "docs" if it were
  // followed.
  ASSERT_EQ(::symlink(dir_.Path("outside.txt").c_str(), dir_.Path("docs/a/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("docs/a/b/c.txt").c_str(), dir_.Path("docs/a/alias.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_.Path("docs/up").c_str()), 0);
  auto logs = testing_util::LogCapture::Install();
  auto docs = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_)})},
                            {"extensions", lang::Value(lang::List{lang::Value("txt")})}});
  EXPECT_FALSE(docs.contains(root_ + "/a/leak.txt"));
  EXPECT_TRUE(docs.contains(root_ + "/a/alias.txt"));
  for (const auto& [url, doc] : docs) EXPECT_FALSE(url.starts_with(root_ + "/up")) << url;
  EXPECT_TRUE(logs->HasPrefix(Level::Warn, "[local_fs connector] Skipping symbolic link \"" + root_ + "/a/leak.txt\""));
}

TEST_F(LocalFsWalkTest, OnlyRegularFilesAreDocuments) {
  // The pipe's name carries an admitted extension, so only the check of the file type can keep it
  // out.
  ASSERT_EQ(::mkfifo(dir_.Path("docs/a/pipe.txt").c_str(), 0600), 0);
  auto docs = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_)})},
                            {"extensions", lang::Value(lang::List{lang::Value("txt")})}});
  EXPECT_FALSE(docs.contains(root_ + "/a/pipe.txt"));
  EXPECT_EQ(docs.size(), 4u);
  // A root that is neither a folder nor a regular file yields nothing.
  EXPECT_TRUE(Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value("/dev/null")})}}).empty());
  // A root that is a single file is that file's document.
  auto one = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_ + "/a/b/c.txt")})}});
  // Only the file is sent: no folder was read, so there is none to send, although the folders
  // above the file were marked.
  EXPECT_EQ(one.size(), 1u);
}

TEST_F(LocalFsWalkTest, AnUnreachablePathIsLoggedAndTheNextIsScanned) {
  auto logs = testing_util::LogCapture::Install();
  const std::string missing = dir_.Path("missing");
  auto docs = Run(lang::Map{{"paths", lang::Value(lang::List{lang::Value(missing), lang::Value(root_ + "/a")})},
                            {"extensions", lang::Value(lang::List{lang::Value("txt")})}});
  // With "a" as the root the documents are "c.txt", "a/b" and "a"; the missing path adds none.
  EXPECT_EQ(docs.size(), 3u) << ::testing::PrintToString(order_);
  // Only the start of the message is compared, because the system's own error text follows the
  // path.
  EXPECT_TRUE(logs->HasPrefix(Level::Error, "[local_fs connector] Error walking the path \"" + missing +
                                                "\" for data source [docs]: lstat " + missing));
}

}  // namespace
}  // namespace plugins::connectors::local_fs
