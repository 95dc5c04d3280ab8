// File: cascade.h
// The face detector: a cascade of binary decision trees whose tests compare
// the intensities of two pixels, read from the method's published binary
// cascade format, scanned over positions and sizes of a grayscale image, and
// the clustering that merges overlapping candidates.
//
//   auto cascade = faces::UnpackCascade(bytes);
//   if (!cascade) return cascade.error();
//   auto found = faces::RunCascade(*cascade, gray, faces::ScanParams{});
//   auto merged = faces::ClusterDetections(found, 0.2);
//
// The cascade format, all numbers little-endian:
//   bytes 0..7    two float32 (box height and width scales; this detector
//                 reports square boxes and does not use them)
//   bytes 8..11   int32 tree depth d (1..16)
//   bytes 12..15  int32 tree count n (at least 1)
//   then n trees, each:
//     2^d - 1 nodes of four int8: row and column of the first pixel, row
//             and column of the second, as offsets from the window's centre
//             in 1/256 of the window's size; the nodes in breadth-first
//             order (node k has children 2k and 2k+1, the root is 1)
//     2^d float32 leaf values, left to right
//     float32 threshold: the running sum of leaf values after this tree
//             must stay above it, else the window is rejected
// A test goes to the right child when the first pixel is not brighter than
// the second. A window that passes every tree scores the sum of its leaf
// values minus the last tree's threshold.
//
// A Cascade is immutable once unpacked and may be read by any number of
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace plugins::processors::faces {

namespace lang = framework::core::lang;

struct Cascade {
  struct Node {
    int8_t R1 = 0, C1 = 0, R2 = 0, C2 = 0;
  };
  int Depth = 0;
  int Trees = 0;
  std::vector<Node> Nodes;       // Trees * (2^Depth - 1)
  std::vector<float> Leaves;     // Trees * 2^Depth
  std::vector<float> Thresholds; // Trees
};

// The largest tree depth accepted: deeper trees are no cascade anyone trains,
// and the bound keeps the sizes computed from a hostile file small.
inline constexpr int kMaxCascadeDepth = 16;

// Reads the format above. Errors: "cascade file is truncated", "invalid tree
// depth %d", "invalid tree count %d". Bytes after the last tree are ignored.
lang::Result<Cascade> UnpackCascade(std::string_view data);

// An 8-bit grayscale image, one byte per pixel in row order.
struct GrayImage {
  int Rows = 0;
  int Cols = 0;
  int Stride = 0;
  std::vector<uint8_t> Pixels;
};

// How the windows are laid out: sizes from MinSize growing by ScaleFactor
// (at least one pixel a step) up to MaxSize, positions ShiftFactor * size
// apart (at least one pixel).
struct ScanParams {
  int MinSize = 20;
  int MaxSize = 1000;
  double ShiftFactor = 0.1;
  double ScaleFactor = 1.05;
};

// One window the cascade accepted, or a merged group of them: centre row and
// column, the side of its square box, its score.
struct Candidate {
  int Row = 0;
  int Col = 0;
  int Scale = 0;
  float Score = 0;
};

// The score of the window centred at (row, col) of side `size`, or nullopt
// when a tree rejects it or it does not lie inside the image.
std::optional<float> ClassifyRegion(const Cascade& cascade, const GrayImage& img, int row, int col, int size);

// Every accepted window, in scan order (size, then row, then column).
std::vector<Candidate> RunCascade(const Cascade& cascade, const GrayImage& img, const ScanParams& params);

// The intersection over union of two candidates' square boxes.
float CandidateIoU(const Candidate& a, const Candidate& b);

// Merges candidates: taken by falling score (scan order among equals), each
// one not merged yet gathers every candidate whose IoU with it exceeds
// `threshold` (itself included); the group becomes the integer averages of
// rows, columns and sizes with the sum of the scores.
std::vector<Candidate> ClusterDetections(std::vector<Candidate> candidates, double threshold);

}  // namespace plugins::processors::faces
