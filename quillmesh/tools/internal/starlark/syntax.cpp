// The scanner turns the text into tokens (line feeds inside brackets are
// blanks; at the top level they end the expression); the parser is a
// precedence climber over Starlark's expression grammar.
#include "quillmesh/tools/internal/starlark/syntax.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <set>

#include "framework/core/lang/format.h"
#include "framework/core/lang/utf8.h"

namespace quillmesh::tools::internal::starlark::syntax {

namespace {

namespace lang = framework::core::lang;

// Brackets, commas and colons are kOp too. None and True are not in the keyword set, so they
// arrive as kIdent.
enum class Tok { kEOF, kNewline, kIdent, kInt, kFloat, kString, kOp, kKeyword };

// Only the value field that fits `kind` is filled in; the others keep their defaults. `pos` is
// where the token starts, which is what error messages quote.
struct Token {
  Tok kind = Tok::kEOF;
  Pos pos;
  std::string text;  // identifier, operator, keyword, string value
  mpz_class int_value;
  double float_value = 0;
};

// Reserved words become kKeyword even where the grammar has no use for them, so `class` can't
// serve as a name and fails in Operand as "got 'class', want primary expression".
const std::set<std::string, std::less<>>& Keywords() {
  static const std::set<std::string, std::less<>> k = {
      "and", "break", "continue", "def", "elif", "else", "for", "if", "in", "lambda", "load",
      "not", "or", "pass", "return", "while",
      // reserved
      "as", "assert", "async", "await", "class", "del", "except", "finally", "from", "global",
      "import", "is", "nonlocal", "raise", "try", "with", "yield"};
  return k;
}

// Bytes from 0x80 up count as letters, so names may hold UTF-8 text without being decoded. The
// parameter has to be unsigned: as a signed char those bytes would be negative and fail the
// comparison.
bool IsIdentStart(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Hands out tokens one at a time on request. It keeps a view of the source and no copy, so the
// text must outlive the scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {}

  // At the end of the text i_ no longer moves, so further calls keep returning kEOF and the parser
  // may ask again without harm.
  Token Next() {
    while (true) {
      SkipBlanks();
      if (i_ >= src_.size()) {
        Token t;
        t.pos = pos_;
        t.kind = Tok::kEOF;
        return t;
      }
      char c = src_[i_];
      if (c == '\n') {
        // The position is saved first because Advance moves on to column 1 of the next line. `2 +`
        // followed by a line feed is therefore reported at 1:4, where the line feed stands.
        Pos p = pos_;
        Advance();
        if (depth_ > 0) continue;
        Token t;
        t.kind = Tok::kNewline;
        t.pos = p;
        return t;
      }
      return Scan();
    }
  }

 private:
  [[noreturn]] void Fail(Pos p, std::string msg) { throw Failure{p, std::move(msg)}; }

  // Columns count characters, not bytes: a UTF-8 continuation byte (10xxxxxx) leaves the column
  // alone, so a two-byte letter moves it by one. Input has to be consumed through here, or
  // positions drift away from i_.
  void Advance() {
    unsigned char c = static_cast<unsigned char>(src_[i_++]);
    if (c == '\n') {
      ++pos_.line;
      pos_.col = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++pos_.col;
    }
  }
  // Reads past the end as '\0', which matches no quote, digit or operator, so lookahead needs no
  // bounds check. A real NUL byte looks the same, so tests for the end compare i_ with the size.
  char Peek(size_t ahead = 0) const { return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0'; }

  void SkipBlanks() {
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        Advance();
      } else if (c == '\\' && Peek(1) == '\n') {
        // Steps over the backslash and the line feed together, so Next never sees that line feed
        // and the expression goes on across the lines.
        Advance();
        Advance();
      } else if (c == '#') {
        while (i_ < src_.size() && src_[i_] != '\n') Advance();
      } else {
        return;
      }
    }
  }

  Token Scan() {
    Token t;
    t.pos = pos_;
    unsigned char c = static_cast<unsigned char>(src_[i_]);
    // Has to come before the identifier test; otherwise `r'a'` would scan as the name r followed
    // by an ordinary string.
    if ((c == 'r' || c == 'R') && (Peek(1) == '"' || Peek(1) == '\'')) {
      Advance();
      return String(t, true);
    }
    if ((c == 'b' || c == 'B') && (Peek(1) == '"' || Peek(1) == '\'')) Fail(t.pos, "bytes literals are not supported");
    if (IsIdentStart(c)) {
      size_t start = i_;
      while (i_ < src_.size() && IsIdentChar(static_cast<unsigned char>(src_[i_]))) Advance();
      t.text = std::string(src_.substr(start, i_ - start));
      t.kind = Keywords().contains(t.text) ? Tok::kKeyword : Tok::kIdent;
      return t;
    }
    // A dot starts a number only when a digit follows: `.5` is a float, while the dot in `x.y` is
    // an operator.
    if (IsDigit(static_cast<char>(c)) || (c == '.' && IsDigit(Peek(1)))) return Number(t);
    if (c == '"' || c == '\'') return String(t, false);
    static const char* kOps3[] = {"//=", "<<=", ">>=", "**="};
    static const char* kOps2[] = {"==", "!=", "<=", ">=", "//", "<<", ">>", "**", "+=", "-=", "*=", "/=", "%=",
                                  "&=", "|=", "^=", "->"};
    // Longer operators are tried first, so `//=` isn't cut into `//` and `=`. This also makes `**`
    // one token, which the parser can then name in its message.
    for (const char* op : kOps3) {
      if (src_.substr(i_, 3) == op) return Op(t, 3);
    }
    for (const char* op : kOps2) {
      if (src_.substr(i_, 2) == op) return Op(t, 2);
    }
    static constexpr std::string_view kOps1 = "+-*/%()[]{},:.<>|&^~=;";
    if (kOps1.find(static_cast<char>(c)) != std::string_view::npos) {
      if (c == '(' || c == '[' || c == '{') ++depth_;
      // A stray closer leaves the count at 0, so the next opener still raises it to 1 and line
      // feeds inside it are skipped. Which bracket closes which is left to the parser.
      if ((c == ')' || c == ']' || c == '}') && depth_ > 0) --depth_;
      return Op(t, 1);
    }
    Fail(t.pos, lang::Sprintf("invalid character %q in expression", std::string(1, static_cast<char>(c))));
  }

  Token Op(Token t, size_t n) {
    t.kind = Tok::kOp;
    t.text = std::string(src_.substr(i_, n));
    for (size_t k = 0; k < n; ++k) Advance();
    return t;
  }

  Token Number(Token t) {
    size_t start = i_;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X' || Peek(1) == 'o' || Peek(1) == 'O' || Peek(1) == 'b' ||
                          Peek(1) == 'B')) {
      // Setting bit 0x20 turns an ASCII capital into its small letter, so X, O and B need no cases
      // of their own.
      char k = static_cast<char>(Peek(1) | 0x20);
      int base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
      Advance();
      Advance();
      size_t digits = i_;
      while (i_ < src_.size() && IsIdentChar(static_cast<unsigned char>(src_[i_]))) Advance();
      // The run above takes letters as well as digits, so `0x1g` fails as a whole here and isn't
      // split into 0x1 and a name g.
      std::string text(src_.substr(digits, i_ - digits));
      if (text.empty() || t.int_value.set_str(text, base) != 0) {
        Fail(t.pos, "invalid int literal: " + std::string(src_.substr(start, i_ - start)));
      }
      t.kind = Tok::kInt;
      return t;
    }
    bool is_float = false;
    while (IsDigit(Peek())) Advance();
    if (Peek() == '.') {
      is_float = true;
      Advance();
      while (IsDigit(Peek())) Advance();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      // An `e` without digits after it is no exponent, so offset and position are put back
      // together. For `1e+` the text is then `1`, and the check below meets the `e` and reports
      // "invalid number literal: 1e".
      size_t save_i = i_;
      Pos save_pos = pos_;
      Advance();
      if (Peek() == '+' || Peek() == '-') Advance();
      if (IsDigit(Peek())) {
        is_float = true;
        while (IsDigit(Peek())) Advance();
      } else {
        i_ = save_i;
        pos_ = save_pos;
      }
    }
    std::string text(src_.substr(start, i_ - start));
    if (i_ < src_.size() && IsIdentChar(static_cast<unsigned char>(src_[i_]))) {
      Fail(t.pos, "invalid number literal: " + text + std::string(1, src_[i_]));
    }
    if (is_float) {
      errno = 0;
      t.float_value = std::strtod(text.c_str(), nullptr);
      // Only overflow is refused: `1e400` becomes infinity and fails, while `1e-400` quietly
      // becomes 0.
      if (std::isinf(t.float_value)) Fail(t.pos, "floating-point number too large: " + text);
      t.kind = Tok::kFloat;
      return t;
    }
    // A run of zeros such as `00` passes as 0. `012` is refused, with `0o12` suggested from the
    // text after the first zero.
    if (text.size() > 1 && text[0] == '0') {
      if (text.find_first_not_of('0') != std::string::npos) {
        Fail(t.pos, "obsolete form of octal literal; use 0o" + text.substr(1));
      }
    }
    t.int_value.set_str(text, 10);
    t.kind = Tok::kInt;
    return t;
  }

  // Returns -1 for anything else, including the '\0' that Peek gives at the end, so callers need
  // one test for both a bad and a missing digit.
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Starts on the opening quote, with any r prefix already consumed. An unterminated string is
  // reported at t.pos, where the literal began, since the place where the text ran out says
  // little.
  Token String(Token t, bool raw) {
    char quote = Peek();
    // Three equal quotes are needed; with just two, the second one closes an empty string in the
    // loop below.
    bool triple = Peek(1) == quote && Peek(2) == quote;
    for (int k = 0; k < (triple ? 3 : 1); ++k) Advance();
    std::string out;
    while (true) {
      if (i_ >= src_.size()) Fail(t.pos, "unexpected EOF in string");
      char c = Peek();
      if (c == quote) {
        if (!triple) {
          Advance();
          break;
        }
        if (Peek(1) == quote && Peek(2) == quote) {
          Advance();
          Advance();
          Advance();
          break;
        }
        // Inside a triple-quoted string a quote that isn't the first of three is plain content.
        out += c;
        Advance();
        continue;
      }
      if (c == '\n' && !triple) Fail(t.pos, "unexpected newline in string");
      if (c != '\\') {
        out += c;
        Advance();
        continue;
      }
      // Keeps the place of the backslash, so a bad escape is reported there and not at the start
      // of the literal.
      Pos esc = pos_;
      Advance();
      if (i_ >= src_.size()) Fail(t.pos, "unexpected EOF in string");
      char e = Peek();
      if (raw) {
        // A raw string keeps the backslash; an escaped quote does not end it.
        out += '\\';
        if (e == '\n') {
          out += '\n';
        } else {
          out += e;
        }
        Advance();
        continue;
      }
      Advance();
      switch (e) {
        // A backslash before a line feed adds nothing, which joins the two lines, in single-quoted
        // strings as well.
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          // Takes at most three digits: `\101` runs 1, 8, 65 and gives 'A'. `\200` is 128 and is
          // refused, because a lone byte above 127 would not be a character in UTF-8.
          int v = e - '0';
          for (int k = 0; k < 2 && Peek() >= '0' && Peek() <= '7'; ++k) {
            v = v * 8 + (Peek() - '0');
            Advance();
          }
          if (v > 127) Fail(esc, "non-ASCII octal escape \\" + lang::Sprintf("%o", v) + " (use \\u for the code point)");
          out += static_cast<char>(v);
          break;
        }
        case 'x': {
          int hi = HexValue(Peek()), lo = HexValue(Peek(1));
          if (hi < 0 || lo < 0) Fail(esc, "invalid escape sequence \\x");
          Advance();
          Advance();
          int v = hi * 16 + lo;
          if (v > 127) Fail(esc, "non-ASCII hex escape \\x" + lang::Sprintf("%02x", v) + " (use \\u for the code point)");
          out += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          int n = e == 'u' ? 4 : 8;
          // Eight hex digits fill 32 bits exactly, so the sum can't overflow before the range
          // check. That check also refuses 0xD800 to 0xDFFF, the surrogates, which stand for no
          // character.
          char32_t r = 0;
          for (int k = 0; k < n; ++k) {
            int h = HexValue(Peek());
            if (h < 0) Fail(esc, std::string("incomplete \\") + e + " escape sequence");
            r = r * 16 + static_cast<char32_t>(h);
            Advance();
          }
          if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) Fail(esc, "invalid Unicode code point in escape");
          lang::AppendRune(out, r);
          break;
        }
        default:
          Fail(esc, std::string("invalid escape sequence \\") + e);
      }
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    return t;
  }

  std::string_view src_;
  size_t i_ = 0;
  Pos pos_;
  // Number of brackets now open, of any kind; above 0, line feeds are blanks.
  int depth_ = 0;
};

// Recursive descent with one token of lookahead in tok_. Each method starts with tok_ on its first
// token and leaves it on the first token it didn't use. Any error throws Failure, so no method
// returns a partial tree.
class Parser {
 public:
  explicit Parser(std::string_view src) : scanner_(src) {
    Bump();
    while (tok_.kind == Tok::kNewline) Bump();
  }

  // Accepts line feeds after the expression but nothing else, so `2 ** 3` parses the 2 and then
  // fails on the `**`.
  NodePtr Top() {
    NodePtr e = Expr();
    while (tok_.kind == Tok::kNewline) Bump();
    if (tok_.kind != Tok::kEOF) Fail("got " + Describe(tok_) + ", want EOF");
    return e;
  }

 private:
  void Bump() { tok_ = scanner_.Next(); }
  // Reports the position of the current token, so a check has to run before Bump moves past the
  // offending one.
  [[noreturn]] void Fail(std::string msg) { throw Failure{tok_.pos, std::move(msg)}; }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEOF: return "EOF";
      case Tok::kNewline: return "newline";
      case Tok::kIdent: return "identifier";
      case Tok::kInt: return "int literal";
      case Tok::kFloat: return "float literal";
      case Tok::kString: return "string literal";
      case Tok::kOp:
      case Tok::kKeyword: return "'" + t.text + "'";
    }
    return "token";
  }

  bool IsOp(std::string_view op) const { return tok_.kind == Tok::kOp && tok_.text == op; }
  bool IsKeyword(std::string_view k) const { return tok_.kind == Tok::kKeyword && tok_.text == k; }
  void Expect(std::string_view op) {
    if (!IsOp(op)) Fail("got " + Describe(tok_) + ", want '" + std::string(op) + "'");
    Bump();
  }

  static NodePtr Make(Kind k, Pos p) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = p;
    return n;
  }

  // Expr = Test {',' Test} [','] : a bare tuple at the top.
  NodePtr Expr() {
    // A bare tuple takes the position of its first element, since no bracket marks its start.
    Pos p = tok_.pos;
    NodePtr first = Test();
    if (!IsOp(",")) return first;
    auto tuple = Make(Kind::kTuple, p);
    tuple->kids.push_back(std::move(first));
    while (IsOp(",")) {
      Bump();
      // Allows a trailing comma: `(1,)` stops at the `)` and stays a tuple of one.
      if (tok_.kind == Tok::kEOF || tok_.kind == Tok::kNewline || IsOp(")")) break;
      tuple->kids.push_back(Test());
    }
    return tuple;
  }

  // Guards the parser's own recursion against deeply nested input.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      // When this throws, the destructor doesn't run and the count stays raised; that does no
      // harm, as the failure ends the parse.
      if (++p.depth_ > kMaxNesting) p.Fail("expression nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
  };
  // Test and Unary each hold a guard, so one pair of parentheses costs two. After 100 opening ones
  // the next Test would be number 201, so the failure falls on column 101.
  static constexpr int kMaxNesting = 200;

  NodePtr Test() {
    DepthGuard guard(*this);
    if (!pending_ && IsKeyword("lambda")) Fail("lambda expressions are not supported");
    NodePtr e = Binary(0);
    if (IsKeyword("if")) {
      Pos p = tok_.pos;
      Bump();
      // Binary rather than Test, so a second conditional can't stand here without parentheses. The
      // else branch does use Test, which makes `a if p else b if q else c` group as `a if p else
      // (b if q else c)`.
      NodePtr cond = Binary(0);
      if (!IsKeyword("else")) Fail("conditional expression without else clause");
      Bump();
      NodePtr other = Test();
      auto n = Make(Kind::kCond, p);
      // The children keep source order: value, condition, alternative.
      n->kids.push_back(std::move(e));
      n->kids.push_back(std::move(cond));
      n->kids.push_back(std::move(other));
      return n;
    }
    return e;
  }

  // Precedence levels, lowest first.
  enum Level { kOr, kAnd, kNot, kCompare, kPipe, kXor, kAmp, kShift, kAdd, kMul, kUnary };

  // The binary operator at the current token for `level`, "" when none.
  std::string OpAt(int level) {
    switch (level) {
      case kOr: return IsKeyword("or") ? "or" : "";
      case kAnd: return IsKeyword("and") ? "and" : "";
      case kCompare:
        if (tok_.kind == Tok::kOp && (tok_.text == "==" || tok_.text == "!=" || tok_.text == "<" ||
                                      tok_.text == ">" || tok_.text == "<=" || tok_.text == ">=")) {
          return tok_.text;
        }
        if (IsKeyword("in")) return "in";
        // After a complete operand, `not` can only begin `not in`; Binary checks the second word.
        if (IsKeyword("not")) return "not in";
        return "";
      case kPipe: return IsOp("|") ? "|" : "";
      case kXor: return IsOp("^") ? "^" : "";
      case kAmp: return IsOp("&") ? "&" : "";
      case kShift: return IsOp("<<") || IsOp(">>") ? tok_.text : "";
      case kAdd: return IsOp("+") || IsOp("-") ? tok_.text : "";
      case kMul: return IsOp("*") || IsOp("/") || IsOp("//") || IsOp("%") ? tok_.text : "";
    }
    return "";
  }

  // Reads operands one level tighter, then loops on its own level, which groups to the left: `10 -
  // 4 - 3` is `(10 - 4) - 3`. In `1 + 2 * 3` the right side of `+` is read at kMul and so takes in
  // `2 * 3`.
  NodePtr Binary(int level) {
    if (level == kNot) {
      // With a pending identifier, tok_ is already the token after it. In `f(x not in y)` this
      // `not` belongs to `not in` and must not be read as a prefix.
      if (!pending_ && IsKeyword("not")) {
        auto n = Make(Kind::kUnary, tok_.pos);
        n->text = "not";
        Bump();
        n->kids.push_back(Binary(kNot));
        return n;
      }
      return Binary(kCompare);
    }
    if (level == kUnary) return Unary();
    NodePtr left = Binary(level + 1);
    while (true) {
      std::string op = OpAt(level);
      if (op.empty()) return left;
      // The node gets the operator's position, so a runtime error in `1 / 0` points at column 3.
      Pos p = tok_.pos;
      Bump();
      if (op == "not in") {
        if (!IsKeyword("in")) Fail("got " + Describe(tok_) + ", want 'in'");
        Bump();
      }
      NodePtr right = Binary(level + 1);
      auto n = Make(Kind::kBinary, p);
      n->text = op;
      n->kids.push_back(std::move(left));
      n->kids.push_back(std::move(right));
      left = std::move(n);
      if (level == kCompare) {
        // Comparisons don't chain. In `1 < 2 < 3` the second `<` is the current token here, which
        // puts the error at column 7.
        std::string next = OpAt(kCompare);
        if (!next.empty()) Fail(lang::Sprintf("%s does not associate with %s (use parens)", op, next));
      }
    }
  }

  NodePtr Unary() {
    DepthGuard guard(*this);
    // The same care as for `not`: in `f(x - 1)` the pending x comes before the minus, so the minus
    // is binary.
    if (!pending_ && (IsOp("-") || IsOp("+") || IsOp("~"))) {
      auto n = Make(Kind::kUnary, tok_.pos);
      n->text = tok_.text;
      Bump();
      n->kids.push_back(Unary());
      return n;
    }
    return Primary();
  }

  NodePtr Primary() {
    NodePtr e = Operand();
    while (true) {
      if (IsOp(".")) {
        Bump();
        if (tok_.kind != Tok::kIdent) Fail("got " + Describe(tok_) + ", want identifier");
        // Placed at the name and not at the dot, so an unknown attribute is reported where it is
        // written.
        auto n = Make(Kind::kDot, tok_.pos);
        n->text = tok_.text;
        n->kids.push_back(std::move(e));
        Bump();
        e = std::move(n);
      } else if (IsOp("[")) {
        e = Subscript(std::move(e));
      } else if (IsOp("(")) {
        e = Call(std::move(e));
      } else {
        return e;
      }
    }
  }

  NodePtr Subscript(NodePtr object) {
    Pos p = tok_.pos;
    Bump();
    // Start, stop and step, with the number of colons seen as the index. `x[::-1]` fills only
    // parts[2], and `x[1, 2]` fails at the comma because parts[0] is already taken.
    NodePtr parts[3];
    int colons = 0;
    while (true) {
      if (IsOp("]")) break;
      if (IsOp(":")) {
        if (++colons > 2) Fail("got ':', want ']'");
        Bump();
        continue;
      }
      if (parts[colons]) Fail("got " + Describe(tok_) + ", want ']'");
      parts[colons] = Test();
    }
    Bump();
    if (colons == 0) {
      if (!parts[0]) Fail("got ']', want primary expression");
      auto n = Make(Kind::kIndex, p);
      n->kids.push_back(std::move(object));
      n->kids.push_back(std::move(parts[0]));
      return n;
    }
    auto n = Make(Kind::kSlice, p);
    n->kids.push_back(std::move(object));
    // Absent parts go in as null, so a slice has four children in fixed places. Whoever walks the
    // tree must allow for null.
    for (auto& part : parts) n->kids.push_back(std::move(part));
    return n;
  }

  // The first child is the callee and the arguments follow. arg_names runs alongside the
  // arguments, so arg_names[i] belongs to kids[i + 1] and is empty for a positional one.
  NodePtr Call(NodePtr callee) {
    auto n = Make(Kind::kCall, tok_.pos);
    Bump();
    n->kids.push_back(std::move(callee));
    while (!IsOp(")")) {
      if (IsOp("*") || IsOp("**")) Fail("*args and **kwargs are not supported");
      std::string name;
      if (tok_.kind == Tok::kIdent) {
        // Telling `key=len` from `key + 1` takes a second token of lookahead, so the identifier is
        // set aside while the next token is checked. `==` is no risk, being a token of its own.
        Token ident = tok_;
        Bump();
        if (IsOp("=")) {
          Bump();
          name = ident.text;
          n->kids.push_back(Test());
        } else {
          // Not a keyword argument: parse the rest of the expression from the identifier.
          pending_ = std::move(ident);
          n->kids.push_back(Test());
        }
      } else {
        for (const std::string& earlier : n->arg_names) {
          if (!earlier.empty()) Fail("positional argument may not follow named");
        }
        n->kids.push_back(Test());
      }
      n->arg_names.push_back(name);
      if (!IsOp(",")) break;
      Bump();
    }
    Expect(")");
    return n;
  }

  NodePtr Operand() {
    // Takes the identifier that Call set aside. There is no Bump, since tok_ already stands after
    // it, and the reset lets prefix operators be recognised again.
    if (pending_) {
      Token t = std::move(*pending_);
      pending_.reset();
      auto n = Make(Kind::kIdent, t.pos);
      n->text = t.text;
      return n;
    }
    // A copy, because Bump overwrites tok_ while the node still needs the value and position.
    Token t = tok_;
    switch (t.kind) {
      case Tok::kIdent: {
        Bump();
        auto n = Make(Kind::kIdent, t.pos);
        n->text = t.text;
        return n;
      }
      case Tok::kInt: {
        Bump();
        auto n = Make(Kind::kInt, t.pos);
        n->int_value = t.int_value;
        return n;
      }
      case Tok::kFloat: {
        Bump();
        auto n = Make(Kind::kFloat, t.pos);
        n->float_value = t.float_value;
        return n;
      }
      case Tok::kString: {
        Bump();
        auto n = Make(Kind::kString, t.pos);
        n->text = t.text;
        return n;
      }
      default: break;
    }
    if (IsOp("(")) {
      Bump();
      if (IsOp(")")) {
        Bump();
        return Make(Kind::kTuple, t.pos);
      }
      NodePtr inner = Expr();
      if (IsKeyword("for")) Fail("generator expressions are not supported");
      Expect(")");
      if (inner->kind == Kind::kTuple) return inner;
      auto n = Make(Kind::kParen, t.pos);
      n->kids.push_back(std::move(inner));
      return n;
    }
    if (IsOp("[")) {
      Bump();
      auto n = Make(Kind::kList, t.pos);
      if (IsOp("]")) {
        Bump();
        return n;
      }
      NodePtr first = Test();
      if (IsKeyword("for")) {
        // A list and a comprehension look alike until `for` appears after the first element, so
        // the node's kind is switched here.
        n->kind = Kind::kListComp;
        n->kids.push_back(std::move(first));
        Clauses(*n);
        Expect("]");
        return n;
      }
      n->kids.push_back(std::move(first));
      while (IsOp(",")) {
        Bump();
        if (IsOp("]")) break;
        n->kids.push_back(Test());
      }
      Expect("]");
      return n;
    }
    if (IsOp("{")) {
      Bump();
      auto n = Make(Kind::kDict, t.pos);
      if (IsOp("}")) {
        Bump();
        return n;
      }
      NodePtr key = Test();
      Expect(":");
      NodePtr value = Test();
      if (IsKeyword("for")) {
        n->kind = Kind::kDictComp;
        n->kids.push_back(std::move(key));
        n->kids.push_back(std::move(value));
        Clauses(*n);
        Expect("}");
        return n;
      }
      // Keys and values alternate, so `{'b': 1, 'a': 2}` has four children and the count is always
      // even.
      n->kids.push_back(std::move(key));
      n->kids.push_back(std::move(value));
      while (IsOp(",")) {
        Bump();
        if (IsOp("}")) break;
        n->kids.push_back(Test());
        Expect(":");
        n->kids.push_back(Test());
      }
      Expect("}");
      return n;
    }
    Fail("got " + Describe(t) + ", want primary expression");
  }

  // Clauses are kept in source order. The callers enter on `for`, so the first one is a loop and
  // its variables come before any condition.
  void Clauses(Node& comp) {
    while (IsKeyword("for") || IsKeyword("if")) {
      Clause c;
      c.pos = tok_.pos;
      if (IsKeyword("for")) {
        c.is_for = true;
        Bump();
        bool paren = IsOp("(");
        if (paren) Bump();
        while (true) {
          if (tok_.kind != Tok::kIdent) Fail("got " + Describe(tok_) + ", want identifier");
          c.vars.push_back(tok_.text);
          Bump();
          if (!IsOp(",")) break;
          // The comma alone decides this, so `for a, in pairs` unpacks one-element items even with
          // a single name.
          c.unpack = true;
          Bump();
          if (IsKeyword("in") || IsOp(")")) break;
        }
        if (paren) {
          c.unpack = true;
          Expect(")");
        }
        if (!IsKeyword("in")) Fail("got " + Describe(tok_) + ", want 'in'");
        Bump();
        // Binary and not Test: in `for x in xs if x` Test would take the `if` for a conditional
        // expression and demand an else.
        c.expr = Binary(0);
      } else {
        Bump();
        c.expr = Binary(0);
      }
      comp.clauses.push_back(std::move(c));
    }
  }

  Scanner scanner_;
  Token tok_;
  // An identifier already read that comes before tok_; set only by Call and emptied by Operand.
  std::optional<Token> pending_;
  int depth_ = 0;
};

// The height of the tree, walked without recursion: left-leaning chains
// such as 1+1+...+1 are as deep as they are long.
int Height(const Node& root) {
  int best = 0;
  std::vector<std::pair<const Node*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [n, h] = todo.back();
    todo.pop_back();
    best = std::max(best, h);
    for (const NodePtr& k : n->kids) {
      // Skips the null parts of a slice.
      if (k) todo.emplace_back(k.get(), h + 1);
    }
    for (const Clause& c : n->clauses) todo.emplace_back(c.expr.get(), h + 1);
  }
  return best;
}

}  // namespace

NodePtr ParseExpr(std::string_view source) {
  NodePtr root = Parser(source).Top();
  // The nesting guard can't catch long chains, because Binary builds them in a loop without
  // recursing. They are measured once the tree is complete, and the error names the root, the last
  // operator of the chain.
  if (Height(*root) > kMaxHeight) throw Failure{root->pos, "expression nested too deeply"};
  return root;
}

}  // namespace quillmesh::tools::internal::starlark::syntax
