// File: dominant_colors.h
// The dominant colours of a picture: a k-means analysis of the pixels of
// its reduced centre (Image::Sample) that are not background, and the
// names of the largest clusters' colours.
//
//   auto names = ExtractDominantColors(*image);  // {"red", "blue"}
//
// Deterministic: the random seeding is fixed per picture, so the same file
// always gives the same names. Safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "plugins/processors/file_metadata/image_file.h"

namespace plugins::processors::file_metadata {

namespace lang = framework::core::lang;

// The names of up to three dominant colours, most dominant first, without
// repeats. Errors: "image of %d megapixels is too large to analyse" (not
// decoded) and "no pixels left after masking the background".
lang::Result<std::vector<std::string>> ExtractDominantColors(const Image& image);

namespace internal {

struct RGB8 {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RGB8&) const = default;
};

// Background pixels the analysis leaves out: near-white (every channel at
// least 75% of full scale), near-black (every channel at most 31.25%), and
// green-screen green (green at least 60% of full scale and at least 40% of
// full scale above both red and blue).
bool IsBackground(RGB8 c);

struct Cluster {
  RGB8 colour;
  size_t size = 0;
};

// k-means over `pixels` with k-means++ seeding from a std::mt19937 seeded
// with `seed`, squared RGB distances (ties go to the earlier centre), each
// centre moved to the per-channel median of its members (the lower one for
// an even count), until no pixel changes cluster or after `maxIterations`
// rounds. Seeding stops early when every pixel already equals a centre, so
// there are never more clusters than distinct colours. The non-empty
// clusters, largest first (equal sizes in seeding order).
std::vector<Cluster> KMeans(const std::vector<RGB8>& pixels, int k, uint32_t seed, int maxIterations);

// "#" and six upper-case hex digits.
std::string HexOf(RGB8 c);

}  // namespace internal

}  // namespace plugins::processors::file_metadata
