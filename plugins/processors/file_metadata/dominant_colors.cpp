/*
 * Finds the main colours of a picture's reduced sample and names them. ExtractDominantColors drops
 * the pixels IsBackground accepts, hands the rest to KMeans, and turns each cluster's centre into
 * hex text and then a name, keeping the order by size. KMeans first seeds its centres with
 * weighted random picks, then alternates between assigning pixels and moving centres to medians
 * until the assignment settles or the rounds run out. The random seed comes from the sample's
 * dimensions, so a picture gives the same names each time.
 */
#include "plugins/processors/file_metadata/dominant_colors.h"

#include <algorithm>
#include <array>
#include <random>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/processors/file_metadata/color_names.h"

namespace plugins::processors::file_metadata {

namespace {

constexpr int kClusters = 3;
constexpr int kMaxIterations = 5000;
constexpr size_t kMaxNames = 3;

// Squared, which keeps the order of distances and is the weight k-means++ needs. The largest
// value, 3 * 255 * 255 = 195075, fits an int.
int Distance(internal::RGB8 x, internal::RGB8 y) {
  const int dr = x.r - y.r, dg = x.g - y.g, db = x.b - y.b;
  return dr * dr + dg * dg + db * db;
}

// The lower median of the values counted in `histogram` (`n` in all).
uint8_t Median(const std::array<size_t, 256>& histogram, size_t n) {
  // For n = 4 this is 2, the second smallest value; for n = 5 it is 3, the middle one.
  const size_t want = (n + 1) / 2;
  size_t seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += histogram[v];
    if (seen >= want) return static_cast<uint8_t>(v);
  }
  return 255;
}

}  // namespace

bool internal::IsBackground(RGB8 c) {
  // Multiplying out keeps the limits exact in integers: 192 * 4 = 768 reaches 255 * 3 = 765, while
  // 191 * 4 = 764 does not.
  auto atLeast = [](int v, int num, int den) { return v * den >= 255 * num; };
  auto atMost = [](int v, int num, int den) { return v * den <= 255 * num; };
  if (atLeast(c.r, 3, 4) && atLeast(c.g, 3, 4) && atLeast(c.b, 3, 4)) return true;
  if (atMost(c.r, 5, 16) && atMost(c.g, 5, 16) && atMost(c.b, 5, 16)) return true;
  const int lead = c.g - std::max(c.r, c.b);
  return atLeast(c.g, 3, 5) && atLeast(lead, 2, 5);
}

std::string internal::HexOf(RGB8 c) { return lang::Sprintf("#%02X%02X%02X", int{c.r}, int{c.g}, int{c.b}); }

std::vector<internal::Cluster> internal::KMeans(const std::vector<RGB8>& pixels, int k, uint32_t seed,
                                                int maxIterations) {
  const size_t n = pixels.size();
  if (n == 0 || k < 1) return {};
  std::mt19937 rng(seed);
  // Uniform in [0, 1) from one draw, the same on every standard library.
  auto unit = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };

  // k-means++: the first centre uniformly, each next one with a probability
  // proportional to its squared distance from the nearest chosen centre.
  std::vector<RGB8> centres{pixels[std::min(n - 1, static_cast<size_t>(unit() * n))]};
  std::vector<int> nearest(n);
  for (size_t i = 0; i < n; ++i) nearest[i] = Distance(pixels[i], centres[0]);
  while (static_cast<int>(centres.size()) < k) {
    double total = 0;
    for (int d : nearest) total += d;
    // Every pixel equals a centre, so no new one can be picked. Leaving here also ensures that the
    // backward walk below finds a pixel with a distance above 0.
    if (total == 0) break;
    // With distances 0, 100, 300 and a draw of 0.5 the target is 200; the running sum passes it at
    // the third pixel.
    const double target = unit() * total;
    double running = 0;
    size_t pick = n - 1;
    for (size_t i = 0; i < n; ++i) {
      running += nearest[i];
      if (nearest[i] > 0 && running > target) {
        pick = i;
        break;
      }
    }
    // Rounding can leave the walk at the end on a pixel that is already a
    // centre; take the last one that is not.
    while (nearest[pick] == 0) --pick;
    centres.push_back(pixels[pick]);
    // Only the new centre can bring a pixel closer, so the older ones need no second look.
    for (size_t i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], Distance(pixels[i], centres.back()));
  }

  const size_t m = centres.size();
  std::vector<size_t> member(n, m);  // m: not assigned yet
  std::vector<size_t> sizes(m, 0);
  // The first round counts as changed, since m is no cluster index, so medians are taken at least
  // once before the loop can settle.
  for (int round = 0; round < maxIterations; ++round) {
    bool changed = false;
    std::fill(sizes.begin(), sizes.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      size_t best = 0;
      int bestDistance = Distance(pixels[i], centres[0]);
      for (size_t c = 1; c < m; ++c) {
        const int d = Distance(pixels[i], centres[c]);
        if (d < bestDistance) {
          bestDistance = d;
          best = c;
        }
      }
      if (member[i] != best) changed = true;
      member[i] = best;
      ++sizes[best];
    }
    // Comes before the medians: with an unchanged assignment the centres are already the medians
    // of these members.
    if (!changed) break;
    std::vector<std::array<std::array<size_t, 256>, 3>> histograms(m);
    for (auto& h : histograms) {
      for (auto& channel : h) channel.fill(0);
    }
    for (size_t i = 0; i < n; ++i) {
      auto& h = histograms[member[i]];
      ++h[0][pixels[i].r];
      ++h[1][pixels[i].g];
      ++h[2][pixels[i].b];
    }
    for (size_t c = 0; c < m; ++c) {
      // Median with n = 0 would return 0 and move the centre to black.
      if (sizes[c] == 0) continue;  // an empty cluster keeps its centre
      centres[c] = {Median(histograms[c][0], sizes[c]), Median(histograms[c][1], sizes[c]),
                    Median(histograms[c][2], sizes[c])};
    }
  }

  std::vector<Cluster> out;
  for (size_t c = 0; c < m; ++c) {
    if (sizes[c] > 0) out.push_back({centres[c], sizes[c]});
  }
  std::stable_sort(out.begin(), out.end(), [](const Cluster& a, const Cluster& b) { return a.size > b.size; });
  return out;
}

lang::Result<std::vector<std::string>> ExtractDominantColors(const Image& image) {
  auto fail = [](lang::error err) {
    LOG_WARNF("failed to extract dominant colors: %v", err);
    return lang::Fail(err);
  };
  if (!image.Decoded()) {
    return fail(lang::Errorf("image of %d megapixels is too large to analyse",
                             int64_t{image.Width} * image.Height / 1'000'000));
  }
  std::vector<internal::RGB8> pixels;
  pixels.reserve(image.Sample.size() / 3);
  for (size_t i = 0; i + 2 < image.Sample.size(); i += 3) {
    const internal::RGB8 c{image.Sample[i], image.Sample[i + 1], image.Sample[i + 2]};
    if (!internal::IsBackground(c)) pixels.push_back(c);
  }
  if (pixels.empty()) return fail(lang::NewError("no pixels left after masking the background"));
  const auto seed = static_cast<uint32_t>(int64_t{image.SampleWidth} * image.SampleHeight);
  std::vector<std::string> names;
  for (const internal::Cluster& cluster : internal::KMeans(pixels, kClusters, seed, kMaxIterations)) {
    if (names.size() >= kMaxNames) break;
    const std::string hex = internal::HexOf(cluster.colour);
    auto name = mapHexToColorName(hex);
    if (!name) {
      LOG_WARNF("failed to map hex color [%s] to name: %v", hex, name.error());
      continue;
    }
    // Different clusters can share a name, as #FFA500 and #FF8C00 are both orange; the larger
    // cluster's place is kept, and fewer names come back.
    if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace plugins::processors::file_metadata
