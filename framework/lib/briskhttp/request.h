// File: request.h
// Request: an HTTP request message (header, lazily parsed URI, lazily
// parsed form arguments, body or body stream, multipart form). Reading it
// from a connection and writing it to one are in message_read.cpp and
// message_write.cpp.
//
//   Request* req = pool.AcquireRequest();
//   req->Header.SetMethod("POST");
//   req->SetRequestURI("http://127.0.0.1:9200/_bulk");
//   WriteGzipLevel(req->BodyWriter(), ndjson, 1);   // compressed body
//   req->Header.SetContentEncoding("gzip");
//   ... client.Do(req, resp) ...
//   pool.ReleaseRequest(req);
//
// The object owns its byte spans and keeps their storage across Reset;
// getters give views valid until the object is next changed, reset or given
// back. A Request is used by one thread at a time (even its reading
// operations write scratch state) and is never copied by value: CopyTo
// copies it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/body_stream.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/message_body.h"
#include "framework/lib/briskhttp/multipart.h"
#include "framework/lib/briskhttp/uri.h"

namespace framework::lib::briskhttp {

class Request : public internal::messageBody, public internal::messageOps<Request> {
 public:
  Request();
  ~Request();

  RequestHeader Header;
  // When the request is written, a Host header set explicitly stays instead
  // of being replaced by the URI's host.
  bool UseHostHeader = false;

  // ---- URI, host and flags ----
  void SetRequestURI(std::string_view uri);
  void SetRequestURIBytes(std::string_view uri) { SetRequestURI(uri); }
  // The header's request URI, after writing a parsed URI back into it.
  std::string_view RequestURI();
  void SetHost(std::string_view host);
  void SetHostBytes(std::string_view host) { SetHost(host); }
  std::string_view Host();
  // Copies u into the request's URI (null resets it).
  void SetURI(const URI* u);
  // A copy of the parsed URI from the URI pool; the caller releases it
  // (ReleaseURI).
  URI* CloneURI();
  // The request's own parsed URI: changing it changes the request.
  URI& PhantomURI() { return uri(); }
  std::string_view GetSchema() const { return isTLS_ ? "https" : "http"; }
  bool IsTLS() const { return isTLS_; }
  // Set by the client or server for requests travelling over TLS.
  void setIsTLS(bool tls) { isTLS_ = tls; }
  // True when the parsed URI has a host.
  bool Validate();
  // The time limit of the client call (0: none).
  lang::Duration timeout() const { return timeout_; }
  void setTimeout(lang::Duration d) { timeout_ = d; }
  // Error texts built from the message leave its contents out when set.
  void SetSecureErrorLogMessage(bool on) { secureErrorLogMessage_ = on; }
  // Whether the last client call began to write the request to a connection
  // (or handed it to a Transport). A call that failed while this is false
  // sent nothing, so sending the request again cannot repeat it.
  bool WriteStarted() const { return writeStarted_; }
  void setWriteStarted(bool started) { writeStarted_ = started; }

  // ---- body ----
  // The body bytes (a body stream is read into the buffer first); a request
  // holding only a multipart form gives the serialised form.
  std::string_view Body();
  bytepool::ByteBuffer& BodyBuffer() { return bodyBuf(); }
  void SetBody(std::string_view body);
  void AppendBody(std::string_view p);
  // Appends every write to the body; never fails.
  Writer& BodyWriter() { return writer_; }
  // Replaces the body by `body` and gives the bytes it held.
  std::string SwapBody(std::string_view body);
  void ResetBody();
  // Gives a buffer of more than `size` bytes of capacity back.
  void ReleaseBody(size_t size);
  lang::error BodyWriteTo(Writer& w);
  // The body length, computed once and kept until the next ResetBody.
  int64_t GetBodyLength();
  int64_t GetRequestLength() { return GetBodyLength(); }
  bool IsGzipped();
  bool AcceptGzippedResponse();

  // ---- whole object ----
  void Reset();
  void CopyTo(Request& dst);
  // The urlencoded form arguments of the body (empty for other types).
  Args& PostArgs();
  // The parsed multipart form; the request keeps ownership.
  lang::Result<MultipartFormData*> MultipartForm();
  void RemoveMultipartFormFiles();

  // ---- reading (message_read.cpp) ----
  lang::error Read(BufferedReader& r) { return ReadLimitBody(r, 0); }
  // Reads the header and then the body; a body over maxBodySize (> 0)
  // gives ErrBodySizeExceeded().
  lang::error ReadLimitBody(BufferedReader& r, int64_t maxBodySize);
  lang::error readLimitBody(BufferedReader& r, int64_t maxBodySize, bool getOnly, bool preParseMultipartForm);
  lang::error readBodyStream(BufferedReader& r, int64_t maxBodySize, bool getOnly, bool preParseMultipartForm);
  // Whether the header Expect is exactly "100-continue".
  bool MayContinue();
  lang::error ContinueReadBody(BufferedReader& r, int64_t maxBodySize, bool preParseMultipartForm = true);
  lang::error ContinueReadBodyStream(BufferedReader& r, int64_t maxBodySize, bool preParseMultipartForm = true);
  lang::error ReadBody(BufferedReader& r, int64_t contentLength, int64_t maxBodySize);

  // ---- writing (message_write.cpp) ----
  lang::error Write(BufferedWriter& w);
  IOResult WriteTo(Writer& w);
  std::string String();

 private:
  friend class internal::bodyWriter<Request>;
  friend class internal::messageOps<Request>;
  URI& uri();
  // Forgets the parsed URI, the form arguments and isTLS.
  void resetParsed();
  // Reads a multipart body of known length straight from the connection;
  // false when the request is not such a form.
  bool readMultipartFormFrom(BufferedReader& r, int64_t contentLength, std::string_view encoding, lang::error& err);
  bool onlyMultipartForm() const;
  void dropMultipartForm();
  std::string_view bodyBytes();
  lang::error readBodyWithStreaming(BufferedReader& r, int64_t contentLength, int64_t maxBodySize);
  lang::error writeBodyStream(BufferedWriter& w);

  URI uri_;
  Args postArgs_;
  internal::bodyWriter<Request> writer_{this};
  internal::headerAdapter<RequestHeader> headerIface_{&Header};
  std::unique_ptr<MultipartFormData> multipartForm_;
  std::string multipartFormBoundary_;
  std::string scratch_;  // serialised form, raw body
  bool secureErrorLogMessage_ = false;
  bool parsedURI_ = false;
  bool parsedPostArgs_ = false;
  bool isTLS_ = false;
  bool writeStarted_ = false;
  lang::Duration timeout_;

 public:
  // Held exclusively while the binary encoder or decoder runs.
  std::shared_mutex encodeLocker;
  std::shared_mutex decodeLocker;
};

}  // namespace framework::lib::briskhttp
