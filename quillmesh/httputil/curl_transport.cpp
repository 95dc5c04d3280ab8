// The libcurl transport. Each transfer runs on a curl multi handle that the
// caller's thread pumps: RoundTrip pumps until the response head is in, Next
// until more body bytes are. The write callback pauses the transfer while
// 64 KiB wait for the caller, so memory stays bounded and no thread is needed.
// The request's context wakes a waiting pump (curl_multi_wakeup) and is
// checked in the pump and in curl's progress callback.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "framework/core/lang/format.h"
#include "quillmesh/httputil/http.h"

namespace quillmesh::httputil {

namespace {

constexpr size_t kBufferLimit = 64 * 1024;
constexpr long kConnectTimeoutMs = 30000;
constexpr int kMaxPollMs = 1000;
constexpr size_t kPoolKeep = 32;

// One multi handle with its easy handle; the multi keeps the connection cache,
// so a handle taken again reuses its kept-alive connection.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handles() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Handles() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

class HandlePool {
 public:
  std::shared_ptr<Handles> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto h = std::move(free_.back());
        free_.pop_back();
        return h;
      }
    }
    return std::make_shared<Handles>();
  }
  void Give(std::shared_ptr<Handles> h) {
    std::lock_guard lock(mu_);
    if (free_.size() < kPoolKeep) free_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Handles>> free_;
};

HandlePool& Pool() {
  static HandlePool* pool = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new HandlePool();  // never destroyed: transfers may end during exit
  }();
  return *pool;
}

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
  Transfer(const Request& req, std::shared_ptr<Handles> h)
      : h_(std::move(h)),
        ctx_(req.Context),
        method_(req.Method),
        url_(req.URL),
        body_(req.Body),
        allow_address_(req.AllowAddress) {}

  ~Transfer() override { Close(); }

  // Starts the transfer and pumps until the response head is complete.
  lang::Result<Response> Start(const Request& req) {
    CURL* e = h_->easy;
    curl_easy_reset(e);
    for (const auto& [name, value] : req.Header.Entries()) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // libcurl's own defaults that the request does not carry.
    if (!req.Header.Has("Accept")) headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    if (method_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    if (allow_address_) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
      // A kept-alive connection was not checked against this request's rule.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (ctx_.Done()) return lang::Fail(Failure(CURLE_ABORTED_BY_CALLBACK));
    curl_multi_add_handle(h_->multi, e);
    added_ = true;
    // The cancelling thread only wakes the pump; the handles outlive the callback.
    std::weak_ptr<Handles> weak = h_;
    cancel_id_ = ctx_.OnCancel([weak] {
      if (auto h = weak.lock()) curl_multi_wakeup(h->multi);
    });
    watching_ = true;
    while (!head_done_ && !done_) Pump();
    if (!head_done_) return lang::Fail(Failure(result_));
    head_taken_ = true;
    Response res;
    res.StatusCode = status_;
    res.Status = std::move(status_text_);
    res.Header = std::move(head_);
    return res;
  }

  lang::Result<std::string_view> Next() override {
    handed_.clear();
    while (buf_.empty() && !done_) {
      if (paused_) Resume();
      if (buf_.empty() && !done_) Pump();
    }
    if (!buf_.empty()) {
      std::swap(buf_, handed_);
      if (paused_) Resume();
      return std::string_view(handed_);
    }
    if (result_ != CURLE_OK) return lang::Fail(Failure(result_));
    return std::string_view();
  }

  void Close() override {
    if (watching_) {
      ctx_.RemoveOnCancel(cancel_id_);
      watching_ = false;
    }
    if (added_) {
      curl_multi_remove_handle(h_->multi, h_->easy);
      added_ = false;
      // A transfer that ended cleanly leaves its connection in the multi's
      // cache; an aborted one has closed it.
      Pool().Give(std::move(h_));
    }
    if (headers_) {
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
  }

 private:
  void Resume() {
    paused_ = false;
    // May call OnWrite at once with the data held back.
    curl_easy_pause(h_->easy, CURLPAUSE_CONT);
  }

  // One round of the multi loop: waits for the socket (or a wakeup), lets
  // curl move the transfer on, and notes its end.
  void Pump() {
    if (ctx_.Done()) {
      Finish(CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    int running = 0;
    curl_multi_perform(h_->multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) Finish(msg->data.result);
    }
    // Stop at what the caller waits for: the head, or body bytes.
    if (done_ || !buf_.empty() || (head_done_ && !head_taken_) || paused_) return;
    int wait_ms = kMaxPollMs;
    if (auto deadline = ctx_.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, kMaxPollMs));
    }
    curl_multi_poll(h_->multi, nullptr, 0, wait_ms, nullptr);
  }

  void Finish(CURLcode code) {
    if (done_) return;
    done_ = true;
    result_ = code;
    if (code == CURLE_OK && status_ != 0) head_done_ = true;
  }

  lang::error Failure(CURLcode code) const {
    std::string op = MethodTitle(method_);
    if (ctx_.Done()) {
      lang::error cause = ctx_.Err();
      return lang::error(std::make_shared<NetError>(lang::Sprintf("%s %q: %s", op, url_, cause.Error()), false, cause));
    }
    std::string detail = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(code);
    bool timeout = code == CURLE_OPERATION_TIMEDOUT;
    if (code == CURLE_OK) detail = "unexpected EOF";
    return lang::error(std::make_shared<NetError>(lang::Sprintf("%s %q: %s", op, url_, detail), timeout, nullptr));
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->buf_.size() >= kBufferLimit) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, len);
    return len;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx answer): start over.
      t->head_ = Header();
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      int code = 0;
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        code = code * 10 + (rest[i] - '0');
      }
      t->status_ = code;
      t->status_text_ = std::string(rest);
    } else if (line.empty()) {
      if (t->status_ >= 200) t->head_done_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->head_.Add(line.substr(0, colon), std::string(value));
    }
    return len;
  }

  static curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(p);
    char ip[INET6_ADDRSTRLEN] = {};
    if (addr->family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, ip, sizeof ip);
    } else if (addr->family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, ip, sizeof ip);
    }
    if (ip[0] == 0 || !t->allow_address_(ip)) return CURL_SOCKET_BAD;
    return socket(addr->family, addr->socktype, addr->protocol);
  }

  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(p)->ctx_.Done() ? 1 : 0;
  }

  std::shared_ptr<Handles> h_;
  lang::Context ctx_;
  std::string method_;
  std::string url_;
  std::string body_;  // curl reads it in place
  std::function<bool(std::string_view)> allow_address_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  uint64_t cancel_id_ = 0;
  bool watching_ = false;
  bool added_ = false;
  bool paused_ = false;
  bool done_ = false;
  bool head_done_ = false;
  bool head_taken_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string status_text_;
  Header head_;
  std::string buf_;     // received, not yet taken
  std::string handed_;  // what the last Next returned
};

class CurlRoundTripper : public RoundTripper {
 public:
  lang::Result<Response> RoundTrip(const Request& req) override {
    auto transfer = std::make_unique<Transfer>(req, Pool().Take());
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
