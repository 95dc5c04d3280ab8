// File: image_part.h
// Loading a local image as the content part a vision model is sent: small
// PNG and JPEG files as they are, other formats re-encoded as JPEG, and
// files above 5 MiB reduced to fit 1024 by 1024 pixels.
//
//   auto part = fileproc::LoadLocalImageToContentPart("/tmp/x/photo.webp", "data_uri");
//
// Any thread. libvips stays inside image_part.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "quillmesh/llms/content.h"

namespace plugins::processors::fileproc {

namespace lang = framework::core::lang;

// Files above this size are compressed before they are sent.
inline constexpr int64_t kMaxImageBytes = 5 * 1024 * 1024;
// The longest side of a compressed image.
inline constexpr int kMaxImageSide = 1024;
inline constexpr int kJPEGQuality = 75;

// The image as a part: "binary" gives a binary part with the MIME type,
// "data_uri" an image-URL part "data:<type>;base64,<bytes>". Errors: "failed
// to read image file: %w", "unknown MIME type for image extension: %s",
// "failed to compress image [%s]: %w", "decode failed: %w", "encode jpeg
// failed: %w", "unknown [image_content_format] value: [%s]".
lang::Result<quillmesh::llms::ContentPart> LoadLocalImageToContentPart(const std::string& path,
                                                                     std::string_view format);

// Decodes the image; when a side exceeds 1024 pixels scales it down
// (Lanczos, three lobes) to fit 1024 by 1024 keeping its aspect ratio; and
// encodes it as JPEG of quality 75.
lang::Result<std::string> compressImage(std::string_view bytes);

// Decodes and encodes as JPEG of quality 75 without scaling.
lang::Result<std::string> reencodeJPEG(std::string_view bytes);

// The width and height of an encoded image (tests and checks).
lang::Result<std::pair<int, int>> ImageSize(std::string_view bytes);

}  // namespace plugins::processors::fileproc
