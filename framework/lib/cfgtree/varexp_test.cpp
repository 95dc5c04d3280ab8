/*
 * Pins down how reference text behaves, from its tokens to the typed value a reader gets. The
 * first tests feed text straight to the lexer, the splice parser and normalizeString. Most later
 * ones go through Expand, which builds a one-entry tree with fixed options and reads it with the
 * row's own options, so a row's result depends on its text and its read options. Results are
 * compared as JSON text, which keeps the number 8080 apart from the string "8080". The remaining
 * tests use the tree's getters or stored values directly, to check error wrapping, caching and
 * cycles.
 */
#include "framework/lib/cfgtree/varexp.h"

#include <gtest/gtest.h>

#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/test_support.h"

namespace framework::lib::cfgtree {
namespace {

using testing::Arr;
using testing::JSON;
using testing::Obj;

// Renders the token stream as one line, for example open($[[) str(a) close(]]), so that a row
// checks token types, texts and order in a single comparison.
std::string Tokens(std::string_view text) {
  lexer lex(text);
  std::string out;
  token t;
  // Indexed by token type, so the order must follow tokOpen = 0, tokClose = 1, tokSep = 2 and
  // tokString = 3.
  const char* names[] = {"open", "close", "sep", "str"};
  while (lex.next(t)) out += std::string(out.empty() ? "" : " ") + names[t.typ] + "(" + t.val + ")";
  return out;
}

// Closing brackets and separators count as tokens only inside a reference: a]]b:c stays one
// string. In $[[a$]]] the $] gives a literal bracket and the remaining two close the reference. A
// colon at the end of an unclosed reference stays in the text, as in a:.
TEST(Lexer, Tokens) {
  struct {
    std::string_view text;
    std::string want;
  } rows[] = {
      {"plain", "str(plain)"},
      {"price: $$5", "str(price: $5)"},
      {"a$]b", "str(a]b)"},
      {"x$", "str(x$)"},
      {"$x", "str($x)"},
      {"a]]b:c", "str(a]]b:c)"},
      {"$[[a]]", "open($[[) str(a) close(]])"},
      {"x-$[[a.b:d]]y", "str(x-) open($[[) str(a.b) sep(:) str(d) close(]]) str(y)"},
      {"$[[a:+alt]]", "open($[[) str(a) sep(:+) str(alt) close(]])"},
      {"$[[a:?bad]]", "open($[[) str(a) sep(:?) str(bad) close(]])"},
      {"$[[a$]]]", "open($[[) str(a]) close(]])"},
      {"$[[$[[a]].b]]", "open($[[) open($[[) str(a) close(]]) str(.b) close(]])"},
      {"$[[a:", "open($[[) str(a:)"},
      {"$$[[a]]", "str($[[a]])"},
  };
  for (const auto& row : rows) EXPECT_EQ(Tokens(row.text), row.want) << row.text;
}

// A reference needs a name, so $[[:d]] is as empty as $[[]] even though it has a default.
TEST(ParseSplice, Errors) {
  struct {
    std::string_view text;
    std::string want;
  } rows[] = {
      {"$[[a", "missing ']]'"},
      {"$[[a:", "missing ']]'"},
      {"$[[]]", "empty expansion"},
      {"$[[:d]]", "empty expansion"},
      {"x$[[a]", "missing ']]'"},
  };
  for (const auto& row : rows) {
    auto e = parseSplice(row.text, ".");
    ASSERT_FALSE(e) << row.text;
    EXPECT_EQ(e.error().Error(), row.want) << row.text;
  }
  // The malformed entry fails while the tree is built, before anything reads it, and the error
  // carries the source name from the metadata.
  auto err = Config::NewFrom(Obj({{"a", Obj({{"b", "$[[x"}})}}), {PathSep("."), VarExp, MetaData("f.yml")});
  ASSERT_FALSE(err);
  // Entries are normalised before they have a place, so the location is the root's.
  EXPECT_EQ(err.error().Error(), "missing ']]' parsing splice accessing config (source:'f.yml')");
}

// Text that holds only escapes becomes a plain string with the escapes already replaced. A bare
// reference gets its own kind; surrounding text, a default or a nested reference makes it a
// splice.
TEST(NormalizeString, Kinds) {
  struct {
    std::string_view text;
    std::string want;  // kind, and for strings the text
  } rows[] = {
      {"plain text", "string:plain text"},
      {"price: $$5", "string:price: $5"},
      {"a$]b", "string:a]b"},
      {"$[[a.b]]", "ref:$[[a.b]]"},
      {"x-$[[a]]", "splice"},
      {"$[[a:b]]", "splice"},
      {"$[[$[[a]].b]]", "splice"},
  };
  options opts = makeOptions({PathSep("."), VarExp});
  for (const auto& row : rows) {
    auto v = normalizeString(context{}, opts, row.text);
    ASSERT_TRUE(v) << row.text;
    std::string got;
    // The stored kind is checked first; a value that is not a plain string is then told apart by
    // the type of its dyn member.
    if ((*v)->kind() == valueKind::String) {
      got = "string:" + static_cast<const cfgString&>(**v).s;
    } else if (auto* d = dynamic_cast<const cfgDynamic*>(v->get())) {
      got = dynamic_cast<const refDynValue*>(d->dyn.get()) ? "ref:" + d->dyn->String() : d->dyn->String() == "<splice>" ? "splice" : "?";
    }
    EXPECT_EQ(got, row.want) << row.text;
  }
  // Without VarExp the reference syntax has no meaning and the text is stored as a plain string.
  options off = makeOptions({});
  EXPECT_EQ((*normalizeString(context{}, off, "$[[a]]"))->kind(), valueKind::String);
}

// Reads entry v of a tree holding `text`, under the read options.
std::string Expand(std::string_view text, const Options& read) {
  // Resolvers are left out here on purpose of the test: the tree stores the unevaluated
  // expression, and the options in read decide what it becomes.
  auto c = Config::NewFrom(Obj({{"v", lang::Value(text)}}), {PathSep("."), VarExp});
  if (!c) return "error: " + c.error().Error();
  options opts = makeOptions(read);
  // Takes the stored value itself instead of using a getter, so the evaluation error arrives
  // without the conversion message that GettersWrapEvaluationErrors expects.
  valuePtr v = (*c)->fields_.get("v");
  auto natural = v->reify(opts);
  if (!natural) return "error: " + natural.error().Error();
  return JSON(*natural);
}

// ResolveNOOP answers with the reference's own text, which counts as a value. The default and the
// error message are therefore dropped, while the :+ form does yield its alternative.
TEST(Expansion, NoopResolver) {
  struct {
    std::string_view text;
    std::string want;
  } rows[] = {
      {"$[[a]]", R"("$[[a]]")"},
      {"$[[a:dflt]]", R"("$[[a]]")"},
      {"$[[a:+alt]]", R"("alt")"},
      {"$[[a:?bad]]", R"("$[[a]]")"},
      {"x$[[a]]", R"("x$[[a]]")"},
      {"$[[a:b:c]]", R"("$[[a]]")"},
      {"$[[$[[a]].b]]", R"("$[[$[[a]].b]]")"},
      {"pre-$[[a.b]]-post", R"("pre-$[[a.b]]-post")"},
      {"plain", R"("plain")"},
  };
  for (const auto& row : rows) EXPECT_EQ(Expand(row.text, {PathSep("."), ResolveNOOP}), row.want) << row.text;
}

// With nothing to resolve a name, a bare reference reads as an empty string, but the same
// reference inside a splice is an error. Only the first separator splits, so $[[a:b:c]] has the
// default b:c. The finished text is parsed as a whole: 8080 becomes a number, x-8080 stays a
// string.
TEST(Expansion, NoResolvers) {
  struct {
    std::string_view text;
    std::string want;
  } rows[] = {
      {"$[[a]]", R"("")"},
      {"x$[[a]]", "error: can not resolve reference: a"},
      {"$[[a:dflt]]", R"("dflt")"},
      {"$[[a:+alt]]", R"("")"},
      {"$[[a:?bad]]", "error: bad"},
      {"$[[a:b:c]]", R"("b:c")"},
      {"$[[a:x:+y]]", R"("x:+y")"},
      {"$[[a:$[[b:inner]]]]", R"("inner")"},
      {"$[[a:?$[[b]]]]", "error: can not resolve reference: b"},
      {"$[[a.b:]]", R"("")"},
      {"x-$[[a:8080]]", R"("x-8080")"},
      {"$[[a:8080]]", "8080"},
      {"$[[a:[1,2]]]", "[1,2]"},
  };
  for (const auto& row : rows) EXPECT_EQ(Expand(row.text, {PathSep(".")}), row.want) << row.text;
}

// NoResolve keeps the reference text and loses the default: x-$[[a:b]] reads as x-$[[a]].
TEST(Expansion, NoResolve) {
  struct {
    std::string_view text;
    std::string want;
  } rows[] = {
      {"$[[a]]", R"("$[[a]]")"},
      {"x-$[[a:b]]", R"("x-$[[a]]")"},
      {"$[[a:+alt]]", R"("alt")"},
      {"$[[a.b]]", R"("$[[a.b]]")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Expand(row.text, {PathSep("."), NoResolve}), row.want) << row.text;
    // No-resolve wins over any resolver.
    EXPECT_EQ(Expand(row.text, {PathSep("."), ResolveNOOP, NoResolve}), row.want) << row.text;
  }
}

// Builds a resolver that knows one name and fails for others. The lambda captures by copy because
// it is called after Answer has returned.
Option Answer(std::string name, std::string text, parse::Config cfg) {
  return Resolve([=](const std::string& n) -> lang::Result<Resolved> {
    if (n != name) return lang::Fail(lang::NewError("unknown " + n));
    return Resolved{text, cfg};
  });
}

// The parse settings returned with an answer decide its type. Literal settings still recognise
// numbers, booleans and null but leave [1,2] as a string; structured settings turn it into a list.
TEST(Expansion, ResolverAnswersAreParsed) {
  struct {
    std::string text;
    parse::Config cfg;
    std::string want;
  } rows[] = {
      {"8080", parse::LiteralParseConfig, "8080"},
      {"true", parse::LiteralParseConfig, "true"},
      {"null", parse::LiteralParseConfig, "null"},
      {"a,b", parse::LiteralParseConfig, R"("a,b")"},
      {"", parse::LiteralParseConfig, R"("")"},
      {"  ", parse::LiteralParseConfig, R"("  ")"},
      {"[1,2]", parse::LiteralParseConfig, R"("[1,2]")"},
      {"[1,2]", parse::StructuredParseConfig, "[1,2]"},
      {"{a:{b:x}}", parse::StructuredParseConfig, R"({"a":{"b":"x"}})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Expand("$[[k]]", {PathSep("."), Answer("k", row.text, row.cfg)}), row.want) << row.text;
  }
  // Splices use the default parse settings.
  EXPECT_EQ(Expand("[$[[k]],2]", {PathSep("."), Answer("k", "1", parse::LiteralParseConfig)}), "[1,2]");
  // The answer's literal settings do not govern the joined text [1,2]; changing the default
  // settings is what keeps it a string.
  EXPECT_EQ(Expand("[$[[k]],2]", {PathSep("."), Answer("k", "1", parse::LiteralParseConfig),
                                  DefaultParseConfig(parse::LiteralParseConfig)}),
            R"("[1,2]")");
}

// Resolvers are asked from the last added to the first. Here k is answered by Answer, while other
// fails there and falls back to ResolveNOOP.
TEST(Expansion, ResolverOrder) {
  const Options both = {PathSep("."), ResolveNOOP, Answer("k", "real", parse::LiteralParseConfig)};
  EXPECT_EQ(Expand("$[[k]]", both), R"("real")");
  EXPECT_EQ(Expand("$[[other]]", both), R"("$[[other]]")");
  // All resolvers fail: the error of the one asked last (the first added).
  auto failing = [](std::string text) {
    return Resolve([text](const std::string&) -> lang::Result<Resolved> { return lang::Fail(lang::NewError(text)); });
  };
  EXPECT_EQ(Expand("$[[z]]", {failing("first added"), failing("second added")}), "error: first added");
  EXPECT_EQ(Expand("x$[[z]]", {failing("first added"), failing("second added")}), "error: first added");
  // The resolver receives the path text with its separator.
  std::string seen;
  auto spy = Resolve([&](const std::string& n) -> lang::Result<Resolved> {
    seen = n;
    return Resolved{"v", parse::LiteralParseConfig};
  });
  EXPECT_EQ(Expand("$[[a.b]]", {PathSep("."), spy}), R"("v")");
  EXPECT_EQ(seen, "a.b");
  // The inner reference resolves to v first, then the outer name is assembled as v.c. The spy
  // overwrites seen on each call, so the check sees the outer lookup.
  EXPECT_EQ(Expand("$[[$[[x]].c]]", {PathSep("."), spy}), R"("v")");
  EXPECT_EQ(seen, "v.c");
}

// The string getter reports a conversion error at the entry's path instead of the resolver
// failure. Options passed to a getter apply to that read: n gives 8080 from its default, then its
// own reference text under ResolveNOOP.
TEST(Expansion, GettersWrapEvaluationErrors) {
  auto c = Config::NewFrom(Obj({{"v", "x$[[a]]"}, {"n", "$[[n:8080]]"}}), {PathSep("."), VarExp});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->String("v", -1).error().Error(), "can not convert '' into 'string' accessing 'v'");
  EXPECT_EQ((*c)->Int("n", -1).value(), 8080);
  EXPECT_EQ((*c)->String("n", -1, {ResolveNOOP}).value(), "$[[n]]");
}

// With noParse set, both dynamic kinds refuse to evaluate even though a resolver could answer.
TEST(Expansion, NoParse) {
  auto c = Config::NewFrom(Obj({{"v", "$[[a]]"}, {"s", "x$[[a:b]]"}}), {PathSep("."), VarExp});
  ASSERT_TRUE(c);
  options opts = makeOptions({ResolveNOOP});
  opts.noParse = true;
  for (const char* key : {"v", "s"}) {
    auto r = (*c)->fields_.get(key)->toString(opts);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().Error(), std::string("parsing dynamic configs is disabled accessing '") + key + "'") << key;
  }
}

// The cached result belongs to the options object: two reads with the same opts ask the resolver
// once, even for different target types. A getter called with its own option list asks again,
// which makes the count 2.
TEST(Expansion, ScalarResultsAreCachedPerCall) {
  int calls = 0;
  auto counting = Resolve([&](const std::string&) -> lang::Result<Resolved> {
    calls++;
    return Resolved{"5", parse::LiteralParseConfig};
  });
  auto c = Config::NewFrom(Obj({{"v", "$[[a]]"}}), {VarExp});
  ASSERT_TRUE(c);
  options opts = makeOptions({counting});
  valuePtr v = (*c)->fields_.get("v");
  EXPECT_EQ(v->toInt(opts).value(), 5);
  EXPECT_EQ(v->toString(opts).value(), "5");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*c)->Int("v", -1, {counting}).value(), 5);
  EXPECT_EQ(calls, 2);
}

TEST(Expansion, CyclesAreErrorsNotHangs) {
  // The answer for a holds a reference to a again: reading it would never end.
  auto loop = Answer("a", "['$[[a]]']", parse::StructuredParseConfig);
  // VarExp must be among the read options, since it is what turns the reference inside the answer
  // into another dynamic value.
  EXPECT_EQ(Expand("$[[a]]", {PathSep("."), VarExp, loop}), "error: cyclic reference detected for key: 'a'");
  auto c = Config::NewFrom(Obj({{"v", "$[[a]]"}}), {PathSep("."), VarExp});
  ASSERT_TRUE(c);
  // The path goes down into the list that the answer produces, so the cycle must also be caught
  // while a path is being followed.
  auto deep = (*c)->String("v.0.0", -1, {PathSep("."), VarExp, loop});
  ASSERT_FALSE(deep);
  EXPECT_TRUE(lang::Is(deep.error(), ReasonCyclicReference)) << deep.error().Error();
  // A resolver that keeps answering new references stops at a bounded depth.
  auto endless = Resolve([](const std::string& n) -> lang::Result<Resolved> {
    // Names grow from a to ax to axx, so no name repeats and a check for repeated names alone
    // would not end this.
    return Resolved{"['$[[" + n + "x]]']", parse::StructuredParseConfig};
  });
  EXPECT_TRUE(Expand("$[[a]]", {PathSep("."), VarExp, endless}).starts_with("error: cyclic reference detected for key: 'ax"));
  // The same reference in sibling places is not a cycle.
  auto twice = Answer("k", "v", parse::LiteralParseConfig);
  EXPECT_EQ(Expand("$[[k]]-$[[k]]", {twice}), R"("v-v")");
  auto list = Answer("k", "['$[[j]]','$[[j]]']", parse::StructuredParseConfig);
  EXPECT_EQ(Expand("$[[k]]", {VarExp, ResolveNOOP, list}), R"(["$[[j]]","$[[j]]"])");
}

}  // namespace
}  // namespace framework::lib::cfgtree
