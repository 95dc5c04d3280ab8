// File: face_detection.h
// The image side of face extraction: the face-detection cascade loaded once
// per process, the faces of one image file, duplicate removal, the JPEG
// cut-out of one face and its Base64 text.
//
//   if (lang::error err = faces::initFaceClassifier(cfg.FaceCascadePath)) return err;
//   auto found = faces::detectFaces(imagePath);
//   for (const auto& f : *found) faces::cropFaceFromImage(imagePath, f.X, f.Y, f.Width, f.Height, out, f.Score);
//
// Only JPEG, PNG and GIF files are decoded (through libvips), and none of
// more than 100 megapixels. Every function may run on any thread; the loaded
// cascade is read-only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "plugins/processors/faces/cascade.h"

namespace plugins::processors::faces {

// One kept face box in image coordinates.
struct FaceDetection {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  float Score = 0;
};

// The detector's settings for faces.
inline constexpr ScanParams kFaceScan{20, 1000, 0.1, 1.05};
inline constexpr double kClusterIoU = 0.2;
inline constexpr float kMinFaceScore = 15.0f;
inline constexpr float kDuplicateIoU = 0.5f;
// Larger images are skipped before their pixels are decoded.
inline constexpr int64_t kMaxFacePixels = 100'000'000;
// The largest cascade file read.
inline constexpr uint64_t kMaxCascadeBytes = 64u << 20;
inline constexpr int kFaceJPEGQuality = 95;

// One load attempt of a cascade and its outcome, kept for good. The first
// Init reads and unpacks the file; every later Init returns that outcome
// without reading, whatever path it is given. Concurrent first calls load
// once and all see the same outcome.
class FaceClassifierLoader {
 public:
  using ReadFile = std::function<lang::Result<std::string>(const std::string& path)>;
  // `read` reads the cascade file (tests count the reads).
  explicit FaceClassifierLoader(ReadFile read);
  FaceClassifierLoader(const FaceClassifierLoader&) = delete;
  FaceClassifierLoader& operator=(const FaceClassifierLoader&) = delete;

  // Errors: "failed to read cascade file: %w", "failed to unpack cascade
  // file: %w". Success logs the path at debug level.
  lang::error Init(const std::string& path);
  // The loaded cascade; null until a successful Init has finished.
  std::shared_ptr<const Cascade> Get() const;

 private:
  ReadFile read_;
  std::once_flag once_;
  // Written once inside the once_flag, before done_ is set.
  lang::error err_;
  std::shared_ptr<const Cascade> cascade_;
  std::atomic<bool> done_{false};
};

// Reads a whole file of at most `limit` bytes ("open <path>: <reason>",
// "read <path>: <reason>", "<path> is larger than %d bytes").
lang::Result<std::string> ReadBoundedFile(const std::string& path, uint64_t limit);

// The process's cascade (one FaceClassifierLoader).
lang::error initFaceClassifier(const std::string& path);

// The faces of one image with the process's cascade ("face classifier is not
// initialized" before initFaceClassifier succeeded).
lang::Result<std::vector<FaceDetection>> detectFaces(const std::string& imagePath);

// The same with a given cascade. Errors: "failed to open image: %w",
// "failed to decode image: %w", "unsupported image format: %s", "image of
// %d megapixels exceeds the limit".
lang::Result<std::vector<FaceDetection>> detectFacesWith(const Cascade& cascade, const std::string& imagePath);

// Merged candidates to boxes: a score of at least 15 is kept, the box
// clipped to the image (rows by cols); one of no width or height dropped.
std::vector<FaceDetection> boxesOfDetections(const std::vector<Candidate>& merged, int rows, int cols);

float calculateIoU(const FaceDetection& a, const FaceDetection& b);

// By falling score, every box suppresses the later ones whose IoU with it
// is above 0.5; the kept boxes in that order.
std::vector<FaceDetection> deduplicateFaces(std::vector<FaceDetection> boxes);

// Cuts (x, y, width, height), intersected with the image, out of the image
// and writes it as a JPEG of quality 95 to `outputPath` (its directory made
// when missing). `score` is not used. Errors: "failed to open image: %w",
// "failed to decode image: %w", "failed to create output directory: %w",
// "failed to create output file: %w", and the encoder's.
lang::error cropFaceFromImage(const std::string& imagePath, int x, int y, int width, int height,
                              const std::string& outputPath, float score);

// The file's bytes in standard Base64 with padding ("failed to read face
// image: %w").
lang::Result<std::string> faceImageToBase64(const std::string& path);

}  // namespace plugins::processors::faces
