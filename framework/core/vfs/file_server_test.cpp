/*
 * Checks the file server by sending requests to its handler and comparing the recorded status,
 * headers and body, and checks the range, type and date helpers by calling them directly. The
 * shared fixture serves a small in-memory table with one fixed modification time, so the expected
 * dates and lengths are known beforehand. Where that table cannot produce a case, a file system
 * that fails on purpose or a real temporary folder stands in for it. Many tests loop over rows of
 * input and expected result, and print the row's key when a check fails.
 */
#include "framework/core/vfs/file_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "framework/core/util/files.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/vfs/file_server_internal.h"
#include "framework/core/vfs/local_file.h"
#include "framework/core/vfs/static_fs.h"
#include "framework/core/vfs/testing/test_table.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::vfs {
namespace {

using httpserver::ResponseRecorder;
using internal::httpRange;

constexpr int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::string httpDate(int64_t unix) {
  std::string out;
  return briskhttp::AppendHTTPDate(out, lang::Time(std::chrono::seconds(unix)));
}

// A file server over a small table; `etag` plays an outer handler that sets
// one, `ctype` one that sets a type.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() : table_(kModTime) {
    table_.File("/ten.txt", "0123456789")
        .File("/index.html", "<p>home</p>")
        .File("/noext", "<html><body>sniffed</body></html>")
        .File("/empty.txt", "")
        .Folder("/docs")
        .File("/docs/index.html", "<p>docs</p>")
        .Folder("/assets");
    // The handler was built from fs_ before this body runs, but it shares the same object, so
    // setting the table here still reaches it. The table stays owned by the fixture; fs_ holds a
    // plain pointer to it.
    fs_->Table = &table_.table();
  }

  // Sends one request to the handler and returns what was recorded. `etag` and `ctype` are put on
  // the reply before the handler runs, as an outer handler would do. An empty `etag` sets no
  // header, while `ctype` is a pointer so that a header present but empty can be told from none at
  // all.
  ResponseRecorder serve(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {}, const std::string& etag = "",
                         const std::string* ctype = nullptr) {
    httpserver::Request r = httpserver::NewRequest(method, target);
    for (const auto& [k, v] : headers) r.Header.Set(k, v);
    ResponseRecorder w;
    if (!etag.empty()) w.Header().Set("Etag", etag);
    if (ctype != nullptr) w.Header().Set("Content-Type", *ctype);
    handler_(w, r);
    return w;
  }

  testing::MemoryTable table_;
  // Declared before handler_, whose initializer uses it; members are built in the order of
  // declaration, so swapping the two would pass an unbuilt pointer.
  std::shared_ptr<StaticFS> fs_ = std::make_shared<StaticFS>();
  httpserver::Handler handler_ = FileServer(fs_);
};

// Ranges are cut to the content. With 10 bytes, "-3" starts at 10 - 3 = 7, "-20" would start below
// zero and becomes the whole 10 bytes, and "5-100" ends at byte 9, which leaves 5 bytes. Blanks
// and empty list elements are skipped, and the order of the header is kept.
TEST(ParseRangeTest, Ranges) {
  struct {
    const char* header;
    int64_t size;
    std::vector<httpRange> want;
  } rows[] = {
      {"", 10, {}},
      {"bytes=0-0", 10, {{0, 1}}},
      {"bytes=-3", 10, {{7, 3}}},
      {"bytes=-20", 10, {{0, 10}}},
      {"bytes=5-100", 10, {{5, 5}}},
      {"bytes=4-", 10, {{4, 6}}},
      {"bytes= 1 - 2 , , 4-", 10, {{1, 2}, {4, 6}}},
      {"bytes=0-5,3-9", 10, {{0, 6}, {3, 7}}},  // overlaps are not merged
      {"bytes=20-,0-1", 10, {{0, 2}}},          // one range beyond the end is dropped
  };
  for (const auto& row : rows) {
    auto got = internal::parseRange(row.header, row.size);
    // Must stop the test on failure, since the next line reads the value of the result.
    ASSERT_TRUE(got) << row.header << ": " << got.error().Error();
    EXPECT_EQ(*got, row.want) << row.header;
  }
}

// Two errors are told apart. A malformed element spoils the whole header, even beside a good one
// as in "0-1,7", and so does a number too large for 64 bits. The overlap error needs a well-formed
// header from which no range is left: for 10 bytes the last offset is 9, so "10-" already lies
// outside.
TEST(ParseRangeTest, Errors) {
  struct {
    const char* header;
    int64_t size;
    const char* want;
  } rows[] = {
      {"items=0-1", 10, "invalid range"},
      {"bytes=5-2", 10, "invalid range"},
      {"bytes=--3", 10, "invalid range"},
      {"bytes=abc", 10, "invalid range"},
      {"bytes=1-x", 10, "invalid range"},
      {"bytes=+1-2", 10, "invalid range"},
      {"bytes=0-1,7", 10, "invalid range"},
      {"bytes=99999999999999999999-", 10, "invalid range"},
      {"bytes=20-", 10, "invalid range: failed to overlap"},
      {"bytes=10-,11-12", 10, "invalid range: failed to overlap"},
      {"bytes=0-", 0, "invalid range: failed to overlap"},
      // No bytes selected: a suffix of zero, or any suffix of an empty file.
      {"bytes=-0", 10, "invalid range: failed to overlap"},
      {"bytes=-5", 0, "invalid range: failed to overlap"},
  };
  for (const auto& row : rows) {
    auto got = internal::parseRange(row.header, row.size);
    ASSERT_FALSE(got) << row.header;
    EXPECT_EQ(got.error().Error(), row.want) << row.header;
  }
}

// The last extension decides, in any letter case: "app.js.map" is JSON and "APP.JS" is a script. A
// dot in a folder's name does not count, so "/dir.d/file" has no type.
TEST(ContentTypeTest, ByExtension) {
  struct {
    const char* name;
    const char* want;
  } rows[] = {
      {"app.js", "text/javascript; charset=utf-8"},  {"worker.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},          {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},                  {"app.js.map", "application/json"},
      {"notes.txt", "text/plain; charset=utf-8"},    {"index.html", "text/html; charset=utf-8"},
      {"APP.JS", "text/javascript; charset=utf-8"},  {"paper.pdf", "application/pdf"},
      {"README", ""},                                {"/dir.d/file", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(internal::typeByExtension(row.name), row.want) << row.name;
}

// The three texts name the same second, so they must parse to one value; the two-digit year 94 has
// to be read as 1994.
TEST(HTTPTimeTest, ThreeForms) {
  const lang::Time want = lang::Time(std::chrono::seconds(784111777));
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto got = internal::parseHTTPTime(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Error();
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_FALSE(internal::parseHTTPTime("yesterday"));
}

// The length of a multipart reply has to be announced before its body is written, so it is
// computed rather than measured. This compares it with the bytes really sent. The rows stay below
// the file's 10 bytes in total (the second asks for 1 + 1 + 4 = 6), because a larger set would be
// answered with the whole file.
TEST_F(FileServerTest, MultipartLengthIsTheBytesSent) {
  const std::string preset = "application/x-test";
  struct {
    const char* range;
    // A type set beforehand moves to the header of each part, since the reply's own Content-Type
    // becomes the multipart one.
    const std::string* ctype;
    std::string partType;
  } rows[] = {
      {"bytes=0-1,4-5", nullptr, "text/plain; charset=utf-8"},
      {"bytes=-1,0-0,3-6", nullptr, "text/plain; charset=utf-8"},
      {"bytes=0-1,4-5", &preset, "application/x-test"},
  };
  for (const auto& row : rows) {
    ResponseRecorder w = serve("GET", "/ten.txt", {{"Range", row.range}}, "", row.ctype);
    ASSERT_EQ(w.Code, 206) << row.range;
    EXPECT_EQ(w.SentHeader.Get("Content-Length"), std::to_string(w.Body.size())) << row.range;
    const std::string_view ct = w.SentHeader.Get("Content-Type");
    ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
    const std::string boundary(ct.substr(ct.find('=') + 1));
    EXPECT_EQ(boundary.size(), 60u);
    // The first delimiter opens the body without a line break before it, while the closing one
    // follows a line break that ends the last part and carries two more dashes. A computed length
    // has to count these bytes too.
    EXPECT_TRUE(w.Body.starts_with("--" + boundary + "\r\n")) << w.Body;
    EXPECT_TRUE(w.Body.ends_with("\r\n--" + boundary + "--\r\n")) << w.Body;
    EXPECT_NE(w.Body.find("Content-Type: " + row.partType + "\r\n"), std::string::npos) << w.Body;

    // HEAD must announce the length GET would send. Only the lengths are compared, so the two
    // replies need not share a boundary as long as its size stays the same.
    ResponseRecorder head = serve("HEAD", "/ten.txt", {{"Range", row.range}}, "", row.ctype);
    EXPECT_EQ(head.Code, 206);
    EXPECT_EQ(head.SentHeader.Get("Content-Length"), w.SentHeader.Get("Content-Length"));
    EXPECT_EQ(head.Body, "");
  }
  // The open range "8-" is reported with its real end, 8-9/10. The text searched for runs on
  // through the blank line into the data, which pins the order of the part headers as well.
  ResponseRecorder w = serve("GET", "/ten.txt", {{"Range", "bytes=0-1,8-"}});
  EXPECT_NE(w.Body.find("Content-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n"),
            std::string::npos)
      << w.Body;
  EXPECT_NE(w.Body.find("Content-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89\r\n"),
            std::string::npos)
      << w.Body;
}

// Each row adds request headers, and sometimes an entity tag on the reply, to a request for the
// same file. The "beats" rows show precedence: an equal If-Modified-Since alone gives 304, but
// beside an If-None-Match that does not match it is ignored and the reply is 200. Likewise a
// matching If-Match overrides an If-Unmodified-Since that alone gives 412.
TEST_F(FileServerTest, ConditionalRequests) {
  const std::string mod = httpDate(kModTime);
  // One second is the smallest step an HTTP date can express, so this and `mod` test both sides of
  // the comparison: the equal date gives 304 for If-Modified-Since and the earlier one 200, while
  // for If-Unmodified-Since the earlier one gives 412.
  const std::string earlier = httpDate(kModTime - 1);
  struct {
    const char* name;
    std::string method;
    std::map<std::string, std::string> headers;
    // The tag already on the reply; empty means none, so a listed tag has nothing to match:
    // If-Match then fails with 412 and If-None-Match lets the file through.
    std::string etag;
    int want;
    std::string body;
  } rows[] = {
      {"none", "GET", {}, "", 200, "0123456789"},
      {"ims equal", "GET", {{"If-Modified-Since", mod}}, "", 304, ""},
      {"ims later", "GET", {{"If-Modified-Since", httpDate(kModTime + 60)}}, "", 304, ""},
      {"ims earlier", "GET", {{"If-Modified-Since", earlier}}, "", 200, "0123456789"},
      {"ims rfc850", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, "", 304, ""},
      {"ims asctime", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, "", 304, ""},
      {"ims unparsable", "GET", {{"If-Modified-Since", "soon"}}, "", 200, "0123456789"},
      {"ims on post", "POST", {{"If-Modified-Since", mod}}, "", 200, "0123456789"},
      {"ius earlier", "GET", {{"If-Unmodified-Since", earlier}}, "", 412, ""},
      {"ius equal", "GET", {{"If-Unmodified-Since", mod}}, "", 200, "0123456789"},
      {"inm star get", "GET", {{"If-None-Match", "*"}}, "", 304, ""},
      {"inm star head", "HEAD", {{"If-None-Match", "*"}}, "", 304, ""},
      {"inm star put", "PUT", {{"If-None-Match", "*"}}, "", 412, ""},
      {"inm without etag", "GET", {{"If-None-Match", "\"v1\""}}, "", 200, "0123456789"},
      {"inm empty element", "GET", {{"If-None-Match", "\"x\", , \"v1\""}}, "\"v1\"", 304, ""},
      {"inm weak", "GET", {{"If-None-Match", "W/\"v1\""}}, "\"v1\"", 304, ""},
      {"inm other", "GET", {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200, "0123456789"},
      {"inm beats ims", "GET", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", mod}}, "\"v1\"", 200,
       "0123456789"},
      {"im any tag", "GET", {{"If-Match", "\"abc\""}}, "", 412, ""},
      {"im star", "GET", {{"If-Match", "*"}}, "", 200, "0123456789"},
      {"im strong", "GET", {{"If-Match", "\"x\", , \"v1\""}}, "\"v1\"", 200, "0123456789"},
      {"im weak never strong", "GET", {{"If-Match", "W/\"v1\""}}, "W/\"v1\"", 412, ""},
      {"im beats ius", "GET", {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", earlier}}, "\"v1\"", 200,
       "0123456789"},
      {"im bad tag", "GET", {{"If-Match", "\"a b\""}}, "\"a b\"", 412, ""},
      {"if-range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, "\"v1\"", 206, "01"},
      {"if-range other tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}}, "\"v1\"", 200, "0123456789"},
      {"if-range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", mod}}, "", 206, "01"},
      {"if-range old date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, "", 200, "0123456789"},
  };
  for (const auto& row : rows) {
    ResponseRecorder w = serve(row.method, "/ten.txt", row.headers, row.etag);
    EXPECT_EQ(w.Code, row.want) << row.name;
    EXPECT_EQ(w.Body, row.method == "HEAD" ? "" : row.body) << row.name;
    if (row.want == 304) {
      // Both headers describe a body, and a 304 has none.
      EXPECT_FALSE(w.SentHeader.Has("Content-Type")) << row.name;
      EXPECT_FALSE(w.SentHeader.Has("Content-Length")) << row.name;
      // With an entity tag the date is not repeated.
      EXPECT_EQ(w.SentHeader.Has("Last-Modified"), row.etag.empty()) << row.name;
    }
  }
}

TEST_F(FileServerTest, TypesAndLengths) {
  ResponseRecorder sniffed = serve("GET", "/noext");
  EXPECT_EQ(sniffed.SentHeader.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffed.Body, "<html><body>sniffed</body></html>");  // rewound after sniffing

  const std::string empty;
  // An empty type set beforehand counts as set: it is neither replaced by the extension's type nor
  // sniffed.
  ResponseRecorder kept = serve("GET", "/ten.txt", {}, "", &empty);
  EXPECT_TRUE(kept.SentHeader.Has("Content-Type"));
  EXPECT_EQ(kept.SentHeader.Get("Content-Type"), "");

  // Built by hand because serve() has no way to preset a Content-Encoding.
  httpserver::Request r = httpserver::NewRequest("GET", "/ten.txt");
  ResponseRecorder encoded;
  encoded.Header().Set("Content-Encoding", "gzip");
  handler_(encoded, r);
  // With an encoding set, the file's size is no longer taken as the length of the reply, so none
  // is announced.
  EXPECT_FALSE(encoded.SentHeader.Has("Content-Length"));
  EXPECT_EQ(encoded.SentHeader.Get("Accept-Ranges"), "bytes");

  ResponseRecorder plain = serve("GET", "/ten.txt");
  EXPECT_EQ(plain.SentHeader.Get("Content-Length"), "10");
  EXPECT_EQ(plain.SentHeader.Get("Last-Modified"), httpDate(kModTime));
  ResponseRecorder head = serve("HEAD", "/ten.txt");
  EXPECT_EQ(head.Body, "");
  for (const char* name : {"Content-Length", "Content-Type", "Last-Modified", "Accept-Ranges"}) {
    EXPECT_EQ(head.SentHeader.Get(name), plain.SentHeader.Get(name)) << name;
  }
  // An empty file has no byte 0, so even "0-" cannot be satisfied; the 416 reply names the size,
  // 0, in place of a range.
  ResponseRecorder none = serve("GET", "/empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(none.Code, 416);
  EXPECT_EQ(none.SentHeader.Get("Content-Range"), "bytes */0");
}

// A file system whose opens and files fail as told.
class failingFS final : public FileSystem {
 public:
  // Opens and reports its Stat normally, so the failure comes later: for a file at Seek, for a
  // folder at Readdir. That leads the handler to its two different 500 replies.
  struct failingFile final : File {
    bool dir = false;
    briskhttp::IOResult Read(std::span<char>) override { return {0, briskhttp::ErrEOF()}; }
    lang::Result<int64_t> Seek(int64_t, Whence) override { return lang::Fail(lang::NewError("seek broke")); }
    lang::error Close() override { return nullptr; }
    lang::Result<FileInfos> Readdir(int) override { return lang::Fail(lang::NewError("readdir broke")); }
    lang::Result<std::shared_ptr<const FileInfo>> Stat() override {
      auto t = std::make_shared<testing::MemoryTable>();
      t->File("/f", "x").Folder("/d");
      const VFile& e = t->table().at(dir ? "/d" : "/f");
      // Shares ownership of the table while pointing at one entry inside it, so the entry outlives
      // this call for as long as the caller holds the pointer.
      return std::shared_ptr<const FileInfo>(t, &e);
    }
  };
  lang::Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    // EACCES is expected to come out as 403, whereas EIO is neither a refusal nor a missing file
    // and has to end as 500.
    if (name == "/refused") return lang::Fail(util::PathError("open", "x", EACCES));
    if (name == "/broken") return lang::Fail(util::PathError("open", "x", EIO));
    auto f = std::make_unique<failingFile>();
    f->dir = name == "/dir";
    if (name == "/dir" || name == "/file") return std::unique_ptr<File>(std::move(f));
    // Also answers the lookup of "/dir/index.html", which makes the handler go on to list the
    // folder and so reach the failing Readdir.
    return lang::Fail(util::ErrNotExist());
  }
};

// The replies carry fixed texts: "seek broke" and "readdir broke" from the file system must not
// show up in the body.
TEST(FileServerErrorsTest, Replies) {
  httpserver::Handler h = FileServer(std::make_shared<failingFS>());
  struct {
    const char* target;
    int want;
    std::string body;
  } rows[] = {
      {"/refused", 403, "403 Forbidden\n"},
      {"/broken", 500, "500 Internal Server Error\n"},
      {"/dir/", 500, "Error reading directory\n"},
      {"/file", 500, "seeker can't seek\n"},
      {"/missing", 404, std::string(internal::notFoundBanner()) + "\n"},
  };
  for (const auto& row : rows) {
    httpserver::Request r = httpserver::NewRequest("GET", row.target);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code, row.want) << row.target;
    EXPECT_EQ(w.Body, row.body) << row.target;
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8") << row.target;
    EXPECT_EQ(w.SentHeader.Get("X-Content-Type-Options"), "nosniff") << row.target;
  }
  // Two empty lines, five lines of art twice, two empty lines and the footer.
  const std::string banner(internal::notFoundBanner());
  EXPECT_TRUE(banner.starts_with("\n\n")) << banner;
  // Line breaks only: 2 + 10 + 2 = 14. The footer has none of its own, which the next check
  // confirms by finding text after the last one; the expected 404 body above adds the final break.
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 2 + 10 + 2);
  EXPECT_NE(banner.substr(banner.rfind('\n') + 1), "");
}

// Uses real files with awkward names. "?" and "#" would start a query or fragment in a link, so
// they are escaped there but shown plainly in the text. "x:y" gets "./" in front, or "x:" would
// read as a URL scheme. The folder sorts among the files and gains a "/".
TEST(FileServerListingTest, NamesAreSortedEscapedAndLinked) {
  util::testing::TempDir dir("ruvo_vfs_list");
  for (const char* name : {"b.txt", "a?b", "c#d", "x:y", "<i>.txt"}) util::testing::WriteFile(dir.Path(name), "");
  std::filesystem::create_directory(dir.Path("q?x"));
  httpserver::Handler h = FileServer(std::make_shared<Dir>(dir.path()));
  httpserver::Request r = httpserver::NewRequest("GET", "/");
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Body,
            "<pre>\n"
            "<a href=\"%3Ci%3E.txt\">&lt;i&gt;.txt</a>\n"
            "<a href=\"a%3Fb\">a?b</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"c%23d\">c#d</a>\n"
            "<a href=\"q%3Fx/\">q?x/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
  // The folder's redirect keeps "?" part of its name.
  httpserver::Request q = httpserver::NewRequest("GET", "/q%3Fx?page=2");
  ResponseRecorder redirect;
  h(redirect, q);
  EXPECT_EQ(redirect.Code, 301);
  // The name's own "?" stays as %3F, and the request's query follows the added "/"; a bare "?"
  // would cut the name short.
  EXPECT_EQ(redirect.SentHeader.Get("Location"), "q%3Fx/?page=2");
}

}  // namespace
}  // namespace framework::core::vfs
