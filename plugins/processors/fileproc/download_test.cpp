/*
 * Exercises turning a document's URL into a local file or into text, for local folders and for S3.
 * The parser test only compares strings; the others share a fixture that builds a temporary tree,
 * registers a datasource rooted in it and keeps a separate output directory. They name a
 * datasource by its ID in a Document, call DownloadToLocal or ReadLocalPlainText, and check the
 * path, the bytes or the error text. A datasource must be put into the stage before the call,
 * because the document carries only its ID. The last test runs s3rver as a child process and
 * uploads an object before downloading it.
 */
#include "plugins/processors/fileproc/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/lib/s3client/s3client.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::fileproc {
namespace {

namespace fs = std::filesystem;

// The bucket may stand in the host or as the first path segment, and an empty `err` marks a case
// that must parse. Percent escapes stay in the key as written, so "a%20b.pdf" is not decoded.
// "docsx" shows that the bucket has to match a whole segment, and the path form is refused under
// the s3 scheme.
TEST(ParseS3ObjectKeyTest, VirtualHostAndPathForms) {
  struct {
    std::string url, want, err;
  } cases[] = {
      {"https://docs.s3.local:9000/a/b.pdf", "a/b.pdf", ""},
      {"s3://docs.s3.local:9000/a/b.pdf", "a/b.pdf", ""},
      {"http://s3.local:9000/docs/a/b.pdf", "a/b.pdf", ""},
      {"https://s3.local:9000/docs/a%20b.pdf", "a%20b.pdf", ""},
      {"s3://s3.local:9000/docs/a/b.pdf", "", "unable to parse object key from URL: s3://s3.local:9000/docs/a/b.pdf"},
      {"https://other.host/docs/a/b.pdf", "", "unable to parse object key from URL: https://other.host/docs/a/b.pdf"},
      {"https://s3.local:9000/docsx/a.pdf", "", "unable to parse object key from URL: https://s3.local:9000/docsx/a.pdf"},
  };
  for (const auto& c : cases) {
    auto got = parseS3ObjectKey(c.url, "docs", "s3.local:9000");
    if (c.err.empty()) {
      // ASSERT leaves the test before `*got` is read from a failed result. The streamed text is
      // evaluated only on failure, so error() is not asked of a success.
      ASSERT_TRUE(got) << c.url << ": " << got.error().Error();
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().Error(), c.err) << c.url;
    }
  }
}

// Holds a tree with one permitted root and, around it, the places a path might slip out to: a
// sibling directory and a symbolic link. Tests add further files under root_ or work_ as they need
// them.
class DownloadToLocalTest : public ::testing::Test {
 protected:
  DownloadToLocalTest()
      : work_(*ScopedTempDir::Create("fileproc-download-test-*")), out_(*ScopedTempDir::Create("fileproc-out-*")) {
    root_ = work_.Path() + "/root";
    fs::create_directories(root_ + "/sub");
    Write(root_ + "/sub/a.txt", "inside");
    // "root2" begins with the same characters as "root", so a plain prefix comparison without the
    // separator would take this file for one inside the root.
    Write(work_.Path() + "/root2/b.txt", "beside");
    // The link's own path lies within the root while its target does not, so only resolving the
    // link can tell that it leads out.
    fs::create_symlink("/etc/passwd", root_ + "/link");
    core::DataSource ds;
    ds.ID = "fs";
    ds.Connector.ConnectorID = "local_fs";
    // The root is configured with a trailing slash, so the tests also cover roots written that
    // way.
    ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value(root_ + "/")})}});
    stage_.PutDatasource(ds);
  }

  // An ofstream does not create directories, so the parents are made first. The temporary stream
  // is closed at the end of its statement, which puts the bytes in the file before a test reads
  // it.
  static void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives an empty string, so callers compare with content known not
  // to be empty.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  core::Document Doc(const std::string& datasource, const std::string& url) {
    core::Document d;
    d.ID = "doc1";
    d.Source.ID = datasource;
    d.URL = url;
    return d;
  }

  testing::Stage stage_;
  ScopedTempDir work_;
  ScopedTempDir out_;
  std::string root_;
};

TEST_F(DownloadToLocalTest, CopiesFilesInsideTheRoots) {
  // The ".." steps back to a directory still inside the root, so the path is accepted; the copy
  // takes the name of the last element.
  auto got = DownloadToLocal(lang::Background(), Doc("fs", root_ + "/sub/../sub/a.txt"), "local_fs", out_.Path());
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(*got, out_.Path() + "/a.txt");
  EXPECT_EQ(Read(*got), "inside");
}

TEST_F(DownloadToLocalTest, RefusesPathsOutsideTheRoots) {
  // Covers an absolute path outside, a link leading out, a ".." escape, the sibling directory, a
  // missing file and an empty URL. They share one message, so a caller cannot tell a missing file
  // from a forbidden one.
  for (const std::string& url : {std::string("/etc/passwd"), root_ + "/link", root_ + "/../root2/b.txt",
                                work_.Path() + "/root2/b.txt", root_ + "/missing.txt", std::string()}) {
    auto got = DownloadToLocal(lang::Background(), Doc("fs", url), "local_fs", out_.Path());
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().Error(), "path outside the datasource roots") << url;
  }
  EXPECT_TRUE(fs::is_empty(out_.Path())) << "nothing may be copied";
}

TEST_F(DownloadToLocalTest, PlainTextOfALocalFolderIsReadInPlaceWithinItsRootsOnly) {
  // The first three bytes are the UTF-8 byte order mark, which the expected text below no longer
  // has.
  Write(root_ + "/sub/notes.md", "\xEF\xBB\xBF# Notes\n");
  // In UTF-8 the byte E9 opens a three-byte sequence; here the file ends after it, so the text is
  // invalid.
  Write(root_ + "/sub/latin1.txt", "caf\xE9");
  Write(root_ + "/sub/report.pdf", "%PDF-1.4");
  Write(work_.Path() + "/secret.txt", "outside");
  fs::create_symlink(work_.Path() + "/secret.txt", root_ + "/sub/leak.txt");
  fs::create_symlink(root_ + "/sub/a.txt", root_ + "/sub/alias.txt");
  const struct {
    std::string url;
    std::string connector;
    std::optional<std::string> want;
  } cases[] = {
      {root_ + "/sub/../sub/a.txt", "local_fs", "inside"},
      {root_ + "/sub/notes.md", "local_fs", "# Notes\n"},      // the byte order mark goes
      {root_ + "/sub/alias.txt", "local_fs", "inside"},         // a link within the roots
      {root_ + "/sub/leak.txt", "local_fs", std::nullopt},      // a link out of them
      {root_ + "/../root2/b.txt", "local_fs", std::nullopt},
      {"/etc/passwd", "local_fs", std::nullopt},
      {root_ + "/sub/latin1.txt", "local_fs", std::nullopt},    // not UTF-8: the server's road
      {root_ + "/sub/report.pdf", "local_fs", std::nullopt},    // not plain text by name
      {root_ + "/sub/missing.txt", "local_fs", std::nullopt},
      {root_ + "/sub/a.txt", "s3", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so a refused file must give nullopt; an empty string would not
    // pass for it.
    EXPECT_EQ(ReadLocalPlainText(Doc("fs", c.url), c.connector), c.want) << c.url << " " << c.connector;
  }
  // The path itself is readable through "fs", so the refusal comes from the datasource ID having
  // no registered roots.
  EXPECT_EQ(ReadLocalPlainText(Doc("unknown", root_ + "/sub/a.txt"), "local_fs"), std::nullopt);
}

// The settings lack a bucket, and use_ssl is a text instead of a boolean. The message must name
// the datasource and show how use_ssl was understood, without repeating the secret key.
TEST_F(DownloadToLocalTest, IncompleteS3SettingsFailWithoutShowingTheSecret) {
  core::DataSource ds;
  ds.ID = "s3ds";
  ds.Connector.ConnectorID = "s3";
  ds.Connector.Config = lang::Value(lang::Map{{"endpoint", lang::Value("127.0.0.1:1")},
                                              {"access_key_id", lang::Value("AKID")},
                                              {"secret_access_key", lang::Value("very-secret-value")},
                                              {"use_ssl", lang::Value("yes")}});
  stage_.PutDatasource(ds);
  auto got = DownloadToLocal(lang::Background(), Doc("s3ds", "http://127.0.0.1:1/b/k.pdf"), "s3", out_.Path());
  ASSERT_FALSE(got);
  const std::string text = got.error().Error();
  EXPECT_NE(text.find("incomplete S3 configuration for datasource [s3ds]"), std::string::npos) << text;
  EXPECT_EQ(text.find("very-secret-value"), std::string::npos) << text;
  EXPECT_NE(text.find("use_ssl=false"), std::string::npos) << "a text is no boolean: " << text;
}

TEST_F(DownloadToLocalTest, OtherConnectorsAreRefused) {
  // Document and path are the ones that succeed with "local_fs", so only the connector name can
  // cause the failure.
  auto got = DownloadToLocal(lang::Background(), Doc("fs", root_ + "/sub/a.txt"), "github", out_.Path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error(), "unsupported connector: github");
}

// s3rver (installed by scripts/install-deps.sh under the build tree) with a
// bucket "docs" holding folder/report.pdf.
TEST_F(DownloadToLocalTest, DownloadsTheObjectOfAnS3Document) {
  namespace util_testing = framework::core::util::testing;
  namespace s3client = framework::lib::s3client;
  const std::string bin = std::string(RUVO_BINARY_DIR) + "/npm/s3rver/node_modules/.bin/s3rver";
  RUVO_REQUIRE_PEER(::access(bin.c_str(), X_OK) == 0) << "s3rver is not installed (scripts/install-deps.sh)";
  const int port = util_testing::FreePort();
  fs::create_directories(work_.Path() + "/store");
  util_testing::ChildProcess peer({bin, "-d", work_.Path() + "/store", "-a", "127.0.0.1", "-p", std::to_string(port),
                                   "-s", "--configure-bucket", "docs"},
                                  false);
  // The child starts on its own time; nothing may be sent before its port accepts connections.
  ASSERT_TRUE(util_testing::WaitFor([&] { return util_testing::Accepts(port); }, std::chrono::seconds(60))) << "s3rver";
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  std::string pdf;
  // Repeats the alphabet up to 5000 bytes, so byte 26 is 'a' again; a cut or shifted download
  // would differ. Only the name says PDF.
  for (int i = 0; i < 5000; i++) pdf += static_cast<char>('a' + i % 26);
  Write(work_.Path() + "/report.pdf", pdf);
  s3client::Options options;
  options.Endpoint = "http://" + endpoint;
  options.AccessKey = options.SecretKey = "S3RVER";
  auto client = s3client::New(options);
  // An open port does not prove that the bucket is ready, so the upload is retried until it
  // succeeds or 30 seconds pass.
  ASSERT_TRUE(util_testing::WaitFor(
      [&] { return client->SyncUpload(work_.Path() + "/report.pdf", "", "docs", "folder/report.pdf").has_value(); },
      std::chrono::seconds(30)));
  core::DataSource ds;
  ds.ID = "bucket";
  ds.Connector.ConnectorID = "s3";
  // The endpoint is given without a scheme, unlike the client options above, and use_ssl is a real
  // boolean here.
  ds.Connector.Config = lang::Value(lang::Map{{"endpoint", lang::Value(endpoint)},
                                              {"access_key_id", lang::Value("S3RVER")},
                                              {"secret_access_key", lang::Value("S3RVER")},
                                              {"bucket", lang::Value("docs")},
                                              {"use_ssl", lang::Value(false)}});
  stage_.PutDatasource(ds);

  // The first path segment is the bucket and the rest, "folder/report.pdf", is the key; only the
  // key's last element names the local file.
  auto got = DownloadToLocal(lang::Background(), Doc("bucket", "http://" + endpoint + "/docs/folder/report.pdf"), "s3",
                             out_.Path());
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(*got, out_.Path() + "/report.pdf");
  EXPECT_EQ(Read(*got), pdf);

  auto missing = DownloadToLocal(lang::Background(), Doc("bucket", "http://" + endpoint + "/docs/folder/gone.pdf"),
                                 "s3", out_.Path());
  ASSERT_FALSE(missing);
  // Only the start of the message is fixed, because the rest carries the cause reported for the
  // failed request.
  EXPECT_TRUE(missing.error().Error().starts_with("failed to download object [folder/gone.pdf] from bucket [docs]: "))
      << missing.error().Error();
  // A failed download must not leave an empty or partial file under the final name.
  EXPECT_FALSE(fs::exists(out_.Path() + "/gone.pdf"));
}

}  // namespace
}  // namespace plugins::processors::fileproc
