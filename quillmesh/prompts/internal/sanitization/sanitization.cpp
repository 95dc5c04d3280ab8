/*
 * Checks the names of template variables and HTML-escapes text in their values before a template
 * sees them. ValidateAndSanitize stops at the first invalid top-level name, while Clean and
 * CleanMap call each other to go down into nested maps. A bad name inside a nested map is no
 * error: that map is replaced by an empty one.
 */
#include "quillmesh/prompts/internal/sanitization/sanitization.h"

#include <memory>

#include "framework/core/lang/utf8.h"
#include "framework/lib/texttemplate/text.h"

namespace quillmesh::prompts::internal::sanitization {

namespace {

namespace tt = framework::lib::texttemplate;

bool IsValidPart(std::string_view part) {
  if (part.empty()) return false;
  // The first byte counts as a character by itself, so a part that starts
  // with a multi-byte character fails on its continuation bytes below.
  char32_t first = static_cast<unsigned char>(part[0]);
  if (first != '_' && !tt::IsLetterRune(first)) return false;
  for (size_t i = 1; i < part.size();) {
    size_t w = 1;
    char32_t r = lang::DecodeRune(part.substr(i), w);
    // Rejects broken UTF-8; a width of 1 tells it from a real U+FFFD.
    if (r == 0xFFFD && w == 1) return false;
    if (r != '_' && !tt::IsLetterRune(r) && !tt::IsDigitRune(r)) return false;
    i += w;
  }
  return true;
}

lang::Value Clean(const lang::Value& v);

// A nested map's clean copy, or an empty map when one of its names is invalid.
lang::Value CleanMap(const lang::Map& m) {
  lang::Map out;
  for (const auto& [k, item] : m) {
    if (!IsValidName(k)) return lang::Value::NewMap();
    out[k] = Clean(item);
  }
  return lang::Value(std::move(out));
}

lang::Value Clean(const lang::Value& v) {
  if (v.IsString()) return lang::Value(tt::EscapeHTML(v.AsString()));
  if (v.IsList() && (v.elem_kind() == lang::Kind::String || v.elem_kind() == lang::Kind::Null)) {
    lang::List out;
    out.reserve(v.AsList().size());
    for (const lang::Value& item : v.AsList()) out.push_back(Clean(item));
    // The copy keeps the element kind of the list it replaces.
    return lang::Value::TypedList(std::move(out), v.elem_kind());
  }
  if (v.IsPlainMap()) return CleanMap(v.AsMap());
  return v;
}

}  // namespace

std::string ValidationError::Error() const { return "template validation failure: " + Message + ": " + Key; }

bool IsValidName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  for (size_t at = 0;;) {
    size_t dot = name.find('.', at);
    // Empty parts are invalid, so "a..b", ".a" and "a." all fail. For "a.", at becomes 2 and the
    // remaining part is empty.
    if (!IsValidPart(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at))) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

lang::Result<std::map<std::string, lang::Value>> ValidateAndSanitize(
    const std::map<std::string, lang::Value>& values) {
  std::map<std::string, lang::Value> out;
  for (const auto& [k, v] : values) {
    if (!IsValidName(k)) {
      // Entries cleaned so far are dropped with out, so the caller gets either the full map or an
      // error.
      return lang::Fail(lang::error(std::make_shared<ValidationError>(k, "invalid variable name")));
    }
    out[k] = Clean(v);
  }
  return out;
}

}  // namespace quillmesh::prompts::internal::sanitization
