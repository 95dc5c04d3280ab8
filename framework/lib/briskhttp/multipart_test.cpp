/*
 * Exercises multipart forms from both ends: sample forms are serialised, wrapped in an HTTP
 * request and parsed back, once fully in memory and once from a body stream that spills its file
 * to disk. Further tests cover error texts, a gzipped body, the boundary rules and the parsing of
 * disposition parameters. Small helpers build the form, its bytes and the request around them, all
 * with one shared boundary, so that what is written and what the header announces agree.
 */
#include "framework/lib/briskhttp/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/briskhttp/request.h"

namespace framework::lib::briskhttp {
namespace {

constexpr std::string_view kBoundary = "----briskhttpTestBoundary7MA4YWxk";

std::string RandomBytes(size_t n) {
  // The seed is fixed, so each run tests the same bytes.
  std::mt19937 rng(3);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  // Make sure delimiter-like bytes occur inside the file.
  s.replace(n / 2, 4, "\r\n--");
  return s;
}

MultipartFormData SampleForm(const std::string& file) {
  MultipartFormData f;
  f.Value["title"].push_back("two values");
  f.Value["tags"].push_back("a \"quoted\" tag");
  MultipartFileHeader fh;
  fh.Filename = "big.bin";
  fh.Header.emplace_back("Content-Disposition", "form-data; name=\"upload\"; filename=\"big.bin\"");
  fh.Header.emplace_back("Content-Type", "application/octet-stream");
  // Filling content and leaving tmpfile empty makes this a file held in memory, the state that
  // Open() serves without touching the disk.
  fh.content = file;
  fh.Size = static_cast<int64_t>(file.size());
  f.File["upload"].push_back(std::move(fh));
  return f;
}

std::string Serialise(const MultipartFormData& f) {
  std::string out;
  byteSliceWriter w(&out);
  // An lang::error converts to true when it holds a failure, so EXPECT_FALSE means success here
  // and in the tests below.
  EXPECT_FALSE(WriteMultipartForm(w, f, kBoundary));
  return out;
}

// Content-Length is computed from the body, because the request reader relies on it to know where
// the body ends.
std::string RequestWire(const std::string& body) {
  return "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ReadAll(const MultipartFileHeader& fh) {
  auto r = fh.Open();
  EXPECT_TRUE(r.has_value());
  std::string out;
  // The writer appends to out through the pointer, so out must outlive it.
  byteSliceWriter w(&out);
  copyZeroAlloc(w, **r);
  (*r)->Close();
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Follows one form through the whole cycle: serialised, read as a request, parsed, and written
// again with identical bytes.
TEST(Multipart, FiveMegabyteFileRoundTripsInMemory) {
  const std::string file = RandomBytes(5 * 1024 * 1024);
  const std::string body = Serialise(SampleForm(file));
  const std::string wire = RequestWire(body);
  byteSliceReader src(wire);
  BufferedReader br(&src);
  Request req;
  ASSERT_FALSE(req.Read(br));
  auto form = req.MultipartForm();
  ASSERT_TRUE(form.has_value()) << form.error().Error();
  EXPECT_EQ((*form)->Value["title"], std::vector<std::string>{"two values"});
  EXPECT_EQ((*form)->Value["tags"], std::vector<std::string>{"a \"quoted\" tag"});
  ASSERT_EQ((*form)->File["upload"].size(), 1u);
  const MultipartFileHeader& fh = (*form)->File["upload"][0];
  EXPECT_EQ(fh.Filename, "big.bin");
  EXPECT_EQ(fh.Size, static_cast<int64_t>(file.size()));
  EXPECT_TRUE(fh.tmpfile.empty()) << "16 MiB in-memory limit when read with the header";
  // Comparing every byte also shows that the delimiter-like bytes in the middle did not cut the
  // file short.
  EXPECT_EQ(ReadAll(fh), file);
  EXPECT_EQ(mimeHeaderGet(fh.Header, "Content-Type"), "application/octet-stream");

  // Only a form: Body and Write serialise it again.
  EXPECT_EQ(req.Body(), body);
  std::string out;
  byteSliceWriter sink(&out);
  BufferedWriter bw(&sink);
  ASSERT_FALSE(req.Write(bw));
  bw.Flush();
  // The request line and headers come first in out, so only its tail can be compared with body.
  EXPECT_TRUE(out.ends_with(body));
  // SetBody removes the form.
  req.SetBody("plain");
  EXPECT_EQ(req.Body(), "plain");
}

// The same form as above, but the header is read alone and the body is left as a stream, which
// takes the path that writes large files to disk.
TEST(Multipart, StreamPathSpillsTheFileAndResetRemovesIt) {
  const std::string file = RandomBytes(5 * 1024 * 1024);
  const std::string body = Serialise(SampleForm(file));
  const std::string wire = RequestWire(body);
  byteSliceReader src(wire);
  BufferedReader br(&src);
  Request req;
  ASSERT_FALSE(req.Header.Read(br));
  // The 5 MiB file makes the body larger than the 4 MiB passed here, and the next check requires
  // that it was left as a stream.
  ASSERT_FALSE(req.ContinueReadBodyStream(br, 4 * 1024 * 1024, false));
  ASSERT_TRUE(req.IsBodyStream());
  auto form = req.MultipartForm();
  ASSERT_TRUE(form.has_value()) << form.error().Error();
  EXPECT_EQ((*form)->Value["title"][0], "two values");
  const MultipartFileHeader& fh = (*form)->File["upload"][0];
  ASSERT_FALSE(fh.tmpfile.empty()) << "over the 8192-byte limit the part goes to a file";
  // Copied because Reset() removes the form, after which fh must not be used.
  const std::string tmp = fh.tmpfile;
  EXPECT_TRUE(Exists(tmp));
  EXPECT_EQ(fh.Size, static_cast<int64_t>(file.size()));
  EXPECT_EQ(ReadAll(fh), file);
  req.Reset();
  EXPECT_FALSE(Exists(tmp)) << "reset removes the temporary file";
}

// All rows send the same plain body, so only the content type and encoding decide which error
// comes first. The last row passes both checks and fails because no closing boundary follows the
// value.
TEST(Multipart, Errors) {
  struct {
    const char* name;
    const char* contentType;
    const char* encoding;
    std::string want;
  } rows[] = {
      {"no boundary", "text/plain", "", "request has no multipart/form-data Content-Type"},
      {"br", "multipart/form-data; boundary=xyz", "br", "unsupported Content-Encoding: \"br\""},
      {"damaged gzip", "multipart/form-data; boundary=xyz", "gzip", "cannot gunzip request body: gzip: invalid header"},
      {"truncated", "multipart/form-data; boundary=xyz", "",
       "cannot read multipart/form-data body: multipart: NextPart: EOF"},
  };
  for (const auto& row : rows) {
    Request req;
    req.Header.SetContentType(row.contentType);
    // An empty encoding leaves the header unset instead of setting it to an empty value.
    if (*row.encoding) req.Header.Set("Content-Encoding", row.encoding);
    // This plain text is also what makes the gzip row fail, as it does not begin with a gzip
    // header.
    req.SetBody("--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without end");
    auto form = req.MultipartForm();
    ASSERT_FALSE(form.has_value()) << row.name;
    EXPECT_EQ(form.error().Error(), row.want) << row.name;
  }
  // A size of 0 is refused for its own sake, and the message repeats the number given.
  byteSliceReader empty("");
  EXPECT_EQ(readMultipartForm(empty, "x", 0, 10).error().Error(), "form size must be greater than 0. Given 0");
}

// The form is compressed after serialising, so its boundary can be found only once MultipartForm()
// has unpacked the body.
TEST(Multipart, GzippedBody) {
  MultipartFormData f;
  f.Value["k"].push_back("v");
  const std::string body = Serialise(f);
  std::string gz;
  AppendGzipBytesLevel(gz, body, 6);
  Request req;
  req.Header.SetContentType("multipart/form-data; boundary=" + std::string(kBoundary));
  req.Header.Set("Content-Encoding", "gzip");
  req.SetBody(gz);
  auto form = req.MultipartForm();
  ASSERT_TRUE(form.has_value()) << form.error().Error();
  EXPECT_EQ((*form)->Value["k"][0], "v");
}

// The rows sit on the edges of the rules: 0 and 71 characters fall outside the range of 1 to 70, a
// space fails at the end, and spaces and brackets pass elsewhere.
TEST(Multipart, WriterChecksTheBoundary) {
  struct {
    std::string boundary;
    std::string want;
  } rows[] = {{"", "mime: invalid boundary length"},
              {std::string(71, 'a'), "mime: invalid boundary length"},
              {"bad\"char", "mime: invalid boundary character"},
              {"ends with space ", "mime: invalid boundary character"},
              {"ok (boundary) 1", ""}};
  for (const auto& row : rows) {
    std::string out;
    byteSliceWriter w(&out);
    MultipartWriter mw(&w);
    lang::error err = mw.SetBoundary(row.boundary);
    // A null error is mapped to "", which lets the accepted boundary share the table with the
    // refused ones.
    EXPECT_EQ(err ? err.Error() : "", row.want) << row.boundary;
  }
  MultipartFormData f;
  std::string out;
  byteSliceWriter w(&out);
  // An empty form is enough here, since the boundary is refused whatever the form holds. The
  // expected text shows it quoted, with its own quote escaped.
  EXPECT_EQ(WriteMultipartForm(w, f, "bad\"b").Error(), "cannot use form boundary \"bad\\\"b\": mime: invalid boundary character");
  // An empty boundary counts as a programming error and is thrown as a panic, not returned like
  // the invalid one above.
  EXPECT_THROW(WriteMultipartForm(w, f, ""), lang::Panic);
}

TEST(Multipart, MediaParams) {
  // Unescaped, the input is Form-Data; name="a \"b\""; filename=c.txt. The type is lower-cased,
  // the escaped quotes stay inside the first value without their backslashes, and the second value
  // is read without quotes.
  mediaParams p = parseMediaParams("Form-Data; name=\"a \\\"b\\\"\"; filename=c.txt");
  EXPECT_EQ(p.type, "form-data");
  EXPECT_EQ(p.get("name"), "a \"b\"");
  EXPECT_EQ(p.get("filename"), "c.txt");
}

}  // namespace
}  // namespace framework::lib::briskhttp
