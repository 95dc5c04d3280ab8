/*
 * Compiles RE2 patterns into copyable Regexp values and describes that type to the record layer as
 * a string. Compile either fills in both the pattern text and the shared program or returns an
 * error in Go's wording. MatchString uses the program, while the TypeInfo callbacks print the
 * pattern and go back through Compile when a text is read in.
 */
#include "framework/lib/cfgtree/regexp.h"

#include <re2/re2.h>

#include "framework/core/lang/format.h"
#include "framework/core/lang/record.h"

namespace framework::lib::cfgtree {

namespace {

// Go's regexp/syntax error codes for RE2's.
std::string_view errorCodeText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    // Catches RE2's internal error and any code without a case above.
    default:
      return "regexp/syntax: internal error";
  }
}

}  // namespace

lang::Result<Regexp> Regexp::Compile(std::string_view pattern) {
  re2::RE2::Options o;
  // RE2 logs failed patterns by default; here the caller gets the failure as an error instead.
  o.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) {
    // error_arg is the offending piece of the pattern, such as "(a" for an unclosed group.
    return lang::Fail(lang::NewError(
        lang::Sprintf("error parsing regexp: %s: `%s`", errorCodeText(re->error_code()), re->error_arg())));
  }
  Regexp r;
  r.pattern_ = std::string(pattern);
  r.re_ = std::move(re);
  return r;
}

bool Regexp::MatchString(std::string_view text) const {
  // A default-constructed Regexp has no program; it matches everything, as an empty pattern would.
  if (!re_) return true;
  // PartialMatch is unanchored, so "a+" matches "baab"; a whole-text match needs ^ and $ in the
  // pattern.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace framework::lib::cfgtree

namespace framework::core::lang {

const TypeInfo& TypeTraits<framework::lib::cfgtree::Regexp, void>::Get() {
  using framework::lib::cfgtree::Regexp;
  // Built once, on the first call; initialisation of a function-local static is thread-safe, and
  // the returned reference stays valid afterwards.
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::String;
    t.go_type = "regexp.Regexp";
    t.to_value = [](const void* o) -> Value { return Value(static_cast<const Regexp*>(o)->String()); };
    t.from_value = [](void* o, const Value& v) -> error {
      // Null is accepted and leaves the target's current pattern as it was.
      if (v.IsNull()) return nullptr;
      std::string text;
      if (error err = TypeOf<std::string>().from_value(&text, v)) return err;
      // Compiled into a local first, so a bad pattern returns its error without touching the
      // target.
      auto re = Regexp::Compile(text);
      if (!re) return re.error();
      *static_cast<Regexp*>(o) = std::move(*re);
      return nullptr;
    };
    t.is_zero = [](const void* o) -> bool { return static_cast<const Regexp*>(o)->String().empty(); };
    t.is_empty = [](const void*) -> bool { return false; };  // a struct in Go: never empty
    t.to_string = [](const void* o) -> std::string { return static_cast<const Regexp*>(o)->String(); };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang
