// HTTP/2 connections over libnghttp2 (see h2_conn.h).
//
// Threads: the nghttp2 session and the stream table belong to the I/O
// thread. A handler's thread talks to its stream through the stream's
// mutex (body bytes in, reply bytes out) and posts to the I/O thread to
// submit headers, resume DATA or give flow-control credit back.
// Backpressure: a handler's Write waits while more than kMaxQueued bytes
// wait to go out; request bodies get window credit only as they are read.
#include "framework/core/lang/strings.h"
#include "framework/lib/httpserver/h2_conn.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/mime.h"
#include "framework/lib/briskhttp/server_date.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"
#include "framework/core/util/url.h"

namespace framework::lib::httpserver::internal {

namespace {

// Reply bytes a handler may have waiting before its Write blocks.
constexpr size_t kMaxQueued = 256 * 1024;
// Body bytes written before the reply's header goes out; a reply that
// ends within them gets a content-length.
constexpr size_t kBufferBeforeCommit = 16 * 1024;
// The largest request header block.
constexpr uint32_t kMaxHeaderListSize = 1 << 20;

// The one value for a lost stream: Read and Write return it, and it is also the cause given when
// the request's context is cancelled.
const lang::error& ErrStreamClosed() {
  static const lang::error err = lang::NewError("http2: stream closed");
  return err;
}

const lang::error& ErrBodyNotAllowed() {
  static const lang::error err =
      lang::NewError("http: request method or response status code does not allow body");
  return err;
}

// Decides two things: whether Write accepts bytes and whether commit submits the reply with a data
// source.
bool BodyAllowedForStatus(int code) { return !(code >= 100 && code <= 199) && code != 204 && code != 304; }

class Conn;

// What a stream's handler thread and the I/O thread share.
struct Stream {
  // Set before the stream enters the table and constant afterwards, so any thread may read it
  // without the mutex.
  int32_t id = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Request body.
  std::string in;
  bool inEOF = false;
  // The handler is done: body bytes still coming are credited back at once.
  bool discard = false;
  // Reply.
  std::string out;
  // Together with an empty out this ends the reply: readReply reports EOF only when both hold, so
  // bytes still queued go out first.
  bool outEOF = false;
  bool closed = false;  // the stream is gone (reset, or the connection)
  lang::CancelCauseFunc cancel;

  // I/O thread only.
  Request req;
  std::string method, path, authority, scheme;
  // Set once the request header is complete. From then on onHeader ignores further fields, so req
  // no longer changes under the handler that reads it.
  bool dispatched = false;
  bool deferred = false;  // the data source waits for bytes
  bool endSent = false;   // the reply went out whole
  size_t headerBytes = 0;
};

class Writer;

// The request body as the handler reads it. It holds the connection weakly because the connection
// owns the stream, which owns the request and so this body; a strong pointer would close a cycle.
class Body final : public briskhttp::ReadCloser {
 public:
  Body(std::shared_ptr<Stream> s, std::weak_ptr<Conn> c) : s_(std::move(s)), c_(std::move(c)) {}
  briskhttp::IOResult Read(std::span<char> p) override;
  lang::error Close() override { return nullptr; }

 private:
  std::shared_ptr<Stream> s_;
  std::weak_ptr<Conn> c_;
};

class Conn final : public h2Conn, public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(h2Env env) : env_(std::move(env)) {}
  ~Conn() override {
    if (session_) nghttp2_session_del(session_);
  }
  void init();

  bool Receive(std::string_view data) override {
    if (!session_) return false;
    const ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (n < 0) {
      // A negative count is an nghttp2 error code. The flag keeps the failure, so Alive reports
      // false from here on.
      failed_ = true;
      return false;
    }
    return true;
  }
  std::string TakeOutput() override {
    std::string out;
    if (!session_) return out;
    for (;;) {
      const uint8_t* p = nullptr;
      // The pointer is good only until the next call into the session, so each piece is copied at
      // once. Zero means nothing is left to send; a negative count is an error and also ends the
      // loop.
      const ssize_t n = nghttp2_session_mem_send(session_, &p);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      // A soft limit of 1 MiB, tested after appending: the result can exceed it by part of one
      // piece, and what remains stays in the session for a later call.
      if (out.size() > (1 << 20)) break;
    }
    return out;
  }
  bool Alive() const override {
    if (failed_ || !session_) return false;
    if (shuttingDown_ && streams_.empty()) return false;
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
  }
  void Shutdown() override {
    if (shuttingDown_ || !session_) return;
    shuttingDown_ = true;
    // The last processed stream id tells the peer which requests were taken up; those run to their
    // end, while dispatch refuses new ones through shuttingDown_.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  void Closed() override {
    for (auto& [id, s] : streams_) closeStream(*s);
    streams_.clear();
    // From here on run, consume, stopUpload and resetStream do nothing, so calls that handlers
    // post late no longer touch the session.
    gone_ = true;
  }
  size_t OpenStreams() const override { return streams_.size(); }

  // From a handler's thread: runs `f` on the I/O thread, then sends.
  template <class F>
  void run(F&& f) {
    // The captured shared pointer keeps the connection alive until the posted function has run.
    // gone_ is tested there, not on the calling thread, because it belongs to the I/O thread. The
    // kick comes last, since f only queues frames in the session and something must then fetch
    // them.
    env_.post([self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      if (self->gone_) return;
      f(*self);
      self->env_.kick();
    });
  }
  // I/O thread.
  void submitReply(const std::shared_ptr<Stream>& s, int status, const Header& header, bool body);
  // Without a deferred data source there is nothing to wake: the session will still call readReply
  // by itself and find the new bytes in out. That makes a resume that arrives before the reply is
  // submitted harmless.
  void resume(const std::shared_ptr<Stream>& s) {
    if (s->deferred && !s->closed) {
      s->deferred = false;
      nghttp2_session_resume_data(session_, s->id);
    }
  }
  void consume(int32_t id, size_t n) {
    if (gone_) return;
    // A stream closed meanwhile still owes the connection its credit.
    if (nghttp2_session_consume(session_, id, n) != 0) nghttp2_session_consume_connection(session_, n);
  }
  // After a whole reply, a request body nobody reads any more is stopped
  // (RFC 9113 8.1: RST_STREAM with NO_ERROR).
  void stopUpload(const std::shared_ptr<Stream>& s) {
    // Two events must both have happened, the end of the reply sent and the handler done, and
    // either can come last. So onFrameSend and the handler's closing step both call this, and the
    // earlier call finds a condition unmet.
    if (gone_ || !s->endSent || !find(s->id)) return;
    bool unfinished = false;
    {
      std::lock_guard lock(s->mu);
      unfinished = s->discard && !s->inEOF;
    }
    if (unfinished) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  void resetStream(int32_t id) {
    if (!gone_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }

 private:
  static Conn& self(void* p) { return *static_cast<Conn*>(p); }
  std::shared_ptr<Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  static void closeStream(Stream& s) {
    {
      std::lock_guard lock(s.mu);
      s.closed = true;
    }
    // The waiters are woken and the context cancelled after the mutex is released, so code they
    // set off can take it again. A stream refused before its request got a context has no cancel
    // function.
    s.cv.notify_all();
    if (s.cancel) s.cancel(ErrStreamClosed());
  }
  void dispatch(const std::shared_ptr<Stream>& s);

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* p);
  static ssize_t readReply(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* src, void* p);

  h2Env env_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  bool failed_ = false;
  bool shuttingDown_ = false;
  bool gone_ = false;
};

// Blocks until there are bytes, the end or a closed stream, and hands out buffered bytes before it
// reports either end. With 10 bytes waiting and room for 4 it returns 4, leaves 6, and posts a
// credit of 4 to the I/O thread. That late credit is what slows a client that sends faster than
// the handler reads. An end already received wins over a closed stream, so a complete body still
// ends in EOF.
briskhttp::IOResult Body::Read(std::span<char> p) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return !s_->in.empty() || s_->inEOF || s_->closed; });
  if (s_->in.empty()) {
    if (s_->inEOF) return {0, briskhttp::ErrEOF()};
    return {0, ErrStreamClosed()};
  }
  const size_t n = std::min(p.size(), s_->in.size());
  std::memcpy(p.data(), s_->in.data(), n);
  s_->in.erase(0, n);
  lock.unlock();
  if (auto c = c_.lock()) {
    const int32_t id = s_->id;
    c->run([id, n](Conn& conn) { conn.consume(id, n); });
  }
  return {n, nullptr};
}

// The ResponseWriter of one stream; lives on its handler's thread.
class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Stream> s, std::shared_ptr<Conn> c, bool head)
      : s_(std::move(s)), c_(std::move(c)), head_(head) {}

  httpserver::Header& Header() override { return header_; }
  // Only records the status; nothing is sent until commit, so header fields changed in between
  // still go out. The first call wins. A code outside 100 to 999 throws, which the worker in
  // dispatch turns into a stream reset.
  void WriteHeader(int code) override {
    if (wroteHeader_) return;
    if (code < 100 || code > 999) throw lang::Panic(lang::Sprintf("invalid WriteHeader code %v", code));
    wroteHeader_ = true;
    status_ = code;
  }
  briskhttp::IOResult Write(std::string_view p) override {
    if (!wroteHeader_) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed()};
    // The reply to a HEAD carries no body, yet the bytes count as written so that a handler shared
    // with GET runs on unchanged.
    if (head_) return {p.size(), nullptr};
    if (!committed_) {
      pending_.append(p);
      // Exactly 16384 bytes still wait here; one more commits the header, and the reply then goes
      // out without a computed length.
      if (pending_.size() > kBufferBeforeCommit) {
        if (lang::error err = commit(false)) return {0, err};
      }
      return {p.size(), nullptr};
    }
    if (lang::error err = queue(p, false)) return {0, err};
    return {p.size(), nullptr};
  }
  void Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    if (!committed_ && commit(false)) return;
    // Returns once the bytes were handed to the session.
    std::unique_lock lock(s_->mu);
    // readReply empties out on the I/O thread and signals, so this must never run on that thread:
    // it would wait for itself. A reply without a body has out empty and passes at once.
    s_->cv.wait(lock, [&] { return s_->out.empty() || s_->closed; });
  }
  // After the handler: the rest of the reply and its end.
  void finish() {
    // A handler that wrote nothing still gets a 200. If the header is not out yet, everything is
    // in pending_, so its size is the full length: 5 bytes give a content length of 5. Otherwise
    // queue adds no bytes but sets the end mark and wakes the data source, which then reports EOF.
    if (!wroteHeader_) WriteHeader(200);
    if (!committed_) {
      if (!head_ && BodyAllowedForStatus(status_) && !header_.Has("Content-Length")) {
        header_.Set("Content-Length", std::to_string(pending_.size()));
      }
      commit(true);
      return;
    }
    queue({}, true);
  }

 private:
  lang::error commit(bool final) {
    // Set even if the stream proves closed below, so that later writes go to queue and get the
    // same error instead of committing again.
    committed_ = true;
    const bool body = BodyAllowedForStatus(status_) && !head_;
    if (!body) {
      header_.Del("Content-Length");
      if (status_ == 304) header_.Del("Content-Type");
    } else if (!header_.Has("Content-Type") && header_.Get("Content-Encoding").empty() && !pending_.empty()) {
      header_.Set("Content-Type", std::string(briskhttp::DetectContentType(pending_)));
    }
    if (!header_.Has("Date")) {
      std::string date;
      briskhttp::appendServerDate(date);
      header_.Set("Date", date);
    }
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return ErrStreamClosed();
      // The bytes, and the end mark of a short reply, are in place before the submit is posted, so
      // the first readReply already finds them.
      s_->out = std::move(pending_);
      s_->outEOF = final || !body;
    }
    pending_.clear();
    auto s = s_;
    // The header is copied into the posted function because the handler may go on changing header_
    // on its own thread.
    c_->run([s, status = status_, header = header_, body](Conn& c) { c.submitReply(s, status, header, body); });
    return nullptr;
  }
  lang::error queue(std::string_view p, bool final) {
    {
      std::unique_lock lock(s_->mu);
      // The limit is tested before appending, so one large write goes in whole: 300000 bytes on
      // top of 200000 waiting make 500000, and the next write then blocks until fewer than 262144
      // are left. Like Flush, this needs the I/O thread free to drain them.
      s_->cv.wait(lock, [&] { return s_->out.size() < kMaxQueued || s_->closed; });
      if (s_->closed) return ErrStreamClosed();
      s_->out.append(p);
      if (final) s_->outEOF = true;
    }
    auto s = s_;
    c_->run([s](Conn& c) { c.resume(s); });
    return nullptr;
  }

  std::shared_ptr<Stream> s_;
  std::shared_ptr<Conn> c_;
  const bool head_;
  httpserver::Header header_;
  std::string pending_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
};

void Conn::init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without this option nghttp2 would return window credit as soon as bytes arrive, and a slow
  // handler would no longer hold the sender back. The price is that each received body byte must
  // be credited through one of the consume calls.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, sizeof(settings) / sizeof(settings[0]));
}

int Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
  Conn& c = self(p);
  // Trailers also arrive as HEADERS but in another category; letting them through would replace
  // the stream that is already in the table.
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = f->hd.stream_id;
  c.streams_[s->id] = std::move(s);
  return 0;
}

int Conn::onHeader(nghttp2_session* session, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  Conn& c = self(p);
  std::shared_ptr<Stream> s = c.find(f->hd.stream_id);
  if (!s || s->dispatched) return 0;  // trailers are not kept
  // HTTP/2 counts 32 bytes of overhead for each field in the header list size: ":method" with
  // "GET" counts 7 + 3 + 32 = 42. Many tiny fields therefore reach the limit too.
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > kMaxHeaderListSize) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    // This return value fails the one stream; the connection and its other streams go on.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = std::move(v);
  } else if (n == ":path") {
    s->path = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (n == ":scheme") {
    s->scheme = std::move(v);
  } else if (!n.starts_with(':')) {
    // Names arrive in lower case, so they are made canonical here; lookups such as "Cookie" and
    // "Content-Length" then match.
    s->req.Header.AddCanonical(CanonicalHeaderKey(n), std::move(v));
  }
  return 0;
}

int Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  Conn& c = self(p);
  std::shared_ptr<Stream> s = c.find(f->hd.stream_id);
  if (!s) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !s->dispatched) {
    // No lock is needed yet: the handler starts in dispatch, so no other thread knows this stream.
    // The flag must be set first, because dispatch picks the body and content length by it.
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s->inEOF = true;
    c.dispatch(s);
    return 0;
  }
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    {
      std::lock_guard lock(s->mu);
      s->inEOF = true;
    }
    s->cv.notify_all();
  }
  return 0;
}

int Conn::onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
  Conn& c = self(p);
  std::shared_ptr<Stream> s = c.find(id);
  if (!s) {
    nghttp2_session_consume_connection(c.session_, len);
    return 0;
  }
  {
    std::lock_guard lock(s->mu);
    if (!s->discard) {
      s->in.append(reinterpret_cast<const char*>(data), len);
      // From here len counts just the bytes still to be credited: zero when they were stored,
      // since Read or the clean-up credits those later, and the full length when they were
      // discarded.
      len = 0;
    }
  }
  // Bytes nobody will read must not shrink the connection's window.
  if (len > 0) c.consume(id, len);
  s->cv.notify_all();
  return 0;
}

int Conn::onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* p) {
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS)) {
    return 0;
  }
  Conn& c = self(p);
  std::shared_ptr<Stream> s = c.find(f->hd.stream_id);
  if (!s) return 0;
  // The flag is set when the frame carrying the end has really been sent, not when it was queued,
  // so a reset from stopUpload cannot cut the reply short.
  s->endSent = true;
  c.stopUpload(s);
  return 0;
}

int Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
  Conn& c = self(p);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  size_t unread = 0;
  {
    std::lock_guard lock(it->second->mu);
    // Taking the size and emptying the buffer under one lock credits each byte once: the handler's
    // clean-up does the same, and whichever comes second finds nothing. The stream's own window no
    // longer matters, so the credit goes to the connection alone.
    unread = it->second->in.size();
    it->second->in.clear();
    it->second->discard = true;
  }
  if (unread > 0) nghttp2_session_consume_connection(c.session_, unread);
  closeStream(*it->second);
  c.streams_.erase(it);
  return 0;
}

// Called by the session when it can send DATA. It moves up to length bytes out of the queue and
// wakes a handler waiting in Write or Flush. The last bytes and the EOF flag can go together: with
// 100 bytes left, outEOF set and room for more, one call returns 100 and ends the reply. If the
// queue is empty without an end, the source is deferred until resume.
ssize_t Conn::readReply(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* src, void* p) {
  Conn& c = self(p);
  auto* s = static_cast<Stream*>(src->ptr);
  (void)id;
  size_t n = 0;
  bool eof = false;
  {
    std::lock_guard lock(s->mu);
    n = std::min(length, s->out.size());
    std::memcpy(buf, s->out.data(), n);
    s->out.erase(0, n);
    eof = s->out.empty() && s->outEOF;
  }
  s->cv.notify_all();
  if (eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  (void)c;
  return static_cast<ssize_t>(n);
}

void Conn::submitReply(const std::shared_ptr<Stream>& s, int status, const httpserver::Header& header, bool body) {
  if (s->closed || !find(s->id)) return;
  // The name and value entries below are views. The names are therefore all collected first, so
  // the vector no longer moves its strings, and they must live until nghttp2_submit_response has
  // copied them.
  std::vector<std::string> names;
  std::vector<nghttp2_nv> nv;
  const std::string statusText = std::to_string(status);
  names.reserve(header.fields().size());
  for (const auto& [name, value] : header.fields()) {
    std::string lower = lang::ToLowerASCII(name);
    // Connection-specific fields have no place in HTTP/2.
    if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "upgrade" ||
        lower == "proxy-connection") {
      continue;
    }
    names.push_back(std::move(lower));
  }
  auto make = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  // Pseudo-header fields must come before the regular ones.
  nv.push_back(make(":status", statusText));
  size_t i = 0;
  for (const auto& [name, value] : header.fields()) {
    std::string lower = lang::ToLowerASCII(name);
    // Both loops keep the same order, so a dropped field simply fails to match and i stays: with
    // Connection and Date, names holds "date", "connection" is passed over and "date" matches.
    if (i < names.size() && names[i] == lower) nv.push_back(make(names[i++], value));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = readReply;
  // Without a provider the HEADERS frame itself ends the stream, as replies to HEAD and with 204
  // or 304 need.
  nghttp2_submit_response(session_, s->id, nv.data(), nv.size(), body ? &provider : nullptr);
}

void Conn::dispatch(const std::shared_ptr<Stream>& s) {
  s->dispatched = true;
  if (shuttingDown_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  auto [ctx, cancel] = lang::WithCancelCause(lang::Background());
  Request& r = s->req;
  r = r.WithContext(ctx);
  s->cancel = cancel;
  r.Method = s->method;
  r.RequestURI = s->path;
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.RemoteAddr = env_.remoteAddr;
  r.TLS = true;
  // The authority takes the place of HTTP/1's Host field, which serves only as fallback. The field
  // is then removed, so that handlers find the host in r.Host alone.
  r.Host = s->authority.empty() ? std::string(r.Header.Get("Host")) : s->authority;
  r.Header.Del("Host");
  if (s->method.empty() || (s->method != "CONNECT" && s->path.empty())) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  lang::Result<util::URL> u = util::ParseRequestURI(s->path);
  if (!u) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  r.URL = std::move(*u);
  // Cookie fields may come split (RFC 9113 8.2.3).
  std::vector<std::string> cookies = r.Header.Values("Cookie");
  if (cookies.size() > 1) {
    std::string joined;
    // "a=1" and "b=2" in separate fields become the single field "a=1; b=2".
    for (const auto& c : cookies) joined += (joined.empty() ? "" : "; ") + c;
    r.Header.Set("Cookie", joined);
  }
  const std::string_view cl = r.Header.Get("Content-Length");
  // 0 means the header already ended the request, -1 that the length is unknown; a declared length
  // replaces either.
  r.ContentLength = s->inEOF ? 0 : -1;
  if (!cl.empty()) r.ContentLength = std::strtoll(std::string(cl).c_str(), nullptr, 10);
  r.Body = s->inEOF ? NoBody() : std::make_shared<Body>(s, weak_from_this());

  std::shared_ptr<Conn> self = shared_from_this();
  // The task owns the connection and the stream through shared pointers, so both outlive a close
  // while the handler runs. Once it is submitted, s->req belongs to the worker's thread.
  lang::error err = env_.pool->Submit([self, s] {
    Writer w(s, self, s->req.Method == "HEAD");
    try {
      self->env_.handler(w, s->req);
      w.finish();
    } catch (...) {
      lang::Panic p = lang::CurrentPanic();
      LOG_ERRORF("http2: panic serving %v: %v\n%s", s->req.RemoteAddr, p.Text(), p.Stack());
      const int32_t id = s->id;
      // A reset instead of finish lets the client see that the reply failed, rather than take a
      // cut-off one for complete.
      self->run([id](Conn& c) { c.resetStream(id); });
    }
    // The body points back to the stream that holds it through req; dropping it breaks that cycle,
    // so the stream can be freed.
    s->req.Body.reset();
    size_t unread = 0;
    {
      std::lock_guard lock(s->mu);
      unread = s->in.size();
      s->in.clear();
      s->discard = true;
    }
    const int32_t id = s->id;
    self->run([id, unread, s](Conn& c) {
      if (unread > 0) c.consume(id, unread);
      c.stopUpload(s);
    });
  });
  // When the pool takes no task, REFUSED_STREAM tells the client that the request was not
  // processed and may be sent again.
  if (err) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
}

}  // namespace

std::shared_ptr<h2Conn> newH2Conn(h2Env env) {
  // The connection must be owned by a shared_ptr, since run and dispatch call shared_from_this.
  // init also gives its address to the session, so it must stay in place.
  auto c = std::make_shared<Conn>(std::move(env));
  c->init();
  return c;
}

}  // namespace framework::lib::httpserver::internal
