// File: canned_doer.h
// Test-only: an HTTP client that answers every request with one status and
// body, handed out in one piece, and keeps the requests it saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillmesh/httputil/http.h"

namespace quillmesh::llms::llmtesting {

namespace lang = framework::core::lang;

class TextBody : public httputil::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  lang::Result<std::string_view> Next() override {
    if (done_) return std::string_view();
    done_ = true;
    return std::string_view(text_);
  }
  void Close() override { done_ = true; }

 private:
  std::string text_;
  bool done_ = false;
};

class CannedDoer : public httputil::Doer {
 public:
  CannedDoer(int status, std::string body) : status_(status), body_(std::move(body)) {}
  std::vector<httputil::Request> requests;
  lang::Result<httputil::Response> Do(const httputil::Request& req) override {
    requests.push_back(req);
    httputil::Response res;
    res.StatusCode = status_;
    res.Body = std::make_unique<TextBody>(body_);
    return res;
  }

 private:
  int status_;
  std::string body_;
};

}  // namespace quillmesh::llms::llmtesting
