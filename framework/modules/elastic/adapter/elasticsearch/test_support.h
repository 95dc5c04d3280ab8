// File: test_support.h
// A scripted transport for the adapters' tests: it records every request
// the adapters send and answers from a queue of replies (200 "{}" when the
// queue is empty), so tests see URLs, bodies and credentials and can make a
// send fail before or after its bytes went out. Test-only.
//
//   testing::FakeTransport wire;   // installed until it goes away
//   wire.Reply(404, R"({"found":false})");
//   wire.Fail("dial tcp: connection refused", /*written=*/false);
//   client->Get("i", "", "1");
//   EXPECT_EQ(wire.Last().url, "http://es:9200/i/doc/1");
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/modules/elastic/adapter/elasticsearch/transport.h"

namespace framework::modules::elastic::adapter::elasticsearch::testing {

// One request as the transport received it.
struct SeenRequest {
  std::string method;
  std::string url;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string user;
  std::string password;
  bool hasDeadline = false;
};

class FakeTransport final : public Transport {
 public:
  FakeTransport() { SetTransportForTest(this); }
  ~FakeTransport() override { SetTransportForTest(nullptr); }
  FakeTransport(const FakeTransport&) = delete;
  FakeTransport& operator=(const FakeTransport&) = delete;

  // Queues a reply.
  void Reply(int status, std::string body, std::map<std::string, std::vector<std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    Sent s;
    s.result.emplace();
    s.result->StatusCode = status;
    s.result->Body = std::move(body);
    s.result->Headers = std::move(headers);
    s.result->Size = s.result->Body.size();
    s.written = true;
    script_.push_back(std::move(s));
  }
  // Queues a failed send.
  void Fail(const std::string& text, bool written) {
    std::lock_guard lock(mu_);
    Sent s;
    s.err = lang::NewError(text);
    s.written = written;
    script_.push_back(std::move(s));
  }

  Sent Send(elastic::ElasticsearchMetadata&, const util::http::Request& req) override {
    std::lock_guard lock(mu_);
    SeenRequest seen{req.Method, req.Url, req.Body, {}, req.BasicAuthUsername(), req.BasicAuthPassword(),
                     req.Context && req.Context->Deadline().has_value()};
    if (const auto& h = req.AllHeaders()) seen.headers = *h;
    if (!req.ContentType.empty()) seen.headers["Content-Type"] = req.ContentType;
    seen_.push_back(std::move(seen));
    if (script_.empty()) {
      Sent ok;
      ok.result.emplace();
      ok.result->StatusCode = 200;
      ok.result->Body = "{}";
      ok.written = true;
      return ok;
    }
    Sent next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  SeenRequest Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
    script_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<Sent> script_;
  std::vector<SeenRequest> seen_;
};

}  // namespace framework::modules::elastic::adapter::elasticsearch::testing
