/*
 * Runs the file_metadata processor on real files in a temporary folder and checks the messages,
 * the output queue and the log lines it leaves behind. Each test writes its files, wraps their
 * paths in documents, encodes these as JSON messages and hands them to a processor built from a
 * small configuration. The fixture supplies two datasources, one of connector local_fs over the
 * temporary folder and one of connector github, so a document's source decides whether its file is
 * fetched. Where a document must stay as it was, the returned messages are compared with the input
 * as whole strings.
 */
#include "plugins/processors/file_metadata/file_metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/testing/log_capture.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/file_metadata/file_metadata_test_support.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::file_metadata {
namespace {

using framework::core::lang::log::Level;
using testing::Paint;
using testing::Pixel;

class FileMetadataProcessorTest : public ::testing::Test {
 protected:
  FileMetadataProcessorTest() : root_(*ScopedTempDir::Create("file-metadata-root-*")) {
    Register();
    core::DataSource ds;
    ds.ID = "fs";
    ds.Connector.ConnectorID = "local_fs";
    ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_.Path())})}});
    stage_.PutDatasource(ds);
    // The source "deleted" used further down is left out here, so looking up its connector fails.
    stage_.PutDatasource("gh", "github");
  }

  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = root_.Path() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode keeps newline bytes inside a picture from
    // being translated.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static core::Document FileDoc(const std::string& id, const std::string& url) {
    core::Document d;
    d.ID = id;
    // The title is the last element of the path, which is why the expected log lines name a
    // document as [red.png/other], title first and then ID.
    d.Title = std::filesystem::path(url).filename().string();
    d.Type = "file";
    d.Source.ID = "fs";
    d.URL = url;
    return d;
  }

  // The messages after one run of a processor built from `json`.
  std::vector<std::string> Run(const std::string& json, const std::vector<std::string>& in) {
    auto cfg = config::NewConfigFrom(*lang::json::Parse(json));
    auto p = New(*cfg);
    // EXPECT is used because the fatal ASSERT macros only work in functions that return void. The
    // conditional keeps error() from being called on a success.
    EXPECT_TRUE(p) << (p ? "" : p.error().Error());
    auto ctx = processors::testing::RunContext(in);
    // Process has to succeed here, so a test that expects it to fail must build and run the
    // processor itself, as ShutdownStopsTheRun does.
    EXPECT_EQ((*p)->Process(ctx.get()), nullptr);
    return processors::testing::DataOf(ctx.get());
  }

  static core::Document Decode(const std::string& json) {
    core::Document d;
    EXPECT_EQ(lang::json::Decode(json, d), nullptr) << json;
    return d;
  }

  processors::testing::Stage stage_;
  ScopedTempDir root_;
};

std::string Png(int w, int h, const std::function<Pixel(int, int)>& paint) {
  return testing::Encode(Paint(w, h, paint), ".png");
}

TEST_F(FileMetadataProcessorTest, ImagesGetSizeAndColours) {
  // Colours come from the centre half of each side. For stripes.png that is rows 30 to 89, of
  // which 36 are red and 24 blue, hence red first. For the orange picture it is columns 50 to 149:
  // 20 white, 60 of one orange and 20 of a darker one, reported as a single "orange" without
  // white. huge.png claims 200 million pixels, above the limit of 100 million, so it gets its size
  // but no colours.
  struct {
    const char* name;
    std::string bytes;
    int width, height;
    std::string colors;  // JSON; empty: no "colors"
  } cases[] = {
      {"red.png", Png(200, 100, [](int, int) { return Pixel{255, 0, 0}; }), 200, 100, R"(["red"])"},
      {"white.png", Png(120, 90, [](int, int) { return Pixel{255, 255, 255}; }), 120, 90, ""},
      {"stripes.png", Png(160, 120, [](int, int y) { return y % 20 < 12 ? Pixel{255, 0, 0} : Pixel{0, 0, 255}; }),
       160, 120, R"(["red","blue"])"},
      {"orange-and-white.PNG",
       Png(200, 100, [](int x, int) { return x < 70 ? Pixel{255, 255, 255} : x < 130 ? Pixel{255, 165, 0} : Pixel{255, 140, 0}; }),
       200, 100, R"(["orange"])"},
      {"huge.png", testing::PNGHeaderOnly(20000, 10000), 20000, 10000, ""},
  };
  for (const auto& c : cases) {
    auto out = Run(R"({"output_queue":{"name":"described"}})", {*lang::json::Encode(FileDoc("d1", Put(c.name, c.bytes)))});
    core::Document doc = Decode(out.at(0));
    ASSERT_TRUE(doc.Metadata.contains("width")) << c.name;
    // Comparing the encoded JSON also checks the kind of the value: a width stored as text would
    // come out in quotes.
    EXPECT_EQ(*lang::json::Encode(doc.Metadata["width"]), std::to_string(c.width)) << c.name;
    EXPECT_EQ(*lang::json::Encode(doc.Metadata["height"]), std::to_string(c.height)) << c.name;
    if (c.colors.empty()) {
      EXPECT_FALSE(doc.Metadata.contains("colors")) << c.name;
    } else {
      ASSERT_TRUE(doc.Metadata.contains("colors")) << c.name;
      EXPECT_EQ(*lang::json::Encode(doc.Metadata["colors"]), c.colors) << c.name;
    }
  }
  // Every pass of the loop pushes to the same queue, so the count also covers the pictures that
  // got no colours.
  EXPECT_EQ(stage_.queue->Bodies("described").size(), std::size(cases));
}

TEST_F(FileMetadataProcessorTest, FilesThatAreNoReadableImagePassWithoutTheFields) {
  auto logs = framework::core::util::testing::LogCapture::Install();
  core::Document svg = FileDoc("svg", Put("drawing.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)"));
  svg.Metadata["kept"] = lang::Value("yes");
  // The first bytes are those of a JPEG, so the file passes for one until it is decoded. The space
  // after \xE0 also ends that hex escape.
  core::Document damaged = FileDoc("bad", Put("photo.jpg", "\xFF\xD8\xFF\xE0 not really a jpeg"));
  core::Document pdf = FileDoc("pdf", Put("report.pdf", "%PDF-1.4"));
  const std::vector<std::string> in = {*lang::json::Encode(svg), *lang::json::Encode(damaged), *lang::json::Encode(pdf)};
  auto out = Run(R"({"output_queue":{"name":"described"}})", in);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < out.size(); ++i) {
    core::Document doc = Decode(out[i]);
    for (const char* key : {"colors", "width", "height"}) EXPECT_FALSE(doc.Metadata.contains(key)) << i << key;
  }
  // The svg document went in first, so out[0] is the one that carries the earlier metadata.
  EXPECT_EQ(Decode(out[0]).Metadata["kept"].AsString(), "yes");
  // Handled all the same: pushed at once, in input order.
  EXPECT_EQ(stage_.queue->Bodies("described"), out);
  EXPECT_TRUE(logs->HasPrefix(Level::Warn, "processor [file_metadata] failed to load image [photo.jpg/bad]: "
                                           "failed to decode image: "));
}

TEST_F(FileMetadataProcessorTest, OtherDocumentsAreNotDownloaded) {
  auto logs = framework::core::util::testing::LogCapture::Install();
  // The level is shared by the whole process, so it is remembered here and put back after the run.
  // Without Debug, the check that no download was logged would pass whatever the processor did.
  const Level before = lang::log::GetLevel();
  lang::log::SetLevel(Level::Debug);
  const std::string url = Put("red.png", Png(20, 20, [](int, int) { return Pixel{255, 0, 0}; }));
  // All three documents point at a readable PNG, so only their type or source can keep it from
  // being fetched: a folder, a github source and a source that does not exist.
  core::Document folder = FileDoc("folder", url);
  folder.Type = "folder";
  core::Document other = FileDoc("other", url);
  other.Source.ID = "gh";
  core::Document orphan = FileDoc("orphan", url);
  orphan.Source.ID = "deleted";
  const std::vector<std::string> in = {*lang::json::Encode(folder), *lang::json::Encode(other),
                                       *lang::json::Encode(orphan)};
  EXPECT_EQ(Run("{}", in), in);
  lang::log::SetLevel(before);
  EXPECT_FALSE(logs->HasPrefix(Level::Debug, "processor [file_metadata] file downloaded to "));
  EXPECT_TRUE(logs->HasPrefix(Level::Debug, "processor [file_metadata] skipping document [red.png/other]: "
                                            "not a supported file connector [github]"));
  EXPECT_TRUE(logs->HasPrefix(Level::Warn, "processor [file_metadata] failed to get connector ID for document "
                                           "[orphan]: "));
}

TEST_F(FileMetadataProcessorTest, AFailedDownloadLeavesTheMessage) {
  auto logs = framework::core::util::testing::LogCapture::Install();
  // The first path lies in the configured folder but was never written; the second lies outside
  // that folder. Both must end in a logged download error while the run itself succeeds.
  const std::vector<std::string> in = {*lang::json::Encode(FileDoc("gone", root_.Path() + "/gone.png")),
                                       *lang::json::Encode(FileDoc("outside", "/etc/hostname"))};
  EXPECT_EQ(Run("{}", in), in);
  EXPECT_TRUE(logs->HasPrefix(Level::Error, "processor [file_metadata] failed to process [gone.png/gone]: "
                                            "failed to download file: "));
  EXPECT_TRUE(logs->HasPrefix(Level::Error, "processor [file_metadata] failed to process [hostname/outside]: "
                                            "failed to download file: "));
}

TEST_F(FileMetadataProcessorTest, ShutdownStopsTheRun) {
  // Shutdown comes before the processor is even built: New still succeeds, and it is Process that
  // reports the error and leaves the message as it was.
  stage_.ShutDown();
  auto cfg = config::NewConfigFrom(lang::Value(lang::Map{}));
  auto p = New(*cfg);
  ASSERT_TRUE(p);
  const std::string doc = *lang::json::Encode(FileDoc("d1", Put("a.png", Png(10, 10, [](int, int) { return Pixel{}; }))));
  auto ctx = processors::testing::RunContext({doc});
  lang::error err = (*p)->Process(ctx.get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "shutting down");
  EXPECT_EQ(processors::testing::DataOf(ctx.get()), std::vector<std::string>{doc});
}

TEST_F(FileMetadataProcessorTest, AnEntryThatDoesNotUnpackIsRefused) {
  // A list cannot be unpacked into message_field, so New returns an error instead of a processor.
  auto cfg = config::NewConfigFrom(lang::Value(lang::Map{{"message_field", lang::Value(lang::List{})}}));
  EXPECT_FALSE(New(*cfg));
}

}  // namespace
}  // namespace plugins::processors::file_metadata
