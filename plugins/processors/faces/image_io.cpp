/*
 * Opens an image through libvips, hands out its pixels as RGB areas or as one gray plane, and
 * compresses RGB pixels to JPEG in memory with libjpeg. An opened image keeps its libvips handle
 * behind a private struct, and the gray plane is built from the same area reads that serve the
 * cut-outs. The encoder is independent of the opened image: it takes plain pixel bytes in the
 * layout the area reads return. Failures of both libraries come back as errors, those of libjpeg
 * by way of a long jump.
 */
#include "plugins/processors/faces/image_io.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <csetjmp>

#include <jpeglib.h>

#include "framework/core/lang/format.h"
#include "plugins/processors/fileproc/vips_image.h"

namespace plugins::processors::faces::internal {

namespace fileproc = plugins::processors::fileproc;

// Defined here so that the header needs no libvips type.
struct DecodedImage::Impl {
  fileproc::ImageRef rgb;  // 8-bit sRGB, three bands, alpha flattened onto black
};

DecodedImage::DecodedImage(std::unique_ptr<Impl> impl, int width, int height)
    : impl_(std::move(impl)), width_(width), height_(height) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Impl to delete it.
DecodedImage::DecodedImage(DecodedImage&&) noexcept = default;
DecodedImage& DecodedImage::operator=(DecodedImage&&) noexcept = default;
DecodedImage::~DecodedImage() = default;

namespace {

constexpr std::string_view kFormats[] = {"jpeg", "png", "gif"};

}  // namespace

lang::Result<DecodedImage> DecodedImage::Open(const std::string& path, int64_t maxPixels) {
  auto impl = std::make_unique<Impl>();
  auto header = fileproc::OpenImageFile(path, {.formats = kFormats, .maxPixels = maxPixels}, impl->rgb);
  if (!header) return lang::Fail(header.error());
  // A header without an image means that the pixel limit was exceeded. The product is taken in 64
  // bits, and the message rounds down: 12000 x 10000 gives 120, and 50,900,000 pixels give 50.
  if (!impl->rgb.img) {
    const int64_t pixels = int64_t{header->width} * header->height;
    return lang::Fail(lang::Errorf("image of %d megapixels exceeds the limit", pixels / 1'000'000));
  }
  if (lang::error err = fileproc::ToRGB8(impl->rgb, 0)) {
    return lang::Fail(lang::Errorf("failed to decode image: %w", err));
  }
  // Read after the conversion, so that the sizes describe the pixels RGB() serves, and before
  // `impl` is moved away.
  const int w = vips_image_get_width(impl->rgb.img);
  const int h = vips_image_get_height(impl->rgb.img);
  return DecodedImage(std::move(impl), w, h);
}

lang::Result<std::vector<uint8_t>> DecodedImage::RGB(int x, int y, int width, int height) const {
  // The area may touch the right and bottom edges: in an image 100 wide, x = 60 with width 40
  // passes and width 41 fails.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > width_ || y + height > height_) {
    return lang::Fail(lang::NewError("area outside the image"));
  }
  fileproc::ImageRef area;
  VipsImage* out = nullptr;
  if (vips_extract_area(impl_->rgb.img, &out, x, y, width, height, nullptr) != 0) {
    return lang::Fail(lang::Errorf("failed to decode image: %w", fileproc::VipsError()));
  }
  // `area` takes over the new reference, so it is released on each return below.
  area.reset(out);
  size_t size = 0;
  // libvips works on demand, so a read error in the pixel data can surface only here, although the
  // extraction above succeeded.
  void* mem = vips_image_write_to_memory(area.img, &size);
  if (!mem) return lang::Fail(lang::Errorf("failed to decode image: %w", fileproc::VipsError()));
  const auto* bytes = static_cast<const uint8_t*>(mem);
  std::vector<uint8_t> rgb(bytes, bytes + size);
  // The buffer comes from GLib's allocator and needs g_free; it is copied first and freed before
  // the size check can return.
  g_free(mem);
  // Gray() walks the result by pixel count without checking bounds, so it relies on exactly three
  // bytes a pixel.
  if (rgb.size() != size_t{3} * width * height) return lang::Fail(lang::Errorf("failed to decode image: %w", lang::NewError("short pixel data")));
  return rgb;
}

lang::Result<GrayImage> DecodedImage::Gray() const {
  GrayImage g;
  g.Rows = height_;
  g.Cols = width_;
  g.Stride = width_;
  g.Pixels.resize(static_cast<size_t>(width_) * height_);
  // In strips, so that no full-size RGB copy is held.
  constexpr int kStripRows = 512;
  // The last strip takes what is left: a height of 1300 is read as 512, 512 and 276 rows.
  for (int y = 0; y < height_; y += kStripRows) {
    const int rows = std::min(kStripRows, height_ - y);
    auto rgb = RGB(0, y, width_, rows);
    if (!rgb) return lang::Fail(rgb.error());
    uint8_t* dst = g.Pixels.data() + static_cast<size_t>(y) * width_;
    const uint8_t* src = rgb->data();
    for (size_t i = 0, n = static_cast<size_t>(rows) * width_; i < n; ++i, src += 3) {
      // The weights add up to 1000, so white stays 255 and the sum cannot leave the byte range.
      // RGB (200, 100, 50) gives 124200 / 1000 = 124.
      dst[i] = static_cast<uint8_t>((299u * src[0] + 587u * src[1] + 114u * src[2]) / 1000u);
    }
  }
  return g;
}

namespace {

// All that one compression needs, kept in one block so that the error callback can find it from
// the address of `err`.
struct JPEGState {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  unsigned char* out;
  unsigned long outSize;
  const uint8_t* rgb;
  int width, height, quality;
};

// libjpeg expects this callback not to return, and its default ends the process. `c->err` points
// at the `err` member, so subtracting that member's offset gives the enclosing state; the message
// is formatted before the jump, while the error details are still at hand.
[[noreturn]] void OnJPEGError(j_common_ptr c) {
  auto* st = reinterpret_cast<JPEGState*>(reinterpret_cast<char*>(c->err) - offsetof(JPEGState, err));
  (*c->err->format_message)(c, st->message);
  std::longjmp(st->jump, 1);
}

// Every libjpeg call runs here, under the one setjmp; the state lives in
// `st`, so nothing of this frame is clobbered by the jump back.
bool Compress(JPEGState* st) {
  if (setjmp(st->jump)) return false;
  jpeg_create_compress(&st->cinfo);
  // `out` is null at this point, which makes libjpeg allocate the buffer itself and grow it as
  // needed.
  jpeg_mem_dest(&st->cinfo, &st->out, &st->outSize);
  st->cinfo.image_width = static_cast<JDIMENSION>(st->width);
  st->cinfo.image_height = static_cast<JDIMENSION>(st->height);
  st->cinfo.input_components = 3;
  // The colour space must be set before jpeg_set_defaults, which picks its settings from it.
  st->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&st->cinfo);
  jpeg_set_quality(&st->cinfo, st->quality, TRUE);
  jpeg_start_compress(&st->cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the next
  // row. Rows are packed, so row n starts at byte n * width * 3.
  while (st->cinfo.next_scanline < st->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(st->rgb + static_cast<size_t>(st->cinfo.next_scanline) * st->width * 3);
    jpeg_write_scanlines(&st->cinfo, &row, 1);
  }
  jpeg_finish_compress(&st->cinfo);
  return true;
}

}  // namespace

lang::Result<std::string> EncodeJPEG(const std::vector<uint8_t>& rgb, int width, int height, int quality) {
  // JPEG stores each dimension in 16 bits, hence the upper bound of 65535.
  if (width <= 0 || height <= 0 || width >= 65536 || height >= 65536) {
    return lang::Fail(lang::NewError("jpeg: image size out of range"));
  }
  if (rgb.size() != size_t{3} * width * height) return lang::Fail(lang::NewError("jpeg: short pixel data"));
  // make_unique zeroes the state, so `out` starts as null and `cinfo` can be destroyed even if
  // creating it failed.
  auto st = std::make_unique<JPEGState>();
  // The error handler has to be in place before Compress, since jpeg_create_compress can already
  // report an error through it.
  st->cinfo.err = jpeg_std_error(&st->err);
  st->err.error_exit = OnJPEGError;
  st->rgb = rgb.data();
  st->width = width;
  st->height = height;
  st->quality = quality;
  const bool ok = Compress(st.get());
  jpeg_destroy_compress(&st->cinfo);
  std::string out;
  if (ok && st->out) out.assign(reinterpret_cast<const char*>(st->out), st->outSize);
  std::free(st->out);
  if (!ok) return lang::Fail(lang::NewError(std::string("jpeg: ") + st->message));
  return out;
}

}  // namespace plugins::processors::faces::internal
