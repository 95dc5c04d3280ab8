// File: tika_standin_test_support.h
// The stand-in text-extraction server (tests/peers/tika/tika.py) for the
// tests of its clients: started as a child process, with its fault and
// request-log controls.
//
//   static fileproc::testing::TikaStandIn* tika = new fileproc::testing::TikaStandIn();
//   tika->Fault("^/tika$", 422, "cannot parse");
//
// Test-only and header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/core/util/testing/child_process.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/curlcore/curlcore.h"

namespace plugins::processors::fileproc::testing {

class TikaStandIn {
 public:
  TikaStandIn()
      : peer_({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/tika/tika.py", "--port", "0"}),
        endpoint_("http://127.0.0.1:" + std::to_string(peer_.port())) {}

  bool Started() const { return peer_.port() > 0; }
  const std::string& Endpoint() const { return endpoint_; }

  // A control call; the answer's body.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = {}) {
    namespace curlcore = framework::lib::curlcore;
    curlcore::Request req;
    req.method = method;
    req.url = endpoint_ + path;
    req.body = body;
    req.send_body = !body.empty();
    req.timeout = std::chrono::seconds(30);
    std::string out;
    req.on_body = [&out](int, std::string_view piece) {
      out.append(piece);
      return curlcore::BodyAction::kTake;
    };
    const curlcore::Outcome res = curlcore::Perform(req);
    EXPECT_EQ(res.code, curlcore::Code::kOK) << path << ": " << res.message;
    return out;
  }
  // The next request to a path matching `pathRE` is answered with the
  // status and the bytes, after `delayMs`.
  void Fault(const std::string& pathRE, int status, const std::string& body, int delayMs = 0) {
    std::string b64;
    framework::lib::briskhttp::appendBase64(b64, body);
    Control("POST", "/_standin/faults",
            R"({"path":")" + pathRE + R"(","status":)" + std::to_string(status) + R"(,"delay_ms":)" +
                std::to_string(delayMs) + R"(,"body_b64":")" + b64 + "\"}");
  }
  void Reset() {
    Control("DELETE", "/_standin/faults");
    Control("DELETE", "/_standin/requests");
  }

 private:
  framework::core::util::testing::ChildProcess peer_;
  std::string endpoint_;
};

}  // namespace plugins::processors::fileproc::testing
