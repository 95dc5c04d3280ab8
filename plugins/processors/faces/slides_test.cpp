/*
 * Builds small presentation packages in a temporary directory and checks which text each slide
 * picture is given. The helpers produce the ZIP archive, the slide XML and the relationship XML
 * that ties pictures to slides. The cases then cover slide order, shared pictures, a broken slide,
 * a file that is no archive and an archive without slides.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "plugins/processors/faces/face_extraction.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::faces {
namespace {

// Writes a ZIP archive of (name, bytes) entries to `path`.
void WritePackage(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // The last argument 0 leaves the bytes with the caller. libzip reads them when the archive is
    // closed, so `entries` has to live until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, 0), 0);
  }
  // The archive is written to disk only here, so this result also covers write errors.
  ASSERT_EQ(zip_close(z), 0);
}

// `texts` is inserted as raw markup, so it has to be well-formed XML already.
std::string SlideXML(const std::string& texts) {
  return R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
         R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)" +
         texts + "</p:spTree></p:cSld></p:sld>";
}

// Targets are written relative to the slide's folder, while the results are expected under the
// bare file name: "../media/image1.png" is found as "image1.png".
std::string RelsXML(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string out = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, target] : rels) out += R"(<Relationship Id=")" + id + R"(" Target="../media/)" + target + R"("/>)";
  return out + "</Relationships>";
}

TEST(FaceSlides, EachImageTakesTheTextOfItsFirstSlide) {
  auto dir = ScopedTempDir::Create("faces-pptx-*");
  ASSERT_TRUE(dir);
  const std::string pptx = dir->Path() + "/deck.pptx";
  // As strings, slide10 would sort before slide2. The picture image1.png is on slides 1 and 2 and
  // must keep the text of slide 1. Most of the pictures are not in the archive at all, since the
  // entries come from the relationships alone.
  WritePackage(pptx, {
      // Listed out of order: slides are taken by number.
      {"ppt/slides/slide10.xml", SlideXML("<a:p><a:r><a:t>Tenth</a:t></a:r></a:p>")},
      {"ppt/slides/_rels/slide10.xml.rels", RelsXML({{"rId1", "late.png"}})},
      {"ppt/slides/slide1.xml", SlideXML("<a:p><a:r><a:t>Ada</a:t></a:r><a:r><a:t>Lovelace</a:t></a:r></a:p>")},
      {"ppt/slides/_rels/slide1.xml.rels", RelsXML({{"rId2", "image1.png"}})},
      {"ppt/slides/slide2.xml", SlideXML("<a:p><a:r><a:t>Bo and Ada</a:t></a:r></a:p>")},
      {"ppt/slides/_rels/slide2.xml.rels", RelsXML({{"rId2", "image1.png"}, {"rId3", "image2.jpg"}})},
      // Unreadable text: its pictures get no entry.
      {"ppt/slides/slide3.xml", "<p:sld><a:t>broken"},
      {"ppt/slides/_rels/slide3.xml.rels", RelsXML({{"rId4", "image3.png"}})},
      {"ppt/media/image1.png", "png"},
  });
  auto got = extractSurroundingTextForPptx(pptx);
  ASSERT_TRUE(got) << got.error().Error();
  std::map<std::string, std::string> after;
  for (const auto& [name, text] : *got) {
    EXPECT_EQ(text.Before, "") << name;
    after[name] = text.After;
  }
  // The whole map is compared, so an entry for image3.png, whose slide cannot be parsed, would
  // fail the test.
  EXPECT_EQ(after, (std::map<std::string, std::string>{
                       {"image1.png", "Ada Lovelace"}, {"image2.jpg", "Bo and Ada"}, {"late.png", "Tenth"}}));

  // An older binary presentation (classed with pptx) is no ZIP archive.
  const std::string ppt = dir->Path() + "/old.ppt";
  std::ofstream(ppt, std::ios::binary) << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) << "rest";
  auto old = extractSurroundingTextForPptx(ppt);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Error().starts_with("failed to open pptx file: ")) << old.error().Error();

  // A package without slides gives no texts and no error.
  const std::string empty = dir->Path() + "/empty.pptx";
  // A valid archive, so opening succeeds, unlike the case above; it merely holds no slide.
  WritePackage(empty, {{"docProps/app.xml", "<x/>"}});
  auto none = extractSurroundingTextForPptx(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace plugins::processors::faces
