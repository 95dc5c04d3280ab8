// File: secret_string.h
// SecretString: the text type of configuration members that hold
// credentials. Its text keeps a display part, which every print and every
// serialisation shows, and a value part, which only Get() returns:
//
//   SecretString literal("hunter2");                  // prints "******"
//   SecretString ref = EncodeToSecretString("$[[keystore.pw]]", "hunter2");
//   ref.String();  // "$[[keystore.pw]]"
//   ref.Get();     // "hunter2"
//
// A text without the separator "-->" has the display part "******" and is
// all value; otherwise the display part is the text before the first "-->"
// and the value part the piece after it (further pieces are dropped).
// String(), %v, JSON, YAML and described-record printing all show the display
// part only. A value type without shared state.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/lang/error.h"

namespace framework::core::lang {
struct TypeInfo;
template <class T, class Enable>
struct TypeTraits;
}  // namespace framework::core::lang

namespace framework::lib::cfgtree {

namespace lang = framework::core::lang;

class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string text) : text_(std::move(text)) {}  // NOLINT: a text type, as in Go
  SecretString(const char* text) : text_(text) {}             // NOLINT

  // The value part: the credential itself.
  std::string Get() const;
  // The display part: the mask, or where the secret comes from.
  std::string String() const;
  // The whole text (display part, separator and value part), for code that
  // stores or merges the member as it is; never print it.
  const std::string& Text() const { return text_; }

  // The JSON string of the display part.
  std::string MarshalJSON() const;
  // The JSON must be a string, which becomes the whole text (not split). On
  // error the text is unchanged and the decoder's error is returned.
  lang::error UnmarshalJSON(std::string_view json);
  // The display part as a YAML text value.
  std::string MarshalYAML() const { return String(); }
  // `decode` reads the node as text; on error the text stays unchanged.
  lang::error UnmarshalYAML(const std::function<lang::error(std::string&)>& decode);

  friend bool operator==(const SecretString&, const SecretString&) = default;
  // Streams the display part only.
  friend std::ostream& operator<<(std::ostream& os, const SecretString& s) { return os << s.String(); }

 private:
  std::string text_;
};

inline constexpr std::string_view kSecretMask = "******";
inline constexpr std::string_view kSecretSeparator = "-->";

// display + "-->" + value.
std::string EncodeToSecretString(std::string_view display, std::string_view value);
// (display, value) by the rule above.
std::pair<std::string, std::string> DecodeSecretString(std::string_view text);

}  // namespace framework::lib::cfgtree

// SecretString as a member of described records: kind string, printed and
// written to JSON as its display part, read from a JSON string whole.
template <>
struct framework::core::lang::TypeTraits<framework::lib::cfgtree::SecretString, void> {
  static const framework::core::lang::TypeInfo& Get();
};
