// Panics, the guarded-run helper and the process debug flag.
#include "framework/core/lang/panic.h"

#include <atomic>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/stack.h"

namespace framework::core::lang {

namespace {

constexpr int kPanicStackDepth = 32;

std::atomic<bool>& DebugFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::shared_ptr<const void> Capture() {
  // Leave out Capture and the Panic constructor.
  return std::make_shared<const std::vector<uintptr_t>>(CaptureStack(2, kPanicStackDepth));
}

}  // namespace

Panic::Panic(error err) : err_(std::move(err)), text_(err_.Error()), stack_(Capture()) {
  value_ = internal::ErrorArg(err_);
}

// Members initialise in declaration order, value_ before text_, so the view reads the text before
// the move takes it.
Panic::Panic(std::string text) : value_(std::string_view(text)), text_(std::move(text)), stack_(Capture()) {}

const char* Panic::what() const noexcept { return text_.c_str(); }

Panic Panic::WithValue(lang::Value v) {
  Panic p;
  // The error and the text are both read from v before it is moved into value_.
  p.err_ = internal::ErrorFromValue(v);
  p.text_ = ToText(v);
  p.value_ = std::move(v);
  p.stack_ = Capture();
  return p;
}

std::string Panic::Stack() const {
  if (!stack_) return {};
  // The cast must name the very type Capture stores behind the void pointer.
  const auto& pcs = *static_cast<const std::vector<uintptr_t>*>(stack_.get());
  return FormatStack(pcs);
}

bool DebugMode() { return DebugFlag().load(std::memory_order_relaxed); }
void SetDebugMode(bool on) { DebugFlag().store(on, std::memory_order_relaxed); }

Panic CurrentPanic() {
  // A bare throw with no exception in flight would call std::terminate.
  if (!std::current_exception()) return Panic(std::string("no exception in flight"));
  try {
    // Rethrowing lets the handlers below sort the exception by type. Panic derives from
    // std::exception, so its handler comes first; otherwise its error, value and original stack
    // would be lost.
    throw;
  } catch (const Panic& p) {
    return p;
  } catch (const std::exception& e) {
    return Panic(std::string(e.what()));
  } catch (...) {
    return Panic(std::string("unknown exception"));
  }
}

bool RunGuarded(const std::function<void()>& fn, const std::function<void(const Panic&)>& on_panic) {
  try {
    fn();
    return true;
  } catch (...) {
    Panic p = CurrentPanic();
    if (on_panic) on_panic(p);
    // Rethrows the original exception, not p.
    if (DebugMode()) throw;
    return false;
  }
}

}  // namespace framework::core::lang
