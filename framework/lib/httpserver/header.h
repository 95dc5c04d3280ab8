// File: header.h
// Header: the header fields of an HTTP request or response (Go's
// http.Header), keyed by their canonical form ("content-type" is kept and
// found as "Content-Type"), each name with one or more values in arrival
// order.
//
//   httpserver::Header h;
//   h.Set("content-type", "application/json");
//   h.Add("Vary", "Accept-Encoding");
//   std::string_view ct = h.Get("Content-Type");   // "application/json"
//
// A Header belongs to one thread at a time (its request or response).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/strings.h"

namespace framework::lib::httpserver {

// The canonical form of a header name: the first letter and every letter
// after a "-" upper case, the rest lower case ("x-request-id" ->
// "X-Request-Id"). A name holding a byte that no header name may hold (a
// blank, a colon, a control byte) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether the texts are equal ignoring ASCII letter case (header names,
// tokens, schemes).
inline bool EqualFold(std::string_view a, std::string_view b) { return framework::core::lang::EqualFoldASCII(a, b); }
// Whether one of the comma-separated items of a header value is the token,
// ignoring case and surrounding blanks ("keep-alive, Upgrade" has "upgrade").
bool HasToken(std::string_view value, std::string_view token);

namespace internal {
// Whether the byte may appear in a token (RFC 9110 5.6.2): header names,
// media types and parameters.
bool isTokenByte(char c);
}  // namespace internal

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, "" when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of the name in order; empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string_view value);
  // Appends a value to the name's values.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of the name.
  void Del(std::string_view name);

  // Fields in the order they were added (a name appears once per value);
  // names in canonical form.
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

  // Adds a field whose name the caller knows to be canonical already (the
  // request parser).
  void AddCanonical(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

  // Appends the fields as wire lines "Name: value\r\n", names sorted (values
  // of one name in order), CR and LF inside values written as blanks.
  void Write(std::string& out) const;

 private:
  void reserveFirst();
  std::vector<Field> fields_;
};

}  // namespace framework::lib::httpserver
