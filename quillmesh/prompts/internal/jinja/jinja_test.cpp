/*
 * Renders small templates and compares the whole output or error text. Render puts "parse: " or
 * "exec: " in front of an error, so the tests also fix at which stage a template is refused.
 * MapLoader stands behind the include tests and records its calls, which shows the order in which
 * the engine asks a loader. The remaining tests cover outside values, line numbers and the limits
 * on size and nesting.
 */
#include "quillmesh/prompts/internal/jinja/jinja.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "framework/core/lang/json.h"

namespace quillmesh::prompts::internal::jinja {
namespace {

// Serves templates from a map and records what was asked.
class MapLoader : public Loader {
 public:
  explicit MapLoader(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  lang::Result<std::string> Path(std::string_view name) const override {
    Record("path " + std::string(name));
    return "/t/" + std::string(name);
  }
  lang::Result<std::string> Get(std::string_view path) const override {
    Record("get " + std::string(path));
    // Drops the three characters "/t/" that Path put in front, so Get works just with paths made
    // by Path.
    auto it = files_.find(std::string(path.substr(3)));
    if (it == files_.end()) return lang::Fail(lang::NewError("no such template"));
    return it->second;
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void Record(std::string c) const {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::map<std::string, std::string> files_;
  // The Loader methods are const and may run on several threads, so the record is mutable and
  // guarded by this lock.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

std::string Render(const Environment& env, std::string_view text, std::string_view values_json = "{}") {
  auto t = env.FromString(text);
  if (!t) return "parse: " + t.error().Error();
  std::map<std::string, lang::Value> values;
  // The JSON text must be valid, because the result is unwrapped without a check.
  lang::Value parsed = *lang::json::Parse(values_json);
  for (const auto& [k, v] : parsed.AsMap()) values[k] = v;
  auto out = t->Execute(values);
  return out ? *out : "exec: " + out.error().Error();
}

TEST(JinjaTest, IncludeGoesThroughTheLoaderAndSeesTheValues) {
  auto loader = std::make_shared<MapLoader>(std::map<std::string, std::string>{
      {"greet", "Hi {{ name }}{% set leaked = 1 %}"}, {"loop", "{% include 'loop' %}"}});
  Environment env(loader);
  // The included template sees `name`, but what it sets stays inside it: `leaked` is undefined
  // afterwards and prints as nothing.
  EXPECT_EQ(Render(env, "[{% include 'greet' %}][{{ leaked }}]", R"({"name":"Ana"})"), "[Hi Ana][]");
  // The name is turned into a path first and the source is fetched with that path, once each.
  EXPECT_EQ(loader->calls(), (std::vector<std::string>{"path greet", "get /t/greet"}));
  EXPECT_EQ(Render(env, "{% include 'missing' %}"), "exec: line 1: no such template");
  // A template that includes itself must end in an error instead of using up the stack.
  EXPECT_EQ(Render(env, "{% include 'loop' %}"), "exec: line 1: includes nested too deep");
}

TEST(JinjaTest, LoaderErrorStaysTheCause) {
  static const lang::error kRefused = lang::NewError("refused");
  class Refusing : public Loader {
   public:
    lang::Result<std::string> Path(std::string_view) const override { return lang::Fail(kRefused); }
    lang::Result<std::string> Get(std::string_view) const override { return lang::Fail(kRefused); }
  };
  Environment env(std::make_shared<Refusing>());
  auto t = env.FromString("a\n{% if true %}{% extends 'base' %}{% endif %}");
  // Parsing succeeds although the loader refuses everything, since the loader is asked when the
  // tag runs, not when it is parsed.
  ASSERT_TRUE(t);
  auto out = t->Execute({});
  ASSERT_FALSE(out);
  EXPECT_TRUE(lang::Is(out.error(), kRefused));
  EXPECT_EQ(out.error().Error(), "line 2: refused");
}

TEST(JinjaTest, ValuesFromOutside) {
  // A null loader will do for templates that load nothing.
  Environment env(nullptr);
  std::map<std::string, lang::Value> values{
      {"i", lang::Value::Int8(-3)},     {"u", lang::Value::Uint64(7)},
      {"f", lang::Value::Float32(0.5f)}, {"n", *lang::json::Parse("12")},
      {"x", *lang::json::Parse("12.0")}, {"m", lang::Value::NewMapStr()},
  };
  // "/" gives a float even for whole numbers, 12 / 4 = 3.0, while "//" keeps integers as integers:
  // 7 // 2 = 3 and 12 // 4 = 3. The JSON number 12.0 counts as a float, so its floor division
  // gives 3.0.
  auto t = env.FromString("{{ i * 2 }} {{ u // 2 }} {{ f }} {{ n / 4 }} {{ n // 4 }} {{ x // 4 }} {{ m }}");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute(values), "-6 3 0.5 3.0 3 3.0 {}");
}

TEST(JinjaTest, ErrorsNameTheLine) {
  Environment env(nullptr);
  EXPECT_EQ(Render(env, "a\nb\n{{ x.y }}"), "exec: line 3: 'x' is undefined");
  EXPECT_EQ(Render(env, "a\n{% if %}"), "parse: line 2: unexpected end of statement block");
  EXPECT_EQ(Render(env, "{% for x in [1] %}"),
            "parse: line 1: Unexpected end of template. Jinja was looking for the following tags: 'else' or "
            "'endfor'.");
}

TEST(JinjaTest, RepetitionIsBounded) {
  Environment env(nullptr);
  // The result would be 80,000,000 bytes here and 8,000,000 items in the next check.
  EXPECT_EQ(Render(env, "{{ 'ab' * n }}", R"({"n":40000000})"), "exec: line 1: repeated sequence too large");
  EXPECT_EQ(Render(env, "{{ [1, 2] * n }}", R"({"n":4000000})"), "exec: line 1: repeated sequence too large");
  EXPECT_EQ(Render(env, "{{ ('ab' * 3)|length }}"), "6");
}

TEST(JinjaTest, DeepNestingIsRefused) {
  Environment env(nullptr);
  // The three templates nest through different parser paths: parentheses through Expression, "not"
  // through Not and blocks through Statement. Each has 3000 levels, well over kMaxDepth in
  // parse.cpp.
  std::string deep = "{{ " + std::string(3000, '(') + "1" + std::string(3000, ')') + " }}";
  EXPECT_EQ(Render(env, deep), "parse: line 1: template nesting too deep");
  std::string nots = "{{ ";
  for (int i = 0; i < 3000; ++i) nots += "not ";
  EXPECT_EQ(Render(env, nots + "1 }}"), "parse: line 1: template nesting too deep");
  std::string ifs;
  for (int i = 0; i < 3000; ++i) ifs += "{% if true %}";
  EXPECT_EQ(Render(env, ifs), "parse: line 1: template nesting too deep");
}

}  // namespace
}  // namespace quillmesh::prompts::internal::jinja
