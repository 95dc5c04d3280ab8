// File: dnspod_provider.h
// Provider: the records of a DNS zone hosted at DNSPod, managed through the
// service's JSON API (version "2021-03-23") with requests signed by the
// TC3-HMAC-SHA256 scheme. The certificate code publishes its DNS-01
// challenges with AppendRecords and removes them with DeleteRecords.
//
//   tencentcloud::Provider p;
//   p.SecretId = id;
//   p.SecretKey = key;                      // never sent, never logged
//   auto made = p.AppendRecords(ctx, "example.com.", {{"_acme-challenge", {}, "TXT", digest}});
//
// A Provider holds no mutable state: any number of threads may call it at
// once. Every request is bound by the caller's context and by the HTTP
// helper's own deadline. Errors the service reports in its reply fail the
// call with "CODE: MESSAGE".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/secret_string.h"
#include "framework/lib/tencentcloud/dns_record.h"

namespace framework::core::util::http {
class Request;
}

namespace framework::lib::tencentcloud {

// The service's API endpoint.
inline constexpr std::string_view kDefaultEndpoint = "https://dnspod.tencentcloudapi.com/";
inline constexpr std::string_view kAPIVersion = "2021-03-23";
// The record line every record is kept on: the service's default line.
inline constexpr std::string_view kDefaultRecordLine = "默认";

// "record not found" and "returned value is not valid".
const lang::error& ErrRecordNotFound();
const lang::error& ErrNotValid();

// Request and reply bodies of the API.
struct FindRecordRequest {
  std::string Domain;
  std::string RecordType;
  std::string RecordLine;
  std::string Subdomain;
  int64_t Limit = 0;
};
DECLARE_RECORD(FindRecordRequest);

struct CreateModifyRecordRequest {
  std::string Domain;
  std::string SubDomain;
  std::string RecordType;
  std::string RecordLine;
  std::string Value;
  int64_t TTL = 0;
  uint64_t RecordId = 0;
};
DECLARE_RECORD(CreateModifyRecordRequest);

struct DeleteRecordRequest {
  std::string Domain;
  uint64_t RecordId = 0;
};
DECLARE_RECORD(DeleteRecordRequest);

struct RecordInfo {
  uint64_t RecordId = 0;
  std::string Type;
  std::string Name;
  std::string Value;
  int64_t TTL = 0;
};
DECLARE_RECORD(RecordInfo);

struct ErrorInfo {
  std::string Code;
  std::string Message;
};
DECLARE_RECORD(ErrorInfo);

struct ResponseData {
  std::vector<RecordInfo> RecordList;
  uint64_t RecordId = 0;
  ErrorInfo Error;
};
DECLARE_RECORD(ResponseData);

struct Response {
  ResponseData Response;
};
DECLARE_RECORD(Response);

class Provider {
 public:
  std::string SecretId;
  cfgtree::SecretString SecretKey;
  // The API endpoint: an HTTP(S) address whose path is "/".
  std::string Endpoint = std::string(kDefaultEndpoint);

  // The zone's records.
  lang::Result<std::vector<Record>> GetRecords(const lang::Context& ctx, std::string_view zone) const;
  // Creates each record in order; the first failure ends the call (records
  // already made stay). Gives back the records.
  lang::Result<std::vector<Record>> AppendRecords(const lang::Context& ctx, std::string_view zone,
                                                  const std::vector<Record>& records) const;
  // Creates each record, or changes the one of its name and type.
  lang::Result<std::vector<Record>> SetRecords(const lang::Context& ctx, std::string_view zone,
                                               const std::vector<Record>& records) const;
  // Deletes each record (found by name, type and, when given, data); a
  // record that is not there fails with ErrRecordNotFound.
  lang::Result<std::vector<Record>> DeleteRecords(const lang::Context& ctx, std::string_view zone,
                                                  const std::vector<Record>& records) const;

 private:
  lang::Result<std::vector<Record>> listRecords(const lang::Context& ctx, std::string_view zone) const;
  lang::Result<uint64_t> findRecord(const lang::Context& ctx, std::string_view zone, const Record& r) const;
  lang::error createRecord(const lang::Context& ctx, std::string_view zone, const Record& r) const;
  lang::error modifyRecord(const lang::Context& ctx, std::string_view zone, const Record& r, uint64_t id) const;
  lang::error deleteRecord(const lang::Context& ctx, std::string_view zone, uint64_t id) const;
  // Posts the body under `action` and decodes the reply; an error the
  // service reports in the reply is the call's error.
  lang::Result<ResponseData> sendRequest(const lang::Context& ctx, std::string_view action,
                                         const std::string& body) const;
};

// Signs the request (a POST of `body` to its URL) under `action` with the
// current time: sets "Authorization", "Host", "X-TC-Action" and
// "X-TC-Timestamp".
void SignRequest(const std::string& secretId, const std::string& secretKey, core::util::http::Request& req,
                 std::string_view action, std::string_view body);

namespace internal {
// SignRequest at the given Unix time in seconds.
void SignRequestAt(const std::string& secretId, const std::string& secretKey, core::util::http::Request& req,
                   std::string_view action, std::string_view body, int64_t unixSeconds);
// "Domain" of a zone: the zone with one trailing "." removed.
std::string DomainOf(std::string_view zone);
CreateModifyRecordRequest fromLibdnsRecord(std::string_view zone, const Record& r);
lang::Result<Record> libdnsRecord(const RecordInfo& info);
}  // namespace internal

}  // namespace framework::lib::tencentcloud
