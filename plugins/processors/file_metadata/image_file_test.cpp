/*
 * Checks loadImageFile on pictures painted in memory, encoded and written to a temporary folder.
 * The tests cover the reported size, the size and colours of the reduced centre, the pixel limit
 * and the errors for damaged or missing files. The expected numbers follow from the rules in
 * loadImageFile: the centre is half of each side, at least one pixel, scaled to 80 wide if either
 * side exceeds 80, with the height capped at 800. A change to those rules or constants means
 * working these numbers out again.
 */
#include "plugins/processors/file_metadata/image_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "plugins/processors/file_metadata/file_metadata_test_support.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::file_metadata {
namespace {

using testing::Paint;
using testing::Pixel;

// Red and blue differ by 255 in two channels, far beyond the largest tolerance used below, so one
// cannot pass for the other.
constexpr Pixel kRedPx{255, 0, 0}, kBluePx{0, 0, 255}, kGreenPx{0, 160, 0};

class LoadImageFileTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so file names may repeat between tests without
  // clashing.
  LoadImageFileTest() : dir_(*ScopedTempDir::Create("file-metadata-images-*")) {}

  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  ScopedTempDir dir_;
};

// Every sample pixel of `img` at least `margin` pixels inside its edges
// within `tolerance` of `want` in each channel.
bool SampleNear(const Image& img, Pixel want, int tolerance, int margin = 0) {
  // Without this check an empty sample would run no loop at all and count as a match.
  if (img.Sample.empty()) return false;
  for (int y = margin; y < img.SampleHeight - margin; ++y) {
    for (int x = margin; x < img.SampleWidth - margin; ++x) {
      const uint8_t* p = &img.Sample[(static_cast<size_t>(y) * img.SampleWidth + x) * 3];
      // The bytes are promoted to int before the subtraction, so a difference may be negative and
      // abs sees its true size.
      if (std::abs(p[0] - want.r) > tolerance || std::abs(p[1] - want.g) > tolerance ||
          std::abs(p[2] - want.b) > tolerance) {
        return false;
      }
    }
  }
  return true;
}

// Red inside the centre quarter, blue around it.
Pixel RedCentre(int x, int y, int w, int h) {
  // For 200 x 100 the red area is columns 50 to 149 and rows 25 to 74, exactly the part
  // loadImageFile cuts out.
  return x >= w / 4 && x < w - w / 4 && y >= h / 4 && y < h - h / 4 ? kRedPx : kBluePx;
}

TEST_F(LoadImageFileTest, EveryFormatDecodesToItsSizeAndCentre) {
  const auto paint = [](int x, int y) { return RedCentre(x, y, 200, 100); };
  struct {
    const char* name;
    std::string bytes;
    // Only the JPEG is stored with loss, so it alone needs a wide tolerance.
    int tolerance;
  } cases[] = {
      {"a.png", testing::Encode(Paint(200, 100, paint), ".png"), 2},
      {"a.jpg", testing::Encode(Paint(200, 100, paint), ".jpg"), 40},
      {"a.webp", testing::Encode(Paint(200, 100, paint), ".webp[lossless]"), 2},
      {"a.tif", testing::Encode(Paint(200, 100, paint), ".tif"), 2},
      {"a.gif", testing::Encode(Paint(200, 100, paint), ".gif"), 2},
      {"a.bmp", testing::EncodeBMP(Paint(200, 100, paint)), 2},
      // The first frame counts: red in the centre, the second frame is all green.
      {"animated.gif", testing::EncodeFrames({Paint(200, 100, paint), Paint(200, 100, [](int, int) { return kGreenPx; })}),
       2},
      // The bytes decide, not the name.
      {"really-a-png.jpg", testing::Encode(Paint(200, 100, paint), ".png"), 2},
  };
  for (const auto& c : cases) {
    auto got = loadImageFile(Put(c.name, c.bytes));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(got->Width, 200) << c.name;
    // For the animated GIF this also shows that its two frames, stacked 200 rows high when
    // encoded, are not read as one tall picture.
    EXPECT_EQ(got->Height, 100) << c.name;
    // The centre is 100 x 50 and the scale 80 / 100 = 0.8, which gives 80 x 40. Lanczos with three
    // lobes reaches about three pixels of the reduced copy, so the margin of 4 below leaves the
    // blended edge out.
    EXPECT_EQ(got->SampleWidth, 80) << c.name;
    EXPECT_EQ(got->SampleHeight, 40) << c.name;
    // The centre is red; at the edge of the cut Lanczos mixes in the blue.
    EXPECT_TRUE(SampleNear(*got, kRedPx, c.tolerance, 4)) << c.name;
  }
}

TEST_F(LoadImageFileTest, SmallPicturesKeepTheirExactCentre) {
  // 40 x 30: the centre is 20 x 15 from (10, 7), not scaled.
  auto paint = [](int x, int y) { return Pixel{static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 8), 77}; };
  auto got = loadImageFile(Put("small.png", testing::Encode(Paint(40, 30, paint), ".png")));
  ASSERT_TRUE(got) << got.error().Error();
  ASSERT_EQ(got->SampleWidth, 20);
  ASSERT_EQ(got->SampleHeight, 15);
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 20; ++x) {
      // One step sideways changes red by 5 and one step down changes green by 8, so a cut that is
      // off by a single pixel fails. The largest values, 39 * 5 = 195 and 29 * 8 = 232, still fit
      // in a byte.
      const Pixel want = paint(x + 10, y + 7);
      const uint8_t* p = &got->Sample[(static_cast<size_t>(y) * 20 + x) * 3];
      // The extra parentheses keep the macro from splitting its argument at the commas inside the
      // braces.
      ASSERT_EQ((Pixel{p[0], p[1], p[2]}), want) << x << "," << y;
    }
  }
}

TEST_F(LoadImageFileTest, SampleSizesFollowTheCentre) {
  struct {
    const char* name;
    int w, h;
    // "wide" has a centre of 500 x 100, and 80 / 500 = 0.16 gives 80 x 16. The 60 x 4000 picture
    // has a centre of 30 x 2000; 80 wide would make it 5333 high, so the scale becomes 800 / 2000
    // = 0.4 and the sample 12 x 800. For one pixel of width the half is raised to 1, and 800 / 150
    // = 5.33 rounds to 5 wide.
    int wantW, wantH;
  } cases[] = {
      {"wide", 1000, 200, 80, 16},
      {"tall", 200, 1000, 80, 400},
      {"centre just wider than the sample", 162, 40, 80, 20},
      {"centre as wide as the sample", 160, 40, 80, 20},
      {"narrow and tall: capped at 800 high", 60, 4000, 12, 800},
      {"one pixel wide", 1, 300, 5, 800},
      {"narrow, widened to 80", 40, 200, 80, 400},
  };
  for (const auto& c : cases) {
    auto got = loadImageFile(Put("size.png", testing::Encode(Paint(c.w, c.h, [](int, int) { return kBluePx; }), ".png")));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(got->SampleWidth, c.wantW) << c.name;
    EXPECT_EQ(got->SampleHeight, c.wantH) << c.name;
    EXPECT_EQ(got->Sample.size(), size_t{3} * c.wantW * c.wantH) << c.name;
    EXPECT_TRUE(SampleNear(*got, kBluePx, 2)) << c.name;
  }
}

TEST_F(LoadImageFileTest, TransparentPartsCountAsWhite) {
  auto got = loadImageFile(Put("alpha.png", testing::EncodeTransparent(40, 40)));
  ASSERT_TRUE(got) << got.error().Error();
  // The hidden colour is black, so merely dropping the alpha channel would fail here. The 20 x 20
  // centre is not scaled, which allows a tolerance of 0.
  EXPECT_TRUE(SampleNear(*got, Pixel{255, 255, 255}, 0));
}

TEST_F(LoadImageFileTest, HugeHeadersGiveTheSizeWithoutDecoding) {
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"huge.png", testing::PNGHeaderOnly(20000, 10000)},
      {"huge.bmp", testing::BMPHeaderOnly(20000, -10000)},
  };
  for (const auto& c : cases) {
    auto got = loadImageFile(Put(c.name, c.bytes));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(got->Width, 20000) << c.name;
    // The BMP states its height as -10000 to mark rows stored top-down; the reported height has to
    // be positive.
    EXPECT_EQ(got->Height, 10000) << c.name;
    EXPECT_FALSE(got->Decoded()) << c.name;
  }
  // Just under the limit the same header is decoded, and its missing data fails.
  auto under = loadImageFile(Put("under.png", testing::PNGHeaderOnly(10000, 10000)));
  // 10000 x 10000 is exactly kMaxDecodedPixels, and only pictures with more pixels than that skip
  // decoding.
  ASSERT_FALSE(under);
  EXPECT_TRUE(under.error().Error().starts_with("failed to decode image: ")) << under.error().Error();
}

TEST_F(LoadImageFileTest, DamagedOrForeignFilesFail) {
  // Noise hardly compresses, so the cut of 200 bytes goes past the 12 bytes of the closing chunk
  // into the last row's data. That row lies outside the centre, yet its loss must fail the load.
  const std::string png = testing::Encode(testing::Noise(200, 100), ".png");
  const std::string jpeg = testing::Encode(testing::Noise(200, 100), ".jpg");
  struct {
    const char* name;
    std::string bytes;
    const char* wantPrefix;
  } cases[] = {
      {"garbage.png", "this is not a picture", "failed to decode image: image: unknown format"},
      {"empty.png", "", "failed to decode image: image: unknown format"},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>",
       "failed to decode image: image: unknown format"},
      {"truncated.png", png.substr(0, png.size() * 6 / 10), "failed to decode image: "},
      {"truncated-at-the-end.png", png.substr(0, png.size() - 200), "failed to decode image: "},
      {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), "failed to decode image: "},
      {"bad.bmp", testing::EncodeBMP(Paint(10, 10, [](int, int) { return kRedPx; })).substr(0, 40),
       "failed to decode image: "},
  };
  for (const auto& c : cases) {
    auto got = loadImageFile(Put(c.name, c.bytes));
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, as the rest of the text can come from the decoder.
    EXPECT_TRUE(got.error().Error().starts_with(c.wantPrefix)) << c.name << ": " << got.error().Error();
  }
  // A file that is not there fails on opening, with a prefix of its own, whereas the empty file
  // above opens and fails as an unknown format.
  auto missing = loadImageFile(dir_.Path() + "/missing.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Error().starts_with("failed to open image: ")) << missing.error().Error();
}

}  // namespace
}  // namespace plugins::processors::file_metadata
