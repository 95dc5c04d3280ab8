/*
 * Closes or hands over the socket of a hijacked connection, and provides the error values of a
 * failed hijack.
 */
#include "framework/lib/httpserver/hijack.h"

#include <unistd.h>

#include "framework/lib/httpserver/response_writer.h"

namespace framework::lib::httpserver {

HijackedConn& HijackedConn::operator=(HijackedConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 in the source keeps its destructor from closing the descriptor a second time.
    fd_ = std::exchange(o.fd_, -1);
    buffered = std::move(o.buffered);
  }
  return *this;
}

HijackedConn::~HijackedConn() {
  if (fd_ >= 0) ::close(fd_);
}

const lang::error& ErrHijacked() {
  static const lang::error err = lang::NewError("http: connection has been hijacked");
  return err;
}

const lang::error& ErrHijackAfterReply() {
  static const lang::error err = lang::NewError("http: Hijack after the reply began");
  return err;
}

const lang::error& ErrNotHijackable() {
  static const lang::error err = lang::NewError("http: Hijack is not supported by this ResponseWriter");
  return err;
}

// ResponseRecorder brings no Hijack of its own, so a handler tested with it gets this failure.
lang::Result<HijackedConn> ResponseWriter::Hijack() { return lang::Fail(ErrNotHijackable()); }

}  // namespace framework::lib::httpserver
