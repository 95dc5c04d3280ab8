/*
 * Exercises the typing of documents by file name at two levels: the table lookups called directly,
 * and the processor run over JSON-encoded documents in a message. The fixture puts three
 * datasources on a stage and builds a processor from an empty configuration; its helpers make a
 * document, send it through one run and read its metadata back. The cases pin down which fields
 * are filled, which are kept and which documents leave a run byte for byte as they came. Tests
 * that depend on configuration build a processor of their own.
 */
#include "plugins/processors/file_type_detection/file_type_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "modules/attachment/mime.h"
#include "plugins/processors/enrich_test_support.h"

namespace plugins::processors::file_type_detection {
namespace {

using framework::core::lang::log::Level;

TEST(FileTypeTablesTest, ExtensionToClassAndCategory) {
  // The case of the extension does not matter, and older formats share the type of the newer one:
  // "x.doc" is docx, "x.XLS" is xlsx. In "dir.v2/README" the only dot belongs to the directory, so
  // the lookup must not take "v2/README" for an extension.
  struct {
    const char* title;
    const char* contentType;
    const char* category;
  } cases[] = {
      {"Report.PDF", "pdf", "doc"},   {"notes.md", "markdown", "doc"},   {"a.markdown", "markdown", "doc"},
      {"x.doc", "docx", "doc"},       {"x.pptx", "pptx", "doc"},         {"x.XLS", "xlsx", "doc"},
      {"pic.svg", "image", "image"},  {"favicon.ico", "image", "image"}, {"scan.TIFF", "image", "image"},
      {"clip.webm", "video", "video"}, {"movie.m4v", "video", "video"},  {"archive.zip", "", ""},
      {"README", "", ""},             {"dir.v2/README", "", ""},         {"", "", ""},
  };
  for (const auto& c : cases) {
    DetectedTypes got = detectFileTypes(c.title);
    EXPECT_EQ(got.ContentType, c.contentType) << c.title;
    // The category comes from the type just computed, so an unknown file such as "archive.zip"
    // also checks that an empty type has an empty category.
    EXPECT_EQ(categorizeContentType(got.ContentType), c.category) << c.title;
  }
  EXPECT_EQ(detectFileTypes("Report.PDF").MimeType, "application/pdf");
  EXPECT_EQ(detectFileTypes("README").MimeType, "");
}

// A file is typed as an upload of the same name is: the program's own entries
// (types the machine's lists lack or name otherwise) come before the machine's.
TEST(FileTypeTablesTest, MimeTypeAsAnUploadOfTheSameName) {
  // Whole strings are compared: the charset parameter is part of the expected value for
  // "page.html", while "notes.md" and "table.csv" must come without one.
  struct {
    const char* title;
    const char* mime;
  } cases[] = {
      {"notes.md", "text/markdown"},
      {"photo.HEIC", "image/heic"},
      {"clip.mov", "video/quicktime"},
      {"dir.v2/sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"table.csv", "text/csv"},
      {"page.html", "text/html; charset=utf-8"},
      {"dir.v2/README", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectFileTypes(c.title).MimeType, c.mime) << c.title;
  }
}

TEST(FileTypeTablesTest, OnlyNonEmptyTextCountsAsPresent) {
  // The number 3 is present but is not text, so it counts as empty and reads as "", not as "3".
  core::JSONObject m{{"text", lang::Value("pdf")}, {"empty", lang::Value("")}, {"number", lang::Value(int64_t{3})}};
  EXPECT_FALSE(isMetadataEmpty(m, "text"));
  for (const char* key : {"empty", "number", "missing"}) EXPECT_TRUE(isMetadataEmpty(m, key)) << key;
  EXPECT_EQ(getStringFromMetadata(m, "number"), "");
}

// Offers one datasource for each of the connectors s3, local_fs and github, so a test picks the
// connector through the datasource id alone. An id that was not put on the stage, such as "gone",
// stands for a deleted datasource.
class FileTypeDetectionTest : public ::testing::Test {
 protected:
  FileTypeDetectionTest() {
    Register();
    stage_.PutDatasource("s3ds", "s3");
    stage_.PutDatasource("fsds", "local_fs");
    stage_.PutDatasource("gh", "github");
    auto cfg = framework::core::config::NewConfigFrom(lang::Value(lang::Map{}));
    processor_ = *New(*cfg);
  }

  // The document after one run over it, and whether the message changed.
  core::Document Run(const core::Document& in, bool* changed = nullptr) {
    // Whether the message changed is judged on the encoded text, so any difference in the bytes
    // counts, not only one in the three type fields.
    std::string json = *lang::json::Encode(in);
    auto ctx = testing::RunContext({json});
    EXPECT_FALSE(processor_->Process(ctx.get()));
    std::string now = testing::DataOf(ctx.get()).at(0);
    if (changed) *changed = now != json;
    core::Document out;
    EXPECT_FALSE(lang::json::Decode(now, out));
    return out;
  }

  // The url stays unset, which leaves the title as the only file name to take a type from. The
  // fixed id "doc1" reappears in the warning that OtherDocumentsPassUnchanged expects.
  static core::Document File(const std::string& ds, const std::string& title, core::JSONObject metadata = {}) {
    core::Document d;
    d.ID = "doc1";
    d.Source.ID = ds;
    d.Type = "file";
    d.Title = title;
    d.Metadata = std::move(metadata);
    return d;
  }

  static std::string Meta(const core::Document& d, const std::string& key) { return getStringFromMetadata(d.Metadata, key); }

  // Declared before the processor, so it is constructed first and destroyed last.
  testing::Stage stage_;
  pipeline::ProcessorPtr processor_;
};

TEST_F(FileTypeDetectionTest, FilesOfS3AndLocalFoldersGetTheirTypes) {
  for (const char* ds : {"s3ds", "fsds"}) {
    core::Document got = Run(File(ds, "Report.PDF"));
    EXPECT_EQ(Meta(got, "mime_type"), "application/pdf") << ds;
    EXPECT_EQ(Meta(got, "content_type"), "pdf") << ds;
    EXPECT_EQ(Meta(got, "content_category"), "doc") << ds;
  }
}

TEST_F(FileTypeDetectionTest, PresentValuesAndTheirRecomputation) {
  // The MIME type and the content type are recomputed as a pair as soon as either is missing; the
  // category is filled only when it is missing itself. So "text/x-custom" gives way to
  // "application/pdf" in the first case, while "application/x-mine" survives in the second because
  // both values are there. In the last case the number 1 is no text, so "m" is overwritten too.
  struct {
    const char* name;
    core::JSONObject metadata;
    const char* mime;
    const char* type;
    const char* category;
  } cases[] = {
      {"mime set, type missing: both recomputed", {{"mime_type", lang::Value("text/x-custom")}},
       "application/pdf", "pdf", "doc"},
      {"both set, category missing: only the category",
       {{"mime_type", lang::Value("application/x-mine")}, {"content_type", lang::Value("pdf")}},
       "application/x-mine", "pdf", "doc"},
      {"category kept when the type is recomputed", {{"content_category", lang::Value("other")}},
       "application/pdf", "pdf", "other"},
      {"a non-text type counts as missing", {{"content_type", lang::Value(int64_t{1})}, {"mime_type", lang::Value("m")}},
       "application/pdf", "pdf", "doc"},
  };
  // The title is the same for each case, so a result other than application/pdf, pdf or doc can
  // only come from the metadata passed in.
  for (const auto& c : cases) {
    core::Document got = Run(File("s3ds", "Report.pdf", c.metadata));
    EXPECT_EQ(Meta(got, "mime_type"), c.mime) << c.name;
    EXPECT_EQ(Meta(got, "content_type"), c.type) << c.name;
    EXPECT_EQ(Meta(got, "content_category"), c.category) << c.name;
  }
}

TEST_F(FileTypeDetectionTest, NoExtensionGivesEmptyFieldsThatALaterRunFillsAgain) {
  core::Document got = Run(File("s3ds", "README"));
  for (const char* key : {"mime_type", "content_type", "content_category"}) {
    // The key is checked apart from its value: the fields must be written even when the name gives
    // no type.
    ASSERT_TRUE(got.Metadata.contains(key)) << key;
    EXPECT_EQ(Meta(got, key), "") << key;
  }
  // The document keeps the three empty strings of the first run. They count as missing, so the new
  // title is enough for the second run to fill them.
  got.Title = "README.md";
  got = Run(got);
  EXPECT_EQ(Meta(got, "content_type"), "markdown");
  EXPECT_EQ(Meta(got, "content_category"), "doc");
}

TEST_F(FileTypeDetectionTest, OtherDocumentsPassUnchanged) {
  auto logs = framework::core::util::testing::LogCapture::Install();
  // Title and datasource would both qualify for typing, so only the type "folder" can keep this
  // document out.
  core::Document folder = File("s3ds", "Report.pdf");
  folder.Type = "folder";
  struct {
    const char* name;
    core::Document doc;
  } cases[] = {
      {"folder", folder},
      {"other connector", File("gh", "Report.pdf")},
      {"deleted datasource", File("gone", "Report.pdf")},
  };
  for (const auto& c : cases) {
    // Starts at the failing value, so the check passes only if the run really set it to false.
    bool changed = true;
    Run(c.doc, &changed);
    EXPECT_FALSE(changed) << c.name;
  }
  EXPECT_TRUE(logs->Contains(Level::Warn,
                             "processor [file_type_detection] failed to get connector ID for document "
                             "[Report.pdf/doc1]: expected exactly 1 datasource, got 0"));
}

TEST_F(FileTypeDetectionTest, EveryDocumentIsPushedOnceHandledFirst) {
  auto cfg = framework::core::config::NewConfigFrom(lang::Value(lang::Map{
      {"output_queue", lang::Value(lang::Map{{"name", lang::Value("typed")}})}}));
  // The fixture's processor has no output queue configured, so this test needs a second one.
  auto processor = New(*cfg);
  ASSERT_TRUE(processor) << processor.error().Error();
  std::string other = *lang::json::Encode(File("gh", "a.pdf"));
  std::string mine = *lang::json::Encode(File("s3ds", "b.pdf"));
  auto ctx = testing::RunContext({other, "not json", mine});
  ASSERT_FALSE((*processor)->Process(ctx.get()));
  std::vector<std::string> pushed = stage_.queue->Bodies("typed");
  // Three documents went in and three come out, so none is pushed twice and none is dropped.
  ASSERT_EQ(pushed.size(), 3u);
  // The S3 document went in last but is pushed first, in its typed form. The GitHub document and
  // the text that is not JSON follow untouched, in the order they had in the message.
  EXPECT_EQ(pushed[0], testing::DataOf(ctx.get())[2]);
  EXPECT_NE(pushed[0], mine);
  EXPECT_EQ(pushed[1], other);
  EXPECT_EQ(pushed[2], "not json");
}

TEST_F(FileTypeDetectionTest, AnEntryThatDoesNotUnpackIsRefused) {
  // An empty list stands where the field's setting belongs, and New has to answer with an error
  // instead of a processor.
  auto cfg = framework::core::config::NewConfigFrom(lang::Value(lang::Map{{"message_field", lang::Value(lang::List{})}}));
  EXPECT_FALSE(New(*cfg));
}

}  // namespace
}  // namespace plugins::processors::file_type_detection
