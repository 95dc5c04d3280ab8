/*
 * Checks how one settings section is merged, how image files are listed from a scratch folder, and
 * how the built-in font description turns into icon entries.
 */
#include "modules/system/settings_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "framework/core/lang/json.h"

namespace modules::system {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so each text in the table must be valid JSON.
lang::Value Parsed(const char* text) { return *lang::json::Parse(text); }

// The merged text is compared as a string, so `want` must list its keys in the order the writer
// gives them: "endpoint", "name", "public", although `current` starts with "name".
TEST(MergeSectionJSON, OnlyTheKeysTheRequestNames) {
  struct {
    const char* name;
    const char* current;
    const char* incoming;
    const char* body;
    const char* want;
  } rows[] = {
      {"named key replaced, others kept", R"({"name":"a","endpoint":"http://e.test","public":true})",
       R"({"name":"b","endpoint":"","public":false})", R"({"name":"b"})",
       R"({"endpoint":"http://e.test","name":"b","public":true})"},
      {"no deeper merge", R"({"provider":{"name":"p","website":"w"}})", R"({"provider":{"name":"q","website":""}})",
       R"({"provider":{"name":"q"}})", R"({"provider":{"name":"q","website":""}})"},
      {"a key left out when empty is removed", R"({"llm_generation_language":"en"})", R"({})",
       R"({"llm_generation_language":""})", R"({})"},
      {"no current section", "null", R"({"enabled":true,"integration":""})", R"({"enabled":true})",
       R"({"enabled":true})"},
  };
  for (const auto& r : rows) {
    auto got = MergeSectionJSON(Parsed(r.current), Parsed(r.incoming), Parsed(r.body));
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

TEST(Icons, ImageFilesByFolderThenNothingElse) {
  // The process id in the name keeps parallel runs from sharing the folder.
  const fs::path dir = fs::temp_directory_path() / ("ruvo_icons_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "brands" / ".hidden_dir");
  for (const char* f : {"brands/Logo.PNG", "brands/.hidden.png", "brands/a.txt", "top.svg", "brands/.hidden_dir/x.gif"}) {
    std::ofstream(dir / f) << "x";
  }
  fs::create_directory_symlink(dir, dir / "brands" / "loop");  // a walk that followed it would never end
  auto icons = readIcons(dir.string(), "/assets/icons");
  // Removed before the assertions, so a failing one leaves no folder behind.
  fs::remove_all(dir);
  ASSERT_TRUE(icons) << icons.error().Error();
  ASSERT_EQ(icons->size(), 3u);
  // Byte order puts ".hidden_dir" before "Logo.PNG" and "brands" before "top.svg", hence the order
  // x, Logo.PNG, top.
  EXPECT_EQ((*icons)[0].Name, "x");
  EXPECT_EQ((*icons)[0].Category, ".hidden_dir") << "folders are entered whatever their name";
  // The name keeps ".PNG" because only a lower-case suffix is cut.
  EXPECT_EQ((*icons)[1].Name, "Logo.PNG");
  EXPECT_EQ((*icons)[1].Category, "brands");
  EXPECT_EQ((*icons)[1].Path, "/assets/icons/brands/Logo.PNG");
  EXPECT_EQ((*icons)[1].Source, "icons");
  EXPECT_EQ((*icons)[2].Name, "top");
  EXPECT_EQ((*icons)[2].Category, dir.filename().string());
  EXPECT_FALSE(readIcons((dir / "gone").string(), "/p"));
}

TEST(Icons, TheBuiltInFontHas138Glyphs) {
  std::vector<IconInfo> glyphs = transformIconfont(EmbeddedIconfont());
  ASSERT_EQ(glyphs.size(), 138u);
  // Becomes true once a glyph named "font_ruvo" turns up, wherever it stands in the list.
  bool ruvo = false;
  for (const IconInfo& g : glyphs) {
    EXPECT_TRUE(g.Name.starts_with("font_")) << g.Name;
    EXPECT_EQ(g.Path, g.Name);
    EXPECT_EQ(g.Source, "fonts");
    EXPECT_EQ(g.Category, "");
    ruvo = ruvo || g.Name == "font_ruvo";
  }
  EXPECT_TRUE(ruvo);
  EXPECT_TRUE(transformIconfont("").empty());
  EXPECT_EQ(transformIconfont(R"({"css_prefix_text":"","glyphs":[{"font_class":"x"}]})").front().Name, "x");
  EXPECT_ANY_THROW(transformIconfont("{not json"));
}

}  // namespace
}  // namespace modules::system
