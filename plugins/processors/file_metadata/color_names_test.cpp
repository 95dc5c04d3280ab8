/*
 * Checks the colour naming from the bottom up: the conversion to L*a*b* against reference values,
 * the distance, the names of whole hex texts, the rejected texts, and the tie rule. Tables of
 * cases drive most tests. The tie rule is tested on internal::NearestName with hand-made tables,
 * because exact ties are hard to hit with converted colours.
 */
#include "plugins/processors/file_metadata/color_names.h"

#include <gtest/gtest.h>

#include <string>

namespace plugins::processors::file_metadata {
namespace {

TEST(ColorNamesTest, SRGBToLabMatchesPublishedValues) {
  // Reference L*a*b* (D65) of sRGB colours as colour tables publish them,
  // to two decimals.
  struct {
    const char* name;
    int r, g, b;
    Lab want;
  } cases[] = {
      {"red", 255, 0, 0, {53.24, 80.09, 67.20}},
      {"green", 0, 255, 0, {87.73, -86.18, 83.18}},
      {"blue", 0, 0, 255, {32.30, 79.19, -107.86}},
      {"yellow", 255, 255, 0, {97.14, -21.55, 94.48}},
      {"cyan", 0, 255, 255, {91.11, -48.09, -14.13}},
      {"magenta", 255, 0, 255, {60.32, 98.23, -60.82}},
      {"white", 255, 255, 255, {100, 0, 0}},
      {"black", 0, 0, 0, {0, 0, 0}},
      {"mid gray", 128, 128, 128, {53.59, 0, 0}},
      {"dark gray, on the linear part of the curve", 10, 10, 10, {2.74, 0, 0}},
  };
  for (const auto& c : cases) {
    const Lab got = SRGBToLab(c.r / 255.0, c.g / 255.0, c.b / 255.0);
    // An expected value may be off by up to 0.005 from rounding to two decimals; 0.011 leaves room
    // for that and for small differences in the matrix constants.
    EXPECT_NEAR(got.L, c.want.L, 0.011) << c.name;
    EXPECT_NEAR(got.a, c.want.a, 0.011) << c.name;
    EXPECT_NEAR(got.b, c.want.b, 0.011) << c.name;
  }
}

TEST(ColorNamesTest, DeltaE76IsTheEuclideanDistance) {
  struct {
    Lab x, y;
    double want;
  } cases[] = {
      {{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 4.0011},
      {{0, 0, 0}, {100, 0, 0}, 100},
      {{53.2408, 80.0925, 67.2032}, {32.2970, 79.1875, -107.8602}, 176.3136},
  };
  for (const auto& c : cases) {
    // The first pair differs by 2.6772 and 2.9734, so the distance is sqrt(7.167 + 8.841), about
    // 4.0011.
    EXPECT_NEAR(DeltaE76(c.x, c.y), c.want, 1e-3);
    EXPECT_DOUBLE_EQ(DeltaE76(c.x, c.y), DeltaE76(c.y, c.x));
  }
}

TEST(ColorNamesTest, HexColoursTakeTheNearestName) {
  // Greys lie on the L axis, so lightness alone decides among black, gray and white: #333333 has
  // an L of about 21, closer to black at 0 than to gray at about 53.
  struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"#FF0000", "red"},     {"#ff0000", "red"},    {"FF0000", "red"},      {"#f00", "red"},
      {"F00", "red"},         {"#FFA300", "orange"}, {"#FFA500", "orange"},  {"#FF8C00", "orange"},
      {"#FFFF00", "yellow"},  {"#0F0", "green"},     {"#00FFFF", "cyan"},    {"#0000FF", "blue"},
      {"#800080", "purple"},  {"#FFC0CB", "pink"},   {"#FFF", "white"},      {"#808080", "gray"},
      {"#000", "black"},      {"#A52A2A", "brown"},  {"#E6E6E6", "white"},   {"#C80000", "red"},
      {"#1A1AE6", "blue"},    {"#333333", "black"},  {"#A0A0A0", "gray"},
  };
  for (const auto& c : cases) {
    auto got = mapHexToColorName(c.hex);
    ASSERT_TRUE(got) << c.hex << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.hex;
  }
}

TEST(ColorNamesTest, TextThatIsNoHexColourIsAnError) {
  // Lengths other than 3 and 6 fail before a digit is read; "#GG0000" and "#-F0000" have six
  // characters and fail in HexDigit, so a sign is not accepted.
  struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"", "invalid hex color \"#\""},
      {"#", "invalid hex color \"#\""},
      {"#12", "invalid hex color \"#12\""},
      {"#1234", "invalid hex color \"#1234\""},
      {"#GG0000", "invalid hex color \"#GG0000\""},
      {"##FF0000", "invalid hex color \"##FF0000\""},
      {"#FF00001", "invalid hex color \"#FF00001\""},
      {" FF0000", "invalid hex color \"# FF0000\""},
      {"#-F0000", "invalid hex color \"#-F0000\""},
  };
  for (const auto& c : cases) {
    auto got = mapHexToColorName(c.hex);
    ASSERT_FALSE(got) << c.hex << " gave " << *got;
    EXPECT_EQ(got.error().Error(), c.want) << c.hex;
  }
}

TEST(ColorNamesTest, AColourHalfwayBetweenTwoNamesTakesTheEarlierOne) {
  // Distances of exactly 10 both ways: no rounding decides.
  const internal::NamedLab darkFirst[] = {{"dark", {40, 0, 0}}, {"light", {60, 0, 0}}};
  const internal::NamedLab lightFirst[] = {{"light", {60, 0, 0}}, {"dark", {40, 0, 0}}};
  const internal::NamedLab threeWay[] = {{"far", {0, 0, 0}}, {"up", {50, 10, 0}}, {"down", {50, -10, 0}}};
  EXPECT_EQ(internal::NearestName({50, 0, 0}, darkFirst), "dark");
  EXPECT_EQ(internal::NearestName({50, 0, 0}, lightFirst), "light");
  EXPECT_EQ(internal::NearestName({50, 0, 0}, threeWay), "up");
  // Moving a by -0.5 breaks the tie: 9.5 to "down" against 10.5 to "up".
  EXPECT_EQ(internal::NearestName({50, -0.5, 0}, threeWay), "down");
  EXPECT_EQ(internal::NearestName({50, 0, 0}, {}), "unknown");
}

}  // namespace
}  // namespace plugins::processors::file_metadata
