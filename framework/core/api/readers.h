// File: readers.h
// How handlers read their requests: URL query arguments with defaults, a
// header, the JSON body (into a record, or as a map read by dotted paths),
// the raw body, and the input check of a record's `validate` tags.
//
//   int size = api::GetIntOrDefault(r, "size", 10);
//   Settings s;
//   api::MustDecodeJSON(r, s);        // a bad body panics into the recovery handler
//   api::MustValidateInput(w, s);     // a failed rule: status 400 and the rules' text
//
// The functions keep no state; any number of request threads use them at
// once.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::core::api {

namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;

// The first value of the query argument; "" when absent.
std::string GetParameter(const httpserver::Request& r, std::string_view name);
// The query argument, or the default when it is absent or empty.
std::string GetParameterOrDefault(const httpserver::Request& r, std::string_view name, std::string_view defaultValue);
// The query argument; when absent or empty, throws lang::Panic carrying an
// error with status 400 and the text "missing parameter <name>".
std::string MustGetParameter(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view name);
// The argument as an integer ("12.9" gives 12); the default when absent or
// not a number.
int GetIntOrDefault(const httpserver::Request& r, std::string_view name, int defaultValue);
// "true" and "false" in any letter case; the default for anything else.
bool GetBoolOrDefault(const httpserver::Request& r, std::string_view name, bool defaultValue);
// The header as sent; the default when absent or only white space.
std::string GetHeader(const httpserver::Request& r, std::string_view name, std::string_view defaultValue);

// The whole body, read and closed (later reads see nothing).
lang::Result<std::string> ReadWholeBody(httpserver::Request& r);

// A body that is not JSON of the expected shape: status 400 and the
// decoder's reason in this system's words (no Go type names), such as
// `invalid JSON body: field "name" takes text, not a number`.
lang::error InvalidJSONBody(const lang::error& decodeErr);

// Decodes the whole body as JSON into the target; an empty body is no
// error and leaves the target as it was. A body of another shape is the
// client's fault (InvalidJSONBody, 400), so a handler that answers with
// api::Error says so.
template <class T>
lang::error DecodeJSON(httpserver::Request& r, T& target) {
  lang::Result<std::string> body = ReadWholeBody(r);
  if (!body) return body.error();
  if (body->empty()) return nullptr;
  if (lang::error err = lang::json::Decode(*body, target)) return InvalidJSONBody(err);
  return nullptr;
}

// DecodeJSON that raises its error.
template <class T>
void MustDecodeJSON(httpserver::Request& r, T& target) {
  if (lang::error err = DecodeJSON(r, target)) throw lang::Panic(err);
}

// The body as a JSON object, read by dotted paths of keys and list indexes
// (MapStr::GetValue); numbers behave as float64. An empty body gives an
// error with application code 100 (errors::CodeJSONBodyEmpty) whose
// message is the request's URL.
lang::Result<util::MapStr> GetJSON(httpserver::Request& r);

// The whole body, put back so that it can be read again (util::http::ReadBody).
lang::Result<std::string> GetRawBody(httpserver::Request& r);

namespace internal {
// The checks of MustValidateInput over a described record.
void mustValidate(const void* object, const lang::TypeInfo& type);
}  // namespace internal

// Checks each member of the record against the rules of its `validate` tag
// (rules of the configuration library's validators, joined by "|", a
// parameter after ":", e.g. `validate:"required|email"`); nested records
// are checked too. A failed rule throws lang::Panic carrying an error with
// status 400 whose text lists each failure as "<reason> accessing
// '<field>'" (one per line).
template <lang::DescribedRecord T>
void MustValidateInput(httpserver::ResponseWriter&, const T& value) {
  internal::mustValidate(&value, lang::TypeOf<T>());
}

}  // namespace framework::core::api
