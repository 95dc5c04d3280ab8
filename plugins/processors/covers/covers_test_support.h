// File: covers_test_support.h
// Pictures for the tests of covers: images painted pixel by pixel, the
// pixels of an encoded image, and a colour check. Test-only; pulls in
// libvips.
#pragma once

#include <vips/vips.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/processors/fileproc/vips_image.h"

namespace plugins::processors::covers::testing {

struct RGB {
  uint8_t r, g, b;
  bool operator==(const RGB&) const = default;
};

using Painter = std::function<RGB(int x, int y)>;

// A w x h RGB image painted pixel by pixel, saved as ".png" or ".jpg"
// (with an EXIF orientation when one is given).
inline std::string PaintImage(int w, int h, const Painter& paint, const char* format, int orientation = 0) {
  fileproc::InitVips();
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGB c = paint(x, y);
      uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  fileproc::ImageRef img(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), w, h, 3, VIPS_FORMAT_UCHAR));
  EXPECT_NE(img.img, nullptr);
  if (orientation > 0) vips_image_set_int(img.img, VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img.img, format, &buf, &len, "Q", 100, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// The pixels of an encoded image as RGB rows.
inline std::vector<std::vector<RGB>> Pixels(const std::string& encoded) {
  fileproc::InitVips();
  fileproc::ImageRef img(vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr));
  EXPECT_NE(img.img, nullptr) << vips_error_buffer();
  if (!img.img) return {};
  fileproc::ImageRef rgb;
  EXPECT_EQ(vips_colourspace(img.img, &rgb.img, VIPS_INTERPRETATION_sRGB, nullptr), 0);
  fileproc::ImageRef three;
  if (vips_image_get_bands(rgb.img) > 3) {
    EXPECT_EQ(vips_extract_band(rgb.img, &three.img, 0, "n", 3, nullptr), 0);
  } else {
    three.reset(rgb.img);
    g_object_ref(rgb.img);
  }
  size_t size = 0;
  auto* mem = static_cast<uint8_t*>(vips_image_write_to_memory(three.img, &size));
  const int w = vips_image_get_width(three.img), h = vips_image_get_height(three.img);
  std::vector<std::vector<RGB>> rows(h, std::vector<RGB>(w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = mem + (static_cast<size_t>(y) * w + x) * 3;
      rows[y][x] = {p[0], p[1], p[2]};
    }
  }
  g_free(mem);
  return rows;
}

// Whether every pixel is within `tolerance` of `want` in each channel.
inline bool AllNear(const std::vector<std::vector<RGB>>& rows, RGB want, int tolerance) {
  for (const auto& row : rows) {
    for (const RGB& c : row) {
      if (std::abs(c.r - want.r) > tolerance || std::abs(c.g - want.g) > tolerance ||
          std::abs(c.b - want.b) > tolerance) {
        return false;
      }
    }
  }
  return !rows.empty();
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline constexpr RGB kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

// The three bands of the wide test picture: 80 px of red, green, 80 px of
// blue.
inline RGB Bands(int x, int) { return x < 80 ? kRed : x >= 1920 ? kBlue : kGreen; }

}  // namespace plugins::processors::covers::testing
