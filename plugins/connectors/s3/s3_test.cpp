/*
 * Checks the S3 connector's rules as plain functions, with no store and no pipeline run. The key
 * and title rules take bare strings, while the tests of documents, logged text and endpoints start
 * from one fixed configuration, joined where needed by a fixed data source. Identifiers and URLs
 * can therefore be written out in full, and a change to their form shows up here.
 */
#include "plugins/connectors/s3/s3.h"

#include <gtest/gtest.h>

#include "framework/core/util/cert/crypto.h"
#include "plugins/connectors/local_fs/local_fs.h"

namespace plugins::connectors::s3 {
namespace {

Config TestConfig() {
  Config c;
  c.AccessKeyID = "AK";
  c.SecretAccessKey = "SK";
  c.Bucket = "b";
  c.Endpoint = "127.0.0.1:9000";
  return c;
}

core::DataSource TestSource() {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "bucket";
  return ds;
}

std::string ParentPath(const core::Document& d) {
  auto v = d.System.GetValue("parent_path");
  return v ? v->AsString() : "<none>";
}

TEST(S3RulesTest, ExtensionsLookAtTheLastDotOfTheWholeKey) {
  const std::set<std::string> txt = local_fs::BuildExtensionSet({"TXT"});
  // In "notes.old/readme" the last dot sits in the folder name, so the extension is ".old/readme"
  // and does not match; "x.txt/" likewise yields ".txt/".
  struct Case {
    const char* key;
    bool want;
  } cases[] = {{"a/b/c.TXT", true}, {"a/b/c.txt", true}, {"README", false},
               {"notes.old/readme", false}, {"x.txt/", false}, {"a.tar.txt", true}};
  for (const Case& tc : cases) EXPECT_EQ(internal::MatchesKey(tc.key, txt), tc.want) << tc.key;
  EXPECT_TRUE(internal::MatchesKey("README", {}));
}

TEST(S3RulesTest, TitlesAreTheLastElement) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"a/b/c.txt", "c.txt"}, {"x", "x"}, {"a/b/", "b"}, {"a\\b\\c", "c"}, {"a/b//", "b"}};
  for (const Case& tc : cases) EXPECT_EQ(internal::LastElement(tc.key), tc.want) << tc.key;
}

TEST(S3RulesTest, ConfigTextLeavesTheSecretOut) {
  Config c = TestConfig();
  c.UseSSL = true;
  EXPECT_EQ(c.String(), "Bucket: b, Endpoint: 127.0.0.1:9000, AccessKeyID: AK, UseSSL: true");
  EXPECT_EQ(c.Schema(), "https");
  EXPECT_EQ(TestConfig().Schema(), "http");
}

// Team and Author each appear in two sources to fix the precedence: user metadata replaces a
// header of the same name, and a tag replaces user metadata.
TEST(S3RulesTest, FileDocumentsMergeHeadersMetadataAndTags) {
  s3client::ListedObject o;
  o.Key = "a/b/c.txt";
  o.Size = 5;
  o.OwnerDisplayName = "alice";
  o.OwnerID = "o1";
  o.Headers = {{"Content-Type", {"text/plain"}}, {"Team", {"from-header"}}, {"Etag", {"\"x\""}}};
  o.UserMetadata = {{"Team", "from-meta"}, {"Author", "bob"}};
  o.UserTags = {{"Author", "from-tag"}};
  const core::Document d = internal::FileDocument(o, TestConfig(), TestSource());
  // The digest covers data source ID, bucket and key joined by "-". Another form would give known
  // objects new identifiers on the next run.
  EXPECT_EQ(d.ID, framework::core::util::cert::MD5digest("ds1-b-a/b/c.txt"));
  EXPECT_EQ(d.URL, "http://127.0.0.1:9000/b/a/b/c.txt");
  EXPECT_EQ(d.Type, "file");
  EXPECT_EQ(d.Icon, "file");
  EXPECT_EQ(d.Title, "c.txt");
  EXPECT_EQ(d.Size, 5);
  EXPECT_EQ(d.Categories, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.Category, "/a/b/");
  EXPECT_EQ(ParentPath(d), "/a/b/");
  // Header values stay lists, while metadata and tag values are plain strings.
  EXPECT_EQ(d.Metadata.at("Content-Type").AsList().at(0).AsString(), "text/plain");
  EXPECT_EQ(d.Metadata.at("Team").AsString(), "from-meta");
  EXPECT_EQ(d.Metadata.at("Author").AsString(), "from-tag");
  EXPECT_TRUE(d.Metadata.at("url_is_raw_content").AsBool());
  ASSERT_TRUE(d.Owner.has_value());
  EXPECT_EQ(d.Owner->UserName, "alice");
  EXPECT_EQ(d.Owner->UserID, "o1");
  // The listed object was given no modification time, yet both dates must be set and equal.
  EXPECT_TRUE(d.Created.has_value());
  EXPECT_EQ(d.Created, d.Updated);

  // A key without a folder belongs to the root: no categories, and "/" as the path.
  s3client::ListedObject top;
  top.Key = "x.txt";
  const core::Document t = internal::FileDocument(top, TestConfig(), TestSource());
  EXPECT_TRUE(t.Categories.empty());
  EXPECT_EQ(t.Category, "/");
  EXPECT_EQ(ParentPath(t), "/");
  ASSERT_TRUE(t.Owner.has_value()) << "the owner record is always attached";
  EXPECT_EQ(t.Owner->UserName, "");
}

TEST(S3RulesTest, FolderDocumentsNameTheBucketAsHost) {
  const core::Document ab = internal::FolderDocument("a/b", TestConfig(), TestSource());
  EXPECT_EQ(ab.URL, "http://b.127.0.0.1:9000/a/b/");
  // The "folder-" part keeps a folder apart from an object whose key is also "a/b".
  EXPECT_EQ(ab.ID, framework::core::util::cert::MD5digest("ds1-b-folder-a/b"));
  EXPECT_EQ(ab.Type, "folder");
  EXPECT_EQ(ab.Icon, "font_filetype-folder");
  EXPECT_EQ(ab.Title, "b");
  EXPECT_EQ(ab.Category, "/a/");
  EXPECT_FALSE(ab.Created.has_value());
  const core::Document a = internal::FolderDocument("a", TestConfig(), TestSource());
  EXPECT_EQ(a.Category, "/");
  EXPECT_EQ(a.Title, "a");
}

TEST(S3RulesTest, EndpointsMustBeAHostWithAPort) {
  for (const char* bad : {"", "http://h", "h/p", "user@h", "h?x", "h p"}) {
    Config c = TestConfig();
    c.Endpoint = bad;
    EXPECT_FALSE(NewMinioHandler(c).has_value()) << bad;
  }
  auto ok = NewMinioHandler(TestConfig());
  ASSERT_TRUE(ok.has_value());
  // The scheme is added from UseSSL, which is why an endpoint that brings its own is refused
  // above.
  EXPECT_EQ(ok->options.Endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(ok->options.SecretKey, "SK");
}

}  // namespace
}  // namespace plugins::connectors::s3
