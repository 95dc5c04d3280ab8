/*
 * Lists, creates, changes and deletes DNS records through the DNSPod web API. A public call turns
 * its records into request structs, encodes them as JSON and passes the text with an action name
 * to sendRequest, which signs it, posts it and decodes the reply. Changing or deleting needs the
 * service's numeric id, so SetRecords and DeleteRecords first look it up with findRecord. Errors
 * are returned as values, and a call over several records stops at the first one, leaving earlier
 * changes in place.
 */
#include "framework/lib/tencentcloud/dnspod_provider.h"

#include <cctype>
#include <chrono>
#include <ctime>

#include "framework/core/lang/real_clocks.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/url.h"

namespace framework::lib::tencentcloud {

namespace http = core::util::http;
namespace cert = core::util::cert;
namespace json = core::lang::json;

// The tag spellings are part of the protocol: the listing takes "Subdomain", while the create and
// modify request below takes "SubDomain". Fields with omitempty are left out when unset, as
// listRecords does with the type, subdomain and limit.
DESCRIBE_RECORD(FindRecordRequest, NO_BASES,
  (Domain, R"(json:"Domain")"),
  (RecordType, R"(json:"RecordType,omitempty")"),
  (RecordLine, R"(json:"RecordLine,omitempty")"),
  (Subdomain, R"(json:"Subdomain,omitempty")"),
  (Limit, R"(json:"Limit,omitempty")"));

// Shared by two actions: createRecord leaves RecordId at zero, so it is not sent, and modifyRecord
// fills it in.
DESCRIBE_RECORD(CreateModifyRecordRequest, NO_BASES,
  (Domain, R"(json:"Domain")"),
  (SubDomain, R"(json:"SubDomain,omitempty")"),
  (RecordType, R"(json:"RecordType,omitempty")"),
  (RecordLine, R"(json:"RecordLine,omitempty")"),
  (Value, R"(json:"Value,omitempty")"),
  (TTL, R"(json:"TTL,omitempty")"),
  (RecordId, R"(json:"RecordId,omitempty")"));

DESCRIBE_RECORD(DeleteRecordRequest, NO_BASES,
  (Domain, R"(json:"Domain")"),
  (RecordId, R"(json:"RecordId")"));

DESCRIBE_RECORD(RecordInfo, NO_BASES,
  (RecordId, R"(json:"RecordId")"),
  (Type, R"(json:"Type")"),
  (Name, R"(json:"Name")"),
  (Value, R"(json:"Value")"),
  (TTL, R"(json:"TTL")"));

DESCRIBE_RECORD(ErrorInfo, NO_BASES,
  (Code, R"(json:"Code")"),
  (Message, R"(json:"Message")"));

// One shape for the replies of all actions. A listing fills RecordList, a creation RecordId, and a
// failure Error; an empty error code means success.
DESCRIBE_RECORD(ResponseData, NO_BASES,
  (RecordList, R"(json:"RecordList")"),
  (RecordId, R"(json:"RecordId")"),
  (Error, R"(json:"Error")"));

DESCRIBE_RECORD(Response, NO_BASES,
  (Response, R"(json:"Response")"));

// The same error object is handed out on each call, so SetRecords can recognise it with lang::Is
// and tell a missing record from a failed lookup.
const lang::error& ErrRecordNotFound() {
  static const lang::error e = lang::NewError("record not found");
  return e;
}

const lang::error& ErrNotValid() {
  static const lang::error e = lang::NewError("returned value is not valid");
  return e;
}

namespace {

constexpr std::string_view kService = "dnspod";
// The service answers a listing that matches nothing with this error; for
// us it is an empty list.
constexpr std::string_view kNoRecords = "ResourceNotFound.NoDataOfRecord";
// Sent when a record has a zero TTL, meaning none was given.
constexpr int64_t kDefaultTTLSeconds = 600;
constexpr int64_t kFindLimit = 3000;

// The date must be in UTC and come from the same second as the signed time stamp, as the signature
// covers both. For example, 86399 gives 1970-01-01 and 86400 gives 1970-01-02.
std::string DateOf(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

namespace internal {

// Removes one trailing dot, so "example.com." and "example.com" name the same domain; an empty
// zone stays empty.
std::string DomainOf(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  return std::string(zone);
}

CreateModifyRecordRequest fromLibdnsRecord(std::string_view zone, const Record& r) {
  CreateModifyRecordRequest req;
  req.Domain = DomainOf(zone);
  // The apex "@" becomes an empty subdomain, which omitempty then drops from the request.
  req.SubDomain = r.Name == "@" ? "" : r.Name;
  req.RecordType = r.Type;
  req.RecordLine = std::string(kDefaultRecordLine);
  req.Value = r.Data;
  // Whole seconds, with the fraction cut off: 90 s gives 90, 1.5 s gives 1, and a zero TTL takes
  // the default of 600.
  const int64_t seconds = r.TTL.Nanoseconds() / 1000000000;
  req.TTL = r.TTL.Nanoseconds() == 0 ? kDefaultTTLSeconds : seconds;
  return req;
}

// Goes through ParseRecord, so listed addresses come back in canonical form, TXT values lose their
// surrounding quotes, and a malformed address is an error.
lang::Result<Record> libdnsRecord(const RecordInfo& info) {
  return ParseRecord(Record{info.Name, lang::Duration::Seconds(info.TTL), info.Type, info.Value});
}

// Builds the signature in three steps: a canonical text of the request, a text to sign holding its
// hash, and a key derived from the secret, date and service. The time is a parameter, so the
// result for a given time is repeatable. What is signed here must match what is sent, byte for
// byte.
void SignRequestAt(const std::string& secretId, const std::string& secretKey, http::Request& req,
                   std::string_view action, std::string_view body, int64_t unixSeconds) {
  lang::Result<core::util::URL> u = core::util::ParseURL(req.Url);
  const std::string host = u ? u->Hostname() : "";
  const std::string timestamp = std::to_string(unixSeconds);
  const std::string date = DateOf(unixSeconds);
  // The lines must stand in the same order as the names in signedHeaders, and the content type
  // must equal the one sendRequest sets. A change to one of them needs the same change in the
  // others.
  const std::string canonicalHeaders =
      "content-type:application/json\nhost:" + host + "\nx-tc-action:" + lang::ToLowerASCII(action) + "\n";
  const std::string signedHeaders = "content-type;host;x-tc-action";
  // Method, path and an empty query string are fixed here, so a request to another path or with a
  // query would not match its signature.
  const std::string canonicalRequest = "POST\n/\n\n" + canonicalHeaders + "\n" + signedHeaders + "\n" +
                                       cert::SHA256digestString(body);
  const std::string scope = date + "/" + std::string(kService) + "/tc3_request";
  const std::string toSign =
      "TC3-HMAC-SHA256\n" + timestamp + "\n" + scope + "\n" + cert::SHA256digestString(canonicalRequest);
  // Each result is the key of the next step, in the order date, service, fixed ending. Only the
  // final signature is hex encoded; encoding a key on the way would change all that follows.
  const std::string dateKey = cert::HmacSHA256("TC3" + secretKey, date);
  const std::string serviceKey = cert::HmacSHA256(dateKey, kService);
  const std::string signingKey = cert::HmacSHA256(serviceKey, "tc3_request");
  const std::string signature = cert::HexEncode(cert::HmacSHA256(signingKey, toSign));
  req.AddHeader("Authorization", "TC3-HMAC-SHA256 Credential=" + secretId + "/" + scope +
                                     ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
  req.AddHeader("Host", host);
  req.AddHeader("X-TC-Action", action);
  // Must be the value used in the text to sign, since the service repeats the calculation from
  // this header.
  req.AddHeader("X-TC-Timestamp", timestamp);
}

}  // namespace internal

void SignRequest(const std::string& secretId, const std::string& secretKey, http::Request& req,
                 std::string_view action, std::string_view body) {
  // The service compares the time stamp with its own clock: the wall
  // clock, not a process clock a test may have moved.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(lang::WallNow().time_since_epoch()).count();
  internal::SignRequestAt(secretId, secretKey, req, action, body, now);
}

// Fails on a transport error, a missing result, a body that does not decode, or an error code
// inside the reply. The last is reported as "Code: Message".
lang::Result<ResponseData> Provider::sendRequest(const lang::Context& ctx, std::string_view action,
                                                 const std::string& body) const {
  http::Request req = http::NewPostRequest(Endpoint, body);
  req.Context = ctx;
  req.AddHeader("Content-Type", "application/json");
  req.AddHeader("X-TC-Version", kAPIVersion);
  // Signs the hash of the final body text, so the body must not be changed or encoded again after
  // this.
  SignRequest(SecretId, SecretKey.Get(), req, action, body);
  // The service's answers are small; a redirect would carry the signature
  // to a host it was not made for.
  http::Client client;
  client.FollowRedirects = false;
  client.MaxBodySize = int64_t(16) << 20;
  http::Response res = http::ExecuteRequestWithCatchFlag(&client, req, false);
  if (res.err) return lang::Fail(res.err);
  if (!res.result) return lang::Fail(lang::NewError("no reply"));
  Response reply;
  if (lang::error err = json::Decode(res.result->Body, reply)) return lang::Fail(err);
  const ErrorInfo& e = reply.Response.Error;
  // An empty listing passes as success with no records: listRecords then returns an empty list and
  // findRecord reports ErrRecordNotFound.
  if (!e.Code.empty() && e.Code != kNoRecords) {
    return lang::Fail(lang::NewError(lang::Sprintf("%s: %s", e.Code, e.Message)));
  }
  // The move is written out because a member of a local variable is not moved by a plain return.
  return std::move(reply.Response);
}

lang::Result<std::vector<Record>> Provider::listRecords(const lang::Context& ctx, std::string_view zone) const {
  FindRecordRequest body;
  body.Domain = internal::DomainOf(zone);
  body.RecordLine = std::string(kDefaultRecordLine);
  lang::Result<std::string> text = json::Encode(body);
  if (!text) return lang::Fail(text.error());
  lang::Result<ResponseData> reply = sendRequest(ctx, "DescribeRecordList", *text);
  if (!reply) return lang::Fail(reply.error());
  std::vector<Record> out;
  for (const RecordInfo& info : reply->RecordList) {
    lang::Result<Record> r = internal::libdnsRecord(info);
    // One record that does not parse fails the whole listing; no partial list is returned.
    if (!r) return lang::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Narrows the listing by domain, type and subdomain on the service's side, then checks name and
// type again here and returns the id of the first match.
lang::Result<uint64_t> Provider::findRecord(const lang::Context& ctx, std::string_view zone, const Record& r) const {
  const CreateModifyRecordRequest want = internal::fromLibdnsRecord(zone, r);
  FindRecordRequest body;
  body.Domain = want.Domain;
  body.RecordType = want.RecordType;
  body.RecordLine = std::string(kDefaultRecordLine);
  body.Subdomain = want.SubDomain;
  body.Limit = kFindLimit;
  lang::Result<std::string> text = json::Encode(body);
  if (!text) return lang::Fail(text.error());
  lang::Result<ResponseData> reply = sendRequest(ctx, "DescribeRecordList", *text);
  if (!reply) return lang::Fail(reply.error());
  for (const RecordInfo& info : reply->RecordList) {
    if (info.Name != want.SubDomain || info.Type != want.RecordType) continue;
    // With data given, only the record holding that value counts, which picks the right one among
    // several TXT records of one name. With empty data, the first record of that name and type is
    // taken.
    if (!r.Data.empty() && info.Value != r.Data) continue;
    return info.RecordId;
  }
  return lang::Fail(ErrRecordNotFound());
}

lang::error Provider::createRecord(const lang::Context& ctx, std::string_view zone, const Record& r) const {
  lang::Result<std::string> text = json::Encode(internal::fromLibdnsRecord(zone, r));
  if (!text) return text.error();
  lang::Result<ResponseData> reply = sendRequest(ctx, "CreateRecord", *text);
  if (!reply) return reply.error();
  // A reply without an error must still carry the new record's id; zero means it did not.
  if (reply->RecordId == 0) return ErrNotValid();
  return nullptr;
}

// Sends the same fields as a creation plus the id that findRecord returned.
lang::error Provider::modifyRecord(const lang::Context& ctx, std::string_view zone, const Record& r,
                                   uint64_t id) const {
  CreateModifyRecordRequest body = internal::fromLibdnsRecord(zone, r);
  body.RecordId = id;
  lang::Result<std::string> text = json::Encode(body);
  if (!text) return text.error();
  lang::Result<ResponseData> reply = sendRequest(ctx, "ModifyRecord", *text);
  return reply ? nullptr : reply.error();
}

lang::error Provider::deleteRecord(const lang::Context& ctx, std::string_view zone, uint64_t id) const {
  lang::Result<std::string> text = json::Encode(DeleteRecordRequest{internal::DomainOf(zone), id});
  if (!text) return text.error();
  lang::Result<ResponseData> reply = sendRequest(ctx, "DeleteRecord", *text);
  return reply ? nullptr : reply.error();
}

lang::Result<std::vector<Record>> Provider::GetRecords(const lang::Context& ctx, std::string_view zone) const {
  return listRecords(ctx, zone);
}

// Creates without looking for existing records. On success the caller gets its own input back, not
// the service's form of it; on failure it is not told which records were already created.
lang::Result<std::vector<Record>> Provider::AppendRecords(const lang::Context& ctx, std::string_view zone,
                                                          const std::vector<Record>& records) const {
  for (const Record& r : records) {
    if (lang::error err = createRecord(ctx, zone, r)) return lang::Fail(err);
  }
  return records;
}

lang::Result<std::vector<Record>> Provider::SetRecords(const lang::Context& ctx, std::string_view zone,
                                                       const std::vector<Record>& records) const {
  for (const Record& r : records) {
    lang::Result<uint64_t> id = findRecord(ctx, zone, r);
    lang::error err;
    if (id) {
      err = modifyRecord(ctx, zone, r, *id);
    } else if (lang::Is(id.error(), ErrRecordNotFound())) {
      // Only a definite "not found" leads to a creation. After any other lookup failure the record
      // may well exist, so that error is returned instead.
      err = createRecord(ctx, zone, r);
    } else {
      err = id.error();
    }
    if (err) return lang::Fail(err);
  }
  return records;
}

lang::Result<std::vector<Record>> Provider::DeleteRecords(const lang::Context& ctx, std::string_view zone,
                                                          const std::vector<Record>& records) const {
  for (const Record& r : records) {
    lang::Result<uint64_t> id = findRecord(ctx, zone, r);
    // A missing record is an error here, unlike in SetRecords, and ends the call before the
    // remaining records are tried.
    if (!id) return lang::Fail(id.error());
    if (lang::error err = deleteRecord(ctx, zone, *id)) return lang::Fail(err);
  }
  return records;
}

}  // namespace framework::lib::tencentcloud
