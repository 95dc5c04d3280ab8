// BCP 47 parsing through ICU, kept to this file so no header pulls ICU in.
#include <unicode/uloc.h>

#include <string>

#include "core/assistant.h"
#include "framework/core/errors/errors.h"

namespace core {

lang::error ParseLanguageTag(std::string_view tag) {
  const std::string text(tag);
  char locale[ULOC_FULLNAME_CAPACITY];
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(text.c_str(), locale, sizeof(locale), &parsed, &status);
  // ICU stops at the first subtag it cannot read; a tag is well-formed only
  // when the whole text was consumed.
  if (text.empty() || U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
      parsed != static_cast<int32_t>(text.size())) {
    return framework::core::errors::New("language: tag is not well-formed");
  }
  return nullptr;
}

}  // namespace core
