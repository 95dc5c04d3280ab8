/*
 * Checks escaping from the outside, by parsing and executing whole templates and comparing the
 * output. A table of cases covers text, quoted and unquoted attributes, URLs and comments, and a
 * last test covers a template with no escaping option set.
 */
#include <gtest/gtest.h>

#include "framework/core/lang/value.h"
#include "framework/lib/texttemplate/template.h"

namespace framework::lib::texttemplate {
namespace {

std::string RenderHTML(const std::string& text, const lang::Value& data) {
  Template t("html");
  t.Option(Escaping::HTML);
  // Errors come back as prefixed text, so a case that fails to parse or execute shows its reason
  // in the EXPECT_EQ output.
  if (lang::error err = t.Parse(text)) return "parse: " + err.Error();
  std::string out;
  if (lang::error err = t.Execute(out, data)) return "exec: " + err.Error();
  return out;
}

TEST(HTMLEscaping, ValuesAreEscapedForTheirPlace) {
  // Several cases come in pairs that mark a boundary: `javascript:` is replaced when it starts an
  // href, but kept after `/go?` and in text behind the closed tag.
  struct Case {
    const char* name;
    const char* tmpl;
    const char* value;
    const char* want;
  } cases[] = {
      {"text", "<p>{{.v}}</p>", "a<b>&\"c'", "<p>a&lt;b&gt;&amp;&#34;c&#39;</p>"},
      {"quoted attribute", R"(<img alt="{{.v}}">)", R"(x" onerror="y)", R"(<img alt="x&#34; onerror=&#34;y">)"},
      {"unquoted attribute", "<img alt={{.v}}>", "a b=c", "<img alt=a&#32;b&#61;c>"},
      {"safe URL", R"(<a href="{{.v}}">)", "https://x.test/?a=1&b=2", R"(<a href="https://x.test/?a=1&amp;b=2">)"},
      {"relative URL", R"(<img src="{{.v}}">)", "/tmp/logo.png", R"(<img src="/tmp/logo.png">)"},
      {"script URL", R"(<a href="{{.v}}">)", "JavaScript:alert(1)", R"(<a href="#ZgotmplZ">)"},
      {"data URL", R"(<img src='{{.v}}'>)", "data:text/html,x", R"(<img src='#ZgotmplZ'>)"},
      {"mailto after text", R"(<a href="mailto:{{.v}}">)", "a@b.test", R"(<a href="mailto:a@b.test">)"},
      {"value after a scheme is not a scheme", R"(<a href="/go?{{.v}}">)", "javascript:x",
       R"(<a href="/go?javascript:x">)"},
      {"comment is not a tag", "<!-- <a href=\"x\" -->{{.v}}", "<", "<!-- <a href=\"x\" -->&lt;"},
      {"after a closed tag", R"(<a href="x">{{.v}}</a>)", "javascript:y", R"(<a href="x">javascript:y</a>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderHTML(c.tmpl, lang::Value(lang::Map{{"v", lang::Value(c.value)}})), c.want) << c.name;
  }
}

TEST(HTMLEscaping, PlainModeWritesValuesAsTheyAre) {
  Template t("plain");
  // Option is not called here, so this pins down the default mode, in which `<b>` passes through
  // unchanged.
  ASSERT_FALSE(t.Parse("<p>{{.v}}</p>"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, lang::Value(lang::Map{{"v", lang::Value("<b>")}})));
  EXPECT_EQ(out, "<p><b></p>");
}

}  // namespace
}  // namespace framework::lib::texttemplate
