// Stack capture and symbolisation through Boost.Stacktrace (libbacktrace).
#include "framework/core/lang/stack.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/stacktrace.hpp>

namespace framework::core::lang {

std::vector<uintptr_t> CaptureStack(int skip, int max) {
  std::vector<uintptr_t> pcs;
  if (max <= 0) return pcs;
  // One more frame to leave out: CaptureStack itself.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip < 0 ? 0 : skip) + 1,
                                   static_cast<std::size_t>(max));
  pcs.reserve(st.size());
  for (const boost::stacktrace::frame& f : st) pcs.push_back(reinterpret_cast<uintptr_t>(f.address()));
  return pcs;
}

StackFrame SymbolizeFrame(uintptr_t pc) {
  StackFrame out;
  if (pc == 0) return out;
  // A return address points after the call; look up the call itself.
  const boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc - 1));
  out.function = f.name();
  out.file = f.source_file();
  out.line = static_cast<int>(f.source_line());
  return out;
}

std::string FormatStack(std::span<const uintptr_t> pcs) {
  std::string out;
  for (uintptr_t pc : pcs) {
    StackFrame f = SymbolizeFrame(pc);
    out += f.function.empty() ? "??" : f.function;
    out += "\n\t";
    out += f.file.empty() ? "??" : f.file;
    out += ':';
    out += std::to_string(f.line);
    out += '\n';
  }
  return out;
}

}  // namespace framework::core::lang
