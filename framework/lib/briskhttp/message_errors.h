// File: message_errors.h
// The error values of message reading and writing. Each is made once and
// given back as that same value, so callers compare by identity:
//
//   if (err == ErrBodySizeExceeded()) ...   // the client does not retry it
//
// Broken chunk framing and panics while a body stream was written come as
// the two error types below.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/core/lang/error.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;

// "body size exceeds the given limit".
const lang::error& ErrBodySizeExceeded();
// "chunked stream": a chunked request body is to be read as a stream only.
const lang::error& errStreamChunked();
// "non-GET request received".
const lang::error& ErrNonGetRequest();
// "missing required Host header in request".
const lang::error& errMissingHost();
// "unsupported Content-Encoding".
const lang::error& ErrUnsupportedEncoding();
// "request has no multipart/form-data Content-Type".
const lang::error& ErrNotMultipartForm();

// Malformed chunked framing; its text is the inner error's text.
class ErrBrokenChunk final : public lang::ErrorObject {
 public:
  explicit ErrBrokenChunk(lang::error err) : err_(std::move(err)) {}
  std::string Error() const override { return err_.Error(); }
  std::string TypeName() const override { return "*briskhttp.ErrBrokenChunk"; }
  const lang::error& Inner() const { return err_; }

 private:
  lang::error err_;
};

// A panic raised while a response body stream was written. Its text is
// "panic while writing body stream: " followed by the panic's value.
class ErrBodyStreamWritePanic final : public lang::ErrorObject {
 public:
  explicit ErrBodyStreamWritePanic(lang::error err) : err_(std::move(err)) {}
  std::string Error() const override { return err_.Error(); }
  std::string TypeName() const override { return "*briskhttp.ErrBodyStreamWritePanic"; }
  const lang::error& Inner() const { return err_; }

 private:
  lang::error err_;
};

// Builds an ErrBrokenChunk around a new error of the given text.
lang::error brokenChunk(lang::error inner);

}  // namespace framework::lib::briskhttp
