/*
 * Answers requests with files below a root and keeps opened files in three caches, one for each
 * encoding (plain, gzip, Brotli). A request settles its path and encoding, takes a file from the
 * matching cache or opens it, and then hands a reader to the response. A reader count, changed
 * here under the cache lock, keeps a file alive while it is being sent. A background cleaner
 * removes expired entries and holds those still being read on a pending list until their readers
 * are done.
 */
#include "framework/lib/briskhttp/fs_handler.h"

#include <algorithm>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/fs.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/runtime.h"

namespace framework::lib::briskhttp::internal {

namespace {

// Settings' suffix table when it has usable "gzip" and "br" entries, else
// the default one; CompressedFileSuffix replaces the "gzip" entry.
std::unordered_map<std::string, std::string> suffixTable(const FS& fs) {
  std::unordered_map<std::string, std::string> t = {{"gzip", std::string(kFSCompressedFileSuffixGzip)},
                                                    {"br", std::string(kFSCompressedFileSuffixBrotli)}};
  const auto br = fs.CompressedFileSuffixes.find("br");
  const auto gz = fs.CompressedFileSuffixes.find("gzip");
  // Both entries must be usable and different, or the pair is ignored. Equal suffixes would give
  // the gzip and Brotli copies of a file the same name.
  if (br != fs.CompressedFileSuffixes.end() && gz != fs.CompressedFileSuffixes.end() && !br->second.empty() &&
      !gz->second.empty() && br->second != gz->second) {
    t = {{"gzip", gz->second}, {"br", br->second}};
  }
  // The single suffix wins over the table and also resets "br" to its default, so a custom Brotli
  // suffix given in the table is dropped here.
  if (!fs.CompressedFileSuffix.empty()) {
    t["gzip"] = fs.CompressedFileSuffix;
    t["br"] = std::string(kFSCompressedFileSuffixBrotli);
  }
  return t;
}

// Whether a path has a ".." element between "/" or "\" separators.
bool hasDotDotSegment(std::string_view path) {
  size_t i = 0;
  // The bound includes the end of the path, so a last element after a separator is looked at too.
  // "/a/../b" matches; "/a..b" does not, as whole elements are compared.
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

fsHandler::fsHandler(FS& fs, std::shared_ptr<lang::Channel<std::monostate>> cleanStop)
    : cleanStop_(std::move(cleanStop)) {
  root = normalizeRoot(fs.Root, fs.AllowEmptyRoot);
  // Without a compress root of its own, the handler uses the served root, which puts copies beside
  // their files.
  compressRoot = fs.CompressRoot.empty() ? root : normalizeRoot(fs.CompressRoot, false);
  indexNames = fs.IndexNames;
  pathRewrite = fs.PathRewrite;
  pathNotFound = fs.PathNotFound;
  generateIndexPages = fs.GenerateIndexPages;
  compress = fs.Compress;
  compressBrotli = fs.CompressBrotli;
  acceptByteRange = fs.AcceptByteRange;
  cacheDuration = fs.CacheDuration <= lang::Duration() ? kFSDefaultCacheDuration : fs.CacheDuration;
  compressedFileSuffixes = suffixTable(fs);
  // Comes last because the new thread reads cacheDuration, cleanStop_ and the caches at once.
  startCleaner();
}

fsHandler::~fsHandler() { stopCleaner(); }

// ---- cache cleaner ----------------------------------------------------------------------

void fsHandler::startCleaner() {
  std::lock_guard l(cleanerMu_);
  // Checked again under the lock, since several requests can find the cleaner stopped and arrive
  // here together.
  if (cleanerRunning_.load()) return;
  if (cleanStop_ && cleanStop_->Closed()) return;
  if (cleaner_.joinable()) cleaner_.join();  // a cleaner stopped by the runtime's shutdown
  cleanerRunning_.store(true);
  cleaner_ = std::jthread([this](std::stop_token st) { cleanerLoop(st); });
}

void fsHandler::stopCleaner() {
  std::jthread t;
  {
    std::lock_guard l(cleanerMu_);
    // The thread is moved out under the lock and joined after it is dropped, so a concurrent
    // startCleaner is not held up by the join. A second stop finds nothing to join and returns.
    t = std::move(cleaner_);
  }
  if (!t.joinable()) return;
  t.request_stop();
  {
    // Passing through the wait mutex orders this stop against the loop: the cleaner is either
    // already waiting, and gets the notification, or has yet to look at the stop request.
    std::lock_guard l(waitMu_);
  }
  waitCv_.notify_all();
  t.join();
  cleanerRunning_.store(false);
}

void fsHandler::cleanerLoop(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  // Sweeping at half the cache duration bounds how long an expired entry lingers: with 10 seconds,
  // sweeps come every 5, so an entry goes within about 15. The 1 ms floor prevents a busy loop for
  // tiny durations.
  const auto half = std::max<std::chrono::nanoseconds>(cacheDuration.ToChrono() / 2, std::chrono::milliseconds(1));
  // A closed CleanStop is noticed within this slice.
  constexpr auto kStopPoll = std::chrono::milliseconds(50);
  Clock::time_point deadline = Clock::now() + half;
  while (!st.stop_requested()) {
    Clock::time_point wakeAt = deadline;
    if (cleanStop_) wakeAt = std::min(deadline, Clock::now() + kStopPoll);
    {
      std::unique_lock l(waitMu_);
      // The predicate is constantly false, so the wait ends at the wake-up time or on a stop
      // request and ignores stray wake-ups.
      waitCv_.wait_until(l, st, wakeAt, [] { return false; });
    }
    if (st.stop_requested()) break;
    if (cleanStop_) {
      // Drains sent values, which have no meaning here; closing the channel is what ends the loop.
      while (cleanStop_->TryReceive()) {
      }
      if (cleanStop_->Closed()) break;
    }
    const Clock::time_point t = Clock::now();
    // An early wake-up served just to poll CleanStop; the sweep is not due yet.
    if (t < deadline) continue;
    pending_ = cleanCache(std::move(pending_));
    deadline += half;
    // After a long delay the missed sweeps are skipped, not run in a burst. With a half of 5 s, a
    // deadline of 5 s and a wake-up at 12 s, 10 s is already past, so the next is 17 s.
    if (deadline < t) deadline = t + half;
  }
  cleanerRunning_.store(false);
}

std::vector<std::shared_ptr<fsFile>> fsHandler::cleanCache(std::vector<std::shared_ptr<fsFile>> pendingFiles) {
  std::vector<std::shared_ptr<fsFile>> filesToRelease;
  {
    std::lock_guard l(cacheLock->mu);
    std::vector<std::shared_ptr<fsFile>> stillPending;
    for (auto& ff : pendingFiles) {
      // These files have left the caches, so no new request can find them there; they wait for
      // their last reader.
      if (ff->readersCount > 0) {
        stillPending.push_back(std::move(ff));
      } else {
        filesToRelease.push_back(std::move(ff));
      }
    }
    pendingFiles = std::move(stillPending);
    const lang::Time t = lang::Now();  // the cache's clock: the process clock
    for (auto* c : {&cache, &cacheBrotli, &cacheGzip}) {
      for (auto it = c->begin(); it != c->end();) {
        if (t - it->second->t > cacheDuration.ToChrono()) {
          if (it->second->readersCount > 0) {
            // An expired file still being read leaves the cache but is not released; the next
            // request for that path opens the file afresh.
            pendingFiles.push_back(std::move(it->second));
          } else {
            filesToRelease.push_back(std::move(it->second));
          }
          it = c->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Files are released after the lock is dropped, so requests need not wait for that work.
  for (auto& ff : filesToRelease) ff->Release();
  return pendingFiles;
}

const std::string& fsHandler::suffixFor(std::string_view encoding) const {
  // A static empty string, so that the returned reference is valid for an unknown encoding too.
  static const std::string kNone;
  const auto it = compressedFileSuffixes.find(std::string(encoding));
  return it == compressedFileSuffixes.end() ? kNone : it->second;
}

std::unordered_map<std::string, std::shared_ptr<fsFile>>& fsHandler::cacheFor(std::string_view encoding) {
  if (encoding == "br") return cacheBrotli;
  if (encoding == "gzip") return cacheGzip;
  return cache;
}

// ---- serving ------------------------------------------------------------------------------

void fsHandler::handleRequest(RequestCtx* ctx) {
  // A cheap check for each request: the cleaner may have been stopped by a shutdown hook while the
  // handler is still in use.
  if (!cleanerRunning_.load()) startCleaner();

  std::string path = pathRewrite ? pathRewrite(ctx) : std::string(ctx->Path());
  // Below a root, a path without its leading "/" would name a sibling of
  // the root ("/srv/www" + "a"), so it is taken from the root.
  if (!root.empty() && (path.empty() || path[0] != '/')) path.insert(path.begin(), '/');
  // Read before the slashes are stripped. The stripped path is the cache key, so "/docs" and
  // "/docs/" share an entry.
  const bool hasTrailingSlash = !path.empty() && path.back() == '/';
  path.resize(stripTrailingSlashes(path).size());

  if (path.find('\0') != std::string::npos) {
    ctx->Error("Are you a hacker?", 400);
    return;
  }
  // Needed for rewritten paths, which come from user code; the default is the request's normalised
  // path.
  if (pathRewrite && hasDotDotSegment(path)) {
    ctx->Error("Internal Server Error", 500);
    return;
  }

  const std::string_view byteRange = ctx->Request.Header.Peek("Range");
  bool mustCompress = false;
  std::string_view fileEncoding;
  // A Range request gets the plain file, so its offsets count bytes of the original content and
  // not of a compressed copy.
  if (byteRange.empty() && compress) {
    if (compressBrotli && ctx->Request.Header.HasAcceptEncodingBytes("br")) {
      mustCompress = true;
      fileEncoding = "br";
    } else if (ctx->Request.Header.HasAcceptEncodingBytes("gzip")) {
      mustCompress = true;
      fileEncoding = "gzip";
    }
  }
  auto& fileCache = cacheFor(fileEncoding);

  std::shared_ptr<fsFile> ff;
  {
    std::lock_guard l(cacheLock->mu);
    if (auto it = fileCache.find(path); it != fileCache.end()) {
      ff = it->second;
      // Counted while the lock is held, so the cleaner cannot release the file between the look-up
      // and its use.
      ff->readersCount++;
    }
  }

  if (!ff) {
    const std::string filePath = root + path;
    auto opened = openFSFile(filePath, mustCompress, fileEncoding);
    // The compressed copy cannot be stored, so the plain file is opened instead. It is still
    // cached under the requested encoding, which spares later requests the failed attempt.
    if (mustCompress && !opened && opened.error() == errNoCreatePermission()) {
      opened = openFSFile(filePath, false, fileEncoding);
    }
    if (!opened && opened.error() == errDirIndexRequired()) {
      if (!hasTrailingSlash) {
        // Sends "/docs" to "/docs/", so that relative links on the index page resolve inside the
        // directory.
        ctx->Redirect(path + "/", 302);
        return;
      }
      opened = openIndexFile(ctx, filePath, mustCompress, fileEncoding);
      if (!opened) {
        ctx->Error("Directory index is forbidden", 403);
        return;
      }
    } else if (!opened) {
      if (pathNotFound) {
        ctx->SetStatusCode(404);
        pathNotFound(ctx);
        return;
      }
      ctx->Error("Cannot open requested path", 404);
      return;
    }

    std::shared_ptr<fsFile> fresh = std::move(*opened);
    std::shared_ptr<fsFile> loser;
    {
      std::lock_guard l(cacheLock->mu);
      // The lock was not held during the open, so another request may have cached the same path
      // meanwhile. The cached file wins, and the duplicate is released outside the lock.
      if (auto it = fileCache.find(path); it != fileCache.end()) {
        loser = std::move(fresh);
        ff = it->second;
      } else {
        fileCache.emplace(path, fresh);
        ff = std::move(fresh);
      }
      ff->readersCount++;
    }
    if (loser) loser->Release();
  }

  if (!ctx->IfModifiedSince(ff->lastModified)) {
    // No reader exists yet to end this use of the file, so the count is given back by hand.
    ff->decReadersCount();
    ctx->NotModified();
    return;
  }

  auto reader = ff->NewReader();
  if (!reader) {
    ctx->Error("Internal Server Error", 500);
    return;
  }
  std::unique_ptr<fsReader> r = std::move(*reader);

  ResponseHeader& hdr = ctx->Response.Header;
  // Goes by the opened file and not by mustCompress, because the fallback above may have produced
  // a plain one.
  if (ff->compressed) hdr.SetContentEncoding(fileEncoding);

  int64_t statusCode = 200;
  int64_t contentLength = ff->contentLength;
  if (acceptByteRange) {
    hdr.SetCanonical("Accept-Ranges", "bytes");
    if (!byteRange.empty()) {
      auto br = ParseByteRange(byteRange, contentLength);
      if (!br) {
        r->Close();
        ctx->Error("Range Not Satisfiable", 416);
        ctx->Response.Header.Set("Content-Range", lang::Sprintf("bytes */%d", contentLength));
        return;
      }
      if (lang::error err = r->UpdateByteRange(br->start, br->end)) {
        r->Close();
        ctx->Error("Internal Server Error", 500);
        return;
      }
      // Content-Range needs the full size, so it is written before contentLength shrinks to the
      // part sent. For "bytes=0-99" of 1000 bytes the header has 0, 99 and 1000, and the length
      // becomes 99 - 0 + 1 = 100.
      hdr.SetContentRange(br->start, br->end, contentLength);
      contentLength = br->end - br->start + 1;
      statusCode = 206;
    }
  }

  hdr.SetCanonical("Last-Modified", ff->lastModifiedStr);
  if (ctx->IsHead()) {
    ctx->Response.ResetBody();
    ctx->Response.SkipBody = true;
    // A HEAD answer announces the length a GET would have, though no body follows. The reader is
    // closed here, as no body stream takes it over.
    hdr.SetContentLength(contentLength);
    if (lang::error err = r->Close()) {
      ctx->Error("Internal Server Error", 500);
      return;
    }
  } else {
    // The response takes ownership of the reader, so r must not be used after this call.
    ctx->SetBodyStream(std::move(r), contentLength);
  }
  hdr.SetNoDefaultContentType(true);
  // A content type set earlier, for example by the path rewrite function, is kept; the file's own
  // type fills in when there is none.
  if (hdr.ContentType().empty()) ctx->SetContentType(ff->contentType);
  ctx->SetStatusCode(statusCode);
}

}  // namespace framework::lib::briskhttp::internal
