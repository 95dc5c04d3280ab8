// File: s3client.h
// An object-store client speaking the S3 protocol: path-style PUT and GET of
// whole objects ("<endpoint>/<bucket>/<key>"), signed with Signature
// Version 4. It is the handler the S3 registry (core/s3) dispatches to.
//
//   auto c = s3client::New({.Endpoint = "http://127.0.0.1:4568", .AccessKey = "ak", .SecretKey = "sk"});
//   s3::Register("local", c);
//   auto ok = s3::SyncUpload("/data/q/000000001.dat.zstd", "local", "us-east-1", "bucket", "node/q/1");
//
// A missing object answers "object [%v] does not exist". StatObject and
// GetObjectRange serve objects to HTTP clients piece by piece: HEAD is sent
// as HEAD, a range as a Range header, and the bytes go to the caller's sink
// as they arrive (nothing is buffered whole); their failures are
// ObjectError values carrying the store's status and XML error code. A download lands
// in a temporary file beside the target, renamed into place once complete,
// so a failed one leaves no partial target. Every request has an absolute
// deadline. AsyncUpload hands uploads to one worker thread, in order;
// everything else may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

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

// What the store tells of one object.
struct ObjectInfo {
  int64_t Size = 0;
  lang::Time LastModified{};  // the epoch when the store sent none
  std::string ContentType;
};

// A reply of the store that is no success: its status and the <Code> of
// its XML error body ("NoSuchKey"; empty when there was none).
class ObjectError final : public lang::ErrorObject {
 public:
  ObjectError(int status, std::string code, std::string key)
      : status_(status), code_(std::move(code)), key_(std::move(key)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "*s3client.ObjectError"; }
  int Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_;
  std::string key_;
};
// The store's error code in the error's chain, or "".
std::string ObjectErrorCode(const lang::error& err);

// A HEAD of the object. A refused HEAD has no body, so the error code is
// read from the XML error of a GET of its first byte.
lang::Result<ObjectInfo> StatObject(const Options& options, const std::string& bucket, const std::string& key);
// Bytes [start, start + length) of the object, handed to `sink` as they
// arrive; a sink returning false ends the transfer (no error then).
lang::error GetObjectRange(const Options& options, const std::string& bucket, const std::string& key, int64_t start,
                           int64_t length, const std::function<bool(std::string_view)>& sink);

// One object of a listing with what a HEAD and its tagging tell about it.
// Fields the store does not give (owner, tags) are left empty.
struct ListedObject {
  std::string Key;
  int64_t Size = 0;
  lang::Time LastModified{};
  std::string OwnerDisplayName;
  std::string OwnerID;
  // The HEAD answer's headers, names in canonical form ("Content-Type").
  std::map<std::string, std::vector<std::string>> Headers;
  // "x-amz-meta-*" headers without the prefix ("Author").
  std::map<std::string, std::string> UserMetadata;
  std::map<std::string, std::string> UserTags;
};

// Lists every object of the bucket whose key begins with `prefix`
// (recursively, ListObjectsV2 paged by continuation token) and calls `each`
// once per object in the store's order; `each` returning false stops the
// listing. The error is the store's message when it refuses a request.
lang::error ListObjects(const Options& options, const std::string& bucket, const std::string& prefix,
                        const std::function<bool(const ListedObject&)>& each);

namespace internal {
// The Signature Version 4 "Authorization" value of one request (tests).
struct SignInput {
  std::string Method, Host, Path, AmzDate, Region, PayloadHash, AccessKey, SecretKey;
  // The canonical query string (CanonicalQuery); empty for none.
  std::string Query;
};
// Parameters sorted by name, names and values encoded as the signature
// wants ("a=1&b=x%2Fy").
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params);
// One ListObjectsV2 page: its objects and the token of the next (empty on
// the last page). Fails on an answer that is not a listing.
struct ListPage {
  std::vector<ListedObject> Objects;
  std::string NextToken;
};
lang::Result<ListPage> ParseListPage(const std::string& xml);
// The tags of a GetObjectTagging answer; none for anything else.
std::map<std::string, std::string> ParseTagging(const std::string& xml);
// The message of an S3 error answer, or empty.
std::string ErrorMessage(const std::string& xml);
// Go's canonical header name: "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name);
std::string Authorization(const SignInput& in);
// The path of an object with every byte but unreserved ones and "/"
// percent-encoded.
std::string ObjectPath(const std::string& bucket, const std::string& key);
}  // namespace internal

}  // namespace framework::lib::s3client
