// The lexer and parser of the template syntax (Go's text/template grammar).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/utf8.h"
#include "framework/lib/texttemplate/tree.h"

namespace framework::lib::texttemplate::internal {

namespace {

// Changing these two constants is not enough to change the delimiters: the trim checks below spell
// out the braces and count two, three or four bytes.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
// Nested parentheses and control structures beyond this are refused, so a
// hostile template cannot exhaust the stack of the parser or the executor.
constexpr int kMaxDepth = 1000;

// Space is a token of its own inside actions because it separates arguments: `.a .b` is two
// operands, `.a.b` a single one. The text of a Field includes its dot and that of a Variable its
// dollar sign.
enum class Tok {
  Text, LeftDelim, RightDelim, Space, Pipe, LParen, RParen, Declare, Assign, Comma,
  String, RawString, Char, Number, Bool, Nil, Dot, Field, Variable, Identifier,
  If, Else, End, Range, With, Eof,
};

// `text` is a view into the lexer's input and `pos` its byte offset there, so the input must
// outlive the tokens.
struct Token {
  Tok type;
  size_t pos;
  std::string_view text;
};

// The wording for "unexpected ..." messages. Eof has no text and a space would be invisible, so
// these kinds get a name; most others show their source text.
std::string_view TokName(const Token& t) {
  switch (t.type) {
    case Tok::Eof: return "EOF";
    case Tok::RightDelim: return "right delim";
    case Tok::LeftDelim: return "left delim";
    case Tok::Space: return "space";
    default: return t.text;
  }
}

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `i` must lie inside `s`. `width` is set even when the answer is false, and callers advance by
// it: 1 for ASCII, 2 for "é".
bool IsAlnumAt(std::string_view s, size_t i, size_t* width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *width = 1;
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  size_t w = 1;
  char32_t r = lang::DecodeRune(s.substr(i), w);
  *width = w;
  // Non-ASCII letters and digits; U+FFFD stands for invalid bytes.
  return w > 1 && r != 0xFFFD && !lang::IsSpace(r);
}

// Thrown by both the lexer and the parser to leave any depth of recursion at once; ParseTree
// catches it and turns `pos` into a line number.
struct ParseFailure {
  size_t pos;
  std::string message;
};

int LineOf(std::string_view text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n'));
}

// Splits the complete input into tokens before any parsing. LexText handles the plain text and
// enters LexComment or LexInsideAction at each opening delimiter; each of them leaves `pos_` at
// the first unread byte. Run moves the tokens out, so a lexer serves for one run.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> Run() {
    while (LexText()) {
    }
    // The parser relies on this last token: its Next stops there instead of running off the
    // vector.
    tokens_.push_back({Tok::Eof, in_.size(), {}});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void Fail(size_t pos, std::string message) { throw ParseFailure{pos, std::move(message)}; }

  // The marker is four bytes, a space and `-}}`. The space is required; without it the dash is
  // lexed as the start of a number. The length test comes first because it guards the index.
  bool AtRightTrim(size_t p) const {
    return p + 4 <= in_.size() && IsSpaceChar(in_[p]) && in_.substr(p + 1, 3) == "-}}";
  }

  // Text up to the next action; false at the end of the input.
  bool LexText() {
    size_t start = pos_;
    size_t open = in_.find(kLeftDelim, pos_);
    if (open == std::string_view::npos) {
      if (start < in_.size()) tokens_.push_back({Tok::Text, start, in_.substr(start)});
      pos_ = in_.size();
      return false;
    }
    // The space after the dash tells a trim marker from a sign: `{{- 3}}` trims the text before
    // it, `{{-3}}` is the number -3.
    bool left_trim = in_.size() > open + 3 && in_[open + 2] == '-' && IsSpaceChar(in_[open + 3]);
    size_t text_end = open;
    if (left_trim) {
      while (text_end > start && IsSpaceChar(in_[text_end - 1])) --text_end;
    }
    // Text that trimming has emptied yields no token.
    if (text_end > start) tokens_.push_back({Tok::Text, start, in_.substr(start, text_end - start)});
    // The marker adds two bytes, dash and space. The size test above makes sure they exist, so
    // `pos_` is at most the input size and the substr calls that follow stay valid.
    pos_ = open + kLeftDelim.size() + (left_trim ? 2 : 0);
    if (in_.substr(pos_, 2) == "/*") {
      LexComment(open);
      return true;
    }
    tokens_.push_back({Tok::LeftDelim, open, in_.substr(open, 2)});
    LexInsideAction(open);
    return true;
  }

  void SkipTrimmedSpace() {
    while (pos_ < in_.size() && IsSpaceChar(in_[pos_])) ++pos_;
  }

  void LexComment(size_t open) {
    size_t close = in_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) Fail(open, "unclosed comment");
    pos_ = close + 2;
    if (AtRightTrim(pos_)) {
      pos_ += 4;
      SkipTrimmedSpace();
    } else if (in_.substr(pos_, 2) == kRightDelim) {
      pos_ += 2;
    } else {
      Fail(open, "comment ends before closing delimiter");
    }
  }

  // Reads one action including its right delimiter. `paren_depth` merely balances the parentheses;
  // what they enclose is checked by the parser.
  void LexInsideAction(size_t open) {
    int paren_depth = 0;
    for (;;) {
      // Tested before the space branch because the marker itself begins with a space, which would
      // otherwise be consumed as a separator.
      if (AtRightTrim(pos_)) {
        if (paren_depth) Fail(pos_, "unclosed left paren");
        tokens_.push_back({Tok::RightDelim, pos_, in_.substr(pos_, 4)});
        pos_ += 4;
        SkipTrimmedSpace();
        return;
      }
      if (in_.substr(pos_, 2) == kRightDelim) {
        if (paren_depth) Fail(pos_, "unclosed left paren");
        tokens_.push_back({Tok::RightDelim, pos_, in_.substr(pos_, 2)});
        pos_ += 2;
        return;
      }
      // Reached with `pos_` equal to the size at most, where the substr above gives an empty view.
      // The error carries `open`, so it names the line on which the action began.
      if (pos_ >= in_.size()) Fail(open, "unclosed action");
      char c = in_[pos_];
      size_t start = pos_;
      // In `{{.x  -}}` the run takes both spaces and gives the last one back. A one-byte Space
      // token is emitted, and the next pass finds the marker.
      if (IsSpaceChar(c)) {
        while (pos_ < in_.size() && IsSpaceChar(in_[pos_])) ++pos_;
        // Leave the last space to a trim marker that follows.
        if (pos_ > start && AtRightTrim(pos_ - 1)) --pos_;
        if (pos_ > start) tokens_.push_back({Tok::Space, start, in_.substr(start, pos_ - start)});
        continue;
      }
      switch (c) {
        case '=': Emit(Tok::Assign, start, 1); continue;
        case ':':
          if (in_.substr(pos_, 2) != ":=") Fail(pos_, "expected :=");
          Emit(Tok::Declare, start, 2);
          continue;
        case '|': Emit(Tok::Pipe, start, 1); continue;
        case ',': Emit(Tok::Comma, start, 1); continue;
        case '(': ++paren_depth; Emit(Tok::LParen, start, 1); continue;
        case ')':
          if (--paren_depth < 0) Fail(pos_, "unexpected right paren");
          Emit(Tok::RParen, start, 1);
          continue;
        case '"': LexQuote(start); continue;
        case '`': LexRawQuote(start); continue;
        case '\'': LexChar(start); continue;
        case '$': LexFieldOrVariable(Tok::Variable); continue;
        case '.':
          // `.5` is a number, while `.name` is a field and a single `.` the current value.
          if (pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') {
            LexNumber();
          } else {
            LexFieldOrVariable(Tok::Field);
          }
          continue;
        default: break;
      }
      // A sign can just begin a number, since actions have no infix operators. `-x` therefore ends
      // in "bad number syntax".
      if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
        LexNumber();
        continue;
      }
      size_t w = 1;
      if (IsAlnumAt(in_, pos_, &w)) {
        LexIdentifier();
        continue;
      }
      size_t rw = 1;
      char32_t r = lang::DecodeRune(in_.substr(pos_), rw);
      Fail(pos_, lang::Sprintf("unrecognized character in action: %U", lang::Value::Int32(static_cast<int32_t>(r))));
    }
  }

  void Emit(Tok t, size_t start, size_t n) {
    tokens_.push_back({t, start, in_.substr(start, n)});
    pos_ = start + n;
  }

  // What may directly follow a word, field or variable. The dot lets `$x.y` split into two tokens
  // and the colon allows `$x:=1`. An equals sign is not in the set, so `$x=1` is a bad character
  // and needs a space.
  bool AtTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (IsSpaceChar(c)) return true;
    switch (c) {
      case '.': case ',': case '|': case ':': case ')': case '(': return true;
      default: break;
    }
    return in_.substr(pos_, 2) == kRightDelim;
  }

  void FailBadCharacter() {
    size_t w = 1;
    char32_t r = lang::DecodeRune(in_.substr(pos_), w);
    Fail(pos_, lang::Sprintf("bad character %#U", lang::Value::Int32(static_cast<int32_t>(r))));
  }

  void LexAlnumRun() {
    size_t w = 1;
    while (pos_ < in_.size() && IsAlnumAt(in_, pos_, &w)) pos_ += w;
  }

  // Both kinds share one scan from the leading sign. `$x.y` gives the Variable `$x` and then, on
  // the next pass, the Field `.y`; the parser joins them.
  void LexFieldOrVariable(Tok kind) {
    size_t start = pos_;
    ++pos_;  // '.' or '$'
    if (AtTerminator()) {
      // A dot by itself changes kind to Dot, but a dollar sign by itself stays a Variable named
      // `$`, which the parser has declared from the start.
      tokens_.push_back({kind == Tok::Field ? Tok::Dot : Tok::Variable, start, in_.substr(start, 1)});
      return;
    }
    LexAlnumRun();
    if (!AtTerminator()) FailBadCharacter();
    tokens_.push_back({kind, start, in_.substr(start, pos_ - start)});
  }

  // Keywords are compared after the whole word has been read, so `iffy` remains an identifier.
  // Whether a function of that name exists is left to Term.
  void LexIdentifier() {
    size_t start = pos_;
    LexAlnumRun();
    if (!AtTerminator()) FailBadCharacter();
    std::string_view word = in_.substr(start, pos_ - start);
    Tok t = Tok::Identifier;
    if (word == "if") t = Tok::If;
    else if (word == "else") t = Tok::Else;
    else if (word == "end") t = Tok::End;
    else if (word == "range") t = Tok::Range;
    else if (word == "with") t = Tok::With;
    else if (word == "nil") t = Tok::Nil;
    else if (word == "true" || word == "false") t = Tok::Bool;
    tokens_.push_back({t, start, word});
  }

  // Finds the end of the literal and nothing more; Unquote judges the escapes later. Each
  // backslash takes the next byte with it, so `\"` does not end the string. The token keeps both
  // quotes, which Unquote counts on.
  void LexQuote(size_t start) {
    ++pos_;
    for (;;) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') Fail(start, "unterminated quoted string");
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') Fail(start, "unterminated quoted string");
        ++pos_;
      } else if (c == '"') {
        break;
      }
    }
    tokens_.push_back({Tok::String, start, in_.substr(start, pos_ - start)});
  }

  // Raw strings have no escapes and may span lines, so the next backquote ends them.
  void LexRawQuote(size_t start) {
    size_t close = in_.find('`', pos_ + 1);
    if (close == std::string_view::npos) Fail(start, "unterminated raw quoted string");
    pos_ = close + 1;
    tokens_.push_back({Tok::RawString, start, in_.substr(start, pos_ - start)});
  }

  // Scans like LexQuote, so `'ab'` passes here; Term checks that there is exactly one character.
  void LexChar(size_t start) {
    ++pos_;
    for (;;) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') Fail(start, "unterminated character constant");
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') Fail(start, "unterminated character constant");
        ++pos_;
      } else if (c == '\'') {
        break;
      }
    }
    tokens_.push_back({Tok::Char, start, in_.substr(start, pos_ - start)});
  }

  // Finds the extent of a number leniently and leaves its value to ParseNumber. `0x` alone, for
  // example, becomes a token here and is refused there.
  void LexNumber() {
    size_t start = pos_;
    auto digits = [&](std::string_view set) {
      while (pos_ < in_.size() && (set.find(in_[pos_]) != std::string_view::npos || in_[pos_] == '_')) ++pos_;
    };
    if (in_[pos_] == '+' || in_[pos_] == '-') ++pos_;
    std::string_view set = "0123456789";
    bool hex = false;
    if (in_.substr(pos_, 1) == "0" && pos_ + 1 < in_.size()) {
      char p = in_[pos_ + 1];
      if (p == 'x' || p == 'X') { pos_ += 2; set = "0123456789abcdefABCDEF"; hex = true; }
      else if (p == 'o' || p == 'O') { pos_ += 2; set = "01234567"; }
      else if (p == 'b' || p == 'B') { pos_ += 2; set = "01"; }
    }
    digits(set);
    // Hexadecimal numbers take neither a fraction nor an exponent: `e` is already one of their
    // digits.
    if (!hex && pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      digits(set);
    }
    if (!hex && pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      digits("0123456789");
    }
    size_t w = 1;
    // A letter attached to a number, as in `3x`, is an error and not two tokens; the run is read
    // on so that the message can quote all of it.
    if (pos_ < in_.size() && IsAlnumAt(in_, pos_, &w)) {
      ++pos_;
      LexAlnumRun();
      Fail(start, lang::Sprintf("bad number syntax: %q", in_.substr(start, pos_ - start)));
    }
    tokens_.push_back({Tok::Number, start, in_.substr(start, pos_ - start)});
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<Token> tokens_;
};

// Go's strconv.Unquote of a double-quoted or single-quoted literal.
bool Unquote(std::string_view lit, std::string& out) {
  // `lit` comes with both quotes, so it has at least two bytes. On false, `out` may hold the part
  // decoded so far.
  char quote = lit.front();
  std::string_view s = lit.substr(1, lit.size() - 2);
  out.clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == quote && quote == '"') return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i++];
    // Reads exactly `n` digits and advances `i` through the capture; too few digits or another
    // character fail.
    auto hex = [&](int n, char32_t& r) {
      r = 0;
      for (int k = 0; k < n; ++k) {
        if (i >= s.size()) return false;
        char h = s[i++];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) return false;
        r = r * 16 + static_cast<char32_t>(d);
      }
      return true;
    };
    char32_t r = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      // Each kind of literal may escape its own quote but not the other: `"\'"` and `'\"'` are
      // refused.
      case '"':
        if (quote != '"') return false;
        out += '"';
        break;
      case '\'':
        if (quote != '\'') return false;
        out += '\'';
        break;
      case 'x':
        if (!hex(2, r)) return false;
        out += static_cast<char>(r);
        break;
      case 'u':
        // Surrogates are not characters and have no UTF-8 encoding.
        if (!hex(4, r) || (r >= 0xD800 && r <= 0xDFFF)) return false;
        lang::AppendRune(out, r);
        break;
      case 'U':
        if (!hex(8, r) || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
        lang::AppendRune(out, r);
        break;
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape has exactly three digits and must fit a byte: `\101` goes 1, 8, 65 and
          // gives "A", `\400` comes to 256 and is refused.
          int v = e - '0';
          for (int k = 0; k < 2; ++k) {
            if (i >= s.size() || s[i] < '0' || s[i] > '7') return false;
            v = v * 8 + (s[i++] - '0');
          }
          if (v > 255) return false;
          out += static_cast<char>(v);
          break;
        }
        return false;
    }
  }
  return true;
}

// The value of a number literal: an int unless it has a fraction or an
// exponent (then a float64); too large for int64 gives a uint64.
bool ParseNumber(std::string_view text, lang::Value& out) {
  std::string t;
  for (char c : text) {
    if (c != '_') t += c;
  }
  // Underscores inside are ignored, so 1_000 is 1000, but one at either end is refused. Testing
  // `t` first also keeps front and back from being called on an empty view.
  if (t.empty() || text.front() == '_' || text.back() == '_') return false;
  std::string body = t;
  bool neg = false;
  // The sign is removed so that the prefix tests can look at the first digit; the float branch
  // still parses `t` with its sign.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  if (body.empty()) return false;
  bool is_hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // Hexadecimal is excluded because `e` is a digit there: 0x1e is the integer 30.
  if (!is_hex && body.find_first_of(".eE") != std::string::npos) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The whole text must have been used, and a value out of range such as 1e999 is refused
    // instead of becoming infinity.
    if (end != t.c_str() + t.size() || errno == ERANGE) return false;
    out = lang::Value(d);
    return true;
  }
  int base = 10;
  std::string digits = body;
  // A leading zero without a letter means octal: 010 is 8, and 08 fails because strtoull stops at
  // the 8. A single 0 stays decimal.
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X') { base = 16; digits = body.substr(2); }
    else if (p == 'o' || p == 'O') { base = 8; digits = body.substr(2); }
    else if (p == 'b' || p == 'B') { base = 2; digits = body.substr(2); }
    else { base = 8; digits = body.substr(1); }
  }
  if (digits.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (end != digits.c_str() + digits.size() || errno == ERANGE) return false;
  if (neg) {
    // The magnitude of the smallest int64 is one more than that of the largest, so
    // 9223372036854775808 is accepted here. Negating in unsigned arithmetic avoids signed
    // overflow: for 5, 0 - u wraps to 2^64 - 5, which converts to -5.
    if (u > 9223372036854775808ULL) return false;
    out = lang::Value::Int(static_cast<int64_t>(0 - u));
  } else if (u > 9223372036854775807ULL) {
    // Starts at 9223372036854775808; values beyond 64 bits have already been refused through
    // ERANGE.
    out = lang::Value::Uint64(u);
  } else {
    out = lang::Value::Int(static_cast<int64_t>(u));
  }
  return true;
}

// A recursive descent over the finished tokens. ItemList collects text and actions, and Control
// reads a branch and calls ItemList for its bodies. Pipeline is made of Commands, a Command of
// Operands, and Term re-enters Pipeline for parentheses. Nodes hold views into `tree_.text`, so
// that string must not change once parsing has begun. A failure leaves by exception, and the
// parser is then discarded.
class Parser {
 public:
  Parser(Tree& tree, std::vector<Token> tokens, const FuncMap& funcs)
      : tree_(tree), tokens_(std::move(tokens)), funcs_(funcs) {
    // `$` is the data given to the template, so it counts as declared everywhere.
    vars_.push_back("$");
  }

  std::unique_ptr<ListNode> Parse() {
    auto root = std::make_unique<ListNode>();
    for (;;) {
      // At the top level the end of the input is the one proper ending; an {{end}} or any form of
      // {{else}} here has no open structure to belong to.
      Ending end = ItemList(*root);
      if (end.kind == Ending::Eof) return root;
      Fail(end.pos, end.kind == Ending::End ? "unexpected {{end}}" : "unexpected {{else}}");
    }
  }

 private:
  // Tells the caller of ItemList what stopped it, with `pos` at the opening delimiter. For ElseIf
  // and ElseWith the keyword has been read but its pipeline has not; for End and Else the right
  // delimiter has been read too.
  struct Ending {
    enum Kind { Eof, End, Else, ElseIf, ElseWith } kind;
    size_t pos;
  };

  [[noreturn]] void Fail(size_t pos, std::string message) { throw ParseFailure{pos, std::move(message)}; }
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    Fail(t.pos, lang::Sprintf("unexpected %s in %s", std::string(TokName(t)), context));
  }

  // Stays on the final Eof, so Peek remains valid. The references returned keep their value across
  // later calls because `tokens_` is not modified after construction.
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  const Token& Peek() const { return tokens_[pos_]; }
  // Takes back one token. After NextNonSpace that is the token returned, and the spaces before it
  // stay skipped.
  void Backup() { --pos_; }
  const Token& NextNonSpace() {
    while (Peek().type == Tok::Space) ++pos_;
    return Next();
  }
  const Token& PeekNonSpace() {
    while (Peek().type == Tok::Space) ++pos_;
    return Peek();
  }

  // Control structures and parentheses count towards the same limit; each successful Enter is
  // matched by a Leave.
  void Enter(size_t pos) {
    if (++depth_ > kMaxDepth) Fail(pos, "template nesting too deep");
  }
  void Leave() { --depth_; }

  // The tokens were cut from this same string, so their offsets can be used directly.
  void SetText(Node& n, size_t start, size_t end) {
    n.pos = start;
    n.text = std::string_view(tree_.text).substr(start, end - start);
  }
  // The end of the last token consumed, so at least one must have been read.
  size_t EndOfPrevious() const { return tokens_[pos_ - 1].pos + tokens_[pos_ - 1].text.size(); }

  // Nodes until {{end}}, {{else}} or the end of the input.
  Ending ItemList(ListNode& list) {
    for (;;) {
      const Token& t = Next();
      if (t.type == Tok::Eof) return {Ending::Eof, t.pos};
      if (t.type == Tok::Text) {
        auto n = std::make_unique<TextNode>();
        n->value = std::string(t.text);
        SetText(*n, t.pos, t.pos + t.text.size());
        list.nodes.push_back(std::move(n));
        continue;
      }
      // LeftDelim
      size_t open = t.pos;
      const Token& k = NextNonSpace();
      switch (k.type) {
        case Tok::End: {
          Expect(Tok::RightDelim, "end");
          return {Ending::End, open};
        }
        case Tok::Else: {
          const Token& after = PeekNonSpace();
          // The second keyword is consumed here because Control expects its keyword to have been
          // read.
          if (after.type == Tok::If) {
            Next();
            return {Ending::ElseIf, open};
          }
          if (after.type == Tok::With) {
            Next();
            return {Ending::ElseWith, open};
          }
          Expect(Tok::RightDelim, "else");
          return {Ending::Else, open};
        }
        case Tok::If: list.nodes.push_back(Control(NodeType::If, open)); continue;
        case Tok::Range: list.nodes.push_back(Control(NodeType::Range, open)); continue;
        case Tok::With: list.nodes.push_back(Control(NodeType::With, open)); continue;
        default: {
          // The token just read begins the pipeline, so it is given back. An empty `{{}}` comes
          // this way too and fails in Pipeline with "missing value for command".
          Backup();
          auto a = std::make_unique<ActionNode>();
          a->pipe = Pipeline("command", Tok::RightDelim);
          // Pipeline has consumed the right delimiter, so the node's text runs from the opening
          // braces to the closing ones.
          SetText(*a, open, EndOfPrevious());
          list.nodes.push_back(std::move(a));
          continue;
        }
      }
    }
  }

  void Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
  }

  static std::string_view ControlName(NodeType t) {
    return t == NodeType::If ? "if" : t == NodeType::Range ? "range" : "with";
  }

  // The rest of an if, range or with whose keyword has been read.
  NodePtr Control(NodeType type, size_t open) {
    Enter(open);
    // Taken before the pipeline is read: `$x` from `{{with $x := .a}}` is then known in both
    // branches and forgotten after the {{end}}.
    size_t vars_mark = vars_.size();
    auto n = std::make_unique<BranchNode>(type);
    n->pipe = Pipeline(ControlName(type), Tok::RightDelim);
    n->list = std::make_unique<ListNode>();
    Ending end = ItemList(*n->list);
    switch (end.kind) {
      case Ending::Eof: Fail(end.pos, "unexpected EOF");
      case Ending::End: break;
      case Ending::ElseIf:
      case Ending::ElseWith: {
        // An `if` may continue with `else if` and a `with` with `else with`; a `range` allows
        // neither.
        NodeType inner = end.kind == Ending::ElseIf ? NodeType::If : NodeType::With;
        if (inner != type) Fail(end.pos, lang::Sprintf("unexpected {{else %s}}", ControlName(inner)));
        // "{{else if x}}" is "{{else}}{{if x}}...{{end}}" sharing the one {{end}}.
        n->else_list = std::make_unique<ListNode>();
        // The nested call consumes the shared {{end}}, so none is read here. It also enters one
        // level deeper, so a long chain of {{else if}} uses up the nesting limit.
        n->else_list->nodes.push_back(Control(inner, end.pos));
        break;
      }
      case Ending::Else: {
        n->else_list = std::make_unique<ListNode>();
        // The else part must close with {{end}}; a second {{else}} of any form is refused.
        Ending e2 = ItemList(*n->else_list);
        if (e2.kind == Ending::Eof) Fail(e2.pos, "unexpected EOF");
        if (e2.kind != Ending::End) Fail(e2.pos, "expected end; found {{else}}");
        break;
      }
    }
    SetText(*n, open, EndOfPrevious());
    vars_.resize(vars_mark);
    Leave();
    return n;
  }

  // Reads up to and including the `end` token. `context` appears in the messages and also decides
  // the grammar: the form with two variables is accepted for "range" alone.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
    auto pipe = std::make_unique<PipeNode>();
    size_t start = PeekNonSpace().pos;
    // Declarations: "$x :=", "$x =", "$i, $v :=" (range only).
    if (Peek().type == Tok::Variable) {
      // A leading variable may turn out to be an operand, as in `$x | len`; going back to `save`
      // lets Command read it again.
      size_t save = pos_;
      const Token& v = Next();
      const Token& after = PeekNonSpace();
      if (after.type == Tok::Declare || after.type == Tok::Assign) {
        pipe->is_assign = after.type == Tok::Assign;
        Next();
        // `=` needs a variable that exists, while `:=` may repeat a name.
        if (pipe->is_assign && !Declared(v.text)) Fail(v.pos, lang::Sprintf("undefined variable %q", v.text));
        pipe->decls.emplace_back(v.text);
        // The name is known from here on, before the right-hand side is read. Repeated entries do
        // no harm, as Declared just asks whether a name is present.
        vars_.emplace_back(v.text);
      } else if (after.type == Tok::Comma && context == "range") {
        Next();
        const Token& v2 = NextNonSpace();
        if (v2.type != Tok::Variable) Unexpected(v2, "range");
        const Token& op = NextNonSpace();
        if (op.type != Tok::Declare && op.type != Tok::Assign) Fail(op.pos, "too many declarations in range");
        pipe->is_assign = op.type == Tok::Assign;
        for (std::string_view name : {v.text, v2.text}) {
          if (pipe->is_assign && !Declared(name)) Fail(v.pos, lang::Sprintf("undefined variable %q", name));
          pipe->decls.emplace_back(name);
          vars_.emplace_back(name);
        }
      } else if (after.type == Tok::Comma) {
        Fail(after.pos, lang::Sprintf("too many declarations in %s", context));
      } else {
        pos_ = save;
      }
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        if (pipe->cmds.empty()) Fail(t.pos, lang::Sprintf("missing value for %s", context));
        // Later stages receive the previous result as an argument, so a literal cannot stand
        // there: `{{.x | 5}}` fails at stage 2, counted from 1. Character constants are covered as
        // well, since Term makes them Number nodes.
        for (size_t i = 1; i < pipe->cmds.size(); ++i) {
          NodeType first = pipe->cmds[i]->args[0]->type;
          if (first == NodeType::Bool || first == NodeType::Dot || first == NodeType::Nil ||
              first == NodeType::Number || first == NodeType::String) {
            Fail(pipe->cmds[i]->pos, lang::Sprintf("non executable command in pipeline stage %d", i + 1));
          }
        }
        // Stops before the end token; for parentheses Term widens the text afterwards.
        SetText(*pipe, start, t.pos);
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool: case Tok::Char: case Tok::Number: case Tok::Dot: case Tok::Field:
        case Tok::Identifier: case Tok::LParen: case Tok::Nil: case Tok::RawString:
        case Tok::String: case Tok::Variable:
          // Given back so that Command sees its first operand from the beginning.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  bool Declared(std::string_view name) const {
    return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
  }

  // Collects operands separated by spaces. A pipe ends the command and is consumed; a closing
  // delimiter or parenthesis is given back, because Pipeline needs it to finish.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>();
    size_t start = PeekNonSpace().pos;
    for (;;) {
      PeekNonSpace();
      if (NodePtr operand = Operand()) cmd->args.push_back(std::move(operand));
      const Token& t = Next();
      // Another operand may follow. After a trailing space, as in `{{f .a }}`, Operand returns
      // null and the next token closes the command.
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RParen) {
        Backup();
      } else if (t.type != Tok::Pipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Fail(start, "empty command");
    // Ends at the last operand, without trailing spaces or the pipe; the text is therefore just
    // the command, such as `repeat -1 "ab"`.
    SetText(*cmd, start, cmd->args.back()->pos + cmd->args.back()->text.size());
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    // Peek without skipping spaces is what separates `$x.a`, one operand, from `$x .a`, two.
    if (!node || Peek().type != Tok::Field) return node;
    size_t start = node->pos;
    std::vector<std::string> fields;
    while (Peek().type == Tok::Field) fields.emplace_back(Next().text.substr(1));
    size_t end = EndOfPrevious();
    switch (node->type) {
      case NodeType::Field: {
        auto* f = static_cast<FieldNode*>(node.get());
        // `.a.b` arrives as two Field tokens; Term makes a node from the first and the rest are
        // appended, giving the path a, b.
        f->idents.insert(f->idents.end(), fields.begin(), fields.end());
        SetText(*f, start, end);
        return node;
      }
      case NodeType::Variable: {
        auto* v = static_cast<VariableNode*>(node.get());
        v->idents.insert(v->idents.end(), fields.begin(), fields.end());
        SetText(*v, start, end);
        return node;
      }
      case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
        // Literals have no fields: `"a".b` and `nil.x` are refused, and so is `..a`, where the
        // first dot is a term of its own.
        Fail(start, lang::Sprintf("unexpected . after term %q", std::string(node->text)));
      default: {
        // Parentheses and function names, as in `(f).a` and `f.a`: the node must be evaluated
        // before its fields can be followed, so it is wrapped. `start` was saved earlier because
        // `node` has been moved away by now.
        auto chain = std::make_unique<ChainNode>();
        chain->node = std::move(node);
        chain->fields = std::move(fields);
        SetText(*chain, start, end);
        return chain;
      }
    }
  }

  // Returns null, with the token given back, when no operand starts here; Command then decides
  // whether that token may end it.
  NodePtr Term() {
    const Token& t = NextNonSpace();
    size_t end = t.pos + t.text.size();
    switch (t.type) {
      case Tok::Identifier: {
        // Names are checked while parsing, so an unknown function fails even in a branch that
        // would not run, and functions must be registered beforehand.
        if (!funcs_.contains(t.text) && !IsBuiltinName(t.text)) {
          Fail(t.pos, lang::Sprintf("function %q not defined", t.text));
        }
        auto n = std::make_unique<IdentifierNode>();
        n->name = std::string(t.text);
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::Dot: {
        auto n = std::make_unique<LiteralNode>(NodeType::Dot);
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::Nil: {
        auto n = std::make_unique<LiteralNode>(NodeType::Nil);
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::Variable: {
        if (!Declared(t.text)) Fail(t.pos, lang::Sprintf("undefined variable %q", t.text));
        auto n = std::make_unique<VariableNode>();
        // The first entry keeps its dollar sign and names the variable; entries added later by
        // Operand are field names without the dot.
        n->idents.emplace_back(t.text);
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::Field: {
        auto n = std::make_unique<FieldNode>();
        n->idents.emplace_back(t.text.substr(1));
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::Bool: {
        auto n = std::make_unique<LiteralNode>(NodeType::Bool);
        n->value = lang::Value(t.text == "true");
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::Number: {
        auto n = std::make_unique<LiteralNode>(NodeType::Number);
        if (!ParseNumber(t.text, n->value)) Fail(t.pos, lang::Sprintf("illegal number syntax: %q", t.text));
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::Char: {
        // A character constant is a number: `'a'` becomes the int32 97.
        auto n = std::make_unique<LiteralNode>(NodeType::Number);
        std::string s;
        size_t w = 0;
        // The comma expression decodes the first character and requires it to fill the string:
        // `'é'` has width 2 and size 2, `'ab'` has width 1 and size 2 and is refused. The empty
        // test comes first so that there is something to decode.
        if (!Unquote(t.text, s) || s.empty() || (lang::DecodeRune(s, w), w != s.size())) {
          Fail(t.pos, lang::Sprintf("malformed character constant: %s", t.text));
        }
        n->value = lang::Value::Int32(static_cast<int32_t>(lang::DecodeRune(s, w)));
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::String:
      case Tok::RawString: {
        auto n = std::make_unique<LiteralNode>(NodeType::String);
        std::string s;
        if (t.type == Tok::String) {
          if (!Unquote(t.text, s)) Fail(t.pos, lang::Sprintf("invalid syntax: %s", t.text));
        } else {
          for (char c : t.text.substr(1, t.text.size() - 2)) {
            if (c != '\r') s += c;  // as Go drops carriage returns from raw strings
          }
        }
        n->value = lang::Value(std::move(s));
        SetText(*n, t.pos, end);
        return n;
      }
      case Tok::LParen: {
        Enter(t.pos);
        size_t start = t.pos;
        // This consumes the closing parenthesis, so the node's text can then be widened to include
        // both.
        auto pipe = Pipeline("parenthesized pipeline", Tok::RParen);
        SetText(*pipe, start, EndOfPrevious());
        Leave();
        return pipe;
      }
      default:
        Backup();
        return nullptr;
    }
  }

  Tree& tree_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  // Held by reference, so the map must outlive the parser.
  const FuncMap& funcs_;
  // Names with their dollar sign in order of declaration. Control cuts the list back to its mark,
  // so the innermost scope is at the end.
  std::vector<std::string> vars_;
  int depth_ = 0;
};

}  // namespace

std::string Tree::Location(size_t pos) const {
  pos = std::min(pos, text.size());
  std::string_view before = std::string_view(text).substr(0, pos);
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
  return lang::Sprintf("%s:%d:%d", name, LineOf(text, pos), col);
}

lang::Result<std::shared_ptr<const Tree>> ParseTree(std::string_view name, std::string_view text,
                                                    const FuncMap& funcs) {
  // The source is copied into the tree before lexing. Tokens and nodes view that copy, so the
  // caller's text need not outlive the call.
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  tree->text = std::string(text);
  try {
    Lexer lexer(tree->text);
    // The lexer finishes before the parser begins, so a lexical error far down is reported ahead
    // of a grammar error near the top.
    Parser parser(*tree, lexer.Run(), funcs);
    tree->root = parser.Parse();
  } catch (const ParseFailure& f) {
    // The half-built tree is released on return, and the caller gets just the message.
    return lang::Fail(lang::NewError(lang::Sprintf("template: %s:%d: %s", name, LineOf(tree->text, f.pos), f.message)));
  }
  return std::shared_ptr<const Tree>(std::move(tree));
}

}  // namespace framework::lib::texttemplate::internal
