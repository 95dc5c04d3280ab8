/*
 * Chooses a prompt's template, finds its variables and renders it. The variables found in the
 * chosen text are compared with the caller's values: a missing one becomes an empty partial value,
 * unless the caller requires it, which fails before anything is rendered.
 */
#include "modules/assistant/llmchain/prompt_args.h"

#include <re2/re2.h>

#include <algorithm>

#include "framework/core/errors/errors.h"

namespace modules::assistant::llmchain {

namespace errors = framework::core::errors;

std::vector<std::string> TemplateVariables(std::string_view tmpl) {
  static const re2::RE2 kVariable(R"({{\s*\.\s*([a-zA-Z0-9_]+)\s*}})");
  std::vector<std::string> names;
  re2::StringPiece input(tmpl.data(), tmpl.size());
  std::string name;
  // Each match moves `input` past itself, so the loop ends once no placeholder is left.
  while (re2::RE2::FindAndConsume(&input, kVariable, &name)) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

lang::Result<prompts::PromptTemplate> GetPromptTemplate(const core::ModelConfig* config, std::string_view defaultTemplate,
                                                       const std::vector<std::string>& requiredVars,
                                                       const std::map<std::string, lang::Value>& values) {
  std::string tmpl(defaultTemplate);
  std::vector<std::string> inputVars = requiredVars;
  if (config != nullptr && config->Prompt) {
    // Text and variable list are overridden separately, so a configured template may go with the
    // default list.
    if (!config->Prompt->PromptTemplate.empty()) tmpl = config->Prompt->PromptTemplate;
    if (!config->Prompt->InputVars.empty()) inputVars = config->Prompt->InputVars;
  }
  std::map<std::string, prompts::PartialValue> partials;
  for (const std::string& name : TemplateVariables(tmpl)) {
    if (!values.contains(name)) partials.emplace(name, std::string());
  }
  if (!partials.empty()) {
    // Checks the caller's list, not the configured one. With "{{.query}} {{.context}}" and only
    // `query` supplied, `context` is a partial and fails if required. A required name the template
    // does not use passes unnoticed.
    for (const std::string& name : requiredVars) {
      if (partials.contains(name)) return lang::Fail(errors::Errorf("var [%v] required, but was not found", name));
    }
  }
  prompts::PromptTemplate t = prompts::NewPromptTemplate(std::move(tmpl), std::move(inputVars));
  t.PartialVariables = std::move(partials);
  return t;
}

lang::Result<std::string> GetPromptStringByTemplateArgs(const core::ModelConfig* config,
                                                        std::string_view defaultTemplate,
                                                        const std::vector<std::string>& requiredVars,
                                                        const std::map<std::string, lang::Value>& values) {
  auto t = GetPromptTemplate(config, defaultTemplate, requiredVars, values);
  if (!t) return lang::Fail(t.error());
  auto prompt = t->FormatPrompt(values);
  if (!prompt) return lang::Fail(prompt.error());
  return (*prompt)->String();
}

}  // namespace modules::assistant::llmchain
