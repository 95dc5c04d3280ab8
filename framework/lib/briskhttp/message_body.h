// File: message_body.h
// What Request and Response share about their body: the body buffer and the
// rule that makes it (a tagged pool, the default pool of the object's kind,
// or an unpooled buffer), the body stream, the cached body length, the body
// writer, and the body and header accessors written once over each
// message's own Body, ResetBody and Header (messageOps). Internal to
// briskhttp: callers use the operations of Request and Response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/lib/briskhttp/body_stream.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/bytepool/pool.h"

namespace framework::lib::briskhttp {
class RequestResponsePool;
}

namespace framework::lib::briskhttp::internal {

namespace bytepool = ::framework::lib::bytepool;

// The two default body pools, made on first use (safe under concurrent
// first use): "default_request_body" and "default_response_body".
bytepool::Pool* defaultRequestBodyPool();
bytepool::Pool* defaultResponseBodyPool();

class messageBody {
 public:
  // Body buffers come from and go back to pools when set (see Tag).
  bool BodyBufferEnabled = false;
  // Names the byte-buffer pool of the body; empty selects the default pool
  // of the object's kind.
  std::string Tag;

 protected:
  explicit messageBody(bool isRequest) : isRequest_(isRequest) {}
  ~messageBody();
  messageBody(const messageBody&) = delete;
  messageBody& operator=(const messageBody&) = delete;

  // The buffer, made by the storage rule when absent.
  bytepool::ByteBuffer& bodyBuf();
  // The buffer's bytes (empty when there is none).
  std::string_view bufBytes() const { return body_ ? body_->View() : std::string_view(); }
  // Makes a new buffer by the storage rule, without installing it.
  bytepool::BufferPtr newBodyBuffer(bytepool::Pool** origin);
  // Installs buf (made by newBodyBuffer) in place of the current buffer,
  // which leaves the object.
  void replaceBodyBuffer(bytepool::BufferPtr buf, bytepool::Pool* origin);
  // The buffer leaves the object: pooled back when BodyBufferEnabled, else
  // dropped.
  void giveBackBodyBuffer();
  // Copies a body stream into the emptied buffer and closes the stream; a
  // failed copy leaves the error's text as the body.
  void drainBodyStream();
  // Closes and drops the body stream; gives the close error.
  lang::error closeBodyStream();
  // ResetBody without the request's multipart part.
  void resetBodyCommon();
  bool releaseBodyCommon(size_t size);
  // Drops a stream, then makes the buffer exactly p.
  void setBodyCommon(std::string_view p);
  void appendBodyCommon(std::string_view p);
  lang::error bodyWriteToCommon(Writer& w);
  // Drains a stream, then replaces the buffer's bytes; gives the old ones.
  std::string swapBodyCommon(std::string_view body);
  // CopyTo's body part: dst's buffer gets this one's bytes (emptied when
  // this one has none).
  void copyBodyTo(messageBody& dst) const;

  bytepool::BufferPtr body_;
  bytepool::Pool* bodyOrigin_ = nullptr;  // the pool body_ came from, if any
  std::unique_ptr<Reader> bodyStream_;
  int64_t bodyLength_ = 0;

 private:
  friend class briskhttp::RequestResponsePool;
  bytepool::Pool* rulePool() const;
  // The pool's own reference while the object is handed out.
  std::shared_ptr<void> poolHandle_;
  const bool isRequest_;
};

// `body` decoded by a content encoding: "" gives it unchanged, "gzip",
// "deflate" and "br" decode it into new memory, anything else gives
// ErrUnsupportedEncoding().
lang::Result<std::string> decodeBody(std::string_view encoding, std::string_view body);
// The body without its gzip or deflate coding (other codings stay): the
// decoded bytes are kept in scratch. A damaged body throws a Panic carrying
// the decoder's error.
std::string_view rawBody(std::string_view encoding, std::string_view body, std::string& scratch);

// The accessors that Request and Response (M) share, over M's Header, Body,
// SetBody, AppendBody, ResetBody, GetBodyLength and scratch_. M derives
// from messageOps<M> and befriends it.
template <class M>
class messageOps {
 public:
  bool ConnectionClose() const { return self().Header.ConnectionClose(); }
  void SetConnectionClose() { self().Header.SetConnectionClose(); }
  void SetBodyString(std::string_view body) { self().SetBody(body); }
  void AppendBodyString(std::string_view p) { self().AppendBody(p); }
  // Removes both spellings of Content-Encoding, then SetBody.
  void SetRawBody(std::string_view body);
  // The reader becomes the body, read once; size -1 means unknown (written
  // chunked).
  void SetBodyStream(std::unique_ptr<Reader> stream, int64_t size);
  void SetBodyStreamWriter(StreamWriter sw);
  bool IsBodyStream() const { return self().bodyStream_ != nullptr; }
  lang::Result<std::string> BodyGunzip();
  lang::Result<std::string> BodyInflate();
  lang::Result<std::string> BodyUnbrotli();
  // Body decoded by its Content-Encoding ("", "gzip", "deflate", "br").
  lang::Result<std::string> BodyUncompressed();
  // The body without its gzip or deflate coding; throws a Panic with the
  // decoder's error for a damaged body. The view lives until the next
  // change.
  std::string_view GetRawBody();

 private:
  M& self() { return static_cast<M&>(*this); }
  const M& self() const { return static_cast<const M&>(*this); }
};

// The writer handed out by BodyWriter: every write appends to the body.
template <class M>
class bodyWriter final : public inMemoryWriter {
 public:
  explicit bodyWriter(M* m) : m_(m) {}
  IOResult Write(std::string_view p) override {
    m_->AppendBody(p);
    return {p.size(), nullptr};
  }

 private:
  M* m_;
};

}  // namespace framework::lib::briskhttp::internal
