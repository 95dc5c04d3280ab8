/*
 * Implements the parts of a response that need no parsing: body access, sending a file, reset and
 * copying. Body work goes to the shared message body base, where content is either buffered bytes
 * or a pending stream; Body() drains the stream first, while BodyWriteTo passes it on.
 */
#include "framework/lib/briskhttp/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/message_errors.h"

namespace framework::lib::briskhttp {

Response::Response() : messageBody(false) {}

Response::~Response() = default;

void Response::parseNetConn(const Conn& conn) {
  raddr_ = conn.RemoteAddr();
  laddr_ = conn.LocalAddr();
}

std::string_view Response::Body() {
  drainBodyStream();
  return bufBytes();
}

void Response::SetBody(std::string_view body) { setBodyCommon(body); }

void Response::AppendBody(std::string_view p) { appendBodyCommon(p); }

std::string Response::SwapBody(std::string_view body) { return swapBodyCommon(body); }

lang::error Response::BodyWriteTo(Writer& w) {
  if (bodyStream_) return bodyWriteToCommon(w);
  return w.Write(bufBytes()).err;
}

int64_t Response::GetBodyLength() {
  // A positive length is returned as it stands, even if the buffer has changed since; zero or a
  // negative value is measured again from the buffered bytes.
  if (bodyLength_ <= 0) bodyLength_ = static_cast<int64_t>(bufBytes().size());
  return bodyLength_;
}

std::pair<bool, std::string_view> Response::IsCompressed() const {
  const std::string_view enc = Header.ContentEncoding();
  if (enc.empty()) return {false, {}};
  return {true, enc};
}

void Response::ClearContentEncoding() {
  // Both spellings are deleted, so the field goes whichever of the two it is stored under.
  Header.Del("content-encoding");
  Header.Del("Content-Encoding");
}

lang::error Response::SendFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", p, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return pathError("stat", p, e);
  }
  const auto mtime = lang::Time(std::chrono::duration_cast<lang::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  Header.SetLastModified(mtime);
  // The reader takes over the descriptor. Header and body are touched only after open and fstat
  // succeed, so a failure leaves the response as it was.
  SetBodyStream(std::make_unique<fileReader>(fd), static_cast<int64_t>(st.st_size));
  return nullptr;
}

void Response::Reset() {
  Header.Reset();
  ResetBody();
  SkipBody = false;
  ImmediateHeaderFlush = false;
  StreamBody = false;
  raddr_.reset();
  laddr_.reset();
  headerFieldsBeforeTrailer_ = 0;
}

void Response::CopyTo(Response& dst) {
  // dst must be another object, since this reset would otherwise wipe the source.
  dst.Reset();
  Header.CopyTo(dst.Header);
  dst.SkipBody = SkipBody;
  dst.raddr_ = raddr_;
  dst.laddr_ = laddr_;
  copyBodyTo(dst);
}

void Response::CopyMergeHeader(Response& src) {
  Header.SetStatusCode(src.Header.StatusCode());
  // Set replaces fields of the same name and leaves dst's other fields in place, which is why an
  // old content encoding needs the explicit removal below.
  src.Header.VisitAll([&](std::string_view k, std::string_view v) { Header.Set(k, v); });
  SetBody(src.Body());
  if (auto [ok, enc] = src.IsCompressed(); ok) {
    Header.SetContentEncoding(enc);
  } else {
    ClearContentEncoding();
  }
}

}  // namespace framework::lib::briskhttp
