// File: error.h
// The error handle every package returns (Go's `error`), Result<T>, and the
// standard-library error helpers (errors.New, fmt.Errorf with %w, Is, As).
//
//   lang::error err = lang::NewError("boom");
//   if (err) LOG_ERROR(err);
//   lang::Result<int> r = Parse(text);
//   if (!r) return r.error();
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::core::lang {

struct FormatSpec;
class error;

// The immutable object behind an error handle. Implementations are shared by
// any number of threads and never change after construction.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's text (Go's Error()).
  virtual std::string Error() const = 0;
  // Writes the rendering of the error for a formatting verb. The default
  // writes Error() for %s and %v (with or without flags) and the quoted text
  // for %q, as Go's formatter does for a plain error value.
  virtual void Format(std::string& out, const FormatSpec& spec) const;
  // The errors this one wraps through %w (Go's Unwrap() error / []error).
  virtual std::span<const error> Unwrap() const { return {}; }
  // True when the object wraps a list (Go's Unwrap() []error, as a join or an
  // Errorf with several %w); lang::Unwrap then gives null, as errors.Unwrap does.
  virtual bool UnwrapsMany() const { return false; }
  // Custom identity test used by lang::Is besides pointer identity.
  virtual bool Is(const error& /*target*/) const { return false; }
  // The Go type name printed by %T, e.g. "*errors.errorString".
  virtual std::string TypeName() const { return "*errors.errorString"; }
  // Whether the error is a timeout (net.Error's Timeout()).
  virtual bool Timeout() const { return false; }
};

// A cheap shared handle to an immutable ErrorObject; null means "no error".
class error {
 public:
  error() noexcept = default;
  error(std::nullptr_t) noexcept {}  // NOLINT: `return nullptr;` means no error
  explicit error(std::shared_ptr<const ErrorObject> obj) noexcept : obj_(std::move(obj)) {}

  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // The error's text; "<nil>" for no error.
  std::string Error() const { return obj_ ? obj_->Error() : "<nil>"; }
  const ErrorObject* get() const noexcept { return obj_.get(); }
  const ErrorObject* operator->() const noexcept { return obj_.get(); }
  const std::shared_ptr<const ErrorObject>& shared() const noexcept { return obj_; }

  // Identity: two handles are equal when they share one object.
  friend bool operator==(const error& a, const error& b) noexcept { return a.obj_ == b.obj_; }
  friend bool operator==(const error& a, std::nullptr_t) noexcept { return a.obj_ == nullptr; }

 private:
  std::shared_ptr<const ErrorObject> obj_;
};

// Go's (T, error).
template <class T>
using Result = std::expected<T, error>;

// Builds the unexpected half of a Result: `return lang::Fail(err);`.
inline std::unexpected<error> Fail(error err) { return std::unexpected<error>(std::move(err)); }

// Go's errors.New: a plain error with exactly this text.
error NewError(std::string text);

// The same error as a handle that copies without counting references, for
// values that live until the process ends (`static const error& e =
// *new error(Immortal(NewError("...")))`): a value that every request
// copies would otherwise have all threads contend on one counter. Its
// object is never destroyed.
error Immortal(error e);

// Go's errors.Is: walks the wrap chain (depth first, as Go does for []error).
bool Is(const error& err, const error& target);

// Go's errors.As: the first error of the wrap chain whose object is a T.
template <class T>
const T* As(const error& err);

// Go's errors.Unwrap: the single wrapped error, or null (also for an error
// that wraps a list).
error Unwrap(const error& err);

// Go's errors.Join: null when every error is null; otherwise the texts of the
// non-null errors joined by "\n" (%T "*errors.joinError").
error Join(std::vector<error> errs);

// Whether some error of the wrap chain reports Timeout() (net.Error).
bool IsTimeout(const error& err);

namespace internal {
template <class T>
const T* AsImpl(const error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.get())) return p;
  for (const error& e : err->Unwrap()) {
    if (auto* p = AsImpl<T>(e)) return p;
  }
  return nullptr;
}
}  // namespace internal

template <class T>
const T* As(const error& err) {
  return internal::AsImpl<T>(err);
}

}  // namespace framework::core::lang
