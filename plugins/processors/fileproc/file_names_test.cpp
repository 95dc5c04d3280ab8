/*
 * Checks the file name helpers with tables of input and expected output, one table for each test.
 * The cases lean on mixed separators, upper-case extensions, and names that are empty or made of
 * dots, and the input is streamed so that a failure shows which row broke.
 */
#include "plugins/processors/fileproc/file_names.h"

#include <gtest/gtest.h>

namespace plugins::processors::fileproc {
namespace {

// The rows with "dir.pdf" in a directory show that only the last element counts, with either
// separator. IsImage is checked on the same rows, so it must agree with the class.
TEST(ContentTypeFromURLTest, ClassesByExtension) {
  struct {
    std::string url, want;
  } cases[] = {
      {"https://bucket.s3.local/docs/Report.PDF", "pdf"},
      {"/data/notes/readme.md", "markdown"},
      {"/data/pics/photo.JFIF", "image"},
      {"/data/pics/scan.tiff", "image"},
      {"/data/pics/pic.webp", "image"},
      {"/data/letters/letter.docx", "docx"},
      {"/data/talks/deck.pptm", "pptx"},
      {"/data/sheets/table.XLS", "xlsx"},
      {"/data/archive.tar.gz", ""},
      {"/data/no_extension", ""},
      {"/data/dir.pdf/file", ""},
      {"C:\\share\\dir.pdf\\file", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentTypeFromURL(c.url), c.want) << c.url;
    EXPECT_EQ(IsImage(c.url), c.want == "image") << c.url;
  }
}

// The "\t" in `chars` is a real tab, so the result holds a backslash followed by the tab itself.
TEST(EscapeTest, BackslashesTheGivenCharacters) {
  struct {
    std::string text, chars, want;
  } cases[] = {
      {"a\\b]c", "]\t", "a\\\\b\\]c"},
      {"tab\there", "]\t", "tab\\\there"},
      {"<&>", "]\t", "<&>"},
      {"", "]", ""},
      {"\\", "", "\\\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.text, c.chars), c.want) << c.text;
}

// The NUL row passes its length of 9; without it the string would end at "na".
TEST(SafeBaseNameTest, NeverLeavesTheDirectory) {
  struct {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"https://host/a/b/report.pdf", "report.pdf"},
      {"/data/docs/", "docs"},
      {"..\\..\\windows\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"..", "file"},
      {".", "file"},
      {"a/..", "file"},
      {"", "file"},
      {"///", "file"},
      {std::string("na\0me.png", 9), "name.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeBaseName(c.name), c.want) << c.name;
}

// An id that stands in for the name is reduced the same way, so it cannot bring directories along.
TEST(AttachmentFileNameTest, TheNamesLastElementElseTheIdentifier) {
  struct {
    std::string name, id, want;
  } cases[] = {
      {"report.pdf", "att-1", "report.pdf"},
      {"docs/2024/report.pdf", "att-1", "report.pdf"},
      {"C:\\Users\\me\\notes.txt", "att-1", "notes.txt"},
      {"", "att-1", "att-1"},
      {".", "att-1", "att-1"},
      {"dir/./", "att-1", "att-1"},
      {"/", "att-1", "att-1"},
      {"..", "att-1", "file"},
      {"", "../../etc/passwd", "passwd"},
      {"", "..", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttachmentFileName(c.name, c.id), c.want) << c.name << " / " << c.id;
  }
}

}  // namespace
}  // namespace plugins::processors::fileproc
