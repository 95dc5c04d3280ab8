/*
 * Checks parsed templates from the outside: what a text is split into, what the executors write,
 * and how errors and panics come back. The tests parse with NewTemplate or Reset, then run the
 * result with Bracket or a lambda as tag function, often into a string through StringWriter.
 * Tables hold the parsing and failure cases, so a new rule usually means a new row. Tests share no
 * state.
 */
#include "framework/lib/placeholder/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/lang/panic.h"

namespace framework::lib::placeholder {
namespace {

using Views = std::vector<std::string_view>;

// The writer holds a reference to `out`, so the string must outlive it. It reports the full piece
// as written, which lets the tests compare the returned count with the text's length.
bytepool::Writer StringWriter(std::string& out) {
  return [&out](std::span<const uint8_t> d) -> bytepool::IOResult {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), nullptr};
  };
}

// Writes "<" name ">" for every placeholder.
bytepool::IOResult Bracket(const bytepool::Writer& w, std::string_view tag) {
  // The local text lives until the writer returns, so a writer may not keep the span. The writer's
  // result is passed on unchanged, and with it a write error.
  std::string s = "<" + std::string(tag) + ">";
  return w(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Each row gives the text, its literal pieces, its names and the output with Bracket. Adjacent
// placeholders still have an empty piece between them: "$[[a]]$[[b]]" gives three pieces for two
// names. The rows with "]]" before the first "$[[" expect no pieces and no names, like plain text.
TEST(TemplateTest, Parsing) {
  struct {
    const char* text;
    Views texts;
    Views tags;
    std::string rendered;
  } rows[] = {
      {"Hello $[[name]]!", {"Hello ", "!"}, {"name"}, "Hello <name>!"},
      {"$[[a]]$[[b]]", {"", "", ""}, {"a", "b"}, "<a><b>"},
      {"$[[]]", {"", ""}, {""}, "<>"},
      {"$[[ a ]]", {"", ""}, {" a "}, "< a >"},
      {"plain text", {}, {}, "plain text"},
      {"x ]] $[[a]]", {"x ]] $[[a]]"}, {}, "x ]] $[[a]]"},
      {"]] $[[x", {"]] $[[x"}, {}, "]] $[[x"},
      {"a $[[b $[[c]] d", {"a $[[b ", " d"}, {"c"}, "a $[[b <c> d"},
      {"$[[a]] tail ]] $[[b]]", {"", " tail ]] $[[b]]"}, {"a"}, "<a> tail ]] $[[b]]"},
  };
  for (const auto& row : rows) {
    auto t = NewTemplate(row.text, "$[[", "]]");
    ASSERT_TRUE(t) << row.text << ": " << t.error().Error();
    EXPECT_EQ(t->Texts(), row.texts) << row.text;
    EXPECT_EQ(t->Tags(), row.tags) << row.text;
    EXPECT_EQ(t->ExecuteFuncString(Bracket), row.rendered) << row.text;
  }
}

TEST(TemplateTest, PlainTextNeverCallsTheTagFunction) {
  auto t = NewTemplate("plain text", "$[[", "]]");
  ASSERT_TRUE(t);
  int calls = 0;
  std::string out;
  ExecResult r = t->ExecuteFunc(StringWriter(out), [&](const bytepool::Writer&, std::string_view) {
    calls++;
    return bytepool::IOResult{};
  });
  EXPECT_FALSE(r.err);
  // The literal text counts too: "plain text" is 10 bytes.
  EXPECT_EQ(r.n, 10);
  EXPECT_EQ(out, "plain text");
  EXPECT_EQ(calls, 0);
}

// The quoted rest starts after the last closed placeholder, not at the unclosed start tag: in the
// second row it is " y $[[b". The third row checks that a quote in the text is escaped in the
// message.
TEST(TemplateTest, MissingEndTag) {
  struct {
    std::string text;
    std::string want;
  } rows[] = {
      {"a $[[b", R"(Cannot find end tag="]]" in the template="a $[[b" starting from "a $[[b")"},
      {"x $[[a]] y $[[b", R"(Cannot find end tag="]]" in the template="x $[[a]] y $[[b" starting from " y $[[b")"},
      {"q\"$[[", R"(Cannot find end tag="]]" in the template="q\"$[[" starting from "q\"$[[")"},
  };
  for (const auto& row : rows) {
    auto t = NewTemplate(row.text, "$[[", "]]");
    ASSERT_FALSE(t) << row.text;
    EXPECT_EQ(t.error().Error(), row.want) << row.text;
  }
}

TEST(TemplateTest, EmptyTagsAbort) {
  struct {
    std::string start, end, want;
  } rows[] = {{"", "]]", "startTag cannot be empty"}, {"$[[", "", "endTag cannot be empty"},
              {"", "", "startTag cannot be empty"}};
  for (const auto& row : rows) {
    // Stays empty when nothing is thrown, so the comparison below also fails if the panic is
    // missing. With both tags empty the start tag is the one reported.
    std::string text;
    try {
      (void)NewTemplate("x", row.start, row.end);
    } catch (const lang::Panic& p) {
      text = p.Text();
    }
    EXPECT_EQ(text, row.want) << row.start << "|" << row.end;
  }
}

// With the same text for both tags, the first "%" opens the placeholder and the next one closes
// it.
TEST(TemplateTest, IdenticalTags) {
  auto t = NewTemplate("%a%", "%", "%");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Tags(), (Views{"a"}));
  EXPECT_EQ(t->Texts(), (Views{"", ""}));
}

TEST(TemplateTest, DictionaryExecutors) {
  auto t = NewTemplate("$[[a]]-$[[b]]", "$[[", "]]");
  ASSERT_TRUE(t);
  const Values one = {{"a", lang::Value("1")}};
  EXPECT_EQ(t->ExecuteStringStd(one), "1-$[[b]]");
  EXPECT_EQ(t->ExecuteString(one), "1-");

  const Values mixed = {{"a", lang::Value::Bytes("by")},
                        {"b", TagFuncValue([](const bytepool::Writer& w, std::string_view tag) {
                           return Bracket(w, tag);
                         })}};
  EXPECT_EQ(t->ExecuteString(mixed), "by-<b>");

  // A name present with a null value writes nothing in both forms.
  const Values null_b = {{"a", lang::Value("1")}, {"b", lang::Value()}};
  EXPECT_EQ(t->ExecuteStringStd(null_b), "1-");

  std::string out;
  ExecResult r = t->ExecuteStd(StringWriter(out), one);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out, "1-$[[b]]");
  // The tags written back for the missing name are counted: "1-" is 2 bytes and "$[[b]]" is 6.
  EXPECT_EQ(r.n, 8);
}

TEST(TemplateTest, UnexpectedValueAborts) {
  auto t = NewTemplate("$[[n]]", "$[[", "]]");
  ASSERT_TRUE(t);
  std::string text;
  try {
    t->ExecuteString({{"n", lang::Value(5)}});
  } catch (const lang::Panic& p) {
    text = p.Text();
  }
  EXPECT_EQ(text, "tag=\"n\" contains unexpected value type=5. Expected []byte, string or TagFunc");
}

TEST(TemplateTest, ErrorsStopExecution) {
  auto t = NewTemplate("ab$[[x]]cd$[[y]]ef", "$[[", "]]");
  ASSERT_TRUE(t);
  lang::error boom = lang::NewError("boom");

  std::string out;
  ExecResult r = t->ExecuteFunc(StringWriter(out), [&](const bytepool::Writer& w, std::string_view tag) {
    // Claims one byte without writing it, which shows that the count adds what the tag function
    // reports: `out` holds 7 bytes, the count is 8.
    if (tag == "y") return bytepool::IOResult{1, boom};
    return Bracket(w, tag);
  });
  EXPECT_EQ(r.err, boom);
  EXPECT_EQ(out, "ab<x>cd");
  EXPECT_EQ(r.n, 8);  // "ab" + "<x>" + "cd" + the failing tag's 1

  auto s = t->ExecuteFuncStringWithErr([&](const bytepool::Writer&, std::string_view) {
    return bytepool::IOResult{0, boom};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), boom);

  std::string text;
  try {
    t->ExecuteFuncString([&](const bytepool::Writer&, std::string_view) { return bytepool::IOResult{0, boom}; });
  } catch (const lang::Panic& p) {
    text = p.Text();
  }
  EXPECT_EQ(text, "unexpected error: boom");

  // A writer that fails on its second call.
  int writes = 0;
  auto flaky = [&](std::span<const uint8_t> d) -> bytepool::IOResult {
    // The first write is the piece "ab", the second is "<x>" from Bracket, so the error arrives
    // through the tag function.
    if (++writes == 2) return {0, boom};
    return {d.size(), nullptr};
  };
  EXPECT_EQ(t->ExecuteFuncStringWithErrExtend(flaky, Bracket), boom);
  // Without the reset the counter would already be past 2 and the writer would not fail again.
  writes = 0;
  EXPECT_THROW(t->ExecuteFuncStringExtend(flaky, Bracket), lang::Panic);
}

// The second text is shorter and has fewer names, so leftovers of the first parse would show in
// Tags. The copy must keep reading its own text after the original is parsed anew.
TEST(TemplateTest, ResetReusesTheRecordAndCopiesStayValid) {
  Template t;
  ASSERT_FALSE(t.Reset("a $[[x]] b $[[y]] c", "$[[", "]]"));
  Template copy = t;
  ASSERT_FALSE(t.Reset("short $[[z]]", "$[[", "]]"));
  EXPECT_EQ(t.Tags(), (Views{"z"}));
  EXPECT_EQ(copy.Tags(), (Views{"x", "y"}));
  EXPECT_EQ(copy.ExecuteFuncString(Bracket), "a <x> b <y> c");
}

}  // namespace
}  // namespace framework::lib::placeholder
