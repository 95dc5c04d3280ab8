#include "framework/lib/curlcore/curlcore.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "framework/core/lang/strings.h"

namespace framework::lib::curlcore {

struct Share::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

constexpr long kKeepAliveSeconds = 60;
constexpr size_t kStreamHandlesKept = 32;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasHeader(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    if (line.size() <= name.size() || (line[name.size()] != ':' && line[name.size()] != ';')) continue;
    if (lang::EqualFoldASCII(std::string_view(line).substr(0, name.size()), name)) return true;
  }
  return false;
}

// What one transfer keeps while it runs.
struct State {
  const Request* req = nullptr;
  AddressRule allow_address;  // the request's own rule, else its context's
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_blob ca{}, cert{}, key{};
  int status = 0;
  int64_t taken = 0;
  size_t header_bytes = 0;
  bool too_large = false;
  bool stopped = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { FreeHeaders(); }
  void FreeHeaders() {
    curl_slist_free_all(headers);
    headers = nullptr;
  }
  void Reset(const Request* r) {
    FreeHeaders();
    req = r;
    errbuf[0] = 0;
    status = 0;
    taken = 0;
    header_bytes = 0;
    too_large = false;
    stopped = false;
  }
};

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<State*>(p);
  const size_t len = size * n;
  const int64_t cap = s->req->max_body;
  if (cap >= 0 && s->taken + static_cast<int64_t>(len) > cap) {
    s->too_large = true;
    return 0;
  }
  BodyAction action = s->req->on_body ? s->req->on_body(s->status, std::string_view(data, len)) : BodyAction::kTake;
  switch (action) {
    case BodyAction::kTake:
      s->taken += static_cast<int64_t>(len);
      return len;
    case BodyAction::kPause:
      return CURL_WRITEFUNC_PAUSE;
    case BodyAction::kStop:
      break;
  }
  s->stopped = true;
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<State*>(p);
  const size_t len = size * n;
  s->header_bytes += len;
  if (s->req->max_header_bytes > 0 && s->header_bytes > s->req->max_header_bytes) {
    s->too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    int code = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1, k = 0;
         i < line.size() && k < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++k) {
      code = code * 10 + (line[i] - '0');
    }
    s->status = code;
  }
  if (s->req->on_header && !s->req->on_header(line)) {
    s->stopped = true;
    return 0;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  const int64_t got = static_cast<State*>(p)->req->read_body(buf, size * n);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const lang::Context* ctx = static_cast<State*>(p)->req->context;
  return ctx && ctx->Done() ? 1 : 0;
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* p) {
  const TLS& tls = static_cast<State*>(p)->req->tls;
  if (!tls.extra_ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(tls.extra_ca_pem.data(), static_cast<int>(tls.extra_ca_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  if (tls.on_context) tls.on_context(ssl_ctx);
  return CURLE_OK;
}

curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, ip, sizeof ip);
  } else if (addr->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, ip, sizeof ip);
  }
  if (ip[0] == 0 || !static_cast<State*>(p)->allow_address(ip)) return CURL_SOCKET_BAD;
  return socket(addr->family, addr->socktype, addr->protocol);
}

curl_blob Blob(const std::string& text) { return {const_cast<char*>(text.data()), text.size(), CURL_BLOB_NOCOPY}; }

// Every option of a transfer, the safe defaults first.
void Setup(CURL* h, const Request& r, State& s) {
  s.Reset(&r);
  for (const std::string& line : r.headers) s.headers = curl_slist_append(s.headers, line.c_str());
  if (r.drop_default_accept && !HasHeader(r.headers, "Accept")) s.headers = curl_slist_append(s.headers, "Accept:");
  // No "Expect: 100-continue" round trip.
  if (!HasHeader(r.headers, "Expect")) s.headers = curl_slist_append(s.headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
  if (r.max_redirects > 0) curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
  // A declared length beyond the cap fails before the body is read.
  if (r.max_body >= 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
  if (r.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  }
  if (r.share) curl_easy_setopt(h, CURLOPT_SHARE, r.share->impl()->share);
  if (r.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, r.proxy->c_str());
    if (!r.proxy->empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, r.no_proxy.c_str());
  }
  if (r.read_buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, r.read_buffer_size);
  if (r.upload_buffer_size > 0) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, r.upload_buffer_size);

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, r.tls.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, r.tls.verify_host ? 2L : 0L);
  if (r.tls.ca_pem) {
    s.ca = Blob(*r.tls.ca_pem);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &s.ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!r.tls.cert_pem.empty()) {
    s.cert = Blob(r.tls.cert_pem);
    s.key = Blob(r.tls.key_pem);
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &s.cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &s.key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!r.tls.extra_ca_pem.empty() || r.tls.on_context) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &s);
  }
  s.allow_address = r.allow_address;
  if (!s.allow_address && r.context) {
    if (const AddressRule* carried = r.context->Value(kAddressRule)) s.allow_address = *carried;
  }
  if (s.allow_address) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &s);
    // A kept-alive connection was not checked against this request's rule.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  // The method: each way of sending a body has its natural one, any other
  // is named.
  const char* natural = "GET";
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    natural = "HEAD";
  } else if (r.read_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &s);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body_size));
    natural = "PUT";
  } else if (r.send_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    natural = "POST";
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (r.method != natural) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
}

Outcome Conclude(CURL* h, CURLcode rc, const State& s) {
  const Request& r = *s.req;
  Outcome out;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  out.effective_url = eff ? eff : r.url;
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect) out.redirect_url = redirect;
  if (rc == CURLE_OK) {
    out.code = Code::kOK;
    return out;
  }
  out.reason = curl_easy_strerror(rc);
  out.message = s.errbuf[0] ? std::string(s.errbuf) : out.reason;
  // Ended by the context, by its cancellation or its deadline (which the
  // time limit of a Perform follows, rounded up).
  if ((rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) && r.context && r.context->Done()) {
    out.code = Code::kCanceled;
  } else if (rc == CURLE_FILESIZE_EXCEEDED || s.too_large) {
    out.code = Code::kTooLarge;
  } else if (s.stopped) {
    out.code = Code::kStopped;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    out.code = Code::kTimeout;
  } else {
    out.code = Code::kFailed;
  }
  return out;
}

}  // namespace

Share::Share() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  CURLSH* sh = impl_->share = curl_share_init();
  curl_share_setopt(sh, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[d].lock();
  });
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
    static_cast<Impl*>(p)->locks[d].unlock();
  });
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Share::~Share() { curl_share_cleanup(impl_->share); }

Share& ProcessShare() {
  static Share* share = new Share();  // outlives every thread's last request
  return *share;
}

Outcome Perform(const Request& req) {
  GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) {
    Outcome out;
    out.message = out.reason = "cannot create a transfer";
    return out;
  }
  State s;
  Setup(h, req, s);
  std::chrono::milliseconds total = req.timeout;
  if (req.context) {
    if (auto deadline = req.context->Deadline()) {
      // Rounded up: a limit cut short would let libcurl time out just before
      // the deadline, and the failure would then not read as the deadline's.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()) +
                  std::chrono::milliseconds(1);
      total = total.count() > 0 ? std::min(total, left) : left;
      total = std::max(total, std::chrono::milliseconds(1));
    }
  }
  if (total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  const CURLcode rc = curl_easy_perform(h);
  Outcome out = Conclude(h, rc, s);
  curl_easy_cleanup(h);
  return out;
}

// --- streams ---------------------------------------------------------------

namespace {

// A multi handle with its easy handle; the multi keeps the connection
// cache, so handles taken again reuse their kept-alive connection.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Handles() = default;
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
    if (free_.size() < kStreamHandlesKept) free_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Handles>> free_;
};

HandlePool& StreamHandles() {
  static HandlePool* pool = [] {
    GlobalInit();
    return new HandlePool();  // never destroyed: transfers may end during exit
  }();
  return *pool;
}

}  // namespace

struct Stream::Impl {
  const Request& req;
  std::shared_ptr<Handles> h = StreamHandles().Take();
  State s;
  bool added = false;
  bool done = false;
  Outcome result;

  explicit Impl(const Request& r) : req(r) {}

  void Finish(CURLcode rc) {
    if (done) return;
    done = true;
    result = Conclude(h->easy, rc, s);
  }
};

Stream::Stream(const Request& req) : impl_(std::make_unique<Impl>(req)) {}

Stream::~Stream() { Close(); }

bool Stream::Start() {
  Impl& m = *impl_;
  curl_easy_reset(m.h->easy);
  Setup(m.h->easy, m.req, m.s);
  if (m.req.timeout.count() > 0) curl_easy_setopt(m.h->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m.req.timeout.count()));
  if (m.req.context && m.req.context->Done()) {
    m.Finish(CURLE_ABORTED_BY_CALLBACK);
    return false;
  }
  if (curl_multi_add_handle(m.h->multi, m.h->easy) != CURLM_OK) {
    m.Finish(CURLE_FAILED_INIT);
    return false;
  }
  m.added = true;
  return true;
}

void Stream::Perform() {
  Impl& m = *impl_;
  if (m.done) return;
  if (m.req.context && m.req.context->Done()) {
    m.Finish(CURLE_ABORTED_BY_CALLBACK);
    return;
  }
  int running = 0;
  curl_multi_perform(m.h->multi, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m.h->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) m.Finish(msg->data.result);
  }
}

void Stream::Wait(std::chrono::milliseconds max_wait) {
  curl_multi_poll(impl_->h->multi, nullptr, 0, static_cast<int>(std::max<int64_t>(0, max_wait.count())), nullptr);
}

void Stream::Resume() {
  // May run the write callback at once with the bytes held back.
  if (impl_->added && !impl_->done) curl_easy_pause(impl_->h->easy, CURLPAUSE_CONT);
}

bool Stream::Done() const { return impl_->done; }

const Outcome& Stream::Result() const { return impl_->result; }

std::function<void()> Stream::Waker() const {
  std::weak_ptr<Handles> weak = impl_->h;
  return [weak] {
    if (auto h = weak.lock()) curl_multi_wakeup(h->multi);
  };
}

void Stream::Close() {
  Impl& m = *impl_;
  if (!m.added) return;
  curl_multi_remove_handle(m.h->multi, m.h->easy);
  m.added = false;
  // A transfer that ended cleanly leaves its connection in the multi's
  // cache; an aborted one has closed it.
  StreamHandles().Give(m.h);
  m.s.FreeHeaders();
}

}  // namespace framework::lib::curlcore
