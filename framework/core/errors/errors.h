// File: errors.h
// The system's error values: a plain error (message + stack), a coded error
// that wraps a cause and adds an application code, an HTTP status and a
// payload, the rule that derives one HTTP status from a chain of errors, and
// the application codes in use.
//
//   lang::error err = errors::Errorf("index [%v] not found", name);
//   err = errors::ErrorWithHTTPCode(err, 404, "lookup failed");
//   int64_t status = errors::HTTPCode(err);   // 404
//
// Every constructor captures the stack of its caller (at most 32 frames).
// The cause chain (Cause()) is separate from lang's %w wrap chain: coded
// errors do not unwrap through lang::Unwrap/Is/As, so a standard wrapped
// error in the middle of a chain ends the walk of HTTPCode. All values are
// immutable and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/errors/stack.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/value.h"

namespace framework::core::errors {

// The application code of an error; 0 means none.
using ErrorCode = int64_t;

// The request's JSON body is empty (API request readers).
inline constexpr ErrorCode CodeJSONBodyEmpty = 100;
// The request body is empty (the request-body reader of the HTTP helper).
inline constexpr ErrorCode CodeBodyEmpty = 101;
// The remote answered with a redirect; the payload is the target location.
inline constexpr ErrorCode CodeRedirected = 102;

// What the HTTP-status rule walks: the wrapped error and this error's own
// HTTP status (0 for none). Coded errors implement it; plain ones do not.
class causer {
 public:
  virtual ~causer() = default;
  virtual lang::error Cause() const = 0;
  virtual int64_t HTTPCode() const = 0;
};

// A plain error: its message and the stack where it was made.
// %s and %v print the message, %+v the message and the stack; any other verb
// writes nothing.
class _error final : public lang::ErrorObject {
 public:
  _error(std::string msg, Stack stack) : msg_(std::move(msg)), stack_(stack) {}

  std::string Error() const override { return msg_; }
  void Format(std::string& out, const lang::FormatSpec& spec) const override;
  std::string TypeName() const override { return "*errors._error"; }
  // A fresh copy of the frames.
  errors::StackTrace StackTrace() const { return stack_.Trace(); }

 private:
  std::string msg_;
  Stack stack_;
};

// A coded error: cause, application code, message, payload, HTTP status and
// the stack where it was made. Its text is the message, ": " and the text of
// the cause ("<nil>" when absent). %s and %v print the text; %+v prints the
// cause in %+v form, a line feed, the first frame of its own stack in %+v
// form, ": " and the message; any other verb writes nothing.
class wrapper final : public lang::ErrorObject, public causer {
 public:
  wrapper(ErrorCode code, lang::error cause, std::string msg, lang::Value payload, int64_t http_code,
          Stack stack)
      : code_(code),
        cause_(std::move(cause)),
        msg_(std::move(msg)),
        payload_(std::move(payload)),
        http_code_(http_code),
        stack_(stack) {}

  // The wrapped error; may be null.
  lang::error Cause() const override { return cause_; }
  ErrorCode Code() const { return code_; }
  std::string Error() const override;
  void Format(std::string& out, const lang::FormatSpec& spec) const override;
  // This error's own HTTP status (0 for none); see errors::HTTPCode for the chain.
  int64_t HTTPCode() const override { return http_code_; }
  // Null when none was given.
  const lang::Value& Payload() const { return payload_; }
  errors::StackTrace StackTrace() const { return stack_.Trace(); }
  std::string TypeName() const override { return "*errors.wrapper"; }

 private:
  ErrorCode code_;
  lang::error cause_;
  std::string msg_;
  lang::Value payload_;
  int64_t http_code_;
  Stack stack_;
};

namespace internal {
// The constructors' engines. Each captures the stack starting at its caller,
// which is user code because the public constructors are always inlined.
[[gnu::noinline]] lang::error NewPlain(std::string msg);
[[gnu::noinline]] lang::error NewCoded(lang::error cause, ErrorCode code, int64_t http_code,
                                       lang::Value payload, std::string msg);
}  // namespace internal

// A plain error with this message.
[[gnu::always_inline]] inline lang::error New(std::string message) {
  return internal::NewPlain(std::move(message));
}

// A plain error whose message is the formatted text (lang's Go-style verbs).
template <class... A>
[[gnu::always_inline]] inline lang::error Errorf(std::string_view format, const A&... args) {
  return internal::NewPlain(lang::Sprintf(format, args...));
}

// A plain error whose message is the arguments in their default form,
// concatenated with a blank between two neighbours only where neither is a
// string (Go's Sprint).
template <class... A>
[[gnu::always_inline]] inline lang::error Error(const A&... args) {
  return internal::NewPlain(lang::Sprint(args...));
}

// Null when err is null; else a coded error with that cause and message and
// no code, status or payload.
[[gnu::always_inline]] inline lang::error Wrap(lang::error err, std::string message) {
  if (!err) return nullptr;
  return internal::NewCoded(std::move(err), 0, 0, lang::Value(), std::move(message));
}

// As Wrap with the formatted message; nothing is formatted when err is null.
template <class... A>
[[gnu::always_inline]] inline lang::error Wrapf(lang::error err, std::string_view format, const A&... args) {
  if (!err) return nullptr;
  return internal::NewCoded(std::move(err), 0, 0, lang::Value(), lang::Sprintf(format, args...));
}

// Null when err is null; else a coded error with cause, code and message.
[[gnu::always_inline]] inline lang::error ErrorWithCode(lang::error err, ErrorCode code, std::string message) {
  if (!err) return nullptr;
  return internal::NewCoded(std::move(err), code, 0, lang::Value(), std::move(message));
}

// Null when err is null; else a coded error with cause, HTTP status and message.
[[gnu::always_inline]] inline lang::error ErrorWithHTTPCode(lang::error err, int64_t http_code,
                                                            std::string message) {
  if (!err) return nullptr;
  return internal::NewCoded(std::move(err), 0, http_code, lang::Value(), std::move(message));
}

// A coded error without cause, with that HTTP status and message. Its text
// ends in ": <nil>" (the absent cause).
[[gnu::always_inline]] inline lang::error NewWithHTTPCode(int64_t http_code, std::string message) {
  return internal::NewCoded(nullptr, 0, http_code, lang::Value(), std::move(message));
}

// Null when err is null; else a coded error with cause, code, payload and message.
[[gnu::always_inline]] inline lang::error NewWithPayload(lang::error err, ErrorCode code, lang::Value payload,
                                                         std::string message) {
  if (!err) return nullptr;
  return internal::NewCoded(std::move(err), code, 0, std::move(payload), std::move(message));
}

// The HTTP status of an error chain: starting from 500, walks the Cause
// chain while the errors are coded ones, taking every non-zero status met,
// and stops at a null error or at the first error that is not coded (a plain
// error, a standard error). So the innermost coded error carrying a status
// decides; application codes play no part.
int64_t HTTPCode(const lang::error& err);

}  // namespace framework::core::errors
