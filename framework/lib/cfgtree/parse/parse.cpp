/*
 * Reads a text into a typed value by recursive descent. ValueWithConfig checks the flags and hands
 * the text to a flagParser, whose methods share one shrinking view, input_: each takes what it
 * reads off the front and leaves the next separator to its caller. parse collects the top-level
 * values, and parseValue picks a list, dictionary, quoted string or primitive by the first
 * character and the flags. Lists and dictionaries call parseValue again for their items. Failures
 * travel up as plain reason strings, and ValueWithConfig adds the input text to them at the end.
 */
#include "framework/lib/cfgtree/parse/parse.h"

#include <expected>
#include <string>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/utf8.h"
#include "framework/lib/cfgtree/parse/number.h"

namespace framework::lib::cfgtree::parse {

namespace {

using Parsed = std::expected<lang::Value, std::string>;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a double-quoted literal (quotes included) with the escapes of
// double-quoted string literals. Fails on a bad escape or a raw line break.
std::expected<std::string, std::string> UnquoteDouble(std::string_view q) {
  const std::string kSyntax = "invalid syntax";
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::unexpected(kSyntax);
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char c = s[0];
    // A bare quote can still turn up inside, because parseStringDQuote looks no further back than
    // the byte before a quote: in "a\\" b" the middle quote is taken as escaped there and is
    // refused here.
    if (c == '"' || c == '\n') return std::unexpected(kSyntax);
    // Valid multi-byte characters are copied whole. An invalid byte is replaced by U+FFFD and
    // skipped singly, so reading resumes at the next byte.
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t n = lang::ValidRuneWidth(s);
      if (n == 0) {
        framework::core::lang::AppendRune(out, 0xFFFD);
        s.remove_prefix(1);
      } else {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      }
      continue;
    }
    if (c != '\\') {
      out += c;
      s.remove_prefix(1);
      continue;
    }
    // A lone backslash at the end has no escape letter to read.
    if (s.size() < 2) return std::unexpected(kSyntax);
    char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        if (s.size() < n) return std::unexpected(kSyntax);
        uint32_t v = 0;
        for (size_t i = 0; i < n; i++) {
          int d = HexDigit(s[i]);
          if (d < 0) return std::unexpected(kSyntax);
          v = (v << 4) | static_cast<uint32_t>(d);
        }
        s.remove_prefix(n);
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          // Surrogate halves and values past the last Unicode code point are not characters.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::unexpected(kSyntax);
          framework::core::lang::AppendRune(out, v);
        }
        break;
      }
      // Octal escapes need exactly three digits. For \101, v goes 1, 8, 65, which is 'A'.
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        if (s.size() < 2) return std::unexpected(kSyntax);
        for (size_t i = 0; i < 2; i++) {
          if (s[i] < '0' || s[i] > '7') return std::unexpected(kSyntax);
          v = (v << 3) | static_cast<uint32_t>(s[i] - '0');
        }
        // Three octal digits reach 511, but one byte holds 255 at most, so \400 is refused.
        if (v > 255) return std::unexpected(kSyntax);
        s.remove_prefix(2);
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::unexpected(kSyntax);
    }
  }
  return out;
}

// parseBoolValue: the boolean words of typed text.
bool parseBoolValue(std::string_view s, bool& out) {
  if (s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE" || s == "on" || s == "ON") {
    out = true;
    return true;
  }
  if (s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE" || s == "off" || s == "OFF") {
    out = false;
    return true;
  }
  return false;
}

// The working state of one call: the remaining input and the flags.
class flagParser {
 public:
  flagParser(std::string_view input, const Config& cfg) : input_(input), cfg_(cfg) {}

  static lang::error validateConfig(const Config& cfg) {
    // Lists can stand alone, but dictionaries need Array as well.
    if (cfg.Object && !cfg.Array) return lang::NewError("cfg.Array cannot be disabled when cfg.Object is enabled");
    return nullptr;
  }

  Parsed parse() {
    // With an empty stop set, a top-level primitive runs to the end of the text, commas included.
    const std::string_view stop = cfg_.IgnoreCommas ? std::string_view() : std::string_view(",");
    auto first = parseValue(stop);
    if (!first) return first;
    lang::List values;
    values.push_back(std::move(*first));
    for (;;) {
      if (cfg_.TrimSpace) ignoreWhitespace();
      if (input_.empty()) break;
      // Applies under IgnoreCommas too: a quoted or bracketed value ends at its own closing mark,
      // and whatever follows must begin with a comma.
      if (auto err = expectChar(',', "expected ','"); !err.empty()) return std::unexpected(err);
      // After a trailing comma the input is empty and parseValue answers null, so "a," gives a
      // list of "a" and null.
      auto next = parseValue(stop);
      if (!next) return next;
      values.push_back(std::move(*next));
    }
    // A single value is returned bare, not as a list of one.
    if (values.size() == 1) return std::move(values[0]);
    return lang::Value(std::move(values));
  }

 private:
  // stop lists the characters that end a primitive here; quoted and bracketed values ignore it. An
  // opening mark whose flag is off is ordinary text, so "[1,2]" can become a string.
  Parsed parseValue(std::string_view stop) {
    if (cfg_.TrimSpace) ignoreWhitespace();
    if (input_.empty()) return lang::Value();
    switch (input_[0]) {
      case '"':
        if (cfg_.StringDQuote) return parseStringDQuote();
        break;
      case '\'':
        if (cfg_.StringSQuote) return parseStringSQuote();
        break;
      case '[':
        if (cfg_.Array) return parseArray();
        break;
      case '{':
        if (cfg_.Object) return parseObj();
        break;
      default:
        break;
    }
    return parsePrimitive(stop);
  }

  void ignoreWhitespace() { input_ = lang::TrimLeftSpace(input_); }

  Parsed parseArray() {
    input_.remove_prefix(1);  // '['
    lang::List values;
    for (;;) {
      // White space before an item is skipped whatever TrimSpace says. Checking for ']' at the top
      // of the loop allows both "[]" and a trailing comma, as in "[1,]".
      ignoreWhitespace();
      if (input_.empty()) return std::unexpected(std::string("array closing ']' missing"));
      if (input_[0] == ']') {
        input_.remove_prefix(1);
        break;
      }
      auto v = parseValue(",]");
      if (!v) return v;
      values.push_back(std::move(*v));
      // Matters after a quoted or nested item. A primitive runs up to the stop character, so in
      // "[1 , 2]" the first item keeps its blank and becomes the string "1 ".
      ignoreWhitespace();
      if (input_.empty()) return std::unexpected(std::string("array closing ']' missing"));
      char c = input_[0];
      input_.remove_prefix(1);
      if (c == ',') continue;
      if (c == ']') break;
      return std::unexpected(std::string("array expected ',' or ']'"));
    }
    if (values.empty()) return lang::Value();
    return lang::Value(std::move(values));
  }

  Parsed parseObj() {
    input_.remove_prefix(1);  // '{'
    lang::Map dict;
    for (;;) {
      ignoreWhitespace();
      if (!input_.empty() && input_[0] == '}') {
        input_.remove_prefix(1);
        break;
      }
      auto key = parseKey();
      if (!key) return std::unexpected(key.error());
      ignoreWhitespace();
      if (auto err = expectChar(':', "expected ':'"); !err.empty()) return std::unexpected(err);
      if (input_.empty()) return std::unexpected(std::string("dictionary expected ',' or '}'"));
      // Nothing is skipped between the colon and the value, so without TrimSpace "{a: 1}" stores
      // the string " 1".
      auto v = parseValue(",}");
      if (!v) return v;
      // A repeated key overwrites the earlier value.
      dict[*key] = std::move(*v);
      if (input_.empty()) return std::unexpected(std::string("dictionary expected ',' or '}'"));
      // Unlike in a list, the separator must follow the value directly, so "{a:'x' }" fails on the
      // blank.
      char c = input_[0];
      input_.remove_prefix(1);
      if (c == ',') continue;
      if (c == '}') break;
      return std::unexpected(std::string("dictionary expected ',' or '}'"));
    }
    if (dict.empty()) return lang::Value();
    return lang::Value(std::move(dict));
  }

  std::expected<std::string, std::string> parseKey() {
    if (input_.empty()) return std::unexpected(std::string("expected key"));
    // Quotes around keys are honoured whatever the two string flags say.
    if (input_[0] == '"' || input_[0] == '\'') {
      auto v = input_[0] == '"' ? parseStringDQuote() : parseStringSQuote();
      if (!v) return std::unexpected(v.error());
      return v->AsString();
    }
    return parseNonQuotedString(':');
  }

  Parsed parseStringDQuote() {
    std::string_view in = input_.substr(1);
    size_t offset = 0;
    for (;;) {
      size_t idx = in.find('"', offset);
      if (idx == std::string_view::npos) return std::unexpected(std::string("Missing \" to close string "));
      // idx counts from after the opening quote, so the whole literal is offset + 2 long: for "ab"
      // the closing quote has idx 2 and the literal 4 characters.
      if (idx == 0 || in[idx - 1] != '\\') {
        offset = idx;
        break;
      }
      offset = idx + 1;
    }
    std::string_view quoted = input_.substr(0, offset + 2);
    input_.remove_prefix(offset + 2);
    auto text = UnquoteDouble(quoted);
    if (!text) return std::unexpected(text.error());
    return lang::Value(std::move(*text));
  }

  Parsed parseStringSQuote() {
    std::string_view in = input_.substr(1);
    size_t idx = in.find('\'');
    if (idx == std::string_view::npos) return std::unexpected(std::string("missing ' to close string"));
    std::string text(in.substr(0, idx));
    input_ = in.substr(idx + 1);
    return lang::Value(std::move(text));
  }

  // Unquoted text up to the first `stop` character (which stays in the input).
  std::string parseNonQuotedString(char stop) {
    // If stop is absent, the rest of the input is taken. For "{a}" the key swallows "a}", and
    // parseObj then reports the missing colon.
    size_t idx = input_.find(stop);
    std::string_view text = input_.substr(0, idx);
    input_.remove_prefix(text.size());
    if (cfg_.TrimSpace) text = lang::TrimSpace(text);
    return std::string(text);
  }

  Parsed parsePrimitive(std::string_view stop) {
    size_t idx = stop.empty() ? std::string_view::npos : input_.find_first_of(stop);
    // A stop character at the front means an empty item, as in ",a" or "{a:}".
    if (idx == 0) return std::unexpected(lang::Sprintf("unexpected '%v'", std::string(1, input_[0])));
    std::string_view raw = input_.substr(0, idx);
    input_.remove_prefix(raw.size());
    if (cfg_.TrimSpace) raw = lang::TrimSpace(raw);
    if (raw == "null") return lang::Value();
    bool b = false;
    if (parseBoolValue(raw, b)) return lang::Value(b);
    // The order decides the kind. "5" is unsigned; "-5" and "+5" fail there on the sign and become
    // signed; "09" is no valid octal number and falls through to float 9, as do integers too large
    // for 64 bits. What nothing accepts stays a string.
    if (auto u = ParseUint(raw)) return lang::Value::Uint64(*u);
    if (auto i = ParseInt(raw)) return lang::Value::Int64(*i);
    if (auto f = ParseFloat(raw)) return lang::Value(*f);
    return lang::Value(std::string(raw));
  }

  // Consumes `c` or answers `message`; an empty answer means success.
  std::string expectChar(char c, std::string_view message) {
    if (input_.empty() || input_[0] != c) return std::string(message);
    input_.remove_prefix(1);
    return {};
  }

  // Views the caller's text without owning it, so that text must outlive the parser.
  std::string_view input_;
  Config cfg_;
};

}  // namespace

lang::Result<lang::Value> ValueWithConfig(std::string_view text, const Config& cfg) {
  // Kept from before trimming so that errors quote the text as the caller passed it.
  const std::string_view original = text;
  if (cfg.TrimSpace) text = lang::TrimSpace(text);
  if (lang::error err = flagParser::validateConfig(cfg)) return lang::Fail(err);
  flagParser p(text, cfg);
  auto v = p.parse();
  if (!v) return lang::Fail(lang::NewError(lang::Sprintf("%v when parsing '%v'", v.error(), original)));
  return std::move(*v);
}

}  // namespace framework::lib::cfgtree::parse
