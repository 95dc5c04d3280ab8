// File: stack.h
// Call stacks carried by the error values of this package: the captured
// return addresses (Stack), one frame of them (Frame) and the list handed out
// by StackTrace(). Capture records addresses only; functions, files and lines
// are resolved when a frame is printed.
//
//   errors::StackTrace st = wrapped->StackTrace();
//   std::string where = lang::Sprintf("%+v", st[0]);  // "ns::Func(int)\n\t/src/f.cpp:12"
//
// Frames and stack traces print through lang's formatter with the verbs
// below (see Frame::Format and StackTrace::Format).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"

namespace framework::core::errors {

// One return address of a captured stack. Its position (pc()) is the stored
// address minus one, so the frame reports the line of the call rather than
// that of the instruction after it.
class Frame {
 public:
  constexpr Frame() noexcept = default;
  constexpr explicit Frame(uintptr_t return_address) noexcept : addr_(return_address) {}

  uintptr_t address() const noexcept { return addr_; }
  uintptr_t pc() const noexcept { return addr_ == 0 ? 0 : addr_ - 1; }

  // The function's full (demangled) name, the full source path and the line;
  // "unknown", "unknown" and 0 when the address cannot be resolved.
  std::string Name() const;
  std::string File() const;
  int Line() const;

  // Renderings:
  //   %s   base name of the source file     %+s  function, "\n\t", full path
  //   %d   line number                      %n   short function name
  //   %v   %s ":" %d                        %+v  %+s ":" %d
  // Any other verb writes nothing.
  void Format(std::string& out, const lang::FormatSpec& spec) const;

  friend bool operator==(Frame a, Frame b) noexcept { return a.addr_ == b.addr_; }

 private:
  uintptr_t addr_ = 0;
};

// The frames of a stack, innermost (the constructor's caller) first.
class StackTrace : public std::vector<Frame> {
 public:
  using std::vector<Frame>::vector;

  // Renderings:
  //   %s   "[" frames in %s form, space-separated "]"
  //   %v   the same with %v frames
  //   %+v  for each frame a line feed and the frame in %+v form
  //   %#v  the syntax form, "[]errors.Frame{f.cpp:1, g.cpp:2}"
  // Any other verb writes nothing.
  void Format(std::string& out, const lang::FormatSpec& spec) const;
};

// The captured return addresses of the thread that made an error, at most
// kMaxDepth of them; immutable once made.
class Stack {
 public:
  static constexpr int kMaxDepth = 32;

  Stack() noexcept = default;
  // Captures the stack of the caller, leaving out `skip` frames above the
  // function that calls Capture (0 keeps that function as first frame).
  [[gnu::noinline]] static Stack Capture(int skip);

  size_t size() const noexcept { return size_; }
  uintptr_t operator[](size_t i) const noexcept { return pcs_[i]; }
  // A fresh copy of the frames.
  errors::StackTrace Trace() const;
  // %+v of the whole stack: for each frame a line feed and the frame in %+v form.
  void AppendDetailed(std::string& out) const;

 private:
  std::array<uintptr_t, kMaxDepth> pcs_{};
  uint8_t size_ = 0;
};

// Lets lang's formatter print frames and stack traces with their own verbs
// (found by argument-dependent lookup from lang::Sprintf and friends).
lang::Value ToFormatArg(const Frame& frame);
lang::Value ToFormatArg(const StackTrace& trace);

}  // namespace framework::core::errors
