/*
 * Turns a source file into a picture at the cover path and then rewrites that picture in the
 * cover's size and format. Each file type leads to one generator, and these chain: an office file
 * becomes a PDF and goes on to the PDF step, while Markdown becomes HTML and goes on to the
 * screenshot. Outside programs run through runStep, which folds the ways a child can end into one
 * error. The time limits are shared by all threads behind a mutex; working files live in a
 * temporary folder per call.
 */
#include "plugins/processors/covers/cover.h"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/lib/subprocess/subprocess.h"
#include "plugins/processors/covers/image_ops.h"
#include "plugins/processors/fileproc/download.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::covers {

namespace subprocess = framework::lib::subprocess;

namespace {

// Guards `limits`, which steps on several threads may read while SetLimits replaces it.
std::mutex limitsMu;
Limits limits;

// What a child step printed, and why it failed (null: it succeeded).
struct StepOutcome {
  std::string output;
  lang::error err;
};

// Runs one program to its end and returns its output even when it fails, so that callers can put
// it in their error message. If the run itself can't be carried out, the output is empty.
StepOutcome runStep(const lang::Context& ctx, std::vector<std::string> argv, lang::Duration limit) {
  subprocess::Options opts;
  opts.argv = std::move(argv);
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  auto ran = subprocess::Run(ctx, opts, limit, {}, 1 << 20);
  if (!ran) return {"", ran.error()};
  StepOutcome outcome{ran->out + ran->err, nullptr};
  // Cancellation and timeout are tested before the signal because a child ended for either reason
  // may also report a signal; the other order would hide the real cause behind "signal: 15".
  if (ran->cancelled) {
    outcome.err = ctx.Err() ? ctx.Err() : lang::NewError("cancelled");
  } else if (ran->timedOut) {
    outcome.err = lang::Errorf("killed after %s", limit.String());
  } else if (ran->status.signal != 0) {
    outcome.err = lang::Errorf("signal: %d", ran->status.signal);
  } else if (!ran->status.Success()) {
    outcome.err = lang::Errorf("exit status %d", ran->status.exitCode);
  }
  return outcome;
}

// Follows links, and a folder of the same name does not count as a file.
bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file URL of an absolute path: bytes other than unreserved ones and "/"
// percent-encoded.
std::string fileURL(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte is taken as unsigned so that values above 127 give a valid index into kHex. A space
  // (0x20) becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Returns a copy made under the lock, so a step keeps the limit it started with when SetLimits is
// called meanwhile.
Limits CurrentLimits() {
  std::lock_guard<std::mutex> lock(limitsMu);
  return limits;
}

void SetLimits(const Limits& next) {
  std::lock_guard<std::mutex> lock(limitsMu);
  limits = next;
}

lang::error GenerateCoverAndThumbnail(const lang::Context& ctx, const std::string& source, const std::string& coverPath,
                                      const std::string& thumbnailPath) {
  const std::string ext = fileproc::LowerExtension(source);
  LOG_TRACEF("generating cover/thumbnail for file type %s: %s", ext, source);
  lang::error err;
  if (ext == ".md") {
    err = generateMarkdownCover(ctx, source, coverPath);
  } else if (ext == ".pdf") {
    err = generatePdfCover(ctx, source, coverPath);
  } else if (ext == ".docx" || ext == ".pptx" || ext == ".xlsx") {
    err = generateOfficeCover(ctx, source, coverPath);
  } else if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif" || ext == ".bmp" || ext == ".webp" ||
             ext == ".tiff") {
    err = generateImageCover(source, coverPath);
    // Made from the source, not from the cover, which is cropped and smaller than a thumbnail may
    // be.
    if (!err && !thumbnailPath.empty()) err = GenerateThumbnail(source, thumbnailPath);
  } else {
    // Returns before anything has been written to either path.
    return lang::Errorf("unsupported file type for cover generation: %s", ext);
  }
  if (err) return err;
  LOG_TRACEF("resizing cover to %dx%d: %s", kCoverWidth, kCoverHeight, coverPath);
  // Until this point the cover path holds the unscaled picture in whatever format the step left,
  // such as JPEG for a PDF page.
  return resizeCover(coverPath, kCoverWidth, kCoverHeight);
}

// Copies the bytes without decoding them, so a damaged image is first noticed when it is scaled.
lang::error generateImageCover(const std::string& source, const std::string& coverPath) {
  auto bytes = internal::ReadFile(source);
  if (!bytes) return bytes.error();
  return internal::WriteFile(coverPath, *bytes, 0644);
}

lang::error GenerateThumbnail(const std::string& source, const std::string& thumbnailPath) {
  auto bytes = internal::ReadFile(source);
  if (!bytes) return lang::Errorf("failed to open image for thumbnail: %w", bytes.error());
  auto png = internal::ScaleToWidthPNG(*bytes, kThumbnailMaxWidth);
  if (!png) return lang::Errorf("failed to open image for thumbnail: %w", png.error());
  return internal::WriteFile(thumbnailPath, *png, 0644);
}

// The file is read completely before it is written, which allows the same path for both. A 1000 by
// 1000 image in a 320 by 180 frame is scaled to 320 by 320 and loses its bottom 140 rows.
lang::error resizeCover(const std::string& path, int width, int height) {
  auto bytes = internal::ReadFile(path);
  if (!bytes) return lang::Errorf("failed to open image for resizing: %w", bytes.error());
  auto png = internal::FillPNG(*bytes, width, height);
  if (!png) return lang::Errorf("failed to open image for resizing: %w", png.error());
  return internal::WriteFile(path, *png, 0644);
}

lang::error generatePdfCover(const lang::Context& ctx, const std::string& source, const std::string& coverPath) {
  auto dir = ScopedTempDir::Create("ruvo-pdf-cover-*");
  if (!dir) return lang::Errorf("failed to create temp dir: %w", dir.error());
  const std::string prefix = dir->Path() + "/page";
  StepOutcome ran = runStep(ctx, {"pdftoppm", "-f", "1", "-l", "1", "-jpeg", "-r", "150", source, prefix},
                            CurrentLimits().step);
  if (ran.err) return lang::Errorf("pdftoppm failed (output: %s): %w", ran.output, ran.err);
  // pdftoppm pads the page number to the width of the document's page count: page 1 is
  // "page-1.jpg" in a document of 5 pages and "page-01.jpg" in one of 20.
  for (const std::string& page : {prefix + "-1.jpg", prefix + "-01.jpg"}) {
    // The copy has to finish before `dir` goes out of scope, since the rendered page lies in that
    // folder.
    if (isRegularFile(page)) return fileproc::CopyLocalFile(page, coverPath);
  }
  return lang::NewError("pdftoppm output file not found");
}

lang::error generateOfficeCover(const lang::Context& ctx, const std::string& source, const std::string& coverPath) {
  auto dir = ScopedTempDir::Create("ruvo-office-cover-*");
  if (!dir) return lang::Errorf("failed to create temp dir: %w", dir.error());
  // A profile of its own per run: concurrent runs never share one, and a
  // run never waits on another's lock.
  const std::string profile = dir->Path() + "/profile";
  StepOutcome ran = runStep(ctx,
                            {"soffice", "-env:UserInstallation=" + fileURL(profile), "--headless", "--convert-to", "pdf",
                             source, "--outdir", dir->Path()},
                            CurrentLimits().office);
  if (ran.err) return lang::Errorf("soffice conversion failed (output: %s): %w", ran.output, ran.err);
  std::string stem = fileproc::SafeBaseName(source);
  // Cuts at the last dot alone, as soffice does when it names its output: "report.v2.docx" gives
  // "report.v2.pdf".
  if (size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  const std::string pdf = dir->Path() + "/" + stem + ".pdf";
  // An exit status of zero is not taken as proof that a PDF was written.
  if (!isRegularFile(pdf)) return lang::Errorf("converted PDF not found at %s", pdf);
  // `dir` must outlive this call because the PDF lies in it. The PDF step has its own limit, so by
  // default the two programs may take 120 and then 60 seconds.
  return generatePdfCover(ctx, pdf, coverPath);
}

lang::error generateMarkdownCover(const lang::Context& ctx, const std::string& source, const std::string& coverPath) {
  auto text = internal::ReadFile(source);
  if (!text) return lang::Errorf("failed to read markdown file: %w", text.error());
  auto page = MarkdownPage(*text);
  if (!page) return lang::Errorf("failed to convert markdown: %w", page.error());
  return takeHTMLScreenshot(ctx, *page, coverPath);
}

}  // namespace plugins::processors::covers
