/*
 * Unpacks a binary tree cascade, slides square windows of growing size over a gray image, and
 * merges the accepted windows. `UnpackCascade` establishes the array sizes that `ClassifyRegion`
 * indexes without further checks. `RunCascade` calls `ClassifyRegion` for each position and size,
 * and `ClusterDetections` groups the results by `CandidateIoU`. Nothing is kept between calls.
 */
#include "plugins/processors/faces/cascade.h"

#include <algorithm>
#include <cstring>

#include "framework/core/lang/format.h"

namespace plugins::processors::faces {

namespace {

// Reads little-endian values from the front of a byte span.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // Subtracting from the size cannot overflow, however large `n` is, because `pos_` stays within
  // the data. The read methods check nothing themselves, so callers must ask here first.
  bool Has(uint64_t n) const { return n <= data_.size() - pos_; }
  uint32_t U32() {
    uint32_t v = 0;
    // Goes from the highest byte down, so the bytes 01 02 00 00 give 0x0201 = 513 on any host.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += 4;
    return v;
  }
  float F32() {
    const uint32_t bits = U32();
    float f;
    // Copying the bits avoids reading an integer through a float pointer, which the language does
    // not allow.
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  int8_t I8() { return static_cast<int8_t>(data_[pos_++]); }
  void Skip(size_t n) { pos_ += n; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

lang::Result<Cascade> UnpackCascade(std::string_view data) {
  Reader in(data);
  if (!in.Has(16)) return lang::Fail(lang::NewError("cascade file is truncated"));
  in.Skip(8);
  const auto depth = static_cast<int32_t>(in.U32());
  const auto trees = static_cast<int32_t>(in.U32());
  if (depth < 1 || depth > kMaxCascadeDepth) return lang::Fail(lang::Errorf("invalid tree depth %d", depth));
  if (trees < 1) return lang::Fail(lang::Errorf("invalid tree count %d", trees));
  const uint64_t nodes = (uint64_t{1} << depth) - 1;
  const uint64_t leaves = uint64_t{1} << depth;
  // Comes to 8 * 2^depth bytes: 16 at depth 1 and 524288 at depth 16. Times the largest 32-bit
  // tree count, that still fits in 64 bits.
  const uint64_t perTree = 4 * nodes + 4 * leaves + 4;
  // Checked before anything is reserved: the count is the file's claim.
  if (!in.Has(perTree * static_cast<uint64_t>(trees))) {
    return lang::Fail(lang::NewError("cascade file is truncated"));
  }
  Cascade c;
  c.Depth = depth;
  c.Trees = trees;
  c.Nodes.reserve(nodes * trees);
  c.Leaves.reserve(leaves * trees);
  c.Thresholds.reserve(trees);
  // The file interleaves nodes, leaves and threshold tree by tree. The flat arrays keep that
  // order, so tree t starts at t * nodes and t * leaves.
  for (int t = 0; t < trees; ++t) {
    for (uint64_t k = 0; k < nodes; ++k) {
      Cascade::Node n;
      n.R1 = in.I8();
      n.C1 = in.I8();
      n.R2 = in.I8();
      n.C2 = in.I8();
      c.Nodes.push_back(n);
    }
    for (uint64_t k = 0; k < leaves; ++k) c.Leaves.push_back(in.F32());
    c.Thresholds.push_back(in.F32());
  }
  return c;
}

std::optional<float> ClassifyRegion(const Cascade& cascade, const GrayImage& img, int row, int col, int size) {
  // Positions in 1/256 pixel, so that an offset of ±128 reaches half a size.
  const int64_t r = int64_t{row} * 256;
  const int64_t c = int64_t{col} * 256;
  const int64_t s = size;
  // The low edges are tested before dividing, since division truncates toward zero. Row 10 with
  // size 21 gives 2560 - 2688 = -128, which is outside, though -128 / 256 would be 0.
  if (r - 128 * s < 0 || c - 128 * s < 0 || (r + 128 * s) / 256 >= img.Rows || (c + 128 * s) / 256 >= img.Cols) {
    return std::nullopt;
  }
  const size_t nodes = (size_t{1} << cascade.Depth) - 1;
  const size_t leaves = size_t{1} << cascade.Depth;
  auto pixel = [&](int8_t dr, int8_t dc) {
    const int64_t pr = (r + dr * s) / 256;
    const int64_t pc = (c + dc * s) / 256;
    return img.Pixels[static_cast<size_t>(pr * img.Stride + pc)];
  };
  float sum = 0;
  for (int t = 0; t < cascade.Trees; ++t) {
    const Cascade::Node* tree = &cascade.Nodes[t * nodes];
    // Node numbers start at 1. After Depth steps `idx` lies between `leaves` and 2 * leaves - 1,
    // so subtracting `leaves` gives the leaf: at depth 1, idx 3 is leaf 1.
    size_t idx = 1;
    for (int d = 0; d < cascade.Depth; ++d) {
      const Cascade::Node& n = tree[idx - 1];
      idx = 2 * idx + (pixel(n.R1, n.C1) <= pixel(n.R2, n.C2) ? 1 : 0);
    }
    sum += cascade.Leaves[t * leaves + (idx - leaves)];
    if (sum <= cascade.Thresholds[t]) return std::nullopt;
  }
  // Positive here, because the last tree rejects any sum not above its threshold. Needs at least
  // one tree, which unpacking guarantees.
  return sum - cascade.Thresholds.back();
}

std::vector<Candidate> RunCascade(const Cascade& cascade, const GrayImage& img, const ScanParams& params) {
  std::vector<Candidate> out;
  int size = std::max(params.MinSize, 1);
  while (size <= params.MaxSize) {
    const int step = std::max(static_cast<int>(params.ShiftFactor * size), 1);
    const int offset = size / 2 + 1;
    for (int row = offset; row <= img.Rows - offset; row += step) {
      for (int col = offset; col <= img.Cols - offset; col += step) {
        if (auto score = ClassifyRegion(cascade, img, row, col, size)) out.push_back({row, col, size, *score});
      }
    }
    // Truncation can stall small sizes: 10 * 1.05 is 10.5, back to 10, so the size moves to 11
    // instead and the loop ends.
    const int next = static_cast<int>(size * params.ScaleFactor);
    size = next > size ? next : size + 1;
  }
  return out;
}

float CandidateIoU(const Candidate& a, const Candidate& b) {
  auto overlap = [](double c1, double s1, double c2, double s2) {
    // Clamped at zero, or two negative gaps would multiply into a positive area for boxes apart in
    // both directions.
    return std::max(0.0, std::min(c1 + s1 / 2, c2 + s2 / 2) - std::max(c1 - s1 / 2, c2 - s2 / 2));
  };
  const double inter = overlap(a.Row, a.Scale, b.Row, b.Scale) * overlap(a.Col, a.Scale, b.Col, b.Scale);
  const double uni = static_cast<double>(a.Scale) * a.Scale + static_cast<double>(b.Scale) * b.Scale - inter;
  return uni > 0 ? static_cast<float>(inter / uni) : 0.0f;
}

std::vector<Candidate> ClusterDetections(std::vector<Candidate> candidates, double threshold) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.Score > b.Score; });
  // Compared as the 32-bit overlap is: an overlap of exactly the threshold
  // does not merge.
  const auto limit = static_cast<float>(threshold);
  std::vector<bool> merged(candidates.size(), false);
  std::vector<Candidate> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (merged[i]) continue;
    int64_t rows = 0, cols = 0, sizes = 0, n = 0;
    float score = 0;
    for (size_t j = 0; j < candidates.size(); ++j) {
      // The seed joins its own group without an overlap test, so `n` is at least 1 for the
      // divisions below. Candidates already merged are not skipped and can count in a later group
      // too.
      if (j != i && CandidateIoU(candidates[i], candidates[j]) <= limit) continue;
      merged[j] = true;
      rows += candidates[j].Row;
      cols += candidates[j].Col;
      sizes += candidates[j].Scale;
      score += candidates[j].Score;
      ++n;
    }
    out.push_back({static_cast<int>(rows / n), static_cast<int>(cols / n), static_cast<int>(sizes / n), score});
  }
  return out;
}

}  // namespace plugins::processors::faces
