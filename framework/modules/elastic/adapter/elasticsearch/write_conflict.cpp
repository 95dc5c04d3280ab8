/*
 * Turns refusals by the engine, and search replies that hide a failure, into errors with a short
 * text and an HTTP status. EngineRefusal takes the caller's word that the reply is a refusal,
 * while SearchReplyFailure reads the body to find out. Both end in a Refusal, which matches
 * ErrVersionConflict when its status is 409.
 */
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/error_kind.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace lang = framework::core::lang;
namespace errors = framework::core::errors;

namespace {

// Longest reply text an error keeps when the reply is no engine error object.
constexpr size_t kMaxReasonBytes = 200;

// A missing member, one that is no string and a value that is no object all give the empty string,
// so callers need to test only for that.
std::string MemberText(const lang::Value& object, std::string_view key) {
  const lang::Value* v = object.IsMapLike() ? object.Find(key) : nullptr;
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// "type: reason" of an engine error object, or its text when it is one.
std::string ShortReasonOf(const lang::Value& error) {
  if (error.IsString()) return error.AsString().substr(0, kMaxReasonBytes);
  const std::string type = MemberText(error, "type");
  // Only the reason is cut to the limit; the type is kept whole, so the joined text can be longer
  // than 200 bytes.
  const std::string reason = MemberText(error, "reason").substr(0, kMaxReasonBytes);
  if (type.empty()) return reason;
  return reason.empty() ? type : type + ": " + reason;
}

// Tries the error member first, then the start of the raw body, and names the status only when the
// body is empty. A body of {"error":{}} yields no text from its error and is therefore quoted
// itself.
std::string ShortReason(int64_t status, std::string_view body) {
  if (auto parsed = lang::json::Parse(body); parsed && parsed->IsMapLike()) {
    if (const lang::Value* error = parsed->Find("error"); error != nullptr) {
      if (std::string text = ShortReasonOf(*error); !text.empty()) return text;
    }
  }
  if (body.empty()) return "search engine answered " + std::to_string(status);
  return std::string(body.substr(0, kMaxReasonBytes));
}

// A refusal: its text is the short reason alone, its status the engine's,
// and a 409 is of the conflict kind.
class Refusal final : public lang::ErrorObject, public errors::causer {
 public:
  Refusal(int64_t status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  bool Is(const lang::error& target) const override {
    // Matching goes through the shared conflict error, so a 409 is recognised whatever its text
    // says.
    return status_ == 409 && lang::Is(ErrVersionConflict(), target);
  }
  lang::error Cause() const override { return nullptr; }
  int64_t HTTPCode() const override { return status_; }

 private:
  int64_t status_;
  std::string text_;
};

}  // namespace

const lang::error& ErrVersionConflict() {
  // One object for the whole process, never destroyed, so that Refusal::Is and callers compare
  // against the same error.
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("version_conflict_engine_exception")));
  return err;
}

lang::error EngineRefusal(int64_t status, std::string_view body) {
  // A status outside 400 to 599 is reported as 502, but the text is made from the original one:
  // 302 with an empty body gives code 502 and "search engine answered 302".
  const int64_t code = status >= 400 && status <= 599 ? status : 502;
  return lang::error(std::make_shared<const Refusal>(code, ShortReason(status, body)));
}

lang::error RefusedWrite(int64_t status, const std::string& body) { return EngineRefusal(status, body); }

// Null means that no known failure was found, which includes a body that is not a JSON object.
lang::error SearchReplyFailure(std::string_view body) {
  auto parsed = lang::json::Parse(body);
  if (!parsed || !parsed->IsMapLike()) return nullptr;
  if (const lang::Value* error = parsed->Find("error"); error != nullptr && !error->IsNull()) {
    return EngineRefusal(502, body);
  }
  const lang::Value* shards = parsed->Find("_shards");
  const lang::Value* failures = shards != nullptr && shards->IsMapLike() ? shards->Find("failures") : nullptr;
  if (failures == nullptr || !failures->IsList()) return nullptr;
  for (const lang::Value& failure : failures->AsList()) {
    const lang::Value* reason = failure.IsMapLike() ? failure.Find("reason") : nullptr;
    // Failures of other types are passed over. The first query_shard_exception decides and is
    // reported as 400, even if other shards answered.
    if (reason == nullptr || MemberText(*reason, "type") != "query_shard_exception") continue;
    return lang::error(std::make_shared<const Refusal>(400, ShortReasonOf(*reason)));
  }
  return nullptr;
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
