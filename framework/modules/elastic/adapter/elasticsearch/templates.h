// File: templates.h
// The index templates of the adapters: the default template each engine
// generation receives for the program's indexes, the body BuildTemplate
// makes from a pattern, settings and mappings, and the default settings of
// such a body. All use the legacy "_template" endpoint's form.
//
//   std::string text = DefaultTemplate(TemplateForm::V7, "app_");   // "index_patterns": "app_*"
//   std::string body = TemplateBody(TemplateForm::V6, "orders*", lang::Value(), mappings);
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;

// The engine generations whose templates differ: V0 (1.x, 2.x), V5 (5.x),
// V6 (6.x), V7 (7 and later, OpenSearch and Lorvane included).
enum class TemplateForm { V0, V5, V6, V7 };

// The default template of the form for the pattern "<indexPrefix>*": one
// shard, and from V5 on the field and result-window limits, the analyzer
// "suggest_text_search" and keyword strings; typed forms map under "doc".
// Keys stand in a fixed order.
std::string DefaultTemplate(TemplateForm form, std::string_view indexPrefix);

// {"analysis": {"analyzer": {"suggest_text_search": {"filter": ["lowercase",
// "word_delimiter"], "tokenizer": "classic"}}}}, new on each call.
util::MapStr DefaultIndexTemplateSettings();

// The JSON of a template body: the pattern under "template" (V0, V5) or
// "index_patterns", "settings" (the default settings above when null) and
// "mappings", under "doc" for V0 to V6. Throws lang::Panic when the values
// cannot be written as JSON.
std::string TemplateBody(TemplateForm form, const std::string& pattern, const lang::Value& settings,
                         const lang::Value& mappings);

}  // namespace framework::modules::elastic::adapter::elasticsearch
