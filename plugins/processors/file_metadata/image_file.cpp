#include "plugins/processors/file_metadata/image_file.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "framework/core/lang/format.h"
#include "plugins/processors/fileproc/vips_image.h"

namespace plugins::processors::file_metadata {

namespace {

using fileproc::ImageRef;

constexpr std::string_view kFormats[] = {"jpeg", "png", "gif", "webp", "bmp", "tiff"};

lang::error DecodeError(lang::error cause) { return lang::Errorf("failed to decode image: %w", cause); }

}  // namespace

lang::Result<Image> loadImageFile(const std::string& path) {
  ImageRef img;
  auto header = fileproc::OpenImageFile(
      path, {.formats = kFormats, .maxPixels = kMaxDecodedPixels, .streaming = true}, img);
  if (!header) return lang::Fail(header.error());
  Image out;
  out.Width = header->width;
  out.Height = header->height;
  if (!img.img) return out;
  if (lang::error err = fileproc::ToRGB8(img, 255)) return lang::Fail(DecodeError(err));

  // The centre's size, and the scale that brings it to the sample width.
  const int cropW = std::max(1, out.Width / 2), cropH = std::max(1, out.Height / 2);
  double scale = 1;
  if (cropW > kSampleWidth || cropH > kSampleWidth) {
    scale = static_cast<double>(kSampleWidth) / cropW;
    if (cropH * scale > kMaxSampleHeight) scale = static_cast<double>(kMaxSampleHeight) / cropH;
  }
  // The whole picture is scaled and the centre cut from the small copy:
  // the one pass over the file reads every pixel, so damage anywhere fails
  // the decoding, and memory stays at the small copy's size.
  if (scale != 1) {
    VipsImage* scaled = nullptr;
    if (vips_resize(img.img, &scaled, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      return lang::Fail(DecodeError(fileproc::VipsError()));
    }
    img.reset(scaled);
  }
  size_t size = 0;
  void* mem = vips_image_write_to_memory(img.img, &size);
  if (!mem) return lang::Fail(DecodeError(fileproc::VipsError()));
  const int fullW = vips_image_get_width(img.img), fullH = vips_image_get_height(img.img);
  if (size != size_t{3} * fullW * fullH) {
    g_free(mem);
    return lang::Fail(DecodeError(lang::NewError("short pixel data")));
  }
  const int w = std::clamp(static_cast<int>(std::lround(cropW * scale)), 1, fullW);
  const int h = std::clamp(static_cast<int>(std::lround(cropH * scale)), 1, fullH);
  const int left = (fullW - w) / 2, top = (fullH - h) / 2;
  const auto* pixels = static_cast<const uint8_t*>(mem);
  out.SampleWidth = w;
  out.SampleHeight = h;
  out.Sample.reserve(size_t{3} * w * h);
  for (int y = top; y < top + h; ++y) {
    const uint8_t* row = pixels + (static_cast<size_t>(y) * fullW + left) * 3;
    out.Sample.insert(out.Sample.end(), row, row + size_t{3} * w);
  }
  g_free(mem);
  return out;
}

}  // namespace plugins::processors::file_metadata
