// File: transport.h
// Transport: the one place where the adapters' requests meet the wire. It
// sends an outgoing request description (util::http::Request) with the
// cluster's fast HTTP client (ElasticsearchMetadata::GetHttpClient, or one
// made for the cluster's http_proxy) and answers what came back as a
// util::http::Result, keeping the contract of the generic HTTP helper:
//
//   - the body is sent only when it is not empty; basic authentication only
//     when user name and password are both set; the request's own headers,
//     "User-Agent" (the request's agent or the default one), "Content-Type"
//     when set and "Referer" (the URL);
//   - the exchange is bounded by the context's deadline, or 60 s from now;
//   - the reply's header names are lower-cased and a gzip body is decoded;
//   - a 301 or 302 whose Location differs from the URL is an error with the
//     application code 102 and the location as payload; nothing is followed.
//
// Sent::written tells whether any byte of the request may have reached the
// engine: a failure with written false can be sent again without risk
// (unless it is permanent, a setting that no second try mends).
// Tests install their own transport (SetTransportForTest) to see requests
// and script failures without a network.
//
//   elasticsearch::Sent s = elasticsearch::GetTransport().Send(*meta, req);
//   if (s.err && !s.written) ...  // nothing went out
//
// Send may be called from any thread at once.
#pragma once

#include <chrono>
#include <optional>

#include "framework/core/elastic/metadata.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/error.h"
#include "framework/core/util/http/request.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace elastic = ::framework::core::elastic;
namespace errors = ::framework::core::errors;
namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;

// How long a request whose context sets no deadline may take, retries included.
inline constexpr auto kDefaultSendLimit = std::chrono::seconds(60);

// What one send gave: the reply (absent when none arrived) and its error.
struct Sent {
  std::optional<util::http::Result> result;
  lang::error err;
  bool written = false;    // some byte of the request may have gone out
  bool permanent = false;  // a bad URL or proxy setting: sending again cannot mend it
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` to the engine of `meta`'s cluster (its configuration gives
  // the certificate switch and http_proxy).
  virtual Sent Send(elastic::ElasticsearchMetadata& meta, const util::http::Request& req) = 0;
};

// The transport in force: the fast HTTP client unless a test replaced it.
Transport& GetTransport();
// Replaces the transport for the whole process; null restores the real one.
// Call only while no request is in flight; the transport must outlive its use.
void SetTransportForTest(Transport* transport);

}  // namespace framework::modules::elastic::adapter::elasticsearch
