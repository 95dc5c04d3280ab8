#include "framework/core/api/httpclient/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::api::httpclient {

namespace {

constexpr lang::Duration kDefaultTimeout = lang::Duration::Seconds(60);
constexpr lang::Duration kDefaultDialTimeout = lang::Duration::Seconds(2);

lang::Duration DurationOr(const std::string& text, lang::Duration fallback) {
  if (text.empty()) return fallback;
  lang::Result<lang::Duration> d = lang::Duration::Parse(text);
  return d && d->Nanoseconds() > 0 ? *d : fallback;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Target {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string address() const { return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port; }
};

lang::Result<Target> ParseTarget(const std::string& url) {
  CURLU* u = curl_url();
  Target t;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  auto take = [&](CURLUPart which, std::string& into, unsigned flags) {
    if (rc == CURLUE_OK && curl_url_get(u, which, &part, flags) == CURLUE_OK) {
      into = part;
      curl_free(part);
    }
  };
  take(CURLUPART_SCHEME, t.scheme, 0);
  take(CURLUPART_HOST, t.host, 0);
  take(CURLUPART_PORT, t.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK || t.host.empty()) {
    return lang::Fail(lang::NewError(lang::Sprintf("parse %q: %s", url, curl_url_strerror(rc))));
  }
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

// Accepts a chain whose only fault is a certificate with an extension given
// twice; every other verification failure stands.
int TolerateDuplicateExtensions(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  return X509_STORE_CTX_get_error(store) == X509_V_ERR_INVALID_EXTENSION ? 1 : 0;
}

// Adds the extra trusted CAs and the expected server name to the context
// curl has set up for one connection.
CURLcode OnSSLContext(CURL*, void* sslctx, void* p) {
  const auto* tls = static_cast<const ClientTLSConfig*>(p);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (tls->TolerateDuplicateExtensions && !tls->InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, TolerateDuplicateExtensions);
  }
  if (tls->UseSystemRoots && !tls->RootCAsPEM.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* b = BIO_new_mem_buf(tls->RootCAsPEM.data(), static_cast<int>(tls->RootCAsPEM.size()));
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    BIO_free(b);
    ERR_clear_error();
  }
  if (!tls->InsecureSkipVerify && !tls->SkipHostnameVerify && !tls->ServerName.empty()) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, tls->ServerName.c_str(), 0);
  }
  return CURLE_OK;
}

struct Transfer {
  const lang::Context* ctx;
  const BodyFunc* body;
  Response* res;
  bool aborted = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::string_view piece(data, size * n);
  if (t->body) {
    if (!(*t->body)(piece)) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->res->Body.append(piece);
  }
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->res->Header.clear();  // a new response: after 100 Continue, a redirect or a proxy's CONNECT reply
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->res->Header.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
}

std::string ProxyJSON(const config::ProxyConfig& p) {
  return lang::Sprintf(R"({"HTTPProxy":%q,"Socket5Proxy":%q,"UsingEnvironmentProxySettings":%v})",
                       MaskProxyURL(p.HTTPProxy), MaskProxyURL(p.Socket5Proxy), p.UsingEnvironmentProxySettings);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Clients {
  std::shared_mutex mapMu;
  std::map<std::string, std::shared_ptr<HTTPClient>> byName;
  std::mutex createMu;
  std::mutex defaultMu;
  std::shared_ptr<HTTPClient> defaultClient;
};

Clients& ClientState() {
  static auto* s = new Clients();  // used until the process ends
  return *s;
}

}  // namespace

// Connections, DNS answers and TLS sessions shared by the client's
// transfers, and the count of transfers per host.
struct HTTPClient::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex hostMu;
  std::condition_variable hostCv;
  std::map<std::string, int> perHost;

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Impl*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Impl*>(p)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() { curl_share_cleanup(share); }
};

HTTPClient::HTTPClient(config::HTTPClientConfig cfg)
    : cfg_(std::move(cfg)),
      timeout_(DurationOr(cfg_.Timeout, kDefaultTimeout)),
      dialTimeout_(DurationOr(cfg_.DialTimeout, kDefaultDialTimeout)),
      tls_(SimpleGetTLSConfig(&cfg_.TLSConfig)) {
  GlobalInit();
  impl_ = std::make_unique<Impl>();
}

HTTPClient::~HTTPClient() = default;

lang::Result<Response> HTTPClient::Do(const lang::Context& ctx, const Request& req) { return run(ctx, req, nullptr); }

lang::Result<Response> HTTPClient::Stream(const lang::Context& ctx, const Request& req, const BodyFunc& body) {
  return run(ctx, req, &body);
}

lang::Result<Response> HTTPClient::run(const lang::Context& ctx, const Request& req, const BodyFunc* body) {
  lang::Result<Target> target = ParseTarget(req.URL);
  if (!target) return lang::Fail(target.error());
  if (lang::error err = ctx.Err()) return lang::Fail(err);

  // The proxy for the dialled address.
  std::string proxy;
  std::string noProxy;
  if (cfg_.Proxy.Enabled) {
    const std::string address = target->address();
    config::ProxyChoice choice = cfg_.ValidateProxy(address);
    if (choice.use && choice.proxy) {
      const config::ProxyConfig& p = *choice.proxy;
      LOG_INFOF("using proxy: %v for addr: %v", ProxyJSON(p), address);
      if (!p.HTTPProxy.empty()) {
        lang::Result<Target> pu = ParseTarget(p.HTTPProxy);
        if (!pu) return lang::Fail(lang::Errorf("invalid HTTP proxy URL: %w", pu.error()));
        proxy = p.HTTPProxy;
      } else if (!p.Socket5Proxy.empty()) {
        proxy = "socks5h://" + p.Socket5Proxy;
      } else if (p.UsingEnvironmentProxySettings) {
        proxy = Getenv(target->scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY");
        noProxy = Getenv("NO_PROXY");
      }
    }
  }

  // At most max_connection_per_host transfers to one host at once.
  const std::string hostKey = target->address();
  const int limit = cfg_.MaxConnectionPerHost;
  if (limit > 0) {
    std::unique_lock lock(impl_->hostMu);
    while (impl_->perHost[hostKey] >= limit) {
      if (ctx.Done()) return lang::Fail(ctx.Err());
      impl_->hostCv.wait_for(lock, std::chrono::milliseconds(50));
    }
    impl_->perHost[hostKey]++;
  }
  struct Release {
    Impl* impl;
    const std::string& key;
    bool on;
    ~Release() {
      if (!on) return;
      std::lock_guard lock(impl->hostMu);
      if (--impl->perHost[key] <= 0) impl->perHost.erase(key);
      impl->hostCv.notify_one();
    }
  } release{impl_.get(), hostKey, limit > 0};

  Response res;
  Transfer t{&ctx, body, &res};
  CURL* h = curl_easy_init();
  if (!h) return lang::Fail(lang::NewError("cannot start a transfer"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.Header) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dialTimeout_.Milliseconds()));
  long total = static_cast<long>(timeout_.Milliseconds());
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    total = std::min<long>(total, std::max<long>(1, static_cast<long>(left.count())));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
  if (cfg_.ReadBufferSize > 0) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp(cfg_.ReadBufferSize, 1024, CURL_MAX_READ_SIZE)));
  }
  if (cfg_.WriteBufferSize > 0) {
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::clamp(cfg_.WriteBufferSize, 16384, 2 << 20)));
  }
  // The proxy is ours to choose: curl must not read the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  if (tls_.InsecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The expected name, when configured, is checked in the context.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls_.SkipHostnameVerify || !tls_.ServerName.empty() ? 0L : 2L);
  }
  curl_blob ca{};
  if (!tls_.UseSystemRoots) {
    ca = {const_cast<char*>(tls_.RootCAsPEM.data()), tls_.RootCAsPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_blob certBlob{}, keyBlob{};
  if (!tls_.CertPEM.empty()) {
    certBlob = {const_cast<char*>(tls_.CertPEM.data()), tls_.CertPEM.size(), CURL_BLOB_NOCOPY};
    keyBlob = {const_cast<char*>(tls_.KeyPEM.data()), tls_.KeyPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &keyBlob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls_);

  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET" || !req.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    if (ctx.Done()) return lang::Fail(ctx.Err());
    if (t.aborted) return lang::Fail(lang::NewError("body reading stopped"));
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return lang::Fail(lang::Errorf("%w: %s", lang::DeadlineExceeded(), text));
    }
    return lang::Fail(lang::NewError(lang::Sprintf("%s %s: %s", req.Method, req.URL, text)));
  }
  res.StatusCode = static_cast<int>(status);
  return res;
}

lang::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(const config::HTTPClientConfig* entry) {
  if (!entry) throw lang::Panic(lang::NewError("client config is nil"));
  return std::make_shared<HTTPClient>(*entry);
}

std::shared_ptr<HTTPClient> GetHttpClient(const std::string& name) {
  Clients& s = ClientState();
  {
    std::shared_lock lock(s.mapMu);
    if (auto it = s.byName.find(name); it != s.byName.end()) return it->second;
  }
  std::optional<config::HTTPClientConfig> entry;
  if (auto cfg = global::Env()->GetSystemConfig()) {
    if (auto it = cfg->HTTPClientConfig.find(name); it != cfg->HTTPClientConfig.end()) entry = it->second;
  }
  if (entry) {
    std::lock_guard create(s.createMu);
    {
      std::shared_lock lock(s.mapMu);
      if (auto it = s.byName.find(name); it != s.byName.end()) return it->second;
    }
    std::shared_ptr<HTTPClient> client = *NewHTTPClient(&*entry);
    std::unique_lock lock(s.mapMu);
    return s.byName.emplace(name, std::move(client)).first->second;
  }
  if (lang::DebugMode()) LOG_DEBUGF("http client setting [%v] not found, using default", name);
  std::lock_guard lock(s.defaultMu);
  if (!s.defaultClient) throw lang::Panic(lang::NewError("default http client should not be nil"));
  return s.defaultClient;
}

void UpdateProxyEnvironment(const config::ProxyConfig& settings) {
  if (!settings.HTTPProxy.empty()) {
    ::setenv("HTTP_PROXY", settings.HTTPProxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", settings.HTTPProxy.c_str(), 1);
  } else {
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("HTTPS_PROXY");
  }
  if (!settings.Socket5Proxy.empty()) {
    ::setenv("SOCKS5_PROXY", settings.Socket5Proxy.c_str(), 1);
  } else {
    ::unsetenv("SOCKS5_PROXY");
  }
  if (!settings.UsingEnvironmentProxySettings) ::unsetenv("NO_PROXY");
}

void RegisterDefaultClient() {
  global::RegisterInitCallback([] {
    const config::HTTPClientConfig entry = global::Env()->GetHTTPClientConfig("default");
    lang::Result<std::shared_ptr<HTTPClient>> client = NewHTTPClient(&entry);
    if (!client) throw lang::Panic(client.error());
    {
      Clients& s = ClientState();
      std::lock_guard lock(s.defaultMu);
      s.defaultClient = *client;
    }
    if (entry.Proxy.Enabled && entry.Proxy.OverrideSystemProxy) UpdateProxyEnvironment(entry.Proxy.DefaultProxyConfig);
  });
}

std::string MaskProxyURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', start);
  const size_t slash = url.find('/', start);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return std::string(url);
  const std::string_view userinfo = url.substr(start, at - start);
  const std::string masked = userinfo.find(':') == std::string_view::npos ? "***" : "***:***";
  return std::string(url.substr(0, start)) + masked + std::string(url.substr(at));
}

namespace internal {

void ResetClientsForTest() {
  Clients& s = ClientState();
  {
    std::unique_lock lock(s.mapMu);
    s.byName.clear();
  }
  std::lock_guard lock(s.defaultMu);
  s.defaultClient.reset();
}

}  // namespace internal

}  // namespace framework::core::api::httpclient
