// File: image_io.h
// Decoding of the images faces are looked for in, and the JPEG encoder of
// the cut-outs. Internal to the faces package; libvips and libjpeg stay in
// image_io.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "plugins/processors/faces/cascade.h"

namespace plugins::processors::faces::internal {

// An opened image whose pixels are decoded only on demand. Formats other
// than JPEG, PNG and GIF are refused before any decoding.
class DecodedImage {
 public:
  // Errors: "failed to open image: %w", "failed to decode image: %w",
  // "unsupported image format: %s", "image of %d megapixels exceeds the
  // limit" (more than `maxPixels`).
  static lang::Result<DecodedImage> Open(const std::string& path, int64_t maxPixels);

  DecodedImage(DecodedImage&&) noexcept;
  DecodedImage& operator=(DecodedImage&&) noexcept;
  ~DecodedImage();

  int Width() const { return width_; }
  int Height() const { return height_; }

  // The luma 0.299 R + 0.587 G + 0.114 B of every pixel (truncated), in row
  // order; transparent pixels count as black.
  lang::Result<GrayImage> Gray() const;
  // The area's pixels as 8-bit RGB, three bytes a pixel in row order. The
  // area must lie inside the image.
  lang::Result<std::vector<uint8_t>> RGB(int x, int y, int width, int height) const;

 private:
  struct Impl;
  explicit DecodedImage(std::unique_ptr<Impl> impl, int width, int height);
  std::unique_ptr<Impl> impl_;
  int width_ = 0;
  int height_ = 0;
};

// Encodes 8-bit RGB pixels as a baseline JPEG ("jpeg: <reason>").
lang::Result<std::string> EncodeJPEG(const std::vector<uint8_t>& rgb, int width, int height, int quality);

}  // namespace plugins::processors::faces::internal
