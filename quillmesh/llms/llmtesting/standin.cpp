/*
 * Runs a scripted LLM server as a Python child process and steers it over HTTP on the loopback
 * address. The constructor starts the process and builds the URL that the later control calls use.
 * Failures in those calls are thrown as runtime_error, so a test stops at the broken setup.
 */
#include "quillmesh/llms/llmtesting/standin.h"

#include <stdexcept>

#include "framework/core/lang/json.h"
#include "quillmesh/httputil/http.h"

#ifndef RUVO_SOURCE_DIR
#error "RUVO_SOURCE_DIR must name the source tree"
#endif

namespace quillmesh::llms::llmtesting {

// Port 0 asks for a free port, so the real one has to be read from the child before the URL can be
// built. Callers check ok() before using url().
StandinLLM::StandinLLM(std::vector<std::string> extra_args) {
  std::vector<std::string> argv = {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/llm/llm.py", "--port",
                                    "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  peer_ = std::make_unique<framework::core::util::testing::ChildProcess>(std::move(argv));
  port_ = peer_->port();
  url_ = "http://127.0.0.1:" + std::to_string(port_);
}

void StandinLLM::Control(std::string_view method, std::string_view path, std::string_view body) {
  httputil::Request req;
  req.Method = std::string(method);
  req.URL = url_ + std::string(path);
  req.Body = std::string(body);
  req.Header.Set("Content-Type", "application/json");
  auto res = httputil::CurlTransport()->RoundTrip(req);
  if (!res) throw std::runtime_error("stand-in control failed: " + res.error().Error());
  // The body is read before the status is judged, so that a refusal can carry the server's own
  // explanation.
  auto text = res->ReadAll();
  if (res->StatusCode != 200) throw std::runtime_error("stand-in refused control: " + text.value_or(""));
}

void StandinLLM::Script(std::string_view rules_json) { Control("POST", "/_standin/script", rules_json); }
void StandinLLM::Fault(std::string_view fault_json) { Control("POST", "/_standin/faults", fault_json); }

lang::Value StandinLLM::Requests() {
  httputil::Request req;
  req.URL = url_ + "/_standin/requests";
  auto res = httputil::CurlTransport()->RoundTrip(req);
  if (!res) throw std::runtime_error("stand-in control failed: " + res.error().Error());
  auto text = res->ReadAll();
  if (!text) throw std::runtime_error("stand-in request log unreadable: " + text.error().Error());
  auto v = lang::json::Parse(*text);
  if (!v) throw std::runtime_error("stand-in request log is not JSON: " + *text);
  return *v;
}

// The calls run in order and the first failure throws, leaving the later logs and rules uncleared.
void StandinLLM::Reset() {
  Control("DELETE", "/_standin/script", "");
  Control("DELETE", "/_standin/faults", "");
  Control("DELETE", "/_standin/requests", "");
}

}  // namespace quillmesh::llms::llmtesting
