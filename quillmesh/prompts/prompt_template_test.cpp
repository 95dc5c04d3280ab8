/*
 * Covers formatting with partial variables, the causes and texts of rendering errors,
 * sanitization, and rendering from many threads. Fixed wording is compared whole; where an engine
 * adds details of its own, a prefix is compared and lang::Is or lang::As looks for the cause. The
 * error causes come from the internal fstring, loader and sanitization headers, which is why a
 * test of the public interface includes them.
 */
#include "quillmesh/prompts/prompt_template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quillmesh/prompts/internal/fstring/fstring.h"
#include "quillmesh/prompts/internal/loader/nil_fs_loader.h"
#include "quillmesh/prompts/internal/sanitization/sanitization.h"

namespace quillmesh::prompts {
namespace {

TEST(PromptTemplateTest, NewPromptTemplateDefaults) {
  PromptTemplate t = NewPromptTemplate("Hello {{.name}}!", {"name"});
  EXPECT_EQ(t.TemplateFormat, "text-template");
  EXPECT_EQ(t.GetInputVariables(), std::vector<std::string>{"name"});
  EXPECT_EQ(t.OutputParser, nullptr);
  EXPECT_TRUE(t.PartialVariables.empty());
  EXPECT_EQ(*t.Format({{"name", lang::Value("Ana")}}), "Hello Ana!");
}

TEST(PromptTemplateTest, InputVariablesAreNotChecked) {
  // Neither listed name is supplied or used by the text, and formatting still succeeds.
  PromptTemplate t = NewPromptTemplate("static", {"never", "used"});
  EXPECT_EQ(*t.Format({}), "static");
}

TEST(PromptTemplateTest, FunctionPartialIsCalledAtEveryFormatUnlessAValueWins) {
  int calls = 0;
  PromptTemplate t = NewPromptTemplate("{{.n}} {{.flag}} {{.pi}} {{.who}}", {});
  // The counter shows how often the function ran: the first Format renders 1, the second 2.
  t.PartialVariables["n"] = PartialValue([&calls]() -> PartialScalar { return ++calls; });
  t.PartialVariables["flag"] = PartialValue([] { return true; });
  t.PartialVariables["pi"] = 3.5;
  t.PartialVariables["who"] = "partial";
  EXPECT_EQ(*t.Format({}), "1 true 3.5 partial");
  EXPECT_EQ(*t.Format({{"who", lang::Value("given")}}), "2 true 3.5 given");
  // Checked before the last Format, which runs the function a third time although its result is
  // then replaced by "x".
  EXPECT_EQ(calls, 2);

  // A given value of the same name wins over the function's result.
  EXPECT_EQ(*t.Format({{"n", lang::Value("x")}}), "x true 3.5 partial");
}

TEST(PromptTemplateTest, PartialsOfOtherTypesFailJoinedInNameOrder) {
  PromptTemplate t = NewPromptTemplate("x", {});
  // "zeta" is added before "alpha", so their order in the error text shows sorting by name, not by
  // insertion.
  t.PartialVariables["zeta"] = PartialValue::Other(lang::Value::Float32(1.5f));
  t.PartialVariables["alpha"] = PartialValue::Other(lang::Value(lang::List{lang::Value(1)}));
  // A valid partial among the refused ones must not appear in the error.
  t.PartialVariables["ok"] = 1;
  auto r = t.Format({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(),
            "resolving partial values: invalid partial variable type: variable \"alpha\" has type []interface {}\n"
            "invalid partial variable type: variable \"zeta\" has type float32");
  // The cause must stay reachable through three layers: the text for each variable, the join, and
  // the outer "resolving partial values" prefix.
  EXPECT_TRUE(lang::Is(r.error(), ErrInvalidPartialVariableType()));
}

TEST(PromptTemplateTest, FormatPromptGivesAStringPromptValue) {
  PromptTemplate t = NewPromptTemplate("Q: {{.q}}", {"q"});
  auto v = t.FormatPrompt({{"q", lang::Value("why?")}});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->String(), "Q: why?");
  llms::ChatMessages m = (*v)->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]->GetType(), "human");
  EXPECT_EQ(m[0]->GetContent(), "Q: why?");

  // Without "q" the text parses but fails when executed, because missing names are errors;
  // FormatPrompt hands on Format's error as it is.
  auto failed = t.FormatPrompt({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Error().starts_with("template execution failure: ")) << failed.error().Error();
}

TEST(RenderTemplateTest, FailuresKeepTheirCauses) {
  struct Case {
    const char* name;
    const char* tmpl;
    std::string_view format;
    const lang::error* cause;
    const char* prefix;
  };
  const Case cases[] = {
      {"unknown format", "x", "mustache", &ErrInvalidTemplateFormat(), "invalid template format, got: mustache"},
      {"missing f-string value", "{x}", TemplateFormatFString, &internal::fstring::ErrArgsNotDefined(),
       "args not defined: x"},
      {"jinja include", "{% include 'a' %}", TemplateFormatJinja2,
       &internal::loader::ErrFilesystemLoadingDisabled(), "template execution failure: line 1: "},
      {"jinja import", "{% import 'a' as b %}", TemplateFormatJinja2,
       &internal::loader::ErrFilesystemLoadingDisabled(), "template execution failure: line 1: "},
      {"jinja extends", "text\n{% extends 'base' %}", TemplateFormatJinja2,
       &internal::loader::ErrFilesystemLoadingDisabled(), "template execution failure: line 2: "},
  };
  for (const Case& c : cases) {
    auto r = RenderTemplate(c.tmpl, c.format, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(lang::Is(r.error(), *c.cause)) << c.name << ": " << r.error().Error();
    EXPECT_TRUE(r.error().Error().starts_with(c.prefix)) << c.name << ": " << r.error().Error();
  }
}

TEST(RenderTemplateTest, SanitisationEscapesWithoutChangingTheCallersValues) {
  Values values{{"v", lang::Value("<b>")}, {"n", lang::Value(5)}};
  auto r = RenderTemplate("{{.v}} {{.n}}", TemplateFormatTextTemplate, values, {WithSanitization()});
  EXPECT_EQ(*r, "&lt;b&gt; 5");
  EXPECT_EQ(values["v"].AsString(), "<b>");
  // The same values without the option come out unescaped, so sanitization is off by default.
  EXPECT_EQ(*RenderTemplate("{{.v}}", TemplateFormatTextTemplate, values), "<b>");

  // The template uses no value at all, yet the name "a-b" is refused: names are checked before
  // rendering, whatever the text refers to.
  auto bad = RenderTemplate("x", TemplateFormatTextTemplate, {{"a-b", lang::Value(1)}}, {WithSanitization()});
  ASSERT_FALSE(bad);
  const auto* v = lang::As<internal::sanitization::ValidationError>(bad.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Key, "a-b");
  EXPECT_EQ(v->Message, "invalid variable name");
}

// Many threads rendering Jinja-style templates at once, the first of them
// making the shared environment.
TEST(RenderTemplateTest, ConcurrentRendering) {
  // The threads only count mismatches, and the single assertion runs after all have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; wrong is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        Values v{{"n", lang::Value(t)}, {"i", lang::Value(i)}};
        auto a = RenderTemplate("{{ n }}-{{ i }}", TemplateFormatJinja2, v);
        auto b = RenderTemplate("{{.n}}-{{.i}}", TemplateFormatTextTemplate, v);
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        // Each result is tested before it is dereferenced, so a failed render counts as wrong
        // instead of being read.
        if (!a || *a != want || !b || *b != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quillmesh::prompts
