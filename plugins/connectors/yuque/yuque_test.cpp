/*
 * Feeds a hand-made table of contents to BuildLabelTable and unevenly cased type names to
 * getIconKey, then compares the returned values, so no server or token is involved.
 */
#include "plugins/connectors/yuque/yuque.h"

#include <gtest/gtest.h>

namespace plugins::connectors::yuque {
namespace {

// An unknown slug and an empty path both give an empty list here, so absence has to be checked on
// the table itself.
std::vector<std::string> Labels(const LabelTable& table, const std::string& slug) {
  std::vector<std::string> out;
  auto it = table.find(slug);
  if (it == table.end()) return out;
  for (const core::RichLabel& l : it->second) out.push_back(l.Label);
  return out;
}

TEST(YuqueTest, LabelTableWalksParentsLowestLevelFirst) {
  Book book;
  book.Name = "Book";
  book.Slug = "b";
  // "doc" stands before its parents, so the walk d, h2, h1 cannot depend on entry order; the path
  // is then read from the book downwards.
  std::vector<BookToc> toc = {
      {"d", "DOC", "Doc", "", "doc", 2, "h2"},
      {"h1", "TITLE", "Top", "", "top", 0, ""},
      {"h2", "TITLE", "Mid", "", "mid", 1, "h1"},
      {"self", "DOC", "Self", "", "self", 0, "self"},
      {"lost", "DOC", "Lost", "", "lost", 3, "nowhere"},
  };
  LabelTable table = BuildLabelTable(book, toc);
  EXPECT_EQ(Labels(table, "doc"), (std::vector<std::string>{"Book", "Top", "Mid", "Doc"}));
  EXPECT_EQ(Labels(table, "self"), (std::vector<std::string>{"Book", "Self"})) << "its own parent";
  EXPECT_EQ(Labels(table, "lost"), (std::vector<std::string>{"Book", "Lost"})) << "a missing parent ends the walk";
  EXPECT_EQ(table.count("top"), 0u) << "only DOC entries get a path";
  EXPECT_EQ(table.at("doc").front().Icon, "folder");
}

TEST(YuqueTest, IconKeyIsTheTrimmedLowerCaseType) {
  EXPECT_EQ(getIconKey(" Book "), "book");
  EXPECT_EQ(getIconKey("Doc"), "doc");
  EXPECT_EQ(getIconKey(""), "");
}

}  // namespace
}  // namespace plugins::connectors::yuque
