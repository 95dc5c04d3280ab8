/*
 * Turns code into an escaped HTML pre block whose tokens stand in spans with short class names.
 * HighlightCode looks up a Lexer by the fence language; tokenize then goes through the code from
 * left to right, applies the first rule that matches and moves past the token. Without a Lexer the
 * code is only escaped. Highlight markers may already stand in the code, so the scanning steps
 * have to recognise them and keep them outside the spans.
 */
#include "pressleaf/internal/pipeline/highlight.h"

#include <cctype>
#include <set>
#include <vector>

#include "framework/core/lang/strings.h"
#include "framework/lib/texttemplate/text.h"

namespace pressleaf::pipeline {

namespace {

using ::framework::lib::texttemplate::EscapeHTML;

// The rules for one family of languages, as plain data, so that a language is added in lexers()
// and not in tokenize. The entries there are filled in by position, so the order of the fields
// matters; hashComment comes last and may be left out. The views and sets refer to string literals
// and own no text.
struct Lexer {
  std::vector<std::string_view> names;  // the fence languages it serves
  std::set<std::string_view, std::less<>> keywords;
  std::set<std::string_view, std::less<>> types;
  std::set<std::string_view, std::less<>> builtins;
  std::string_view lineComment;   // "" for none
  std::string_view blockOpen;     // "" for none
  std::string_view blockClose;
  std::string_view quotes;        // characters that open a string
  bool hashComment = false;       // "#" also starts a comment
};

const std::vector<Lexer>& lexers() {
  // Built on first use and not changed afterwards, so the pointers that findLexer hands out stay
  // valid. Words are compared with their case, which is why the SQL entry lists both "SELECT" and
  // "select"; "Select" is in neither form and is not marked as a keyword.
  static const std::vector<Lexer> all = {
      {{"go", "golang"},
       {"break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough", "for", "func", "go",
        "goto", "if", "import", "interface", "map", "package", "range", "return", "select", "struct", "switch", "type",
        "var", "true", "false", "nil", "iota"},
       {"bool", "byte", "complex128", "complex64", "error", "float32", "float64", "int", "int16", "int32", "int64",
        "int8", "rune", "string", "uint", "uint16", "uint32", "uint64", "uint8", "uintptr", "any"},
       {"append", "cap", "close", "copy", "delete", "len", "make", "new", "panic", "print", "println", "recover"},
       "//", "/*", "*/", "\"'`"},
      {{"python", "py", "python3"},
       {"and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del", "elif", "else", "except",
        "finally", "for", "from", "global", "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass",
        "raise", "return", "try", "while", "with", "yield", "True", "False", "None"},
       {"int", "float", "str", "bool", "list", "dict", "set", "tuple", "bytes", "object"},
       {"print", "len", "range", "open", "enumerate", "zip", "map", "filter", "sorted", "isinstance", "super"},
       "", "", "", "\"'", true},
      {{"javascript", "js", "typescript", "ts", "jsx", "tsx"},
       {"async", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete",
        "do", "else", "export", "extends", "finally", "for", "from", "function", "if", "import", "in", "instanceof",
        "interface", "let", "new", "of", "return", "super", "switch", "this", "throw", "try", "type", "typeof", "var",
        "void", "while", "yield", "true", "false", "null", "undefined"},
       {"string", "number", "boolean", "any", "unknown", "never", "object"},
       {"console", "Math", "JSON", "Promise", "Array", "Object", "String", "Number", "Date", "Error"},
       "//", "/*", "*/", "\"'`"},
      {{"java", "kotlin", "kt", "scala"},
       {"abstract", "break", "case", "catch", "class", "continue", "default", "do", "else", "enum", "extends",
        "final", "finally", "for", "if", "implements", "import", "instanceof", "interface", "new", "package",
        "private", "protected", "public", "return", "static", "super", "switch", "synchronized", "this", "throw",
        "throws", "try", "void", "while", "true", "false", "null", "fun", "val", "var", "object"},
       {"boolean", "byte", "char", "double", "float", "int", "long", "short", "String"},
       {"System", "Math", "List", "Map"},
       "//", "/*", "*/", "\"'"},
      {{"c", "cpp", "c++", "cc", "h", "hpp", "cxx", "csharp", "cs"},
       {"auto", "break", "case", "catch", "class", "const", "constexpr", "continue", "default", "delete", "do",
        "else", "enum", "explicit", "extern", "for", "friend", "goto", "if", "inline", "namespace", "new", "noexcept",
        "operator", "private", "protected", "public", "return", "sizeof", "static", "struct", "switch", "template",
        "this", "throw", "try", "typedef", "typename", "union", "using", "virtual", "volatile", "while", "true",
        "false", "nullptr", "NULL", "override", "final"},
       {"bool", "char", "double", "float", "int", "long", "short", "signed", "unsigned", "void", "size_t",
        "int64_t", "uint64_t", "int32_t", "uint32_t", "string"},
       {"std", "printf", "malloc", "free", "memcpy"},
       "//", "/*", "*/", "\"'"},
      {{"rust", "rs"},
       {"as", "async", "await", "break", "const", "continue", "crate", "dyn", "else", "enum", "extern", "fn", "for",
        "if", "impl", "in", "let", "loop", "match", "mod", "move", "mut", "pub", "ref", "return", "self", "Self",
        "static", "struct", "super", "trait", "type", "unsafe", "use", "where", "while", "true", "false"},
       {"bool", "char", "f32", "f64", "i8", "i16", "i32", "i64", "i128", "isize", "str", "u8", "u16", "u32", "u64",
        "u128", "usize", "String", "Vec", "Option", "Result"},
       {"println", "format", "vec", "panic", "Some", "None", "Ok", "Err"},
       "//", "/*", "*/", "\""},
      {{"bash", "sh", "shell", "zsh", "console"},
       {"if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in", "function",
        "return", "local", "export", "readonly", "select"},
       {},
       {"echo", "cd", "exit", "set", "unset", "source", "printf", "read", "test", "shift", "trap"},
       "", "", "", "\"'", true},
      {{"sql", "mysql", "postgresql", "postgres"},
       {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE",
        "CREATE", "TABLE", "DROP", "ALTER", "INDEX", "JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "ON", "AS", "GROUP",
        "BY", "ORDER", "HAVING", "LIMIT", "OFFSET", "UNION", "ALL", "DISTINCT", "NULL", "IS", "IN", "LIKE",
        "BETWEEN", "CASE", "WHEN", "THEN", "ELSE", "END", "PRIMARY", "KEY", "DEFAULT", "ASC", "DESC", "select",
        "from", "where", "and", "or", "not", "insert", "into", "values", "update", "set", "delete", "create",
        "table", "join", "on", "as", "group", "by", "order", "limit", "null", "is", "in", "like"},
       {"INT", "INTEGER", "BIGINT", "TEXT", "VARCHAR", "BOOLEAN", "DATE", "TIMESTAMP", "int", "integer", "bigint",
        "text", "varchar", "boolean", "date", "timestamp"},
       {"COUNT", "SUM", "AVG", "MIN", "MAX", "COALESCE", "count", "sum", "avg", "min", "max", "coalesce"},
       "--", "/*", "*/", "'\""},
      {{"json", "jsonc"}, {"true", "false", "null"}, {}, {}, "", "", "", "\""},
      {{"yaml", "yml", "toml", "ini"}, {"true", "false", "null", "yes", "no", "on", "off"}, {}, {}, "", "", "",
       "\"'", true},
  };
  return all;
}

const Lexer* findLexer(std::string_view language) {
  // Only the language asked for is lower-cased, so the names in the table must be in lower case to
  // be found. "Go" finds the first entry; an unknown or empty language gives nullptr, and
  // HighlightCode then does without tokens.
  const std::string lower = framework::core::lang::ToLowerASCII(language);
  for (const Lexer& lx : lexers()) {
    for (std::string_view name : lx.names) {
      if (name == lower) return &lx;
    }
  }
  return nullptr;
}

// Bytes from 0x80 up count as letters, so a UTF-8 word such as "größe" stays in one piece. The
// bytes of a marker pass this test as well, hence the marker checks in tokenize and identEnd. The
// cast is needed because isalpha is undefined for negative values other than EOF.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool identChar(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
// The end of an identifier from i: a highlight marker ends it too.
size_t identEnd(std::string_view code, size_t i);

// The highlight markers of the preprocessor (U+E000, U+E001).
bool isMarker(std::string_view s) { return s.starts_with("\xEE\x80\x80") || s.starts_with("\xEE\x80\x81"); }

// A token's span; a highlight marker inside it closes and reopens the span,
// so that the mark elements made of the markers later nest properly.
void span(std::string& out, std::string_view cls, std::string_view text) {
  const std::string open = "<span class=\"" + std::string(cls) + "\">";
  out += open;
  for (size_t i = 0; i < text.size();) {
    if (isMarker(text.substr(i))) {
      // A marker is three bytes long in UTF-8. For "ab" with a marker between the letters the
      // result is a span with "a", the bare marker, and a second span of the same class with "b".
      out.append("</span>").append(text.substr(i, 3)).append(open);
      i += 3;
    } else {
      // Escaped byte by byte so that a marker is noticed wherever it begins.
      out += EscapeHTML(text.substr(i, 1));
      ++i;
    }
  }
  out += "</span>";
}

// The order of the rules decides what a character belongs to: marker, comment, string, number,
// word, single character. Every branch must move i forward by at least one byte, or the loop would
// not end. Text that no rule claims is still copied, escaped, so the code stays complete.
void tokenize(std::string& out, std::string_view code, const Lexer& lx) {
  size_t i = 0;
  const size_t n = code.size();
  while (i < n) {
    std::string_view rest = code.substr(i);
    // Has to come first: identStart accepts the first byte of a marker as a letter, identEnd would
    // stop at once, and i would never move.
    if (isMarker(rest)) {
      out += rest.substr(0, 3);
      i += 3;
      continue;
    }
    // Comments are tested before strings and operators, so a quote inside a comment opens no
    // string and the comment sign is not split into operators.
    if ((!lx.lineComment.empty() && rest.starts_with(lx.lineComment)) || (lx.hashComment && code[i] == '#')) {
      // The newline stays outside the span; the next round copies it as plain text.
      size_t end = code.find('\n', i);
      if (end == std::string_view::npos) end = n;
      span(out, "c1", code.substr(i, end - i));
      i = end;
      continue;
    }
    if (!lx.blockOpen.empty() && rest.starts_with(lx.blockOpen)) {
      // The search begins behind the opening sign, so that its star cannot serve as part of the
      // closing one. A comment that is never closed runs to the end of the code.
      size_t end = code.find(lx.blockClose, i + lx.blockOpen.size());
      end = end == std::string_view::npos ? n : end + lx.blockClose.size();
      span(out, "cm", code.substr(i, end - i));
      i = end;
      continue;
    }
    const char c = code[i];
    if (lx.quotes.find(c) != std::string_view::npos) {
      // Starts behind the opening quote, and a backslash takes the next character with it: for
      // "a\"b" j goes 1, 2, 4, 5 and stops at the last quote. A backtick string may span lines;
      // the others stop at a newline if no closing quote comes first.
      size_t j = i + 1;
      while (j < n && code[j] != c && (c == '`' || code[j] != '\n')) j += (code[j] == '\\' && j + 1 < n) ? 2 : 1;
      // Takes in the character the scan stopped at; min covers a string cut off by the end of the
      // code.
      j = std::min(n, j + 1);
      span(out, "s", code.substr(i, j - i));
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Letters, dots and underscores are taken along, so "0x1F", "3.14" and "1_000" are one token
      // each. A sign ends the number: "1e-5" becomes a number, an operator and a number.
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(code[j])) || code[j] == '.' || code[j] == '_')) ++j;
      span(out, "m", code.substr(i, j - i));
      i = j;
      continue;
    }
    if (identStart(c)) {
      size_t j = identEnd(code, i);
      std::string_view word = code.substr(i, j - i);
      // k only looks ahead over blanks for a "(", so that "run (x)" counts as a call too. Newlines
      // are not skipped.
      size_t k = j;
      while (k < n && code[k] == ' ') ++k;
      // The word lists go before the call test: in Go, "if (" stays a keyword and "len(" a
      // builtin, while an unlisted name before "(" is marked as a function.
      if (lx.keywords.count(word)) {
        span(out, "k", word);
      } else if (lx.types.count(word)) {
        span(out, "kt", word);
      } else if (lx.builtins.count(word)) {
        span(out, "nb", word);
      } else if (k < n && code[k] == '(') {
        span(out, "nf", word);
      } else {
        out += EscapeHTML(word);
      }
      // Continues at j and not at k, or the blanks skipped while looking ahead would be lost.
      i = j;
      continue;
    }
    // Operators are marked one character at a time, so "==" becomes two spans.
    if (std::string_view("+-*/%=<>!&|^~?:").find(c) != std::string_view::npos) {
      span(out, "o", std::string_view(&code[i], 1));
    } else if (std::string_view("()[]{},;.").find(c) != std::string_view::npos) {
      span(out, "p", std::string_view(&code[i], 1));
    } else {
      // Mostly blanks and newlines, and signs in neither list, such as "@" or "$".
      out += EscapeHTML(std::string_view(&code[i], 1));
    }
    ++i;
  }
}

// Expects i at an identifier start that is no marker; then the result is greater than i. A word
// with a marker inside comes back in pieces: "func" marked after "fu" is looked up as "fu" and
// "nc" and is not seen as a keyword.
size_t identEnd(std::string_view code, size_t i) {
  size_t j = i;
  while (j < code.size() && identChar(code[j]) && !isMarker(code.substr(j))) ++j;
  return j;
}

}  // namespace

std::string HighlightCode(std::string_view code, std::string_view language) {
  std::string out = "<pre class=\"chroma\"><code";
  // The class carries the language as it was given, not lower-cased, and is written even when no
  // Lexer serves it. It is escaped because it goes into an attribute.
  if (!language.empty()) out.append(" class=\"language-").append(EscapeHTML(language)).append("\"");
  out += ">";
  if (const Lexer* lx = findLexer(language)) {
    tokenize(out, code, *lx);
  } else {
    out += EscapeHTML(code);
  }
  out += "</code></pre>\n";
  return out;
}

}  // namespace pressleaf::pipeline
