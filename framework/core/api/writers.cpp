/*
 * Builds and sends the API's HTTP replies: JSON bodies, raw bytes, errors, acknowledgements and
 * record results. Most helpers build a map and pass it on with a status; the shared path then sets
 * the headers, sends the status and writes the body, in that order, because headers set after the
 * status would not reach the client. Failures to encode or write on that path are thrown as
 * lang::Panic, while Write hands its result back to the caller.
 */
#include "framework/core/api/writers.h"

#include "framework/core/api/api_config.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"

namespace framework::core::api {

namespace {

// By now the status has been passed on, so a failed write can no longer be answered with another
// one and is thrown.
void WriteOrPanic(httpserver::ResponseWriter& w, std::string_view bytes) {
  briskhttp::IOResult res = w.Write(bytes);
  if (res.err) throw lang::Panic(res.err);
}

void WriteIndented(httpserver::ResponseWriter& w, const util::MapStr& body, int status) {
  // Encoded in full before any header is touched, so a body that cannot be encoded leaves the
  // response unstarted.
  lang::Result<std::string> text = EncodeJSON(body);
  if (!text) throw lang::Panic(text.error());
  WriteJSONBytes(w, *text, status);
}

void WriteRecordResult(httpserver::ResponseWriter& w, const lang::Value& id, std::string_view result, int status) {
  WriteJSON(w, util::MapStr{{"_id", id}, {"result", result}}, status);
}

}  // namespace

void WriteHeader(httpserver::ResponseWriter& w, int status) {
  // Must come before w.WriteHeader. The max-age is in seconds: 63072000 / 86400 = 730 days.
  if (HSTSEnabled()) w.Header().Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  w.WriteHeader(status);
}

void WriteJSONHeader(httpserver::ResponseWriter& w) { w.Header().Set("Content-Type", kJSONContentType); }

void Flush(httpserver::ResponseWriter& w) { w.Flush(); }

void WriteJSONBytes(httpserver::ResponseWriter& w, std::string_view bytes, int status) {
  WriteJSONHeader(w);
  WriteHeader(w, status);
  WriteOrPanic(w, bytes);
}

// Sets no Content-Type, so a caller that needs one sets it beforehand.
void WriteBytes(httpserver::ResponseWriter& w, std::string_view bytes, int status) {
  WriteHeader(w, status);
  WriteOrPanic(w, bytes);
}

briskhttp::IOResult Write(httpserver::ResponseWriter& w, std::string_view bytes) {
  WriteHeader(w, 200);
  return w.Write(bytes);
}

void MustWrite(httpserver::ResponseWriter& w, std::string_view bytes) {
  if (briskhttp::IOResult res = Write(w, bytes); res.err) Error(w, res.err);
}

// Message "404" with status 404 gives {"status": 404, "error": {"reason": "404"}}, so the body
// repeats the status line's code.
util::MapStr PrepareErrorJson(std::string_view message, int status) {
  return util::MapStr{{"status", status}, {"error", util::MapStr{{"reason", message}}}};
}

std::string ErrorReason(const lang::error& err) {
  std::string text = err.Error();
  const errors::wrapper* last = nullptr;
  // Follows the causes down. Reaching an error that is not a wrapper leaves last null; running out
  // of causes leaves it at the innermost wrapper.
  for (lang::error e = err; e;) {
    last = dynamic_cast<const errors::wrapper*>(e.get());
    if (last == nullptr) break;
    e = last->Cause();
  }
  constexpr std::string_view kNoCause = ": <nil>";
  // Only a chain ending in a wrapper without a cause loses the suffix: "load: <nil>" becomes
  // "load". With a real innermost error the text stays whole, even if it ends the same way.
  if (last != nullptr && !last->Cause() && text.ends_with(kNoCause)) text.resize(text.size() - kNoCause.size());
  return text;
}

void WriteError(httpserver::ResponseWriter& w, std::string_view message, int status) {
  WriteJSON(w, PrepareErrorJson(message, status), status);
}

void WriteAuthRequiredError(httpserver::ResponseWriter& w, std::string_view message) { WriteError(w, message, 401); }
void WriteAccessDeniedError(httpserver::ResponseWriter& w, std::string_view message) { WriteError(w, message, 403); }
void Error404(httpserver::ResponseWriter& w) { WriteError(w, "404", 404); }
void Error500(httpserver::ResponseWriter& w, std::string_view message) { WriteError(w, message, 500); }
// The status comes from the error itself, through errors::HTTPCode.
void Error(httpserver::ResponseWriter& w, const lang::error& err) {
  WriteError(w, ErrorReason(err), static_cast<int>(errors::HTTPCode(err)));
}

// Unlike Error, the caller picks the status and the text is sent unshortened, including a trailing
// ": <nil>".
void WriteErrorObject(httpserver::ResponseWriter& w, const lang::error& err, int status) {
  WriteError(w, err.Error(), status);
}

void WriteErrorObject(httpserver::ResponseWriter& w, const lang::Value& value, int status) {
  if (lang::error err = lang::internal::ErrorFromValue(value)) return WriteError(w, err.Error(), status);
  // A value that holds no error is sent as its JSON text inside the reason string, not as a nested
  // object.
  WriteError(w, util::MustToJSON(value), status);
}

util::MapStr NewAckJSON(bool ok) { return util::MapStr{{"acknowledged", ok}}; }

lang::Result<std::string> EncodeJSONValue(const lang::Value& value) {
  std::string out;
  // On failure the partly written text is dropped and only the error is returned.
  if (lang::error err = lang::json::WriteIndent(out, value, "", "  ")) return lang::Fail(err);
  return out;
}

void WriteAckJSON(httpserver::ResponseWriter& w, bool ok, int status, const util::MapStr& extra) {
  util::MapStr body = NewAckJSON(ok);
  // Extra fields are applied last, so one named "acknowledged" replaces the value set from ok.
  for (const auto& [k, v] : extra) body[k] = v;
  WriteIndented(w, body, status);
}

void WriteAckOKJSON(httpserver::ResponseWriter& w) { WriteAckJSON(w, true, 200); }

void WriteAckWithMessage(httpserver::ResponseWriter& w, bool ok, int status, std::string_view message) {
  WriteAckJSON(w, ok, status, util::MapStr{{"message", message}});
}

void WriteCreatedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id) {
  WriteRecordResult(w, id, "created", 200);
}
void WriteUpdatedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id) {
  WriteRecordResult(w, id, "updated", 200);
}
void WriteDeletedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id) {
  WriteRecordResult(w, id, "deleted", 200);
}
void WriteOpRecordNotFoundJSON(httpserver::ResponseWriter& w, const lang::Value& id) {
  WriteRecordResult(w, id, "not_found", 404);
}

void WriteGetMissingJSON(httpserver::ResponseWriter& w, std::string_view id) {
  WriteJSON(w, util::MapStr{{"found", false}, {"_id", id}}, 404);
}

void Redirect(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view url) {
  // 303 makes the client fetch the new URL with GET, even after a POST.
  httpserver::Redirect(w, r, url, 303);
}

DESCRIBE_RECORD(Result, NO_BASES, (Total, R"(json:"total")"), (Result, R"(json:"result")"));

}  // namespace framework::core::api
