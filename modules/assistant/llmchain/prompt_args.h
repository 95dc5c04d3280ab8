// File: prompt_args.h
// Which template a prompt uses and how it is rendered: the built-in
// template unless the model configuration has its own, template variables
// the caller did not supply filled with empty text, and a refusal when a
// required one is missing.
//
//   auto text = GetPromptStringByTemplateArgs(&model, kDefaultTemplate, {"query", "context"}, values);
//   if (!text) return text.error();   // "var [context] required, but was not found"
//
// Stateless; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "quillmesh/prompts/prompt_template.h"

namespace modules::assistant::llmchain {

namespace lang = framework::core::lang;
namespace prompts = quillmesh::prompts;

// The distinct variable names of `tmpl` ("{{ .name }}" placeholders, blanks
// allowed inside the braces), in order of first appearance.
std::vector<std::string> TemplateVariables(std::string_view tmpl);

// The template object: the configuration's non-empty `prompt.template` (and
// non-empty `input_vars` as its variable list) over the defaults; a name the
// template uses that `values` lacks becomes an empty partial value, and a
// required name among those fails with "var [%v] required, but was not
// found". `config` may be null.
lang::Result<prompts::PromptTemplate> GetPromptTemplate(const core::ModelConfig* config, std::string_view defaultTemplate,
                                                       const std::vector<std::string>& requiredVars,
                                                       const std::map<std::string, lang::Value>& values);

// GetPromptTemplate, then rendered with `values` over the partial values.
lang::Result<std::string> GetPromptStringByTemplateArgs(const core::ModelConfig* config,
                                                        std::string_view defaultTemplate,
                                                        const std::vector<std::string>& requiredVars,
                                                        const std::map<std::string, lang::Value>& values);

}  // namespace modules::assistant::llmchain
