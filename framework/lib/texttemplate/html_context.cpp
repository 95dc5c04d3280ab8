/*
 * Walks template text one character at a time through a state machine and escapes printed values
 * for the place the walk has reached. Advance reads the literal text; Escape then uses the state
 * it left, together with the attribute name, the quote and the emptiness flag, to pick the
 * escaping. Calls must therefore come in output order, text and values interleaved. Escape moves
 * the state itself in one case, when a value directly follows `=`.
 */
#include "framework/lib/texttemplate/html_context.h"

#include <cctype>

#include "framework/core/lang/strings.h"
#include "framework/lib/texttemplate/text.h"

namespace framework::lib::texttemplate::internal {

namespace lang = framework::core::lang;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A URL whose scheme is absent, http, https or mailto.
bool safeURL(std::string_view url) {
  // A colon marks a scheme only if no `/`, `?` or `#` comes before it. `/go?a:b` passes because
  // its slash is at 0, while `JavaScript:alert(1)` is lower-cased to `javascript`, which is not
  // listed.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  size_t end = url.find_first_of("/?#");
  if (end != std::string_view::npos && end < colon) return true;  // a relative path holding ':'
  std::string scheme = lang::ToLowerASCII(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Entities for what would end an unquoted value or start another attribute.
std::string escapeUnquoted(std::string_view s) {
  std::string out;
  // EscapeHTML has to run first: the entities added here contain `&`, which it would otherwise
  // escape again. `a b=c` becomes `a&#32;b&#61;c`.
  for (char c : EscapeHTML(s)) {
    if (isSpace(c) || c == '=' || c == '`') {
      out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void HTMLContext::endTag() {
  std::string name = lang::ToLowerASCII(tag_);
  state_ = (name == "script" || name == "style") ? State::RawText : State::Text;
}

bool HTMLContext::urlAttribute() const {
  static constexpr std::string_view kURLAttributes[] = {"href",    "src",        "action",   "formaction", "cite",
                                                        "poster",  "background", "longdesc", "usemap",     "codebase",
                                                        "data",    "xlink:href", "srcset"};
  // attr_ keeps the last name read until another attribute begins, so it is still valid while the
  // value is being followed.
  std::string name = lang::ToLowerASCII(attr_);
  for (std::string_view a : kURLAttributes) {
    if (name == a) return true;
  }
  return false;
}

void HTMLContext::Advance(std::string_view input) {
  // Text held back by the previous call is joined on again, so `<!` followed by `--` is recognised
  // as one comment opening.
  std::string text = pending_ + std::string(input);
  pending_.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string_view rest = std::string_view(text).substr(i);
    switch (state_) {
      case State::Text:
        if (c != '<') break;
        // A chunk ending in `<`, `<!` or `<!-` cannot be classified yet, so it waits for more text
        // with the state unchanged.
        if (rest.size() < 4 && std::string_view("<!--").starts_with(rest)) {
          pending_ = std::string(rest);
          return;
        }
        if (rest.starts_with("<!--")) {
          state_ = State::Comment;
          // With the loop's own ++i this skips all four characters of the marker.
          i += 3;
        } else if (rest.size() > 1 && (std::isalpha(static_cast<unsigned char>(rest[1])) || rest[1] == '/')) {
          state_ = State::TagName;
          tag_.clear();
          if (rest[1] == '/') ++i;
        }
        break;
      case State::Comment:
        if (rest.starts_with("-->")) {
          state_ = State::Text;
          i += 2;
        } else if (rest.size() < 3 && std::string_view("-->").starts_with(rest)) {
          pending_ = std::string(rest);
          return;
        }
        break;
      case State::RawText: {
        std::string closing = "</" + lang::ToLowerASCII(tag_);
        std::string head = lang::ToLowerASCII(rest.substr(0, closing.size()));
        if (head == closing) {
          state_ = State::TagName;
          tag_.clear();
          i += 1;
        } else if (closing.starts_with(head) && head.size() == rest.size()) {
          // The chunk ended inside a possible closing marker, such as `</scr` of `</script`.
          pending_ = std::string(rest);
          return;
        }
        break;
      }
      case State::TagName:
        if (isSpace(c) || c == '/') {
          state_ = State::BeforeAttr;
        } else if (c == '>') {
          endTag();
        } else {
          tag_ += c;
        }
        break;
      case State::BeforeAttr:
        if (c == '>') {
          endTag();
        } else if (!isSpace(c) && c != '/') {
          state_ = State::AttrName;
          attr_.assign(1, c);
        }
        break;
      case State::AttrName:
        if (c == '=') {
          state_ = State::BeforeValue;
        } else if (c == '>') {
          endTag();
        } else if (isSpace(c)) {
          state_ = State::AfterAttrName;
        } else {
          attr_ += c;
        }
        break;
      case State::AfterAttrName:
        // Spaces may stand between name and `=`, as in `href = "x"`; any other character but `/`
        // starts a new attribute.
        if (c == '=') {
          state_ = State::BeforeValue;
        } else if (c == '>') {
          endTag();
        } else if (!isSpace(c) && c != '/') {
          state_ = State::AttrName;
          attr_.assign(1, c);
        }
        break;
      case State::BeforeValue:
        if (c == '"' || c == '\'') {
          state_ = State::Value;
          quote_ = c;
          valueEmpty_ = true;
        } else if (c == '>') {
          endTag();
        } else if (!isSpace(c)) {
          state_ = State::Value;
          quote_ = 0;
          // This character already belongs to the unquoted value, unlike an opening quote.
          valueEmpty_ = false;
        }
        break;
      case State::Value:
        // A quoted value ends only at its own quote, so `>` and spaces inside it are plain
        // content.
        if (quote_ != 0 ? c == quote_ : isSpace(c)) {
          state_ = State::BeforeAttr;
        } else if (quote_ == 0 && c == '>') {
          endTag();
        } else {
          valueEmpty_ = false;
        }
        break;
    }
  }
}

std::string HTMLContext::Escape(std::string_view value) {
  switch (state_) {
    case State::Text:
    case State::Comment:
    case State::RawText:
      return EscapeHTML(value);
    case State::BeforeValue:
    case State::Value: {
      std::string v(value);
      // The scheme matters only at the start of the value: in `mailto:{{.v}}` the template's text
      // has already cleared valueEmpty_.
      if (urlAttribute() && (state_ == State::BeforeValue || valueEmpty_) && !safeURL(v)) v = "#ZgotmplZ";
      const bool unquoted = state_ == State::BeforeValue || quote_ == 0;
      if (state_ == State::BeforeValue) {
        // The value itself opens an unquoted attribute value. Were the state left alone, in
        // `alt={{.v}} title=x` the name `title` would be read as the value of `alt`.
        state_ = State::Value;
        quote_ = 0;
      }
      if (!value.empty()) valueEmpty_ = false;
      return unquoted ? escapeUnquoted(v) : EscapeHTML(v);
    }
    default:
      // Inside a tag but outside any value: nothing may start an attribute.
      return escapeUnquoted(value);
  }
}

}  // namespace framework::lib::texttemplate::internal
