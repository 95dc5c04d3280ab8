/*
 * Checks how covers and thumbnails are made from image, PDF and office files, and how Markdown
 * becomes an HTML page. The fixture writes a source file into a temporary directory, runs the
 * generator on it, and then decodes the resulting pictures or compares the error text. Pictures
 * are painted in flat colours, so the colours left in a cover reveal which part of the source was
 * kept. The PDF tests need the real pdftoppm, while the office tests put a shell script named
 * soffice at the front of PATH. Those helpers change process-wide state, the PATH and the limits,
 * and put it back in their destructors.
 */
#include "plugins/processors/covers/cover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "framework/core/util/testing/require_peer.h"
#include "plugins/processors/covers/covers_test_support.h"
#include "plugins/processors/covers/image_ops.h"
#include "plugins/processors/fileproc/image_part.h"
#include "plugins/processors/fileproc/vips_image.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::covers {
namespace {

using namespace testing;

// GoogleTest builds a new fixture for each test, so names such as c.png can be reused across tests
// without one seeing another's output.
class CoverTest : public ::testing::Test {
 protected:
  CoverTest() : dir_(*ScopedTempDir::Create("covers-test-*")) {}
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path() + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before its path is returned. Binary mode keeps encoded image bytes
    // unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  ScopedTempDir dir_;
};

TEST_F(CoverTest, ImagesFillTheFrameKeepingCentreOrTop) {
  struct Case {
    const char* name;
    int w, h;
    Painter paint;
    const char* format;
    std::pair<int, int> thumbnail;
    RGB cover;  // the only colour the cover may show
    // Zero makes PaintImage leave the orientation tag unset.
    int orientation = 0;
  };
  // The scale that fills 320x180 is the larger of 320/w and 180/h. For 2000x1000 that is 0.18,
  // giving 360x180 with 40 px of width to lose. For 600x2000 it is 320/600, so about 337 source
  // rows fit and a crop from the top stays within the 400 blue ones. The turned picture is 300x600
  // upright and keeps about 169 rows, within its 200 blue ones.
  const Case cases[] = {
      // The fill crops 111 px off each side: the 80 px bands at the edges go.
      {"bands.png", 2000, 1000, Bands, ".png", {640, 320}, kGreen},
      // 300x200 scaled to 320 wide keeps its top 169 rows; a centre crop would reach row 185.
      {"small.jpg", 300, 200, [](int, int y) { return y < 180 ? kGreen : kRed; }, ".jpg", {300, 200}, kGreen},
      // A tall page keeps its top; a crop of the centre would show red.
      {"tall.png", 600, 2000, [](int, int y) { return y < 400 ? kBlue : kRed; }, ".png", {600, 2000}, kBlue},
      // Stored wide but turned upright (EXIF 6: the stored left edge is the
      // top), it is a tall page whose top is kept.
      {"turned.jpg", 600, 300, [](int x, int) { return x < 200 ? kBlue : kRed; }, ".jpg", {300, 600}, kBlue, 6},
  };
  for (const Case& c : cases) {
    const std::string src = Put(c.name, PaintImage(c.w, c.h, c.paint, c.format, c.orientation));
    const std::string cover = Path(std::string(c.name) + "_cover.png");
    const std::string thumb = Path(std::string(c.name) + "_thumbnail.png");
    ASSERT_EQ(GenerateCoverAndThumbnail(lang::Background(), src, cover, thumb), nullptr) << c.name;
    const std::string coverBytes = Slurp(cover);
    // The PNG signature is expected for the JPEG sources too: the output format does not follow
    // the source's. The escape ends before the P because P is not a hexadecimal digit.
    ASSERT_TRUE(coverBytes.starts_with("\x89PNG")) << c.name;
    EXPECT_EQ(*fileproc::ImageSize(coverBytes), (std::pair<int, int>(320, 180))) << c.name;
    // The tolerance of 12 levels per channel leaves room for JPEG loss and resampling, yet is far
    // too small for another band's colour to pass.
    EXPECT_TRUE(AllNear(Pixels(coverBytes), c.cover, 12)) << c.name;
    const std::string thumbBytes = Slurp(thumb);
    ASSERT_TRUE(thumbBytes.starts_with("\x89PNG")) << c.name;
    // The expected sizes show a limit on width without enlargement: 2000x1000 shrinks by 0.32 to
    // 640x320, while pictures 300 and 600 px wide keep their size, even at 2000 px high.
    EXPECT_EQ(*fileproc::ImageSize(thumbBytes), c.thumbnail) << c.name;
  }
}

TEST_F(CoverTest, AWideThumbnailShowsTheWholeImage) {
  const std::string src =
      Put("bands.png", PaintImage(2000, 1000, Bands, ".png"));
  ASSERT_EQ(GenerateThumbnail(src, Path("t.png")), nullptr);
  // The thumbnail is 640x320, so 80 source px become 25.6 px. Column 5 maps back to about x = 16
  // (red), 320 to 1000 (green) and 634 to 1981 (blue, which starts at 1920). Had the sides been
  // cropped as for the cover, the outer two checks would fail.
  auto rows = Pixels(Slurp(Path("t.png")));
  ASSERT_EQ(rows.size(), 320u);
  EXPECT_EQ(rows[160][5], kRed);
  EXPECT_EQ(rows[160][320], kGreen);
  EXPECT_EQ(rows[160][634], kBlue);
}

TEST_F(CoverTest, UnsupportedTypesGetNoCover) {
  for (const char* name : {"a.tif", "a.jfif", "a.doc", "a.ppt", "a.xls", "a.txt", "noextension"}) {
    const std::string src = Put(name, "bytes");
    lang::error err = GenerateCoverAndThumbnail(lang::Background(), src, Path("c.png"), Path("t.png"));
    ASSERT_NE(err, nullptr) << name;
    // The message carries the extension with its dot, ".tif" for a.tif. A name without a dot
    // yields an empty one, so the message then ends right after the colon and space.
    const std::string ext = std::string(name).find('.') == std::string::npos ? "" : std::strchr(name, '.');
    EXPECT_EQ(err.Error(), "unsupported file type for cover generation: " + ext) << name;
    struct stat st{};
    // A non-zero stat means the file does not exist: a refused type must not leave a cover behind.
    EXPECT_NE(::stat(Path("c.png").c_str(), &st), 0) << name;
  }
}

TEST_F(CoverTest, ImagesThatDoNotDecodeFail) {
  // The .png name gets the file past the choice by extension, so the failure comes from decoding.
  // The two prefixes tell the steps apart: the combined call reports the thumbnail step, the
  // direct resizeCover call its own.
  const std::string src = Put("broken.png", "not a picture");
  lang::error err = GenerateCoverAndThumbnail(lang::Background(), src, Path("c.png"), Path("t.png"));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Error().starts_with("failed to open image for thumbnail: ")) << err.Error();
  err = resizeCover(src, 320, 180);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Error().starts_with("failed to open image for resizing: ")) << err.Error();
}

// One page of 612x792 points, all red.
std::string RedPDF() {
  // Sets the fill colour to red and fills a rectangle as large as the page. These are 26 bytes
  // with the newline, the number that /Length must state.
  const std::string content = "1 0 0 rg 0 0 612 792 re f\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte offset of each object, so it is taken just before
    // the object is appended. The header has 9 bytes, which puts object 1 at offset 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list. The four objects here give a count of 5, which /Size repeats.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, hence the ten padded digits and the space before the
    // newline. Object 1 gives "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST_F(CoverTest, APdfCoverIsItsFirstPage) {
  RUVO_REQUIRE_PEER(std::system("command -v pdftoppm >/dev/null 2>&1") == 0) << "pdftoppm is not installed";
  const std::string src = Put("report.pdf", RedPDF());
  ASSERT_EQ(GenerateCoverAndThumbnail(lang::Background(), src, Path("c.png"), Path("t.png")), nullptr);
  const std::string cover = Slurp(Path("c.png"));
  EXPECT_EQ(*fileproc::ImageSize(cover), (std::pair<int, int>(320, 180)));
  EXPECT_TRUE(AllNear(Pixels(cover), kRed, 12));
  struct stat st{};
  EXPECT_NE(::stat(Path("t.png").c_str(), &st), 0) << "only images get a thumbnail";
}

TEST_F(CoverTest, ABrokenPdfFailsWithTheToolsOutput) {
  RUVO_REQUIRE_PEER(std::system("command -v pdftoppm >/dev/null 2>&1") == 0) << "pdftoppm is not installed";
  const std::string src = Put("broken.pdf", "not a pdf");
  lang::error err = GenerateCoverAndThumbnail(lang::Background(), src, Path("c.png"), "");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Error().starts_with("pdftoppm failed (output: ")) << err.Error();
  EXPECT_NE(err.Error().find("exit status"), std::string::npos) << err.Error();
}

// A fake program first on PATH for the test's lifetime.
class FakeProgram {
 public:
  FakeProgram(const std::string& dir, const std::string& name, const std::string& script) : oldPath_(getenv("PATH")) {
    const std::string path = dir + "/" + name;
    // The stream closes at the end of this statement, so the script is fully written and no longer
    // open for writing when it is started. The directory must already exist, which is why the
    // tests call mkdir first.
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
    ::setenv("PATH", (dir + ":" + oldPath_).c_str(), 1);
  }
  ~FakeProgram() { ::setenv("PATH", oldPath_.c_str(), 1); }

 private:
  std::string oldPath_;
};

class ShortLimits {
 public:
  // Keeps a copy of the whole Limits and lowers just the step and office times, leaving its other
  // settings as they were. The destructor restores the copy, so later tests run with the earlier
  // limits.
  explicit ShortLimits(lang::Duration d) : old_(CurrentLimits()) {
    Limits l = old_;
    l.step = l.office = d;
    SetLimits(l);
  }
  ~ShortLimits() { SetLimits(old_); }

 private:
  Limits old_;
};

TEST_F(CoverTest, AnOfficeRunThatHangsIsEndedWithItsGroup) {
  const std::string bin = Path("bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string pidFile = Path("soffice.pid");
  // The shell and the sleep it waits for: both belong to the group.
  FakeProgram fake(bin, "soffice", "echo $$ > " + pidFile + "\nsleep 1000\n");
  ShortLimits limits(lang::Duration::Milliseconds(300));
  const std::string src = Put("deck.pptx", "PK");
  lang::error err = GenerateCoverAndThumbnail(lang::Background(), src, Path("c.png"), "");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Error().starts_with("soffice conversion failed (output: ")) << err.Error();
  EXPECT_NE(err.Error().find("killed after 300ms"), std::string::npos) << err.Error();
  // The script wrote $$, the process id of its shell. Signal 0 delivers nothing and just probes
  // whether that process exists. A process that has ended but was not waited for would still be
  // found, so the check also requires that it was reaped.
  const pid_t pid = std::stoi(Slurp(pidFile));
  EXPECT_NE(::kill(pid, 0), 0) << "the fake soffice still runs";
}

TEST_F(CoverTest, AnOfficeRunEndsWithTheContext) {
  const std::string bin = Path("bin");
  ::mkdir(bin.c_str(), 0755);
  FakeProgram fake(bin, "soffice", "sleep 1000\n");
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  // The thread holds its own copy of the cancel function and fires while the script is in its
  // 1000-second sleep. Being a jthread, it is joined on leaving the test, also when an ASSERT
  // returns early.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  lang::error err = GenerateCoverAndThumbnail(ctx, Put("a.docx", "PK"), Path("c.png"), "");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Error().starts_with("soffice conversion failed")) << err.Error();
}

TEST_F(CoverTest, EachOfficeRunHasItsOwnProfileAndOutputDirectory) {
  const std::string bin = Path("bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string args = Path("args");
  // Records its arguments and writes no PDF.
  FakeProgram fake(bin, "soffice", "for a in \"$@\"; do echo \"$a\"; done >> " + args + "\n");
  const std::string src = Put("my deck.pptx", "PK");
  // The script exits successfully without producing a PDF, so the call gets past the conversion
  // step and fails on the missing result. The expected path shows that the PDF takes the source's
  // base name, space included.
  lang::error err = GenerateCoverAndThumbnail(lang::Background(), src, Path("c.png"), "");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Error().starts_with("converted PDF not found at ")) << err.Error();
  EXPECT_TRUE(err.Error().ends_with("/my deck.pdf")) << err.Error();
  std::vector<std::string> got;
  std::istringstream lines(Slurp(args));
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // The script prints one argument per line, so a path with a space still counts as one. The seven
  // are the profile setting, the four compared as a group below (indexes 1 to 4), --outdir and its
  // directory.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_TRUE(got[0].starts_with("-env:UserInstallation=file://")) << got[0];
  EXPECT_NE(got[0].find("/ruvo-office-cover-"), std::string::npos) << got[0];
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 5),
            (std::vector<std::string>{"--headless", "--convert-to", "pdf", src}));
  EXPECT_EQ(got[5], "--outdir");
  EXPECT_NE(got[6].find("/ruvo-office-cover-"), std::string::npos) << got[6];
}

// Each case lists fragments that the page must and must not contain. Among the rules shown, a
// repeated heading gets the suffix -1 on its id, a single newline becomes a line break, and raw
// HTML tags are dropped while the text around them stays.
TEST(MarkdownPageTest, RendersGitHubMarkdownSafely) {
  struct Case {
    const char* markdown;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  const Case cases[] = {
      {"# Hello World\n## Hello World", {"<h1 id=\"hello-world\">Hello World</h1>", "<h2 id=\"hello-world-1\">"}, {}},
      {"| a | b |\n|---|---|\n| 1 | 2 |", {"<table>", "<td>1</td>"}, {}},
      {"~~gone~~ www.example.com", {"<del>gone</del>", "<a href=\"http://www.example.com\">"}, {}},
      {"- [x] done", {"type=\"checkbox\""}, {}},
      {"one\ntwo", {"one<br />\ntwo"}, {}},
      {"<script>alert(1)</script>\n\ntext <b>bold</b>", {"text "}, {"<script>", "<b>"}},
  };
  for (const Case& c : cases) {
    auto page = MarkdownPage(c.markdown);
    ASSERT_TRUE(page) << c.markdown;
    EXPECT_TRUE(page->starts_with("<!DOCTYPE html><html><head><meta charset=\"UTF-8\">\n<style>")) << c.markdown;
    EXPECT_TRUE(page->ends_with("</body></html>")) << c.markdown;
    for (const std::string& want : c.has) EXPECT_NE(page->find(want), std::string::npos) << c.markdown << *page;
    for (const std::string& bad : c.hasNot) EXPECT_EQ(page->find(bad), std::string::npos) << c.markdown << *page;
  }
}

}  // namespace
}  // namespace plugins::processors::covers
