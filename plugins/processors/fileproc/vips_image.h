// File: vips_image.h
// The libvips set-up shared by the image processors: one initialisation per
// process, an owning image handle and the library's error text as an error.
// Include it from image .cpp files only; it pulls in libvips.
//
//   fileproc::InitVips();
//   fileproc::ImageRef img;
//   img.reset(vips_image_new_from_buffer(data, size, "", nullptr));
//   if (!img.img) return fileproc::VipsError();
#pragma once

#include <vips/vips.h>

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

}  // namespace plugins::processors::fileproc
