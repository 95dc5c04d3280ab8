#include "framework/core/api/httpclient/http_client.h"

#include <curl/curl.h>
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
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/curlcore/curlcore.h"
#include "framework/lib/curlcore/url_parts.h"

namespace framework::core::api::httpclient {

namespace curlcore = framework::lib::curlcore;

namespace {

constexpr lang::Duration kDefaultTimeout = lang::Duration::Seconds(60);
constexpr lang::Duration kDefaultDialTimeout = lang::Duration::Seconds(2);

lang::Duration DurationOr(const std::string& text, lang::Duration fallback) {
  if (text.empty()) return fallback;
  lang::Result<lang::Duration> d = lang::Duration::Parse(text);
  return d && d->Nanoseconds() > 0 ? *d : fallback;
}

struct Target {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string address() const { return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port; }
};

// Read with libcurl's parser and only the schemes it fetches, so the target
// is what the transfer will dial; util::URL's Go rules accept other schemes
// and URLs libcurl refuses.
lang::Result<Target> ParseTarget(const std::string& url) {
  lang::Result<curlcore::URLParts> parts = curlcore::ReadURL(url, curlcore::URLReading{.default_port = true});
  if (!parts) return lang::Fail(lang::NewError(lang::Sprintf("parse %q: %s", url, parts.error().Error())));
  if (parts->host.empty()) return lang::Fail(lang::NewError(lang::Sprintf("parse %q: No host part in the URL", url)));
  Target t{parts->scheme, parts->host, parts->port};
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

// Accepts a chain whose only fault is a certificate with an extension given
// twice; every other verification failure stands.
int TolerateDuplicateExtensions(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  return X509_STORE_CTX_get_error(store) == X509_V_ERR_INVALID_EXTENSION ? 1 : 0;
}

// Sets the verification rule and the expected server name on the context
// set up for one connection.
void OnSSLContext(const ClientTLSConfig* tls, void* sslctx) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (tls->TolerateDuplicateExtensions && !tls->InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, TolerateDuplicateExtensions);
  }
  if (!tls->InsecureSkipVerify && !tls->SkipHostnameVerify && !tls->ServerName.empty()) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, tls->ServerName.c_str(), 0);
  }
}

// A header line of the response: a status line starts a new response
// (after 100 Continue, a redirect or a proxy's CONNECT reply).
void TakeHeader(Response& res, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    res.Header.clear();
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  res.Header.emplace_back(std::string(line.substr(0, colon)), std::string(value));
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
  curlcore::Share share;
  std::mutex hostMu;
  std::condition_variable hostCv;
  std::map<std::string, int> perHost;
};

HTTPClient::HTTPClient(config::HTTPClientConfig cfg)
    : cfg_(std::move(cfg)),
      timeout_(DurationOr(cfg_.Timeout, kDefaultTimeout)),
      dialTimeout_(DurationOr(cfg_.DialTimeout, kDefaultDialTimeout)),
      tls_(SimpleGetTLSConfig(&cfg_.TLSConfig)) {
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
  lang::Cleanup release([impl = impl_.get(), &hostKey, on = limit > 0] {
    if (!on) return;
    std::lock_guard lock(impl->hostMu);
    if (--impl->perHost[hostKey] <= 0) impl->perHost.erase(hostKey);
    impl->hostCv.notify_one();
  });

  Response res;
  bool aborted = false;
  curlcore::Request core;
  core.method = req.Method;
  core.url = req.URL;
  for (const auto& [name, value] : req.Header) core.headers.push_back(name + ": " + value);
  core.body = req.Body;
  core.send_body = req.Method != "HEAD" && (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" ||
                                            req.Method == "PATCH");
  core.context = &ctx;
  core.timeout = std::chrono::milliseconds(timeout_.Milliseconds());
  core.connect_timeout = std::chrono::milliseconds(dialTimeout_.Milliseconds());
  core.max_redirects = 10;
  // Callers of the named clients bound what they read themselves.
  core.max_body = curlcore::kNoBodyCap;
  core.share = &impl_->share;
  // The proxy is ours to choose: libcurl must not read the environment itself.
  core.proxy = proxy;
  core.no_proxy = noProxy;
  if (cfg_.ReadBufferSize > 0) core.read_buffer_size = std::clamp(cfg_.ReadBufferSize, 1024, CURL_MAX_READ_SIZE);
  if (cfg_.WriteBufferSize > 0) core.upload_buffer_size = std::clamp(cfg_.WriteBufferSize, 16384, 2 << 20);
  core.tls.verify_peer = !tls_.InsecureSkipVerify;
  // The expected name, when configured, is checked in the context.
  core.tls.verify_host = !tls_.InsecureSkipVerify && !tls_.SkipHostnameVerify && tls_.ServerName.empty();
  if (!tls_.UseSystemRoots) {
    core.tls.ca_pem = tls_.RootCAsPEM;
  } else {
    core.tls.extra_ca_pem = tls_.RootCAsPEM;
  }
  core.tls.cert_pem = tls_.CertPEM;
  core.tls.key_pem = tls_.KeyPEM;
  core.tls.on_context = [this](void* sslctx) { OnSSLContext(&tls_, sslctx); };
  core.on_header = [&res](std::string_view line) {
    TakeHeader(res, line);
    return true;
  };
  core.on_body = [&](int, std::string_view piece) {
    if (!body) {
      res.Body.append(piece);
    } else if (!(*body)(piece)) {
      aborted = true;
      return curlcore::BodyAction::kStop;
    }
    return curlcore::BodyAction::kTake;
  };

  const curlcore::Outcome out = curlcore::Perform(core);
  if (out.code != curlcore::Code::kOK) {
    if (ctx.Done()) return lang::Fail(ctx.Err());
    if (aborted) return lang::Fail(lang::NewError("body reading stopped"));
    if (out.code == curlcore::Code::kTimeout) {
      return lang::Fail(lang::Errorf("%w: %s", lang::DeadlineExceeded(), out.message));
    }
    return lang::Fail(lang::NewError(lang::Sprintf("%s %s: %s", req.Method, req.URL, out.message)));
  }
  res.StatusCode = out.status;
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
