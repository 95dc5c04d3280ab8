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
                         std::string(64, 'a'), "AK", "SK"};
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
                      +[](internal::SignInput& s) { s.SecretKey = "other"; }}) {
    internal::SignInput other = in;
    change(other);
    EXPECT_NE(internal::Authorization(other), auth);
  }
}

}  // namespace
}  // namespace framework::lib::s3client
