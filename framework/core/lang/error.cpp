// The standard-library error helpers: errors.New, Is, Unwrap, Join and the
// default rendering of an error for the formatter.
#include "framework/core/lang/error.h"

#include "framework/core/lang/format.h"

namespace framework::core::lang {

namespace {

// Go's *errors.errorString.
class ErrorString final : public ErrorObject {
 public:
  explicit ErrorString(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// Go's *errors.joinError.
class JoinError final : public ErrorObject {
 public:
  explicit JoinError(std::vector<error> errs) : errs_(std::move(errs)) {}
  std::string Error() const override {
    std::string out = errs_[0].Error();
    for (size_t i = 1; i < errs_.size(); ++i) {
      out += '\n';
      out += errs_[i].Error();
    }
    return out;
  }
  std::span<const error> Unwrap() const override { return errs_; }
  bool UnwrapsMany() const override { return true; }
  std::string TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<error> errs_;
};

bool IsImpl(const error& err, const error& target) {
  if (err == target) return true;
  if (err->Is(target)) return true;
  for (const error& e : err->Unwrap()) {
    if (e && IsImpl(e, target)) return true;
  }
  return false;
}

}  // namespace

void ErrorObject::Format(std::string& out, const FormatSpec& spec) const {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatValue(out, Value(Error()), spec);
      return;
    default:
      // What Go prints for a verb that an *errors.errorString does not take:
      // the pointer's struct with the verb applied to its one text member.
      out += "&{%!";
      out += spec.verb;
      out += "(string=";
      FormatSpec text_spec = spec;
      text_spec.verb = 'v';
      FormatValue(out, Value(Error()), text_spec);
      out += ")}";
  }
}

error NewError(std::string text) { return error(std::make_shared<const ErrorString>(std::move(text))); }

error Immortal(error e) {
  if (!e) return e;
  const ErrorObject* object = e.get();
  new error(std::move(e));  // keeps the object for the rest of the process
  // Aliasing an empty owner: a non-null pointer without a control block.
  return error(std::shared_ptr<const ErrorObject>(std::shared_ptr<const ErrorObject>(), object));
}

bool Is(const error& err, const error& target) {
  if (!err || !target) return err == target;
  return IsImpl(err, target);
}

error Unwrap(const error& err) {
  if (!err || err->UnwrapsMany()) return nullptr;
  std::span<const error> inner = err->Unwrap();
  return inner.empty() ? error() : inner.front();
}

error Join(std::vector<error> errs) {
  std::vector<error> kept;
  kept.reserve(errs.size());
  for (error& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return nullptr;
  return error(std::make_shared<const JoinError>(std::move(kept)));
}

bool IsTimeout(const error& err) {
  if (!err) return false;
  if (err->Timeout()) return true;
  for (const error& e : err->Unwrap()) {
    if (IsTimeout(e)) return true;
  }
  return false;
}

}  // namespace framework::core::lang
