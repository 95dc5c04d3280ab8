/*
 * Runs file documents through the document processor and checks the content, chunks, attachments
 * and failure marks that come out. The fixture sets up a local_fs datasource over a temporary
 * folder; Put writes a file there, FileDoc makes a document for it, and Run sends that document
 * through a processor built from JSON settings. Slide decks are zip archives assembled in memory
 * from the small XML helpers. Where a test needs particular server answers, it sets them with
 * Fault before calling Run.
 */
#include "plugins/processors/text_attachment_extraction/document_text.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/chat.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/require_peer.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/fileproc/blob_upload.h"
#include "plugins/processors/fileproc/tika_standin_test_support.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::text_attachment_extraction {
namespace {

namespace fs = std::filesystem;
namespace util_testing = framework::core::util::testing;
using framework::core::lang::log::Level;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds an archive through a temporary file and returns its bytes. The entries keep the order
// given, which lets a test store slides out of sequence.
std::string ZipBytes(const Entries& entries) {
  auto dir = ScopedTempDir::Create("tae-zip-*");
  const std::string path = dir->Path() + "/z.zip";
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& [name, bytes] : entries) {
    // The last argument of zip_source_buffer is 0, so libzip neither copies nor frees the bytes.
    // It reads them when the archive is closed, and entries must stay alive until then.
    zip_file_add(z, name.c_str(), zip_source_buffer(z, bytes.data(), bytes.size(), 0), 0);
  }
  // The archive is written out by this call, so the file can't be read back any earlier.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Declares the a, r and p prefixes that the fragments from Para and Pic use; without them those
// fragments would not be namespace-correct XML.
std::string Slide(const std::string& body) {
  return R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
         R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)" +
         body + "</p:spTree></p:cSld></p:sld>";
}
std::string Para(const std::string& text) { return "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>"; }
// The picture names only a relationship identifier. Which media file it means is settled by the
// slide's own .rels entry, built with Rels.
std::string Pic(const std::string& rid) { return "<p:pic><a:blip r:embed=\"" + rid + "\"/></p:pic>"; }
std::string Rels(const std::string& rid, const std::string& target) {
  return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id=")" + rid + R"(" Target="../media/)" + target + R"("/></Relationships>)";
}

// Documents of a local_fs datasource whose root is a temporary folder, the
// stand-in text-extraction server, and one processor per configuration.
class DocumentTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tika_ = new fileproc::testing::TikaStandIn(); }
  static void TearDownTestSuite() {
    delete tika_;
    tika_ = nullptr;
  }

  // Registers the datasource "fs", which FileDoc names as its source. Its one path is the
  // temporary folder, so files written by Put lie inside the allowed roots and other paths, such
  // as /etc/passwd, lie outside.
  DocumentTextTest() : root_(*ScopedTempDir::Create("tae-root-*")) {
    Register();
    core::DataSource ds;
    ds.ID = "fs";
    ds.Connector.ConnectorID = "local_fs";
    ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_.Path())})}});
    stage_.PutDatasource(ds);
    if (tika_->Started()) tika_->Reset();
  }

  std::string Endpoint() const { return tika_->Endpoint(); }
  void Fault(const std::string& path, int status, const std::string& body) { tika_->Fault(path, status, body); }

  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = root_.Path() + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  lang::Result<pipeline::ProcessorPtr> Build(const std::string& json) {
    auto settings = lang::json::Parse(json);
    auto cfg = config::NewConfigFrom(*settings);
    return NewDocumentProcessor(*cfg);
  }

  // The document after one run, and whether its message changed.
  core::Document Run(const std::string& configJSON, const core::Document& in, bool* changed = nullptr) {
    auto p = Build(configJSON);
    EXPECT_TRUE(p) << (p ? "" : p.error().Error());
    const std::string json = *lang::json::Encode(in);
    auto ctx = testing::RunContext({json});
    EXPECT_EQ((*p)->Process(ctx.get()), nullptr);
    const std::string out = testing::DataOf(ctx.get()).at(0);
    // The change is judged on the encoded message: a skipped document has to come back as the very
    // same JSON text.
    if (changed) *changed = out != json;
    core::Document doc;
    EXPECT_EQ(lang::json::Decode(out, doc), nullptr);
    return doc;
  }

  // The "stale" attachment stands for an earlier run's result. A successful extraction must
  // replace it, and a failed or skipped one must leave it in place.
  static core::Document FileDoc(const std::string& url) {
    core::Document d;
    d.ID = "doc-1";
    d.Title = fs::path(url).filename().string();
    d.Type = "file";
    d.Source.ID = "fs";
    d.URL = url;
    d.Attachments = {"stale"};
    return d;
  }

  // A chunk size of 10 is small enough for the short test texts to cross chunk and page limits.
  std::string Config(bool attachments = true) const {
    return R"({"chunk_size":10,"tika_timeout_in_seconds":30,"tika_endpoint":")" + Endpoint() +
           R"(","extract_attachments":)" + (attachments ? "true" : "false") + "}";
  }

  static fileproc::testing::TikaStandIn* tika_;
  testing::Stage stage_;
  ScopedTempDir root_;
};

fileproc::testing::TikaStandIn* DocumentTextTest::tika_ = nullptr;

// Settings without chunk_size fail like an explicit 0, because 0 is the field's default. The
// smallest size accepted is 1.
TEST_F(DocumentTextTest, ChunkSizeIsRequiredAtConstruction) {
  for (const std::string json : {R"({})", R"({"chunk_size":0})", R"({"chunk_size":-5})"}) {
    auto p = Build(json);
    ASSERT_FALSE(p) << json;
    EXPECT_EQ(p.error().Error(), "chunk_size must be positive") << json;
  }
  auto p = Build(R"({"chunk_size":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "document_text_attachment_extraction");
}

// The archive stores slide 10 first, and sorting by name would also put it before slide 2; the
// pages must come out as 1, 2, 10. Attachments are off, so the picture on slide 1 leaves no marker
// in the text. The upper-case extension must still lead to the slide path.
TEST_F(DocumentTextTest, SlidesInNumericOrderWithoutAttachments) {
  const std::string deck = ZipBytes({{"ppt/slides/slide10.xml", Slide(Para("ten"))},
                                     {"ppt/slides/slide2.xml", Slide(Para("two") + Para("lines"))},
                                     {"ppt/slides/slide1.xml", Slide(Para("one") + Pic("rId1"))},
                                     {"ppt/slides/_rels/slide1.xml.rels", Rels("rId1", "image1.png")},
                                     {"ppt/media/image1.png", "png"}});
  bool changed = false;
  core::Document doc = Run(Config(false), FileDoc(Put("deck.PPTX", deck)), &changed);
  ASSERT_TRUE(changed);
  EXPECT_EQ(doc.Content, "one two\nlines ten");
  EXPECT_TRUE(doc.Attachments.empty()) << "a previous list is replaced";
  ASSERT_EQ(doc.Chunks.size(), 2u);
  // Chunks run across pages with nothing in between: "one", "two\nlines" and "ten" make 15
  // characters. The first 10 end inside "lines" and cover pages 1 to 2, and the other 5 cover
  // pages 2 to 3.
  EXPECT_EQ(doc.Chunks[0].Text, "onetwo\nlin");
  EXPECT_EQ(doc.Chunks[0].Range.Start, 1);
  EXPECT_EQ(doc.Chunks[0].Range.End, 2);
  EXPECT_EQ(doc.Chunks[1].Text, "esten");
  EXPECT_EQ(doc.Chunks[1].Range.Start, 2);
  EXPECT_EQ(doc.Chunks[1].Range.End, 3);
}

// A readable package with no slides is a success with no pages. The old content, chunk and
// attachment are set beforehand to show that the empty result clears them.
TEST_F(DocumentTextTest, PackageWithoutSlidesIsEmptyNotFailed) {
  core::Document in = FileDoc(Put("empty.pptx", ZipBytes({{"ppt/presentation.xml", "<p/>"}})));
  in.Content = "old text";
  in.Chunks.resize(1);
  bool changed = false;
  core::Document doc = Run(Config(false), in, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(doc.Content, "");
  EXPECT_TRUE(doc.Chunks.empty());
  EXPECT_TRUE(doc.Attachments.empty());
}

// One picture is used on two slides, and twice on slide 2. The video is stored as an attachment
// without a marker, since no slide refers to it, and the empty picture is skipped with a warning.
TEST_F(DocumentTextTest, SlideMediaBecomeAttachmentsWithMarkers) {
  RUVO_REQUIRE_PEER(tika_->Started()) << "stand-in text-extraction server did not start";
  Fault("^/tika$", 200, "  CHART ]1\n");
  const std::string deck = ZipBytes({{"ppt/slides/slide1.xml", Slide(Para("intro"))},
                                     {"ppt/slides/slide2.xml", Slide(Para("a") + Pic("rId1") + Pic("rId1"))},
                                     {"ppt/slides/_rels/slide2.xml.rels", Rels("rId1", "chart.png")},
                                     {"ppt/slides/slide3.xml", Slide(Pic("rId7"))},
                                     {"ppt/slides/_rels/slide3.xml.rels", Rels("rId7", "chart.png")},
                                     {"ppt/media/chart.png", "png bytes"},
                                     {"ppt/media/clip.mp4", "mp4 bytes"},
                                     {"ppt/media/empty.png", ""}});
  auto logs = util_testing::LogCapture::Install();
  core::Document doc = Run(Config(), FileDoc(Put("deck.pptm", deck)));
  const std::string chart = fileproc::ExtractedFileID("doc-1", 0, "chart.png");
  const std::string clip = fileproc::ExtractedFileID("doc-1", 0, "clip.mp4");
  const std::string marker = "[[Image(" + chart + "\tCHART \\]1)]]";
  // The pages are "intro", then "a" with a marker on its own line, then a marker alone, joined by
  // single spaces. Slide 2 refers to rId1 twice but gets one marker, as markers are written once
  // per relationship identifier.
  EXPECT_EQ(doc.Content, "intro a\n" + marker + "\n \n" + marker + "\n");
  // Compared as sets, so the order of the identifiers is not fixed by this test.
  EXPECT_EQ(std::set<std::string>(doc.Attachments.begin(), doc.Attachments.end()),
            (std::set<std::string>{chart, clip}));
  EXPECT_TRUE(logs->Contains(Level::Warn, "skipping empty extracted file [empty.png]"));

  core::Attachment stored;
  ASSERT_EQ(lang::json::Decode(stage_.store->Stored("attachment", chart), stored), nullptr);
  EXPECT_EQ(stored.Name, "chart.png");
  // The stored text is the trimmed OCR text without the backslash; escaping belongs to the marker
  // alone.
  EXPECT_EQ(stored.Text, "CHART ]1");
  // The one stored attachment lists both slides that show it, and slide 2 appears once despite its
  // two references.
  EXPECT_EQ(lang::json::Encode(stored.Metadata.at("document_page_num")).value(), "[2,3]");
  EXPECT_EQ(stored.Metadata.at("document_id").AsString(), "doc-1");
  auto bytes = stage_.kvStore->GetValue("file_attachments", chart);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "png bytes");

  // A second extraction stores under the same identifiers.
  Fault("^/tika$", 200, "CHART");
  // The identifiers can be repeated because ExtractedFileID is given the same document identifier,
  // number and file name both times. The changed OCR text has no part in them.
  core::Document again = Run(Config(), FileDoc(Put("deck.pptm", deck)));
  EXPECT_EQ(std::set<std::string>(again.Attachments.begin(), again.Attachments.end()),
            (std::set<std::string>{chart, clip}));
}

// The two answers for /tika are used in the order they are set: the first is the rendering of the
// whole file, the second the OCR request for image0.png. Swapping them would make the rendering
// fail instead of the OCR.
TEST_F(DocumentTextTest, PagedPathFromTheServersHTMLAndArchive) {
  RUVO_REQUIRE_PEER(tika_->Started()) << "stand-in text-extraction server did not start";
  Fault("^/tika$", 200,
        "<html><body><div class=\"page\"><p>First page</p></div><div class=\"page\"><p>Second</p>"
        "<img src=\"embedded:image0.png\"/></div></body></html>");
  Fault("^/unpack/all$", 200, ZipBytes({{"image0.png", "img"}, {"__TEXT__", "t"}, {"__METADATA__", "m"}}));
  Fault("^/tika$", 500, "no OCR today");
  auto logs = util_testing::LogCapture::Install();
  core::Document doc = Run(Config(), FileDoc(Put("report.PDF", "%PDF-1.4")));
  const std::string id = fileproc::ExtractedFileID("doc-1", 0, "image0.png");
  // A failed OCR only costs the image its text: the marker keeps the identifier and the tab with
  // nothing after it, the attachment is still listed, and a warning is logged. The __TEXT__ and
  // __METADATA__ entries of the archive don't become attachments.
  EXPECT_EQ(doc.Content, "First page Second[[Image(" + id + "\t)]]");
  EXPECT_EQ(doc.Attachments, std::vector<std::string>{id});
  EXPECT_TRUE(logs->HasPrefix(Level::Warn, "failed to perform OCR for image [image0.png]: "));
  // 10 + 50 code points: the first page fills the first chunk exactly.
  ASSERT_EQ(doc.Chunks.size(), 6u);
  // The second page has 6 characters of text and a 44-character marker: 8 for the opening, 32 for
  // the identifier, 1 for the tab and 3 for the end. The 60 characters in all fill six chunks of
  // 10, and the second chunk begins on page 2.
  EXPECT_EQ(doc.Chunks[0].Text, "First page");
  EXPECT_EQ(doc.Chunks[0].Range.End, 1);
  EXPECT_EQ(doc.Chunks[1].Range.Start, 2);
}

// A failed extraction marks the document (its processing status) and
// changes nothing else of it.
TEST_F(DocumentTextTest, FailuresMarkTheDocumentAndChangeNothingElse) {
  // The cases fail at different stages: opening the deck, looking for a vision model, reaching the
  // server, and checking the path before any download. The Put calls write their files while this
  // table is being built.
  struct {
    std::string name, url, config, log;
  } cases[] = {
      {"old presentation format", Put("old.ppt", "\xd0\xcf\x11\xe0"), Config(false), "failed to open pptx file ["},
      {"image without vision model", Put("photo.JPG", "jpeg"), Config(false),
       "[document_text_attachment_extraction] no vision model configured"},
      {"server down", Put("report.docx", "PK"), R"({"chunk_size":5,"tika_endpoint":"http://127.0.0.1:1"})",
       "failed to extract text for ["},
      {"outside the roots", "/etc/passwd", Config(false),
       "failed to download file: path outside the datasource roots"},
  };
  const std::string failed = "processor [document_text_attachment_extraction] failed to process [";
  for (const auto& c : cases) {
    // Installed anew for every case, so that a log line from one case can't satisfy the next.
    auto logs = util_testing::LogCapture::Install();
    const core::Document in = FileDoc(c.url);
    core::Document out = Run(c.config, in);
    EXPECT_TRUE(logs->HasPrefix(Level::Error, failed + in.Title + "/doc-1]: " + c.log)) << c.name;
    auto mark = out.Metadata.find(std::string(processors::kProcessingErrorKey));
    ASSERT_NE(mark, out.Metadata.end()) << c.name;
    // rfind with position 0 tests for a prefix. The mark carries the same reason as the log line,
    // led by the processor's name in brackets.
    EXPECT_EQ(mark->second.AsString().rfind("[document_text_attachment_extraction] " + c.log, 0), 0u)
        << c.name << ": " << mark->second.AsString();
    // With the mark taken out, the rest must encode exactly like the input, the stale attachment
    // included.
    out.Metadata.erase(mark);
    EXPECT_EQ(*lang::json::Encode(out), *lang::json::Encode(in)) << c.name;
  }
}

// Text files are their own text: read without the server (down here);
// what is not valid UTF-8 or has a NUL still goes to the server.
TEST_F(DocumentTextTest, PlainTextFilesAreReadWithoutTheServer) {
  // No server answers at this endpoint, so content can only come from reading the file directly; a
  // file that needs the server ends up with a failure mark.
  const std::string serverDown = R"({"chunk_size":100,"tika_endpoint":"http://127.0.0.1:1"})";
  // The bytes are a std::string because one case holds a NUL: it passes the length 3, as a bare
  // literal would end after "a".
  struct {
    const char* name;
    const char* file;
    std::string bytes;
    bool read;  // directly; else the server's failure marks the document and adds no text
    const char* content;
  } cases[] = {
      {"markdown", "notes.md", "# Title\nsome *text* \xc3\xa9", true, "# Title\nsome *text* \xc3\xa9"},
      {"csv in upper case", "TABLE.CSV", "a,b\n1,2\n", true, "a,b\n1,2\n"},
      {"source code", "main.cpp", "int main() {}\n", true, "int main() {}\n"},
      {"byte order mark dropped", "bom.txt", "\xef\xbb\xbfhello", true, "hello"},
      {"empty file", "empty.json", "", true, ""},
      {"another encoding", "latin1.txt", "caf\xe9", false, ""},
      {"binary under a text name", "blob.txt", std::string("a\0b", 3), false, ""},
      {"a document format", "report.docx", "PK", false, ""},
  };
  for (const auto& c : cases) {
    bool changed = false;
    core::Document doc = Run(serverDown, FileDoc(Put(c.file, c.bytes)), &changed);
    // True in both outcomes: a file that was read gets new fields, and a failed one gets the mark
    // in its metadata.
    EXPECT_TRUE(changed) << c.name;
    if (!c.read) {
      EXPECT_TRUE(doc.Metadata.contains("processing_error")) << c.name << ": the server's failure marks it";
      EXPECT_EQ(doc.Content, "") << c.name;
      continue;
    }
    EXPECT_EQ(doc.Content, c.content) << c.name;
    EXPECT_TRUE(doc.Attachments.empty()) << c.name << ": a plain file embeds nothing";
    // An empty file is read successfully but has no characters to cut, so one chunk is expected
    // only where there is content.
    if (*c.content) {
      EXPECT_EQ(doc.Chunks.size(), 1u) << c.name;
    }
  }
}

// Each document misses one condition: the folder has the right datasource but the wrong type, and
// the other is a file whose datasource uses the github connector. Both must pass through without
// even a failure mark.
TEST_F(DocumentTextTest, OnlyFileDocumentsOfFileConnectors) {
  stage_.PutDatasource("gh", "github");
  core::Document folder = FileDoc(Put("a.pdf", "%PDF"));
  folder.Type = "folder";
  core::Document other = FileDoc(Put("b.pdf", "%PDF"));
  other.Source.ID = "gh";
  for (const core::Document& d : {folder, other}) {
    // Starts as true, so the check below fails unless Run really reports an unchanged message.
    bool changed = true;
    Run(Config(false), d, &changed);
    EXPECT_FALSE(changed) << d.Title;
  }
}

}  // namespace
}  // namespace plugins::processors::text_attachment_extraction
