/*
 * Turns a configuration failure into an error value with a reason, a class, a text and sometimes a
 * path. The specific raise functions word the message and pick the location; messagePath appends
 * that location and messageMeta the source. The result goes through raiseErr, raisePathErr or
 * raiseCritical, which fix the class and decide what is kept besides the text: raisePathErr alone
 * stores the path, raiseCritical alone records a stack. The predicates at the end read the reason
 * back, so callers can tell missing and cyclic references from other failures.
 */
#include "framework/lib/cfgtree/errors.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/stack.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::lib::cfgtree {

// Reasons are compared by identity, so all users must share these objects. The extern declarations
// in the included header give the const definitions external linkage; without them they would be
// local to this file.
const lang::error ReasonMissingField = lang::NewError("missing field");
const lang::error ReasonNoParse = lang::NewError("parsing dynamic configs is disabled");
const lang::error ReasonCyclicReference = lang::NewError("cyclic reference detected");
const lang::error ReasonDuplicateValidator = lang::NewError("validator already registered");
const lang::error ReasonTypeMismatch = lang::NewError("type mismatch");
const lang::error ReasonKeyNotString = lang::NewError("key must be a string");
const lang::error ReasonPointerRequired = lang::NewError("pointer required for unpacking configurations");
const lang::error ReasonArraySizeMismatch = lang::NewError("Array size mismatch");
const lang::error ReasonExpectedObject = lang::NewError("expected object");
const lang::error ReasonNilConfig = lang::NewError("config is nil");
const lang::error ReasonNilValue = lang::NewError("nil value is invalid");
const lang::error ReasonDuplicateKey = lang::NewError("duplicate key");
const lang::error ReasonOverflow = lang::NewError("integer overflow");
const lang::error ReasonNegative = lang::NewError("negative value");
const lang::error ReasonZero = lang::NewError("zero value");
// Distinct from ReasonMissingField despite the similar text: isMissingError is false for this
// reason, so criticalResolveError counts it as critical.
const lang::error ReasonRequired = lang::NewError("missing required field");
const lang::error ReasonEmptyArray = lang::NewError("empty array");
const lang::error ReasonEmptyMap = lang::NewError("empty map");
const lang::error ReasonEmptyRegex = lang::NewError("regex value is not set");
const lang::error ReasonEmptyString = lang::NewError("string value is not set");
const lang::error ClassConfiguration = lang::NewError("Configuration error");
const lang::error ClassImplementation = lang::NewError("Implementation error");

std::string baseError::Message() const {
  if (message_.empty()) return reason_ ? reason_->Error() : std::string();
  return message_;
}

// The span points at the member reason_ and copies nothing, so it is valid only while this error
// object lives. A null reason gives an empty span, not a span holding a null error.
std::span<const lang::error> baseError::Unwrap() const {
  if (!reason_) return {};
  return std::span<const lang::error>(&reason_, 1);
}

// The path is left empty, so Path() returns nothing even when the message names a location.
criticalError::criticalError(lang::error reason, std::string message, std::vector<uintptr_t> stack)
    : baseError(std::move(reason), ClassImplementation, std::move(message), ""), stack_(std::move(stack)) {}

std::string criticalError::Trace() const { return lang::FormatStack(stack_); }

std::string criticalError::Error() const { return Message() + "\nTrace:" + Trace() + "\n"; }

std::string messageMeta(std::string_view text, const std::shared_ptr<const Meta>& meta) {
  if (!meta || meta->Source.empty()) return std::string(text);
  return lang::Sprintf("%v (source:'%v')", text, meta->Source);
}

// With reason "missing field", an empty message, path "a.x" and source "f.yml" this gives "missing
// field accessing 'a.x' (source:'f.yml')". A non-empty message replaces the reason's text, which
// then does not show in the result.
std::string messagePath(const lang::error& reason, const std::shared_ptr<const Meta>& meta, std::string_view message,
                        std::string_view path) {
  std::string location = path.empty() ? std::string("config") : lang::Sprintf("'%v'", path);
  std::string msg = message.empty() ? (reason ? reason->Error() : std::string()) : std::string(message);
  return messageMeta(lang::Sprintf("%v accessing %v", msg, location), meta);
}

// For texts that are already complete: nothing is appended, and the error's Path() is empty.
lang::error raiseErr(lang::error reason, std::string message) {
  return lang::error(std::make_shared<baseError>(std::move(reason), ClassConfiguration, std::move(message), ""));
}

lang::error raisePathErr(lang::error reason, const std::shared_ptr<const Meta>& meta, std::string_view message,
                         std::string_view path) {
  // Must run before the reason is moved in the next statement, since messagePath reads the
  // reason's text when the message is empty.
  std::string msg = messagePath(reason, meta, message, path);
  return lang::error(
      std::make_shared<baseError>(std::move(reason), ClassConfiguration, std::move(msg), std::string(path)));
}

lang::error raiseCritical(lang::error reason, std::string_view message) {
  std::string text = message.empty() ? (reason ? reason->Error() : std::string()) : std::string(message);
  // With neither a message nor a reason the text stays empty, so the prefix does not stand alone.
  if (!text.empty()) text = lang::Sprintf("(assert) %v", text);
  std::vector<uintptr_t> stack = lang::CaptureStack(1, 64);
  return lang::error(std::make_shared<criticalError>(std::move(reason), std::move(text), std::move(stack)));
}

// The path is that of key below cfg, but the source is the metadata of cfg itself, so a tree
// without metadata gives a text with no source even if its children have one.
lang::error raiseDuplicateKey(const Config& cfg, std::string_view key) {
  return raisePathErr(ReasonDuplicateKey, cfg.metadata_, "", cfg.PathOf(key, "."));
}

lang::error raiseCyclicErr(std::string_view field) {
  return raiseErr(ReasonCyclicReference, lang::Sprintf("cyclic reference detected for key: '%s'", field));
}

// The empty message selects the reason's text. raiseMissingMsg changes that wording but keeps the
// reason, so isMissingError holds for both.
lang::error raiseMissing(const Config& cfg, std::string_view field) {
  return raisePathErr(ReasonMissingField, cfg.metadata_, "", cfg.PathOf(field, "."));
}

lang::error raiseMissingMsg(const Config& cfg, std::string_view field, std::string_view message) {
  return raisePathErr(ReasonMissingField, cfg.metadata_, message, cfg.PathOf(field, "."));
}

std::string programTypeName(const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Null:
      return "<nil>";
    case lang::Kind::Number:
      return "float64";
    case lang::Kind::Bytes:
      return "[]uint8";
    case lang::Kind::Time:
      return "time.Time";
    case lang::Kind::Duration:
      return "time.Duration";
    case lang::Kind::List:
      return "[]interface {}";
    case lang::Kind::Map:
      return "map[string]interface {}";
    case lang::Kind::MapStr:
      return "util.MapStr";
    case lang::Kind::Record:
    case lang::Kind::Native:
      // The kind alone does not tell the type of a record or native value, so the value itself is
      // formatted.
      return lang::Sprintf("%T", v);
    default:
      return std::string(lang::KindName(v.kind()));
  }
}

// The offending value is the whole input, so no path is reported: messageMeta is called directly
// and the "accessing" part is skipped.
lang::error raiseInvalidTopLevelType(const lang::Value& v, const std::shared_ptr<const Meta>& meta) {
  std::string msg = lang::Sprintf("type '%v' is not supported on top level of config, only dictionary or list",
                                  programTypeName(v));
  return raiseErr(ReasonTypeMismatch, messageMeta(msg, meta));
}

lang::error raiseKeyInvalidTypeUnpack(std::string_view type, const Config& cfg) {
  std::string msg = lang::Sprintf("string key required when unpacking into '%v'", type);
  return raiseCritical(ReasonKeyNotString, messagePath(ReasonKeyNotString, cfg.metadata_, msg, cfg.Path(".")));
}

lang::error raiseKeyInvalidTypeMerge(const Config& cfg, std::string_view type) {
  std::string msg = lang::Sprintf("string key required when merging into '%v'", type);
  return raiseCritical(ReasonKeyNotString, messagePath(ReasonKeyNotString, cfg.metadata_, msg, cfg.Path(".")));
}

// The source comes from the options, not from cfg.metadata_ as in raiseInlineNeedsObject, while
// the location still comes from cfg.
lang::error raiseSquashNeedsObject(const Config& cfg, const options& opts, std::string_view field,
                                   std::string_view type) {
  std::string msg = lang::Sprintf("require map or struct when squash merging '%v' (%v)", field, type);
  return raiseCritical(ReasonTypeMismatch, messagePath(ReasonTypeMismatch, opts.meta, msg, cfg.Path(".")));
}

lang::error raiseInlineNeedsObject(const Config& cfg, std::string_view field, std::string_view type) {
  std::string msg = lang::Sprintf("require map or struct when inling '%v' (%v)", field, type);
  return raiseCritical(ReasonTypeMismatch, messagePath(ReasonTypeMismatch, cfg.metadata_, msg, cfg.Path(".")));
}

lang::error raiseUnsupportedInputType(const context& ctx, const std::shared_ptr<const Meta>& meta,
                                      const lang::Value& v) {
  std::string msg = lang::Sprintf("unspported input type (%v) with value '%#v'", programTypeName(v), v);
  return raiseCritical(ReasonTypeMismatch, messagePath(ReasonTypeMismatch, meta, msg, ctx.path(".")));
}

lang::error raiseNoParse(const context& ctx, const std::shared_ptr<const Meta>& meta) {
  return raisePathErr(ReasonNoParse, meta, "", ctx.path("."));
}

lang::error raiseNil(lang::error reason) { return raiseCritical(reason, ""); }

lang::error raisePointerRequired() { return raiseCritical(ReasonPointerRequired, ""); }

// Critical, unlike raiseConversion: the target type itself is unsupported, so a different
// configured value would not help.
lang::error raiseToTypeNotSupported(options& opts, const value& v, std::string_view type) {
  std::string msg = lang::Sprintf("value of type '%v' not convertible into unsupported type '%v'",
                                  typeName(v, opts), type);
  return raiseCritical(ReasonTypeMismatch, messagePath(ReasonTypeMismatch, v.meta(), msg, v.Context().path(".")));
}

lang::error raiseArraySize(const context& ctx, const std::shared_ptr<const Meta>& meta, int64_t len,
                           int64_t required) {
  std::string msg = lang::Sprintf("array of length %v does not meet required length %v", len, required);
  return raisePathErr(ReasonArraySizeMismatch, meta, msg, ctx.path("."));
}

// The reason does not appear in the text, because msg is never empty. An overflow and a type
// mismatch read alike, and callers tell them apart through Reason().
lang::error raiseConversion(options& opts, const value& v, lang::error reason, std::string_view to) {
  std::string msg = lang::Sprintf("can not convert '%v' into '%v'", typeName(v, opts), to);
  return raisePathErr(std::move(reason), v.meta(), msg, v.Context().path("."));
}

// The path is worked into the sentence, so messagePath is bypassed and Path() returns an empty
// string.
lang::error raiseExpectedObject(options& opts, const value& v) {
  std::string msg =
      lang::Sprintf("required 'object', but found '%v' in field '%v'", typeName(v, opts), v.Context().path("."));
  return raiseErr(ReasonExpectedObject, messageMeta(msg, v.meta()));
}

lang::error raiseInvalidDuration(const value& v, lang::error reason) {
  return raisePathErr(std::move(reason), v.meta(), "", v.Context().path("."));
}

lang::error raiseValidation(const context& ctx, const std::shared_ptr<const Meta>& meta, std::string_view field,
                            lang::error reason) {
  std::string path = field.empty() ? ctx.path(".") : ctx.pathOf(field, ".");
  // Reads the reason's text, so it has to come before the move below.
  std::string msg = messagePath(reason, meta, "", path);
  return raiseErr(std::move(reason), std::move(msg));
}

lang::error raiseInvalidRegexp(const value& v, lang::error reason) {
  // Formatted before the reason is moved: the cause's text becomes part of the message, and the
  // cause itself stays reachable through Reason().
  std::string msg = lang::Sprintf("Failed to compile regular expression with '%v'", reason);
  return raisePathErr(std::move(reason), v.meta(), msg, v.Context().path("."));
}

lang::error raiseParseSplice(const context& ctx, const std::shared_ptr<const Meta>& meta, lang::error reason) {
  std::string msg = lang::Sprintf("%v parsing splice", reason);
  return raisePathErr(std::move(reason), meta, msg, ctx.path("."));
}

// Looks at the outermost error only: a cyclic error wrapped in another one is not recognised, nor
// is the bare reason value, which is not an Error. A null error gives false, as dynamic_cast of a
// null pointer yields null.
bool isCyclicError(const lang::error& err) {
  auto* e = dynamic_cast<const Error*>(err.get());
  return e != nullptr && e->Reason() == ReasonCyclicReference;
}

bool isMissingError(const lang::error& err) {
  auto* e = dynamic_cast<const Error*>(err.get());
  return e != nullptr && e->Reason() == ReasonMissingField;
}

// Not tied to criticalError: a duplicate key or an error from elsewhere counts too. The null check
// is needed because both predicates are false for null, and their negations alone would report
// success as a failure.
bool criticalResolveError(const lang::error& err) {
  return err && !isCyclicError(err) && !isMissingError(err);
}

}  // namespace framework::lib::cfgtree
