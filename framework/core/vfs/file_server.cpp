/*
 * Answers HTTP requests with the files and directory listings of a FileSystem. The handler made by
 * FileServer normalises the path and passes it to serveFile, which redirects to the canonical
 * form, opens the file and turns to a directory's index page or its listing. File content goes
 * through ServeContent, which settles conditions, content type and byte ranges before it sends the
 * status, then copies the bytes from a RangeSource. All header fields must be set before
 * WriteHeader, and after it a failure can only cut the reply short.
 */
#include "framework/core/vfs/file_server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"
#include "framework/core/vfs/file_server_internal.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/multipart.h"
#include "framework/lib/httpserver/content_type.h"
#include "framework/core/util/url.h"

namespace framework::core::vfs {

namespace util = framework::core::util;

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The leading slash matters: it keeps "/myindex.html" from matching as a suffix and joins the name
// to a directory below.
constexpr std::string_view kIndexPage = "/index.html";

// Closes an open file when the request is done with it.
struct closeOnExit {
  vfs::File* f;
  ~closeOnExit() {
    if (f != nullptr) (void)f->Close();
  }
};

// The last element of a path (Go's path.Base).
std::string_view baseOf(std::string_view p) {
  // Trailing slashes do not count: "/a/b/" gives "b", while "/" and "//" give "/" and an empty
  // path gives ".".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A relative reference to a name: escaped as a URL path, so "?", "#" and
// "%" stay part of the name.
std::string relativeRef(std::string_view name) {
  util::URL u;
  u.Path = std::string(name);
  return u.String();
}

// 301 to a target relative to the request, so it holds below any prefix.
void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  LOG_TRACE("redirect: ", r.URL.String(), " => ", target);
  // The query survives the redirect: "./" with the query "x=1" becomes "./?x=1".
  if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// The client sees only a fixed text for each kind of error, not the text of `err`.
void errorReply(ResponseWriter& w, const lang::error& err) {
  if (lang::Is(err, util::ErrNotExist())) return httpserver::Error(w, internal::notFoundBanner(), 404);
  if (lang::Is(err, util::ErrPermission())) return httpserver::Error(w, "403 Forbidden", 403);
  httpserver::Error(w, "500 Internal Server Error", 500);
}

void setLastModified(ResponseWriter& w, lang::Time modtime) {
  if (internal::isZeroTime(modtime)) return;
  std::string date;
  w.Header().Set("Last-Modified", briskhttp::AppendHTTPDate(date, modtime));
}

void dirList(ResponseWriter& w, vfs::File& f) {
  auto entries = f.Readdir(-1);
  // Nothing has been written yet, so a failed listing can still be answered with a proper status.
  if (!entries) {
    LOG_ERRORF("http: error reading directory: %v", entries.error());
    return httpserver::Error(w, "Error reading directory", 500);
  }
  std::vector<std::pair<std::string, bool>> names;
  names.reserve(entries->size());
  for (const auto& e : *entries) names.emplace_back(e->Name(), e->IsDir());
  // Sorted before the slash is added, so the directory "a" comes ahead of "a.txt"; as "a/" it
  // would come after it, since '.' sorts before '/'.
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<pre>\n";
  for (auto& [name, dir] : names) {
    if (dir) name += "/";
    // The name is escaped twice in different ways: as a URL for the link, and as HTML for the
    // visible text.
    page.append("<a href=\"").append(relativeRef(name)).append("\">");
    page.append(httpserver::HTMLEscape(name)).append("</a>\n");
  }
  page.append("</pre>\n");
  w.Write(page);
}

// 30 random bytes in hex.
std::string randomBoundary() {
  std::array<unsigned char, 30> b{};
  // The boundary must not occur in the content, which is not searched for it, so this rests on 240
  // random bits and a failing generator is fatal.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw lang::Panic("multipart: cannot make a boundary");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Copies exactly n bytes of `from` to the reply; false when the copy ends
// short or fails (the reply then ends early).
bool copyN(ResponseWriter& w, vfs::File& from, int64_t n) {
  char buf[32 * 1024];
  while (n > 0) {
    // Asks for no more than is left, so the copy cannot run past the range: 40000 bytes are read
    // as 32768 and then at most 7232.
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof(buf)));
    briskhttp::IOResult got = from.Read(std::span<char>(buf, want));
    // A read may return bytes together with an error, so the bytes are written first. An error
    // that comes with the last wanted bytes then still counts as success.
    if (got.n > 0) {
      if (w.Write(std::string_view(buf, got.n)).err) return false;
      n -= static_cast<int64_t>(got.n);
    }
    if (got.err) return n == 0;
    // A read of nothing without an error would otherwise repeat for ever.
    if (got.n == 0) return false;
  }
  return true;
}

// An open file as a source of byte ranges.
class FileRanges final : public RangeSource {
 public:
  explicit FileRanges(vfs::File& f) : f_(f) {}
  lang::Result<std::string> Head(size_t n) override {
    std::string head(n, '\0');
    size_t got = 0;
    // A single read may return less than asked for, so reading goes on until the buffer is full or
    // the file ends. A short file gives a shorter head.
    while (got < head.size()) {
      briskhttp::IOResult rd = f_.Read(std::span<char>(head.data() + got, head.size() - got));
      got += rd.n;
      if (rd.err || rd.n == 0) break;
    }
    head.resize(got);
    // Puts the file back to its start, so that looking at the head leaves no trace for later
    // reads.
    if (!f_.Seek(0, SeekStart)) return lang::Fail(lang::NewError("seeker can't seek"));
    return head;
  }
  bool CopyRange(ResponseWriter& w, int64_t start, int64_t n) override {
    if (!f_.Seek(start, SeekStart)) return false;
    return copyN(w, f_, n);
  }

 private:
  vfs::File& f_;
};

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, lang::Time modtime, int64_t size,
                  RangeSource& content) {
  // Has to precede the conditions, because a 304 is sent from inside the check and takes the
  // header with it or removes it.
  setLastModified(w, modtime);
  internal::preconditions pre = internal::checkPreconditions(w, r, modtime);
  if (pre.done) return;

  httpserver::Header& h = w.Header();
  std::string ctype;
  // A type already set by an outer handler wins over both the extension and the content.
  if (h.Has("Content-Type")) {
    ctype = std::string(h.Get("Content-Type"));
  } else {
    ctype = internal::typeByExtension(name);
    if (ctype.empty()) {
      // Sniff the first bytes.
      auto head = content.Head(512);
      if (!head) return httpserver::Error(w, head.error().Error(), 500);
      ctype = std::string(httpserver::DetectContentType(*head));
    }
    h.Set("Content-Type", ctype);
  }

  auto ranges = internal::parseRange(pre.range, size);
  if (!ranges) {
    if (ranges.error() == internal::errNoOverlap()) h.Set("Content-Range", lang::Sprintf("bytes */%d", size));
    return httpserver::Error(w, ranges.error().Error(), 416);
  }
  int64_t sum = 0;
  for (const auto& ra : *ranges) sum += ra.length;
  // Overlapping ranges can ask for more than the whole: for 100 bytes, 0-99 and 0-49 add up to
  // 150. The list is then emptied and the full content goes out with status 200.
  if (sum > size) ranges->clear();

  int code = 200;
  int64_t sendSize = size;
  std::string boundary;
  if (ranges->size() == 1) {
    const internal::httpRange& ra = ranges->front();
    sendSize = ra.length;
    code = 206;
    h.Set("Content-Range", ra.contentRange(size));
  } else if (ranges->size() > 1) {
    boundary = randomBoundary();
    // The size covers the boundaries and part headers too, so it must be computed with the same
    // boundary and type as the parts written below. The type moves into the parts because the
    // reply's own becomes multipart.
    sendSize = internal::rangesMIMESize(*ranges, boundary, ctype, size);
    code = 206;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  // `sendSize` counts the bytes of the source, which need not be the length on the wire once an
  // encoding is declared.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  if (ranges->size() <= 1) {
    content.CopyRange(w, ranges->empty() ? 0 : ranges->front().start, sendSize);
    return;
  }
  // Written here rather than by a producer thread: the length announced is
  // exactly what these parts make, and a failure just ends the reply.
  briskhttp::MultipartWriter mw(&w);
  (void)mw.SetBoundary(boundary);
  for (const internal::httpRange& ra : *ranges) {
    // Returning early skips the closing boundary, so the client can tell that the reply is
    // incomplete.
    if (mw.CreatePart({{"Content-Range", ra.contentRange(size)}, {"Content-Type", ctype}})) return;
    if (!content.CopyRange(w, ra.start, ra.length)) return;
  }
  (void)mw.Close();
}

namespace {

void serveFile(ResponseWriter& w, Request& r, const FileSystem& fs, const std::string& name) {
  const std::string& urlPath = r.URL.Path;
  // "/a/index.html" is sent to "./", which resolves to "/a/", so a page has one address. This
  // happens before the file is opened, whether it exists or not.
  if (urlPath.ends_with(kIndexPage)) return localRedirect(w, r, "./");

  auto opened = fs.Open(name);
  if (!opened) return errorReply(w, opened.error());
  std::unique_ptr<vfs::File> f = std::move(*opened);
  // Declared after the owning pointer, so it is destroyed first and closes a file that still
  // exists.
  closeOnExit closeF{f.get()};
  auto info = f->Stat();
  if (!info) return errorReply(w, info.error());
  std::shared_ptr<const FileInfo> d = std::move(*info);

  if (d->IsDir()) {
    // Without the slash a browser would resolve the links of the page against the parent
    // directory. From "/docs" the target "docs/" leads to "/docs/".
    if (!urlPath.ends_with('/')) return localRedirect(w, r, relativeRef(std::string(baseOf(urlPath)) + "/"));
  } else if (urlPath.ends_with('/') && urlPath != "/") {
    // The reverse case: "/a/b.txt/" is sent to "../b.txt", which resolves to "/a/b.txt".
    return localRedirect(w, r, "../" + relativeRef(baseOf(urlPath)));
  }

  std::unique_ptr<vfs::File> index;
  // Starts empty and is filled once an index page is open, so both files are closed on every way
  // out.
  closeOnExit closeIndex{nullptr};
  vfs::File* serving = f.get();
  if (d->IsDir()) {
    std::string indexName = name;
    while (indexName.ends_with('/')) indexName.pop_back();
    // For the root the loop leaves an empty name, so this gives "/index.html" and not
    // "//index.html".
    indexName += kIndexPage;
    if (auto ff = fs.Open(indexName)) {
      index = std::move(*ff);
      closeIndex.f = index.get();
      if (auto dd = index->Stat()) {
        // The info and the file change together, and only after Stat succeeded; otherwise the
        // directory itself is still listed.
        d = std::move(*dd);
        serving = index.get();
      }
    }
  }

  if (d->IsDir()) {
    // For a listing only If-Modified-Since is evaluated; entity tags and ranges play no part.
    if (internal::checkIfModifiedSince(r, d->ModTime()) == internal::condResult::isFalse) {
      return internal::writeNotModified(w);
    }
    // Always, the epoch included, unlike a file's.
    std::string date;
    w.Header().Set("Last-Modified", briskhttp::AppendHTTPDate(date, d->ModTime()));
    return dirList(w, *serving);
  }
  FileRanges ranges(*serving);
  ServeContent(w, r, d->Name(), d->ModTime(), d->Size(), ranges);
}

}  // namespace

namespace internal {

std::string_view notFoundBanner() {
  // Built once, on the first call, and kept until the process ends, so the returned view stays
  // valid.
  static const std::string banner = [] {
    const char* const lines[] = {
        "      ##     ####      ##",
        "     # #    #    #    # #",
        "    #  #    #    #   #  #",
        "   #####    #    #  #####",
        "      #      ####      #",
        "  #   #   ###   #####    #####   ###   #   #  #   #  ####",
        "  ##  #  #   #    #      #      #   #  #   #  ##  #  #   #",
        "  # # #  #   #    #      ####   #   #  #   #  # # #  #   #",
        "  #  ##  #   #    #      #      #   #  #   #  #  ##  #   #",
        "  #   #   ###     #      #       ###    ###   #   #  ####",
    };
    std::string out = "\n\n";
    for (const char* line : lines) out.append(line).push_back('\n');
    out.append("\n\nruvo could not find the page you asked for.");
    return out;
  }();
  return banner;
}

}  // namespace internal

httpserver::Handler FileServer(std::shared_ptr<const FileSystem> root) {
  // The handler shares ownership of `root`, so the file system lives as long as the handler does.
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    // A NUL would end the name the file system sees, not the one typed.
    if (r.URL.Path.find('\0') != std::string::npos) return httpserver::Error(w, "invalid URL path", 400);
    if (!r.URL.Path.starts_with('/')) r.URL.Path.insert(0, 1, '/');
    // The cleaned path is only used to open the file. The request keeps the typed path, whose
    // trailing slash serveFile needs to decide on redirects.
    serveFile(w, r, *root, util::PathClean(r.URL.Path));
  };
}

}  // namespace framework::core::vfs
