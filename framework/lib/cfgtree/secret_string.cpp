/*
 * Holds a display part and a value part in one text and splits it on each access through
 * DecodeSecretString. Printing, JSON output and conversion to a Value use the display part, while
 * Get returns the value part. Reading stores the incoming text whole, so a separator in it takes
 * effect at the next access.
 */
#include "framework/lib/cfgtree/secret_string.h"

#include "framework/core/lang/json.h"
#include "framework/core/lang/record.h"

namespace framework::lib::cfgtree {

std::pair<std::string, std::string> DecodeSecretString(std::string_view text) {
  size_t sep = text.find(kSecretSeparator);
  if (sep == std::string_view::npos) return {std::string(kSecretMask), std::string(text)};
  std::string_view rest = text.substr(sep + kSecretSeparator.size());
  size_t next = rest.find(kSecretSeparator);
  // Takes only the piece up to a second separator: "a-->b-->c" gives "a" and "b". Without a second
  // one, next is npos and all of rest is taken.
  return {std::string(text.substr(0, sep)), std::string(rest.substr(0, next))};
}

// DecodeSecretString gives both parts back only if neither contains the separator.
std::string EncodeToSecretString(std::string_view display, std::string_view value) {
  std::string out;
  out.reserve(display.size() + kSecretSeparator.size() + value.size());
  out += display;
  out += kSecretSeparator;
  out += value;
  return out;
}

std::string SecretString::Get() const { return DecodeSecretString(text_).second; }

std::string SecretString::String() const { return DecodeSecretString(text_).first; }

// Output does not round-trip: a literal "hunter2" is written as "******", and reading that back
// makes the mask itself the value.
std::string SecretString::MarshalJSON() const {
  std::string out;
  (void)lang::json::Write(out, lang::Value(String()));
  return out;
}

lang::error SecretString::UnmarshalJSON(std::string_view json) {
  std::string text;
  if (lang::error err = lang::json::Decode(json, text)) return err;
  text_ = std::move(text);
  return nullptr;
}

lang::error SecretString::UnmarshalYAML(const std::function<lang::error(std::string&)>& decode) {
  std::string text;
  if (lang::error err = decode(text)) return err;
  text_ = std::move(text);
  return nullptr;
}

}  // namespace framework::lib::cfgtree

namespace framework::core::lang {

const TypeInfo& TypeTraits<framework::lib::cfgtree::SecretString, void>::Get() {
  using framework::lib::cfgtree::SecretString;
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::String;
    t.go_type = "cfgtree.SecretString";
    // The value part is lost in this conversion; code that must keep it uses Text().
    t.to_value = [](const void* o) -> Value { return Value(static_cast<const SecretString*>(o)->String()); };
    t.from_value = [](void* o, const Value& v) -> error {
      // Null leaves the current secret in place.
      if (v.IsNull()) return nullptr;
      std::string text;
      if (error err = TypeOf<std::string>().from_value(&text, v)) return err;
      *static_cast<SecretString*>(o) = SecretString(std::move(text));
      return nullptr;
    };
    // Tests the whole text, because String() returns the mask for an empty text and so would not
    // look empty.
    t.is_zero = [](const void* o) -> bool { return static_cast<const SecretString*>(o)->Text().empty(); };
    t.is_empty = t.is_zero;
    t.write_json = [](std::string& out, const void* o) { out += static_cast<const SecretString*>(o)->MarshalJSON(); };
    t.to_string = [](const void* o) -> std::string { return static_cast<const SecretString*>(o)->String(); };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang
