// File: tika_standin_test_support.h
// The stand-in text-extraction server (tests/peers/tika/tika.py) for the
// tests of its clients: started as a child process, with its fault and
// request-log controls.
//
//   static fileproc::testing::TikaStandIn* tika = new fileproc::testing::TikaStandIn();
//   tika->Fault("^/tika$", 422, "cannot parse");
//
// Test-only and header-only; the test links libcurl.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "framework/core/util/testing/child_process.h"
#include "framework/lib/briskhttp/copy.h"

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
    CURL* c = curl_easy_init();
    const std::string url = endpoint_ + path;
    std::string out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TikaStandIn::Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << path;
    curl_easy_cleanup(c);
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
  static size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  framework::core::util::testing::ChildProcess peer_;
  std::string endpoint_;
};

}  // namespace plugins::processors::fileproc::testing
