/*
 * Logs an outgoing HTTP request in wire form and then hands the request itself on unchanged.
 * Masking and cutting happen only in the rendered text, so the server still gets the full headers
 * and body. A request that cannot be rendered is sent without a log entry.
 */
#include "modules/assistant/llmchain/logging_round_tripper.h"

#include <strings.h>

#include "framework/core/lang/log.h"
#include "framework/core/util/url.h"
#include "modules/assistant/common/text_cut.h"

namespace modules::assistant::llmchain {

namespace util = framework::core::util;

namespace {

bool IsCredentialHeader(std::string_view name) {
  // strcasecmp needs a terminated string, which a string_view does not promise.
  const std::string n(name);
  return strcasecmp(n.c_str(), "Authorization") == 0 || strcasecmp(n.c_str(), "api-key") == 0;
}

}  // namespace

std::string RenderRequestForLog(const httputil::Request& req) {
  lang::Result<util::URL> url = util::ParseURL(req.URL);
  if (!url || url->Host.empty()) return {};
  std::string target = url->Path.empty() ? "/" : url->EscapedPath();
  if (!url->RawQuery.empty()) target += "?" + url->RawQuery;
  std::string out = req.Method + " " + target + " HTTP/1.1\r\nHost: " + url->Host + "\r\n";
  for (const auto& [name, value] : req.Header.Entries()) {
    out += name;
    out += ": ";
    out += IsCredentialHeader(name) ? std::string(kMaskedCredential) : value;
    out += "\r\n";
  }
  if (!req.Body.empty() && !req.Header.Has("Content-Length")) {
    // Gives the size of the full body, which may exceed what is logged below.
    out += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
  }
  out += "\r\n";
  out += common::CutUTF8(req.Body, kLoggedBodyLimit);
  return out;
}

lang::Result<httputil::Response> LoggingRoundTripper::RoundTrip(const httputil::Request& req) {
  const std::string rendered = RenderRequestForLog(req);
  if (!rendered.empty()) {
    LOG_INFO("=== API Request ===");
    LOG_INFO(rendered);
  }
  // Without a transport of its own it falls back to the default one.
  if (!Transport) return httputil::DefaultTransport()->RoundTrip(req);
  return Transport->RoundTrip(req);
}

}  // namespace modules::assistant::llmchain
