// File: recorder.h
// In-memory doubles for testing handlers without a socket (Go's
// net/http/httptest): a ResponseWriter that records the reply, and a
// Request built from a method, a target and a body.
//
//   auto r = httpserver::NewRequest("POST", "/users/7?x=1", R"({"a":1})");
//   httpserver::ResponseRecorder w;
//   handler(w, r);
//   EXPECT_EQ(w.Code, 200);
//   EXPECT_EQ(w.Body, R"({"ok":true})");
#pragma once

#include <string>
#include <string_view>

#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::lib::httpserver {

class ResponseRecorder final : public ResponseWriter {
 public:
  // The status written (200 when only the body was).
  int Code = 200;
  // The header as it was when the status was written.
  httpserver::Header SentHeader;
  std::string Body;
  bool Flushed = false;

  httpserver::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  briskhttp::IOResult Write(std::string_view p) override;
  void Flush() override;
  bool WroteHeader() const { return wroteHeader_; }

 private:
  httpserver::Header header_;
  bool wroteHeader_ = false;
};

// A request as the server would hand it over: the target parsed (a bad
// target throws lang::Panic), Host "example.com", RemoteAddr
// "192.0.2.1:1234", the body as its stream with its length.
Request NewRequest(std::string_view method, std::string_view target, std::string_view body = {});

}  // namespace framework::lib::httpserver
