/*
 * Renders brace templates in one left-to-right pass: plain characters are copied, doubled braces
 * become one, and a name in braces is looked up and printed by AppendValue. The first problem ends
 * the pass with an error and the text built so far is dropped.
 */
#include "quillmesh/prompts/internal/fstring/fstring.h"

#include <charconv>

#include "framework/core/lang/format.h"
#include "framework/core/lang/utf8.h"
#include "framework/core/util/strings.h"

namespace quillmesh::prompts::internal::fstring {

namespace {

// The shortest plain decimal that reads back as the same float of width T.
template <class T>
std::string PlainFloat(T f) {
  // The longest doubles in fixed form need about 330 characters, so the conversion cannot run out
  // of room and its error code is not read.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void AppendValue(std::string& out, const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Null: out += "nil"; return;
    case lang::Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    // Narrowing first matters: 0.1f widened to double would print as 0.10000000149011612 instead
    // of 0.1.
    case lang::Kind::Float32: out += PlainFloat(static_cast<float>(v.AsFloat())); return;
    case lang::Kind::Float64:
    case lang::Kind::Number: out += PlainFloat(v.AsFloat()); return;
    case lang::Kind::String:
    case lang::Kind::Bytes: out += v.AsString(); return;
    case lang::Kind::List:
      if (v.elem_kind() == lang::Kind::Int32) {  // []rune
        for (const lang::Value& r : v.AsList()) lang::AppendRune(out, static_cast<char32_t>(r.AsInt()));
        return;
      }
      break;
    default:
      if (v.IsSignedInt()) {
        out += std::to_string(v.AsInt());
        return;
      }
      // Unsigned values have their own path because those above the int64 maximum do not fit
      // AsInt.
      if (v.IsUnsignedInt()) {
        out += std::to_string(v.AsUint());
        return;
      }
  }
  lang::Appendf(out, "%s", v);
}

}  // namespace

const lang::error& ErrEmptyExpression() {
  // One shared object per failure, so that callers can match it with lang::Is even after Format
  // has wrapped it.
  static const lang::error e = lang::NewError("empty expression not allowed");
  return e;
}
const lang::error& ErrArgsNotDefined() {
  static const lang::error e = lang::NewError("args not defined");
  return e;
}
const lang::error& ErrLeftBracketNotClosed() {
  static const lang::error e = lang::NewError("single '{' is not allowed");
  return e;
}
const lang::error& ErrRightBracketNotClosed() {
  static const lang::error e = lang::NewError("single '}' is not allowed");
  return e;
}

lang::Result<std::string> Format(std::string_view t, const std::map<std::string, lang::Value>& values) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      return lang::Fail(ErrRightBracketNotClosed());
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == t.size()) return lang::Fail(ErrLeftBracketNotClosed());
    // Doubled braces are tested before names, so "{{{name}}}" gives "{", then the value, then "}".
    if (t[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    size_t close = t.find('}', i + 1);
    std::string_view expr = close == std::string_view::npos ? t.substr(i + 1) : t.substr(i + 1, close - i - 1);
    // An unclosed name takes the rest of the template, so the loop ends after it.
    i = close == std::string_view::npos ? t.size() : close + 1;
    std::string name = framework::core::util::TrimSpaces(expr);
    if (name.empty()) return lang::Fail(ErrEmptyExpression());
    auto it = values.find(name);
    if (it == values.end()) return lang::Fail(lang::Errorf("%w: %s", ErrArgsNotDefined(), name));
    AppendValue(out, it->second);
  }
  return out;
}

}  // namespace quillmesh::prompts::internal::fstring
