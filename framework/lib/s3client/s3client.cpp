/*
 * Talks to an S3 store over HTTP with requests signed by AWS Signature Version 4: uploads,
 * downloads, listings with metadata and tags, object stat and ranged reads. Requests go through
 * Perform, which signs and sends them and reports transfer failures only, so its callers judge the
 * HTTP status themselves. Client adds a queue, guarded by a mutex, whose single worker thread runs
 * the queued files through SyncUpload. ListObjects uses Fetch, which keeps whole answers in
 * memory, while SyncDownload and GetObjectRange pass the body on as it arrives.
 */
#include "framework/lib/s3client/s3client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pugixml.hpp>

#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <deque>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/url_escape.h"
#include "framework/lib/curlcore/curlcore.h"

namespace framework::lib::s3client {

namespace cert = framework::core::util::cert;
namespace errors = framework::core::errors;
namespace s3 = framework::core::s3;
namespace curlcore = framework::lib::curlcore;
namespace util = framework::core::util;

namespace {

// Returns the raw digest bytes, not hex, because Authorization uses each result as the key of the
// next step. The length is passed along since the bytes may contain zeros.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The SHA-256 of a file's bytes, read in pieces.
lang::Result<std::string> FileSha256Hex(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return lang::Fail(errors::Errorf("open %v: %v", path, std::strerror(errno)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(ctx, buf, n);
  // A read error ends the loop just as the end of the file does, so the stream is asked which it
  // was. This must happen before fclose, after which the stream may not be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  if (failed) return lang::Fail(errors::Errorf("read %v failed", path));
  return cert::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// UTC in the fixed-width form that signing requires. Authorization takes the first eight
// characters as the day, so the year, month and day must stay in front.
std::string AmzDateNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// "host[:port]" of an endpoint "scheme://host[:port]".
std::string HostOf(const std::string& endpoint) {
  std::string rest = endpoint;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  const size_t slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

// The whole file as a request body.
int64_t ReadFile(std::FILE* f, char* buf, size_t size) {
  // Returns 0 at the end of the file and -1 for an error. Bytes read before an error are still
  // handed over; the error is reported by a call that gets none.
  const size_t got = std::fread(buf, 1, size, f);
  return got == 0 && std::ferror(f) ? -1 : static_cast<int64_t>(got);
}

// A listing page, a tag set or an error answer: far below this.
constexpr size_t kMaxAnswerBytes = 32u << 20;
// Limits the header bytes of the answers read by Fetch and StatObject to 256 KiB.
constexpr size_t kMaxHeaderBytes = 256u << 10;

struct Answer {
  std::string body;
  size_t headerBytes = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

curlcore::BodyAction AppendBody(Answer& a, std::string_view piece) {
  a.body.append(piece);
  return curlcore::BodyAction::kTake;
}

// Keeps one name and value pair per header line, with the name spelled as received and the value
// trimmed of blanks and the line end. Lines without a name before a colon, such as the blank line
// that ends the headers, are skipped without stopping the transfer.
bool AppendHeader(Answer& a, std::string_view line) {
  // A new status line (after an interim answer) starts the set again.
  if (line.starts_with("HTTP/")) {
    a.headers.clear();
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  a.headers.emplace_back(line.substr(0, colon), lang::Trim(line.substr(colon + 1), " \t\r\n"));
  return true;
}

// One signed request to `path` (with the canonical `query`, may be empty);
// `req` carries the transfer's own callbacks and body, `extra` its own
// header lines.
lang::error Perform(const Options& o, const std::string& host, const char* method, const std::string& location,
                    const std::string& path, const std::string& query, const std::string& payloadHash,
                    curlcore::Request& req, long* status, std::vector<std::string> extra = {}) {
  // An empty location means the default region. The region is part of the signature's scope, so it
  // must be the one the store expects.
  const std::string region = location.empty() ? o.DefaultRegion : location;
  // Taken once and used for both the signature and the x-amz-date header; two separate clock
  // readings could differ by a second and the store would refuse the request.
  const std::string date = AmzDateNow();
  const std::string auth =
      internal::Authorization({method, host, path, date, region, payloadHash, o.AccessKey, o.SecretKey, query});
  // Replaces whatever the caller put into `req.headers`; own lines have to come through `extra`.
  // They are sent but are not among the signed headers.
  req.headers = std::move(extra);
  req.headers.push_back("x-amz-date: " + date);
  req.headers.push_back("x-amz-content-sha256: " + payloadHash);
  req.headers.push_back("Authorization: " + auth);
  req.method = method;
  // Uses the same encoded path and query that were signed. Encoding either of them differently
  // here would make the signature wrong.
  req.url = o.Endpoint + path + (query.empty() ? "" : "?" + query);
  req.connect_timeout = std::chrono::seconds(10);
  req.timeout = std::chrono::seconds(o.TimeoutSeconds);
  const curlcore::Outcome out = curlcore::Perform(req);
  *status = out.status;
  if (out.code != curlcore::Code::kOK) return errors::Errorf("s3 %v %v: %v", method, req.url, out.reason);
  return nullptr;
}

// Runs synchronous transfers on the caller's thread and queued uploads on one worker. The options
// and the host never change after construction, so transfers read them without the lock.
class Client final : public s3::S3 {
 public:
  explicit Client(Options o) : o_(std::move(o)), host_(HostOf(o_.Endpoint)) {}
  // Uploads queued before the end still run; then the worker is joined.
  ~Client() override {
    {
      // Set under the lock so that AsyncUpload either queues its job before this point or sees the
      // flag and refuses it.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }

  lang::Result<bool> SyncUpload(const std::string& file, const std::string& location, const std::string& bucket,
                                const std::string& key) override {
    // The hash travels in a signed header ahead of the body, so the file is read twice: once here
    // and once while sending. Its content must not change in between, or the body no longer
    // matches the signed hash.
    auto hash = FileSha256Hex(file);
    if (!hash) return lang::Fail(hash.error());
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) return lang::Fail(errors::Errorf("open %v: %v", file, std::strerror(errno)));
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    long status = 0;
    curlcore::Request req;
    req.read_body = [in](char* buf, size_t n) { return ReadFile(in, buf, n); };
    req.body_size = ec ? 0 : static_cast<int64_t>(size);
    lang::error err = Perform(o_, host_, "PUT", location, internal::ObjectPath(bucket, key), "", *hash, req, &status);
    std::fclose(in);
    if (err) return lang::Fail(err);
    // Integer division keeps the hundreds digit, so 200 and 204 both pass and 301 or 403 fail.
    if (status / 100 != 2) return lang::Fail(errors::Errorf("upload of [%v] failed: status %v", key, status));
    return true;
  }

  // A null result means queued, not uploaded: a later failure is only logged by the worker. File
  // contents are not read here, so the file must stay in place until its turn.
  lang::error AsyncUpload(const std::string& file, const std::string& location, const std::string& bucket,
                          const std::string& key) override {
    std::lock_guard lock(mu_);
    if (stop_) return errors::New("s3 client closed");
    jobs_.push_back(Job{file, location, bucket, key});
    // The worker starts with the first job, so a client that only runs synchronous calls has no
    // thread. Holding the lock keeps two callers from both starting one.
    if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
    cv_.notify_one();
    return nullptr;
  }

  lang::Result<bool> SyncDownload(const std::string& file, const std::string& location, const std::string& bucket,
                                  const std::string& key) override {
    // The body goes to a side file that takes the final name only after success, so a failed
    // download leaves an existing `file` as it was. The body of an error answer lands there too
    // and is removed with it.
    const std::string tmp = file + ".download";
    std::FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) return lang::Fail(errors::Errorf("open %v: %v", tmp, std::strerror(errno)));
    long status = 0;
    curlcore::Request req;
    req.max_body = curlcore::kNoBodyCap;  // the object goes to disk
    req.on_body = [out](int, std::string_view piece) {
      return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size() ? curlcore::BodyAction::kTake
                                                                             : curlcore::BodyAction::kStop;
    };
    lang::error err = Perform(o_, host_, "GET", location, internal::ObjectPath(bucket, key), "",
                              cert::SHA256digestString(""), req, &status);
    // Closing flushes buffered bytes, so a full disk may show only here. It has to come before the
    // rename, or an incomplete file could get the final name.
    const bool closed = std::fclose(out) == 0;
    std::error_code ec;
    if (!err && status == 404) err = errors::Errorf("object [%v] does not exist", key);
    if (!err && status / 100 != 2) err = errors::Errorf("download of [%v] failed: status %v", key, status);
    if (!err && !closed) err = errors::Errorf("write %v failed", tmp);
    if (!err) {
      std::filesystem::rename(tmp, file, ec);
      if (ec) err = errors::Errorf("rename %v: %v", tmp, ec.message());
    }
    if (err) {
      std::filesystem::remove(tmp, ec);
      return lang::Fail(err);
    }
    return true;
  }

 private:
  struct Job {
    std::string file, location, bucket, key;
  };

  void work(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      // A stop ends the wait, not the queue: what was queued is uploaded.
      cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
      // The wait returns with an empty queue only after a stop request, so this is the one way out
      // of the loop.
      if (jobs_.empty()) return;
      Job j = std::move(jobs_.front());
      jobs_.pop_front();
      // Released during the transfer so that AsyncUpload can keep queuing. The job was moved out
      // of the queue first, so nothing below needs the lock until the next round.
      lock.unlock();
      auto r = SyncUpload(j.file, j.location, j.bucket, j.key);
      if (!r) LOG_ERRORF("failed to upload [%v] to s3: %v", j.file, r.error());
      lock.lock();
    }
  }

  const Options o_;
  const std::string host_;
  // Guards `jobs_`, `stop_` and the start of `worker_`.
  std::mutex mu_;
  // The "any" variant is needed because its wait accepts a stop token, so request_stop wakes the
  // worker without a separate notify.
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace

namespace {

// A GET or HEAD of `path` whose answer is kept; a refused one (not 2xx)
// fails with the store's message.
lang::Result<Answer> Fetch(const Options& o, const std::string& host, const char* method, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& params) {
  Answer answer;
  long status = 0;
  curlcore::Request req;
  req.max_body = kMaxAnswerBytes;
  req.max_header_bytes = kMaxHeaderBytes;
  req.on_body = [&answer](int, std::string_view piece) { return AppendBody(answer, piece); };
  req.on_header = [&answer](std::string_view line) { return AppendHeader(answer, line); };
  lang::error err = Perform(o, host, method, "", path, internal::CanonicalQuery(params), cert::SHA256digestString(""),
                            req, &status);
  if (err) return lang::Fail(err);
  if (status / 100 != 2) {
    std::string message = internal::ErrorMessage(answer.body);
    // An answer to HEAD has no body, and other bodies may not be XML, so the message falls back to
    // method, path and status, as in "HEAD /b/k: status 404".
    if (message.empty()) message = lang::Sprintf("%s %s: status %d", method, path, status);
    return lang::Fail(errors::New(message));
  }
  return answer;
}

}  // namespace

// Each listed object costs two more requests, a HEAD for its headers and a GET for its tags, so a
// page of 3 objects takes 7 requests. Objects are handed to `each` as they are completed; a later
// error does not take them back. `each` ends the listing without an error by returning false.
lang::error ListObjects(const Options& options, const std::string& bucket, const std::string& prefix,
                        const std::function<bool(const ListedObject&)>& each) {
  const std::string host = HostOf(options.Endpoint);
  const std::string bucketPath = internal::ObjectPath(bucket, "");
  std::string token;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> params = {
        {"list-type", "2"}, {"prefix", prefix}, {"fetch-owner", "true"}, {"encoding-type", "url"}};
    if (!token.empty()) params.emplace_back("continuation-token", token);
    auto answer = Fetch(options, host, "GET", bucketPath, params);
    if (!answer) return answer.error();
    auto page = internal::ParseListPage(answer->body);
    if (!page) return page.error();
    for (ListedObject& object : page->Objects) {
      const std::string path = internal::ObjectPath(bucket, object.Key);
      auto headAnswer = Fetch(options, host, "HEAD", path, {});
      if (!headAnswer) return headAnswer.error();
      for (auto& [name, value] : headAnswer->headers) {
        const std::string canonical = internal::CanonicalHeader(name);
        // The prefix is 11 characters long, so "X-Amz-Meta-Foo" is stored under "Foo". The value
        // is copied here before the next line moves it away.
        if (lang::HasPrefixFoldASCII(name, "x-amz-meta-")) object.UserMetadata[canonical.substr(11)] = value;
        object.Headers[canonical].push_back(std::move(value));
      }
      // A store without tagging answers an error here: no tags, no failure.
      if (auto tagging = Fetch(options, host, "GET", path, {{"tagging", ""}})) {
        object.UserTags = internal::ParseTagging(tagging->body);
      }
      if (!each(object)) return nullptr;
    }
    if (page->NextToken.empty()) return nullptr;
    // A store that answers with the token it was just given would keep this loop on the same page
    // forever.
    if (page->NextToken == token) return errors::New("s3 listing repeats its continuation token");
    token = page->NextToken;
  }
}

namespace internal {

// Sorts after encoding, since the signature is defined over the encoded order. A parameter without
// a value keeps its equals sign: "tagging" becomes "tagging=". Perform puts the same text into the
// URL.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : params)
    encoded.emplace_back(util::EscapeUnreserved(name), util::EscapeUnreserved(value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Gives names that differ only in case one spelling, so they share a map key: "x-amz-meta-foo" and
// "X-AMZ-META-FOO" both become "X-Amz-Meta-Foo".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? lang::ToUpperASCII(ch) : lang::ToLowerASCII(ch);
    upper = ch == '-';
  }
  return out;
}

namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both characters are checked first because stoi throws when it finds no digits. An incomplete
    // or invalid escape is copied as it stands: "a%20b+c" gives "a b c", while "%zz" stays "%zz".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

lang::Result<ListPage> ParseListPage(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return lang::Fail(errors::New("s3 listing is not XML"));
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return lang::Fail(errors::New("s3 listing has no ListBucketResult"));
  // The store states whether it honoured the requested encoding. Decoding without that statement
  // would damage keys that really contain "%" or "+".
  const bool urlEncoded = std::string_view(root.child_value("EncodingType")) == "url";
  ListPage page;
  for (pugi::xml_node item : root.children("Contents")) {
    ListedObject object;
    object.Key = item.child_value("Key");
    if (urlEncoded) object.Key = PercentDecode(object.Key);
    // pugixml returns an empty text for a missing element, so a missing size becomes 0.
    object.Size = std::strtoll(item.child_value("Size"), nullptr, 10);
    if (auto at = lang::ParseTime(lang::kRFC3339, item.child_value("LastModified"))) object.LastModified = *at;
    if (pugi::xml_node owner = item.child("Owner")) {
      object.OwnerDisplayName = owner.child_value("DisplayName");
      object.OwnerID = owner.child_value("ID");
    }
    page.Objects.push_back(std::move(object));
  }
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.NextToken = root.child_value("NextContinuationToken");
    // Ending quietly here would make a partial listing look complete.
    if (page.NextToken.empty()) return lang::Fail(errors::New("s3 listing is truncated without a continuation token"));
  }
  return page;
}

// Text that is not XML, or lacks the expected elements, gives no tags. If a key occurs twice, the
// last value wins.
std::map<std::string, std::string> ParseTagging(const std::string& xml) {
  std::map<std::string, std::string> tags;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return tags;
  for (pugi::xml_node tag : doc.child("Tagging").child("TagSet").children("Tag")) {
    tags[tag.child_value("Key")] = tag.child_value("Value");
  }
  return tags;
}

std::string ErrorMessage(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return "";
  return doc.child("Error").child_value("Message");
}

// Keeps slashes so that keys look like paths, and encodes other bytes outside the unreserved set
// with upper-case hex, as signing requires. Bucket "b" and key "a b/c" give "/b/a%20b/c"; an empty
// key gives "/b/", the path used for listings.
std::string ObjectPath(const std::string& bucket, const std::string& key) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "/";
  auto add = [&](const std::string& s) {
    // The unsigned type matters: a byte above 127 held in a signed char would be negative and
    // index outside `digits`.
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/') {
        out.push_back(static_cast<char>(ch));
      } else {
        out.push_back('%');
        out.push_back(digits[ch >> 4]);
        out.push_back(digits[ch & 15]);
      }
    }
  };
  add(bucket);
  out.push_back('/');
  add(key);
  return out;
}

std::string Authorization(const SignInput& in) {
  const std::string day = in.AmzDate.substr(0, 8);
  const std::string scope = day + "/" + in.Region + "/s3/aws4_request";
  const std::string signedHeaders = "host;x-amz-content-sha256;x-amz-date";
  // Header names are in lower case and sorted, and their list must match `signedHeaders`. The
  // blank line after the headers is part of the format. A single changed byte here gives a
  // different signature.
  const std::string canonical = in.Method + "\n" + in.Path + "\n" + in.Query + "\n" + "host:" + in.Host + "\n" +
                                "x-amz-content-sha256:" + in.PayloadHash + "\n" + "x-amz-date:" + in.AmzDate +
                                "\n\n" + signedHeaders + "\n" + in.PayloadHash;
  const std::string toSign = "AWS4-HMAC-SHA256\n" + in.AmzDate + "\n" + scope + "\n" + cert::SHA256digestString(canonical);
  // Derives the signing key in four steps, from the secret and day through region and service to
  // the fixed ending. The parts and their order must agree with `scope`.
  std::string key = Hmac("AWS4" + in.SecretKey, day);
  key = Hmac(key, in.Region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  const std::string sig = Hmac(key, toSign);
  return "AWS4-HMAC-SHA256 Credential=" + in.AccessKey + "/" + scope + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + cert::HexEncode(sig);
}

}  // namespace internal

std::shared_ptr<s3::S3> New(Options options) { return std::make_shared<Client>(std::move(options)); }

namespace {

constexpr size_t kMaxErrorBody = 64 * 1024;

std::string HostFor(const Options& o) { return HostOf(o.Endpoint); }

// The text of the first <Code> element of an XML error body.
std::string XMLErrorCode(std::string_view body) {
  const size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return {};
  // Skips the 6 characters of the opening tag. In "<Error><Code>NoSuchKey</Code>" the tag is at 7,
  // the text runs from 13 to 22. A plain search also works on a body that was cut off, which an
  // XML parser would reject.
  const size_t from = open + 6;
  const size_t close = body.find("</Code>", from);
  if (close == std::string_view::npos) return {};
  return std::string(body.substr(from, close - from));
}

bool HeaderIs(std::string_view line, std::string_view name, std::string_view& value) {
  // The length test comes first so that the character after the name exists. Requiring a colon
  // there keeps a longer name with the same beginning from matching.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (!lang::EqualFoldASCII(line.substr(0, name.size()), name)) return false;
  value = lang::TrimRight(lang::TrimLeft(line.substr(name.size() + 1), " \t"), " \t\r\n");
  return true;
}

lang::Time ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return lang::Time{};
  // timegm reads the fields as UTC; mktime would shift the time by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

void CollectHeader(ObjectInfo* info, std::string_view line) {
  std::string_view value;
  if (HeaderIs(line, "Content-Length", value)) {
    info->Size = std::strtoll(std::string(value).c_str(), nullptr, 10);
  } else if (HeaderIs(line, "Last-Modified", value)) {
    info->LastModified = ParseHTTPDate(value);
  } else if (HeaderIs(line, "Content-Type", value)) {
    info->ContentType = std::string(value);
  }
}

// The body of a refused request, kept up to a bound.
curlcore::BodyAction CollectBounded(std::string* body, std::string_view piece) {
  // With 4 bytes of room left, a piece of 10 adds its first 4. The rest is taken and dropped, so
  // the transfer still runs to its end.
  if (body->size() < kMaxErrorBody) body->append(piece.substr(0, kMaxErrorBody - body->size()));
  return curlcore::BodyAction::kTake;
}

// What StreamRange keeps between pieces. `remaining` counts down from the requested length,
// `stopped` marks an end chosen on this side, and `refused` marks a body that was collected as an
// error text instead of reaching the sink.
struct RangeTransfer {
  const std::function<bool(std::string_view)>* sink = nullptr;
  int64_t start = 0;
  int64_t remaining = 0;
  bool stopped = false;
  bool refused = false;
  std::string errorBody;
};

curlcore::BodyAction StreamRange(RangeTransfer* t, int status, std::string_view piece) {
  const size_t len = piece.size();
  const char* data = piece.data();
  // A whole object where a later range was asked for would be the wrong bytes.
  if (status != 206 && !(status == 200 && t->start == 0)) {
    t->refused = true;
    return CollectBounded(&t->errorBody, piece);
  }
  // Never more than was asked for, whatever the store sends.
  const size_t give = static_cast<size_t>(std::min<int64_t>(t->remaining, static_cast<int64_t>(len)));
  if (give > 0 && !(*t->sink)(std::string_view(data, give))) {
    t->stopped = true;
    return curlcore::BodyAction::kStop;
  }
  t->remaining -= static_cast<int64_t>(give);
  // Bytes beyond the range mean the store sends more than asked, for example a whole object
  // answered with 200. With 10 wanted and a piece of 16, the sink gets 10 and the transfer ends
  // here.
  if (t->remaining == 0 && give < len) {
    t->stopped = true;
    return curlcore::BodyAction::kStop;
  }
  return curlcore::BodyAction::kTake;
}

}  // namespace

std::string ObjectError::Error() const {
  return lang::Sprintf("s3 object [%v]: status %v%v", key_, status_, code_.empty() ? "" : ", " + code_);
}

std::string ObjectErrorCode(const lang::error& err) {
  const ObjectError* found = lang::As<ObjectError>(err);
  return found ? found->Code() : std::string();
}

lang::Result<ObjectInfo> StatObject(const Options& options, const std::string& bucket, const std::string& key) {
  ObjectInfo info;
  long status = 0;
  curlcore::Request head;
  head.max_header_bytes = kMaxHeaderBytes;
  head.on_header = [&info](std::string_view line) {
    CollectHeader(&info, line);
    return true;
  };
  lang::error err = Perform(options, HostFor(options), "HEAD", "", internal::ObjectPath(bucket, key), "",
                            cert::SHA256digestString(""), head, &status);
  if (err) return lang::Fail(err);
  if (status / 100 == 2) return info;
  std::string body;
  long getStatus = 0;
  curlcore::Request get;
  get.on_body = [&body](int, std::string_view piece) { return CollectBounded(&body, piece); };
  // An answer to HEAD carries no error body, so the same object is asked for with GET to learn the
  // code. The one-byte range keeps the answer small if this request succeeds after all; then no
  // code is reported. The error keeps the status of the HEAD.
  lang::error getErr = Perform(options, HostFor(options), "GET", "", internal::ObjectPath(bucket, key), "",
                               cert::SHA256digestString(""), get, &getStatus, {"Range: bytes=0-0"});
  const std::string code = getErr || getStatus / 100 == 2 ? std::string() : XMLErrorCode(body);
  return lang::Fail(lang::error(std::make_shared<ObjectError>(static_cast<int>(status), code, key)));
}

lang::error GetObjectRange(const Options& options, const std::string& bucket, const std::string& key, int64_t start,
                           int64_t length, const std::function<bool(std::string_view)>& sink) {
  // Nothing to read, so no request is sent; the computed last byte would lie before the first.
  if (length <= 0) return nullptr;
  RangeTransfer t;
  t.sink = &sink;
  t.start = start;
  t.remaining = length;
  long status = 0;
  // HTTP ranges include their last byte: start 100 and length 50 ask for "bytes=100-149".
  const std::string range = lang::Sprintf("Range: bytes=%d-%d", start, start + length - 1);
  curlcore::Request get;
  get.max_body = curlcore::kNoBodyCap;  // bounded by `length`, handed on as it comes
  get.on_body = [&t](int status, std::string_view piece) { return StreamRange(&t, status, piece); };
  lang::error err = Perform(options, HostFor(options), "GET", "", internal::ObjectPath(bucket, key), "",
                            cert::SHA256digestString(""), get, &status, {range});
  // Comes before the check of `err`, so that an end chosen by the sink or by a filled range counts
  // as success whatever the transfer reports for it.
  if (t.stopped) return nullptr;
  if (err) return err;
  if (t.refused || (status != 206 && status != 200)) {
    // A 2xx status with the wrong content, such as 200 for a range starting at 100, must not
    // appear as a success code inside an error, so it is reported as 502.
    if (status / 100 == 2) status = 502;
    return lang::error(std::make_shared<ObjectError>(static_cast<int>(status), XMLErrorCode(t.errorBody), key));
  }
  // Reached when the object ends inside the range: with 100 bytes asked and 60 sent, the message
  // says 40. The sink has already received those 60.
  if (t.remaining > 0) return errors::Errorf("s3 object [%v]: the store sent %v bytes less than asked", key, t.remaining);
  return nullptr;
}

}  // namespace framework::lib::s3client
