// File: tika_client.h
// The client of the text-extraction server (Apache Tika's HTTP API): the
// file's text (PUT /tika, text/plain), its XHTML rendering with one
// <div class="page"> per page (PUT /tika, text/html), and its embedded
// files (PUT /unpack/all, a ZIP archive extracted into a directory); OCR is
// the plain-text request on an image, flattened to one line.
//
//   auto html = fileproc::TikaGetTextHtml(ctx, "http://127.0.0.1:9998", 120, "/tmp/x/a.pdf");
//   lang::error err = fileproc::TikaUnpackAllTo(ctx, endpoint, path, dir, 120);
//
// Files are streamed to the server. Every request has its own time limit
// (`timeoutSeconds` for the whole exchange) and ends when `ctx` is
// cancelled. Any thread, several requests at once; only connections are
// kept between calls (the process-wide share of the program's libcurl core,
// framework/lib/curlcore).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace plugins::processors::fileproc {

namespace lang = framework::core::lang;

inline constexpr std::string_view kDefaultTikaEndpoint = "http://127.0.0.1:9998";
inline constexpr int kDefaultTikaTimeoutSeconds = 120;
// The largest text or HTML answer taken; the largest unpacked archive.
inline constexpr uint64_t kMaxTikaAnswerBytes = 256u << 20;
inline constexpr uint64_t kMaxTikaArchiveBytes = uint64_t{1} << 30;

// The file's plain text. Errors: "[tika_endpoint] and [path] should not be
// empty", "failed to open file: %w", "failed to create request: %w",
// "failed to send request to Tika: %w", "tika returned error %d: %s".
lang::Result<std::string> TikaGetTextPlain(const lang::Context& ctx, std::string_view endpoint, int timeoutSeconds,
                                           const std::string& path);

// The text of an image as one line: control characters dropped, runs of
// spaces made one, trimmed.
lang::Result<std::string> OCR(const lang::Context& ctx, std::string_view endpoint, int timeoutSeconds,
                              const std::string& path);

// The file's XHTML rendering. Errors: "failed to open file [%s]: %w",
// "failed to create request for %s: %w", "failed to request tika for %s:
// %w", "tika returned status %d for %s: %s".
lang::Result<std::string> TikaGetTextHtml(const lang::Context& ctx, std::string_view endpoint, int timeoutSeconds,
                                          const std::string& path);

// Unpacks the file's embedded files into `targetDir` (created, 0755): the
// answer is spooled to a temporary "tika-unpack-*.zip" (removed after) and
// extracted entry by entry (extractZipFile); at most 10,000 entries. The
// first failing entry stops it with "failed to extract file %s: %w";
// entries before it stay.
lang::error TikaUnpackAllTo(const lang::Context& ctx, std::string_view endpoint, const std::string& path,
                            const std::string& targetDir, int timeoutSeconds);

// The OCR rules on a text (tests).
std::string FlattenOCRText(std::string_view text);

}  // namespace plugins::processors::fileproc
