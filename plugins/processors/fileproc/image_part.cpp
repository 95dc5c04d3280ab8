/*
 * Reads an image file and turns it into a content part, converting it only when its size or type
 * calls for it. The MIME type comes from the extension; a file over the byte limit goes through
 * compressImage, and one that is neither JPEG nor PNG through reencodeJPEG. Both decode into an
 * ImageRef and finish in EncodeJPEG, so converted images come out as JPEG. The requested format
 * decides only how the final bytes are wrapped.
 */
#include "plugins/processors/fileproc/image_part.h"

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/briskhttp/mime.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/vips_image.h"

namespace plugins::processors::fileproc {

namespace llms = quillmesh::llms;
namespace briskhttp = framework::lib::briskhttp;

namespace {

// `out` is set only on success. The lazy image is released as soon as the copy was tried, whether
// or not that worked.
lang::error Decode(std::string_view bytes, ImageRef& out) {
  InitVips();
  // The buffer must outlive the lazy image: decode it into memory at once.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              nullptr);
  if (!img) return VipsError();
  VipsImage* copy = vips_image_copy_memory(img);
  g_object_unref(img);
  if (!copy) return VipsError();
  out.reset(copy);
  return nullptr;
}

// JPEG has no alpha channel, so transparent images are first flattened onto white. The flattened
// image replaces the caller's one in `img`.
lang::Result<std::string> EncodeJPEG(ImageRef& img) {
  if (vips_image_hasalpha(img.img)) {
    VipsImage* flat = nullptr;
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int rc = vips_flatten(img.img, &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return lang::Fail(VipsError());
    img.reset(flat);
  }
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(img.img, &buf, &len, "Q", kJPEGQuality, nullptr) != 0) return lang::Fail(VipsError());
  // The buffer belongs to the caller of libvips: its bytes are copied out and it is released with
  // g_free.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

lang::Result<std::string> compressImage(std::string_view bytes) {
  ImageRef img;
  if (lang::error err = Decode(bytes, img)) return lang::Fail(err);
  const int w = vips_image_get_width(img.img);
  const int h = vips_image_get_height(img.img);
  if (w > kMaxImageSide || h > kMaxImageSide) {
    // The smaller ratio makes both sides fit: 3000 by 1500 gives 1024/3000, hence 1024 by 512. The
    // floor of 1 matters for thin images, as 5000 by 2 would otherwise round to a height of 0.
    const double scale = std::min(static_cast<double>(kMaxImageSide) / w, static_cast<double>(kMaxImageSide) / h);
    const double tw = std::max(1.0, std::round(w * scale));
    const double th = std::max(1.0, std::round(h * scale));
    VipsImage* resized = nullptr;
    // The two scales are passed apart because rounding each side can make them differ slightly.
    if (vips_resize(img.img, &resized, tw / w, "vscale", th / h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      return lang::Fail(VipsError());
    }
    img.reset(resized);
  }
  return EncodeJPEG(img);
}

lang::Result<std::string> reencodeJPEG(std::string_view bytes) {
  ImageRef img;
  if (lang::error err = Decode(bytes, img)) return lang::Fail(lang::Errorf("decode failed: %w", err));
  auto out = EncodeJPEG(img);
  if (!out) return lang::Fail(lang::Errorf("encode jpeg failed: %w", out.error()));
  return out;
}

lang::Result<std::pair<int, int>> ImageSize(std::string_view bytes) {
  ImageRef img;
  if (lang::error err = Decode(bytes, img)) return lang::Fail(err);
  return std::pair<int, int>(vips_image_get_width(img.img), vips_image_get_height(img.img));
}

lang::Result<llms::ContentPart> LoadLocalImageToContentPart(const std::string& path, std::string_view format) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    return lang::Fail(lang::Errorf("failed to read image file: %w", lang::Errorf("open %s: cannot read", path)));
  }
  std::string bytes = std::move(buf).str();
  const std::string ext = LowerExtension(path);
  std::string mime = ext.empty() ? std::string() : briskhttp::TypeByExtension(ext);
  // Drops parameters after the type, as in "text/plain; charset=utf-8", so the comparisons below
  // see the bare type.
  if (size_t semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
  if (mime.empty()) return lang::Fail(lang::Errorf("unknown MIME type for image extension: %s", ext));
  // The limit is on the file's bytes, not its pixels, and exactly 5242880 bytes still pass.
  // Setting the type to JPEG afterwards keeps the next step from encoding a second time.
  if (static_cast<int64_t>(bytes.size()) > kMaxImageBytes) {
    auto small = compressImage(bytes);
    if (!small) return lang::Fail(lang::Errorf("failed to compress image [%s]: %w", path, small.error()));
    bytes = std::move(*small);
    mime = "image/jpeg";
  }
  if (mime != "image/jpeg" && mime != "image/png") {
    auto jpeg = reencodeJPEG(bytes);
    if (!jpeg) return lang::Fail(jpeg.error());
    bytes = std::move(*jpeg);
    mime = "image/jpeg";
  }
  // The format is looked at last, so an unknown one is reported only once reading and conversion
  // have succeeded.
  if (format == "binary") return llms::BinaryPart(mime, bytes);
  if (format == "data_uri") {
    std::string b64;
    briskhttp::appendBase64(b64, bytes);
    return llms::ImageURLPart(lang::Sprintf("data:%s;base64,%s", mime, b64));
  }
  return lang::Fail(lang::Errorf("unknown [image_content_format] value: [%s]", format));
}

}  // namespace plugins::processors::fileproc
