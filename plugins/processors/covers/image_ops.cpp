/*
 * Turns encoded picture bytes into PNG bytes through libvips, and moves whole files between disk
 * and memory. The three public scalers differ only in the size mode and crop they hand to
 * thumbnailPNG, which decodes, scales and encodes; filling a frame also reads the header first to
 * choose the crop. Failures come back as error values carrying libvips's or the system's own
 * message.
 */
#include "plugins/processors/covers/image_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/core/lang/format.h"
#include "plugins/processors/fileproc/vips_image.h"

namespace plugins::processors::covers::internal {

namespace {

using fileproc::ImageRef;

// vips_thumbnail_buffer with the given options, encoded as PNG.
lang::Result<std::string> thumbnailPNG(std::string_view image, int width, int height, VipsSize size,
                                       VipsInteresting crop) {
  fileproc::InitVips();
  if (image.empty()) return lang::Fail(lang::NewError("empty image"));
  ImageRef out;
  if (vips_thumbnail_buffer(const_cast<char*>(image.data()), image.size(), &out.img, width, "height", height, "size",
                            size, "crop", crop, nullptr) != 0) {
    return lang::Fail(fileproc::VipsError());
  }
  void* buf = nullptr;
  size_t len = 0;
  // libvips works lazily, so the pixels may be computed only during this save: damaged data can
  // fail as late as here, and the bytes behind `image` must still be alive.
  if (vips_pngsave_buffer(out.img, &buf, &len, nullptr) != 0) return lang::Fail(fileproc::VipsError());
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  return png;
}

}  // namespace

lang::Result<std::string> FillPNG(std::string_view image, int width, int height) {
  fileproc::InitVips();
  if (image.empty()) return lang::Fail(lang::NewError("empty image"));
  ImageRef header(vips_image_new_from_buffer(image.data(), image.size(), "", nullptr));
  if (!header.img) return lang::Fail(fileproc::VipsError());
  int w = vips_image_get_width(header.img), h = vips_image_get_height(header.img);
  // The thumbnail turns the picture upright first (EXIF orientations 5 to
  // 8 swap the sides), so the crop is chosen on the upright sides.
  int orientation = 1;
  if (vips_image_get_typeof(header.img, VIPS_META_ORIENTATION) &&
      vips_image_get_int(header.img, VIPS_META_ORIENTATION, &orientation) == 0 && orientation >= 5 &&
      orientation <= 8) {
    std::swap(w, h);
  }
  // Wider than the frame: the sides are cut, the centre kept. Taller: the
  // bottom is cut, the top kept.
  const bool wider = static_cast<int64_t>(w) * height > static_cast<int64_t>(h) * width;
  // In a 400x300 frame, a 1600x900 picture gives 1600 * 300 = 480000 against 900 * 400 = 360000,
  // so its centre is kept; a 600x900 one gives 180000, so its top is kept. VIPS_SIZE_BOTH also
  // enlarges pictures smaller than the frame.
  return thumbnailPNG(image, width, height, VIPS_SIZE_BOTH, wider ? VIPS_INTERESTING_CENTRE : VIPS_INTERESTING_LOW);
}

lang::Result<std::string> ForcePNG(std::string_view image, int width, int height) {
  return thumbnailPNG(image, width, height, VIPS_SIZE_FORCE, VIPS_INTERESTING_NONE);
}

lang::Result<std::string> ScaleToWidthPNG(std::string_view image, int maxWidth) {
  // The huge height leaves the width as the only limit: with maxWidth 600, 1200x800 becomes
  // 600x400, while 500x800 keeps its size.
  return thumbnailPNG(image, maxWidth, VIPS_MAX_COORD, VIPS_SIZE_DOWN, VIPS_INTERESTING_NONE);
}

lang::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lang::Fail(lang::Errorf("open %s: %s", path, std::strerror(errno)));
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int saved = errno;
      ::close(fd);
      return lang::Fail(lang::Errorf("read %s: %s", path, std::strerror(saved)));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

lang::error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return lang::Errorf("open %s: %s", path, std::strerror(errno));
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      return lang::Errorf("write %s: %s", path, std::strerror(saved));
    }
    // A write may take only part of the data, so the next round goes on from here.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return lang::Errorf("close %s: %s", path, std::strerror(errno));
  return nullptr;
}

}  // namespace plugins::processors::covers::internal
