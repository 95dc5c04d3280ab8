/*
 * Tests the face detector from the cascade bytes up to cropped image files, with a small synthetic
 * cascade and drawn patterns whose scores can be worked out by hand. The first tests cover
 * unpacking, scanning and clustering, the next ones the conversion of detections to boxes and
 * their deduplication. Loader tests then check that the first load outcome sticks, both for
 * separate loaders and for the process-wide one. The last group writes images to a temporary
 * directory and runs decoding, detection and cropping on them.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/core/lang/base64.h"
#include "plugins/processors/faces/cascade.h"
#include "plugins/processors/faces/face_detection.h"
#include "plugins/processors/fileproc/vips_image.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::faces {
namespace {

namespace fs = std::filesystem;

// Emits the low byte first whatever the host's byte order, matching how the cascade format is
// read.
void PutF32(std::string& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}
void PutI32(std::string& out, int32_t v) {
  // The cast to unsigned gives negative values their two's complement bytes, which the negative
  // tree count case relies on.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

// The synthetic cascade of tests/fixtures/faces/make_cascade.py: the centre
// must be brighter than the top-left and the bottom-right corner.
std::string CornerCascade() {
  std::string out;
  PutF32(out, 1);
  PutF32(out, 1);
  // Depth 1, then two trees. Each tree is therefore one node, two leaves and a threshold, 16
  // bytes, and the whole cascade is 48 bytes long.
  PutI32(out, 1);
  PutI32(out, 2);
  // The length is given because the literal starts with zero bytes, which would end a C string.
  // The node compares the centre with offset -127 in both directions.
  out += std::string("\x00\x00\x81\x81", 4);
  // The left leaf, reached when the centre is brighter than the corner; equal or darker goes right
  // to -10.
  PutF32(out, 10);
  PutF32(out, -10);
  // After the first tree the sum is 10 or -10, both above -100, so this tree alone rejects
  // nothing.
  PutF32(out, -100);
  out += std::string("\x00\x00\x7f\x7f", 4);
  PutF32(out, 10);
  PutF32(out, -10);
  // The final sum is 20, 0 or -20, and only 20 is above this threshold. An accepted window
  // therefore scores exactly 20 - 10 = 10.
  PutF32(out, 10);
  return out;
}

// White image with the fixture's pattern (a white 8x8 dot in a black 24x24
// square) centred at each (row, col).
GrayImage Pattern(int rows, int cols, std::vector<std::pair<int, int>> centres) {
  // The stride equals the column count, so rows follow each other without padding.
  GrayImage g{rows, cols, cols, std::vector<uint8_t>(static_cast<size_t>(rows) * cols, 255)};
  for (auto [r, c] : centres) {
    // Each centre must lie at least 12 pixels from every edge, as the loops write without a bounds
    // check.
    for (int y = r - 12; y < r + 12; ++y) {
      for (int x = c - 12; x < c + 12; ++x) {
        const bool dot = y >= r - 4 && y < r + 4 && x >= c - 4 && x < c + 4;
        g.Pixels[static_cast<size_t>(y) * cols + x] = dot ? 255 : 0;
      }
    }
  }
  return g;
}

void WriteFile(const std::string& path, std::string_view data) {
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a test reads it.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Saves gray pixels (bands 1) or RGB pixels (bands 3) as PNG or JPEG.
void SaveImage(const std::string& path, const std::vector<uint8_t>& pixels, int width, int height, int bands) {
  fileproc::InitVips();
  // libvips uses the caller's pixel memory without copying it, so `pixels` must outlive the image.
  // The file suffix selects the format on saving.
  fileproc::ImageRef img(
      vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR));
  // A fatal assertion in a helper leaves only the helper; the calling test carries on.
  ASSERT_NE(img.img, nullptr);
  ASSERT_EQ(vips_image_write_to_file(img.img, path.c_str(), nullptr), 0) << vips_error_buffer();
}

TEST(FaceCascade, UnpackRejectsBrokenFiles) {
  const std::string good = CornerCascade();
  // Builds only the 16 header bytes, so a depth or count error must be found before any tree data
  // is looked for.
  auto header = [](int32_t depth, int32_t trees) {
    std::string out(8, '\0');
    PutI32(out, depth);
    PutI32(out, trees);
    return out;
  };
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "cascade file is truncated"},
      {"short header", good.substr(0, 15), "cascade file is truncated"},
      {"depth 0", header(0, 1), "invalid tree depth 0"},
      {"depth 17", header(17, 1), "invalid tree depth 17"},
      {"no tree", header(1, 0), "invalid tree count 0"},
      {"negative trees", header(1, -5), "invalid tree count -5"},
      {"last tree cut", good.substr(0, good.size() - 1), "cascade file is truncated"},
      {"huge claimed count", header(16, 0x7fffffff), "cascade file is truncated"},
  };
  // The cut file has 47 of its 48 bytes and fails on the size of the trees. The huge count would
  // need about 2^50 bytes and must be refused from the header alone, without reserving memory.
  for (const Case& c : cases) {
    auto got = UnpackCascade(c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Error(), c.want) << c.name;
  }
  auto ok = UnpackCascade(good + "trailing");
  ASSERT_TRUE(ok) << ok.error().Error();
  EXPECT_EQ(ok->Depth, 1);
  EXPECT_EQ(ok->Trees, 2);
  ASSERT_EQ(ok->Nodes.size(), 2u);
  // Offsets are signed: a reader that took them as unsigned would give 129 here.
  EXPECT_EQ(ok->Nodes[0].R2, -127);
  EXPECT_EQ(ok->Nodes[1].C2, 127);
  EXPECT_EQ(ok->Leaves, (std::vector<float>{10, -10, 10, -10}));
  EXPECT_EQ(ok->Thresholds, (std::vector<float>{-100, 10}));
}

TEST(FaceCascade, ScanFindsThePatternOnly) {
  auto cascade = UnpackCascade(CornerCascade());
  ASSERT_TRUE(cascade);
  // The black square covers rows 48 to 71 and columns 88 to 111, the white dot rows 56 to 63 and
  // columns 96 to 103. At size 20 the tested corners are the pixels (50, 90) and (69, 109), both
  // black.
  const GrayImage img = Pattern(120, 160, {{60, 100}});
  // A window on the dot with its corners on the square passes both trees.
  EXPECT_EQ(ClassifyRegion(*cascade, img, 60, 100, 20), std::optional<float>(10.0f));
  // Corners on white: rejected; a window reaching out of the image too.
  EXPECT_EQ(ClassifyRegion(*cascade, img, 20, 20, 20), std::nullopt);
  // The window would start at row 5 - 10 = -5, so it is refused before any pixel is read.
  EXPECT_EQ(ClassifyRegion(*cascade, img, 5, 5, 20), std::nullopt);
  std::vector<Candidate> found = RunCascade(*cascade, img, ScanParams{});
  ASSERT_FALSE(found.empty());
  // The centre must be on the dot and both corners on the black square. At size 20 that allows
  // rows 58 to 62, at size 24 only row 60, and size 26 fits nowhere.
  for (const Candidate& c : found) {
    EXPECT_LE(std::abs(c.Row - 60), 4) << c.Row;
    EXPECT_LE(std::abs(c.Col - 100), 4) << c.Col;
    EXPECT_GE(c.Scale, 20);
    EXPECT_LE(c.Scale, 25);
  }
  std::vector<Candidate> merged = ClusterDetections(found, kClusterIoU);
  ASSERT_EQ(merged.size(), 1u);
  // Each accepted window scores 10 and clustering adds scores up, so this total shows that every
  // window went into the one group.
  EXPECT_FLOAT_EQ(merged[0].Score, 10.0f * static_cast<float>(found.size()));
}

// The integer results are truncated averages: columns 50 and 69 give 59, and sizes 20 and 21 give
// 20.
TEST(FaceCascade, ClusteringMergesAboveTheOverlap) {
  // Squares of side 30 whose centres are d apart in one direction overlap
  // with IoU (30 - d) / (30 + d): 20 apart is exactly 0.2.
  struct Case {
    const char* name;
    std::vector<Candidate> in;
    std::vector<Candidate> want;
  } cases[] = {
      {"iou exactly 0.2 stays apart", {{50, 50, 30, 3}, {50, 70, 30, 2}}, {{50, 50, 30, 3}, {50, 70, 30, 2}}},
      {"iou above 0.2 merges", {{50, 50, 30, 3}, {50, 69, 30, 2}}, {{50, 59, 30, 5}}},
      {"highest score gathers first", {{50, 80, 30, 1}, {50, 50, 30, 2}, {50, 60, 30, 4}},
       {{50, 55, 30, 6}, {50, 80, 30, 1}}},
      {"integer averages", {{10, 10, 20, 1}, {11, 12, 21, 1}}, {{10, 11, 20, 2}}},
  };
  // In the third case the score 4 box at column 60 gathers the one at 50 (IoU 0.5), giving column
  // 55 and score 6. The box at 80 overlaps it by exactly 0.2 and stays alone. Results are compared
  // by position, so group order matters too.
  for (const Case& c : cases) {
    std::vector<Candidate> got = ClusterDetections(c.in, kClusterIoU);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Row, c.want[i].Row) << c.name;
      EXPECT_EQ(got[i].Col, c.want[i].Col) << c.name;
      EXPECT_EQ(got[i].Scale, c.want[i].Scale) << c.name;
      EXPECT_FLOAT_EQ(got[i].Score, c.want[i].Score) << c.name;
    }
  }
}

// A box starts at the centre minus half the size, with the half truncated: size 21 at 50 starts at
// 50 - 10 = 40 and keeps its width of 21.
TEST(FaceBoxes, ScoreThresholdAndClipping) {
  struct Case {
    const char* name;
    Candidate in;
    int rows, cols;
    std::vector<int> want;  // x, y, w, h; empty when dropped
  } cases[] = {
      {"score 14.9 dropped", {50, 50, 20, 14.9f}, 100, 100, {}},
      {"score 15 kept", {50, 50, 20, 15.0f}, 100, 100, {40, 40, 20, 20}},
      {"odd size halves truncate", {50, 50, 21, 20}, 100, 100, {40, 40, 21, 21}},
      {"past the right and bottom edges", {95, 90, 20, 20}, 100, 96, {80, 85, 16, 15}},
      {"near the top-left corner", {4, 6, 20, 20}, 100, 100, {0, 0, 20, 20}},
      {"starts past the right edge", {50, 130, 20, 20}, 100, 100, {}},
      {"starts past the bottom edge", {130, 50, 20, 20}, 100, 100, {}},
  };
  for (const Case& c : cases) {
    // The box centred at row 95, column 90 starts at x 80, y 85 and is cut to 96 - 80 = 16 by 100
    // - 85 = 15. Near the top-left corner the start moves from (-4, -6) to (0, 0) while width and
    // height stay 20.
    std::vector<FaceDetection> got = boxesOfDetections({c.in}, c.rows, c.cols);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ((std::vector<int>{got[0].X, got[0].Y, got[0].Width, got[0].Height}), c.want) << c.name;
    EXPECT_FLOAT_EQ(got[0].Score, c.in.Score) << c.name;
  }
}

// Boxes are taken by falling score, and an overlap must exceed 0.5 to remove one: 50 / 100 keeps
// both, 5100 / 10000 does not. In the last case the first box removes the second (IoU 7000 /
// 13000). The third overlaps only the removed one that much, so it remains.
TEST(FaceBoxes, DeduplicateAboveHalfOverlap) {
  struct Case {
    const char* name;
    std::vector<FaceDetection> in;
    std::vector<float> wantScores;
  } cases[] = {
      {"none", {}, {}},
      {"one", {{0, 0, 10, 10, 1}}, {1}},
      {"iou exactly 0.5 keeps both", {{0, 0, 10, 5, 20}, {0, 0, 10, 10, 30}}, {30, 20}},
      {"iou 0.51 keeps the higher score", {{0, 0, 100, 51, 40}, {0, 0, 100, 100, 30}}, {40}},
      {"apart", {{0, 0, 10, 10, 1}, {20, 20, 10, 10, 2}}, {2, 1}},
      {"suppressed box suppresses nothing",
       {{0, 0, 100, 100, 3}, {0, 30, 100, 100, 2}, {0, 60, 100, 100, 1}},
       {3, 1}},
  };
  for (const Case& c : cases) {
    std::vector<float> scores;
    for (const FaceDetection& f : deduplicateFaces(c.in)) scores.push_back(f.Score);
    EXPECT_EQ(scores, c.wantScores) << c.name;
  }
}

TEST(FaceBoxes, IoU) {
  struct Case {
    FaceDetection a, b;
    float want;
  } cases[] = {
      {{0, 0, 10, 10, 0}, {0, 0, 10, 10, 0}, 1.0f},
      {{0, 0, 10, 10, 0}, {10, 0, 10, 10, 0}, 0.0f},   // touching edges
      {{0, 0, 10, 10, 0}, {0, 10, 10, 10, 0}, 0.0f},
      {{0, 0, 10, 10, 0}, {5, 0, 10, 10, 0}, 50.0f / 150.0f},
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0.0f},        // no area
  };
  // The half-shifted pair shares 50 of 100 + 100 - 50 = 150. Boxes without area must give 0, not
  // the result of dividing zero by zero.
  for (const Case& c : cases) EXPECT_FLOAT_EQ(calculateIoU(c.a, c.b), c.want);
}

TEST(FaceClassifierLoad, FirstOutcomeIsKept) {
  std::atomic<int> reads{0};
  const std::string good = CornerCascade();
  // The injected reader counts its calls and needs no disk, so the test can tell a kept outcome
  // from a repeated read.
  FaceClassifierLoader failing([&](const std::string& path) -> lang::Result<std::string> {
    ++reads;
    if (path == "missing") return lang::Fail(lang::NewError("open missing: no such file or directory"));
    return good;
  });
  lang::error first = failing.Init("missing");
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Error(), "failed to read cascade file: open missing: no such file or directory");
  // A path that would load now still returns the first error, because a failed load is not
  // retried.
  lang::error second = failing.Init("good");
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Error(), first.Error());
  EXPECT_EQ(failing.Get(), nullptr);
  EXPECT_EQ(reads.load(), 1);

  // Both loaders share this counter, so it starts again for the second one.
  reads = 0;
  FaceClassifierLoader loaded([&](const std::string& path) -> lang::Result<std::string> {
    ++reads;
    if (path == "missing") return lang::Fail(lang::NewError("not there"));
    return good;
  });
  std::vector<std::jthread> threads;
  // Four threads race to load. Each must see success, yet the file may be read only once.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE(loaded.Init("good")); });
  // Destroying the jthreads joins them, so the checks below run after every Init has returned.
  threads.clear();
  auto cascade = loaded.Get();
  ASSERT_NE(cascade, nullptr);
  // Once loaded, a later path is not even tried, and the cascade pointer stays the same.
  EXPECT_FALSE(loaded.Init("missing"));
  EXPECT_EQ(loaded.Get(), cascade);
  EXPECT_EQ(reads.load(), 1);

  // Here reading succeeds and unpacking fails; that outcome is kept as well, with its own message
  // prefix.
  FaceClassifierLoader garbage([](const std::string&) -> lang::Result<std::string> { return std::string("xx"); });
  ASSERT_TRUE(garbage.Init("any"));
  EXPECT_EQ(garbage.Init("any").Error(), "failed to unpack cascade file: cascade file is truncated");
}

// The process's own loader: nothing else in this binary touches it.
TEST(FaceClassifierLoad, ProcessWideLoadHappensOnce) {
  auto dir = ScopedTempDir::Create("faces-once-*");
  ASSERT_TRUE(dir);
  const std::string missing = dir->Path() + "/missing.cascade";
  const std::string good = dir->Path() + "/good.cascade";
  WriteFile(good, CornerCascade());
  // The missing file has to come first: the outcome belongs to the whole process, so a successful
  // load here would leave nothing to test below.
  lang::error first = initFaceClassifier(missing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Error(), "failed to read cascade file: open " + missing + ": no such file or directory");
  lang::error second = initFaceClassifier(good);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Error(), first.Error());
  // The file being valid as a cascade does not matter: without a loaded classifier, detection
  // stops with this error.
  auto found = detectFaces(good);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Error(), "face classifier is not initialized");
}

class FaceImageFiles : public ::testing::Test {
 protected:
  // The directory is made here and not in a constructor, since ASSERT can be used here and a fatal
  // failure in SetUp skips the test body.
  void SetUp() override {
    auto made = ScopedTempDir::Create("faces-test-*");
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
  }
  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }
  std::optional<ScopedTempDir> dir_;
};

TEST_F(FaceImageFiles, DetectsInDecodedFiles) {
  auto cascade = UnpackCascade(CornerCascade());
  ASSERT_TRUE(cascade);
  const GrayImage img = Pattern(120, 240, {{60, 60}, {60, 180}});
  SaveImage(Path("two.png"), img.Pixels, 240, 120, 1);
  SaveImage(Path("two.jpg"), img.Pixels, 240, 120, 1);
  // JPEG is lossy, so its pixels differ a little from the drawn ones; the tolerances below cover
  // both formats.
  for (const char* name : {"two.png", "two.jpg"}) {
    auto found = detectFacesWith(*cascade, Path(name));
    ASSERT_TRUE(found) << name << ": " << found.error().Error();
    ASSERT_EQ(found->size(), 2u) << name;
    std::vector<int> centres;
    for (const FaceDetection& f : *found) {
      EXPECT_NEAR(f.Y + f.Height / 2, 60, 3) << name;
      EXPECT_GE(f.Width, 20) << name;
      EXPECT_LE(f.Width, 25) << name;
      // A single window scores only 10, so each face must come from several windows merged
      // together to reach the minimum.
      EXPECT_GE(f.Score, kMinFaceScore) << name;
      centres.push_back(f.X + f.Width / 2);
    }
    // Faces are not promised in left-to-right order, so the centres are sorted before being
    // compared.
    std::sort(centres.begin(), centres.end());
    EXPECT_NEAR(centres[0], 60, 3) << name;
    EXPECT_NEAR(centres[1], 180, 3) << name;
  }
}

TEST_F(FaceImageFiles, RefusedInputs) {
  auto cascade = UnpackCascade(CornerCascade());
  ASSERT_TRUE(cascade);
  // A 24-bit BMP of 1x1, a WebP and a TIFF header, and bytes of no format.
  std::string bmp = std::string("BM") + std::string(52, '\0') + "\xff\xff\xff";
  WriteFile(Path("a.bmp"), bmp);
  // Explicit lengths keep the zero bytes inside these literals, which would otherwise cut the
  // strings short.
  WriteFile(Path("a.webp"), std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  WriteFile(Path("a.tif"), std::string("II*\0\x08\0\0\0", 8));
  WriteFile(Path("a.txt"), "plain text");
  // A PNG claiming 20000 x 20000 pixels with no pixel data: refused before
  // decoding, or its decoding would fail.
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string("\0\0\0\x0dIHDR", 8);
  // Width and height are both 0x4e20 = 20000, which makes 400 million pixels. The next four bytes
  // are the chunk's checksum.
  png += std::string("\0\0\x4e\x20\0\0\x4e\x20\x08\x00\x00\x00\x00", 13);
  png += std::string("\xc6\x1b\x19\xe5", 4);
  // An empty IDAT and IEND: enough for the header to be read.
  png += std::string("\x00\x00\x00\x08\x49\x44\x41\x54\x78\x9c\x03\x00\x00\x00\x00\x01\x48\x06\x89\xd2"
                     "\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
                     32);
  WriteFile(Path("huge.png"), png);
  struct Case {
    std::string file;
    std::string wantPrefix;
  } cases[] = {
      {"a.bmp", "unsupported image format: bmp"},
      {"a.webp", "unsupported image format: webp"},
      {"a.tif", "unsupported image format: tiff"},
      {"a.txt", "failed to decode image: image: unknown format"},
      {"missing.png", "failed to open image: open " + Path("missing.png") + ": no such file or directory"},
  };
  // Each refusal has its own message: known but unsupported formats are named, unknown bytes fail
  // as undecodable, and a missing file fails on opening.
  for (const Case& c : cases) {
    auto got = detectFacesWith(*cascade, Path(c.file));
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().Error(), c.wantPrefix) << c.file;
  }
  auto huge = detectFacesWith(*cascade, Path("huge.png"));
  ASSERT_FALSE(huge);
  // The size message, and not a decoding error, shows that the dimensions were checked first.
  EXPECT_EQ(huge.error().Error(), "image of 400 megapixels exceeds the limit");
}

TEST_F(FaceImageFiles, CropIsAJPEGCutAtTheEdges) {
  // 40 x 30 RGB: red left half, blue right half.
  std::vector<uint8_t> rgb;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      // Pixels are appended row by row as red, green, blue, with the colour changing at column 20.
      rgb.insert(rgb.end(), {static_cast<uint8_t>(x < 20 ? 255 : 0), 0, static_cast<uint8_t>(x < 20 ? 0 : 255)});
    }
  }
  SaveImage(Path("photo.png"), rgb, 40, 30, 3);
  const std::string out = Path("faces_0/nested/face_0.jpg");
  // The box starts at x 30, y 20 and asks for 20 x 20. Only 40 - 30 = 10 columns and 30 - 20 = 10
  // rows remain, so the crop is 10 x 10. The nested output directories do not exist beforehand.
  ASSERT_FALSE(cropFaceFromImage(Path("photo.png"), 30, 20, 20, 20, out, 0));
  fileproc::ImageRef face(vips_image_new_from_file(out.c_str(), nullptr));
  ASSERT_NE(face.img, nullptr);
  EXPECT_EQ(vips_image_get_width(face.img), 10);
  EXPECT_EQ(vips_image_get_height(face.img), 10);
  EXPECT_EQ(std::string(vips_foreign_find_load(out.c_str())), "VipsForeignLoadJpegFile");
  double blue = 0;
  // Averages over all three bands together; the limit of 60 below leaves room for JPEG loss.
  ASSERT_EQ(vips_avg(face.img, &blue, nullptr), 0);
  EXPECT_GT(blue, 60);  // mean of (0, 0, 255) is 85

  auto text = faceImageToBase64(out);
  ASSERT_TRUE(text);
  std::string decoded;
  // Decoding must give back the file's exact bytes, so the text is plain base64 of the file as
  // stored, with no second encoding of the image.
  ASSERT_TRUE(lang::DecodeBase64(*text, decoded));
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(decoded, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // FF D8 is the marker that begins every JPEG file.
  EXPECT_TRUE(decoded.starts_with("\xFF\xD8"));

  auto missing = faceImageToBase64(Path("none.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Error().starts_with("failed to read face image: open ")) << missing.error().Error();
  // The box starts beyond the 40 x 30 image, so nothing is left after cutting and the crop is an
  // error, not an empty file.
  lang::error outside = cropFaceFromImage(Path("photo.png"), 50, 50, 10, 10, Path("x.jpg"), 0);
  ASSERT_TRUE(outside);
  lang::error noImage = cropFaceFromImage(Path("none.png"), 0, 0, 10, 10, Path("x.jpg"), 0);
  ASSERT_TRUE(noImage);
  EXPECT_TRUE(noImage.Error().starts_with("failed to open image: ")) << noImage.Error();
  // A file where the directory should be.
  WriteFile(Path("blocker"), "x");
  // A regular file cannot act as a parent directory, so creating the output directory fails even
  // though the source image and the box are valid.
  lang::error noDir = cropFaceFromImage(Path("photo.png"), 0, 0, 10, 10, Path("blocker/face.jpg"), 0);
  ASSERT_TRUE(noDir);
  EXPECT_TRUE(noDir.Error().starts_with("failed to create output directory: ")) << noDir.Error();
}

}  // namespace
}  // namespace plugins::processors::faces
