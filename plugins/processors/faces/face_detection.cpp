/*
 * Turns an image file into scored face boxes, and a box into a JPEG file or Base64 text.
 * initFaceClassifier has to load the cascade before detectFaces can run; a detection then decodes
 * the image to gray, scans it, clusters the candidates, clips them to boxes and drops overlapping
 * ones. cropFaceFromImage decodes the image again in colour, so a box must be used with the image
 * it came from. The loader behind ProcessLoader is the only state kept between calls.
 */
#include "plugins/processors/faces/face_detection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/files.h"
#include "plugins/processors/faces/image_io.h"

namespace plugins::processors::faces {

namespace util = framework::core::util;

// Reads until read returns 0, so the size need not be known beforehand and an empty file gives an
// empty string.
lang::Result<std::string> ReadBoundedFile(const std::string& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lang::Fail(util::PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason is saved first.
      const int err = errno;
      ::close(fd);
      return lang::Fail(util::PathError("read", path, err));
    }
    if (n == 0) break;
    // Checked before the append, so data never grows past limit: with a limit of 10, a 10-byte
    // file passes and an 11th byte fails the call.
    if (data.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return lang::Fail(lang::Errorf("%s is larger than %d bytes", path, limit));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

FaceClassifierLoader::FaceClassifierLoader(ReadFile read) : read_(std::move(read)) {}

// The outcome is written inside call_once, which makes concurrent callers wait for the first, so
// err_ can be read afterwards without a lock.
lang::error FaceClassifierLoader::Init(const std::string& path) {
  std::call_once(once_, [&] {
    auto data = read_(path);
    if (!data) {
      err_ = lang::Errorf("failed to read cascade file: %w", data.error());
      return;
    }
    auto cascade = UnpackCascade(*data);
    if (!cascade) {
      err_ = lang::Errorf("failed to unpack cascade file: %w", cascade.error());
      return;
    }
    cascade_ = std::make_shared<const Cascade>(std::move(*cascade));
    LOG_DEBUGF("face classifier loaded from [%s]", path);
  });
  // Set after a failed load too; cascade_ is then still null, so Get returns null either way. The
  // release store pairs with the acquire load in Get, which does not pass through once_ and would
  // otherwise have no ordering with the write of cascade_.
  done_.store(true, std::memory_order_release);
  return err_;
}

std::shared_ptr<const Cascade> FaceClassifierLoader::Get() const {
  return done_.load(std::memory_order_acquire) ? cascade_ : nullptr;
}

namespace {

FaceClassifierLoader& ProcessLoader() {
  static FaceClassifierLoader loader(
      [](const std::string& path) { return ReadBoundedFile(path, kMaxCascadeBytes); });
  return loader;
}

}  // namespace

lang::error initFaceClassifier(const std::string& path) { return ProcessLoader().Init(path); }

lang::Result<std::vector<FaceDetection>> detectFaces(const std::string& imagePath) {
  std::shared_ptr<const Cascade> cascade = ProcessLoader().Get();
  if (!cascade) return lang::Fail(lang::NewError("face classifier is not initialized"));
  return detectFacesWith(*cascade, imagePath);
}

std::vector<FaceDetection> boxesOfDetections(const std::vector<Candidate>& merged, int rows, int cols) {
  std::vector<FaceDetection> out;
  for (const Candidate& d : merged) {
    if (d.Score < kMinFaceScore) continue;
    const int half = d.Scale / 2;
    FaceDetection f;
    f.Score = d.Score;
    // A box over the left or top edge is moved to 0 and keeps its full Scale, while one over the
    // right or bottom edge is cut. With cols 100 and Scale 40, Col 10 gives X 0 and Width 40, and
    // Col 90 gives X 70 and Width 30.
    f.X = std::max(d.Col - half, 0);
    f.Width = f.X + d.Scale > cols ? cols - f.X : d.Scale;
    if (f.Width <= 0) continue;
    f.Y = std::max(d.Row - half, 0);
    f.Height = f.Y + d.Scale > rows ? rows - f.Y : d.Scale;
    if (f.Height <= 0) continue;
    out.push_back(f);
  }
  return out;
}

lang::Result<std::vector<FaceDetection>> detectFacesWith(const Cascade& cascade, const std::string& imagePath) {
  auto image = internal::DecodedImage::Open(imagePath, kMaxFacePixels);
  if (!image) return lang::Fail(image.error());
  auto gray = image->Gray();
  if (!gray) return lang::Fail(gray.error());
  std::vector<Candidate> merged = ClusterDetections(RunCascade(cascade, *gray, kFaceScan), kClusterIoU);
  LOG_TRACEF("%d face candidate group(s) in %s", merged.size(), std::filesystem::path(imagePath).filename().string());
  return deduplicateFaces(boxesOfDetections(merged, gray->Rows, gray->Cols));
}

// Shared area over joint area, 0 for boxes that are apart or only touch. Two 10 by 10 boxes
// shifted by 5 along one axis share 50 of 150, about 0.33, so neither suppresses the other.
float calculateIoU(const FaceDetection& a, const FaceDetection& b) {
  const int left = std::max(a.X, b.X);
  const int right = std::min(a.X + a.Width, b.X + b.Width);
  if (left >= right) return 0;
  const int top = std::max(a.Y, b.Y);
  const int bottom = std::min(a.Y + a.Height, b.Y + b.Height);
  if (top >= bottom) return 0;
  const int64_t inter = int64_t{right - left} * (bottom - top);
  const int64_t uni = int64_t{a.Width} * a.Height + int64_t{b.Width} * b.Height - inter;
  return uni > 0 ? static_cast<float>(inter) / static_cast<float>(uni) : 0.0f;
}

std::vector<FaceDetection> deduplicateFaces(std::vector<FaceDetection> boxes) {
  if (boxes.size() < 2) return boxes;
  // The stable sort keeps the input order among equal scores, so the same input keeps the same
  // boxes.
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const FaceDetection& a, const FaceDetection& b) { return a.Score > b.Score; });
  std::vector<bool> suppressed(boxes.size(), false);
  std::vector<FaceDetection> kept;
  for (size_t i = 0; i < boxes.size(); ++i) {
    // A suppressed box suppresses nothing itself: if A removes B, a C that overlaps only B is
    // kept.
    if (suppressed[i]) continue;
    kept.push_back(boxes[i]);
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      if (!suppressed[j] && calculateIoU(boxes[i], boxes[j]) > kDuplicateIoU) suppressed[j] = true;
    }
  }
  return kept;
}

lang::error cropFaceFromImage(const std::string& imagePath, int x, int y, int width, int height,
                              const std::string& outputPath, float /*score*/) {
  auto image = internal::DecodedImage::Open(imagePath, kMaxFacePixels);
  if (!image) return image.error();
  // The rectangle intersected with the image bounds.
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  // The sums are made in 64 bits, so a large x + width cannot overflow. For x -10 and width 50 in
  // an image 100 wide, x0 is 0, x1 is 40 and w is 40.
  const int64_t x1 = std::min<int64_t>(int64_t{x} + width, image->Width());
  const int64_t y1 = std::min<int64_t>(int64_t{y} + height, image->Height());
  // Rejected before the output is opened, so an empty cut-out neither creates nor truncates a
  // file.
  if (x1 <= x0 || y1 <= y0) return lang::NewError("jpeg: empty image");
  const int w = static_cast<int>(x1 - x0);
  const int h = static_cast<int>(y1 - y0);
  auto rgb = image->RGB(static_cast<int>(x0), static_cast<int>(y0), w, h);
  if (!rgb) return rgb.error();
  const std::string dir = std::filesystem::path(outputPath).parent_path().string();
  if (!dir.empty()) {
    std::error_code ec;
    // Mode 0777 less the umask (0755 under the usual one); a directory that
    // exists keeps its mode.
    std::filesystem::create_directories(dir, ec);
    if (ec) return lang::Errorf("failed to create output directory: %w", util::PathError("mkdir", dir, ec.value()));
  }
  const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return lang::Errorf("failed to create output file: %w", util::PathError("open", outputPath, errno));
  auto jpeg = internal::EncodeJPEG(*rgb, w, h, kFaceJPEGQuality);
  if (!jpeg) {
    ::close(fd);
    return jpeg.error();
  }
  auto written = util::WriteFully(fd, outputPath, *jpeg);
  // Closed whether or not the write succeeded, and checked because some file systems report a
  // failed write only at close. A write error is returned first, as it came first.
  const int closed = ::close(fd);
  if (written.err) return written.err;
  if (closed != 0) return util::PathError("close", outputPath, errno);
  return nullptr;
}

lang::Result<std::string> faceImageToBase64(const std::string& path) {
  // The limit is 64 * 2^20 = 67,108,864 bytes. The bytes are encoded as they stand, without
  // decoding the image.
  auto data = ReadBoundedFile(path, uint64_t{64} << 20);
  if (!data) return lang::Fail(lang::Errorf("failed to read face image: %w", data.error()));
  std::string out;
  lang::AppendBase64(out, *data);
  return out;
}

}  // namespace plugins::processors::faces
