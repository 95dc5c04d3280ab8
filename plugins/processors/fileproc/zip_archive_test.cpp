/*
 * Tests extraction, path cleaning and the slide readers of pptx.h against real archives, which
 * WriteZip builds with libzip in a temporary directory. ExtractZipTest supplies that directory and
 * ExtractAll, which takes a list of entries through writing, opening and extracting.
 * PptxReadersTest builds on the same fixture but hands the opened package to the test. Assertions
 * look at the resulting files, their modes and the error texts.
 */
#include "plugins/processors/fileproc/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugins/processors/fileproc/pptx.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::fileproc {
namespace {

namespace fs = std::filesystem;

// A name ending in "/" becomes a directory entry and its bytes are ignored; for a symlink the
// bytes are the link's target.
struct ZipEntrySpec {
  std::string name, bytes;
  bool symlink = false;
};

// Writes a ZIP of the entries (names taken as given) to `path`.
void WriteZip(const std::string& path, const std::vector<ZipEntrySpec>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const ZipEntrySpec& e : entries) {
    // back() needs a non-empty name. The slash is cut off because zip_dir_add appends one itself,
    // so "./" is passed as "." and stored as "./".
    if (e.name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8), 0) << e.name;
      continue;
    }
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so
    // entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    const zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.symlink) {
      // Puts the mode in the upper 16 bits, the place where ZipArchive::Open looks for it.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExtractZipTest : public ::testing::Test {
 protected:
  ExtractZipTest() : work_(*ScopedTempDir::Create("fileproc-zip-test-*")) { target_ = work_.Path() + "/target"; }

  // Extracts every entry in order; the first error.
  lang::error ExtractAll(const std::vector<ZipEntrySpec>& entries) {
    // Each call rewrites the same a.zip and starts a fresh budget, but target_ is not emptied, so
    // files from an earlier call in the same test are still there.
    const std::string path = work_.Path() + "/a.zip";
    WriteZip(path, entries);
    auto zip = ZipArchive::Open(path);
    if (!zip) return zip.error();
    fs::create_directories(target_);
    ExtractBudget budget;
    for (const auto& e : zip->Entries()) {
      if (lang::error err = extractZipFile(*zip, e, target_, budget)) return err;
    }
    return nullptr;
  }

  ScopedTempDir work_;
  // Only named by the constructor; a test that does not go through ExtractAll creates the
  // directory itself.
  std::string target_;
};

TEST_F(ExtractZipTest, WritesFilesPrivately) {
  ASSERT_EQ(ExtractAll({{"image0.png", "png bytes"}, {"sub/", ""}, {"sub/deep/b.txt", "b"}}), nullptr);
  EXPECT_EQ(ReadAll(target_ + "/image0.png"), "png bytes");
  // No entry names "sub/deep", so this directory exists only because the parents of b.txt are made
  // on the way.
  EXPECT_EQ(ReadAll(target_ + "/sub/deep/b.txt"), "b");
  EXPECT_EQ(fs::status(target_ + "/image0.png").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(target_ + "/sub/deep").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ExtractZipTest, RefusesEntriesLeavingTheTarget) {
  // The first two names clean to "evil" beside the target. The last two clean to the target
  // itself, which is refused because a destination must lie strictly inside it.
  for (const std::string name : {"../evil", "a/../../evil", "./", "sub/../"}) {
    lang::error err = ExtractAll({{"ok.txt", "ok"}, {name, "evil"}});
    ASSERT_NE(err, nullptr) << name;
    EXPECT_TRUE(err.Error().starts_with("illegal file path: ")) << name << ": " << err.Error();
  }
  EXPECT_FALSE(fs::exists(work_.Path() + "/evil"));
  EXPECT_EQ(ReadAll(target_ + "/ok.txt"), "ok") << "entries before the bad one stay";
}

TEST_F(ExtractZipTest, SkipsLinks) {
  ASSERT_EQ(ExtractAll({{"link", "/etc/passwd", true}, {"after.txt", "x"}}), nullptr);
  // symlink_status looks at the link itself; a plain exists(path) would follow it and report on
  // the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ + "/link")));
  EXPECT_EQ(ReadAll(target_ + "/after.txt"), "x");
}

TEST_F(ExtractZipTest, StopsAtTheByteBudget) {
  const std::string path = work_.Path() + "/big.zip";
  WriteZip(path, {{"a.bin", std::string(10, 'a')}, {"b.bin", "b"}});
  auto zip = ZipArchive::Open(path);
  ASSERT_TRUE(zip);
  fs::create_directories(target_);
  ExtractBudget budget;
  // Leaves 4 bytes. If the first read returns all 10 bytes of a.bin, the limit trips before
  // anything is written or counted, so the single byte of b.bin still fits afterwards.
  budget.Written = kMaxExtractBytes - 4;
  lang::error err = extractZipFile(*zip, zip->Entries()[0], target_, budget);
  ASSERT_NE(err, nullptr);
  EXPECT_LE(fs::file_size(target_ + "/a.bin"), 4u);
  EXPECT_EQ(extractZipFile(*zip, zip->Entries()[1], target_, budget), nullptr) << "what is left still serves";
  budget.Written = kMaxExtractBytes;
  EXPECT_NE(extractZipFile(*zip, zip->Entries()[1], target_, budget), nullptr) << "a spent budget refuses";
}

TEST_F(ExtractZipTest, OpenRefusesWhatIsNoArchive) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before Open
  // runs.
  std::ofstream(work_.Path() + "/old.ppt") << "\xd0\xcf\x11\xe0 not a zip";
  auto zip = ZipArchive::Open(work_.Path() + "/old.ppt");
  ASSERT_FALSE(zip);
  EXPECT_TRUE(zip.error().Error().starts_with("open " + work_.Path() + "/old.ppt: ")) << zip.error().Error();
}

// "/t/../../x" has one ".." too many, which is dropped at the root, while the leading ".." of
// "../a" has to stay.
TEST(CleanPathTest, AsGoCleansPaths) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/t/a/../b", "/t/b"}, {"/t/../../x", "/x"}, {"a//b/./c/", "a/b/c"}, {"../a", "../a"}, {"", "."}, {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class PptxReadersTest : public ExtractZipTest {
 protected:
  ZipArchive Package(const std::vector<ZipEntrySpec>& entries) {
    // The name is the same for every call, so a second package in a test replaces the first one's
    // file; read what is needed from the first before that.
    const std::string path = work_.Path() + "/deck.pptx";
    WriteZip(path, entries);
    return std::move(*ZipArchive::Open(path));
  }
};

TEST_F(PptxReadersTest, SlidesInNumericOrder) {
  ZipArchive zip = Package({{"ppt/slides/slide10.xml", "<x/>"},
                            {"ppt/slides/slide2.xml", "<x/>"},
                            {"ppt/slides/slide1.xml", "<x/>"},
                            {"ppt/slides/slideA.xml", "<x/>"},
                            {"ppt/slides/_rels/slide1.xml.rels", "<x/>"},
                            {"ppt/slideLayouts/slideLayout1.xml", "<x/>"}});
  auto slides = GetSortedSlideFiles(zip);
  ASSERT_TRUE(slides);
  std::vector<std::string> names;
  for (const auto* e : *slides) names.push_back(e->Name);
  // Sorting by text would put slide10 before slide2. The entry without a number, the one under
  // _rels and the layout must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml",
                                              "ppt/slides/slide10.xml"}));
  ZipArchive none = Package({{"ppt/presentation.xml", "<x/>"}});
  auto empty = GetSortedSlideFiles(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Error(), "no slides found");
}

TEST_F(PptxReadersTest, RelationshipsToImagesOnly) {
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Target="../media/image1.png"/>)"
      R"(<Relationship Id="rId2" Target="../charts/chart1.xml"/>)"
      R"(<Relationship Id="rId3" Target="https://example.com/" TargetMode="External"/>)"
      R"(<Relationship Id="rId4" Target="../media/photo.JPEG"/>)"
      R"(<Relationship Id="rId1" Target="../media/image9.gif"/></Relationships>)";
  ZipArchive zip = Package({{"ppt/slides/slide3.xml", "<x/>"},
                            {"ppt/slides/_rels/slide3.xml.rels", rels},
                            {"ppt/slides/slide4.xml", "<x/>"},
                            {"ppt/slides/_rels/slide5.xml.rels", "<Relationships><broken"},
                            {"ppt/slides/slide5.xml", "<x/>"}});
  auto got = GetSlideRelationships(zip, "ppt/slides/slide3.xml");
  ASSERT_TRUE(got) << got.error().Error();
  // The repeated rId1 shows that the last target wins, and photo.JPEG that the extension matches
  // in either case. The chart and the external link are dropped, and values are bare file names.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"rId1", "image9.gif"}, {"rId4", "photo.JPEG"}}));
  // A slide without a relationships entry gives an empty map, whereas the broken XML of slide5
  // below is an error.
  auto none = GetSlideRelationships(zip, "ppt/slides/slide4.xml");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(GetSlideRelationships(zip, "ppt/slides/slide5.xml"));
}

}  // namespace
}  // namespace plugins::processors::fileproc
