// File: response.h
// Response: an HTTP response message (header, body or body stream, the
// addresses of the connection it was read from). Reading and writing are in
// message_read.cpp and message_write.cpp.
//
//   Response* resp = pool.AcquireResponse();
//   ... client.Do(req, resp) ...
//   if (resp->StatusCode() == 200) use(resp->GetRawBody());
//   pool.ReleaseResponse(resp);
//
// The object owns its byte spans and keeps their storage across Reset;
// getters give views valid until the object is next changed, reset or given
// back. A Response is used by one thread at a time and is never copied by
// value: CopyTo copies it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/body_stream.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/message_body.h"

namespace framework::lib::briskhttp {

class Response : public internal::messageBody, public internal::messageOps<Response> {
 public:
  Response();
  ~Response();

  // A flag for callers; the library neither sets nor reads it.
  bool Cached = false;
  ResponseHeader Header;
  // When a body stream is written, the header is flushed first.
  bool ImmediateHeaderFlush = false;
  // When the response is read, its body (or the part not read yet) is left
  // as a body stream.
  bool StreamBody = false;
  // No body is read or written (the client sets it for HEAD requests).
  bool SkipBody = false;

  int64_t StatusCode() const { return Header.StatusCode(); }
  void SetStatusCode(int64_t code) { Header.SetStatusCode(code); }
  // The addresses of the connection the response was read from (null when
  // none).
  const AddrPtr& RemoteAddr() const { return raddr_; }
  const AddrPtr& LocalAddr() const { return laddr_; }
  void parseNetConn(const Conn& conn);
  void SetSecureErrorLogMessage(bool on) { secureErrorLogMessage_ = on; }

  // ---- body ----
  std::string_view Body();
  void SetBody(std::string_view body);
  void AppendBody(std::string_view p);
  Writer& BodyWriter() { return writer_; }
  std::string SwapBody(std::string_view body);
  void ResetBody() { resetBodyCommon(); }
  void ReleaseBody(size_t size) { releaseBodyCommon(size); }
  lang::error BodyWriteTo(Writer& w);
  int64_t GetBodyLength();
  int64_t GetResponseLength() { return GetBodyLength(); }
  // (true, value) when a content encoding is set.
  std::pair<bool, std::string_view> IsCompressed() const;
  void ClearContentEncoding();
  // Makes the file the body stream (closed once written), with its size as
  // Content-Length and its modification time as Last-Modified.
  lang::error SendFile(std::string_view path);

  // ---- whole object ----
  void Reset();
  void CopyTo(Response& dst);
  // Takes src's status, headers and body (src's stream is drained first).
  void CopyMergeHeader(Response& src);

  // ---- reading (message_read.cpp) ----
  lang::error Read(BufferedReader& r) { return ReadLimitBody(r, 0); }
  lang::error ReadLimitBody(BufferedReader& r, int64_t maxBodySize);
  lang::error ReadBody(BufferedReader& r, int64_t maxBodySize);
  bool mustSkipBody() const;
  // The number of header fields (as Header.Len() counts them) that the last
  // read took from the header block; fields after these came from the
  // trailer.
  int headerFieldsBeforeTrailer() const { return headerFieldsBeforeTrailer_; }

  // ---- writing (message_write.cpp) ----
  lang::error Write(BufferedWriter& w);
  IOResult WriteTo(Writer& w);
  lang::error WriteGzip(BufferedWriter& w) { return WriteGzipLevel(w, 6); }
  lang::error WriteDeflate(BufferedWriter& w) { return WriteDeflateLevel(w, 6); }
  lang::error WriteGzipLevel(BufferedWriter& w, int level);
  lang::error WriteDeflateLevel(BufferedWriter& w, int level);
  std::string String();

 private:
  friend class internal::bodyWriter<Response>;
  friend class internal::messageOps<Response>;
  lang::error writeBodyStream(BufferedWriter& w, bool sendBody);
  // Compresses the body for writing (gzip or deflate).
  void compressBody(bool gzip, int level);

  internal::bodyWriter<Response> writer_{this};
  internal::headerAdapter<ResponseHeader> headerIface_{&Header};
  AddrPtr raddr_;
  AddrPtr laddr_;
  std::string scratch_;
  bool secureErrorLogMessage_ = false;
  int headerFieldsBeforeTrailer_ = 0;

 public:
  std::shared_mutex encodeLocker;
  std::shared_mutex decodeLocker;
};

}  // namespace framework::lib::briskhttp
