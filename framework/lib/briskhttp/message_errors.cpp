/*
 * Builds each fixed message error once, on first call, and returns that same object from then on,
 * which is what makes comparison with == work. The values are never freed, so references to them
 * hold until the process ends.
 */
#include "framework/lib/briskhttp/message_errors.h"

namespace framework::lib::briskhttp {

const lang::error& ErrBodySizeExceeded() {
  static const lang::error& err = *new lang::error(lang::NewError("body size exceeds the given limit"));
  return err;
}

const lang::error& errStreamChunked() {
  static const lang::error& err = *new lang::error(lang::NewError("chunked stream"));
  return err;
}

const lang::error& ErrNonGetRequest() {
  static const lang::error& err = *new lang::error(lang::NewError("non-GET request received"));
  return err;
}

const lang::error& errMissingHost() {
  static const lang::error& err = *new lang::error(lang::NewError("missing required Host header in request"));
  return err;
}

const lang::error& ErrUnsupportedEncoding() {
  static const lang::error& err = *new lang::error(lang::NewError("unsupported Content-Encoding"));
  return err;
}

const lang::error& ErrNotMultipartForm() {
  static const lang::error& err = *new lang::error(lang::NewError("request has no multipart/form-data Content-Type"));
  return err;
}

// Unlike the errors above, each call makes a new object, so callers recognise it by its type
// ErrBrokenChunk and not by comparison.
lang::error brokenChunk(lang::error inner) {
  return lang::error(std::make_shared<ErrBrokenChunk>(std::move(inner)));
}

}  // namespace framework::lib::briskhttp
