/*
 * Asks the engine for its version and runs single timed requests. ClusterVersion sends its GET
 * through the installed transport and decodes the answer; GetMajorVersion builds on it and cuts
 * the major number out of the version text. RequestTimeout goes past that transport and works on
 * the client, request and response its caller supplies, so a transport installed by a test does
 * not see it.
 */
#include "framework/modules/elastic/adapter/elasticsearch/version_probe.h"

#include <atomic>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/numbers.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/modules/elastic/adapter/elasticsearch/transport.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace brisk = ::framework::lib::briskhttp;

namespace {
constexpr int64_t kDefaultProbeSeconds = 5;
}  // namespace

lang::Result<elastic::ClusterInformation> ClusterVersion(const std::shared_ptr<elastic::ElasticsearchMetadata>& meta) {
  const std::string url = lang::Sprintf("%v://%v", meta->GetSchema(), meta->GetActiveHost());
  // The configuration is shared with the metadata's readers.
  std::atomic_ref<int64_t> timeout(meta->Config->RequestTimeout);
  // Two threads may both find the value unset; each then stores the same default, so their order
  // does not matter.
  int64_t seconds = timeout.load();
  if (seconds <= 0) {
    timeout.store(kDefaultProbeSeconds);
    seconds = kDefaultProbeSeconds;
  }
  util::http::Request req = util::http::NewGetRequest(url);
  if (lang::error err = elastic::ApplyAuthToRequestIfAvailable(&req, meta->Config.get())) return lang::Fail(err);
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(seconds));
  req.Context = ctx;
  Sent sent = GetTransport().Send(*meta, req);
  cancel();
  if (sent.err) return lang::Fail(sent.err);
  // A send without an error carries a result, from the real transport and the scripted one alike,
  // so the optional is read without a check.
  const util::http::Result& res = *sent.result;
  if (res.StatusCode != 200) return lang::Fail(errors::New(res.Body));
  elastic::ClusterInformation info;
  if (lang::error err = lang::json::Decode(res.Body, info)) return lang::Fail(err);
  if (info.Version.Distribution.empty()) info.Version.Distribution = "elasticsearch";
  return info;
}

lang::Result<MajorVersion> GetMajorVersion(const std::shared_ptr<elastic::ElasticsearchMetadata>& meta) {
  auto info = ClusterVersion(meta);
  if (!info) return lang::Fail(info.error());
  MajorVersion v{info->Version.Number, 0, info->Version.Distribution};
  if (!v.Number.empty()) {
    const std::string_view number = v.Number;
    // Without a dot, find gives npos and substr takes the whole text, so "8.11.1" and "8" both
    // yield 8.
    auto major = util::ToInt64(number.substr(0, number.find('.')));
    if (!major) throw lang::Panic(major.error());
    v.Major = static_cast<int>(*major);
  }
  return v;
}

lang::Result<util::http::Result> RequestTimeout(elastic::APIContext& ctx, std::string_view method,
                                                std::string_view url, std::string_view body,
                                                elastic::ElasticsearchMetadata& meta, lang::Duration limit) {
  brisk::Request& req = *ctx.Request;
  brisk::Response& resp = *ctx.Response;
  const bool compress = meta.Config->RequestCompress;
  req.Header.SetMethod(method);
  req.SetRequestURI(url);
  req.Header.SetContentType("application/json;charset=utf-8");
  // Must be read before Accept-Encoding is set below; afterwards the caller's own wish could not
  // be told from the one added here.
  const bool callerAcceptsGzip = req.AcceptGzippedResponse();
  if (!body.empty()) {
    // A body the request already declares as gzip goes out as it is, since compressing it again
    // would wrap it twice.
    if (req.IsGzipped() || !compress) {
      req.SetBody(body);
    } else {
      req.ResetBody();
      if (lang::error err = brisk::WriteGzipLevel(req.BodyWriter(), body, 1).err) throw lang::Panic(err);
      req.Header.Set("content-encoding", "gzip");
    }
  }
  if (compress) req.Header.Set("Accept-Encoding", "gzip");
  if (lang::error err = elastic::ApplyAuthToBriskHTTPRequestIfAvailable(&req, meta.Config.get())) {
    return lang::Fail(err);
  }
  // A copy, so the name is still at hand for the second throttle call after the exchange.
  const std::string host(req.Host());
  // Traffic is counted in two parts: one request with its length before the send, then no further
  // request but the answer's length after it. A failed exchange returns before the second part.
  meta.CheckNodeTrafficThrottle(host, 1, req.GetRequestLength(), 0);
  if (lang::error err = ctx.Client->DoTimeout(req, resp, limit)) return lang::Fail(err);
  meta.CheckNodeTrafficThrottle(host, 0, resp.GetResponseLength(), 0);
  if (!callerAcceptsGzip && compress) {
    // A damaged body from the engine is an error here, not a raise.
    auto plain = resp.BodyUncompressed();
    if (!plain) return lang::Fail(plain.error());
    resp.SwapBody(*plain);
    // The body in the caller's response object is plain from here on, so the encoding header has
    // to go, or a later reader would try to decode it again.
    resp.Header.Del("content-encoding");
    resp.Header.Del("Content-Encoding");
  }
  util::http::Result res;
  res.Body.assign(resp.Body());
  res.StatusCode = static_cast<int>(resp.StatusCode());
  res.Size = res.Body.size();
  return res;
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
