/*
 * Turns file-server settings into a request handler, parses Range headers and serves single files
 * by file-system path, and supplies the path, error, time and locking helpers that go with this
 * work. An FS builds its handler on the first NewRequestHandler call and hands out the same one
 * afterwards. ServeFile goes through a separate process-wide handler with an empty root, so the
 * request path it sets is itself the file path. Both kinds of handler register with the runtime so
 * that their cache cleaners stop at shutdown.
 */
#include "framework/lib/briskhttp/fs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/cookie.h"
#include "framework/lib/briskhttp/fs_handler.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/runtime.h"

namespace framework::lib::briskhttp {

namespace internal {

// handleRequest compares against this value to tell a directory from a failed open, and then
// redirects or looks for an index page.
const lang::error& errDirIndexRequired() {
  static const lang::error& e = *new lang::error(lang::NewError("directory index required"));
  return e;
}

// Tells handleRequest that a compressed copy could not be stored, upon which it retries with the
// plain file.
const lang::error& errNoCreatePermission() {
  static const lang::error& e = *new lang::error(lang::NewError("no 'create file' permissions"));
  return e;
}

fsPathError::fsPathError(std::string_view op, std::string_view path, int errnum) : errno_(errnum) {
  std::string reason = std::strerror(errnum);
  // Lowers the first letter of the system's text, so ENOENT on "/a" reads like "open /a: no such
  // file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  text_ = lang::Sprintf("%s %s: %s", std::string(op), std::string(path), reason);
}

lang::error newPathError(std::string_view op, std::string_view path, int errnum) {
  return lang::error(std::make_shared<fsPathError>(op, path, errnum));
}

bool isNotExist(const lang::error& err) {
  // Looks for the typed error instead of matching text, so errors made by newPathError are
  // recognised whatever the wording.
  const auto* pe = lang::As<fsPathError>(err);
  return pe != nullptr && pe->Errno() == ENOENT;
}

std::string_view stripTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view fileExtension(std::string_view path, bool compressed, std::string_view compressedFileSuffix) {
  // The suffix of a compressed copy comes off first: "a.txt.briskhttp.gz" gives ".txt", the type
  // of the original content.
  if (compressed && path.ends_with(compressedFileSuffix)) path.remove_suffix(compressedFileSuffix.size());
  const size_t n = path.rfind('.');
  if (n == std::string_view::npos) return {};
  return path.substr(n);
}

std::string fsModTime(lang::Time t) {
  // Fractions of a second are floored away before formatting, since the layout has no place for
  // them.
  return lang::FormatTime(std::chrono::floor<std::chrono::seconds>(t), "2006-01-02 15:04:05 -0700 MST");
}

lang::Time fsStatModTime(const struct stat& st) {
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Gives one mutex per path, made on first use. Entries are not erased, so the returned reference
// stays valid after the table's lock is dropped. Callers must pass the same spelling of a path to
// get the same mutex.
std::mutex& getFileLock(const std::string& absPath) {
  static std::mutex tableMu;
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard l(tableMu);
  std::unique_ptr<std::mutex>& m = (*table)[absPath];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Makes a root absolute and drops its trailing slashes, so that a request path starting with "/"
// can be appended directly. With working directory "/srv", "www/" becomes "/srv/www" and a
// disallowed empty root becomes "/srv"; "/" itself becomes empty.
std::string normalizeRoot(std::string root, bool allowEmpty) {
  if ((root.empty() && !allowEmpty) || (!root.empty() && root[0] != '/')) {
    std::string wd = ".";
    if (char* cwd = ::getcwd(nullptr, 0)) {
      wd = cwd;
      std::free(cwd);
    }
    root = wd + "/" + root;
  }
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace internal

FS::~FS() = default;

RequestHandler FS::NewRequestHandler() {
  std::call_once(once_, [this] {
    h_ = std::make_shared<internal::fsHandler>(*this, CleanStop);
    // The weak pointer keeps the shutdown hook from prolonging the handler's life; if the handler
    // is gone by then, the hook does nothing.
    Runtime::Get().OnShutdown([w = std::weak_ptr<internal::fsHandler>(h_)] {
      if (auto h = w.lock()) h->stopCleaner();
    });
  });
  std::shared_ptr<internal::fsHandler> h = h_;
  // The returned function shares ownership of the handler and does not refer to the FS, so it may
  // outlive it.
  return [h](RequestCtx* ctx) { h->handleRequest(ctx); };
}

namespace {

// A position of a range: digits too many for an integer are past any
// content and stand for the largest one.
lang::Result<int64_t> parsePosition(std::string_view b) {
  auto v = ParseUint(b);
  // The digit check separates overflow from bad input: a 30-digit number becomes the maximum,
  // while "12x" keeps its parse error.
  if (!v && !b.empty() && std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::numeric_limits<int64_t>::max();
  }
  return v;
}

}  // namespace

// Accepts three forms. For 100 bytes, "bytes=20-" gives 20 to 99, "bytes=90-200" gives 90 to 99
// and "bytes=-30" gives 70 to 99. handleRequest answers 416 to every failure.
lang::Result<ByteRange> ParseByteRange(std::string_view byteRange, int64_t contentLength) {
  const std::string quoted(byteRange);
  std::string_view b = byteRange;
  if (b.size() < 5 || !lang::EqualFoldASCII(b.substr(0, 5), "bytes")) {
    return lang::Fail(lang::Errorf("unsupported range units: %q. Expecting %q", quoted, std::string("bytes")));
  }
  b.remove_prefix(5);
  if (b.empty() || b[0] != '=') return lang::Fail(lang::Errorf("missing byte range in %q", quoted));
  b.remove_prefix(1);
  const size_t n = b.find('-');
  if (n == std::string_view::npos) {
    return lang::Fail(lang::Errorf("missing the end position of byte range in %q", quoted));
  }
  ByteRange r;
  if (n == 0) {
    auto v = parsePosition(b.substr(1));
    if (!v) return lang::Fail(v.error());
    // A suffix longer than the content selects all of it: "-500" of 100 bytes gives -400, raised
    // to 0.
    r.start = std::max<int64_t>(contentLength - *v, 0);
    r.end = contentLength - 1;
    // A suffix of zero bytes, or any suffix of an empty content, selects
    // nothing: unsatisfiable rather than an empty 206.
    if (r.start > r.end) {
      return lang::Fail(lang::Errorf("the start position of byte range cannot exceed %d. byte range %q",
                                     contentLength - 1, quoted));
    }
    return r;
  }
  auto start = ParseUint(b.substr(0, n));
  if (!start) return lang::Fail(start.error());
  r.start = *start;
  // With an empty content every start position fails here, so contentLength - 1 below is at least
  // 0.
  if (r.start >= contentLength) {
    return lang::Fail(
        lang::Errorf("the start position of byte range cannot exceed %d. byte range %q", contentLength - 1, quoted));
  }
  const std::string_view rest = b.substr(n + 1);
  if (rest.empty()) {
    r.end = contentLength - 1;
    return r;
  }
  auto end = parsePosition(rest);
  if (!end) return lang::Fail(end.error());
  r.end = *end;
  // The end is clamped before it is compared with the start, so an end past the content is not an
  // error by itself.
  if (r.end >= contentLength) r.end = contentLength - 1;
  if (r.end < r.start) {
    return lang::Fail(
        lang::Errorf("the start position of byte range cannot exceed the end position. byte range %q", quoted));
  }
  return r;
}

namespace {

internal::fsHandler& rootFSHandler() {
  static internal::fsHandler* h = [] {
    // The settings object and the handler are not freed, so requests still running at process exit
    // can use them.
    auto* fs = new FS();
    fs->AllowEmptyRoot = true;
    fs->GenerateIndexPages = true;
    fs->Compress = true;
    fs->CompressBrotli = true;
    fs->AcceptByteRange = true;
    auto* built = new internal::fsHandler(*fs, nullptr);
    Runtime::Get().OnShutdown([built] { built->stopCleaner(); });
    return built;
  }();
  return *h;
}

// Go's filepath.Clean for an absolute path: one "/" between elements, no
// "." elements, ".." elements removed with the element before them.
std::string cleanAbsPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing before it is dropped, as the root has no parent: "/../x" gives "/x",
      // and "/srv/www/../a//./b" gives "/srv/a/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : parts) {
    out.push_back('/');
    out.append(s);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

void ServeFile(RequestCtx* ctx, std::string_view path) {
  internal::fsHandler& h = rootFSHandler();
  std::string p(path);
  if (p.empty() || p[0] != '/') {
    // Noted before cleaning, which drops the slash; the handler needs it to tell a request for a
    // directory's index from one that it must redirect.
    const bool hasTrailingSlash = !p.empty() && (p.back() == '/' || p.back() == '\\');
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
      ctx->Error("Internal Server Error", 500);
      return;
    }
    p = cleanAbsPath(std::string(cwd) + "/" + p);
    std::free(cwd);
    if (hasTrailingSlash) p.push_back('/');
  }
  ctx->Request.SetRequestURI(p);
  h.handleRequest(ctx);
}

void ServeFileBytes(RequestCtx* ctx, std::string_view path) { ServeFile(ctx, path); }

}  // namespace framework::lib::briskhttp
