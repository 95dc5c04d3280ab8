// File: curl_route.h
// Sending one HTTP request through the external curl program: arguments by
// posix_spawn (no shell), credentials (header lines, key pass phrase) in a
// curl configuration read from standard input, never among the arguments.
//
//   CurlTLS tls{.CertFile = "c.pem"};
//   auto res = ExecuteRequestViaCurl(ctx, req, tls);   // {status, body}
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace plugins::processors::gitlab_review {

namespace lang = framework::core::lang;

struct CurlRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

struct CurlTLS {
  std::string CertFile;
  std::string KeyFile;
  std::string CertPassword;
  bool SkipInsecureVerify = false;
};

struct CurlResult {
  int StatusCode = 0;
  std::string Body;
};

// A value as a quoted text of curl's configuration syntax ("\" and "\""
// escaped); an error for any control character, which could end the line
// and start another option.
lang::Result<std::string> QuoteCurlConfigValue(std::string_view value);

// The configuration curl reads from standard input: one "header" line per
// header and the pass phrase when set.
lang::Result<std::string> CurlConfig(const CurlRequest& req, const CurlTLS& tls);

// The argument list (without the program name); `bodyFile` is the file of
// the body, empty when there is none.
std::vector<std::string> CurlArguments(const CurlRequest& req, const CurlTLS& tls, const std::string& bodyFile);

// The status and body of curl's output written with the "-w" marker.
// Output without the marker or with a non-numeric status is an error.
lang::Result<CurlResult> ParseCurlOutput(std::string_view output);

// Runs curl for the request; the context's deadline (else ten minutes)
// bounds the run. Errors: "curl request failed: %v, stderr: %s", "failed to
// create temp file for curl body", "failed to write body to temp file", the
// output's.
lang::Result<CurlResult> ExecuteRequestViaCurl(const lang::Context& ctx, const CurlRequest& req,
                                               const CurlTLS& tls);

}  // namespace plugins::processors::gitlab_review
