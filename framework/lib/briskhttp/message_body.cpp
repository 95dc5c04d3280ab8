/*
 * Keeps a message's body in one of two places, a byte buffer or a stream, and moves it between
 * them. Setting, appending or resetting closes the stream first, while swapping drains it into the
 * buffer. A buffer is made on first need and remembers the pool it came from, so that it can be
 * returned there after the settings change. The accessors at the end reach the concrete message
 * through self() and leave decoding to decodeBody.
 */
#include "framework/lib/briskhttp/message_body.h"

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/body_stream.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp::internal {

bytepool::Pool* defaultRequestBodyPool() {
  static bytepool::Pool* p = bytepool::NewTaggedPool("default_request_body", 0, 1073741824, 100000);
  return p;
}

bytepool::Pool* defaultResponseBodyPool() {
  static bytepool::Pool* p = bytepool::NewTaggedPool("default_response_body", 0, 1073741824, 100000);
  return p;
}

// The stream goes first because it may still view bytes of the buffer.
messageBody::~messageBody() {
  closeBodyStream();
  giveBackBodyBuffer();
}

bytepool::Pool* messageBody::rulePool() const {
  if (!Tag.empty()) return bytepool::GetPool(Tag);
  return isRequest_ ? defaultRequestBodyPool() : defaultResponseBodyPool();
}

// origin reports the pool that was used, or null for an unpooled buffer; it must be stored beside
// the buffer, since Tag may name another pool by the time the buffer is given back.
bytepool::BufferPtr messageBody::newBodyBuffer(bytepool::Pool** origin) {
  if (BodyBufferEnabled) {
    bytepool::Pool* pool = rulePool();
    *origin = pool;
    return pool->Get();
  }
  *origin = nullptr;
  return std::make_shared<bytepool::ByteBuffer>();
}

bytepool::ByteBuffer& messageBody::bodyBuf() {
  if (!body_) body_ = newBodyBuffer(&bodyOrigin_);
  return *body_;
}

void messageBody::replaceBodyBuffer(bytepool::BufferPtr buf, bytepool::Pool* origin) {
  giveBackBodyBuffer();
  body_ = std::move(buf);
  bodyOrigin_ = origin;
}

void messageBody::giveBackBodyBuffer() {
  if (!body_) return;
  if (BodyBufferEnabled) {
    // Back to the pool it came from (the one the rule named then), so the
    // pool's bookkeeping stays whole even when Tag changed meanwhile.
    bytepool::Pool* pool = bodyOrigin_ != nullptr ? bodyOrigin_ : rulePool();
    pool->Put(std::move(body_));
  } else if (bodyOrigin_ != nullptr) {
    // Taken from a pool while pooling was on: let that pool forget it.
    bodyOrigin_->Drop(*body_);
  }
  // Still needed after the Drop branch, which leaves body_ set.
  body_.reset();
  bodyOrigin_ = nullptr;
}

lang::error messageBody::closeBodyStream() {
  if (!bodyStream_) return nullptr;
  lang::error err;
  // A requestStream goes back through releaseRequestStream instead of being deleted here, so
  // ownership is moved to a pointer of its concrete type. This path has no close error to give.
  if (auto* rs = dynamic_cast<requestStream*>(bodyStream_.get())) {
    bodyStream_.release();
    releaseRequestStream(std::unique_ptr<requestStream>(rs));
    return nullptr;
  }
  // Closing is optional for a reader: one that is not a Closer is just destroyed, and err stays
  // null.
  if (auto* c = dynamic_cast<Closer*>(bodyStream_.get())) err = c->Close();
  bodyStream_.reset();
  return err;
}

void messageBody::drainBodyStream() {
  if (!bodyStream_) return;
  bytepool::ByteBuffer& bb = bodyBuf();
  // The stream may read ahead bytes of this very buffer; writes trail reads,
  // and the capacity covers them, so they never overtake what is unread.
  bb.B.clear();
  ByteBufferWriter w(&bb);
  IOResult r = copyZeroAlloc(w, *bodyStream_);
  closeBodyStream();
  // Set only after the stream is closed, since it overwrites bytes the stream may have viewed.
  // Whatever was copied before the failure is lost.
  if (r.err) bb.SetString(r.err.Error());
}

void messageBody::resetBodyCommon() {
  bodyLength_ = -1;
  closeBodyStream();
  if (body_) {
    if (BodyBufferEnabled) {
      // With pooling on, the object keeps its emptied buffer for the next body; otherwise the
      // buffer leaves the object.
      body_->Reset();
    } else {
      giveBackBodyBuffer();
    }
  }
}

bool messageBody::releaseBodyCommon(size_t size) {
  // The limit is on capacity, not on bytes in use: with size 4096, a buffer of capacity 4096 stays
  // and one of 4097 goes, even if it is empty. When it stays, an open stream is left alone too.
  if (!body_ || body_->Cap() <= size) return false;
  closeBodyStream();
  giveBackBodyBuffer();
  return true;
}

void messageBody::setBodyCommon(std::string_view p) {
  closeBodyStream();
  bodyBuf().SetString(p);
}

void messageBody::appendBodyCommon(std::string_view p) {
  closeBodyStream();
  bodyBuf().WriteString(p);
}

// Needs a body stream to be set, as it is dereferenced unchecked. The stream is closed even after
// a failed copy, and the copy's error wins over the close error.
lang::error messageBody::bodyWriteToCommon(Writer& w) {
  IOResult r = copyZeroAlloc(w, *bodyStream_);
  lang::error cerr = closeBodyStream();
  return r.err ? r.err : cerr;
}

std::string messageBody::swapBodyCommon(std::string_view body) {
  drainBodyStream();
  bytepool::ByteBuffer& bb = bodyBuf();
  // Copied out before SetString overwrites the same buffer.
  std::string old(bb.View());
  bb.SetString(body);
  return old;
}

// Encoding names are matched exactly, so "GZIP" gives ErrUnsupportedEncoding(). When a decoder
// fails, the bytes it had already appended to out are discarded with it.
lang::Result<std::string> decodeBody(std::string_view encoding, std::string_view body) {
  std::string out;
  lang::error err;
  if (encoding.empty()) {
    out.assign(body);
  } else if (encoding == "gzip") {
    err = AppendGunzipBytes(out, body);
  } else if (encoding == "deflate") {
    err = AppendInflateBytes(out, body);
  } else if (encoding == "br") {
    err = AppendUnbrotliBytes(out, body);
  } else {
    err = ErrUnsupportedEncoding();
  }
  if (err) return lang::Fail(err);
  return out;
}

// The result views either body or scratch. For "br" or no encoding it is body itself and scratch
// is untouched; for "gzip" and "deflate" it views scratch, so it lasts only until scratch changes.
std::string_view rawBody(std::string_view encoding, std::string_view body, std::string& scratch) {
  if (encoding != "gzip" && encoding != "deflate") return body;
  auto decoded = decodeBody(encoding, body);
  if (!decoded) throw lang::Panic(decoded.error());
  scratch = std::move(*decoded);
  return scratch;
}

// Only buffered bytes are copied; a body stream stays with its owner. If neither side has a
// buffer, none is made.
void messageBody::copyBodyTo(messageBody& dst) const {
  if (body_) {
    dst.bodyBuf().SetString(body_->View());
  } else if (dst.body_) {
    dst.body_->B.clear();
  }
}

// ---- the shared accessors ---------------------------------------------------------------

template <class M>
void messageOps<M>::SetRawBody(std::string_view body) {
  self().Header.Del("content-encoding");
  self().Header.Del("Content-Encoding");
  self().SetBody(body);
}

template <class M>
void messageOps<M>::SetBodyStream(std::unique_ptr<Reader> stream, int64_t size) {
  // Must come before the new stream is installed, because ResetBody closes whatever stream is set.
  self().ResetBody();
  self().bodyStream_ = std::move(stream);
  self().Header.SetContentLength(size);
}

template <class M>
void messageOps<M>::SetBodyStreamWriter(StreamWriter sw) {
  // The length a writer callback will produce is not known beforehand, hence -1.
  SetBodyStream(NewStreamReader(std::move(sw)), -1);
}

template <class M>
lang::Result<std::string> messageOps<M>::BodyGunzip() {
  return decodeBody("gzip", self().Body());
}

template <class M>
lang::Result<std::string> messageOps<M>::BodyInflate() {
  return decodeBody("deflate", self().Body());
}

template <class M>
lang::Result<std::string> messageOps<M>::BodyUnbrotli() {
  return decodeBody("br", self().Body());
}

template <class M>
lang::Result<std::string> messageOps<M>::BodyUncompressed() {
  return decodeBody(self().Header.ContentEncoding(), self().Body());
}

template <class M>
std::string_view messageOps<M>::GetRawBody() {
  if (self().GetBodyLength() <= 0) return {};
  return rawBody(self().Header.ContentEncoding(), self().Body(), self().scratch_);
}

// The member templates are defined in this source file, so they are instantiated here for the two
// message types; another M would fail to link.
template class messageOps<Request>;
template class messageOps<Response>;

}  // namespace framework::lib::briskhttp::internal
