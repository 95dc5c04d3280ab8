// The lexer and parser of the Jinja-style template syntax.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/utf8.h"
#include "quillmesh/prompts/internal/jinja/ast.h"

namespace quillmesh::prompts::internal::jinja::ast {

namespace {

// Nested expressions and blocks beyond this are refused, so a hostile
// template cannot exhaust the stack.
constexpr int kMaxDepth = 500;

// Thrown by both Fail methods and caught in Parse, which makes it "line N: message". This lets the
// recursive parser methods return plain nodes without passing errors up by hand.
struct ParseFailure {
  int line;
  std::string message;
};

// Keywords such as "if", "in" and "true" have no type of their own: they arrive as Name, and the
// parser compares their text.
enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, Int, Float, String, Op, Eof };

struct Token {
  Tok type;
  int line;
  std::string text;  // Data: the text; String: the decoded value; others: as written
  JValue number;     // Int, Float
};

// Names a token for error texts: literals and tag ends by kind, names and operators as written, in
// quotes. "{% if %}" thus reports "unexpected end of statement block".
std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::Eof: return "end of template";
    case Tok::VarEnd: return "end of print statement";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::String: return "string";
    case Tok::Int: return "integer";
    case Tok::Float: return "float";
    default: return "'" + t.text + "'";
  }
}

// White space inside tags is ASCII only, unlike the stripping of data below. A no-break space
// inside a tag reaches LexOperator and is refused as an unexpected character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Removes Unicode white space at the end (or the start) of a data text.
void StripRight(std::string& s) {
  while (!s.empty()) {
    size_t w = 1;
    char32_t r = lang::DecodeLastRune(s, w);
    if (!lang::IsSpace(r)) break;
    // Cuts by the width of the decoded rune, so a space of several bytes goes as a whole.
    s.resize(s.size() - w);
  }
}
void StripLeft(std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 1;
    char32_t r = lang::DecodeRune(std::string_view(s).substr(i), w);
    if (!lang::IsSpace(r)) break;
    i += w;
  }
  s.erase(0, i);
}

// Splits the normalised source into tokens in one forward pass. Code that moves pos_ over a
// newline must also advance line_, or later errors name the wrong line. Run moves the token list
// out, so a Lexer serves for one Run.
class Lexer {
 public:
  explicit Lexer(std::string source) : src_(std::move(source)) {}

  // Alternates between plain text and one tag or comment. "a {{- x }}" gives Data "a", VarBegin,
  // Name "x", VarEnd and Eof: the "-" removes the space before the tag.
  std::vector<Token> Run() {
    bool strip_next = false;
    while (pos_ < src_.size()) {
      size_t open = FindTagStart(pos_);
      std::string data = src_.substr(pos_, open - pos_);
      // Taken before CountLines, so a Data token carries the line on which its text begins.
      int data_line = line_;
      CountLines(pos_, open);
      pos_ = open;
      bool strip_before = open + 2 < src_.size() && src_[open + 2] == '-';
      // strip_next comes from the end of the previous tag, strip_before from the start of the next
      // one. Text between two stripping tags can vanish entirely, and then no token is made.
      if (strip_next) StripLeft(data);
      if (strip_before) StripRight(data);
      if (!data.empty()) tokens_.push_back({Tok::Data, data_line, std::move(data), {}});
      strip_next = false;
      if (open >= src_.size()) break;
      char kind = src_[open + 1];
      pos_ = open + 2;
      // A sign right after the opening belongs to the tag: "-" strips, "+" is just skipped. So in
      // "{{-1}}" the minus is not an operator and the expression is 1.
      if (pos_ < src_.size() && (src_[pos_] == '-' || src_[pos_] == '+')) ++pos_;
      if (kind == '#') {
        strip_next = LexComment(open);
      } else {
        strip_next = LexTag(kind == '{' ? Tok::VarBegin : Tok::BlockBegin, kind == '{' ? "}}" : "%}");
      }
    }
    // The parser relies on a final Eof: Peek and Next stop at the last token, so the list must not
    // be empty.
    tokens_.push_back({Tok::Eof, line_, "", {}});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void Fail(std::string message) { throw ParseFailure{line_, std::move(message)}; }

  size_t FindTagStart(size_t from) const {
    // Needs two characters, so a "{" at the very end, or one followed by anything else, stays
    // plain text.
    for (size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  void CountLines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i) line_ += src_[i] == '\n';
  }

  // Returns whether the comment ends with "-#}".
  bool LexComment(size_t open) {
    // The first "#}" ends the comment whatever stands before it; quotes and tags inside are not
    // looked at, so comments do not nest.
    size_t close = src_.find("#}", pos_);
    if (close == std::string::npos) {
      CountLines(open, src_.size());
      Fail("Missing end of comment tag");
    }
    // The test against pos_ keeps one "-" from counting twice: in "{#-#}" it belongs to the
    // opening and strips to the left only.
    bool strip = close > pos_ && src_[close - 1] == '-';
    CountLines(pos_, close + 2);
    pos_ = close + 2;
    return strip;
  }

  // The tokens of one {{ }} or {% %}; returns whether it ends with "-}}" / "-%}".
  bool LexTag(Tok begin, std::string_view end) {
    tokens_.push_back({begin, line_, "", {}});
    // The closing brackets still awaited, innermost last. The end of the tag is looked for only
    // when this is empty, so in "{{ {'a': {}} }}" the first "}}" closes the two dicts and the
    // second the tag.
    std::vector<char> brackets;
    for (;;) {
      while (pos_ < src_.size() && IsSpace(src_[pos_])) {
        line_ += src_[pos_] == '\n';
        ++pos_;
      }
      if (pos_ >= src_.size()) Fail(begin == Tok::VarBegin ? "unexpected end of template, expected '}}'" : "unexpected end of template, expected '%}'");
      if (brackets.empty()) {
        std::string_view rest = std::string_view(src_).substr(pos_);
        // Must come before the operators are read, or the sign of "-}}" would become a minus. Both
        // signs are accepted, but only "-" asks for stripping.
        bool strip = (rest.starts_with("-") || rest.starts_with("+")) && rest.substr(1).starts_with(end);
        if (strip || rest.starts_with(end)) {
          pos_ += end.size() + (strip ? 1 : 0);
          tokens_.push_back({begin == Tok::VarBegin ? Tok::VarEnd : Tok::BlockEnd, line_, std::string(end), {}});
          return strip && rest.front() == '-';
        }
      }
      char c = src_[pos_];
      if (c == '"' || c == '\'') {
        LexString(c);
      } else if (IsDigit(c)) {
        LexNumber();
      } else if (IsNameStart(c)) {
        size_t start = pos_;
        while (pos_ < src_.size() && (IsNameStart(src_[pos_]) || IsDigit(src_[pos_]))) ++pos_;
        tokens_.push_back({Tok::Name, line_, src_.substr(start, pos_ - start), {}});
      } else {
        LexOperator(brackets);
      }
    }
  }

  void LexOperator(std::vector<char>& brackets) {
    // Tried before the single characters, or "//" would be read as two divisions and "<=" as "<"
    // and a stray "=".
    static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", ">=", "<="};
    std::string_view rest = std::string_view(src_).substr(pos_);
    for (std::string_view op : kTwo) {
      if (rest.starts_with(op)) {
        tokens_.push_back({Tok::Op, line_, std::string(op), {}});
        pos_ += 2;
        return;
      }
    }
    char c = rest.front();
    static constexpr std::string_view kOne = "+-/*%~[](){}><=.:|,;";
    if (kOne.find(c) == std::string_view::npos) {
      size_t w = 1;
      // Decodes the whole rune so that the message shows the full character and not its first
      // byte.
      lang::DecodeRune(rest, w);
      Fail(lang::Sprintf("unexpected char %s", "'" + std::string(rest.substr(0, w)) + "'"));
    }
    if (c == '(' || c == '[' || c == '{') {
      // Stores the closer instead of the opener, so a mismatch can name what was expected: "(]"
      // reports "unexpected ']', expected ')'".
      brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (brackets.empty()) Fail(lang::Sprintf("unexpected '%c'", c));
      if (brackets.back() != c) Fail(lang::Sprintf("unexpected '%c', expected '%c'", c, brackets.back()));
      brackets.pop_back();
    }
    tokens_.push_back({Tok::Op, line_, std::string(1, c), {}});
    ++pos_;
  }

  // Decodes the escapes while reading, so the token holds the final text. Strings may span lines;
  // the token keeps the line of the opening quote.
  void LexString(char quote) {
    int start_line = line_;
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= src_.size()) {
        // An unclosed string has run to the end of the source, so the line is set back to where
        // the string began.
        line_ = start_line;
        Fail("unexpected end of string");
      }
      char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the very last character goes back to the top of the loop, which reports the
      // unclosed string.
      if (pos_ >= src_.size()) continue;
      char e = src_[pos_++];
      auto hex = [&](int n) -> long {
        if (pos_ + static_cast<size_t>(n) > src_.size()) Fail("truncated escape in string");
        std::string h = src_.substr(pos_, static_cast<size_t>(n));
        char* endp = nullptr;
        long v = std::strtol(h.c_str(), &endp, 16);
        if (endp != h.c_str() + h.size()) Fail("truncated escape in string");
        pos_ += static_cast<size_t>(n);
        return v;
      };
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '\n': ++line_; break;  // a line continuation
        case 'x': lang::AppendRune(out, static_cast<char32_t>(hex(2))); break;
        case 'u': lang::AppendRune(out, static_cast<char32_t>(hex(4))); break;
        case 'U': lang::AppendRune(out, static_cast<char32_t>(hex(8))); break;
        default:
          // Up to three octal digits: "\101" is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7'; ++k) {
              v = v * 8 + (src_[pos_++] - '0');
            }
            lang::AppendRune(out, static_cast<char32_t>(v));
          } else {
            out += '\\';  // an unknown escape stays as written
            out += e;
          }
      }
    }
    tokens_.push_back({Tok::String, start_line, std::move(out), {}});
  }

  // Reads integers in base 10, 16, 8 and 2, and decimal floats. A leading sign is not part of the
  // number; Unary handles it.
  void LexNumber() {
    size_t start = pos_;
    // Advances over digits and over an underscore directly followed by a digit. "1_000" is read
    // whole, while in "1_" the underscore is left for the next token.
    auto run = [&](auto ok) {
      while (pos_ < src_.size() && (ok(src_[pos_]) || (src_[pos_] == '_' && pos_ + 1 < src_.size() && ok(src_[pos_ + 1])))) ++pos_;
    };
    auto dec = [](char c) { return IsDigit(c); };
    std::string_view rest = std::string_view(src_).substr(pos_);
    int base = 10;
    if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X' || rest[1] == 'o' || rest[1] == 'O' ||
                                              rest[1] == 'b' || rest[1] == 'B')) {
      // Setting this bit turns an upper-case prefix letter into lower case, so "0X" and "0x" take
      // the same path.
      char p = static_cast<char>(rest[1] | 0x20);
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      pos_ += 2;
      run([base](char c) {
        if (base == 16) return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        return c >= '0' && c < static_cast<char>('0' + base);
      });
    } else {
      run(dec);
    }
    bool is_float = false;
    // A fraction needs digits after the dot, and a number right after a dot
    // ("a.0.1") is an item index, never a float.
    bool after_dot = start > 0 && src_[start - 1] == '.';
    if (base == 10 && !after_dot && pos_ + 1 < src_.size() && src_[pos_] == '.' && IsDigit(src_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      run(dec);
    }
    if (base == 10 && !after_dot && pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // An "e" without digits after it is not an exponent. Going back to the saved position makes
      // "2em" the integer 2 followed by the name "em".
      size_t save = pos_;
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (pos_ < src_.size() && IsDigit(src_[pos_])) {
        is_float = true;
        run(dec);
      } else {
        pos_ = save;
      }
    }
    std::string text;
    // strtod and strtoull stop at an underscore, so the digits are copied without them; the token
    // text keeps the number as written.
    for (char c : src_.substr(start, pos_ - start)) {
      if (c != '_') text += c;
    }
    // As in Python, a decimal integer has no leading zeros ("007").
    if (!is_float && base == 10 && text.size() > 1 && text[0] == '0' &&
        text.find_first_not_of('0') != std::string::npos) {
      // Zeros alone, such as "0" or "00", do not get here.
      Fail("leading zeros in decimal integer literals are not permitted");
    }
    Token t{is_float ? Tok::Float : Tok::Int, line_, src_.substr(start, pos_ - start), {}};
    // strtoull sets errno on overflow but does not reset it, so an old ERANGE would refuse a good
    // literal.
    errno = 0;
    if (is_float) {
      t.number = JValue::Float(std::strtod(text.c_str(), nullptr));
    } else {
      // Skips the two prefix characters, since strtoull given base 8 would stop at the "o" of
      // "0o17" and return 0.
      unsigned long long v = std::strtoull(base == 10 ? text.c_str() : text.c_str() + 2, nullptr, base);
      // The limit is 9223372036854775807. The minus is a separate operator, so the smallest int64
      // cannot be written as a literal.
      if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) Fail("integer literal too large");
      t.number = JValue::Int(static_cast<int64_t>(v));
    }
    tokens_.push_back(std::move(t));
  }

  std::string src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

// A recursive descent parser with one method per precedence level, loosest first: Or, And, Not,
// Compare, Math1, Concat, Math2, Pow, Unary. Each takes the tokens of its own construct and
// returns a node that owns its operands. References from Peek and Next stay good while parsing
// goes on, because tokens_ does not change after construction.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::shared_ptr<const Program> Run() {
    auto program = std::make_shared<Program>();
    // With no end tags given, Subparse reads up to Eof. A stray "{% endif %}" reaches Statement
    // and fails there as an unknown tag.
    std::string end = Subparse(program->body, {});
    if (!end.empty()) Fail(Peek().line, lang::Sprintf("Encountered unknown tag '%s'.", end));
    return program;
  }

 private:
  [[noreturn]] void Fail(int line, std::string message) { throw ParseFailure{line, std::move(message)}; }
  [[noreturn]] void Unexpected(const Token& t) { Fail(t.line, "unexpected " + Describe(t)); }

  // Peek and Next never pass the final Eof, so looking ahead needs no bounds check, and Next at
  // the end keeps returning Eof.
  const Token& Peek(size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool IsOp(std::string_view op, size_t ahead = 0) const {
    return Peek(ahead).type == Tok::Op && Peek(ahead).text == op;
  }
  bool IsName(std::string_view name, size_t ahead = 0) const {
    return Peek(ahead).type == Tok::Name && Peek(ahead).text == name;
  }
  void ExpectOp(std::string_view op) {
    if (!IsOp(op)) Fail(Peek().line, lang::Sprintf("expected '%s', got %s", op, Describe(Peek())));
    Next();
  }
  void ExpectName(std::string_view name) {
    if (!IsName(name)) Fail(Peek().line, lang::Sprintf("expected '%s', got %s", name, Describe(Peek())));
    Next();
  }
  // Keywords are ordinary names to the lexer, so this also accepts words such as "in" or "if".
  std::string TakeName() {
    if (Peek().type != Tok::Name) Fail(Peek().line, lang::Sprintf("expected name, got %s", Describe(Peek())));
    return Next().text;
  }
  void ExpectBlockEnd() {
    if (Peek().type != Tok::BlockEnd) Fail(Peek().line, "expected end of statement block, got " + Describe(Peek()));
    Next();
  }
  // Each successful Enter needs its Leave, or siblings would count as nested. A thrown failure
  // skips Leave, which does no harm because the parser is given up then. Level 500 is accepted,
  // level 501 refused.
  void Enter(int line) {
    if (++depth_ > kMaxDepth) Fail(line, "template nesting too deep");
  }
  void Leave() { --depth_; }

  // Statements until a block tag named in `ends` (left unread after its
  // "{%"); returns that name, or "" at the end of the template.
  std::string Subparse(Body& body, const std::vector<std::string_view>& ends) {
    for (;;) {
      const Token& t = Peek();
      switch (t.type) {
        case Tok::Eof:
          if (!ends.empty()) {
            std::string want;
            // Lists the awaited tags as in "'else' or 'endfor'".
            for (size_t k = 0; k < ends.size(); ++k) want += (k ? " or '" : "'") + std::string(ends[k]) + "'";
            Fail(t.line, "Unexpected end of template. Jinja was looking for the following tags: " + want + ".");
          }
          return "";
        case Tok::Data: {
          auto s = std::make_unique<Stmt>(Stmt::Kind::Data, t.line);
          s->text = Next().text;
          body.push_back(std::move(s));
          break;
        }
        case Tok::VarBegin: {
          Next();
          auto s = std::make_unique<Stmt>(Stmt::Kind::Print, t.line);
          s->expr = Expression();
          // An expression stops at the first token it cannot use, so "{{ a b }}" is caught here as
          // "unexpected 'b'".
          if (Peek().type != Tok::VarEnd) Unexpected(Peek());
          Next();
          body.push_back(std::move(s));
          break;
        }
        case Tok::BlockBegin: {
          const Token& name = Peek(1);
          if (name.type != Tok::Name) Fail(name.line, "tag name expected");
          // End tags are compared before Statement sees them. "else" therefore ends the body of an
          // "if" or "for", but is an unknown tag where no enclosing block waits for it.
          for (std::string_view e : ends) {
            if (name.text == e) {
              // Takes the "{%" and the tag name. The caller goes on with what follows: a test
              // after "elif", the block end after the others.
              Next();
              Next();
              return name.text;
            }
          }
          Next();
          body.push_back(Statement());
          break;
        }
        default: Unexpected(t);
      }
    }
  }

  StmtPtr Statement() {
    const Token& t = Next();  // the tag name
    // Held while the whole block is parsed, bodies included, so blocks inside blocks add up
    // towards kMaxDepth.
    Enter(t.line);
    StmtPtr s;
    if (t.text == "if") {
      s = If(t.line);
    } else if (t.text == "for") {
      s = For(t.line);
    } else if (t.text == "set") {
      s = std::make_unique<Stmt>(Stmt::Kind::Set, t.line);
      s->text = TakeName();
      // Told apart before the "=" check to give a clearer message; without "=" the tag would be
      // the block form of set.
      if (IsOp(".") || IsOp(",")) Fail(t.line, "only a single name can be set");
      if (!IsOp("=")) Fail(t.line, "block assignments are not supported");
      Next();
      s->expr = Expression();
      ExpectBlockEnd();
    } else if (t.text == "include" || t.text == "import" || t.text == "from" || t.text == "extends") {
      s = Load(t);
    } else {
      Fail(t.line, lang::Sprintf("Encountered unknown tag '%s'.", t.text));
    }
    Leave();
    return s;
  }

  // One pass of the loop per test. "{% if a %}1{% elif b %}2{% else %}3{% endif %}" gives the
  // branches (a, 1) and (b, 2) and the else body 3, so a long elif chain stays flat and adds no
  // depth.
  StmtPtr If(int line) {
    auto s = std::make_unique<Stmt>(Stmt::Kind::If, line);
    for (;;) {
      ExprPtr test = Expression();
      ExpectBlockEnd();
      Body body;
      std::string end = Subparse(body, {"elif", "else", "endif"});
      s->branches.emplace_back(std::move(test), std::move(body));
      if (end == "elif") continue;
      if (end == "else") {
        ExpectBlockEnd();
        if (Subparse(s->else_body, {"endif"}).empty()) Fail(Peek().line, "expected endif");
      }
      // Closes the "endif" tag, whether it followed a branch or the else body.
      ExpectBlockEnd();
      return s;
    }
  }

  StmtPtr For(int line) {
    auto s = std::make_unique<Stmt>(Stmt::Kind::For, line);
    s->targets.push_back(TakeName());
    while (IsOp(",")) {
      Next();
      s->targets.push_back(TakeName());
    }
    ExpectName("in");
    s->expr = Expression();
    // No expression level takes "if" or "recursive", so either word is still the next token here
    // and gets its own message.
    if (IsName("if") || IsName("recursive")) Fail(Peek().line, "loop filters and recursive loops are not supported");
    ExpectBlockEnd();
    std::string end = Subparse(s->body, {"else", "endfor"});
    if (end == "else") {
      ExpectBlockEnd();
      Subparse(s->else_body, {"endfor"});
    }
    ExpectBlockEnd();
    return s;
  }

  // include, import, from and extends: what they name is loaded when they run.
  StmtPtr Load(const Token& t) {
    auto s = std::make_unique<Stmt>(Stmt::Kind::Load, t.line);
    s->text = t.text;
    // The template may be named by any expression, not just a string, so its name may be known
    // only at rendering.
    s->expr = Expression();
    if (t.text == "import") {
      ExpectName("as");
      TakeName();
    } else if (t.text == "from") {
      ExpectName("import");
      // Reads "a, b as c": the first pass starts at a name and later passes start at the comma
      // that kept the loop going.
      do {
        if (IsOp(",")) Next();
        TakeName();
        if (IsName("as")) {
          Next();
          TakeName();
        }
      } while (IsOp(","));
    } else if (t.text == "include" && IsName("ignore") && IsName("missing", 1)) {
      Next();
      Next();
    }
    if ((IsName("with") || IsName("without")) && IsName("context", 1)) {
      Next();
      Next();
    }
    ExpectBlockEnd();
    return s;
  }

  ExprPtr Make(Expr::Kind k, int line) { return std::make_unique<Expr>(k, line); }

  // The entry for a complete expression. Parentheses, list and dict items, subscripts and filter
  // arguments come back through here, so their nesting is counted.
  ExprPtr Expression() {
    Enter(Peek().line);
    ExprPtr e = Or();
    Leave();
    return e;
  }

  // Groups from the left: "a or b or c" becomes Or(Or(a, b), c). And works the same way one level
  // tighter.
  ExprPtr Or() {
    ExprPtr left = And();
    while (IsName("or")) {
      int line = Next().line;
      auto e = Make(Expr::Kind::Or, line);
      e->left = std::move(left);
      e->right = And();
      left = std::move(e);
    }
    return left;
  }

  ExprPtr And() {
    ExprPtr left = Not();
    while (IsName("and")) {
      int line = Next().line;
      auto e = Make(Expr::Kind::And, line);
      e->left = std::move(left);
      e->right = Not();
      left = std::move(e);
    }
    return left;
  }

  // Looser than the comparisons, so "not a == b" negates the whole comparison.
  ExprPtr Not() {
    if (IsName("not")) {
      int line = Next().line;
      // Not calls itself without going through Expression, so a long row of "not" has to be
      // counted here.
      Enter(line);
      auto e = Make(Expr::Kind::Not, line);
      e->left = Not();
      Leave();
      return e;
    }
    return Compare();
  }

  // Keeps a chain in one node: "1 < x <= 3" has 1 on the left and the pairs ("<", x) and ("<=",
  // 3), so x appears once in the tree.
  ExprPtr Compare() {
    ExprPtr left = Math1();
    std::vector<std::pair<std::string, ExprPtr>> ops;
    int line = Peek().line;
    for (;;) {
      const Token& t = Peek();
      if (t.type == Tok::Op && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                                t.text == ">" || t.text == ">=")) {
        std::string op = Next().text;
        ops.emplace_back(op, Math1());
      } else if (IsName("in")) {
        Next();
        ops.emplace_back("in", Math1());
      } else if (IsName("not") && IsName("in", 1)) {
        Next();
        Next();
        // The two words are stored as the single operator "notin". The lookahead for "in" leaves
        // any other "not" unread.
        ops.emplace_back("notin", Math1());
      } else {
        break;
      }
    }
    // Without an operator the operand is returned as it is, so plain values get no extra node.
    if (ops.empty()) return left;
    auto e = Make(Expr::Kind::Compare, line);
    e->left = std::move(left);
    e->comparisons = std::move(ops);
    return e;
  }

  ExprPtr BinaryOf(ExprPtr left, std::string op, ExprPtr right, int line) {
    auto e = Make(op == "~" ? Expr::Kind::Concat : Expr::Kind::Binary, line);
    e->name = std::move(op);
    e->left = std::move(left);
    e->right = std::move(right);
    return e;
  }

  // Plus and minus are looser than "~", so "a + b ~ c" groups as a + (b ~ c).
  ExprPtr Math1() {
    ExprPtr left = Concat();
    while (IsOp("+") || IsOp("-")) {
      const Token& t = Next();
      std::string op = t.text;
      left = BinaryOf(std::move(left), op, Concat(), t.line);
    }
    return left;
  }

  ExprPtr Concat() {
    ExprPtr left = Math2();
    while (IsOp("~")) {
      int line = Next().line;
      left = BinaryOf(std::move(left), "~", Math2(), line);
    }
    return left;
  }

  // Groups from the left, so "8 / 4 / 2" is (8 / 4) / 2.
  ExprPtr Math2() {
    ExprPtr left = Pow();
    while (IsOp("*") || IsOp("/") || IsOp("//") || IsOp("%")) {
      const Token& t = Next();
      std::string op = t.text;
      left = BinaryOf(std::move(left), op, Pow(), t.line);
    }
    return left;
  }

  // Also groups from the left: "2 ** 3 ** 2" is (2 ** 3) ** 2, that is 64, where Python gives 512.
  // The operands are signed terms, so "-2 ** 2" is (-2) ** 2.
  ExprPtr Pow() {
    ExprPtr left = Unary();
    while (IsOp("**")) {
      int line = Next().line;
      left = BinaryOf(std::move(left), "**", Unary(), line);
    }
    return left;
  }

  ExprPtr Unary(bool with_filter = true) {
    ExprPtr e;
    if (IsOp("-") || IsOp("+")) {
      const Token& t = Next();
      Enter(t.line);
      e = Make(t.text == "-" ? Expr::Kind::Neg : Expr::Kind::Pos, t.line);
      // Filters are held back from the operand of a sign and applied to the signed value:
      // "-x|default(1)" filters -x, not x. Further signs recurse here, hence the Enter.
      e->left = Unary(false);
      Leave();
    } else {
      e = Postfix(Primary());
    }
    return with_filter ? Filters(std::move(e)) : std::move(e);
  }

  // Takes one token before knowing whether it can start a value. A tag end or a misplaced operator
  // falls through to Unexpected at the bottom.
  ExprPtr Primary() {
    const Token& t = Next();
    switch (t.type) {
      case Tok::Name: {
        // Just these two spellings of each constant count; "TRUE" is an ordinary variable name.
        if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
          auto e = Make(Expr::Kind::Const, t.line);
          e->value = JValue::Bool(t.text == "true" || t.text == "True");
          return e;
        }
        if (t.text == "none" || t.text == "None") {
          auto e = Make(Expr::Kind::Const, t.line);
          e->value = JValue::None();
          return e;
        }
        auto e = Make(Expr::Kind::Name, t.line);
        e->name = t.text;
        return e;
      }
      case Tok::String: {
        std::string s = t.text;
        while (Peek().type == Tok::String) s += Next().text;  // adjacent literals join
        auto e = Make(Expr::Kind::Const, t.line);
        e->value = JValue::Str(std::move(s));
        return e;
      }
      case Tok::Int:
      case Tok::Float: {
        auto e = Make(Expr::Kind::Const, t.line);
        e->value = t.number;
        return e;
      }
      case Tok::Op:
        // Parentheses leave no node of their own; the shape of the tree carries the grouping.
        if (t.text == "(") {
          ExprPtr e = Expression();
          if (IsOp(",")) Fail(Peek().line, "tuples are not supported");
          ExpectOp(")");
          return e;
        }
        if (t.text == "[") {
          auto e = Make(Expr::Kind::List, t.line);
          while (!IsOp("]")) {
            if (!e->items.empty()) ExpectOp(",");
            // Allows a comma before the closing bracket, so "[1, 2,]" has two items. The dict loop
            // below does the same.
            if (IsOp("]")) break;
            e->items.push_back(Expression());
          }
          Next();
          return e;
        }
        if (t.text == "{") {
          auto e = Make(Expr::Kind::Dict, t.line);
          while (!IsOp("}")) {
            if (!e->items.empty()) ExpectOp(",");
            if (IsOp("}")) break;
            e->items.push_back(Expression());
            ExpectOp(":");
            e->items.push_back(Expression());
          }
          Next();
          return e;
        }
        break;
      default: break;
    }
    Unexpected(t);
  }

  // Wraps what it has so far for each suffix, so in "a.b[0]" the GetItem is outermost and holds
  // the GetAttr.
  ExprPtr Postfix(ExprPtr e) {
    for (;;) {
      if (IsOp(".")) {
        int line = Next().line;
        const Token& t = Next();
        if (t.type == Tok::Name) {
          auto a = Make(Expr::Kind::GetAttr, line);
          a->name = t.text;
          a->left = std::move(e);
          e = std::move(a);
        } else if (t.type == Tok::Int) {
          // "a.0" builds the same tree as "a[0]", with the number as a constant index.
          auto a = Make(Expr::Kind::GetItem, line);
          a->left = std::move(e);
          a->right = Make(Expr::Kind::Const, line);
          a->right->value = t.number;
          e = std::move(a);
        } else {
          Fail(t.line, "expected name or number");
        }
      } else if (IsOp("[")) {
        int line = Next().line;
        auto a = Make(Expr::Kind::GetItem, line);
        a->left = std::move(e);
        a->right = Expression();
        if (IsOp(":")) Fail(line, "slices are not supported");
        ExpectOp("]");
        e = std::move(a);
      } else if (IsOp("(")) {
        Fail(Peek().line, "calls are not supported");
      } else {
        return e;
      }
    }
  }

  // In "x|trim|upper" the upper node holds the trim node, so trim applies first. Filters bind
  // tighter than "*": in "'ab' * 3|length" the filter would apply to 3 alone.
  ExprPtr Filters(ExprPtr e) {
    while (IsOp("|")) {
      int line = Next().line;
      std::string name = TakeName();
      // Checked while parsing, so an unknown filter is refused even in a branch that would not
      // run.
      if (!KnownFilter(name)) Fail(line, lang::Sprintf("No filter named '%s'.", name));
      auto f = Make(Expr::Kind::Filter, line);
      f->name = name;
      f->left = std::move(e);
      if (IsOp("(")) {
        Next();
        while (!IsOp(")")) {
          if (!f->items.empty() || !f->kwargs.empty()) ExpectOp(",");
          if (IsOp(")")) break;
          // A name directly followed by "=" is a keyword argument. "==" is a token of its own, so
          // "x == 1" is still read as a positional expression.
          if (Peek().type == Tok::Name && IsOp("=", 1)) {
            std::string key = Next().text;
            Next();
            f->kwargs.emplace_back(key, Expression());
          } else {
            if (!f->kwargs.empty()) Fail(Peek().line, "positional argument follows keyword argument");
            f->items.push_back(Expression());
          }
        }
        Next();
      }
      e = std::move(f);
    }
    // No level handles "is", so it is refused here with its own message.
    if (IsName("is")) Fail(Peek().line, "tests are not supported");
    return e;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Newlines become "\n" and one trailing newline is dropped, as the usual
// Jinja environment does.
std::string Normalize(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      out += '\n';
      // Takes "\r\n" as one newline, while a lone "\r" also becomes one.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += source[i];
    }
  }
  // Drops one newline at most: "a\n\n" keeps its first.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

lang::Result<std::shared_ptr<const Program>> Parse(std::string_view source) {
  try {
    // Newlines are normalised first because the lexer counts just "\n".
    Lexer lexer(Normalize(source));
    // The lexer runs to the end before parsing starts, so a bad character late in the template is
    // reported ahead of a syntax error on an earlier line.
    Parser parser(lexer.Run());
    return parser.Run();
  } catch (const ParseFailure& f) {
    return lang::Fail(lang::NewError(lang::Sprintf("line %d: %s", f.line, f.message)));
  }
}

}  // namespace quillmesh::prompts::internal::jinja::ast
