/*
 * Runs requests through the static file handler of FS without a network connection. Tests write
 * files below a temporary root, set fields of an FS, take a handler from NewRequestHandler and
 * call it through serveWith, which gathers status, headers and the drained body into an answer.
 * Cache tests also reach the internal handler through FSTestPeer, and those about expiry advance a
 * FakeClock instead of waiting. The FS has to outlive the pointer the peer returns, as it keeps
 * the ownership.
 */
#include "framework/lib/briskhttp/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/clock.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/fs_handler.h"
#include "framework/lib/briskhttp/request_ctx.h"

namespace framework::lib::briskhttp {

// Stands outside the unnamed namespace, so that a declaration elsewhere can name this class.
class FSTestPeer {
 public:
  static internal::fsHandler* handler(FS& fs) {
    // Called first so that h_ is set when it is read. The tests call NewRequestHandler again
    // afterwards and rely on both calls sharing one internal handler.
    fs.NewRequestHandler();
    return fs.h_.get();
  }
};

namespace {

namespace stdfs = std::filesystem;

// What one request through a handler answered (the body stream drained).
struct answer {
  int64_t status = 0;
  std::string body;
  std::string contentType;
  std::string contentEncoding;
  std::string location;
  std::string contentRange;
  std::string lastModified;
  std::string acceptRanges;
  int64_t contentLength = 0;
  bool skipBody = false;
};

// An empty header field means that the header is not sent at all, not that it is sent empty.
struct requestOpts {
  std::string method = "GET";
  std::string acceptEncoding;
  std::string range;
  std::string ifModifiedSince;
};

// Builds a new request and context for each call, so nothing but the handler's own state carries
// over between requests. Results are copied into strings because the context ends with this
// function.
answer serveWith(const RequestHandler& h, std::string_view uri, const requestOpts& o = {}) {
  Request req;
  req.SetRequestURI(uri);
  req.Header.SetMethod(o.method);
  req.Header.SetHost("example.org");
  if (!o.acceptEncoding.empty()) req.Header.Set("Accept-Encoding", o.acceptEncoding);
  if (!o.range.empty()) req.Header.Set("Range", o.range);
  if (!o.ifModifiedSince.empty()) req.Header.Set("If-Modified-Since", o.ifModifiedSince);
  RequestCtx ctx;
  ctx.Init(req, nullptr, nullptr);
  h(&ctx);
  answer a;
  Response& resp = ctx.Response;
  a.status = resp.StatusCode();
  a.contentType = std::string(resp.Header.ContentType());
  a.contentEncoding = std::string(resp.Header.ContentEncoding());
  a.location = std::string(resp.Header.Peek("Location"));
  a.contentRange = std::string(resp.Header.Peek("Content-Range"));
  a.lastModified = std::string(resp.Header.Peek("Last-Modified"));
  a.acceptRanges = std::string(resp.Header.Peek("Accept-Ranges"));
  // Taken before Body() drains the stream, so it shows the length the handler announced.
  a.contentLength = resp.Header.ContentLength();
  a.skipBody = resp.SkipBody;
  a.body = std::string(resp.Body());
  return a;
}

// Uses EXPECT rather than ASSERT, since a fatal assertion can only return from a void function. On
// bad input the test goes on with whatever was unpacked.
std::string gunzip(std::string_view z) {
  std::string out;
  lang::error err = AppendGunzipBytes(out, z);
  EXPECT_FALSE(err) << err.Error();
  return out;
}

// Numbered lines compress well yet differ from each other, so a slice taken at a wrong offset does
// not match by chance. The last line is cut to reach exactly n bytes.
std::string textOf(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a compressible text\n";
  s.resize(n);
  return s;
}

// The fixed seed gives the same bytes in every run, and random bytes leave a compressor nothing to
// gain.
std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class FSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path root_ would be "/root", so the test must stop before it creates or writes
    // anything there.
    ASSERT_FALSE(dir_.path().empty());
    stdfs::create_directories(root_);
  }

  // Creates missing parent directories. An existing file is truncated and rewritten in place, so
  // it stays the same file for whoever holds it open.
  void write(const std::string& rel, std::string_view data) {
    const stdfs::path p = stdfs::path(root_) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  bool exists(const std::string& path) { return stdfs::exists(path); }
  // Sets access and modification time alike, splitting nanoseconds into whole seconds and a rest:
  // 1700000000.5 s becomes 1700000000 and 500000000. Times before 1970 would give a negative rest
  // and are not supported.
  static void setMtime(const std::string& path, lang::Time t) {
    struct timespec ts[2];
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }

  // The order of these three matters: members are initialised as declared, and each path is built
  // from the one before.
  framework::core::util::testing::TempDir dir_{"briskhttp_fs"};
  const std::string base_ = dir_.path();
  const std::string root_ = base_ + "/root";
};

// The noext content starts with the PNG signature, which is all the handler has to find the type
// by.
TEST_F(FSTest, ServesFileWithTypeLengthAndDate) {
  write("a.txt", "hello");
  write("noext", "\x89PNG\r\n\x1A\n....");
  FS fs;
  fs.Root = root_;
  RequestHandler h = fs.NewRequestHandler();

  answer a = serveWith(h, "/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(a.contentLength, 5);
  EXPECT_EQ(a.acceptRanges, "") << "byte ranges are off";
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/a.txt").c_str(), &st), 0);
  std::string date;
  // HTTP dates carry whole seconds, so the expected date is built from tv_sec alone.
  AppendHTTPDate(date, lang::Time(std::chrono::seconds(st.st_mtim.tv_sec)));
  EXPECT_EQ(a.lastModified, date);

  // A name without an extension is typed by its first bytes.
  EXPECT_EQ(serveWith(h, "/noext").contentType, "image/png");
}

// The first round has to open a handle, and later rounds can take the one its reader gave back. A
// handle returned without a rewind would make the second body come out empty.
TEST_F(FSTest, BigFileServedWholeByReusedReaders) {
  const std::string big = randomBytes(100000);
  write("big.bin", big);
  FS fs;
  fs.Root = root_;
  RequestHandler h = fs.NewRequestHandler();
  for (int i = 0; i < 3; ++i) {
    answer a = serveWith(h, "/big.bin");
    EXPECT_EQ(a.status, 200) << "round " << i;
    EXPECT_EQ(a.body.size(), big.size()) << "round " << i;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 binary bytes.
    EXPECT_TRUE(a.body == big) << "round " << i;
  }
}

// The host in the redirect target comes from the Host header that serveWith sets. The %00 in the
// last path is decoded before the check, so an escaped zero byte is refused as well.
TEST_F(FSTest, AnswersForPathsThatAreNotPlainFiles) {
  write("docs/index.html", "<p>index</p>");
  write("empty/x.txt", "x");
  FS fs;
  fs.Root = root_;
  fs.IndexNames = {"index.html"};
  RequestHandler h = fs.NewRequestHandler();
  struct {
    std::string_view name, uri;
    int64_t status;
    std::string_view body;
    std::string_view location;
  } rows[] = {
      {"directory without slash redirects", "/docs", 302, "", "http://example.org/docs/"},
      {"directory with slash serves its index", "/docs/", 200, "<p>index</p>", ""},
      {"no index, listings off", "/empty/", 403, "Directory index is forbidden", ""},
      {"missing file", "/nope.txt", 404, "Cannot open requested path", ""},
      {"zero byte", "/a%00b", 400, "Are you a hacker?", ""},
  };
  for (const auto& row : rows) {
    answer a = serveWith(h, row.uri);
    EXPECT_EQ(a.status, row.status) << row.name;
    // The table leaves the body of a redirect open; only its status and Location are compared.
    if (row.status != 302) {
      EXPECT_EQ(a.body, row.body) << row.name;
    }
    EXPECT_EQ(a.location, row.location) << row.name;
  }
}

// The status must already be 404 when the callback runs, and setting a body there must not change
// it back to 200.
TEST_F(FSTest, PathNotFoundHandlerGetsStatus404) {
  FS fs;
  fs.Root = root_;
  int64_t seen = 0;
  fs.PathNotFound = [&](RequestCtx* ctx) {
    seen = ctx->Response.StatusCode();
    ctx->SetBodyString("custom");
  };
  answer a = serveWith(fs.NewRequestHandler(), "/missing");
  EXPECT_EQ(seen, 404);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "custom");
}

// The two compressed names are written by hand with dummy content, so they are hidden for their
// suffix alone. Names sort as a.txt, b.txt, sub.
TEST_F(FSTest, ListingIsSortedAndHidesCompressedCopies) {
  write("list/b.txt", "bbb");
  write("list/a.txt", "a");
  write("list/a.txt.briskhttp.gz", "zz");
  write("list/a.txt.briskhttp.br", "zz");
  write("list/sub/x", "x");
  FS fs;
  fs.Root = root_;
  fs.GenerateIndexPages = true;
  answer a = serveWith(fs.NewRequestHandler(), "/list/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
  const std::string& p = a.body;
  EXPECT_TRUE(p.starts_with("<html><head><title>/list/</title>")) << p;
  EXPECT_NE(p.find("<h1>/list/</h1><ul><li><a href=\"/\" class=\"dir\">..</a></li>"), std::string::npos) << p;
  const size_t ia = p.find("<li><a href=\"/list/a.txt\" class=\"file\">a.txt</a>, file, 1 bytes, last modified ");
  const size_t ib = p.find("<li><a href=\"/list/b.txt\" class=\"file\">b.txt</a>, file, 3 bytes, last modified ");
  const size_t isub = p.find("<li><a href=\"/list/sub\" class=\"dir\">sub</a>, dir, last modified ");
  // All three positions must be found before they are compared: npos is the largest size_t, so a
  // missing entry would pass as the last one.
  ASSERT_NE(ia, std::string::npos) << p;
  ASSERT_NE(ib, std::string::npos) << p;
  ASSERT_NE(isub, std::string::npos) << p;
  EXPECT_LT(ia, ib);
  EXPECT_LT(ib, isub);
  EXPECT_EQ(p.find("briskhttp.gz"), std::string::npos) << p;
  EXPECT_EQ(p.find("briskhttp.br"), std::string::npos) << p;
  // The modification times differ from run to run, so only the zone at the end of an entry is
  // checked.
  EXPECT_NE(p.find(" +0000 UTC</li>"), std::string::npos) << p;
  EXPECT_TRUE(p.ends_with("</ul></body></html>")) << p;
}

// The name holds the five characters that matter in HTML text and attributes. The second check
// covers the whole page, so an unescaped name in the link target fails too.
TEST_F(FSTest, ListingEscapesNames) {
  write("esc/<b>&'\".txt", "x");
  FS fs;
  fs.Root = root_;
  fs.GenerateIndexPages = true;
  answer a = serveWith(fs.NewRequestHandler(), "/esc/");
  EXPECT_NE(a.body.find(">&lt;b&gt;&amp;&#39;&#34;.txt</a>"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("<b>"), std::string::npos) << a.body;
}

TEST_F(FSTest, ByteRanges) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  write("small.txt", data);
  const std::string big = textOf(20000);
  write("big.txt", big);
  FS fs;
  fs.Root = root_;
  fs.AcceptByteRange = true;
  RequestHandler h = fs.NewRequestHandler();
  struct {
    std::string_view name, uri, range;
    int64_t status;
    std::string_view contentRange;
    // An owning string, because substr of a std::string returns a temporary that a string_view
    // would outlive.
    std::string want;
  } rows[] = {
      {"head of small", "/small.txt", "bytes=0-99", 206, "bytes 0-99/1000", data.substr(0, 100)},
      {"suffix of small", "/small.txt", "bytes=-10", 206, "bytes 990-999/1000", data.substr(990)},
      {"middle of big", "/big.txt", "bytes=10000-10009", 206, "bytes 10000-10009/20000", big.substr(10000, 10)},
      {"tail of big", "/big.txt", "bytes=19990-", 206, "bytes 19990-19999/20000", big.substr(19990)},
      {"whole without range", "/small.txt", "", 200, "", data},
      {"zero-byte suffix", "/small.txt", "bytes=-0", 416, "bytes */1000", "Range Not Satisfiable"},
      {"beyond the end", "/small.txt", "bytes=1000-", 416, "bytes */1000", "Range Not Satisfiable"},
      {"several ranges", "/small.txt", "bytes=0-1,5-6", 416, "bytes */1000", "Range Not Satisfiable"},
      {"end past every integer", "/small.txt", "bytes=0-18446744073709551615", 206, "bytes 0-999/1000", data},
      {"end past the file", "/small.txt", "bytes=0-99999999", 206, "bytes 0-999/1000", data},
      {"unit in capitals", "/small.txt", "BYTES=0-9", 206, "bytes 0-9/1000", data.substr(0, 10)},
  };
  for (const auto& row : rows) {
    requestOpts o;
    o.range = row.range;
    answer a = serveWith(h, row.uri, o);
    EXPECT_EQ(a.status, row.status) << row.name;
    EXPECT_EQ(a.contentRange, row.contentRange) << row.name;
    EXPECT_EQ(a.body, row.want) << row.name;
    // Accept-Ranges is required on 200 and 206 only; the table makes no claim about 416.
    if (row.status != 416) {
      EXPECT_EQ(a.acceptRanges, "bytes") << row.name;
    }
  }
  // The big file's reader went back rewound: a full read after a range.
  EXPECT_EQ(serveWith(h, "/big.txt").body, big);
}

// AcceptByteRange keeps its default here, so the header must have no effect: the status is 200
// rather than 206, and the whole file is sent.
TEST_F(FSTest, RangeIgnoredWhenRangesAreOff) {
  write("f.txt", "0123456789");
  FS fs;
  fs.Root = root_;
  requestOpts o;
  o.range = "bytes=0-1";
  answer a = serveWith(fs.NewRequestHandler(), "/f.txt", o);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_EQ(a.contentRange, "");
}

// The announced length is that of the file, 3 + 8 + 4 = 15 bytes, although nothing is sent. That
// is why the length and the body are checked separately.
TEST_F(FSTest, HeadCarriesHeadersWithoutBody) {
  write("f.html", "<p>twelve b</p>");
  FS fs;
  fs.Root = root_;
  requestOpts o;
  o.method = "HEAD";
  answer a = serveWith(fs.NewRequestHandler(), "/f.html", o);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentLength, 15);
  EXPECT_TRUE(a.skipBody);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
  EXPECT_FALSE(a.lastModified.empty());
}

TEST_F(FSTest, IfModifiedSince) {
  write("f.txt", "x");
  // The half second is the point of this test. The header can only say 1700000000, so the file
  // time must be cut to whole seconds before comparing; otherwise 1700000000.5 would count as
  // newer and the first row would give 200.
  const lang::Time mtime = lang::Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(500);
  setMtime(root_ + "/f.txt", mtime);
  FS fs;
  fs.Root = root_;
  RequestHandler h = fs.NewRequestHandler();
  struct {
    std::string_view name;
    lang::Time since;
    int64_t status;
  } rows[] = {
      {"same second", lang::Time(std::chrono::seconds(1700000000)), 304},
      {"later", lang::Time(std::chrono::seconds(1700000100)), 304},
      {"a second earlier", lang::Time(std::chrono::seconds(1699999999)), 200},
  };
  for (const auto& row : rows) {
    requestOpts o;
    AppendHTTPDate(o.ifModifiedSince, row.since);
    answer a = serveWith(h, "/f.txt", o);
    EXPECT_EQ(a.status, row.status) << row.name;
    EXPECT_EQ(a.body, row.status == 304 ? "" : "x") << row.name;
  }
}

// Follows the compressed copy from the response to the disk. Both are unpacked and compared with
// the text, so a copy that was cut short would be noticed even if the response was right.
TEST_F(FSTest, GzipCopyMadeOnceBesideTheFile) {
  const std::string text = textOf(100 * 1024);
  write("f.txt", text);
  FS fs;
  fs.Root = root_;
  fs.Compress = true;
  RequestHandler h = fs.NewRequestHandler();
  requestOpts o;
  o.acceptEncoding = "gzip, deflate";
  answer a = serveWith(h, "/f.txt", o);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentEncoding, "gzip");
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_LT(a.body.size(), text.size());
  EXPECT_EQ(gunzip(a.body), text);
  const std::string copy = root_ + "/f.txt.briskhttp.gz";
  ASSERT_TRUE(exists(copy));
  // No temporary file may remain next to the finished copy.
  EXPECT_FALSE(exists(copy + ".tmp"));
  std::ifstream in(copy, std::ios::binary);
  const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(gunzip(onDisk), text);
  struct stat orig {}, cp {};
  ASSERT_EQ(::stat((root_ + "/f.txt").c_str(), &orig), 0);
  ASSERT_EQ(::stat(copy.c_str(), &cp), 0);
  // The matching time ties a copy to its file, which is what
  // StaleCopyIsRebuiltAfterTheCacheExpires changes. Only whole seconds are compared.
  EXPECT_EQ(orig.st_mtim.tv_sec, cp.st_mtim.tv_sec) << "the copy carries the file's time";

  // A Range request gets the plain file; a client without gzip too.
  requestOpts ranged = o;
  // AcceptByteRange is not set, so the range itself is not applied, but the header still turns
  // compression off for this request.
  ranged.range = "bytes=0-9";
  answer r = serveWith(h, "/f.txt", ranged);
  EXPECT_EQ(r.contentEncoding, "");
  EXPECT_EQ(serveWith(h, "/f.txt").body, text);
}

// The client names gzip first, so the choice of br comes from the handler's preference and not
// from the order in the header.
TEST_F(FSTest, BrotliPreferredWhenEnabled) {
  const std::string text = textOf(20000);
  write("f.txt", text);
  FS fs;
  fs.Root = root_;
  fs.Compress = true;
  fs.CompressBrotli = true;
  requestOpts o;
  o.acceptEncoding = "gzip, br";
  answer a = serveWith(fs.NewRequestHandler(), "/f.txt", o);
  EXPECT_EQ(a.contentEncoding, "br");
  std::string plain;
  // Expects no error: the returned error converts to false when the unpacking succeeded.
  EXPECT_FALSE(AppendUnbrotliBytes(plain, a.body));
  EXPECT_EQ(plain, text);
  EXPECT_TRUE(exists(root_ + "/f.txt.briskhttp.br"));
}

// Each file has a different reason to stay plain: random bytes that would not shrink, a name that
// already ends in the compressed suffix, and a size of 10 million bytes. The last two hold content
// that would compress well, so only name and size can be the cause.
TEST_F(FSTest, FilesServedUncompressed) {
  write("random.bin.txt", randomBytes(20000));
  write("already.briskhttp.gz", textOf(20000));
  // Sparse, so the test stays cheap on disk.
  {
    const int fd = ::open((root_ + "/huge.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extends the new file to its full size without writing data; the gap reads as zeros.
    ASSERT_EQ(::ftruncate(fd, 10 * 1000 * 1000), 0);
    ::close(fd);
  }
  FS fs;
  fs.Root = root_;
  fs.Compress = true;
  RequestHandler h = fs.NewRequestHandler();
  for (const char* name : {"random.bin.txt", "already.briskhttp.gz", "huge.txt"}) {
    requestOpts o;
    o.acceptEncoding = "gzip";
    // HEAD is enough to see the headers and avoids draining the 10 million bytes.
    o.method = "HEAD";
    answer a = serveWith(h, std::string("/") + name, o);
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_EQ(a.contentEncoding, "") << name;
    // The headers alone would not show a copy that was made and then left unused.
    EXPECT_FALSE(exists(root_ + "/" + name + ".briskhttp.gz")) << name;
  }
}

// zroot is not created beforehand, so the handler has to make it and the directories deep/er below
// it. The copy keeps the file's path relative to the root, and nothing is added beside the file
// itself.
TEST_F(FSTest, CompressRootHoldsCopiesInNewDirectories) {
  const std::string text = textOf(20000);
  write("deep/er/f.txt", text);
  const std::string zroot = base_ + "/zcache";
  FS fs;
  fs.Root = root_;
  fs.CompressRoot = zroot;
  fs.Compress = true;
  requestOpts o;
  o.acceptEncoding = "gzip";
  answer a = serveWith(fs.NewRequestHandler(), "/deep/er/f.txt", o);
  EXPECT_EQ(a.contentEncoding, "gzip");
  EXPECT_EQ(gunzip(a.body), text);
  EXPECT_TRUE(exists(zroot + "/deep/er/f.txt.briskhttp.gz"));
  EXPECT_FALSE(exists(root_ + "/deep/er/f.txt.briskhttp.gz"));
  // umask can only be read by setting it, so it is set to 0 and put back at once. It applies to
  // the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((zroot + "/deep/er").c_str(), &st), 0);
  // New directories ask for 0755 and the process mask takes bits away: a mask of 022 leaves 0755,
  // one of 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

// The custom suffix replaces the default one completely: the copy is f.txt.gz, not
// f.txt.briskhttp.gz.
TEST_F(FSTest, CustomGzipSuffix) {
  write("f.txt", textOf(20000));
  FS fs;
  fs.Root = root_;
  fs.Compress = true;
  fs.CompressedFileSuffix = ".gz";
  requestOpts o;
  o.acceptEncoding = "gzip";
  EXPECT_EQ(serveWith(fs.NewRequestHandler(), "/f.txt", o).contentEncoding, "gzip");
  EXPECT_TRUE(exists(root_ + "/f.txt.gz"));
}

// Goes through three states: the first text is compressed and cached, the changed file is still
// answered from the cache, and after expiry the copy on disk is found outdated and made again.
TEST_F(FSTest, StaleCopyIsRebuiltAfterTheCacheExpires) {
  const std::string first = textOf(20000);
  write("f.txt", first);
  FS fs;
  fs.Root = root_;
  fs.Compress = true;
  internal::fsHandler* hh = FSTestPeer::handler(fs);
  lang::FakeClock clock(std::chrono::system_clock::now());
  RequestHandler h = fs.NewRequestHandler();
  requestOpts o;
  o.acceptEncoding = "gzip";
  EXPECT_EQ(gunzip(serveWith(h, "/f.txt", o).body), first);

  const std::string second = "changed\n" + textOf(20000);
  write("f.txt", second);
  // Moves the file time clear of the first write. Both writes can fall into the same second, and
  // then the old copy, which carries the first time, could pass for current.
  const lang::Time later = std::chrono::system_clock::now() + std::chrono::seconds(5);
  setMtime(root_ + "/f.txt", later);
  // Still cached.
  EXPECT_EQ(gunzip(serveWith(h, "/f.txt", o).body), first);

  // Eleven seconds must exceed the default cache duration, as CacheDuration is not set here.
  clock.Advance(lang::Duration::Seconds(11));
  // cleanCache returns the expired records that still have readers. serveWith has finished with
  // its readers by now, so nothing may be left over.
  EXPECT_TRUE(hh->cleanCache({}).empty());
  EXPECT_EQ(gunzip(serveWith(h, "/f.txt", o).body), second);
}

// An expired record with an active reader has to leave the cache at once, yet keep its file open
// until that reader is done. The context is built by hand instead of through serveWith, so that
// its body stays unread across the cleaning.
TEST_F(FSTest, CacheKeepsRecordsWithReadersUntilTheyAreDone) {
  write("f.txt", "one");
  FS fs;
  fs.Root = root_;
  internal::fsHandler* hh = FSTestPeer::handler(fs);
  lang::FakeClock clock(std::chrono::system_clock::now());
  RequestHandler h = fs.NewRequestHandler();

  Request req;
  req.SetRequestURI("/f.txt");
  RequestCtx ctx;
  ctx.Init(req, nullptr, nullptr);
  h(&ctx);  // the body stream is not sent yet: one reader active
  // A new file in place of the old one, which the cached record holds open.
  write("f.txt.new", "two");
  // The rename gives the name to another file and leaves the old one intact for the open handle.
  // Writing to f.txt directly would change the content under the record, and "one" could no longer
  // be expected.
  stdfs::rename(root_ + "/f.txt.new", root_ + "/f.txt");

  clock.Advance(lang::Duration::Seconds(11));
  auto pending = hh->cleanCache({});
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(serveWith(h, "/f.txt").body, "two") << "the expired record left the cache";
  // Reading the body drains the stream and so ends the last reader, which lets the next cleanCache
  // drop the record.
  EXPECT_EQ(ctx.Response.Body(), "one") << "the pending record still serves its reader";
  // The pending list is handed back in, since the record is no longer in the cache and would not
  // be found there.
  pending = hh->cleanCache(std::move(pending));
  EXPECT_TRUE(pending.empty());
}

// Eight threads ask for a file that is not cached yet, so several may open it at the same moment.
// Whatever the timing, one record must remain and all readers must have been counted off.
TEST_F(FSTest, ConcurrentFirstRequestsShareOneRecord) {
  const std::string big = textOf(50000);
  write("f.txt", big);
  FS fs;
  fs.Root = root_;
  internal::fsHandler* hh = FSTestPeer::handler(fs);
  RequestHandler h = fs.NewRequestHandler();
  std::atomic<int> ok{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        answer a = serveWith(h, "/f.txt");
        // Threads only count good answers and leave the check to the main thread: 8 threads times
        // 5 requests make 40.
        if (a.status == 200 && a.body == big) ok++;
      }
    });
  }
  // Joined here rather than by the destructors, because the checks below need all requests to be
  // finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  // The cache map and the reader counts are guarded by this mutex, and it is held until the test
  // ends.
  std::lock_guard l(hh->cacheLock->mu);
  EXPECT_EQ(hh->cache.size(), 1u);
  EXPECT_EQ(hh->cache.begin()->second->readersCount, 0);
}

// Links that lead out of the root answer like a missing file, while a link to a file inside it
// works. Listings are on, so the 404 for /linkdir/ cannot be mistaken for a forbidden index.
TEST_F(FSTest, PathsStayInsideTheRoot) {
  write("inside.txt", "in");
  write("secret", "in root");
  // Joining the root and "secret" without a slash would name exactly this file, base_/rootsecret.
  // The body tells the two apart: "sibling" here, "in root" for the right one.
  std::ofstream(base_ + "/rootsecret") << "sibling";
  std::ofstream(base_ + "/outside.txt") << "outside";
  stdfs::create_directories(base_ + "/outdir");
  std::ofstream(base_ + "/outdir/o.txt") << "outside dir";
  ASSERT_EQ(::symlink("/etc/passwd", (root_ + "/passwd").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/outdir").c_str(), (root_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("inside.txt", (root_ + "/alias.txt").c_str()), 0);
  FS fs;
  fs.Root = root_;
  fs.GenerateIndexPages = true;
  RequestHandler h = fs.NewRequestHandler();
  struct {
    std::string_view name, uri;
    int64_t status;
    std::string_view body;
  } rows[] = {
      {"link to /etc/passwd", "/passwd", 404, "Cannot open requested path"},
      {"file in a linked directory", "/linkdir/o.txt", 404, "Cannot open requested path"},
      {"linked directory", "/linkdir/", 404, "Cannot open requested path"},
      {"dot-dot is normalised away", "/../outside.txt", 404, "Cannot open requested path"},
      {"link inside the root", "/alias.txt", 200, "in"},
      {"request target without a leading slash", "secret", 200, "in root"},
  };
  for (const auto& row : rows) {
    answer a = serveWith(h, row.uri);
    EXPECT_EQ(a.status, row.status) << row.name;
    EXPECT_EQ(a.body, row.body) << row.name;
  }
}

// A rewritten path is not normalised like a request URI: a dot-dot segment is refused with 500
// instead of being resolved. This holds even for /a/.., which would still end inside the root, and
// a backslash counts as a separator too.
TEST_F(FSTest, RewrittenPathsStayInsideTheRoot) {
  write("secret", "in root");
  std::ofstream(base_ + "/rootsecret") << "sibling";
  std::string rewritten;
  FS fs;
  fs.Root = root_;
  // Captures rewritten by reference, so each row sets the path for its request by assigning the
  // string first.
  fs.PathRewrite = [&](RequestCtx*) { return rewritten; };
  RequestHandler h = fs.NewRequestHandler();
  struct {
    std::string_view name, path;
    int64_t status;
    std::string_view body;
  } rows[] = {
      {"no leading slash is taken from the root", "secret", 200, "in root"},
      {"dot-dot segment", "/a/../../rootsecret", 500, "Internal Server Error"},
      {"dot-dot at the end", "/a/..", 500, "Internal Server Error"},
      {"dot-dot after a backslash", "/a\\..\\b", 500, "Internal Server Error"},
      {"leading dot-dot", "../rootsecret", 500, "Internal Server Error"},
  };
  for (const auto& row : rows) {
    rewritten = std::string(row.path);
    answer a = serveWith(h, "/ignored");
    EXPECT_EQ(a.status, row.status) << row.name;
    EXPECT_EQ(a.body, row.body) << row.name;
  }
}

// The target is long and compressible, so a copy would be worth making. The link must be refused
// before that, or the outside content would end up in a regular file below the root.
TEST_F(FSTest, CompressedCopyOfALinkOutsideIsRefused) {
  std::ofstream(base_ + "/outside.txt") << textOf(20000);
  ASSERT_EQ(::symlink((base_ + "/outside.txt").c_str(), (root_ + "/out.txt").c_str()), 0);
  FS fs;
  fs.Root = root_;
  fs.Compress = true;
  requestOpts o;
  o.acceptEncoding = "gzip";
  answer a = serveWith(fs.NewRequestHandler(), "/out.txt", o);
  EXPECT_EQ(a.status, 404);
  EXPECT_FALSE(exists(root_ + "/out.txt.briskhttp.gz"));
}

TEST_F(FSTest, ServeFileTakesRelativePathsFromTheWorkingDirectory) {
  write("sub/f.txt", "via ServeFile");
  const stdfs::path old = stdfs::current_path();
  // The working directory belongs to the whole process, so it is put back at the end. The loop
  // uses only EXPECT checks, which do not return early and skip that step.
  stdfs::current_path(root_);
  struct {
    std::string_view name;
    std::string path;
    int64_t status;
    std::string_view bodyPart;
  } rows[] = {
      {"relative file", "sub/f.txt", 200, "via ServeFile"},
      {"absolute file", root_ + "/sub/f.txt", 200, "via ServeFile"},
      {"directory with slash is listed", "sub/", 200, "<li><a href=\""},
      {"missing", "sub/none", 404, "Cannot open requested path"},
  };
  for (const auto& row : rows) {
    Request req;
    req.SetRequestURI("/whatever");
    RequestCtx ctx;
    ctx.Init(req, nullptr, nullptr);
    // No FS is set up here: SendFile brings its own settings, under which absolute paths work and
    // a directory with a trailing slash is listed.
    ctx.SendFile(row.path);
    EXPECT_EQ(ctx.Response.StatusCode(), row.status) << row.name;
    // Searches for a part only, as a listing also contains paths and times that vary between runs.
    EXPECT_NE(std::string(ctx.Response.Body()).find(row.bodyPart), std::string::npos) << row.name;
  }
  stdfs::current_path(old);
}

// Only closing the channel is the stop signal; a value sent before must not matter. Stopping ends
// the cleaning and not the handler, so a request afterwards is still answered.
TEST_F(FSTest, CleanStopEndsTheCleaner) {
  write("f.txt", "x");
  FS fs;
  fs.Root = root_;
  fs.CacheDuration = lang::Duration::Milliseconds(20);
  // Room for one value lets TrySend store it even when no receiver is waiting.
  fs.CleanStop = std::make_shared<lang::Channel<std::monostate>>(1);
  RequestHandler h = fs.NewRequestHandler();
  EXPECT_EQ(serveWith(h, "/f.txt").body, "x");
  fs.CleanStop->TrySend(std::monostate{});  // values are ignored
  fs.CleanStop->Close();
  EXPECT_EQ(serveWith(h, "/f.txt").body, "x") << "the handler still serves";
}

}  // namespace
}  // namespace framework::lib::briskhttp
