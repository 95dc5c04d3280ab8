/*
 * Checks the colour analysis piece by piece: the background limits, k-means on small hand-made
 * pixel lists, the names found for painted pictures, the error messages, and the hex form. Sampled
 * builds an Image whose sample is filled directly, so no picture file is read. The painted stripes
 * are vertical, so a colour's share of the 80 columns is its share of the pixels.
 */
#include "plugins/processors/file_metadata/dominant_colors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace plugins::processors::file_metadata {
namespace {

using internal::RGB8;

// An already reduced picture painted pixel by pixel.
Image Sampled(int w, int h, const std::function<RGB8(int x, int y)>& paint) {
  Image img;
  // Sample and full size are set equal, and pixels are stored row by row as three bytes each, the
  // layout ExtractDominantColors steps through.
  img.Width = img.SampleWidth = w;
  img.Height = img.SampleHeight = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGB8 c = paint(x, y);
      img.Sample.insert(img.Sample.end(), {c.r, c.g, c.b});
    }
  }
  return img;
}

constexpr RGB8 kRed{230, 20, 20}, kBlue{20, 20, 230}, kYellow{240, 240, 30}, kWhite{255, 255, 255},
    kOrange{255, 165, 0}, kDarkOrange{255, 140, 0};

TEST(DominantColorsTest, BackgroundMasksAtTheirEdges) {
  // The green edge values meet the limits exactly: 153 * 5 equals 255 * 3, and the lead of 153 -
  // 51 = 102 gives 102 * 5 = 255 * 2. A green of 200 with blue at 99 leads by 101 and just misses.
  struct {
    const char* name;
    RGB8 c;
    bool want;
  } cases[] = {
      {"near-white at 75%", {192, 192, 192}, true},
      {"one channel below 75%", {191, 255, 255}, false},
      {"near-black at 31.25%", {79, 79, 79}, true},
      {"one channel above 31.25%", {80, 0, 0}, false},
      {"pure green", {0, 255, 0}, true},
      {"chroma green", {0, 177, 64}, true},
      {"green at 60%, 40% ahead", {0, 153, 51}, true},
      {"green below 60%", {0, 152, 0}, false},
      {"green not far enough ahead", {60, 200, 99}, false},
      {"forest green", {34, 139, 34}, false},
      {"red", {230, 20, 20}, false},
      {"mid gray", {128, 128, 128}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::IsBackground(c.c), c.want) << c.name;
}

TEST(DominantColorsTest, KMeansFindsClustersLargestFirstWithMedianCentres) {
  std::vector<RGB8> pixels;
  // Red: four at (200,0,0) and one outlier that would pull a mean away.
  for (int i = 0; i < 4; ++i) pixels.push_back({200, 0, 0});
  // The sorted reds are 200 four times and then 255, so the third value is 200; a mean would give
  // (211, 12, 12).
  pixels.push_back({255, 60, 60});
  for (int i = 0; i < 7; ++i) pixels.push_back({0, 0, 200});
  for (int i = 0; i < 2; ++i) pixels.push_back({200, 200, 0});
  // The seed changes which pixels become the first centres; the settled clusters have to be the
  // same for each.
  for (uint32_t seed : {1u, 7u, 12345u}) {
    auto got = internal::KMeans(pixels, 3, seed, 5000);
    ASSERT_EQ(got.size(), 3u) << seed;
    EXPECT_EQ(got[0].colour, (RGB8{0, 0, 200})) << seed;
    EXPECT_EQ(got[0].size, 7u) << seed;
    EXPECT_EQ(got[1].colour, (RGB8{200, 0, 0})) << seed;
    EXPECT_EQ(got[1].size, 5u) << seed;
    EXPECT_EQ(got[2].colour, (RGB8{200, 200, 0})) << seed;
    EXPECT_EQ(got[2].size, 2u) << seed;
  }
}

TEST(DominantColorsTest, KMeansNeverMakesMoreClustersThanColours) {
  // Seeding ends once the distances are all 0: with two colours that is after the second centre,
  // although k is 3.
  struct {
    const char* name;
    std::vector<RGB8> pixels;
    size_t want;
  } cases[] = {
      {"one colour", std::vector<RGB8>(50, kRed), 1},
      {"two colours", {kRed, kBlue, kRed, kBlue, kBlue}, 2},
      {"one pixel", {kRed}, 1},
      {"none", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::KMeans(c.pixels, 3, 42, 5000).size(), c.want) << c.name;
}

TEST(DominantColorsTest, NamesOfTheLargestClusters) {
  // In the three-colour picture red has 40 columns, blue 25 and yellow 15, or 1600, 1000 and 600
  // pixels. The two orange shades form separate clusters, so that case shows the repeated name
  // being dropped.
  struct {
    const char* name;
    Image image;
    std::vector<std::string> want;
  } cases[] = {
      {"solid red", Sampled(80, 40, [](int, int) { return RGB8{255, 0, 0}; }), {"red"}},
      {"red, blue, yellow by area",
       Sampled(80, 40, [](int x, int) { return x < 40 ? kRed : x < 65 ? kBlue : kYellow; }),
       {"red", "blue", "yellow"}},
      {"blue outnumbers red",
       Sampled(80, 40, [](int x, int) { return x < 30 ? kRed : kBlue; }), {"blue", "red"}},
      {"two orange shades on white name orange once",
       Sampled(80, 40, [](int x, int) { return x < 20 ? kWhite : x < 50 ? kOrange : kDarkOrange; }), {"orange"}},
      {"white and black background around blue",
       Sampled(80, 40, [](int x, int) { return x < 30 ? kWhite : x < 60 ? RGB8{0, 0, 0} : kBlue; }), {"blue"}},
  };
  for (const auto& c : cases) {
    auto got = ExtractDominantColors(c.image);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(*ExtractDominantColors(c.image), *got) << c.name << ": the same picture, the same names";
  }
}

TEST(DominantColorsTest, NothingToAnalyseIsAnError) {
  // Only the dimensions are set, so Sample stays empty and the picture counts as not decoded;
  // 20000 * 10000 pixels make the 200 in the message.
  Image huge;
  huge.Width = 20000;
  huge.Height = 10000;
  struct {
    const char* name;
    Image image;
    const char* want;
  } cases[] = {
      {"all white", Sampled(80, 40, [](int, int) { return kWhite; }), "no pixels left after masking the background"},
      {"green screen and black",
       Sampled(80, 40, [](int x, int) { return x < 40 ? RGB8{0, 255, 0} : RGB8{10, 10, 10}; }),
       "no pixels left after masking the background"},
      {"not decoded", huge, "image of 200 megapixels is too large to analyse"},
  };
  for (const auto& c : cases) {
    auto got = ExtractDominantColors(c.image);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Error(), c.want) << c.name;
  }
}

TEST(DominantColorsTest, HexIsUpperCaseWithSixDigits) {
  // 10 has to become 0A: without the padding the text would be #FFA0, whose four digits
  // mapHexToColorName rejects.
  EXPECT_EQ(internal::HexOf({255, 10, 0}), "#FF0A00");
  EXPECT_EQ(internal::HexOf({0, 0, 0}), "#000000");
}

}  // namespace
}  // namespace plugins::processors::file_metadata
