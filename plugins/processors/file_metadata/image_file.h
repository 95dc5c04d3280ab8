// File: image_file.h
// Decoding of the picture whose metadata is recorded: its size, and the
// reduced copy of its centre that the colour analysis works on. libvips
// stays in image_file.cpp.
//
//   auto image = loadImageFile(path);
//   if (image) LOG_INFOF("%dx%d", image->Width, image->Height);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"

namespace plugins::processors::file_metadata {

namespace lang = framework::core::lang;

// Pictures with more pixels than this keep only the size of their header:
// they are not decoded, so a crafted file cannot take the memory.
inline constexpr int64_t kMaxDecodedPixels = 100'000'000;
// The width of the analysis copy.
inline constexpr int kSampleWidth = 80;
// The analysis copy of a picture far taller than wide is never taller than
// this, so that the 80-pixel width cannot blow a sliver up.
inline constexpr int kMaxSampleHeight = 800;

struct Image {
  // The picture's size in pixels, as its file states it.
  int Width = 0;
  int Height = 0;
  // The centre of the picture (half its width and half its height) as
  // 8-bit RGB in row order, three bytes a pixel, reduced with Lanczos
  // (three lobes) to kSampleWidth pixels wide keeping the aspect ratio when
  // the centre is wider or taller than that. Transparent parts count as
  // white. Empty when the picture was too large to decode.
  int SampleWidth = 0;
  int SampleHeight = 0;
  std::vector<uint8_t> Sample;

  bool Decoded() const { return !Sample.empty(); }
};

// Decodes a JPEG, PNG, GIF (first frame), WebP, BMP or TIFF file as its
// first bytes show it, in one pass over all its pixels, so a damaged or
// truncated file fails here. A picture of more than kMaxDecodedPixels
// pixels is returned with its size alone. Errors: "failed to open image:
// %w", "failed to decode image: %w", "unsupported image format: %s".
lang::Result<Image> loadImageFile(const std::string& path);

}  // namespace plugins::processors::file_metadata
