/*
 * Checks the order in which type sources are asked, the extension rules and the handling of read
 * errors. The order table runs each case through both the in-memory and the reader entry point,
 * which must agree.
 */
#include <gtest/gtest.h>

#include "framework/lib/httpserver/body.h"
#include "modules/attachment/mime.h"

namespace modules::attachment {
namespace {

// The length is given because the data holds zero bytes; without it the string would end after the
// 8-byte signature.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Control bytes that the sniffer cannot name, so the result depends on the file name alone. The
// explicit length matters here too: the first byte is zero.
const std::string kOpaque("\x00\x01\x02\x03\xfe\xff\x00\x01", 8);
constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

TEST(MimeTest, DetectionOrder) {
  const briskhttp::MIMEHeader typed{{"Content-Type", "text/x-own"}};
  // A header that is present but has no Content-Type must not end the search.
  const briskhttp::MIMEHeader untyped{{"Content-Disposition", "form-data; name=\"files\""}};
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    const briskhttp::MIMEHeader* header;
    const char* want;
  } cases[] = {
      {"the part's type wins", "a.png", kPNG, &typed, "text/x-own"},
      {"png bytes", "picture", kPNG, &untyped, "image/png"},
      {"no header at all", "picture", kPNG, nullptr, "image/png"},
      {"sniffed text wins over the table", "notes.MD", "# plain text\n", nullptr, "text/plain; charset=utf-8"},
      {"table", "x.docx", kOpaque, nullptr, kDocx},
      {"table, upper case", "X.XLSX", kOpaque, nullptr,
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"built-in list", "a.json", kOpaque, nullptr, "application/json"},
      {"system list", "a.docm", kOpaque, nullptr, "application/vnd.ms-word.document.macroEnabled.12"},
      {"unknown extension", "x.zzz", kOpaque, nullptr, "application/octet-stream"},
      {"no extension", "blob", kOpaque, nullptr, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectMimeTypeOfContent(c.file, c.content, c.header), c.want) << c.name;
    // A new reader for each case, since detection consumes it.
    auto body = framework::lib::httpserver::BytesBody(c.content);
    auto viaReader = DetectMimeType(c.file, *body, c.header);
    ASSERT_TRUE(viaReader) << c.name;
    EXPECT_EQ(*viaReader, c.want) << c.name;
  }
}

// Type and icon part ways for "x.zzz": the type is unknown, yet the icon is still "zzz". For
// "trailing." both are empty, because only the dot is left.
TEST(MimeTest, ExtensionsAndIcons) {
  struct Case {
    const char* file;
    const char* type;
    const char* icon;
  } cases[] = {
      {"report.Final.PDF", "application/pdf", "pdf"},
      {"README", "", ""},
      {"dir.d/README", "", ""},
      {"photo.HEIC", "image/heic", "heic"},
      {"a.tar.gz", "application/gzip", "gz"},
      {"trailing.", "", ""},
      {"x.zzz", "", "zzz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetMimeTypeByFileExtension(c.file), c.type) << c.file;
    EXPECT_EQ(FileIcon(c.file), c.icon) << c.file;
  }
}

class FailingReader final : public briskhttp::Reader {
 public:
  // Fails on the first call with no bytes read.
  briskhttp::IOResult Read(std::span<char>) override { return {0, lang::NewError("disk gone")}; }
};

TEST(MimeTest, ReadErrorIsReturned) {
  FailingReader r;
  // The name has an extension, but a read error must come back as an error and not turn into a
  // guess from the name.
  auto got = DetectMimeType("a.txt", r, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()->Error(), "disk gone");
}

}  // namespace
}  // namespace modules::attachment
