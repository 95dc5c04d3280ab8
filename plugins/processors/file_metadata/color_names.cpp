/*
 * Turns the text of a hex colour into one of a fixed set of plain names. mapHexToColorName reads
 * the digits into channels of 0 to 255, scales them to 0 to 1 and passes them through SRGBToLab,
 * and NearestName then picks the closest row of LabTable. The table rows go through the same
 * conversion, so the distances compare like with like.
 */
#include "plugins/processors/file_metadata/color_names.h"

#include <array>
#include <cmath>
#include <optional>

#include "framework/core/lang/format.h"

namespace plugins::processors::file_metadata {

namespace {

struct NamedRGB {
  std::string_view name;
  double r, g, b;
};

// The order matters: it breaks ties.
constexpr NamedRGB kColors[] = {
    {"red", 1, 0, 0},       {"orange", 1, 0.64, 0},  {"yellow", 1, 1, 0},      {"green", 0, 1, 0},
    {"cyan", 0, 1, 1},      {"blue", 0, 0, 1},       {"purple", 0.5, 0, 0.5},  {"pink", 1, 0.75, 0.79},
    {"white", 1, 1, 1},     {"gray", 0.5, 0.5, 0.5}, {"black", 0, 0, 0},       {"brown", 0.64, 0.16, 0.16},
};

// Converted on the first call and kept; the language runs this static initialisation once, even
// with concurrent callers. Rows keep the order of kColors, on which ties depend.
const std::array<internal::NamedLab, std::size(kColors)>& LabTable() {
  static const auto table = [] {
    std::array<internal::NamedLab, std::size(kColors)> out;
    for (size_t i = 0; i < std::size(kColors); ++i) {
      out[i] = {kColors[i].name, SRGBToLab(kColors[i].r, kColors[i].g, kColors[i].b)};
    }
    return out;
  }();
  return table;
}

// Undoes the sRGB transfer curve. A channel of 10 is 0.0392 and takes the straight part: 0.0392 /
// 12.92 is about 0.00304.
double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// The L*a*b* companding of a tristimulus value relative to the white point.
double F(double t) {
  // The branches meet at t = kDelta cubed, about 0.008856: the cube root gives 6/29, and the line
  // gives 2/29 + 4/29.
  constexpr double kDelta = 6.0 / 29.0;
  return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0;
}

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

Lab SRGBToLab(double r, double g, double b) {
  const double lr = Linear(r), lg = Linear(g), lb = Linear(b);
  // sRGB primaries to XYZ, then relative to the D65 white.
  const double x = (0.4124564 * lr + 0.3575761 * lg + 0.1804375 * lb) / 0.95047;
  const double y = (0.2126729 * lr + 0.7151522 * lg + 0.0721750 * lb) / 1.00000;
  const double z = (0.0193339 * lr + 0.1191920 * lg + 0.9503041 * lb) / 1.08883;
  const double fx = F(x), fy = F(y), fz = F(z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

double DeltaE76(const Lab& x, const Lab& y) {
  const double dl = x.L - y.L, da = x.a - y.a, db = x.b - y.b;
  return std::sqrt(dl * dl + da * da + db * db);
}

std::string_view internal::NearestName(const Lab& c, std::span<const NamedLab> table) {
  std::string_view best = "unknown";
  double bestDistance = INFINITY;
  for (const NamedLab& entry : table) {
    const double d = DeltaE76(c, entry.lab);
    // Strictly smaller: on a tie the earlier entry stays.
    if (d < bestDistance) {
      bestDistance = d;
      best = entry.name;
    }
  }
  return best;
}

lang::Result<std::string> mapHexToColorName(std::string_view hex) {
  std::string text(hex);
  // The error text below quotes this normalised form, so an empty text is reported as "#". A
  // second "#" is kept and fails as a digit or by the length.
  if (!text.starts_with('#')) text.insert(text.begin(), '#');
  const std::string_view digits = std::string_view(text).substr(1);
  int rgb[3] = {0, 0, 0};
  bool ok = digits.size() == 6 || digits.size() == 3;
  // 2 for "RRGGBB", 1 for "RGB"; for other lengths ok is false and the loop never runs.
  const size_t width = digits.size() / 3;
  for (size_t i = 0; ok && i < 3; ++i) {
    for (size_t j = 0; j < width; ++j) {
      std::optional<int> d = HexDigit(digits[i * width + j]);
      if (!d) {
        ok = false;
        break;
      }
      // "80" gives 8, then 8 * 16 + 0 = 128.
      rgb[i] = rgb[i] * 16 + *d;
    }
    // One digit stands for two: "f" is "ff".
    if (width == 1) rgb[i] *= 17;
  }
  if (!ok) return lang::Fail(lang::Errorf("invalid hex color %q", text));
  const Lab lab = SRGBToLab(rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0);
  return std::string(internal::NearestName(lab, LabTable()));
}

}  // namespace plugins::processors::file_metadata
