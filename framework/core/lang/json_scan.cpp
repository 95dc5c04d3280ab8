// Go's JSON scanner (encoding/json's state machine), used to give the exact
// syntax error texts of Go's decoder whenever the fast parser rejects a text.
#include <string>
#include <vector>

#include "framework/core/lang/json_internal.h"

namespace framework::core::lang::json::internal {

namespace {

// 10000 open containers pass and the next one fails. The limit also bounds the recursion of
// SlowParser, which runs only on texts that passed this check.
constexpr size_t kMaxNestingDepth = 10000;

// Each state records what has just been read, and so which bytes may follow. For `-1.5e+3` the
// states are Neg, One, Dot, Dot0, E, ESign, E0.
enum class State : uint8_t {
  BeginValueOrEmpty,
  BeginValue,
  BeginStringOrEmpty,
  BeginString,
  EndValue,
  EndTop,
  InString,
  InStringEsc,
  InStringEscU,
  InStringEscU1,
  InStringEscU12,
  InStringEscU123,
  Neg,
  One,
  Zero,
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T, Tr, Tru,
  F, Fa, Fal, Fals,
  N, Nu, Nul,
  Error,
};

// What the innermost open container is reading. It decides which byte may follow a finished value:
// a colon after a key, a comma or the closing bracket otherwise.
enum class Parse : uint8_t { ObjectKey, ObjectValue, ArrayValue };

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// strconv.Quote of the rune with the byte's value, in single quotes (Go's quoteChar).
std::string QuoteChar(unsigned char c) {
  // The result stands in single quotes, so the single quote needs a backslash and the double quote
  // does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x7f) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // The rune U+0080..U+00FF in UTF-8.
        s += static_cast<char>(0xC0 | (c >> 6));
        // Example: byte 0xE9 becomes C3 A9. The scanner works on bytes, so a multi-byte character
        // in the text is reported by the one byte that failed, not as a whole character.
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  s += "'";
  return s;
}

// A state machine fed one byte at a time, with a stack of the open containers. Step takes the
// bytes in order until it returns false; Eof is called once after the last byte. A scanner serves
// a single text.
class Scanner {
 public:
  // Returns false on a syntax error (message in err_).
  bool Step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (IsJSONSpace(c)) return true;
        // `]` is accepted here only directly after `[`. A comma leads to BeginValue instead, so
        // `[1,]` is an error.
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case State::BeginValue: return BeginValue(c);
      case State::BeginStringOrEmpty:
        if (IsJSONSpace(c)) return true;
        if (c == '}') {
          // EndValue takes `}` only while a value is expected to have ended, so the empty object
          // is marked that way first.
          stack_.back() = Parse::ObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case State::BeginString: return BeginString(c);
      case State::EndValue: return EndValue(c);
      case State::EndTop:
        if (!IsJSONSpace(c)) return Fail(c, "after top-level value");
        return true;
      case State::InString:
        if (c == '"') {
          state_ = State::EndValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::InStringEsc;
          return true;
        }
        // Bytes from 0x80 up pass unchecked: invalid UTF-8 is no syntax error here, and SlowParser
        // later replaces it with U+FFFD.
        if (c < 0x20) return Fail(c, "in string literal");
        return true;
      case State::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::InString;
            return true;
          case 'u':
            state_ = State::InStringEscU;
            return true;
        }
        return Fail(c, "in string escape code");
      // Only the four hex digits are checked. A lone surrogate passes and is left to SlowParser.
      case State::InStringEscU: return Hex(c, State::InStringEscU1);
      case State::InStringEscU1: return Hex(c, State::InStringEscU12);
      case State::InStringEscU12: return Hex(c, State::InStringEscU123);
      case State::InStringEscU123: return Hex(c, State::InString);
      case State::Neg:
        if (c == '0') {
          state_ = State::Zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::One;
          return true;
        }
        return Fail(c, "in numeric literal");
      case State::One:
        if (c >= '0' && c <= '9') return true;
        return ZeroState(c);
      // No digit may follow a leading zero: in `01` the `1` reaches EndValue and is reported as
      // coming after the top-level value.
      case State::Zero: return ZeroState(c);
      case State::Dot:
        if (c >= '0' && c <= '9') {
          state_ = State::Dot0;
          return true;
        }
        return Fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (c >= '0' && c <= '9') return true;
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return true;
        }
        // A number has no closing byte of its own. The byte that ends it is also the next token,
        // so it goes straight to EndValue: in `[1.5]` the `]` ends the number and closes the list.
        return EndValue(c);
      case State::E:
        if (c == '+' || c == '-') {
          state_ = State::ESign;
          return true;
        }
        return ESign(c);
      case State::ESign: return ESign(c);
      case State::E0:
        if (c >= '0' && c <= '9') return true;
        return EndValue(c);
      case State::T: return Lit(c, 'r', State::Tr, "in literal true (expecting 'r')");
      case State::Tr: return Lit(c, 'u', State::Tru, "in literal true (expecting 'u')");
      case State::Tru: return Lit(c, 'e', State::EndValue, "in literal true (expecting 'e')");
      case State::F: return Lit(c, 'a', State::Fa, "in literal false (expecting 'a')");
      case State::Fa: return Lit(c, 'l', State::Fal, "in literal false (expecting 'l')");
      case State::Fal: return Lit(c, 's', State::Fals, "in literal false (expecting 's')");
      case State::Fals: return Lit(c, 'e', State::EndValue, "in literal false (expecting 'e')");
      case State::N: return Lit(c, 'u', State::Nu, "in literal null (expecting 'u')");
      case State::Nu: return Lit(c, 'l', State::Nul, "in literal null (expecting 'l')");
      case State::Nul: return Lit(c, 'l', State::EndValue, "in literal null (expecting 'l')");
      case State::Error: return false;
    }
    return false;
  }

  // Go's scanner.eof: a final blank ends a pending literal.
  bool Eof() {
    // This must come before the end_top_ test, because EndValue sets end_top_ even when it then
    // fails on the byte.
    if (state_ == State::Error) return false;
    if (end_top_) return true;
    // For `12` the blank ends the number and sets end_top_. For `[1` the list stays open and the
    // general message below is used. For `tru` the blank itself fails, and that more precise
    // message is kept.
    Step(' ');
    if (end_top_) return true;
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return false;
  }

  const std::string& err() const { return err_; }

 private:
  bool Fail(unsigned char c, std::string_view context) {
    state_ = State::Error;
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }

  bool Push(unsigned char c, Parse p, State next) {
    stack_.push_back(p);
    // The new container is already on the stack here, so the size includes it.
    if (stack_.size() > kMaxNestingDepth) return Fail(c, "exceeded max depth");
    state_ = next;
    return true;
  }

  bool BeginValue(unsigned char c) {
    if (IsJSONSpace(c)) {
      state_ = State::BeginValue;
      return true;
    }
    switch (c) {
      case '{': return Push(c, Parse::ObjectKey, State::BeginStringOrEmpty);
      case '[': return Push(c, Parse::ArrayValue, State::BeginValueOrEmpty);
      case '"': state_ = State::InString; return true;
      case '-': state_ = State::Neg; return true;
      case '0': state_ = State::Zero; return true;
      case 't': state_ = State::T; return true;
      case 'f': state_ = State::F; return true;
      case 'n': state_ = State::N; return true;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::One;
      return true;
    }
    return Fail(c, "looking for beginning of value");
  }

  bool BeginString(unsigned char c) {
    if (IsJSONSpace(c)) {
      state_ = State::BeginString;
      return true;
    }
    if (c == '"') {
      state_ = State::InString;
      return true;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  // Handles the byte after a finished value. It is also called directly from the number states, so
  // it sets the next state itself instead of relying on the current one.
  bool EndValue(unsigned char c) {
    // With nothing open, the value just ended was a root string, number or literal. Root
    // containers end in Pop.
    if (stack_.empty()) {
      state_ = State::EndTop;
      end_top_ = true;
      if (!IsJSONSpace(c)) return Fail(c, "after top-level value");
      return true;
    }
    if (IsJSONSpace(c)) {
      state_ = State::EndValue;
      return true;
    }
    switch (stack_.back()) {
      case Parse::ObjectKey:
        if (c == ':') {
          // The string just closed was a key; its value comes next.
          stack_.back() = Parse::ObjectValue;
          state_ = State::BeginValue;
          return true;
        }
        return Fail(c, "after object key");
      case Parse::ObjectValue:
        if (c == ',') {
          stack_.back() = Parse::ObjectKey;
          // Not BeginStringOrEmpty: after a comma another key is required, so `{"a":1,}` fails at
          // the brace.
          state_ = State::BeginString;
          return true;
        }
        if (c == '}') return Pop();
        return Fail(c, "after object key:value pair");
      case Parse::ArrayValue:
        if (c == ',') {
          state_ = State::BeginValue;
          return true;
        }
        if (c == ']') return Pop();
        return Fail(c, "after array element");
    }
    return false;
  }

  // The closed container is itself a finished value of the one around it. At the root the text is
  // complete at once, without waiting for another byte.
  bool Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::EndTop;
      end_top_ = true;
    } else {
      state_ = State::EndValue;
    }
    return true;
  }

  // Shared by Zero and One: what may follow the integer part, apart from further digits.
  bool ZeroState(unsigned char c) {
    if (c == '.') {
      state_ = State::Dot;
      return true;
    }
    if (c == 'e' || c == 'E') {
      state_ = State::E;
      return true;
    }
    return EndValue(c);
  }

  bool ESign(unsigned char c) {
    if (c >= '0' && c <= '9') {
      state_ = State::E0;
      return true;
    }
    return Fail(c, "in exponent of numeric literal");
  }

  bool Hex(unsigned char c, State next) {
    if (IsHex(c)) {
      state_ = next;
      return true;
    }
    return Fail(c, "in \\u hexadecimal character escape");
  }

  bool Lit(unsigned char c, char want, State next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) {
      state_ = next;
      return true;
    }
    return Fail(c, context);
  }

  // Leading white space is allowed, but a byte order mark is not: its first byte, 0xEF, fails as
  // the beginning of a value.
  State state_ = State::BeginValue;
  bool end_top_ = false;
  std::vector<Parse> stack_;
  std::string err_;
};

}  // namespace

// Returns nullptr for a valid text, else the error at the first offending byte. SlowParser does
// not check the syntax again, so it must run only after this has succeeded on the same text.
error SyntaxCheck(std::string_view text) {
  Scanner s;
  for (unsigned char c : text) {
    if (!s.Step(c)) return NewError(s.err());
  }
  if (!s.Eof()) return NewError(s.err());
  return nullptr;
}

}  // namespace framework::core::lang::json::internal
