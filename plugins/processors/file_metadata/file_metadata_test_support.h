// File: file_metadata_test_support.h
// Pictures for the tests of file_metadata: painted pixel by pixel and
// encoded in each format the processor reads (BMP by hand, libvips having
// no writer of its own for it), plus crafted headers that claim more pixels
// than the file holds. Test-only; pulls in libvips.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "plugins/processors/fileproc/vips_image.h"

namespace plugins::processors::file_metadata::testing {

struct Pixel {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
};

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // three bytes a pixel, row order
};

inline Picture Paint(int w, int h, const std::function<Pixel(int x, int y)>& paint) {
  Picture p{w, h, {}};
  p.rgb.reserve(size_t{3} * w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Pixel c = paint(x, y);
      p.rgb.insert(p.rgb.end(), {c.r, c.g, c.b});
    }
  }
  return p;
}

// Pixels that do not compress, so a cut file loses real image data.
inline Picture Noise(int w, int h) {
  uint32_t state = 12345;
  return Paint(w, h, [&](int, int) {
    state = state * 1103515245 + 12345;
    return Pixel{static_cast<uint8_t>(state >> 24), static_cast<uint8_t>(state >> 16), static_cast<uint8_t>(state >> 8)};
  });
}

inline std::string Save(const fileproc::ImageRef& img, const char* format) {
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img.img, format, &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// `format` is a libvips suffix such as ".png" or ".webp[lossless]".
inline std::string Encode(const Picture& p, const char* format) {
  fileproc::InitVips();
  fileproc::ImageRef img(vips_image_new_from_memory_copy(p.rgb.data(), p.rgb.size(), p.w, p.h, 3, VIPS_FORMAT_UCHAR));
  return Save(img, format);
}

// An animated GIF of frames of one size.
inline std::string EncodeFrames(const std::vector<Picture>& frames) {
  fileproc::InitVips();
  std::vector<uint8_t> all;
  for (const Picture& f : frames) all.insert(all.end(), f.rgb.begin(), f.rgb.end());
  const int w = frames.at(0).w, h = frames.at(0).h;
  fileproc::ImageRef img(vips_image_new_from_memory_copy(all.data(), all.size(), w, h * static_cast<int>(frames.size()),
                                                         3, VIPS_FORMAT_UCHAR));
  vips_image_set_int(img.img, "page-height", h);
  return Save(img, ".gif");
}

// A w x h PNG whose every pixel is fully transparent black.
inline std::string EncodeTransparent(int w, int h) {
  fileproc::InitVips();
  std::vector<uint8_t> rgba(size_t{4} * w * h, 0);
  fileproc::ImageRef img(vips_image_new_from_memory_copy(rgba.data(), rgba.size(), w, h, 4, VIPS_FORMAT_UCHAR));
  return Save(img, ".png");
}

inline void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 54-byte header of a 24-bit BMP; a negative height stores rows top-down.
inline std::string BMPHeaderOnly(int w, int h) {
  const uint32_t rowBytes = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
  const uint32_t data = rowBytes * static_cast<uint32_t>(h < 0 ? -h : h);
  std::string out = "BM";
  PutLE(out, 54 + data, 4);
  PutLE(out, 0, 4);
  PutLE(out, 54, 4);
  PutLE(out, 40, 4);
  PutLE(out, static_cast<uint32_t>(w), 4);
  PutLE(out, static_cast<uint32_t>(h), 4);
  PutLE(out, 1, 2);
  PutLE(out, 24, 2);
  for (int i = 0; i < 6; ++i) PutLE(out, 0, 4);
  return out;
}

// An uncompressed 24-bit BMP, rows bottom-up.
inline std::string EncodeBMP(const Picture& p) {
  std::string out = BMPHeaderOnly(p.w, p.h);
  const size_t pad = (4 - (size_t{3} * p.w) % 4) % 4;
  for (int y = p.h - 1; y >= 0; --y) {
    for (int x = 0; x < p.w; ++x) {
      const uint8_t* c = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
      out.push_back(static_cast<char>(c[2]));
      out.push_back(static_cast<char>(c[1]));
      out.push_back(static_cast<char>(c[0]));
    }
    out.append(pad, '\0');
  }
  return out;
}

inline uint32_t CRC32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void PutChunk(std::string& out, std::string_view type, std::string_view data) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((data.size() >> (8 * i)) & 0xFF));
  std::string body(type);
  body += data;
  out += body;
  const uint32_t crc = CRC32(body);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
}

// A valid PNG header for a w x h RGB picture followed by a tiny image data
// chunk (one empty stored deflate block) and the end: a few dozen bytes
// that claim w * h pixels.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  PutChunk(out, "IHDR", ihdr);
  PutChunk(out, "IDAT", std::string("\x78\x01\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11));
  PutChunk(out, "IEND", "");
  return out;
}

}  // namespace plugins::processors::file_metadata::testing
