/*
 * Recognises an image file by its first bytes, opens it with the libvips loader for that format,
 * and converts opened images to 8-bit RGB. OpenImageFile checks the format against the caller's
 * list and the size against the pixel limit before it hands an image out. Over the limit it still
 * succeeds and returns the header, but leaves `out` empty, so callers must look at `out` before
 * using it. ToRGB8 then works on such an image in place, replacing it step by step.
 */
#include "plugins/processors/fileproc/vips_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/util/files.h"

namespace plugins::processors::fileproc {

namespace util = framework::core::util;

void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("ruvo") != 0) return;
    // Turns off the libvips operation cache, which could otherwise answer a second load of the
    // same path with the earlier image.
    vips_cache_set_max(0);
    // One worker thread per image pipeline.
    vips_concurrency_set(1);
  });
}

lang::error VipsError() {
  // Copied before the buffer is cleared. libvips appends to this buffer, so without clearing it
  // the next failure would repeat this text.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return lang::NewError(text.empty() ? "libvips failed" : text);
}

std::string SniffImageFormat(std::string_view head) {
  if (head.starts_with("\xFF\xD8")) return "jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  if (head.starts_with("BM")) return "bmp";
  // RIFF also holds other media such as WAV, so the type at bytes 8 to 11 decides.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  // The explicit length of 4 is needed because the signatures contain a null byte; as a plain C
  // string the second would end after "MM".
  if (head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4))) return "tiff";
  return "";
}

namespace {

lang::error DecodeError(lang::error cause) { return lang::Errorf("failed to decode image: %w", cause); }

// Lowest byte first: 0x80 0x02 gives 0x0280, which is 640. The caller makes sure that `at + n`
// lies within `b`, and `n` is at most 4.
uint32_t LittleEndian(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

// Width and height from a BMP file header: the 12-byte core header keeps
// them as 16-bit values, the later ones as signed 32-bit (a negative
// height means rows stored top-down).
lang::error BMPSize(std::string_view head, int64_t& width, int64_t& height) {
  // The last field read is the height at offset 22, four bytes long, so 26 bytes are needed.
  if (head.size() < 26) return lang::NewError("bmp: short header");
  const uint32_t dib = LittleEndian(head, 14, 4);
  if (dib == 12) {
    width = LittleEndian(head, 18, 2);
    height = LittleEndian(head, 20, 2);
    return nullptr;
  }
  if (dib < 40) return lang::NewError("bmp: unknown header");
  width = static_cast<int32_t>(LittleEndian(head, 18, 4));
  height = static_cast<int32_t>(LittleEndian(head, 22, 4));
  // Taken in 64 bits, so even -2,147,483,648 has a positive counterpart.
  height = std::abs(height);
  if (width <= 0 || height == 0) return lang::NewError("bmp: invalid dimensions");
  return nullptr;
}

using LoadFn = int (*)(const char*, VipsImage**, ...);

// Covers each name SniffImageFormat can return; null is left for other names.
LoadFn LoaderOf(std::string_view format) {
  if (format == "jpeg") return vips_jpegload;
  if (format == "png") return vips_pngload;
  if (format == "gif") return vips_gifload;
  if (format == "webp") return vips_webpload;
  if (format == "tiff") return vips_tiffload;
  if (format == "bmp") return vips_magickload;
  return nullptr;
}

}  // namespace

lang::Result<ImageHeader> OpenImageFile(const std::string& path, const ImageOpenOptions& options, ImageRef& out) {
  // Emptied first, so an early return cannot leave the caller with an image from a previous call.
  out.reset(nullptr);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lang::Fail(lang::Errorf("failed to open image: %w", util::PathError("open", path, errno)));
  char head[32];
  ssize_t n = 0;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  // Saved because close may change errno.
  const int readErr = errno;
  ::close(fd);
  if (n < 0) return lang::Fail(DecodeError(util::PathError("read", path, readErr)));
  const std::string_view bytes(head, static_cast<size_t>(n));
  ImageHeader header;
  header.format = SniffImageFormat(bytes);
  if (header.format.empty()) return lang::Fail(DecodeError(lang::NewError("image: unknown format")));
  if (std::find(options.formats.begin(), options.formats.end(), header.format) == options.formats.end()) {
    return lang::Fail(lang::Errorf("unsupported image format: %s", header.format));
  }
  if (header.format == "bmp") {
    int64_t w = 0, h = 0;
    if (lang::error err = BMPSize(bytes, w, h)) return lang::Fail(DecodeError(err));
    // Measured from the header bytes, so a BMP over the limit never reaches ImageMagick. The
    // product of two 32-bit sizes fits in 64 bits.
    if (w * h > options.maxPixels) {
      header.width = static_cast<int>(std::min<int64_t>(w, INT32_MAX));
      // A stored height of -2,147,483,648 becomes one more than an int can hold, hence the clamp.
      header.height = static_cast<int>(std::min<int64_t>(h, INT32_MAX));
      return header;
    }
  }
  InitVips();
  // "bmp:" holds ImageMagick to its BMP reader whatever the bytes say later.
  const std::string name = header.format == "bmp" ? "bmp:" + path : path;
  const LoadFn load = LoaderOf(header.format);
  VipsImage* loaded = nullptr;
  // Streaming reads the pixels once, from top to bottom, and treats a truncated file as an error.
  // Otherwise the loader's defaults apply. The null ends the option list.
  const int rc = options.streaming ? load(name.c_str(), &loaded, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                          VIPS_FAIL_ON_TRUNCATED, nullptr)
                                   : load(name.c_str(), &loaded, nullptr);
  if (rc != 0) return lang::Fail(DecodeError(VipsError()));
  // Owns the image from here on, so the early return below releases it.
  ImageRef img(loaded);
  // Only the header is read so far.
  header.width = vips_image_get_width(loaded);
  header.height = vips_image_get_height(loaded);
  // Widened before multiplying: 60,000 by 60,000 is 3.6 billion, more than an int holds.
  if (int64_t{header.width} * header.height > options.maxPixels) return header;
  out.reset(img.img);
  // Ownership has moved to `out`; without this line both would release the same image.
  img.img = nullptr;
  return header;
}

namespace {

// One step of a conversion chain: `step` makes the next image from `in`.
template <class Step>
lang::error Apply(ImageRef& in, Step step) {
  VipsImage* out = nullptr;
  if (step(in.img, &out) != 0) return VipsError();
  // Drops only this reference to the old image; the new one holds its own on its input. After a
  // failed step `in` is unchanged.
  in.reset(out);
  return nullptr;
}

}  // namespace

lang::error ToRGB8(ImageRef& img, double background) {
  // Alpha is merged first, because the band extraction below would simply cut it off and lose the
  // transparency. The single background value serves every colour band.
  if (vips_image_hasalpha(img.img)) {
    VipsArrayDouble* fill = vips_array_double_newv(1, background);
    lang::error err =
        Apply(img, [&](VipsImage* in, VipsImage** next) { return vips_flatten(in, next, "background", fill, nullptr); });
    // Released before the error is checked, so it is freed on both ways out.
    vips_area_unref(VIPS_AREA(fill));
    if (err) return err;
  }
  if (lang::error err = Apply(img, [](VipsImage* in, VipsImage** next) {
        return vips_colourspace(in, next, VIPS_INTERPRETATION_sRGB, nullptr);
      })) {
    return err;
  }
  // Values outside 0 to 255 are clipped.
  if (lang::error err = Apply(img, [](VipsImage* in, VipsImage** next) { return vips_cast_uchar(in, next, nullptr); })) {
    return err;
  }
  if (vips_image_get_bands(img.img) > 3) {
    if (lang::error err = Apply(img, [](VipsImage* in, VipsImage** next) {
          return vips_extract_band(in, next, 0, "n", 3, nullptr);
        })) {
      return err;
    }
  }
  // Callers may count on exactly three bands, so an image with fewer is an error.
  if (vips_image_get_bands(img.img) != 3) return lang::NewError("unexpected band count");
  return nullptr;
}

}  // namespace plugins::processors::fileproc
