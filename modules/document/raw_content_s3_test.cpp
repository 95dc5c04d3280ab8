/*
 * Runs the raw-content handler against a real S3-compatible server started as a child process,
 * with documents and their datasource kept in an in-memory ORM backend. SetUp starts the server,
 * uploads one known file and stores three documents: one pointing to that file, one to a missing
 * key and one outside the bucket. The test then calls the handler directly through Get, without an
 * HTTP server of its own, and compares recorded replies with the uploaded bytes. The registries
 * and the shared cache are process-wide, so they are reset both before and after.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/datasource.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/lib/httpserver/recorder.h"
#include "framework/lib/s3client/s3client.h"
#include "modules/common/lookups.h"
#include "modules/document/api.h"

namespace modules::document {
namespace {

namespace security = framework::core::security;
namespace s3client = framework::lib::s3client;
namespace util_testing = framework::core::util::testing;

// s3rver (installed by scripts/install-deps.sh under the build tree) with
// one bucket "docs" holding folder/report.pdf.
class S3RawContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = std::string(RUVO_BINARY_DIR) + "/npm/s3rver/node_modules/.bin/s3rver";
    RUVO_REQUIRE_PEER(::access(bin.c_str(), X_OK) == 0) << "s3rver is not installed (scripts/install-deps.sh)";
    port_ = util_testing::FreePort();
    std::filesystem::create_directories(dir_.Path("store"));
    peer_ = std::make_unique<util_testing::ChildProcess>(
        std::vector<std::string>{bin, "-d", dir_.Path("store"), "-a", "127.0.0.1", "-p", std::to_string(port_), "-s",
                                 "--configure-bucket", "docs"},
        false);
    // The process needs time before it listens; an upload tried earlier would meet a refused
    // connection.
    ASSERT_TRUE(util_testing::WaitFor([&] { return util_testing::Accepts(port_); }, std::chrono::seconds(60))) << "s3rver";
    // Byte i is the letter i % 26, so a range shifted by a few bytes shows up as different text.
    for (int i = 0; i < 2000; i++) pdf_ += static_cast<char>('a' + i % 26);
    util_testing::WriteFile(dir_.Path("report.pdf"), pdf_);
    s3client::Options options;
    options.Endpoint = Endpoint();
    options.AccessKey = options.SecretKey = "S3RVER";
    auto client = s3client::New(options);
    // The bucket exists once the store has set it up.
    ASSERT_TRUE(util_testing::WaitFor(
        [&] { return client->SyncUpload(dir_.Path("report.pdf"), "", "docs", "folder/report.pdf").has_value(); },
        std::chrono::seconds(30)));

    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    // Without this, a datasource cached by an earlier test could answer the lookup in place of the
    // one stored below.
    modules::common::SharedCache().Clear();
    core::DataSource ds;
    ds.ID = "bucket";
    ds.Enabled = true;
    ds.Connector.ConnectorID = "s3";
    ds.Connector.Config = lang::Value(lang::Map{
        {"endpoint", lang::Value("127.0.0.1:" + std::to_string(port_))},
        {"access_key_id", lang::Value(std::string("S3RVER"))},
        {"secret_access_key", lang::Value(std::string("S3RVER"))},
        {"bucket", lang::Value(std::string("docs"))},
        {"use_ssl", lang::Value(false)},
    });
    backend_->Put("datasource", ds.ID, *lang::json::Encode(ds));
    Doc("pdf", Endpoint() + "/docs/folder/report.pdf");
    // The key was never uploaded, so the store itself has to report it missing.
    Doc("gone", Endpoint() + "/docs/folder/missing.pdf");
    // The path does not begin with "/docs/", so the handler refuses it before asking the store.
    Doc("other", Endpoint() + "/elsewhere/report.pdf");
  }
  void TearDown() override {
    modules::common::SharedCache().Clear();
    orm::internal::ResetRegistriesForTest();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Doc(const std::string& id, const std::string& url) {
    core::Document doc;
    doc.ID = id;
    doc.Source.ID = "bucket";
    doc.URL = url;
    // Without this flag the handler would redirect to the URL and not read the object.
    doc.Metadata["url_is_raw_content"] = lang::Value(true);
    backend_->Put("document", id, *lang::json::Encode(doc));
  }
  // Calls the handler as a signed-in user, since the document's visibility is checked for the user
  // in the request context. An empty `range` sends no Range header.
  httpserver::ResponseRecorder Get(const std::string& id, std::string_view method = "GET",
                                   std::string_view range = "") {
    httpserver::Request r = httpserver::NewRequest(method, "/document/" + id + "/raw_content/x");
    if (!range.empty()) r.Header.Set("Range", range);
    auto user = std::make_shared<security::UserSessionInfo>();
    user->Provider = "native";
    user->Login = user->UserID = "A";
    r = r.WithContext(security::AddUserToContext(r.Context(), user));
    httpserver::ResponseRecorder w;
    handler_.getDocRawContent(w, r, {{"doc_id", id}, {"hint", "x"}});
    return w;
  }

  // Declared before peer_ and therefore destroyed after it, so the store's folder outlives the
  // process object that uses it.
  util_testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<util_testing::ChildProcess> peer_;
  std::shared_ptr<orm::testing::MemoryORM> backend_ = std::make_shared<orm::testing::MemoryORM>();
  std::string pdf_;
  APIHandler handler_;
};

TEST_F(S3RawContentTest, RangesHeadAndMissingKeysAreAnsweredFromTheStore) {
  // Both ends of a range count, so 0-9 is ten bytes.
  auto part = Get("pdf", "GET", "bytes=0-9");
  EXPECT_EQ(part.Code, 206);
  EXPECT_EQ(part.Body, pdf_.substr(0, 10));
  EXPECT_EQ(part.Header().Get("Content-Range"), "bytes 0-9/2000");
  EXPECT_EQ(part.Header().Get("Content-Disposition").substr(0, 6), "inline");
  EXPECT_EQ(part.Header().Get("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(part.Header().Get("X-Content-Type-Options"), "nosniff");

  // An open range runs to the end: from 1990 of 2000 that is the last ten bytes, "opqrstuvwx".
  auto tail = Get("pdf", "GET", "bytes=1990-");
  EXPECT_EQ(tail.Code, 206);
  EXPECT_EQ(tail.Body, pdf_.substr(1990));

  auto whole = Get("pdf");
  EXPECT_EQ(whole.Code, 200);
  EXPECT_EQ(whole.Body, pdf_);

  // HEAD reports the full length but sends no body.
  auto head = Get("pdf", "HEAD");
  EXPECT_EQ(head.Code, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Header().Get("Content-Length"), "2000");

  auto missing = Get("gone");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.Body, R"({"_id":"gone","found":false})");
  EXPECT_EQ(Get("other").Code, 400);
}

}  // namespace
}  // namespace modules::document
