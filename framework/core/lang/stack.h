// File: stack.h
// Cheap stack capture for panics and error values: CaptureStack records only
// return addresses; SymbolizeFrame resolves one of them (function, file,
// line) and is meant to run only when a stack is printed.
//
//   std::vector<uintptr_t> pcs = lang::CaptureStack(0, 32);  // from the caller on
//   for (uintptr_t pc : pcs) { lang::StackFrame f = lang::SymbolizeFrame(pc); ... }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace framework::core::lang {

// Return addresses of the calling thread's stack, innermost first. `skip`
// frames above the caller of CaptureStack are left out (0 = start at the
// caller itself); at most `max` addresses are returned. Thread-safe.
std::vector<uintptr_t> CaptureStack(int skip, int max);

struct StackFrame {
  std::string function;  // demangled name; "" when unknown
  std::string file;      // source path; "" when unknown
  int line = 0;          // 0 when unknown
};

// Resolves one captured address (a return address: the call site is looked
// up). Slow (reads debug information); thread-safe.
StackFrame SymbolizeFrame(uintptr_t pc);

// Go's stack form: per frame "function\n\tfile:line\n" ("??" for unknown parts).
std::string FormatStack(std::span<const uintptr_t> pcs);

}  // namespace framework::core::lang
