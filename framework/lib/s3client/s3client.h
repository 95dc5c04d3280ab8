// File: s3client.h
// An object-store client speaking the S3 protocol: path-style PUT and GET of
// whole objects ("<endpoint>/<bucket>/<key>"), signed with Signature
// Version 4. It is the handler the S3 registry (core/s3) dispatches to.
//
//   auto c = s3client::New({.Endpoint = "http://127.0.0.1:4568", .AccessKey = "ak", .SecretKey = "sk"});
//   s3::Register("local", c);
//   auto ok = s3::SyncUpload("/data/q/000000001.dat.zstd", "local", "us-east-1", "bucket", "node/q/1");
//
// A missing object answers "object [%v] does not exist". A download lands
// in a temporary file beside the target, renamed into place once complete,
// so a failed one leaves no partial target. Every request has an absolute
// deadline. AsyncUpload hands uploads to one worker thread, in order;
// everything else may run on any thread.
#pragma once

#include <memory>
#include <string>

#include "framework/core/s3/s3.h"

namespace framework::lib::s3client {

namespace lang = framework::core::lang;

struct Options {
  // "http://host:port" or "https://host"; no path.
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  // Used when a call passes an empty location.
  std::string DefaultRegion = "us-east-1";
  // Whole-request limit in seconds.
  long TimeoutSeconds = 600;
};

std::shared_ptr<framework::core::s3::S3> New(Options options);

namespace internal {
// The Signature Version 4 "Authorization" value of one request (tests).
struct SignInput {
  std::string Method, Host, Path, AmzDate, Region, PayloadHash, AccessKey, SecretKey;
};
std::string Authorization(const SignInput& in);
// The path of an object with every byte but unreserved ones and "/"
// percent-encoded.
std::string ObjectPath(const std::string& bucket, const std::string& key);
}  // namespace internal

}  // namespace framework::lib::s3client
