// File: panic.h
// Go's panic: `throw lang::Panic(err)` or `throw lang::Panic("text")`. Only
// the fixed boundaries the system names catch it (HTTP recovery, pipeline
// runs, tasks, background jobs, module stop, shutdown, thread entry points),
// through RunGuarded.
//
//   lang::RunGuarded([&] { job(); },
//                    [](const lang::Panic& p) { LOG_ERRORF("error on running job: %v", p.Text()); });
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::core::lang {

class Panic : public std::exception {
 public:
  explicit Panic(error err);
  explicit Panic(std::string text);
  explicit Panic(const char* text) : Panic(std::string(text)) {}
  // A panic with an arbitrary value (Go's panic(v)).
  static Panic WithValue(lang::Value v);

  // The error carried, or null when the panic carries a text or value.
  const error& Error() const { return err_; }
  // The panic's value as Go's recover() would give it (an error, a text, ...).
  const lang::Value& Recovered() const { return value_; }
  // The text of the error or value ("%v").
  const std::string& Text() const { return text_; }
  // Out of line: the class's key function, so its vtable and type info are
  // emitted once (panic.cpp) rather than in every file that throws one.
  const char* what() const noexcept override;
  // The stack where the panic was raised, symbolised on demand.
  std::string Stack() const;

 private:
  Panic() = default;
  error err_;
  lang::Value value_;
  std::string text_;
  std::shared_ptr<const void> stack_;  // captured return addresses
};

// The process debug flag (set by the environment from `debug` / the logging
// setting). In debug mode RunGuarded rethrows so the process ends with the
// full stack.
bool DebugMode();
void SetDebugMode(bool on);

// The one guarded-run helper. Runs `fn`; a Panic, std::exception or anything
// else thrown inside is handed to `on_panic` (as a Panic) and swallowed,
// unless debug mode is on, in which case it is rethrown after `on_panic`.
// Returns true when `fn` finished without throwing.
bool RunGuarded(const std::function<void()>& fn, const std::function<void(const Panic&)>& on_panic);

// The Panic for an exception caught in a catch block (std::current_exception).
Panic CurrentPanic();

}  // namespace framework::core::lang
