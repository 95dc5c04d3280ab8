// File: context.h
// Go's context.Context: cancellation passed from a parent to its children with
// a cause, deadlines, values by typed key, and waits that return on
// cancellation. A Context is a cheap shared handle; all operations are
// thread-safe.
//
//   auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(5));
//   if (ctx.WaitFor(lang::Duration::Milliseconds(100))) return ctx.Err();  // cancelled
//   cancel();
//
//   static const lang::ContextKey<std::string> kUserKey{"user"};
//   auto c2 = lang::WithValue(ctx, kUserKey, std::string("alice"));
//   const std::string* user = c2.Value(kUserKey);   // keys compare by address
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::lang {

// context.Canceled ("context canceled") and context.DeadlineExceeded
// ("context deadline exceeded"; Timeout() is true).
const error& Canceled();
const error& DeadlineExceeded();

// A typed key. Values are found by the key object's address, so no code that
// lacks the key object (a request, say) can forge one.
template <class T>
struct ContextKey {
  const char* name;
};

namespace internal {
struct ContextState;
}

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  Context();  // the background context
  // Whether the context is cancelled (its Done channel closed).
  bool Done() const;
  // Null while live; Canceled() or DeadlineExceeded() afterwards.
  error Err() const;
  // The cause given to the cancel function (context.Cause); Err() when none.
  error Cause() const;
  std::optional<SteadyTime> Deadline() const;
  // Blocks until cancelled; returns at once when already cancelled. On the
  // background context it never returns (Go's nil Done channel).
  void Wait() const;
  // Waits at most `d`; true when the context was cancelled meanwhile.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;
  // Runs `fn` once when the context is cancelled (at once when it already
  // is), on the cancelling thread. Returns an id for RemoveOnCancel. Used to
  // abort transfers and child processes.
  uint64_t OnCancel(std::function<void()> fn) const;
  // After it returns the callback will not run and is not running (a
  // callback being run on another thread is waited for), so what it uses
  // may be released. Not to be called holding a lock the callback takes.
  void RemoveOnCancel(uint64_t id) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  const std::shared_ptr<internal::ContextState>& state() const { return state_; }

 private:
  const void* FindValue(const void* key) const;
  std::shared_ptr<internal::ContextState> state_;
};

// Cancels a context (idempotent, thread-safe).
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(error cause)>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// As WithDeadline / WithTimeout, but when the deadline passes Cause() gives
// `cause` (Err() is still DeadlineExceeded()); a null cause is
// DeadlineExceeded(). Go's WithDeadlineCause / WithTimeoutCause.
std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Context::SteadyTime deadline, error cause);
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout, error cause);

// Deadlines fire from one timer thread, started by the first deadline. Stops
// and joins it (shutdown; also run at process exit). Deadlines keep working
// afterwards through the checks in Done, Err and the waits, but OnCancel
// callbacks of a deadline then run only when someone looks.
void StopContextTimer();

namespace internal {
Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
}
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return internal::WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace framework::core::lang
