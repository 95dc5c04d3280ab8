// File: vips_image.h
// The libvips set-up shared by the image processors: one initialisation per
// process, an owning image handle, the library's error text as an error, and
// the opening of image files taken from outside (only the loader of the
// format the bytes show, a pixel limit checked on the header before any
// decoding). Include it from image .cpp files only; it pulls in libvips.
//
//   fileproc::InitVips();
//   fileproc::ImageRef img;
//   img.reset(vips_image_new_from_buffer(data, size, "", nullptr));
//   if (!img.img) return fileproc::VipsError();
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace plugins::processors::fileproc {

namespace lang = framework::core::lang;

// Initialises libvips once: no operation cache and one worker thread per
// operation, since images are handled one at a time per pipeline worker.
void InitVips();

// Owns one VipsImage reference.
struct ImageRef {
  VipsImage* img = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* owned) : img(owned) {}
  ~ImageRef() {
    if (img) g_object_unref(img);
  }
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  void reset(VipsImage* next) {
    if (img) g_object_unref(img);
    img = next;
  }
};

// The text libvips left in its error buffer (cleared), as an error.
lang::error VipsError();

// The format name of an encoded image by its first bytes: "jpeg", "png",
// "gif", "bmp", "webp", "tiff", or "" for none of these.
std::string SniffImageFormat(std::string_view head);

struct ImageOpenOptions {
  // The sniffed formats accepted; any other is refused before a loader
  // sees the file.
  std::span<const std::string_view> formats;
  // A header that claims more pixels is not decoded at all.
  int64_t maxPixels = 0;
  // Pixels are read in one top-to-bottom pass and a truncated or damaged
  // file fails; otherwise random access with the loader's leniency.
  bool streaming = false;
};

struct ImageHeader {
  std::string format;  // as SniffImageFormat names it
  int width = 0;
  int height = 0;
};

// Opens `path` with the loader of its sniffed format only (never libvips'
// guess by content or name, so no other loader ever parses outside bytes)
// and returns its header; `out` holds the image, whose pixels are decoded
// on demand. A header claiming more than `maxPixels` pixels leaves `out`
// empty. GIF, WebP and TIFF give their first frame or page. BMP goes
// through ImageMagick held to its BMP reader, which decodes everything at
// once, so its dimensions are read here from the file header first.
// Errors: "failed to open image: %w", "failed to decode image: %w" (also
// for an unknown format), "unsupported image format: %s".
lang::Result<ImageHeader> OpenImageFile(const std::string& path, const ImageOpenOptions& options, ImageRef& out);

// Replaces `img` by its 8-bit sRGB form with exactly three bands, alpha
// flattened onto the grey level `background` (0 to 255).
lang::error ToRGB8(ImageRef& img, double background);

}  // namespace plugins::processors::fileproc
