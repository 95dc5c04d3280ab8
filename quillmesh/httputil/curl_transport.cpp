// The libcurl transport, over the program's libcurl core: each transfer is
// a curlcore::Stream that the caller's thread pumps: RoundTrip pumps until
// the response head is in, Next until more body bytes are. The body callback
// pauses the transfer while 64 KiB wait for the caller, so memory stays
// bounded and no thread is needed. The request's context wakes a waiting
// pump and is checked in the pump and in the core's progress callback.
#include <algorithm>
#include <chrono>

#include "framework/core/lang/format.h"
#include "framework/lib/curlcore/curlcore.h"
#include "quillmesh/httputil/http.h"

namespace quillmesh::httputil {

namespace curlcore = framework::lib::curlcore;

namespace {

constexpr size_t kBufferLimit = 64 * 1024;
constexpr auto kConnectTimeout = std::chrono::milliseconds(30000);
constexpr int64_t kMaxPollMs = 1000;

std::string MethodTitle(std::string_view method) {
  // Go's url.Error names the operation as "Get", "Post", ...
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// One transfer, from the request until the body is closed.
class Transfer : public Body {
 public:
  explicit Transfer(const Request& req)
      : ctx_(req.Context), method_(req.Method), url_(req.URL), body_(req.Body), allow_address_(req.AllowAddress) {}

  ~Transfer() override { Close(); }

  // Starts the transfer and pumps until the response head is complete.
  lang::Result<Response> Start(const Request& req) {
    for (const auto& [name, value] : req.Header.Entries()) core_.headers.push_back(name + ": " + value);
    core_.drop_default_accept = true;
    core_.method = method_;
    core_.url = url_;
    core_.body = body_;
    core_.send_body = method_ != "GET" && method_ != "HEAD";
    core_.context = &ctx_;
    core_.connect_timeout = kConnectTimeout;
    core_.max_body = curlcore::kNoBodyCap;  // the caller takes it piece by piece
    core_.allow_address = allow_address_;
    core_.on_header = [this](std::string_view line) { return OnHeader(line); };
    core_.on_body = [this](int, std::string_view piece) {
      if (buf_.size() >= kBufferLimit) {
        paused_ = true;
        return curlcore::BodyAction::kPause;
      }
      buf_.append(piece);
      return curlcore::BodyAction::kTake;
    };
    stream_.emplace(core_);
    if (!stream_->Start()) return lang::Fail(Failure());
    // The cancelling thread only wakes the pump; the waker outlives the stream.
    cancel_id_ = ctx_.OnCancel(stream_->Waker());
    watching_ = true;
    while (!head_done_ && !stream_->Done()) Pump();
    if (!head_done_) return lang::Fail(Failure());
    head_taken_ = true;
    Response res;
    res.StatusCode = status_;
    res.Status = std::move(status_text_);
    res.Header = std::move(head_);
    return res;
  }

  lang::Result<std::string_view> Next() override {
    handed_.clear();
    while (buf_.empty() && !stream_->Done()) {
      if (paused_) Resume();
      if (buf_.empty() && !stream_->Done()) Pump();
    }
    if (!buf_.empty()) {
      std::swap(buf_, handed_);
      if (paused_) Resume();
      return std::string_view(handed_);
    }
    if (stream_->Result().code != curlcore::Code::kOK) return lang::Fail(Failure());
    return std::string_view();
  }

  void Close() override {
    if (watching_) {
      ctx_.RemoveOnCancel(cancel_id_);
      watching_ = false;
    }
    if (stream_) stream_->Close();
  }

 private:
  void Resume() {
    paused_ = false;
    // May call the body callback at once with the data held back.
    stream_->Resume();
  }

  // One round of the pump: lets the core move the transfer on and, unless
  // what the caller waits for is there (the head, or body bytes), waits for
  // the socket or a wake-up.
  void Pump() {
    stream_->Perform();
    if (stream_->Done()) {
      if (stream_->Result().code == curlcore::Code::kOK && status_ != 0) head_done_ = true;
      return;
    }
    if (!buf_.empty() || (head_done_ && !head_taken_) || paused_) return;
    int64_t wait_ms = kMaxPollMs;
    if (auto deadline = ctx_.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = std::clamp<int64_t>(left.count() + 1, 0, kMaxPollMs);
    }
    stream_->Wait(std::chrono::milliseconds(wait_ms));
  }

  lang::error Failure() const {
    std::string op = MethodTitle(method_);
    if (ctx_.Done()) {
      lang::error cause = ctx_.Err();
      return lang::error(std::make_shared<NetError>(lang::Sprintf("%s %q: %s", op, url_, cause.Error()), false, cause));
    }
    const curlcore::Outcome& out = stream_->Result();
    std::string detail = out.code == curlcore::Code::kOK ? "unexpected EOF" : out.message;
    bool timeout = out.code == curlcore::Code::kTimeout;
    return lang::error(std::make_shared<NetError>(lang::Sprintf("%s %q: %s", op, url_, detail), timeout, nullptr));
  }

  bool OnHeader(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx answer): start over.
      head_ = Header();
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      int code = 0;
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        code = code * 10 + (rest[i] - '0');
      }
      status_ = code;
      status_text_ = std::string(rest);
    } else if (line.empty()) {
      if (status_ >= 200) head_done_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      head_.Add(line.substr(0, colon), std::string(value));
    }
    return true;
  }

  lang::Context ctx_;
  std::string method_;
  std::string url_;
  std::string body_;  // libcurl reads it in place
  std::function<bool(std::string_view)> allow_address_;
  curlcore::Request core_;
  std::optional<curlcore::Stream> stream_;
  uint64_t cancel_id_ = 0;
  bool watching_ = false;
  bool paused_ = false;
  bool head_done_ = false;
  bool head_taken_ = false;
  int status_ = 0;
  std::string status_text_;
  Header head_;
  std::string buf_;     // received, not yet taken
  std::string handed_;  // what the last Next returned
};

class CurlRoundTripper : public RoundTripper {
 public:
  lang::Result<Response> RoundTrip(const Request& req) override {
    auto transfer = std::make_unique<Transfer>(req);
    auto res = transfer->Start(req);
    if (!res) return res;
    res->Body = std::move(transfer);
    return res;
  }
};

}  // namespace

const std::shared_ptr<RoundTripper>& CurlTransport() {
  static const std::shared_ptr<RoundTripper> t = std::make_shared<CurlRoundTripper>();
  return t;
}

}  // namespace quillmesh::httputil
