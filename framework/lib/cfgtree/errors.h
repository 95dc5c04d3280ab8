// File: errors.h
// The one error type of the configuration library (`Error`), its reason
// values (compared by identity) and the constructors that compose the texts:
//
//   can not convert 'string' into 'int' accessing 'a.b' (source:'f.yml')
//   missing field accessing 'ports.2'
//   required 'object', but found 'int' in field 'a'
//
// Errors of the configuration have class ClassConfiguration; critical errors
// (mistakes of the calling program) have ClassImplementation, a text that
// starts with "(assert) " and a stack trace. Paths in texts always use ".".
//
//   if (auto* e = lang::As<cfgtree::Error>(err); e && e->Reason() == cfgtree::ReasonMissingField) ...
//
// The reason also sits in the error's wrap chain, so lang::Is(err,
// ReasonMissingField) works too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::lib::cfgtree {

class value;
struct options;

// The interface of every configuration failure.
class Error : public lang::ErrorObject {
 public:
  virtual lang::error Class() const = 0;
  // The message without the trace.
  virtual std::string Message() const = 0;
  // The dotted path of the offending value; empty when none was stored.
  virtual std::string Path() const = 0;
  // The underlying cause: a reason value below, or an error from elsewhere.
  virtual lang::error Reason() const = 0;
  // The stack trace of critical errors; empty otherwise.
  virtual std::string Trace() const = 0;
};

class baseError : public Error {
 public:
  baseError(lang::error reason, lang::error cls, std::string message, std::string path)
      : reason_(std::move(reason)), class_(std::move(cls)), message_(std::move(message)), path_(std::move(path)) {}
  lang::error Class() const override { return class_; }
  std::string Error() const override { return Message(); }
  std::string Message() const override;
  std::string Path() const override { return path_; }
  lang::error Reason() const override { return reason_; }
  std::string Trace() const override { return {}; }
  std::span<const lang::error> Unwrap() const override;
  std::string TypeName() const override { return "cfgtree.baseError"; }

 private:
  lang::error reason_;
  lang::error class_;
  std::string message_;
  std::string path_;
};

class criticalError final : public baseError {
 public:
  // `stack`: captured return addresses, symbolised when the trace is read.
  criticalError(lang::error reason, std::string message, std::vector<uintptr_t> stack);
  // The message, a line break, "Trace:" and the trace, a final line break.
  std::string Error() const override;
  std::string Trace() const override;
  std::string TypeName() const override { return "cfgtree.criticalError"; }

 private:
  std::vector<uintptr_t> stack_;
};

// ---- reason values ------------------------------------------------------------

extern const lang::error ReasonMissingField;        // "missing field"
extern const lang::error ReasonNoParse;             // "parsing dynamic configs is disabled"
extern const lang::error ReasonCyclicReference;     // "cyclic reference detected"
extern const lang::error ReasonDuplicateValidator;  // "validator already registered"
extern const lang::error ReasonTypeMismatch;        // "type mismatch"
extern const lang::error ReasonKeyNotString;        // "key must be a string"
extern const lang::error ReasonPointerRequired;     // "pointer required for unpacking configurations"
extern const lang::error ReasonArraySizeMismatch;   // "Array size mismatch"
extern const lang::error ReasonExpectedObject;      // "expected object"
extern const lang::error ReasonNilConfig;           // "config is nil"
extern const lang::error ReasonNilValue;            // "nil value is invalid"
extern const lang::error ReasonDuplicateKey;        // "duplicate key"
extern const lang::error ReasonOverflow;            // "integer overflow"
extern const lang::error ReasonNegative;            // "negative value"
extern const lang::error ReasonZero;                // "zero value"
extern const lang::error ReasonRequired;            // "missing required field"
extern const lang::error ReasonEmptyArray;          // "empty array"
extern const lang::error ReasonEmptyMap;            // "empty map"
extern const lang::error ReasonEmptyRegex;          // "regex value is not set"
extern const lang::error ReasonEmptyString;         // "string value is not set"
extern const lang::error ClassConfiguration;        // "Configuration error"
extern const lang::error ClassImplementation;       // "Implementation error"

// ---- message composition --------------------------------------------------------

// "<text> (source:'<source>')" when the metadata names a source.
std::string messageMeta(std::string_view text, const std::shared_ptr<const Meta>& meta);
// "<message or reason> accessing '<path>'" ("accessing config" for the root), then messageMeta.
std::string messagePath(const lang::error& reason, const std::shared_ptr<const Meta>& meta, std::string_view message,
                        std::string_view path);

// ---- constructors ----------------------------------------------------------------

lang::error raiseErr(lang::error reason, std::string message);
lang::error raisePathErr(lang::error reason, const std::shared_ptr<const Meta>& meta, std::string_view message,
                         std::string_view path);
lang::error raiseCritical(lang::error reason, std::string_view message);

lang::error raiseDuplicateKey(const Config& cfg, std::string_view key);
lang::error raiseCyclicErr(std::string_view field);
lang::error raiseMissing(const Config& cfg, std::string_view field);
lang::error raiseMissingMsg(const Config& cfg, std::string_view field, std::string_view message);
lang::error raiseInvalidTopLevelType(const lang::Value& v, const std::shared_ptr<const Meta>& meta);
lang::error raiseKeyInvalidTypeUnpack(std::string_view type, const Config& cfg);
lang::error raiseKeyInvalidTypeMerge(const Config& cfg, std::string_view type);
lang::error raiseSquashNeedsObject(const Config& cfg, const options& opts, std::string_view field,
                                   std::string_view type);
lang::error raiseInlineNeedsObject(const Config& cfg, std::string_view field, std::string_view type);
lang::error raiseUnsupportedInputType(const context& ctx, const std::shared_ptr<const Meta>& meta,
                                      const lang::Value& v);
lang::error raiseNoParse(const context& ctx, const std::shared_ptr<const Meta>& meta);
lang::error raiseNil(lang::error reason);
lang::error raisePointerRequired();
lang::error raiseToTypeNotSupported(options& opts, const value& v, std::string_view type);
lang::error raiseArraySize(const context& ctx, const std::shared_ptr<const Meta>& meta, int64_t len,
                           int64_t required);
lang::error raiseConversion(options& opts, const value& v, lang::error reason, std::string_view to);
lang::error raiseExpectedObject(options& opts, const value& v);
lang::error raiseInvalidDuration(const value& v, lang::error reason);
// The path of `field` below the context (or the context's own path when
// `field` is empty) appears in the text but is not stored.
lang::error raiseValidation(const context& ctx, const std::shared_ptr<const Meta>& meta, std::string_view field,
                            lang::error reason);
lang::error raiseInvalidRegexp(const value& v, lang::error reason);
lang::error raiseParseSplice(const context& ctx, const std::shared_ptr<const Meta>& meta, lang::error reason);

// ---- predicates ----------------------------------------------------------------

bool isCyclicError(const lang::error& err);
bool isMissingError(const lang::error& err);
// A present error that is neither cyclic nor missing.
bool criticalResolveError(const lang::error& err);

// The Go-like type name of a program value, for messages ("int", "string",
// "[]interface {}", "map[string]interface {}", a record's type name).
std::string programTypeName(const lang::Value& v);

}  // namespace framework::lib::cfgtree
