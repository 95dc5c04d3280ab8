// File: html_context.h
// Where an HTML template's output stands (text, inside a tag, inside an
// attribute value), followed over the template's own text, so that each
// value printed there is escaped for that place: entities in text and
// attribute values, no way out of an unquoted value, and a URL attribute
// that starts with a value of an unsafe scheme neutralised as "#ZgotmplZ".
// Values never move the state: they are escaped before they are written.
#pragma once

#include <string>
#include <string_view>

namespace framework::lib::texttemplate::internal {

class HTMLContext {
 public:
  // Follows template text written since the last call.
  void Advance(std::string_view text);
  // The value escaped for the current place; notes that the current
  // attribute value is no longer empty.
  std::string Escape(std::string_view value);

 private:
  enum class State { Text, Comment, RawText, TagName, BeforeAttr, AttrName, AfterAttrName, BeforeValue, Value };
  void endTag();
  bool urlAttribute() const;

  State state_ = State::Text;
  std::string pending_;  // partial markers ("<!-", "</scr") carried between calls
  std::string tag_;
  std::string attr_;
  char quote_ = 0;  // 0: unquoted value
  bool valueEmpty_ = true;
};

}  // namespace framework::lib::texttemplate::internal
