// Writing requests and responses to a buffered connection writer: fixed and
// chunked bodies, body streams, compression on writing, and the text form.
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp {

namespace {

constexpr int64_t kMaxSmallFileSize = 2 * 4096;
constexpr size_t kMinCompressLen = 200;

// The length a length-limited body stream may still give, or -1.
int64_t limitedReaderSize(Reader* r) {
  if (auto* lr = dynamic_cast<LimitedReader*>(r)) return lr->N;
  return -1;
}

// The header's length, or the count a length-limited stream may still give
// (then also set in the header).
template <class H>
int64_t streamContentLength(H& header, Reader* stream) {
  int64_t contentLength = header.ContentLength();
  if (contentLength < 0) {
    const int64_t lrSize = limitedReaderSize(stream);
    if (lrSize >= 0) {
      contentLength = lrSize;
      header.SetContentLength(contentLength);
    }
  }
  return contentLength;
}

lang::error writeBodyFixedSize(BufferedWriter& w, Reader& r, int64_t size) {
  if (size > kMaxSmallFileSize) {
    if (lang::error err = w.Flush()) return err;
  }
  internal::bufferedWriterSink sink(&w);
  IOResult res = copyZeroAlloc(sink, r);
  if (static_cast<int64_t>(res.n) != size && !res.err) {
    return lang::Errorf("copied %d bytes from body stream instead of %d bytes", res.n, size);
  }
  return res.err;
}

lang::error writeChunk(BufferedWriter& w, std::string_view b) {
  if (lang::error err = writeHexInt(w, static_cast<int64_t>(b.size()))) return err;
  if (lang::error err = w.Write("\r\n").err) return err;
  if (lang::error err = w.Write(b).err) return err;
  // The last chunk's closing CR LF comes with the trailer.
  if (!b.empty()) {
    if (lang::error err = w.Write("\r\n").err) return err;
  }
  return w.Flush();
}

lang::error writeBodyChunked(BufferedWriter& w, Reader& r) {
  internal::scratchBuffer scratch;
  std::span<char> buf = scratch.span();
  for (;;) {
    IOResult rr = r.Read(buf);
    if (rr.n == 0) {
      if (!rr.err) throw lang::Panic("BUG: io.Reader returned 0, nil");
      if (rr.err == ErrEOF()) return writeChunk(w, {});
      return rr.err;
    }
    // An error given with data is reported by the next read.
    if (lang::error err = writeChunk(w, std::string_view(buf.data(), rr.n))) return err;
  }
}

template <class M>
IOResult writeToWriter(M& m, Writer& w) {
  internal::statsWriter sw(&w);
  BufferedWriter* bw = internal::acquireBufferedWriter(&sw);
  lang::error err = m.Write(*bw);
  lang::error ferr = bw->Flush();
  internal::releaseBufferedWriter(bw);
  return {static_cast<size_t>(sw.bytesWritten), err ? err : ferr};
}

template <class M>
std::string textForm(M& m) {
  bytepool::BufferPtr buf = bytepool::Get("http");
  ByteBufferWriter out(buf.get());
  BufferedWriter bw(&out, 4096);
  lang::error err = m.Write(bw);
  if (!err) err = bw.Flush();
  std::string s = err ? err.Error() : std::string(buf->View());
  bytepool::Put("http", std::move(buf));
  return s;
}

}  // namespace

// ---- request ------------------------------------------------------------------------------

lang::error Request::Write(BufferedWriter& w) {
  if (Header.Host().empty() || parsedURI_) {
    URI& u = uri();
    const std::string_view host = u.Host();
    if (Header.Host().empty()) {
      if (host.empty()) return errMissingHost();
      Header.SetHost(host);
    } else if (!UseHostHeader) {
      Header.SetHost(host);
    }
    Header.SetRequestURI(u.RequestURI());
    if (!u.Username().empty()) {
      scratch_.assign(u.Username()).append(":").append(u.Password());
      std::string auth = "Basic ";
      appendBase64(auth, scratch_);
      Header.Set("Authorization", auth);
    }
  }
  if (bodyStream_) return writeBodyStream(w);

  std::string_view body = bodyBytes();
  if (onlyMultipartForm()) {
    scratch_.clear();
    byteSliceWriter sw(&scratch_);
    if (lang::error err = WriteMultipartForm(sw, *multipartForm_, multipartFormBoundary_)) {
      return lang::Errorf("error when marshaling multipart form: %w", err);
    }
    Header.SetMultipartFormBoundary(multipartFormBoundary_);
    body = scratch_;
  }
  if (body.empty()) body = postArgs_.QueryString();
  bool hasBody = false;
  if (!body.empty() || !Header.ignoreBody()) {
    hasBody = true;
    Header.SetContentLength(static_cast<int64_t>(body.size()));
  }
  if (lang::error err = Header.Write(w)) return err;
  if (hasBody) return w.Write(body).err;
  return nullptr;
}

lang::error Request::writeBodyStream(BufferedWriter& w) {
  const int64_t contentLength = streamContentLength(Header, bodyStream_.get());
  lang::error err;
  if (contentLength >= 0) {
    err = Header.Write(w);
    if (!err) err = writeBodyFixedSize(w, *bodyStream_, contentLength);
  } else {
    Header.SetContentLength(-1);
    err = Header.Write(w);
    if (!err) err = writeBodyChunked(w, *bodyStream_);
    if (!err) err = Header.writeTrailer(w);
  }
  lang::error cerr = closeBodyStream();
  return err ? err : cerr;
}

IOResult Request::WriteTo(Writer& w) { return writeToWriter(*this, w); }

std::string Request::String() { return textForm(*this); }

// ---- response -----------------------------------------------------------------------------

lang::error Response::Write(BufferedWriter& w) {
  const bool sendBody = !mustSkipBody();
  if (bodyStream_) return writeBodyStream(w, sendBody);
  const std::string_view body = bufBytes();
  if (sendBody || !body.empty()) Header.SetContentLength(static_cast<int64_t>(body.size()));
  if (lang::error err = Header.Write(w)) return err;
  if (sendBody) return w.Write(body).err;
  return nullptr;
}

lang::error Response::writeBodyStream(BufferedWriter& w, bool sendBody) {
  lang::error err;
  try {
    const int64_t contentLength = streamContentLength(Header, bodyStream_.get());
    if (contentLength >= 0) {
      err = Header.Write(w);
      if (!err && ImmediateHeaderFlush) err = w.Flush();
      if (!err && sendBody) err = writeBodyFixedSize(w, *bodyStream_, contentLength);
    } else {
      Header.SetContentLength(-1);
      err = Header.Write(w);
      if (!err && ImmediateHeaderFlush) err = w.Flush();
      if (!err && sendBody) err = writeBodyChunked(w, *bodyStream_);
      if (!err) err = Header.writeTrailer(w);
    }
  } catch (...) {
    const lang::Panic p = lang::CurrentPanic();
    closeBodyStream();
    return lang::error(std::make_shared<ErrBodyStreamWritePanic>(
        lang::NewError(lang::Sprintf("panic while writing body stream: %+v", p.Recovered()))));
  }
  lang::error cerr = closeBodyStream();
  return err ? err : cerr;
}

void Response::compressBody(bool gzip, int level) {
  if (!Header.ContentEncoding().empty()) return;
  if (!Header.isCompressibleContentType()) return;
  if (bodyStream_) {
    // The stream is compressed as it is read, each piece flushed at once.
    Header.SetContentLength(-1);
    std::shared_ptr<Reader> bs(std::move(bodyStream_));
    bodyStream_ = NewStreamReader([bs, gzip, level](BufferedWriter& sw) {
      internal::bufferedWriterSink sink(&sw);
      compressWriterPtr zw = gzip ? acquireStacklessGzipWriter(&sink, level) : acquireStacklessDeflateWriter(&sink, level);
      internal::flushWriter fw(zw.get(), &sw);
      copyZeroAlloc(fw, *bs);
      if (gzip) {
        releaseStacklessGzipWriter(std::move(zw), level);
      } else {
        releaseStacklessDeflateWriter(std::move(zw), level);
      }
      if (auto* c = dynamic_cast<Closer*>(bs.get())) c->Close();
    });
  } else {
    const std::string_view body = bufBytes();
    if (body.size() < kMinCompressLen) return;
    bytepool::Pool* origin = nullptr;
    bytepool::BufferPtr nb = newBodyBuffer(&origin);
    ByteBufferWriter out(nb.get());
    if (gzip) {
      briskhttp::WriteGzipLevel(out, body, level);
    } else {
      briskhttp::WriteDeflateLevel(out, body, level);
    }
    replaceBodyBuffer(std::move(nb), origin);
  }
  Header.SetContentEncoding(gzip ? "gzip" : "deflate");
}

lang::error Response::WriteGzipLevel(BufferedWriter& w, int level) {
  compressBody(true, level);
  return Write(w);
}

lang::error Response::WriteDeflateLevel(BufferedWriter& w, int level) {
  compressBody(false, level);
  return Write(w);
}

IOResult Response::WriteTo(Writer& w) { return writeToWriter(*this, w); }

std::string Response::String() { return textForm(*this); }

}  // namespace framework::lib::briskhttp
