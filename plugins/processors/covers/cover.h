// File: cover.h
// Making a file's cover (a PNG of exactly 320 by 180 pixels) and, for
// images, its thumbnail (a PNG at most 640 pixels wide). By the source's
// extension: an image is used itself; a PDF's first page is rendered by
// `pdftoppm`; an office file is first converted to PDF by `soffice`; a
// Markdown file is rendered to an HTML page and photographed by a headless
// browser at 640 by 360 CSS pixels, twice the resolution. The cover fills
// its frame and keeps the horizontal centre and the top edge.
//
//   if (lang::error err = covers::GenerateCoverAndThumbnail(ctx, src, dir + "/d1_cover.png", dir + "/d1_thumbnail.png"))
//     LOG_WARNF("... %v", err);
//
// Child programs run in a process group of their own and are ended (SIGTERM,
// then SIGKILL after the grace time) when their step limit passes or the
// context ends. Any thread; each call works in its own directories.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace plugins::processors::covers {

namespace lang = framework::core::lang;

inline constexpr int kCoverWidth = 320;
inline constexpr int kCoverHeight = 180;
inline constexpr int kThumbnailMaxWidth = 640;

// How long each outside step may take.
struct Limits {
  lang::Duration step = lang::Duration::Seconds(60);     // pdftoppm
  lang::Duration office = lang::Duration::Seconds(120);  // soffice
  lang::Duration browser = lang::Duration::Seconds(30);  // the whole screenshot
  lang::Duration grace = lang::Duration::Seconds(5);     // SIGTERM to SIGKILL
};

// The limits every cover step reads; SetLimits replaces them (tests and
// the probe shorten them). Any thread.
Limits CurrentLimits();
void SetLimits(const Limits& limits);

// Writes the cover of `source` to `coverPath` and, for image files when
// `thumbnailPath` is not empty, the thumbnail. Fails with
// "unsupported file type for cover generation: %s" (the extension) for
// other types, or with the failing step's error; the step's working files
// are removed on every path.
lang::error GenerateCoverAndThumbnail(const lang::Context& ctx, const std::string& source, const std::string& coverPath,
                                      const std::string& thumbnailPath);

// The image as PNG, scaled to 640 pixels wide when it is wider, else as it
// is. "failed to open image for thumbnail: %w" when it does not decode.
lang::error GenerateThumbnail(const std::string& source, const std::string& thumbnailPath);

// Rewrites the image at `path` as a PNG of exactly width by height: scaled
// to cover the frame keeping its aspect ratio (Lanczos, three lobes), the
// overflow cut keeping the horizontal centre and the top edge.
// "failed to open image for resizing: %w" when it does not decode.
lang::error resizeCover(const std::string& path, int width, int height);

// The cover steps: each writes the unscaled picture to `coverPath`.
lang::error generateImageCover(const std::string& source, const std::string& coverPath);
lang::error generatePdfCover(const lang::Context& ctx, const std::string& source, const std::string& coverPath);
lang::error generateOfficeCover(const lang::Context& ctx, const std::string& source, const std::string& coverPath);
lang::error generateMarkdownCover(const lang::Context& ctx, const std::string& source, const std::string& coverPath);

// The HTML page of a Markdown text: GitHub Flavored Markdown (tables,
// strikethrough, autolinks, task lists), an id on every heading, every
// line break a hard break, XHTML-style empty elements, raw HTML left out,
// under the cover's style block (large type, images hidden).
lang::Result<std::string> MarkdownPage(std::string_view markdown);

// A 640 by 360 CSS-pixel screenshot at scale 2 of the page written into a
// blank tab, reduced to exactly 320 by 180 and written as PNG to
// `outputPath`. The page may fetch nothing. Errors: "chrome screenshot
// failed: %w", "failed to decode screenshot: %w", "failed to create output
// file: %w".
lang::error takeHTMLScreenshot(const lang::Context& ctx, const std::string& html, const std::string& outputPath);

}  // namespace plugins::processors::covers
