/*
 * Turns a list of errors into one error and joins their texts.
 */
#include "framework/core/errors/multi_error.h"

#include <memory>

#include "framework/core/lang/format.h"

namespace framework::core::errors {

lang::error Errors::Err() const {
  if (empty()) return nullptr;
  // The list is copied, so later changes to it do not reach the error.
  return lang::error(std::make_shared<const MultiError>(*this));
}

std::string MultiError::Error() const {
  std::string out;
  if (Errors.size() == 1) {
    out = "1 error: ";
  } else {
    out = lang::Sprintf("%d errors: ", Errors.size());
  }
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += "; ";
    out += Errors[i].Error();
  }
  return out;
}

}  // namespace framework::core::errors
