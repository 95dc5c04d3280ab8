/*
 * Creates the error objects and derives text and HTTP status from them. The two engines capture
 * the caller's stack and freeze it with the message in a shared const object; rendering and the
 * status rule then follow the causes inward.
 */
#include "framework/core/errors/errors.h"

#include <memory>

namespace framework::core::errors {
namespace internal {

lang::error NewPlain(std::string msg) {
  // Skip NewPlain itself: the first frame is the constructor's caller.
  return lang::error(std::make_shared<const _error>(std::move(msg), Stack::Capture(1)));
}

lang::error NewCoded(lang::error cause, ErrorCode code, int64_t http_code, lang::Value payload,
                     std::string msg) {
  return lang::error(std::make_shared<const wrapper>(code, std::move(cause), std::move(msg),
                                                     std::move(payload), http_code, Stack::Capture(1)));
}

}  // namespace internal

void _error::Format(std::string& out, const lang::FormatSpec& spec) const {
  switch (spec.verb) {
    case 'v':
      out += msg_;
      if (spec.plus) stack_.AppendDetailed(out);
      return;
    case 's':
      out += msg_;
      return;
    default:
      return;
  }
}

std::string wrapper::Error() const { return msg_ + ": " + cause_.Error(); }

void wrapper::Format(std::string& out, const lang::FormatSpec& spec) const {
  switch (spec.verb) {
    case 'v':
      if (spec.plus) {
        if (cause_) {
          // Recursion prints the innermost error first, then one line group per wrapper going
          // outward.
          cause_->Format(out, spec);
        } else {
          out += "<nil>";
        }
        out += '\n';
        // An empty stack falls back to a default frame, which prints as unknown.
        Frame first = stack_.size() > 0 ? Frame(stack_[0]) : Frame();
        first.Format(out, spec);
        out += ": ";
        out += msg_;
        return;
      }
      out += Error();
      return;
    case 's':
      out += Error();
      return;
    default:
      return;
  }
}

int64_t HTTPCode(const lang::error& err) {
  int64_t status = 500;
  lang::error current = err;
  while (current) {
    const auto* c = dynamic_cast<const causer*>(current.get());
    if (c == nullptr) break;
    // Inner statuses overwrite outer ones: 400 around 404 yields 404. Zero leaves the status found
    // so far.
    if (int64_t code = c->HTTPCode(); code != 0) status = code;
    // Cause() returns by value, so the next error is held before the one c points into is let go.
    current = c->Cause();
  }
  return status;
}

}  // namespace framework::core::errors
