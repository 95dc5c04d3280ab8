// BCP 47 through ICU, kept to this file so no header pulls ICU in.
#include "plugins/processors/llm_lang.h"

#include <unicode/locid.h>

#include <algorithm>

#include "framework/core/lang/error.h"
#include "framework/core/lang/log.h"
#include "modules/common/app_config.h"

namespace plugins::processors {

namespace lang = framework::core::lang;

namespace {

constexpr std::string_view kDefaultLang = "en-US";

lang::Result<std::string> CanonicalTag(std::string_view text) {
  // Underscores are accepted as separators, as the tags people type often have them.
  std::string tag(text);
  std::replace(tag.begin(), tag.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || locale.isBogus()) return lang::Fail(lang::NewError("language: tag is not well-formed"));
  std::string out = locale.toLanguageTag<std::string>(status);
  // ICU writes "und" for a tag it could read but not place; that is no language.
  if (U_FAILURE(status) || out.empty() || out == "und") {
    return lang::Fail(lang::NewError("language: tag is not well-formed"));
  }
  return out;
}

}  // namespace

std::string ValidateAndNormalizeLLMLang(std::string_view processorName, std::string_view value) {
  if (value.empty()) return std::string(kDefaultLang);
  auto tag = CanonicalTag(value);
  if (!tag) {
    LOG_WARNF("Processor [%s]: invalid llm_generation_lang %q, falling back to en-US: %v", processorName, value,
              tag.error());
    return std::string(kDefaultLang);
  }
  return *tag;
}

std::string ResolveLLMGenerationLang(std::string_view processorName, std::string_view configured) {
  std::string value(configured);
  if (value.empty()) {
    auto settings = modules::common::AppConfig();
    if (settings->DocumentProcessing) value = settings->DocumentProcessing->LLMGenerationLanguage;
  }
  return ValidateAndNormalizeLLMLang(processorName, value);
}

}  // namespace plugins::processors
