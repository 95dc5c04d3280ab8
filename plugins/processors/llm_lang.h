// File: llm_lang.h
// The language in which a language model writes for an enrichment
// processor (`llm_generation_lang`): the processor's own setting, else the
// application's `llm_generation_language`, checked and written as a
// canonical BCP 47 tag.
//
//   cfg.LLMGenerationLang = processors::ResolveLLMGenerationLang("extract_tags", cfg.LLMGenerationLang);
#pragma once

#include <string>
#include <string_view>

namespace plugins::processors {

// "" gives "en-US"; a well-formed tag its canonical form ("zh-cn" gives
// "zh-CN", "en_us" gives "en-US"); anything else "en-US" with the warning
// "Processor [%s]: invalid llm_generation_lang %q, falling back to en-US: %v".
std::string ValidateAndNormalizeLLMLang(std::string_view processorName, std::string_view lang);

// `configured`, or when it is empty the application's document-processing
// `llm_generation_language`, through ValidateAndNormalizeLLMLang.
std::string ResolveLLMGenerationLang(std::string_view processorName, std::string_view configured);

}  // namespace plugins::processors
