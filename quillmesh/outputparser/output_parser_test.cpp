/*
 * Checks that the simple parser trims white space and gives the same text with or without a
 * prompt.
 */
#include "quillmesh/outputparser/output_parser.h"

#include <gtest/gtest.h>

namespace quillmesh::outputparser {
namespace {

class FixedPrompt : public llms::PromptValue {
 public:
  std::string String() const override { return "p"; }
  llms::ChatMessages Messages() const override { return {}; }
};

TEST(SimpleTest, TrimsUnicodeWhiteSpaceAndIgnoresThePrompt) {
  Simple s = NewSimple();
  EXPECT_EQ(s.Type(), "simple_parser");
  EXPECT_EQ(s.GetFormatInstructions(), "");
  // The no-break space and the em space take several bytes in UTF-8, so trimming by ASCII bytes
  // would leave them.
  for (std::string_view in : {"  answer \n\t", "\u00a0answer\u2003", "answer"}) {
    auto v = s.Parse(in);
    ASSERT_TRUE(v && v->IsString()) << in;
    EXPECT_EQ(v->AsString(), "answer") << in;
    EXPECT_EQ(s.ParseWithPrompt(in, FixedPrompt())->AsString(), "answer") << in;
  }
  EXPECT_EQ(s.Parse(" \n ")->AsString(), "");
}

}  // namespace
}  // namespace quillmesh::outputparser
