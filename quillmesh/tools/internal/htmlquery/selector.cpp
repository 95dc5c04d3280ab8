/*
 * Turns selector text into a Selector by recursive descent. All reads the comma list, Complex one
 * chain of compounds joined by combinators, and Compound one run of tag, classes, ids and
 * attributes. They share the cursor i_, which moves forward and is not reset, so a Reader serves
 * for one call of All. The first error ends the reading and is passed up; Compile returns it and
 * MustCompile throws it.
 */
#include "quillmesh/tools/internal/htmlquery/selector.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"

namespace quillmesh::tools::internal::htmlquery {

namespace {

// Bytes from 0x80 up are taken as they are, so UTF-8 names work without decoding; the cast is
// needed where char is signed.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  lang::Result<Selector> All() {
    Selector sel;
    while (true) {
      SkipBlanks();
      auto complex = Complex();
      if (!complex) return lang::Fail(complex.error());
      sel.alternatives.push_back(std::move(*complex));
      SkipBlanks();
      if (i_ == text_.size()) return sel;
      if (text_[i_] != ',') return lang::Fail(Bad("unexpected " + std::string(1, text_[i_])));
      // After a comma another alternative must follow, so "a," fails in Compound with "empty
      // selector".
      ++i_;
    }
  }

 private:
  lang::error Bad(std::string reason) const {
    return lang::Errorf("invalid selector %q: %s", std::string(text_), reason);
  }

  void SkipBlanks() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n')) ++i_;
  }

  std::string Name() {
    size_t start = i_;
    while (i_ < text_.size() && IsNameChar(text_[i_])) ++i_;
    return std::string(text_.substr(start, i_ - start));
  }

  lang::Result<Selector::Complex> Complex() {
    Selector::Complex out;
    while (true) {
      auto compound = Compound();
      if (!compound) return lang::Fail(compound.error());
      out.compounds.push_back(std::move(*compound));
      // Remembers where the compound ended: if no blank follows and the next character is neither
      // "," nor ">", as in "a:hover", the text is refused and not taken as a descendant.
      size_t before = i_;
      SkipBlanks();
      // Returning just after a compound keeps combinators one shorter than compounds, which
      // MatchComplex relies on.
      if (i_ == text_.size() || text_[i_] == ',') return out;
      char comb = ' ';
      if (text_[i_] == '>') {
        comb = '>';
        ++i_;
        SkipBlanks();
      } else if (i_ == before) {
        return lang::Fail(Bad("unexpected " + std::string(1, text_[i_])));
      }
      out.combinators.push_back(comb);
    }
  }

  lang::Result<Selector::Compound> Compound() {
    Selector::Compound c;
    bool any = false;
    if (i_ < text_.size() && text_[i_] == '*') {
      c.tag = "*";
      ++i_;
      any = true;
    } else if (i_ < text_.size() && IsNameChar(text_[i_])) {
      // Tags and attribute names are lowered to agree with the parsed tree; classes, ids and
      // values keep their case.
      c.tag = lang::ToLowerASCII(Name());
      any = true;
    }
    while (i_ < text_.size()) {
      char ch = text_[i_];
      if (ch == '.' || ch == '#') {
        ++i_;
        std::string name = Name();
        if (name.empty()) return lang::Fail(Bad(std::string("expected a name after ") + ch));
        (ch == '.' ? c.classes : c.ids).push_back(std::move(name));
      } else if (ch == '[') {
        ++i_;
        SkipBlanks();
        Selector::Attribute a;
        a.name = lang::ToLowerASCII(Name());
        if (a.name.empty()) return lang::Fail(Bad("expected an attribute name"));
        SkipBlanks();
        if (i_ < text_.size() && text_[i_] == '=') {
          ++i_;
          SkipBlanks();
          // Lets [alt=""] ask for an empty value, while [alt] asks for presence alone.
          a.has_value = true;
          if (i_ < text_.size() && (text_[i_] == '"' || text_[i_] == '\'')) {
            char q = text_[i_++];
            // The string runs to the next quote of the same kind; a backslash has no special
            // meaning.
            size_t end = text_.find(q, i_);
            if (end == std::string_view::npos) return lang::Fail(Bad("unterminated string"));
            a.value = std::string(text_.substr(i_, end - i_));
            i_ = end + 1;
          } else {
            a.value = Name();
            if (a.value.empty()) return lang::Fail(Bad("expected an attribute value"));
          }
          SkipBlanks();
        }
        if (i_ >= text_.size() || text_[i_] != ']') return lang::Fail(Bad("expected ]"));
        ++i_;
        c.attributes.push_back(std::move(a));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return lang::Fail(Bad(i_ < text_.size() ? "unexpected " + std::string(1, text_[i_]) : "empty selector"));
    return c;
  }

  std::string_view text_;
  size_t i_ = 0;
};

}  // namespace

lang::Result<Selector> Compile(std::string_view text) { return Reader(text).All(); }

Selector MustCompile(std::string_view text) {
  auto sel = Compile(text);
  if (!sel) throw lang::Panic(sel.error());
  return std::move(*sel);
}

}  // namespace quillmesh::tools::internal::htmlquery
