// File: writers.h
// The standard replies every handler writes: JSON values, errors
// ({"error":{"reason":...},"status":...}), acknowledgements (indented by two
// spaces), record operations ({"_id","result"}), reads ({"found","_id",
// "_source"}), and the status line that adds HSTS once the `api` section
// was published with `tls.enabled` on.
//
//   api::WriteJSON(w, util::MapStr{{"took", 3}}, 200);
//   api::WriteError(w, "boom", 400);       // {"error":{"reason":"boom"},"status":400}
//   api::WriteCreatedOKJSON(w, id);         // {"_id":"a1","result":"created"}
//
// JSON is compact with map keys in ascending byte order and "<", ">", "&"
// escaped; records follow their json tags. A value that cannot be encoded,
// and a failed write of a body, throw lang::Panic (the server's recovery
// handler answers it; the status line is out by then). The functions keep
// no state; any number of request threads use them at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/json.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::core::api {

namespace briskhttp = framework::lib::briskhttp;
namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The body of a list reply.
struct Result {
  int64_t Total = 0;
  lang::Value Result;
};
DECLARE_RECORD(Result);

// Sets "Strict-Transport-Security" when the published `api` section has
// TLS on, then writes the status.
void WriteHeader(httpserver::ResponseWriter& w, int status);
void WriteJSONHeader(httpserver::ResponseWriter& w);
// Sends what was written so far.
void Flush(httpserver::ResponseWriter& w);

// The content type, the status, then the bytes.
void WriteJSONBytes(httpserver::ResponseWriter& w, std::string_view bytes, int status);
// The status and the bytes; no content type.
void WriteBytes(httpserver::ResponseWriter& w, std::string_view bytes, int status);
// Status 200 and the bytes; the count written and the write error.
briskhttp::IOResult Write(httpserver::ResponseWriter& w, std::string_view bytes);
// Write; a failed write is answered with Error.
void MustWrite(httpserver::ResponseWriter& w, std::string_view bytes);

template <class T>
void WriteJSON(httpserver::ResponseWriter& w, const T& value, int status) {
  WriteJSONBytes(w, util::MustToJSONBytes(value), status);
}
template <class T>
void WriteOKJSON(httpserver::ResponseWriter& w, const T& value) {
  WriteJSON(w, value, 200);
}
// {"total": total, "result": value}.
template <class T>
void WriteJSONListResult(httpserver::ResponseWriter& w, int64_t total, const T& value, int status) {
  WriteJSON(w, api::Result{total, util::internal::AsValue(value)}, status);
}

// {"status": status, "error": {"reason": message}}.
util::MapStr PrepareErrorJson(std::string_view message, int status);
void WriteError(httpserver::ResponseWriter& w, std::string_view message, int status);
void WriteAuthRequiredError(httpserver::ResponseWriter& w, std::string_view message);  // 401
void WriteAccessDeniedError(httpserver::ResponseWriter& w, std::string_view message);  // 403
void Error404(httpserver::ResponseWriter& w);                                          // reason "404"
void Error500(httpserver::ResponseWriter& w, std::string_view message);
// An error's text for a client. A chain that ends in a coded error made
// without a cause (errors::NewWithHTTPCode) reads "...message: <nil>"; the
// client gets it without the absent cause.
std::string ErrorReason(const lang::error& err);
// The error's text (ErrorReason) under the error's own HTTP status (errors::HTTPCode:
// 500 unless a coded error in the chain says otherwise), so a failure that
// knows its status (a bad request, an engine's conflict) keeps it.
void Error(httpserver::ResponseWriter& w, const lang::error& err);
// WriteError with the error's text, or with the value's compact JSON.
void WriteErrorObject(httpserver::ResponseWriter& w, const lang::error& err, int status);
void WriteErrorObject(httpserver::ResponseWriter& w, const lang::Value& value, int status);

// {"acknowledged": ok}.
util::MapStr NewAckJSON(bool ok);
// The value's JSON indented by two spaces per level, keys on their own
// lines; the encoder's error.
lang::Result<std::string> EncodeJSONValue(const lang::Value& value);
template <class T>
lang::Result<std::string> EncodeJSON(const T& value) {
  return EncodeJSONValue(util::internal::AsValue(value));
}
// {"acknowledged": ok} with every entry of `extra` copied over it (an
// "acknowledged" there replaces the flag), indented.
void WriteAckJSON(httpserver::ResponseWriter& w, bool ok, int status, const util::MapStr& extra = util::MapStr());
void WriteAckOKJSON(httpserver::ResponseWriter& w);
void WriteAckWithMessage(httpserver::ResponseWriter& w, bool ok, int status, std::string_view message);

// Record operations; the id is written in its own type.
void WriteCreatedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id);
void WriteUpdatedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id);
void WriteDeletedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id);
void WriteOpRecordNotFoundJSON(httpserver::ResponseWriter& w, const lang::Value& id);  // 404
template <class T>
void WriteGetOKJSON(httpserver::ResponseWriter& w, const lang::Value& id, const T& source) {
  WriteJSON(w, util::MapStr{{"found", true}, {"_id", id}, {"_source", util::internal::AsValue(source)}}, 200);
}
void WriteGetMissingJSON(httpserver::ResponseWriter& w, std::string_view id);  // 404

// 303 to the url (the platform's redirect reply).
void Redirect(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view url);

}  // namespace framework::core::api
