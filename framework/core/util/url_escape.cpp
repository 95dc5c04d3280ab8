/*
 * Percent-escapes text for different places in a URL with one shared byte loop. Each public
 * function picks a constant table of kept bytes, and the loop copies, rewrites or escapes every
 * input byte on its own. There is no mutable shared state and no failure result; empty input gives
 * empty output.
 */
#include "framework/core/util/url_escape.h"

namespace framework::core::util {

namespace {

// The bytes one form keeps besides letters and digits, and how it writes a blank.
struct EscapeForm {
  std::string_view kept;
  bool blankAsPlus = false;
};

constexpr EscapeForm kQueryForm{"-_.~", true};
constexpr EscapeForm kPathForm{"-_.~$&+,:;=@"};
constexpr EscapeForm kSegmentForm{"-_.~$&+=:@"};
constexpr EscapeForm kPathCharsForm{"-_.~!$&'()*+,;=:@"};
constexpr EscapeForm kUnreservedForm{"-_.~"};

bool IsASCIIAlnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

void AppendPercentEscape(std::string& out, unsigned char b) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The high four bits come first: 0xC3 gives "C" from 12, then "3".
  out.push_back(kUpperHex[b >> 4]);
  out.push_back(kUpperHex[b & 15]);
}

std::string EscapeWith(std::string_view s, const EscapeForm& form) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The shift and table index in AppendPercentEscape need an unsigned value, since plain char
    // may be negative above 0x7f.
    const auto b = static_cast<unsigned char>(c);
    if (IsASCIIAlnum(b) || (b != 0 && form.kept.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else if (b == ' ' && form.blankAsPlus) {
      out.push_back('+');
    } else {
      AppendPercentEscape(out, b);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return EscapeWith(s, kQueryForm); }

std::string PathEscape(std::string_view s) { return EscapeWith(s, kPathForm); }

std::string EscapeSegment(std::string_view s) {
  // Dots are kept bytes, so EscapeWith would return ".." unchanged. Only these two exact texts
  // matter; "..." takes the normal path.
  if (s == "." || s == "..") {
    std::string out;
    for (char c : s) AppendPercentEscape(out, static_cast<unsigned char>(c));
    return out;
  }
  return EscapeWith(s, kSegmentForm);
}

std::string EscapePathChars(std::string_view s) { return EscapeWith(s, kPathCharsForm); }

std::string EscapeUnreserved(std::string_view s) { return EscapeWith(s, kUnreservedForm); }

}  // namespace framework::core::util
