// briskcurl: requests URLs through one briskhttp Client.
//
//   briskcurl [-X METHOD] [-d BODY] [--proxy http://user:pass@host:port |
//             socks5://user:pass@host:port | env] [--cacert FILE] [--insecure]
//             [--timeout D] [--max-conns N] [--max-conn-wait D]
//             [--concurrency N] [-i] URL...
//
// Prints one line per request in completion order: "status CODE length
// BYTES" (with -i the response headers first, "name: value") or "error
// TEXT". Exits 1 when any request failed, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/lib/briskhttp/briskhttpproxy/proxy.h"
#include "framework/lib/briskhttp/client.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: briskcurl [-X METHOD] [-d BODY] [--proxy URL|env] [--cacert FILE] [--insecure] "
    "[--timeout D] [--max-conns N] [--max-conn-wait D] [--concurrency N] [-i] URL...\n";

namespace briskhttp = framework::lib::briskhttp;
namespace lang = framework::core::lang;

namespace {

int usage(const std::string& why) {
  std::cerr << "briskcurl: " << why << "\n" << kProbeUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  std::string method = "GET", body, proxy, cacert;
  bool insecure = false, showHeaders = false, hasBody = false;
  lang::Duration timeout, maxConnWait;
  int maxConns = 0, concurrency = 1;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-X") {
      if (!value(method)) return usage("-X needs a method");
    } else if (a == "-d") {
      if (!value(body)) return usage("-d needs a body");
      hasBody = true;
    } else if (a == "--proxy") {
      if (!value(proxy)) return usage("--proxy needs a value");
    } else if (a == "--cacert") {
      if (!value(cacert)) return usage("--cacert needs a file");
    } else if (a == "--insecure") {
      insecure = true;
    } else if (a == "-i") {
      showHeaders = true;
    } else if (a == "--timeout" || a == "--max-conn-wait") {
      if (!value(v)) return usage(a + " needs a duration");
      auto d = lang::Duration::Parse(v);
      if (!d) return usage(d.error().Error());
      (a == "--timeout" ? timeout : maxConnWait) = *d;
    } else if (a == "--max-conns" || a == "--concurrency") {
      if (!value(v)) return usage(a + " needs a number");
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0) return usage("bad number " + v);
      (a == "--max-conns" ? maxConns : concurrency) = static_cast<int>(n);
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown flag " + a);
    } else {
      urls.push_back(a);
    }
  }
  if (urls.empty()) return usage("no URL");
  if (concurrency < 1) concurrency = 1;
  if (hasBody && method == "GET") method = "POST";

  briskhttp::Client client;
  client.MaxConnsPerHost = maxConns;
  client.MaxConnWaitTimeout = maxConnWait;
  if (!cacert.empty() || insecure) {
    auto cfg = std::make_shared<briskhttp::TLSConfig>();
    cfg->RootCAsFile = cacert;
    cfg->InsecureSkipVerify = insecure;
    client.TLSConfig = cfg;
  }
  if (proxy == "env") {
    client.Dial = briskhttp::briskhttpproxy::BriskhttpProxyHTTPDialerTimeout(lang::Duration::Seconds(2));
  } else if (proxy.rfind("http://", 0) == 0) {
    client.Dial = briskhttp::briskhttpproxy::BriskhttpHTTPDialer(proxy.substr(7));
  } else if (proxy.rfind("socks5://", 0) == 0 || proxy.rfind("socks5h://", 0) == 0) {
    client.Dial = briskhttp::briskhttpproxy::BriskhttpSocksDialer(proxy);
  } else if (!proxy.empty()) {
    return usage("unsupported proxy " + proxy);
  }

  std::mutex outMu;
  bool failed = false;
  auto one = [&](const std::string& url) {
    briskhttp::Request req;
    briskhttp::Response resp;
    req.SetRequestURI(url);
    req.Header.SetMethod(method);
    if (hasBody) req.SetBody(body);
    lang::error err = timeout.Nanoseconds() != 0 ? client.DoTimeout(req, resp, timeout) : client.Do(req, resp);
    std::string out;
    if (err) {
      out = "error " + err.Error() + "\n";
    } else {
      if (showHeaders) {
        resp.Header.VisitAll([&](std::string_view k, std::string_view v) {
          out.append(k).append(": ").append(v).push_back('\n');
        });
      }
      out += "status " + std::to_string(resp.StatusCode()) + " length " + std::to_string(resp.Body().size()) + "\n";
    }
    std::lock_guard lock(outMu);
    if (err) failed = true;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
  for (const std::string& url : urls) {
    if (concurrency == 1) {
      one(url);
      continue;
    }
    std::vector<std::jthread> threads;
    for (int k = 0; k < concurrency; ++k) threads.emplace_back([&, url] { one(url); });
  }
  return failed ? 1 : 0;
}
