#include "framework/lib/s3client/s3client.h"

#include <gtest/gtest.h>

namespace framework::lib::s3client {
namespace {

TEST(S3ClientTest, ObjectPathsKeepSlashesAndEncodeTheRest) {
  struct Case {
    std::string bucket, key, want;
  } cases[] = {
      {"b", "node/queue/q1/000000001.dat.zstd", "/b/node/queue/q1/000000001.dat.zstd"},
      {"b", "a b+c", "/b/a%20b%2Bc"},
      {"b", "ü?x=1#", "/b/%C3%BC%3Fx%3D1%23"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ObjectPath(c.bucket, c.key), c.want) << c.key;
}

TEST(S3ClientTest, TheSignatureCoversMethodPathAndPayload) {
  internal::SignInput in{"PUT", "127.0.0.1:4568", "/b/k", "20240601T102030Z", "us-east-1",
                         std::string(64, 'a'), "AK", "SK", ""};
  const std::string auth = internal::Authorization(in);
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AK/20240601/us-east-1/s3/aws4_request, "
                       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=",
                       0),
            0u)
      << auth;
  EXPECT_EQ(auth.size() - auth.rfind('=') - 1, 64u);
  EXPECT_EQ(internal::Authorization(in), auth);
  for (auto change : {+[](internal::SignInput& s) { s.Method = "GET"; }, +[](internal::SignInput& s) { s.Path = "/b/j"; },
                      +[](internal::SignInput& s) { s.PayloadHash = std::string(64, 'b'); },
                      +[](internal::SignInput& s) { s.SecretKey = "other"; },
                      +[](internal::SignInput& s) { s.Query = "list-type=2"; }}) {
    internal::SignInput other = in;
    change(other);
    EXPECT_NE(internal::Authorization(other), auth);
  }
}

TEST(S3ClientTest, QueriesAreSortedAndEncodedForTheSignature) {
  EXPECT_EQ(internal::CanonicalQuery({{"prefix", "a/b c"}, {"list-type", "2"}, {"continuation-token", "x+y="}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%2Fb%20c");
  EXPECT_EQ(internal::CanonicalQuery({{"tagging", ""}}), "tagging=");
  EXPECT_EQ(internal::CanonicalHeader("x-amz-meta-author"), "X-Amz-Meta-Author");
  EXPECT_EQ(internal::CanonicalHeader("CONTENT-type"), "Content-Type");
}

TEST(S3ClientTest, ListingPagesOwnersAndTags) {
  auto page = internal::ParseListPage(
      "<?xml version=\"1.0\"?><ListBucketResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>t2</NextContinuationToken>"
      "<Contents><Key>a/b%20c.txt</Key><Size>12</Size><LastModified>2024-06-01T10:20:30.000Z</LastModified>"
      "<Owner><ID>o1</ID><DisplayName>alice</DisplayName></Owner></Contents>"
      "<Contents><Key>x</Key><Size>0</Size><LastModified>bad</LastModified></Contents></ListBucketResult>");
  ASSERT_TRUE(page.has_value()) << page.error().Error();
  EXPECT_EQ(page->NextToken, "t2");
  ASSERT_EQ(page->Objects.size(), 2u);
  EXPECT_EQ(page->Objects[0].Key, "a/b c.txt");
  EXPECT_EQ(page->Objects[0].Size, 12);
  EXPECT_EQ(page->Objects[0].OwnerDisplayName, "alice");
  EXPECT_EQ(page->Objects[0].OwnerID, "o1");
  EXPECT_EQ(lang::FormatTime(page->Objects[0].LastModified, lang::kRFC3339), "2024-06-01T10:20:30Z");
  EXPECT_TRUE(page->Objects[1].OwnerID.empty()) << "a missing owner is simply absent";

  struct Bad {
    const char* xml;
  } bad[] = {{"not xml <"}, {"<Error><Message>denied</Message></Error>"},
             {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"}};
  for (const Bad& b : bad) EXPECT_FALSE(internal::ParseListPage(b.xml).has_value()) << b.xml;

  EXPECT_EQ(internal::ParseTagging("<Tagging><TagSet><Tag><Key>team</Key><Value>red</Value></Tag></TagSet></Tagging>"),
            (std::map<std::string, std::string>{{"team", "red"}}));
  EXPECT_TRUE(internal::ParseTagging("<Error><Code>NotImplemented</Code></Error>").empty());
  EXPECT_EQ(internal::ErrorMessage("<Error><Code>SignatureDoesNotMatch</Code><Message>The signature differs.</Message>"
                                   "</Error>"),
            "The signature differs.");
  EXPECT_EQ(internal::ErrorMessage("<html>"), "");
}

}  // namespace
}  // namespace framework::lib::s3client
