/*
 * Holds call stacks as bare return addresses and turns them into text on demand. Capture stores
 * the addresses, Trace copies them into frames, and symbol lookup waits until a frame is printed
 * or asked for its name, file or line. The two format types and ToFormatArg let lang's formatter
 * call the Format methods here.
 */
#include "framework/core/errors/stack.h"

#include <string_view>

#include "framework/core/lang/stack.h"

namespace framework::core::errors {
namespace {

constexpr std::string_view kUnknown = "unknown";

lang::StackFrame Resolve(const Frame& f) {
  // Returns an empty record for address 0. An empty function name is what the helpers below take
  // as unknown.
  if (f.address() == 0) return {};
  // SymbolizeFrame takes the return address itself and looks up the call.
  return lang::SymbolizeFrame(f.address());
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The function's short name: the text after the last "/", then after the
// first "." that follows it (a method keeps its receiver part).
std::string_view ShortName(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // Searching after the last slash keeps dots in directories out of it: "a.b/c.F" becomes "c.F"
  // and then "F". A name without a dot stays whole.
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) name = name.substr(dot + 1);
  return name;
}

void AppendLine(std::string& out, const lang::StackFrame& sf) {
  // A line number without a resolved function is not trusted and prints as 0.
  out += std::to_string(sf.function.empty() ? 0 : sf.line);
}

void AppendFile(std::string& out, const lang::StackFrame& sf, bool full) {
  if (sf.function.empty() || sf.file.empty()) {
    out += kUnknown;
    return;
  }
  out += full ? std::string_view(sf.file) : BaseName(sf.file);
}

void AppendName(std::string& out, const lang::StackFrame& sf) {
  out += sf.function.empty() ? kUnknown : std::string_view(sf.function);
}

// The formatter hands over an untyped pointer, so the cast is valid only for values that
// ToFormatArg made from a Frame.
const lang::NativeType kFrameType{
    "errors.Frame", [](std::string& out, const void* object, const lang::FormatSpec& spec) {
      static_cast<const Frame*>(object)->Format(out, spec);
    }};

const lang::NativeType kStackTraceType{
    "errors.StackTrace", [](std::string& out, const void* object, const lang::FormatSpec& spec) {
      static_cast<const StackTrace*>(object)->Format(out, spec);
    }};

}  // namespace

// Nothing is cached: Name, File and Line each look the address up again.
std::string Frame::Name() const {
  lang::StackFrame sf = Resolve(*this);
  return sf.function.empty() ? std::string(kUnknown) : sf.function;
}

std::string Frame::File() const {
  lang::StackFrame sf = Resolve(*this);
  return sf.function.empty() || sf.file.empty() ? std::string(kUnknown) : sf.file;
}

int Frame::Line() const {
  lang::StackFrame sf = Resolve(*this);
  return sf.function.empty() ? 0 : sf.line;
}

void Frame::Format(std::string& out, const lang::FormatSpec& spec) const {
  switch (spec.verb) {
    case 's':
    case 'v': {
      // %s is the file (%+s: function, newline, tab, full path); %v adds ":line".
      lang::StackFrame sf = Resolve(*this);
      if (spec.plus) {
        AppendName(out, sf);
        out += "\n\t";
        AppendFile(out, sf, true);
      } else {
        AppendFile(out, sf, false);
      }
      if (spec.verb == 'v') {
        out += ':';
        AppendLine(out, sf);
      }
      break;
    }
    case 'd':
      AppendLine(out, Resolve(*this));
      break;
    case 'n': {
      lang::StackFrame sf = Resolve(*this);
      out += sf.function.empty() ? kUnknown : ShortName(sf.function);
      break;
    }
    default:
      break;
  }
}

namespace {

// The frames between open and close, sep between two.
void AppendFrames(const StackTrace& frames, std::string& out, std::string_view open, std::string_view sep,
                  std::string_view close, const lang::FormatSpec& frame_spec) {
  out += open;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += sep;
    frames[i].Format(out, frame_spec);
  }
  out += close;
}

}  // namespace

void StackTrace::Format(std::string& out, const lang::FormatSpec& spec) const {
  lang::FormatSpec frame_spec;
  switch (spec.verb) {
    case 'v':
      if (spec.plus) {
        // The verb keeps its default, which has to be 'v' for the frames to end in ":line".
        frame_spec.plus = true;
        for (const Frame& f : *this) {
          // The leading line feed lets the trace follow a message directly.
          out += '\n';
          f.Format(out, frame_spec);
        }
        return;
      }
      if (spec.sharp) {
        AppendFrames(*this, out, "[]errors.Frame{", ", ", "}", frame_spec);
        return;
      }
      [[fallthrough]];
    case 's':
      // Plain %v arrives here from the case above and passes its own verb on, so its frames carry
      // line numbers and those of %s do not.
      frame_spec.verb = spec.verb;
      AppendFrames(*this, out, "[", " ", "]", frame_spec);
      return;
    default:
      return;
  }
}

// A skip of 0 starts at the function that called Capture; the error engines pass 1 to leave
// themselves out too.
Stack Stack::Capture(int skip) {
  Stack s;
  // +1 leaves Capture itself out.
  std::vector<uintptr_t> pcs = lang::CaptureStack(skip + 1, kMaxDepth);
  // The clamp keeps the copy below inside the fixed array whatever length comes back.
  s.size_ = static_cast<uint8_t>(std::min<size_t>(pcs.size(), kMaxDepth));
  for (size_t i = 0; i < s.size_; ++i) s.pcs_[i] = pcs[i];
  return s;
}

StackTrace Stack::Trace() const {
  StackTrace st;
  st.reserve(size_);
  for (size_t i = 0; i < size_; ++i) st.emplace_back(pcs_[i]);
  return st;
}

// Writes the same text as %+v of Trace() but builds no vector of frames.
void Stack::AppendDetailed(std::string& out) const {
  lang::FormatSpec spec;
  spec.plus = true;
  for (size_t i = 0; i < size_; ++i) {
    out += '\n';
    Frame(pcs_[i]).Format(out, spec);
  }
}

lang::Value ToFormatArg(const Frame& frame) {
  // The empty owner makes this pointer non-owning: no frame is copied or kept alive, so the value
  // must not be used after the frame is gone. The overload for traces works the same way.
  return lang::Value::NativeOf(std::shared_ptr<const void>(std::shared_ptr<const void>(), &frame),
                               &kFrameType);
}

lang::Value ToFormatArg(const StackTrace& trace) {
  return lang::Value::NativeOf(std::shared_ptr<const void>(std::shared_ptr<const void>(), &trace),
                               &kStackTraceType);
}

}  // namespace framework::core::errors
