/*
 * Tests the helpers the processors share: language tags, think-block removal, temporary
 * directories, datasource look-ups and the copying of attachment bytes to disk. The first groups
 * are mostly plain input and output tables. The look-up tests work on a stage with a store that
 * records its calls and can be told to fail, which lets them check how often it is searched as
 * well as what is returned. Several tests change shared state step by step, so the order of their
 * statements matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/llm_lang.h"
#include "plugins/processors/lookups.h"
#include "plugins/processors/temp_dir.h"
#include "plugins/processors/think_block.h"
#include "modules/common/lookups.h"

namespace plugins::processors {
namespace {

namespace fs = std::filesystem;
namespace kv = framework::core::kv;
namespace ftesting = framework::core::util::testing;
using framework::core::lang::log::Level;

// Case is fixed per subtag (zh-hant-tw becomes zh-Hant-TW), an underscore counts as a hyphen, and
// a bare language such as "fr" gains no region. Empty, malformed and purely numeric input all give
// en-US.
TEST(LLMLangTest, TagsAreCanonicalAndAnythingElseIsEnUS) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "en-US"},           {"zh-cn", "zh-CN"},       {"ZH-cn", "zh-CN"},     {"en_us", "en-US"},
      {"pt-br", "pt-BR"},      {"zh-hant-tw", "zh-Hant-TW"}, {"fr", "fr"},       {"not a tag!", "en-US"},
      {"en--US", "en-US"},     {"12", "en-US"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateAndNormalizeLLMLang("p", c.in), c.want) << c.in;
}

TEST(LLMLangTest, AnInvalidTagIsNamedInTheWarning) {
  auto logs = ftesting::LogCapture::Install();
  EXPECT_EQ(ValidateAndNormalizeLLMLang("document_summarization", "not a tag!"), "en-US");
  EXPECT_TRUE(logs->Contains(Level::Warn,
                             "Processor [document_summarization]: invalid llm_generation_lang \"not a tag!\", falling "
                             "back to en-US: language: tag is not well-formed"));
}

// The order of the checks matters: the first needs the application settings still unset. The
// fallback value is normalised too, so "de-de" comes back as "de-DE".
TEST(LLMLangTest, AnEmptySettingFallsBackToTheApplicationLanguage) {
  testing::Stage stage;
  EXPECT_EQ(ResolveLLMGenerationLang("p", ""), "en-US") << "no settings at all";
  core::Config settings;
  settings.DocumentProcessing.emplace();
  settings.DocumentProcessing->LLMGenerationLanguage = "de-de";
  modules::common::SetAppConfig(settings);
  EXPECT_EQ(ResolveLLMGenerationLang("p", ""), "de-DE");
  EXPECT_EQ(ResolveLLMGenerationLang("p", "ja"), "ja") << "the processor's own setting wins";
}

// A block ends at the first closing tag after it opens, so a second closing tag stays as text.
// Spaces next to a block are kept: "kept" followed by " end" gives "kept end". An opening tag that
// is never closed removes nothing, so a truncated answer keeps its text.
TEST(ThinkBlockTest, BlocksGoAndTheTextAroundThemStays) {
  struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"multi-line block first", "<think>\nstep one\nstep two\n</think>The summary.", "The summary."},
      {"two blocks", "<think>a</think>kept<think>b\nc</think> end", "kept end"},
      {"nearest closing tag", "<think>x</think>mid</think>", "mid</think>"},
      {"unclosed block stays", "<think>no end", "<think>no end"},
      {"no block", "plain", "plain"},
  };
  ThinkBlockRemover remover;
  for (const auto& c : cases) EXPECT_EQ(remover.Remove(c.in), c.want) << c.name;
}

TEST(ScopedTempDirTest, PrivateDirectoryRemovedWithItsContentButNotWhatLinksPointTo) {
  ftesting::TempDir root("ruvo_tmp_root");
  // Redirects the system's temporary directory into the test's own root, so that the parent path
  // can be compared below.
  ftesting::ScopedEnv tmp("TMPDIR", root.path().c_str());
  ftesting::WriteFile(root.Path("outside"), "keep");
  // Declared outside the block because the path is checked again after the directory's owner is
  // gone.
  std::string path;
  {
    auto dir = ScopedTempDir::Create("ruvo-text-extraction-*");
    ASSERT_TRUE(dir) << dir.error().Error();
    path = dir->Path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(root.path()));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("ruvo-text-extraction-"));
    EXPECT_GT(fs::path(path).filename().string().size(), std::string("ruvo-text-extraction-").size());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns together with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(path + "/a/b");
    ftesting::WriteFile(path + "/a/b/file", "x");
    fs::create_symlink(root.Path("outside"), path + "/link");
    // Both objects are destroyed at the end of the block, but only the new owner still has a path
    // to remove.
    ScopedTempDir moved = std::move(*dir);
    EXPECT_TRUE(fs::exists(path)) << "a move keeps the directory";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ftesting::ReadFile(root.Path("outside")), "keep");
  EXPECT_FALSE(ScopedTempDir::Create("../escape-*")) << "a pattern may not name another directory";
}

class LookupsTest : public ::testing::Test {
 protected:
  testing::Stage stage_;
};

// The want column holds the connector or the error text, depending on ok. "ds2" exists without a
// connector and "gone" was never stored, so the two failures come from different steps of the
// look-up.
TEST_F(LookupsTest, DatasourceAndConnectorOfADocument) {
  stage_.PutDatasource("ds1", "s3");
  stage_.PutDatasource("ds2", "");
  struct {
    const char* name;
    const char* source;
    const char* want;  // connector, or the error text
    bool ok;
  } cases[] = {
      {"found", "ds1", "s3", true},
      {"no datasource id", "", "document has no datasource ID", false},
      {"deleted datasource", "gone", "expected exactly 1 datasource, got 0", false},
      {"no connector", "ds2", "datasource has no connector ID", false},
  };
  for (const auto& c : cases) {
    core::Document doc;
    doc.Source.ID = c.source;
    auto got = GetConnectorID(doc);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error().Error(), c.want) << c.name;
  }
}

TEST_F(LookupsTest, ASearchFailureIsWrapped) {
  stage_.store->FailNext("search", lang::NewError("engine down"));
  core::Document doc;
  doc.Source.ID = "ds1";
  auto got = GetDatasource(doc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error(), "failed to get datasource: engine down");
}

// Every document of a datasource looks it up: the engine is asked once per
// lifetime of the shared entry, and again after an update clears it.
TEST_F(LookupsTest, ADatasourceIsSearchedOncePerLifetimeAndAgainAfterAnUpdate) {
  // Installed before the first look-up so that the entry's age follows this clock; time then moves
  // only through Advance.
  framework::core::lang::FakeClock clock(framework::core::lang::Time(std::chrono::seconds(1'700'000'000)));
  stage_.PutDatasource("ds1", "s3");
  core::Document doc;
  doc.Source.ID = "ds1";
  // Counts every search since the test began, so the expected numbers in the steps are running
  // totals, not searches per step.
  auto searches = [&] {
    auto calls = stage_.store->Calls();
    return std::count(calls.begin(), calls.end(), "search");
  };
  // The steps build on each other and cannot be reordered. The store changes to "local_fs" in the
  // third, but the cached "s3" is returned until the fourth clears the entry and causes search 2.
  // The last puts "s3" back and moves the clock one second past the 30 minutes, which causes
  // search 3.
  struct {
    const char* name;
    std::function<void()> before;
    const char* wantConnector;
    long wantSearches;
  } steps[] = {
      {"first look-up searches", [] {}, "s3", 1},
      {"second look-up is served from the cache", [] {}, "s3", 1},
      {"a change the API has not announced is not seen yet", [&] { stage_.PutDatasource("ds1", "local_fs"); }, "s3", 1},
      {"an update clears the entry", [] { modules::common::ClearDatasourceCache("ds1"); }, "local_fs", 2},
      {"cached again", [] {}, "local_fs", 2},
      {"past its 30 minutes the store is asked again",
       [&] {
         stage_.PutDatasource("ds1", "s3");
         clock.Advance(framework::core::lang::Duration::Minutes(30) + framework::core::lang::Duration::Seconds(1));
       },
       "s3", 3},
  };
  for (const auto& step : steps) {
    step.before();
    auto got = GetConnectorID(doc);
    ASSERT_TRUE(got) << step.name << ": " << got.error().Error();
    EXPECT_EQ(*got, step.wantConnector) << step.name;
    EXPECT_EQ(searches(), step.wantSearches) << step.name;
  }
}

// Had the failure been cached, the second call would return it again instead of finding the
// datasource stored in between.
TEST_F(LookupsTest, AFailedLookUpIsNotCached) {
  stage_.store->FailNext("search", lang::NewError("engine down"));
  core::Document doc;
  doc.Source.ID = "ds1";
  ASSERT_FALSE(GetDatasource(doc));
  stage_.PutDatasource("ds1", "s3");
  auto again = GetConnectorID(doc);
  ASSERT_TRUE(again) << again.error().Error();
  EXPECT_EQ(*again, "s3");
}

// Only the "file_attachments" bucket is mirrored. A key that would lead out of the blob directory
// is still stored and readable, but no file is written for it, neither inside nor in the parent
// directory.
TEST(BlobMirrorTest, AttachmentBytesAreAlsoWrittenToTheBlobDirectory) {
  ftesting::TempDir blobs("ruvo_blobs");
  testing::Stage stage(blobs.path());
  ASSERT_FALSE(kv::AddValue("file_attachments", "att1", std::string("\x00bytes", 6)));
  ASSERT_FALSE(kv::AddValue("file_attachments", "../escape", "x"));
  ASSERT_FALSE(kv::AddValue("other_bucket", "att2", "y"));
  EXPECT_EQ(ftesting::ReadFile(blobs.Path("att1")), std::string("\x00bytes", 6));
  EXPECT_EQ(**kv::GetValue("file_attachments", "../escape"), "x") << "stored all the same";
  EXPECT_FALSE(fs::exists(fs::path(blobs.path()).parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(blobs.Path("att2")));
}

}  // namespace
}  // namespace plugins::processors
