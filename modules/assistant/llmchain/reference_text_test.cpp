/*
 * Checks the text made from found records, both inside the answer context and on its own. The
 * first test sends three documents through BuildAnswerContext and searches the "context" value for
 * their lines; the second calls ReferenceText directly with a text, a map and a number.
 */
#include "modules/assistant/llmchain/reference_text.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/document.h"
#include "modules/assistant/llmchain/final_answer.h"

namespace modules::assistant::llmchain {
namespace {

namespace lang = framework::core::lang;

// Builds a document of realistic size: 1200 filler characters of content, so three documents bring
// over 3600, plus an embedding of 1024 numbers. The number n makes each one's lines distinct.
core::Document Found(const std::string& n) {
  core::Document d;
  d.ID = "doc" + n;
  d.Title = "Title " + n;
  d.URL = "https://example.test/" + n;
  d.Summary = "Summary " + n;
  d.Content = "Content of document " + n + " " + std::string(1200, 'x');
  d.Tags = {"a" + n, "b"};
  // The digits are chosen to be easy to find: if the vector were written out, the searches for
  // "123456" and "0.12" below would hit.
  d.AiInsights.Embedding.SetValue(std::vector<float>(1024, 0.123456f));
  return d;
}

TEST(ReferenceText, FoundDocumentsFitTheSectionAsNameValueLines) {
  lang::List three;
  for (const char* n : {"1", "2", "3"}) three.push_back(lang::FromRecord(Found(n)));
  std::map<std::string, lang::Value> values{{"references", lang::Value(three)}};
  BuildAnswerContext(values);
  const std::string& context = values["context"].AsString();
  EXPECT_LE(context.size(), kReferencesSectionLimit);
  for (const char* n : {"1", "2", "3"}) {
    const std::string s(n);
    // The content entry ends in a blank and not in a line feed, because the filler follows it. The
    // tags entry shows a list of strings joined by commas.
    for (const std::string& line : {"title: Title " + s + "\n", "url: https://example.test/" + s + "\n",
                                    "summary: Summary " + s + "\n", "content: Content of document " + s + " ",
                                    "id: doc" + s + "\n", "tags: a" + s + ", b\n"}) {
      EXPECT_NE(context.find(line), std::string::npos) << line << "\n" << context;
    }
  }
  EXPECT_EQ(context.find("123456"), std::string::npos) << "an embedding's digits";
  EXPECT_EQ(context.find("0.12"), std::string::npos) << "an embedding's digits";
  EXPECT_EQ(context.find("map["), std::string::npos) << context;
  // Title, URL, summary and content lead each record.
  EXPECT_EQ(context.find("\nReferences:\ntitle: Title 1\nurl: https://example.test/1\nsummary: Summary 1\ncontent: "),
            0u)
      << context.substr(0, 200);
}

TEST(ReferenceText, ValuesOtherThanRecords) {
  struct Case {
    const char* name;
    lang::Value value;
    std::string want;
  } cases[] = {
      {"text unchanged", lang::Value("<REFERENCES>x</REFERENCES>"), "<REFERENCES>x</REFERENCES>"},
      {"map: empty values and vectors left out, nested as dotted names",
       lang::Value(lang::Map{{"name", lang::Value("n")},
                             {"empty", lang::Value("")},
                             {"vec", lang::Value(lang::List{lang::Value(0.5), lang::Value(1.5)})},
                             {"meta", lang::Value(lang::Map{{"owner", lang::Value("o")}})}}),
       "meta.owner: o\nname: n\n"},
      {"number", lang::Value(3), "3"},
  };
  // In the map case neither name is one of the leading fields, so the order is that of the parsed
  // map: meta comes before name although it was listed last.
  for (const Case& c : cases) EXPECT_EQ(ReferenceText(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace modules::assistant::llmchain
