/*
 * Builds images in memory with libvips, writes them to a temporary directory and loads them back
 * as content parts. The tests follow the three ways through the loader: shrinking a large file,
 * passing a small PNG unchanged, and re-encoding another format as JPEG. The failures are checked
 * by their message.
 */
#include "plugins/processors/fileproc/image_part.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>

#include "plugins/processors/temp_dir.h"

namespace plugins::processors::fileproc {
namespace {

namespace llms = quillmesh::llms;

// A w x h three-band image saved in `format` (".png", ".gif"); PNGs are
// stored uncompressed, so their size is about w * h * 3 bytes.
std::string MakeImage(int w, int h, const char* format) {
  // A static local is initialised once, so libvips starts with the first image and later calls
  // reuse the outcome.
  static const bool ready = VIPS_INIT("image_part_test") == 0;
  EXPECT_TRUE(ready);
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  VipsImage* grey = nullptr;
  // Black pixels are 0, so 0 * 1 + 128 makes an even grey, stored as one byte for each band.
  EXPECT_EQ(vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr), 0);
  // The new image holds its own reference to its input, so ours can be dropped here.
  g_object_unref(black);
  void* buf = nullptr;
  size_t len = 0;
  // A flat grey picture would shrink to very little; compression 0 lets the pixel count decide the
  // file size.
  const int rc = std::string_view(format) == ".png"
                     ? vips_pngsave_buffer(grey, &buf, &len, "compression", 0, nullptr)
                     : vips_image_write_to_buffer(grey, format, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  g_object_unref(grey);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

class LoadImageTest : public ::testing::Test {
 protected:
  LoadImageTest() : dir_(*ScopedTempDir::Create("fileproc-image-test-*")) {}
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(LoadImageTest, LargeImagesShrinkToFitAsJPEG) {
  const std::string png = MakeImage(3000, 1500, ".png");
  // 3000 * 1500 * 3 is 13500000 bytes, above the limit of 5242880. Below it the loader would
  // return the PNG untouched and the test would miss the shrinking.
  ASSERT_GT(png.size(), static_cast<size_t>(kMaxImageBytes));
  auto part = LoadLocalImageToContentPart(Put("wide.png", png), "binary");
  ASSERT_TRUE(part) << part.error().Error();
  const auto& bin = std::get<llms::BinaryContent>(*part);
  EXPECT_EQ(bin.MIMEType, "image/jpeg");
  // A JPEG stream starts with these three bytes, so the data is checked and not just its label.
  ASSERT_TRUE(bin.Data.starts_with("\xff\xd8\xff"));
  auto size = ImageSize(bin.Data);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<int, int>(1024, 512)));
}

TEST_F(LoadImageTest, SmallImagesKeepOrChangeTheirFormat) {
  const std::string png = MakeImage(40, 20, ".png");
  auto kept = LoadLocalImageToContentPart(Put("small.png", png), "binary");
  ASSERT_TRUE(kept) << kept.error().Error();
  EXPECT_EQ(std::get<llms::BinaryContent>(*kept).MIMEType, "image/png");
  // Equal bytes show that the small PNG was passed through without being encoded again.
  EXPECT_EQ(std::get<llms::BinaryContent>(*kept).Data, png);

  auto gif = LoadLocalImageToContentPart(Put("small.gif", MakeImage(40, 20, ".gif")), "data_uri");
  ASSERT_TRUE(gif) << gif.error().Error();
  const std::string& url = std::get<llms::ImageURLContent>(*gif).URL;
  // "/9j/" is the Base64 form of the bytes FF D8 FF that open a JPEG.
  EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,/9j/")) << url.substr(0, 40);
}

// Without an extension the message ends in an empty value. The wrong format needs a readable
// image, because the loader looks at the format last.
TEST_F(LoadImageTest, Failures) {
  const std::string png = MakeImage(4, 4, ".png");
  struct {
    std::string name, format, want;
  } cases[] = {
      {"noext", "binary", "unknown MIME type for image extension: "},
      {"pic.png", "base64", "unknown [image_content_format] value: [base64]"},
  };
  for (const auto& c : cases) {
    auto got = LoadLocalImageToContentPart(Put(c.name, png), c.format);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Error(), c.want) << c.name;
  }
  // The name passes the type lookup, so the failure has to come from decoding the content.
  auto broken = LoadLocalImageToContentPart(Put("broken.webp", "not an image"), "binary");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Error().starts_with("decode failed: ")) << broken.error().Error();
  auto missing = LoadLocalImageToContentPart(dir_.Path() + "/missing.png", "binary");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Error().starts_with("failed to read image file: ")) << missing.error().Error();
}

}  // namespace
}  // namespace plugins::processors::fileproc
