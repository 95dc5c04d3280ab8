#include "framework/core/util/http/request.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/curlcore/curlcore.h"

namespace framework::core::util::http {

namespace curlcore = framework::lib::curlcore;

namespace {

constexpr auto kDefaultDeadline = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(60);

std::atomic<bool> shared_insecure{false};
std::atomic<int64_t> shared_max_body{kDefaultMaxBodySize};

int64_t BodyLimit(const Client& c) { return c.MaxBodySize > 0 ? c.MaxBodySize : kDefaultMaxBodySize; }

// The blanks around header names, values and cookie pairs.
constexpr std::string_view kBlanks = " \t\r\n";

std::string Base64(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += {kA[v >> 18], kA[(v >> 12) & 63], i + 1 < in.size() ? kA[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// Go's http.Request method check: a non-empty token.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Go's url.Error operation name: the method with only its first letter upper case.
std::string OpName(std::string_view method) {
  std::string op = lang::ToLowerASCII(method);
  if (!op.empty()) op[0] = lang::ToUpperASCII(op[0]);
  return op;
}

// libcurl's own URL parser, so a URL passes the checks here exactly when the
// transfer can fetch it. util::URL keeps Go's rules, which accept what
// libcurl refuses (spaces, ports above 65535, relative references) and
// refuse what it fetches ("%zz").
struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  bool Set(std::string_view url) {
    return curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::string Get(CURLUPart part) const {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, 0) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
  }
};

// host[:port] of a URL as Go's URL.Host gives it.
std::string HostOf(std::string_view url) {
  CurlUrl u;
  if (!u.Set(url)) return {};
  std::string host = u.Get(CURLUPART_HOST);
  std::string port = u.Get(CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

// The ordered header list with case-insensitive replacement.
class HeaderList {
 public:
  void Set(std::string_view name, std::string_view value) {
    for (auto& [n, v] : items_) {
      if (lang::EqualFoldASCII(n, name)) {
        v = value;
        return;
      }
    }
    items_.emplace_back(std::string(name), std::string(value));
  }
  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : items_) {
      if (lang::EqualFoldASCII(n, name)) return &v;
    }
    return nullptr;
  }
  void Remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& kv) { return lang::EqualFoldASCII(kv.first, name); });
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& [n, v] : items_) lines.push_back(v.empty() ? n + ";" : n + ": " + v);
    return lines;
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Go's sanitizeCookieValue: invalid bytes dropped, quoted when it holds a
// blank or a comma.
std::string CookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\') out.push_back(static_cast<char>(c));
  }
  if (!out.empty() && (out.find(' ') != std::string::npos || out.find(',') != std::string::npos)) {
    return "\"" + out + "\"";
  }
  return out;
}

// The "Cookie" header text for the request's cookie string.
std::string CookiePairs(const std::string& text) {
  LOG_DEBUG("dealing with cookie:" + text);
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.find('=', eq + 1) == std::string::npos) {
      // Names are trimmed: " b" after "; " would otherwise be a name no server matches.
      std::string name(lang::Trim(part.substr(0, eq), kBlanks));
      if (!name.empty()) {
        if (!out.empty()) out += "; ";
        out += name + "=" + CookieValue(part.substr(eq + 1));
      }
    } else {
      LOG_INFO("error,index out of range:" + part);
    }
    start = end + 1;
  }
  return out;
}

struct Hop {
  int status = 0;
  std::string effective_url;
  std::string redirect_url;  // absolute target of "Location", when any
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
};

// A header line of the response into the hop's headers: a status line
// starts a new response (after "100 Continue").
void TakeHeader(Hop& hop, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  hop.headers[lang::ToLowerASCII(lang::Trim(line.substr(0, colon), kBlanks))].emplace_back(
      lang::Trim(line.substr(colon + 1), kBlanks));
}

const std::string* FirstHeader(const Hop& hop, const std::string& lower_name) {
  auto it = hop.headers.find(lower_name);
  if (it == hop.headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Runs the gzip stream `data` through the decoder, handing each piece of
// output to `take` (which returns false to stop: then ErrBodyTooLarge()).
// Go's texts for a bad header and a truncated stream.
template <class Take>
lang::error Inflate(const std::string& data, Take take) {
  if (data.empty()) return lang::NewError("EOF");
  if (data.size() < 10 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    return lang::NewError("gzip: invalid header");
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return lang::NewError("gzip: cannot start the decoder");
  lang::Cleanup end([&zs] { inflateEnd(&zs); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16384> buf;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = buf.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      if (rc == Z_BUF_ERROR) return lang::NewError("unexpected EOF");
      return lang::NewError("gzip: invalid checksum or data");
    }
    if (!take(buf.data(), buf.size() - zs.avail_out)) return ErrBodyTooLarge();
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) return lang::NewError("unexpected EOF");
  }
  return nullptr;
}

// Inflates a gzip body of at most `limit` bytes (more: ErrBodyTooLarge() as
// is). The stream is run twice, first only to count, so a bomb costs no
// memory and a body is allocated once, at its size.
lang::Result<std::string> Gunzip(const std::string& data, int64_t limit) {
  uint64_t size = 0;
  if (lang::error err = Inflate(data, [&](const char*, size_t n) {
        size += n;
        return size <= static_cast<uint64_t>(limit);
      })) {
    return lang::Fail(err);
  }
  std::string out;
  out.reserve(size);
  if (lang::error err = Inflate(data, [&](const char* p, size_t n) {
        out.append(p, n);
        return true;
      })) {
    return lang::Fail(err);
  }
  return out;
}

struct HopInput {
  std::string method;
  std::string url;
  std::string_view body;  // the caller's request body, which outlives the call
  HeaderList headers;
  std::string proxy;  // curl form, empty for none
  bool insecure = false;
  std::string extra_ca_pem;  // further trusted CAs, PEM
  bool shared_pool = true;
  int64_t max_body = kDefaultMaxBodySize;
  std::function<bool(std::string_view ip)> allow_address;
  const lang::Context* ctx = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

// One request/response exchange without following redirects.
lang::error Perform(const HopInput& in, Hop& hop) {
  curlcore::Request req;
  req.method = in.method;
  req.url = in.url;
  req.headers = in.headers.Lines();
  req.drop_default_accept = true;
  req.body = in.body;
  req.send_body = !in.body.empty();
  req.context = in.ctx;  // its deadline bounds the exchange
  req.connect_timeout = kConnectTimeout;
  req.max_body = in.max_body;
  req.tls.verify_peer = req.tls.verify_host = !in.insecure;
  req.tls.extra_ca_pem = in.extra_ca_pem;
  if (in.shared_pool) req.share = &curlcore::ProcessShare();
  if (!in.proxy.empty()) req.proxy = in.proxy;
  req.allow_address = in.allow_address;
  req.on_header = [&hop](std::string_view line) {
    TakeHeader(hop, line);
    return true;
  };
  req.on_body = [&hop](int, std::string_view piece) {
    hop.body.append(piece);
    return curlcore::BodyAction::kTake;
  };
  curlcore::Outcome out = curlcore::Perform(req);
  hop.status = out.status;
  hop.effective_url = out.effective_url;
  hop.redirect_url = out.redirect_url;
  if (out.code == curlcore::Code::kOK) return nullptr;
  std::string op = OpName(in.method);
  std::string quoted = lang::Sprintf("%q", in.url);
  if (out.code == curlcore::Code::kCanceled && in.ctx->Err()) return lang::Errorf("%s %s: %w", op, quoted, in.ctx->Err());
  if (out.code == curlcore::Code::kTooLarge) {
    return lang::Errorf("%s %s: %w: more than %d bytes", op, quoted, ErrBodyTooLarge(), in.max_body);
  }
  if (out.code == curlcore::Code::kTimeout && std::chrono::steady_clock::now() >= in.deadline) {
    return lang::Errorf("%s %s: %w", op, quoted, lang::DeadlineExceeded());
  }
  return lang::NewError(op + " " + quoted + ": " + out.message);
}

Response Execute(const Client& client, const Request& req) {
  if (!ValidMethod(req.Method)) {
    lang::error err = lang::NewError(lang::Sprintf("net/http: invalid method %q", req.Method));
    LOG_ERRORF("error in request: %s\n", err);
    return {std::nullopt, err};
  }
  {
    CurlUrl u;
    if (req.Url.empty() || !u.Set(req.Url)) {
      lang::error err = lang::NewError(lang::Sprintf("parse %q: invalid URL", req.Url));
      LOG_ERRORF("error in request: %s\n", err);
      return {std::nullopt, err};
    }
  }

  lang::Context base = req.Context.value_or(lang::Background());
  lang::Context ctx = base;
  lang::CancelFunc release;
  if (!base.Deadline()) {
    auto [derived, cancel] = lang::WithTimeout(base, lang::Duration(std::chrono::nanoseconds(kDefaultDeadline)));
    ctx = derived;
    release = cancel;
  }
  lang::Cleanup release_guard([&release] {
    if (release) release();
  });

  HopInput in;
  in.method = req.Method;
  in.url = req.Url;
  in.body = req.Body;
  in.insecure = client.InsecureSkipVerify;
  in.allow_address = req.AllowAddress;
  if (!client.ExtraCAFile.empty()) {
    std::FILE* f = std::fopen(client.ExtraCAFile.c_str(), "rb");
    if (!f) return {std::nullopt, lang::NewError(lang::Sprintf("open %s: cannot read", client.ExtraCAFile))};
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) in.extra_ca_pem.append(buf, n);
    std::fclose(f);
    in.shared_pool = false;
  }
  in.max_body = BodyLimit(client);
  in.ctx = &ctx;
  in.deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kDefaultDeadline);
  in.headers.Set("User-Agent", req.Agent.empty() ? DefaultUserAgent() : req.Agent);
  if (req.Compress) in.headers.Set("Accept-Encoding", "gzip,deflate");
  if (!req.ContentType.empty()) in.headers.Set("Content-Type", req.ContentType);
  in.headers.Set("Referer", req.Url);
  if (req.AllHeaders()) {
    for (const auto& [name, value] : *req.AllHeaders()) in.headers.Set(name, value);
  }
  if (!req.Cookie.empty()) {
    std::string pairs = CookiePairs(req.Cookie);
    if (!pairs.empty()) {
      const std::string* existing = in.headers.Find("Cookie");
      in.headers.Set("Cookie", existing && !existing->empty() ? *existing + "; " + pairs : pairs);
    }
  }
  if (!req.BasicAuthUsername().empty() && !req.BasicAuthPassword().empty()) {
    in.headers.Set("Authorization", "Basic " + Base64(req.BasicAuthUsername() + ":" + req.BasicAuthPassword()));
  }
  if (!req.Proxy.empty()) {
    CurlUrl p;
    if (!p.Set(req.Proxy)) {
      return {std::nullopt, errors::Errorf("Failed to parse proxy URL: %v",
                                           lang::NewError(lang::Sprintf("parse %q: invalid URL", req.Proxy)))};
    }
    std::string scheme = lang::ToLowerASCII(p.Get(CURLUPART_SCHEME));
    if (scheme != "socks5" && scheme != "socks5h") {
      return {std::nullopt, errors::Errorf("Failed to obtain proxy dialer: %v",
                                           lang::NewError("proxy: unknown scheme: " + scheme))};
    }
    // Host names are passed to the proxy, as a SOCKS5 dialer does.
    curl_url_set(p.u, CURLUPART_SCHEME, "socks5h", 0);
    in.proxy = p.Get(CURLUPART_URL);
    in.shared_pool = false;
  }

  const std::string origin_host = lang::ToLowerASCII(HostOf(req.Url));
  Hop hop;
  for (int redirects = 0;; ++redirects) {
    hop = Hop{};
    if (lang::error err = Perform(in, hop)) return {Result{}, err};
    bool is_redirect = hop.status == 301 || hop.status == 302 || hop.status == 303 || hop.status == 307 ||
                       hop.status == 308;
    const std::string* location = FirstHeader(hop, "location");
    if (!is_redirect || !location || location->empty()) break;
    if (!client.FollowRedirects) {
      if (hop.status != 301 && hop.status != 302) break;
      LOG_DEBUG("got redirect: " + in.url + " => " + *location);
      if (*location == in.url) break;
      Result only_status;
      only_status.StatusCode = hop.status;
      std::string msg = "got redirect: " + in.url + " => " + *location;
      return {only_status, errors::NewWithPayload(errors::New(msg), errors::CodeRedirected, lang::Value(*location), msg)};
    }
    if (redirects + 1 > client.MaxRedirects) {
      return {Result{}, lang::NewError(lang::Sprintf("%s %q: stopped after %d redirects", OpName(req.Method),
                                                     hop.redirect_url, static_cast<int64_t>(client.MaxRedirects)))};
    }
    std::string next = hop.redirect_url.empty() ? *location : hop.redirect_url;
    if ((hop.status == 301 || hop.status == 302 || hop.status == 303) && in.method != "GET" && in.method != "HEAD") {
      in.method = "GET";
      in.body = {};
      in.headers.Remove("Content-Type");
    }
    if (lang::ToLowerASCII(HostOf(next)) != origin_host) {
      // Credentials belong to the host they were given for.
      in.headers.Remove("Authorization");
      in.headers.Remove("Cookie");
      in.headers.Remove("Proxy-Authorization");
    }
    in.headers.Set("Referer", in.url);
    in.url = next;
  }

  Result res;
  res.StatusCode = hop.status;
  res.Url = hop.effective_url;
  res.Host = HostOf(hop.effective_url);
  const std::string* encoding = FirstHeader(hop, "content-encoding");
  if (encoding && *encoding == "gzip") {
    auto plain = Gunzip(hop.body, in.max_body);
    if (!plain && plain.error() == ErrBodyTooLarge()) {
      return {std::nullopt, lang::Errorf("%s %q: %w: more than %d bytes once inflated", OpName(in.method),
                                         hop.effective_url, ErrBodyTooLarge(), in.max_body)};
    }
    if (!plain) return {std::nullopt, plain.error()};
    res.Body = std::move(*plain);
  } else {
    res.Body = std::move(hop.body);
  }
  res.Size = res.Body.size();
  res.Headers = std::move(hop.headers);  // last: the encoding above is read from them
  return {std::move(res), nullptr};
}

}  // namespace

std::string DefaultUserAgent() { return "Mozilla/5.0 (compatible; OSTREL/1.0; +" + std::string(kHomePage) + ")"; }

void SetSharedClientInsecureSkipVerify(bool skip) { shared_insecure.store(skip); }

void SetSharedClientMaxBodySize(int64_t bytes) { shared_max_body.store(bytes > 0 ? bytes : kDefaultMaxBodySize); }

const lang::error& ErrBodyTooLarge() {
  static const lang::error err = errors::New("response body too large");
  return err;
}

Request& Request::AddHeader(std::string_view name, std::string_view value) {
  if (!headers_) headers_.emplace();
  for (auto it = headers_->begin(); it != headers_->end(); ++it) {
    if (lang::EqualFoldASCII(it->first, name)) {
      headers_->erase(it);
      break;
    }
  }
  (*headers_)[std::string(name)] = std::string(value);
  return *this;
}

Request& Request::AddHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) AddHeader(k, v);
  return *this;
}

Request& Request::AddCommonJSONHeaders() {
  AddHeader("Content-Type", "application/json");
  return AddHeader("Accept", "application/json");
}

Request& Request::AcceptGzip() { return AddHeader("Accept-Encoding", "gzip"); }

Request& Request::SetBasicAuth(std::string_view user, std::string_view password) {
  basic_auth_username_ = user;
  basic_auth_password_ = password;
  return *this;
}

Request& Request::SetContentType(std::string_view type) {
  ContentType = type;
  return *this;
}

Request& Request::SetAgent(std::string_view agent) {
  Agent = agent;
  return *this;
}

Request& Request::SetProxy(std::string_view proxy) {
  Proxy = proxy;
  return *this;
}

Request NewRequest(std::string_view method, std::string_view url) {
  Request r;
  r.Method = method;
  r.Url = url;
  return r;
}

Request NewGetRequest(std::string_view url, std::string_view body) {
  Request r = NewRequest("GET", url);
  r.Body = body;
  return r;
}
Request NewPostRequest(std::string_view url, std::string_view body) {
  Request r = NewRequest("POST", url);
  r.Body = body;
  return r;
}
Request NewPutRequest(std::string_view url, std::string_view body) {
  Request r = NewRequest("PUT", url);
  r.Body = body;
  return r;
}
Request NewDeleteRequest(std::string_view url, std::string_view body) {
  Request r = NewRequest("DELETE", url);
  r.Body = body;
  return r;
}

Response ExecuteRequest(const Request& req) { return ExecuteRequestWithCatchFlag(nullptr, req, true); }

Response ExecuteRequestWithCatchFlag(const Client* client, const Request& req, bool flag) {
  Client shared;
  shared.InsecureSkipVerify = shared_insecure.load();
  shared.MaxBodySize = shared_max_body.load();
  const Client& c = client ? *client : shared;
  if (flag) return Execute(c, req);
  try {
    return Execute(c, req);
  } catch (...) {
    lang::Panic p = lang::CurrentPanic();
    std::string text = lang::Sprintf("error in request: %s\n", p.Text());
    LOG_ERROR(text);
    return {Result{}, errors::New(text)};
  }
}

Response HttpGet(std::string_view url) { return ExecuteRequest(NewGetRequest(url)); }

bool IsValidURL(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (text[0] == '/') return true;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace framework::core::util::http
