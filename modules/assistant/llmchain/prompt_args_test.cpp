/*
 * Checks how a prompt template is scanned for variables, which template is used when a
 * configuration has its own, and how missing values are filled in or reported. The table tests run
 * their cases in one loop and add the case name to each failure message. Rendered text is checked
 * through GetPromptStringByTemplateArgs, while GetPromptTemplate is checked for the fields of the
 * object it returns.
 */
#include "modules/assistant/llmchain/prompt_args.h"

#include <gtest/gtest.h>

namespace modules::assistant::llmchain {
namespace {

using Values = std::map<std::string, lang::Value>;

core::ModelConfig WithPrompt(std::string tmpl, std::vector<std::string> vars) {
  core::ModelConfig m;
  m.Prompt = core::PromptConfig{std::move(tmpl), std::move(vars)};
  return m;
}

TEST(TemplateVariables, FindsPlaceholdersWithBlanksOnce) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", "{{.query}} and {{.context}}", {"query", "context"}},
      {"blanks around the dot and before the braces", "{{ .a}} {{. b }} {{  .  c  }}", {"a", "b", "c"}},
      {"named twice", "{{.q}}{{ .q }}", {"q"}},
      {"actions are not variables", "{{if .flag}}x{{end}} {{range .items}}{{end}}", {}},
      {"no placeholders", "plain text { .x }", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TemplateVariables(c.tmpl), c.want) << c.name;
}

TEST(GetPromptStringByTemplateArgs, FillsMissingVariablesUnlessRequired) {
  // The default template of each case. It is rendered when the case has a null configuration or
  // one whose own template is empty.
  const std::string tmpl = "Q={{.query}};C={{ .context }}";
  const core::ModelConfig emptyTemplateOwnVars = WithPrompt("", {"only"});
  const core::ModelConfig custom = WithPrompt("custom {{.extra}}!", {});
  // Without placeholders no required name is looked up, so even an empty value map succeeds and
  // the text comes back unchanged.
  const core::ModelConfig noVars = WithPrompt("no variables at all", {});
  struct Case {
    const char* name;
    const core::ModelConfig* config;
    std::vector<std::string> required;
    Values values;
    std::string want;
    std::string wantErr;
  } cases[] = {
      {"required context missing", nullptr, {"query", "context"}, {{"query", "q"}}, "",
       "var [context] required, but was not found"},
      {"context not required renders empty", nullptr, {"query"}, {{"query", "q"}}, "Q=q;C=", ""},
      {"caller's value wins", nullptr, {"query", "context"}, {{"query", "q"}, {"context", "c"}}, "Q=q;C=c", ""},
      {"empty template keeps the default, own vars do not relax the check", &emptyTemplateOwnVars,
       {"query", "context"}, {{"query", "q"}}, "", "var [context] required, but was not found"},
      {"custom template missing a non-required name", &custom, {"query", "context"}, {{"query", "q"}}, "custom !", ""},
      {"custom template without the required names", &noVars, {"query", "context"}, {}, "no variables at all", ""},
  };
  for (const Case& c : cases) {
    auto got = GetPromptStringByTemplateArgs(c.config, tmpl, c.required, c.values);
    // An empty wantErr marks a case that must succeed. A case with an error ends here, because got
    // holds no value to compare.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Error(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(GetPromptTemplate, ConfigurationVariablesGoToTheTemplateObject) {
  const core::ModelConfig config = WithPrompt("", {"a", "b"});
  auto t = GetPromptTemplate(&config, "{{.query}}", {"query"}, {{"query", lang::Value("x")}});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Template, "{{.query}}");
  EXPECT_EQ(t->InputVariables, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t->PartialVariables.empty());

  // Both spellings name the variable x. It has no value and is not required, so it is held as one
  // partial variable and not two.
  auto twice = GetPromptTemplate(nullptr, "{{.x}} {{ .x }}", {}, {});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->PartialVariables.size(), 1u);
}

TEST(GetPromptStringByTemplateArgs, MissingNameInsideAConditionFailsInTheEngine) {
  // The name stands inside an action, which TemplateVariables does not list, so it is neither
  // reported as required nor filled with an empty text. The error therefore comes from rendering.
  auto got = GetPromptStringByTemplateArgs(nullptr, "{{if .flag}}x{{end}}", {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Error().find("template"), std::string::npos) << got.error().Error();
}

}  // namespace
}  // namespace modules::assistant::llmchain
