/*
 * Checks where styles and template sets are found and how a style argument is understood. The
 * embedded cases ask the compiled-in assets directly. The AssetDir cases build a small asset
 * folder on disk and go through AssetResolver or FilesystemLoader, to show which source answers
 * and which error comes back. The last case covers Classify, which sorts a style argument into
 * name, path or CSS text before anything is loaded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pressleaf/internal/assets/assets.h"
#include "pressleaf/internal/styleinput/styleinput.h"

namespace pressleaf::assets {
namespace {

namespace fs = std::filesystem;

// Holds one example of each situation: a style that shadows an embedded one, a template set
// without its signature, and a link that leads out of the base folder.
class AssetDir : public ::testing::Test {
 protected:
  AssetDir() : root_(fs::temp_directory_path() / ("assets_test_" + std::to_string(::getpid()))) {
    fs::create_directories(root_ / "base" / "styles");
    fs::create_directories(root_ / "base" / "templates" / "half");
    fs::create_directories(root_ / "outside");
    Write("base/styles/academic.css", "custom-academic");
    Write("base/templates/half/cover.html", "<section></section>");
    Write("outside/secret.css", "secret");
    // The link's own path lies inside the base, so the escape shows only once the link is
    // resolved.
    fs::create_symlink(root_ / "outside" / "secret.css", root_ / "base" / "styles" / "leak.css");
  }
  ~AssetDir() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  std::string Base() const { return (root_ / "base").string(); }

  fs::path root_;
};

TEST(EmbeddedAssets, EightThemesAndTheDefaultSet) {
  EXPECT_EQ(AvailableStyles(), (std::vector<std::string>{"academic", "corporate", "creative", "default", "invoice",
                                                         "legal", "manuscript", "technical"}));
  EmbeddedLoader loader;
  for (const std::string& name : AvailableStyles()) {
    auto css = loader.LoadStyle(name);
    ASSERT_TRUE(css) << name;
    // A size floor catches a theme that was embedded empty or cut short.
    EXPECT_GT(css->size(), 13000u) << name;
    EXPECT_NE(css->find("mark {"), std::string::npos) << name;
    EXPECT_NE(css->find("@page"), std::string::npos) << name;
  }
  // Names match by exact case, and the error lists the names that would have worked.
  auto wrongCase = loader.LoadStyle("Academic");
  ASSERT_FALSE(wrongCase);
  EXPECT_TRUE(lang::Is(wrongCase.error(), kStyleNotFound));
  EXPECT_EQ(wrongCase.error().Error(),
            "style not found: \"Academic\"\n  hint: available: academic, corporate, creative, default, invoice, legal, "
            "manuscript, technical");
  auto set = loader.LoadTemplateSet("default");
  ASSERT_TRUE(set);
  EXPECT_NE(set->Cover.find("data-cover-end"), std::string::npos);
  EXPECT_NE(set->Signature.find("signature-block"), std::string::npos);
  auto missing = loader.LoadTemplateSet("fancy");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(lang::Is(missing.error(), kTemplateSetNotFound));
}

// A dot is enough to refuse a name, so a file name such as "my.css" fails like a path does. The
// message quotes the name with escapes, which is why one backslash appears as two.
TEST(EmbeddedAssets, NamesAreSinglePlainWords) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"", "invalid asset name: empty name"},
      {"my.css", "invalid asset name: \"my.css\""},
      {"../up", "invalid asset name: \"../up\""},
      {"a\\b", "invalid asset name: \"a\\\\b\""},
  };
  for (const Case& c : cases) {
    lang::error err = ValidateAssetName(c.name);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Error(), c.want);
  }
  EXPECT_FALSE(ValidateAssetName("academic"));
}

TEST_F(AssetDir, DirectoryFirstThenEmbedded) {
  auto resolver = AssetResolver::New(Base());
  ASSERT_TRUE(resolver) << resolver.error().Error();
  EXPECT_TRUE((*resolver)->HasCustomLoader());
  // Both sources have this style, and the folder's copy wins.
  EXPECT_EQ(*(*resolver)->LoadStyle("academic"), "custom-academic");
  // The folder lacks this one, so the embedded theme answers.
  auto technical = (*resolver)->LoadStyle("technical");
  ASSERT_TRUE(technical);
  EXPECT_NE(technical->find("technical theme"), std::string::npos);
  // A set with a cover only does not fall back.
  auto half = (*resolver)->LoadTemplateSet("half");
  // The folder does have the set, though incomplete, so the error is passed on instead of being
  // hidden by a fallback.
  ASSERT_FALSE(half);
  EXPECT_TRUE(lang::Is(half.error(), kTemplateMissing));
  EXPECT_EQ(half.error().Error(), "template set missing required template: \"half\" missing signature.html");
  // A link out of the directory is refused, not served and not replaced.
  auto leak = (*resolver)->LoadStyle("leak");
  ASSERT_FALSE(leak);
  EXPECT_TRUE(lang::Is(leak.error(), kPathTraversal)) << leak.error().Error();
  // The folder has no "default" set, which is a plain not-found and does fall back to the embedded
  // one.
  EXPECT_TRUE((*resolver)->LoadTemplateSet("default"));
}

TEST_F(AssetDir, BasePathChecks) {
  EXPECT_EQ(FilesystemLoader::New("").error().Error(), "invalid base path: empty path");
  auto missing = FilesystemLoader::New((root_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Error().starts_with("invalid base path: directory does not exist: "));
  auto file = FilesystemLoader::New((root_ / "outside" / "secret.css").string());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Error().starts_with("invalid base path: not a directory: "));
  // The resolver takes an empty path to mean no custom folder, while FilesystemLoader refuses the
  // same path.
  auto none = AssetResolver::New("");
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->HasCustomLoader());
}

// A slash or backslash decides for a path before braces are looked at, so CSS that opens with a
// comment counts as a path. "my.css" has neither and stays a name.
TEST(StyleInput, Classify) {
  using styleinput::Kind;
  struct Case {
    const char* input;
    Kind kind;
  } cases[] = {
      {"", Kind::None},
      {"academic", Kind::Name},
      {"my.css", Kind::Name},
      {"./my.css", Kind::FilePath},
      {"dir\\my.css", Kind::FilePath},
      {"body { color: red }", Kind::CSSText},
      {"/* c */ body { }", Kind::FilePath},
  };
  for (const Case& c : cases) EXPECT_EQ(styleinput::Classify(c.input, "", true).first, c.kind) << c.input;
  // With the last argument false, braces no longer mark CSS text and the input is taken as a name.
  EXPECT_EQ(styleinput::Classify("a{}", "", false).first, Kind::Name);
  // An empty input takes the second argument in its place. With both empty the kind is None, as in
  // the table's first row.
  EXPECT_EQ(styleinput::Classify("", "technical", true), std::make_pair(Kind::Name, std::string("technical")));
}

}  // namespace
}  // namespace pressleaf::assets
