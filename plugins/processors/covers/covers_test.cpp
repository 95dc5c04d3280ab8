/*
 * Runs both cover processors as the pipeline would, from a JSON configuration and encoded messages
 * to the messages that come out. The fixture registers a local_fs datasource rooted in a temporary
 * directory, so documents can point at files written there, while attachment bytes are put into
 * the key-value bucket. The tests then decode the resulting messages, follow the picture
 * references back into that bucket and check the stored images. Messages that should not change
 * are compared as whole strings.
 */
#include "plugins/processors/covers/covers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "plugins/processors/covers/covers_test_support.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/fileproc/image_part.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::covers {
namespace {

namespace kv = framework::core::kv;
using testing::Bands;
using testing::PaintImage;

class CoverProcessorTest : public ::testing::Test {
 protected:
  CoverProcessorTest() : root_(*ScopedTempDir::Create("covers-root-*")) {
    Register();
    core::DataSource ds;
    ds.ID = "fs";
    ds.Connector.ConnectorID = "local_fs";
    // The datasource's paths list holds the temporary root, the directory in which Put creates the
    // files that the documents refer to.
    ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_.Path())})}});
    stage_.PutDatasource(ds);
  }

  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = root_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Type "file" and source "fs" are what makes the document processor accept the record. Tests for
  // skipped records start from this and change one of the two.
  static core::Document FileDoc(const std::string& id, const std::string& url) {
    core::Document d;
    d.ID = id;
    d.Title = std::filesystem::path(url).filename().string();
    d.Type = "file";
    d.Source.ID = "fs";
    d.URL = url;
    return d;
  }

  // The messages after one run of the processor built from `name` and `json`.
  std::vector<std::string> Run(std::string_view name, const std::string& json, const std::vector<std::string>& in) {
    auto cfg = config::NewConfigFrom(*lang::json::Parse(json));
    auto p = name == kDocumentProcessorName ? New(*cfg) : NewAttachmentProcessor(*cfg);
    EXPECT_TRUE(p) << (p ? "" : p.error().Error());
    auto ctx = processors::testing::RunContext(in);
    EXPECT_EQ((*p)->Process(ctx.get()), nullptr);
    return processors::testing::DataOf(ctx.get());
  }

  // Cuts the 13 characters of the scheme off to get the key. A failed lookup and an absent key
  // both come back as an empty string, so a missing picture shows up in the caller's check of the
  // image.
  std::string Blob(const std::string& ref) {
    EXPECT_TRUE(ref.starts_with("attachment://")) << ref;
    auto got = kv::GetValue("file_attachments", ref.substr(std::string_view("attachment://").size()));
    return got && *got ? **got : "";
  }

  processors::testing::Stage stage_;
  ScopedTempDir root_;
};

TEST_F(CoverProcessorTest, AnImageDocumentGetsCoverAndThumbnailUnderStableIDs) {
  const std::string url = Put("bands.png", PaintImage(2000, 1000, Bands, ".png"));
  // Both runs start from a fresh document without references, so each one changes it and sends it
  // to the queue. The expected identifiers are the same in both runs, which is what lets the
  // second upload replace the first.
  for (int run = 0; run < 2; ++run) {  // a re-crawl replaces the pictures
    auto out = Run(kDocumentProcessorName, R"({"output_queue":{"name":"covered"}})",
                   {*lang::json::Encode(FileDoc("d1", url))});
    core::Document doc;
    ASSERT_EQ(lang::json::Decode(out.at(0), doc), nullptr);
    EXPECT_EQ(doc.Cover, "attachment://" + PictureID("d1", "cover")) << run;
    EXPECT_EQ(doc.Thumbnail, "attachment://" + PictureID("d1", "thumbnail")) << run;
    EXPECT_EQ(*fileproc::ImageSize(Blob(doc.Cover)), (std::pair<int, int>(320, 180))) << run;
    EXPECT_EQ(*fileproc::ImageSize(Blob(doc.Thumbnail)), (std::pair<int, int>(640, 320))) << run;
    // One message is queued per run: one after the first, two after the second.
    EXPECT_EQ(stage_.queue->Bodies("covered").size(), static_cast<size_t>(run + 1));
  }
  EXPECT_NE(PictureID("d1", "cover"), PictureID("d1", "thumbnail"));
  // An MD5 digest has 16 bytes, hence 32 hexadecimal digits.
  EXPECT_EQ(PictureID("d1", "cover").size(), 32u);
}

TEST_F(CoverProcessorTest, AFailedCoverStepKeepsTheEarlierPictures) {
  // A .txt file downloads normally but has no cover, so the run fails at generation, after the
  // download and before either field is set.
  core::Document doc = FileDoc("d2", Put("notes.txt", "plain text"));
  doc.Cover = "attachment://old-cover";
  doc.Thumbnail = "attachment://old-thumbnail";
  auto out = Run(kDocumentProcessorName, "{}", {*lang::json::Encode(doc)});
  core::Document got;
  ASSERT_EQ(lang::json::Decode(out.at(0), got), nullptr);
  EXPECT_EQ(got.Cover, "attachment://old-cover");
  EXPECT_EQ(got.Thumbnail, "attachment://old-thumbnail");
}

// Both records point at a valid picture, so the connector of the one and the type of the other are
// the sole reasons to skip them. The output must equal the input byte for byte, so not even a
// re-encoding is allowed.
TEST_F(CoverProcessorTest, DocumentsOfOtherConnectorsOrTypesPassUnchanged) {
  stage_.PutDatasource("gh", "github");
  core::Document other = FileDoc("d3", Put("a.png", PaintImage(10, 10, Bands, ".png")));
  other.Source.ID = "gh";
  core::Document folder = FileDoc("d4", other.URL);
  folder.Type = "folder";
  const std::vector<std::string> in = {*lang::json::Encode(other), *lang::json::Encode(folder)};
  EXPECT_EQ(Run(kDocumentProcessorName, "{}", in), in);
}

TEST_F(CoverProcessorTest, AnAttachmentGetsPicturesInItsMetadata) {
  ASSERT_EQ(kv::AddValue("file_attachments", "att1", PaintImage(2000, 1000, Bands, ".png")), nullptr);
  ASSERT_EQ(kv::AddValue("file_attachments", "att2", "plain text"), nullptr);
  // In order: an image whose name has path parts, a text file that already has a cover, a deleted
  // attachment, one without stored bytes, and a message that is not JSON. None of them may fail
  // the run.
  const std::vector<std::string> in = {
      R"({"id":"att1","name":"../photos/bands.png"})",
      R"({"id":"att2","name":"notes.txt","metadata":{"cover":"attachment://kept"}})",
      R"({"id":"att3","name":"gone.png","deleted":true})",
      R"({"id":"missing","name":"x.png"})",
      "not json",
  };
  // The empty message_field must fall back to "messages". Otherwise the processor would not find
  // its input and the first attachment would get no pictures.
  auto out = Run(kAttachmentProcessorName, R"({"message_field":""})", in);
  ASSERT_EQ(out.size(), in.size());
  core::Attachment att;
  ASSERT_EQ(lang::json::Decode(out[0], att), nullptr);
  ASSERT_TRUE(att.Metadata.contains("cover"));
  ASSERT_TRUE(att.Metadata.contains("thumbnail"));
  EXPECT_EQ(att.Metadata["cover"].AsString(), "attachment://" + PictureID("att1", "cover"));
  EXPECT_EQ(*fileproc::ImageSize(Blob(att.Metadata["cover"].AsString())), (std::pair<int, int>(320, 180)));
  EXPECT_EQ(*fileproc::ImageSize(Blob(att.Metadata["thumbnail"].AsString())), (std::pair<int, int>(640, 320)));
  core::Attachment text;
  ASSERT_EQ(lang::json::Decode(out[1], text), nullptr);
  // The text attachment keeps its earlier cover because generation fails before the metadata is
  // written, and no thumbnail entry appears.
  EXPECT_EQ(text.Metadata["cover"].AsString(), "attachment://kept");
  EXPECT_FALSE(text.Metadata.contains("thumbnail"));
  // The deleted, missing and malformed messages must come through exactly as they went in.
  for (size_t i = 2; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]) << i;
}

TEST_F(CoverProcessorTest, AShutdownStopsTheAttachmentRun) {
  // The shutdown comes before Process. The attachment has no stored bytes here, which by itself is
  // no error, as the "missing" message above shows, so the error checked below stems from the
  // shutdown.
  stage_.ShutDown();
  auto cfg = config::NewConfigFrom(lang::Value(lang::Map{}));
  auto p = NewAttachmentProcessor(*cfg);
  ASSERT_TRUE(p);
  auto ctx = processors::testing::RunContext({R"({"id":"att1","name":"a.png"})"});
  lang::error err = (*p)->Process(ctx.get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "shutting down");
}

}  // namespace
}  // namespace plugins::processors::covers
