// File: image_ops.h
// The picture work of covers and thumbnails over libvips (kept out of this
// header): decode whatever format the bytes hold, scale with Lanczos (three
// lobes) and encode as PNG; and the small file reads and writes around it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "framework/core/lang/error.h"

namespace plugins::processors::covers::internal {

namespace lang = framework::core::lang;

// The image scaled to cover width by height keeping its aspect ratio, the
// overflow cut: a wider image keeps its horizontal centre, a taller one its
// top edge.
lang::Result<std::string> FillPNG(std::string_view image, int width, int height);

// The image scaled to exactly width by height (aspect not kept).
lang::Result<std::string> ForcePNG(std::string_view image, int width, int height);

// The image scaled down to `maxWidth` when it is wider, else at its size.
lang::Result<std::string> ScaleToWidthPNG(std::string_view image, int maxWidth);

lang::Result<std::string> ReadFile(const std::string& path);
// Creates or truncates `path` with `mode`. "failed to create output file"
// errors name the path.
lang::error WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace plugins::processors::covers::internal
