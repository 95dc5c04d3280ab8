/*
 * Checks the text builders of the paged and slide paths on small hand-written markup, along with
 * the image prompt and string truncation. The table tests build a new ExtractedFiles for each
 * case, because both parsers write page numbers into the one they are given and leftovers would
 * spoil the next case. The expected strings also pin down the marker format: file ID, tab, escaped
 * OCR text.
 */
#include <gtest/gtest.h>

#include "plugins/processors/text_attachment_extraction/document_text.h"

namespace plugins::processors::text_attachment_extraction {
namespace {

// Three files have IDs but just the two pictures have OCR text. The texts hold the characters that
// a marker must escape: "]" comes out as "\]" and "\" as "\\", while the angle brackets and "&"
// stay as they are.
ExtractedFiles TwoImages() {
  ExtractedFiles f;
  f.IDs = {{"image0.png", "id0"}, {"image1.png", "id1"}, {"notes.txt", "id2"}};
  f.OCRTexts = {{"image0.png", "SALES ]2024 <up> & more"}, {"image1.png", "a\\b"}};
  return f;
}

TEST(PagesOfHTMLTest, PagesAndMarkers) {
  struct {
    std::string name, html;
    std::vector<std::string> want;
    // Page numbers count from 1, and a picture shown on pages 1 and 2 is expected as {1, 2}.
    std::map<std::string, std::vector<int>> pages;
  } cases[] = {
      {"pages in order, markers in place",
       "<html><body><div class=\"page\"><p>One</p>\n</div><div class=\"x page\"><p>Two</p>"
       "<img src=\"embedded:image0.png\"/><p>after</p></div></body></html>",
       {"One", "Two[[Image(id0\tSALES \\]2024 <up> & more)]]after"},
       {{"image0.png", {2}}}},
      {"no div.page: the body is the page",
       "<html><body>  <p>only &lt;text&gt; &amp; more</p> <img src=\"image1.png\"> </body></html>",
       {"only <text> & more [[Image(id1\ta\\\\b)]]"},
       {{"image1.png", {1}}}},
      {"unknown or missing sources add nothing",
       "<div class=\"page\">a<img src=\"embedded:gone.png\">b<img alt=\"x\">c</div>", {"abc"}, {}},
      {"empty pages stay", "<div class=\"page\"> </div><div class=\"page\">x</div>", {"", "x"}, {}},
      {"one image on two pages",
       "<div class=\"page\"><img src=\"embedded:image0.png\"></div><div class=\"page\"><img "
       "src=\"embedded:image0.png\"></div>",
       {"[[Image(id0\tSALES \\]2024 <up> & more)]]", "[[Image(id0\tSALES \\]2024 <up> & more)]]"},
       {{"image0.png", {1, 2}}}},
      {"no HTML at all", "", {""}, {}},
  };
  for (const auto& c : cases) {
    ExtractedFiles files = TwoImages();
    auto got = PagesOfHTML(c.html, files);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // The whole map is compared, so a stray entry for an unknown source such as "gone.png" would
    // fail the case.
    EXPECT_EQ(files.PageNums, c.pages) << c.name;
  }
}

// Declares the three prefixes used by the case bodies and leaves the shape tree open; the test
// appends the body and the closing tags.
constexpr std::string_view kSlideHead =
    R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)";

TEST(ParseSlideContentTest, ParagraphsAndPictures) {
  // "rId9" leads to a file that has no ID in TwoImages, so the relationship is found and still
  // must add no marker.
  const std::map<std::string, std::string> rels = {{"rId2", "image0.png"}, {"rId3", "image1.png"},
                                                   {"rId9", "unknown.png"}};
  struct {
    std::string name, body, want;
    std::vector<int> pagesOf0;
  } cases[] = {
      {"two paragraphs", "<a:p><a:r><a:t>Title</a:t></a:r></a:p><a:p><a:r><a:t>Body</a:t></a:r></a:p>",
       "Title\nBody", {}},
      {"a leading empty paragraph adds no line feed", "<a:p/><a:p><a:r><a:t>x</a:t></a:r></a:p>", "x", {}},
      {"one picture referenced twice",
       "<a:p><a:r><a:t>Pic</a:t></a:r></a:p><p:pic><a:blip r:embed=\"rId2\"/></p:pic>"
       "<p:pic><a:blip r:embed=\"rId2\"/></p:pic><p:pic><a:blip r:embed=\"rId9\"/></p:pic>",
       "Pic\n[[Image(id0\tSALES \\]2024 <up> & more)]]\n", {7}},
      {"paragraphs of another namespace add nothing", "<p:p/><a:t>a</a:t><x:p xmlns:x=\"urn:other\"/><a:t>b</a:t>",
       "ab", {}},
  };
  for (const auto& c : cases) {
    ExtractedFiles files = TwoImages();
    // Slide number 7 matches no index of the table, so the expected {7} shows that the argument
    // itself is recorded.
    auto got = parseSlideContent(std::string(kSlideHead) + c.body + "</p:spTree></p:cSld></p:sld>", 7, rels, files);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.name;
    // Indexing creates an empty list when the picture was not recorded, which then equals the {}
    // of the cases without pictures.
    EXPECT_EQ(files.PageNums["image0.png"], c.pagesOf0) << c.name;
  }
  // Input that ends inside an open element has to fail, although some text was read before the
  // error.
  ExtractedFiles files = TwoImages();
  EXPECT_FALSE(parseSlideContent(std::string(kSlideHead) + "<a:t>unclosed", 1, rels, files));
}

TEST(ImagePromptTest, TheLanguageClosesThePrompt) {
  const std::string p = buildImageDescriptionPrompt("de-DE");
  EXPECT_TRUE(p.starts_with("You are an expert image analyst. Describe the content of this image in detail.\n"));
  EXPECT_TRUE(p.ends_with("\n\nIMPORTANT: Your response MUST be in de-DE."));
  // The template has 511 characters with its "%s"; taking away those 2 and adding the 5 of "de-DE"
  // gives 514.
  EXPECT_EQ(p.size(), 511u - 2 + 5);
  EXPECT_EQ(truncateString("abcdef", 3), "abc...");
  EXPECT_EQ(truncateString("abc", 3), "abc");
}

}  // namespace
}  // namespace plugins::processors::text_attachment_extraction
