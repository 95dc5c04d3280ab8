// File: logging_round_tripper.h
// The debug transport of OpenAI-compatible clients: logs each request as it
// goes on the wire, with the values of "Authorization" and "api-key"
// masked, then sends it on unchanged.
//
//   auto client = std::make_shared<httputil::Client>();
//   client->Transport = std::make_shared<LoggingRoundTripper>(httputil::DefaultTransport());
//
// Shared by the calls of one client; keeps no state but the wrapped
// transport.
#pragma once

#include <memory>
#include <string>

#include "quillmesh/httputil/http.h"

namespace modules::assistant::llmchain {

namespace httputil = quillmesh::httputil;
namespace lang = framework::core::lang;

// What replaces a credential's value in the log.
inline constexpr std::string_view kMaskedCredential = "******";
// Bodies are logged up to this many bytes (cut on a character boundary).
inline constexpr size_t kLoggedBodyLimit = 16384;

class LoggingRoundTripper final : public httputil::RoundTripper {
 public:
  explicit LoggingRoundTripper(std::shared_ptr<httputil::RoundTripper> transport) : Transport(std::move(transport)) {}
  // Logs "=== API Request ===" and the rendered request at info level,
  // then returns the wrapped transport's answer unchanged.
  lang::Result<httputil::Response> RoundTrip(const httputil::Request& req) override;

  std::shared_ptr<httputil::RoundTripper> Transport;
};

// The request as sent: request line, "Host", the header fields (credentials
// masked) and the body cut at kLoggedBodyLimit.
std::string RenderRequestForLog(const httputil::Request& req);

}  // namespace modules::assistant::llmchain
