// File: sanitization.h
// Optional checking and escaping of the values given to a template: every
// name must be a dotted list of identifiers, and texts are HTML-escaped so a
// value cannot smuggle markup into a rendered prompt.
//
//   auto clean = sanitization::ValidateAndSanitize(values);
//   if (!clean) return clean.error();   // "template validation failure: invalid variable name: 1x"
//
// Stateless; any thread may call it.
#pragma once

#include <map>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace quillmesh::prompts::internal::sanitization {

namespace lang = framework::core::lang;

// A refused variable name. Its text is "template validation failure: ",
// Message, ": " and Key.
class ValidationError : public lang::ErrorObject {
 public:
  ValidationError(std::string key, std::string message) : Key(std::move(key)), Message(std::move(message)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "*sanitization.ValidationError"; }

  std::string Key;
  std::string Message;
};

// A name is valid when it is not empty, holds no NUL and each part between
// dots starts with a letter or "_" (its first byte read as a character)
// followed by letters, digits and "_".
bool IsValidName(std::string_view name);

// A new map of the values: texts HTML-escaped (< > & ' " become &lt; &gt;
// &amp; &#39; &#34;), lists of texts and of values cleaned item by item,
// nested maps validated and cleaned alike (a nested map with an invalid name
// becomes empty); other values unchanged. The first invalid top-level name
// fails the call with a ValidationError whose Message is "invalid variable
// name". The caller's map is not changed.
lang::Result<std::map<std::string, lang::Value>> ValidateAndSanitize(const std::map<std::string, lang::Value>& values);

}  // namespace quillmesh::prompts::internal::sanitization
