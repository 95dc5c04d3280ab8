// File: speech_standin.h
// Tests only: the stand-in speech vendor (tests/peers/speech/speech.mjs)
// started for a test, with its control calls.
//
//   SpeechStandIn vendor;
//   RUVO_REQUIRE_PEER(vendor.Ready()) << vendor.Why();
//   vendor.SetMode(R"({"synthesis":"fail"})");
//   auto log = vendor.Requests();        // JSON list of what it received
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/testing/child_process.h"

namespace plugins::enterprise::lib::cosyvoice::testing {

class SpeechStandIn {
 public:
  SpeechStandIn() {
    const std::string npm = std::string(RUVO_BINARY_DIR) + "/npm/speech";
    struct stat st {};
    // Looks for the installed package first, so that a missing install is reported by its path and
    // not as a failed start.
    if (::stat((npm + "/node_modules/ws/package.json").c_str(), &st) != 0) {
      why_ = "the ws package is not installed in " + npm + " (scripts/install-deps.sh)";
      return;
    }
    // Port 0 asks the system for a free port, which lets several tests run side by side; the real
    // number is read back through port().
    peer_ = std::make_unique<framework::core::util::testing::ChildProcess>(std::vector<std::string>{
        "env", "SPEECH_NPM_DIR=" + npm, "node", std::string(RUVO_SOURCE_DIR) + "/tests/peers/speech/speech.mjs",
        "--port", "0"});
    if (peer_->port() <= 0) why_ = "the stand-in speech vendor did not start";
  }
  bool Ready() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  // Needs peer_, which stays null when the package check ended the constructor early.
  int Port() const { return peer_->port(); }
  std::string HTTP() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::string WS() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/api-ws/v1/inference"; }

  void SetMode(const std::string& json) const {
    namespace http = framework::core::util::http;
    (void)http::ExecuteRequest(http::NewPostRequest(HTTP() + "/_standin/mode", json));
  }
  // Everything the stand-in received, as a JSON list.
  framework::core::lang::Value Requests() const {
    namespace http = framework::core::util::http;
    http::Response res = http::ExecuteRequest(http::NewGetRequest(HTTP() + "/_standin/requests"));
    // A failed request or an unreadable body gives a null value, so callers test IsList() before
    // walking the log.
    if (res.err || !res.result) return {};
    auto v = framework::core::lang::json::Parse(res.result->Body);
    return v ? *v : framework::core::lang::Value();
  }

 private:
  std::unique_ptr<framework::core::util::testing::ChildProcess> peer_;
  std::string why_;
};

}  // namespace plugins::enterprise::lib::cosyvoice::testing
