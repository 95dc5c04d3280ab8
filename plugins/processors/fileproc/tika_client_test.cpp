#include "plugins/processors/fileproc/tika_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/copy.h"
#include "plugins/processors/fileproc/tika_standin_test_support.h"
#include "plugins/processors/fileproc/zip_archive.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::fileproc {
namespace {

namespace fs = std::filesystem;

// One stand-in per test suite.
class TikaClientTest : public ::testing::Test {
 protected:
  // Started once for the suite, since each start launches a Python process. The tests share it, so
  // the constructor has to clear what an earlier test left behind.
  static void SetUpTestSuite() { tika_ = new testing::TikaStandIn(); }
  static void TearDownTestSuite() {
    delete tika_;
    tika_ = nullptr;
  }

  TikaClientTest() : dir_(*ScopedTempDir::Create("fileproc-tika-test-*")), endpoint_(tika_->Endpoint()) {
    // Reset sends control calls, which need a running server. If it did not start, SetUp is where
    // that is reported.
    if (tika_->Started()) tika_->Reset();
  }
  void SetUp() override {
    RUVO_REQUIRE_PEER(tika_->Started()) << "the stand-in text-extraction server did not start";
  }

  static std::string Control(const std::string& method, const std::string& path) {
    return tika_->Control(method, path);
  }
  // Takes the rule as raw JSON, so a body written into it must already be escaped; binary answers
  // go in as base64.
  static void Fault(const std::string& json) { tika_->Control("POST", "/_standin/faults", json); }

  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path() + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static testing::TikaStandIn* tika_;
  ScopedTempDir dir_;
  const std::string endpoint_;
};

testing::TikaStandIn* TikaClientTest::tika_ = nullptr;

TEST(FlattenOCRTextTest, OneLineOfSingleSpaces) {
  // In the first case "42 \n\tline" loses its newline and tab and keeps the one space before them.
  // The last case has a control character between two spaces, which must still become one.
  struct {
    std::string in, want;
  } cases[] = {
      {"  HELLO   42 \n\tline  two\r\n\f", "HELLO 42 line two"},
      {"a\nb", "ab"},
      {"\n\n", ""},
      {"x \x01 y", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlattenOCRText(c.in), c.want) << c.in;
}

TEST_F(TikaClientTest, PlainTextRequestAndItsHeaders) {
  const std::string path = Put("notes.txt", "first line\nsecond line\n");
  auto text = TikaGetTextPlain(lang::Background(), endpoint_, 30, path);
  ASSERT_TRUE(text) << text.error().Error();
  EXPECT_EQ(*text, "first line\nsecond line\n");
  auto log = lang::json::Parse(Control("GET", "/_standin/requests"));
  // Exactly one entry: the constructor emptied the log and the call above made one request.
  ASSERT_TRUE(log && log->IsList() && log->AsList().size() == 1);
  const lang::Value& req = log->AsList()[0];
  EXPECT_EQ(req.Find("method")->AsString(), "PUT");
  EXPECT_EQ(req.Find("path")->AsString(), "/tika");
  const lang::Value& headers = *req.Find("headers");
  EXPECT_EQ(headers.Find("accept")->AsString(), "text/plain");
  EXPECT_EQ(headers.Find("x-tika-pdfextractinlineimages")->AsString(), "true");
  // Perform sends a "Content-Type:" line without a value, which makes libcurl leave the header
  // out.
  EXPECT_EQ(headers.Find("content-type"), nullptr) << "the server detects the type itself";
}

TEST_F(TikaClientTest, EmptyEndpointFailsBeforeOpeningTheFile) {
  // First an empty endpoint with a file that does not exist, then a real endpoint with an empty
  // path. Opening the file first would give the first case an open error instead.
  for (const std::string& endpoint : {std::string(), endpoint_}) {
    auto got = OCR(lang::Background(), endpoint, 30, endpoint.empty() ? dir_.Path() + "/missing.png" : "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Error(), "[tika_endpoint] and [path] should not be empty");
  }
}

TEST_F(TikaClientTest, OCRAnswerBecomesOneLine) {
  Fault(R"({"path":"^/tika$","status":200,"body":"  HELLO   42 \n\tsecond   line \n"})");
  auto got = OCR(lang::Background(), endpoint_, 30, Put("a.png", "png"));
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(*got, "HELLO 42 second line");
}

TEST_F(TikaClientTest, StatusErrorsCarryTheBody) {
  const std::string path = Put("a.pdf", "%PDF-1.4");
  Fault(R"({"path":"^/tika$","status":422,"body":"cannot parse"})");
  auto html = TikaGetTextHtml(lang::Background(), endpoint_, 30, path);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Error(), "tika returned status 422 for " + path + ": cannot parse");
  Fault(R"({"path":"^/tika$","status":500,"body":"boom"})");
  auto text = TikaGetTextPlain(lang::Background(), endpoint_, 30, path);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Error(), "tika returned error 500: boom");
  // The 3,000-byte body is longer than the 1,024 bytes the unpack call keeps, so the message must
  // end after 1,024 of them.
  Fault(R"({"path":"^/unpack/all$","status":503,"body":")" + std::string(3000, 'x') + R"("})");
  lang::error err = TikaUnpackAllTo(lang::Background(), endpoint_, path, dir_.Path() + "/out", 30);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "tika unpack failed with status 503: " + std::string(1024, 'x'));
  auto missing = TikaGetTextHtml(lang::Background(), endpoint_, 30, dir_.Path() + "/missing.pdf");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_TRUE(missing.error().Error().starts_with("failed to open file [" + dir_.Path() + "/missing.pdf]: "));
}

TEST_F(TikaClientTest, UnpackRefusesEntriesLeavingTheTarget) {
  const std::string zipPath = dir_.Path() + "/evil.zip";
  {
    int code = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    // libzip reads these buffers when the archive is closed, so they must live until then. The
    // length 4 leaves out the terminating null.
    static const char kGood[] = "good", kEvil[] = "evil";
    zip_file_add(z, "good.png", zip_source_buffer(z, kGood, 4, 0), 0);
    // Added after the good entry, so the test can see that extraction got that far before it
    // stopped.
    zip_file_add(z, "../evil", zip_source_buffer(z, kEvil, 4, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  std::ifstream in(zipPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string b64;
  framework::lib::briskhttp::appendBase64(b64, bytes);
  // Archive bytes cannot stand in a JSON string as they are, hence the base64 field.
  Fault(R"({"path":"^/unpack/all$","status":200,"content_type":"application/zip","body_b64":")" + b64 + R"("})");
  const std::string target = dir_.Path() + "/deep/target";
  // The two extra slashes must be trimmed, or the request path would not match the planted
  // "^/unpack/all$".
  lang::error err = TikaUnpackAllTo(lang::Background(), endpoint_ + "//", Put("a.pdf", "%PDF"), target, 30);
  ASSERT_NE(err, nullptr);
  // The message carries the resolved path: "../evil" under "deep/target" comes out as "deep/evil".
  EXPECT_EQ(err.Error(), "failed to extract file ../evil: illegal file path: " + dir_.Path() + "/deep/evil");
  EXPECT_FALSE(fs::exists(dir_.Path() + "/deep/evil"));
  EXPECT_TRUE(fs::exists(target + "/good.png")) << "entries before the bad one stay";
}

TEST_F(TikaClientTest, UnpackRefusesArchivesOfTooManyEntries) {
  const std::string zipPath = dir_.Path() + "/many.zip";
  {
    int code = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    // The `<=` makes one entry more than the limit: 10,001 against 10,000.
    for (int i = 0; i <= kMaxExtractEntries; ++i) {
      zip_file_add(z, ("f" + std::to_string(i)).c_str(), zip_source_buffer(z, "x", 1, 0), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  std::ifstream in(zipPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tika_->Fault("^/unpack/all$", 200, bytes);
  const std::string target = dir_.Path() + "/target";
  lang::error err = TikaUnpackAllTo(lang::Background(), endpoint_, Put("a.pdf", "%PDF"), target, 60);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "failed to open extracted zip: archive holds more than 10000 entries");
  // The count is checked before the target is created, so not even an empty directory may appear.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(TikaClientTest, TimeLimitAndCancellationEndTheRequest) {
  const std::string path = Put("slow.pdf", "%PDF");
  // The answer waits 20 seconds against a limit of 1, so the client's own limit has to end the
  // call.
  Fault(R"({"path":"^/tika$","status":200,"body":"late","delay_ms":20000})");
  auto timed = TikaGetTextPlain(lang::Background(), endpoint_, 1, path);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Error().starts_with("failed to send request to Tika: ")) << timed.error().Error();

  Fault(R"({"path":"^/unpack/all$","status":200,"body":"late","delay_ms":20000})");
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  // Cancels after 200 ms, long before the delayed answer or the 120-second limit. The jthread
  // joins when it leaves scope, so it cannot outlive the test.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  lang::error err = TikaUnpackAllTo(ctx, endpoint_, path, dir_.Path() + "/out", 120);
  ASSERT_NE(err, nullptr);
  // The exact text shows that a cancelled parent context reaches the transfer through the bounded
  // one, and that its error comes back unchanged.
  EXPECT_EQ(err.Error(), "failed to communicate with tika: context canceled");
}

}  // namespace
}  // namespace plugins::processors::fileproc
