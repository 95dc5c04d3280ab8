/*
 * Sends one request description to the engine and turns the answer into a plain result, unless a
 * test has put its own transport in place. A send checks the context and its remaining time, takes
 * the host from the URL, picks a client for that host (the metadata's own, or one that dials
 * through the cluster's proxy), fills pooled request and response objects, runs the exchange and
 * copies the answer out before those objects go back. The flags in the returned value tell the
 * caller how far the send got. Shared by the whole process are the pool, the map of proxied
 * clients and the pointer to the installed transport.
 */
#include "framework/modules/elastic/adapter/elasticsearch/transport.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/briskhttpproxy/proxy.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/briskhttp/request_response_pool.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace brisk = ::framework::lib::briskhttp;
namespace proxy = ::framework::lib::briskhttp::briskhttpproxy;

namespace {

// The pool is allocated once and never destroyed, so a send that still runs while static objects
// are torn down at exit finds it alive.
brisk::RequestResponsePool& Pool() {
  static auto* pool = new brisk::RequestResponsePool("elastic_adapter");
  return *pool;
}

// Clients of clusters that reach their engine through http_proxy, one per
// host, certificate switch and proxy; kept for the process as the metadata's
// own clients are.
struct ProxiedClients {
  // Lookups share this lock; adding a client takes it exclusively.
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<brisk::Client>, std::less<>> byKey;
};
ProxiedClients& TheProxiedClients() {
  static auto* r = new ProxiedClients;
  return *r;
}

lang::Result<brisk::DialFunc> ProxyDialer(const std::string& proxyURL) {
  auto parsed = proxy::ParseProxyURL(proxyURL);
  if (!parsed) return lang::Fail(errors::Errorf("Failed to parse proxy URL: %v", parsed.error()));
  const std::string scheme = lang::ToLowerASCII(parsed->Scheme);
  if (scheme == "socks5" || scheme == "socks5h") return proxy::BriskhttpSocksDialer(proxyURL);
  if (scheme == "http") {
    const std::string target = parsed->UserInfo.empty() ? parsed->Host : parsed->UserInfo + "@" + parsed->Host;
    return proxy::BriskhttpHTTPDialer(target);
  }
  return lang::Fail(errors::Errorf("Failed to obtain proxy dialer: %v",
                                   lang::NewError("proxy: unknown scheme: " + parsed->Scheme)));
}

lang::Result<std::shared_ptr<brisk::Client>> ClientFor(elastic::ElasticsearchMetadata& meta, const std::string& host) {
  const std::string& proxyURL = meta.Config->HttpProxy;
  if (proxyURL.empty()) return meta.GetHttpClient(host);
  const std::string key =
      host + (meta.Config->TLSInsecureSkipVerify ? "#insecure#" : "#verified#") + proxyURL;
  ProxiedClients& clients = TheProxiedClients();
  {
    std::shared_lock lock(clients.mu);
    if (auto it = clients.byKey.find(key); it != clients.byKey.end()) return it->second;
  }
  // The client is built with no lock held, so two threads may each build one for the same key.
  auto dial = ProxyDialer(proxyURL);
  if (!dial) return lang::Fail(dial.error());
  std::shared_ptr<brisk::Client> made = meta.NewHttpClient(host);
  made->Dial = std::move(*dial);
  std::unique_lock lock(clients.mu);
  // An entry that is already there wins: the thread that comes second drops its own client and
  // returns the stored one, so callers with the same key share one client.
  return clients.byKey.try_emplace(key, std::move(made)).first->second;
}

class FastTransport final : public Transport {
 public:
  Sent Send(elastic::ElasticsearchMetadata& meta, const util::http::Request& req) override {
    const lang::Context ctx = req.Context ? *req.Context : lang::Background();
    if (lang::error err = ctx.Err()) return {std::nullopt, err, false};
    const auto now = std::chrono::steady_clock::now();
    // A context without a deadline gets the full 60 seconds. A deadline that has already passed
    // gives zero or less and is answered as a timeout on the next line, before a client is even
    // looked up.
    const auto left = ctx.Deadline().value_or(now + kDefaultSendLimit) - now;
    if (left <= std::chrono::steady_clock::duration::zero()) return {std::nullopt, brisk::ErrTimeout(), false};

    auto host = elastic::internal::URLHost(req.Url);
    if (!host) return {std::nullopt, host.error(), false, true};
    auto client = ClientFor(meta, *host);
    // The fourth value marks the failure as permanent, since the same URL or proxy setting would
    // fail again in the same way.
    if (!client) return {std::nullopt, client.error(), false, true};

    brisk::Request* breq = Pool().AcquireRequest();
    brisk::Response* bresp = Pool().AcquireResponse();
    // Gives both objects back on every way out below. This runs after the return value has been
    // built, so the result must hold copies and no views into bresp.
    lang::Cleanup release([breq, bresp] {
      Pool().ReleaseRequest(breq);
      Pool().ReleaseResponse(bresp);
    });

    breq->Header.SetMethod(req.Method);
    breq->SetRequestURI(req.Url);
    breq->Header.SetUserAgent(req.Agent.empty() ? util::http::DefaultUserAgent() : req.Agent);
    if (!req.ContentType.empty()) breq->Header.SetContentType(req.ContentType);
    breq->Header.Set("Referer", req.Url);
    if (const auto& headers = req.AllHeaders()) {
      for (const auto& [name, value] : *headers) breq->Header.Set(name, value);
    }
    if (!req.BasicAuthUsername().empty() && !req.BasicAuthPassword().empty()) {
      brisk::SetBasicAuth(*breq, req.BasicAuthUsername(), req.BasicAuthPassword());
    }
    if (!req.Body.empty()) breq->SetBody(req.Body);

    const lang::Duration limit(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    // On failure the request itself says whether writing had begun, and that becomes the written
    // flag by which a caller judges whether to send again.
    if (lang::error err = (*client)->DoTimeout(*breq, *bresp, limit)) return {std::nullopt, err, breq->WriteStarted()};

    util::http::Result res;
    res.Host = *host;
    res.Url = req.Url;
    res.StatusCode = static_cast<int>(bresp->StatusCode());
    bresp->Header.VisitAll([&res](std::string_view name, std::string_view value) {
      // The lookups below rely on lower-case names. A header that occurs more than once keeps all
      // its values, of which the helper first reads the front one.
      res.Headers[lang::ToLowerASCII(name)].emplace_back(value);
    });
    auto first = [&res](const char* name) -> const std::string* {
      auto it = res.Headers.find(name);
      return it == res.Headers.end() || it->second.empty() ? nullptr : &it->second.front();
    };
    // A 301 or 302 with no Location, an empty one or one equal to the URL goes on as an ordinary
    // reply. Otherwise the result beside the error carries the status alone, without headers or
    // body.
    if (res.StatusCode == 301 || res.StatusCode == 302) {
      const std::string* location = first("location");
      if (location && !location->empty() && *location != req.Url) {
        LOG_DEBUG("got redirect: " + req.Url + " => " + *location);
        util::http::Result onlyStatus;
        onlyStatus.StatusCode = res.StatusCode;
        const std::string msg = "got redirect: " + req.Url + " => " + *location;
        return {std::move(onlyStatus),
                errors::NewWithPayload(errors::New(msg), errors::CodeRedirected, lang::Value(*location), msg), true};
      }
    }
    // Only the exact value "gzip" is decoded; a body under another encoding is passed on as it
    // came. The header stays in the result even after decoding, and Size counts the decoded bytes.
    if (const std::string* encoding = first("content-encoding"); encoding && *encoding == "gzip") {
      auto plain = bresp->BodyGunzip();
      if (!plain) return {std::nullopt, plain.error(), true};
      res.Body = std::move(*plain);
    } else {
      res.Body.assign(bresp->Body());
    }
    res.Size = res.Body.size();
    return {std::move(res), nullptr, true};
  }
};

// The pointer is borrowed, and null stands for the real transport. The release store and the
// acquire load pair up, so a thread that sees a new transport also sees what was written to it
// before it was installed.
std::atomic<Transport*>& Installed() {
  static std::atomic<Transport*> installed{nullptr};
  return installed;
}

}  // namespace

Transport& GetTransport() {
  if (Transport* t = Installed().load(std::memory_order_acquire)) return *t;
  static auto* fast = new FastTransport;
  return *fast;
}

void SetTransportForTest(Transport* transport) { Installed().store(transport, std::memory_order_release); }

}  // namespace framework::modules::elastic::adapter::elasticsearch
