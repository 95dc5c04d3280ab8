#include "framework/lib/httpserver/recorder.h"

#include <algorithm>
#include <cstring>

#include "framework/core/lang/panic.h"

namespace framework::lib::httpserver {

namespace {

class stringBody final : public briskhttp::ReadCloser {
 public:
  explicit stringBody(std::string data) : data_(std::move(data)) {}
  briskhttp::IOResult Read(std::span<char> p) override {
    if (pos_ >= data_.size()) return {0, briskhttp::ErrEOF()};
    const size_t n = std::min(p.size(), data_.size() - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }
  lang::error Close() override { return nullptr; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

void ResponseRecorder::WriteHeader(int code) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  Code = code;
  SentHeader = header_;
}

briskhttp::IOResult ResponseRecorder::Write(std::string_view p) {
  if (!wroteHeader_) WriteHeader(200);
  Body.append(p);
  return {p.size(), nullptr};
}

void ResponseRecorder::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  Flushed = true;
}

Request NewRequest(std::string_view method, std::string_view target, std::string_view body) {
  Request r;
  r.Method.assign(method);
  r.RequestURI.assign(target);
  lang::Result<URL> u = ParseRequestURI(target);
  if (!u) throw lang::Panic(u.error());
  r.URL = std::move(*u);
  r.Host = r.URL.Host.empty() ? "example.com" : r.URL.Host;
  r.RemoteAddr = "192.0.2.1:1234";
  if (!body.empty()) {
    r.Body = std::make_shared<stringBody>(std::string(body));
    r.ContentLength = static_cast<int64_t>(body.size());
  }
  return r;
}

}  // namespace framework::lib::httpserver
