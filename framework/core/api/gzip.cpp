/*
 * Wraps the response writer so that a reply is collected until it is clear whether compressing it
 * pays, then sends it in one of two forms. Write collects and decides, StartPlain or StartGzip
 * sends the status and the held bytes, and later writes go straight through or into the
 * compressor. Close must run after the handler, since it releases a reply that never reached a
 * decision and writes the end of a gzip stream. The layer calls it on normal return and on an
 * exception alike.
 */
#include "framework/core/api/gzip.h"

#include <zlib.h>

#include <charconv>
#include <memory>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"
#include "framework/lib/httpserver/content_type.h"

namespace framework::core::api {

namespace briskhttp = framework::lib::briskhttp;
namespace util = framework::core::util;

namespace {

// Holds a reply back until its size decides, then passes it on as written
// or through one gzip stream.
class GzipResponseWriter final : public httpserver::ResponseWriter {
 public:
  GzipResponseWriter(httpserver::ResponseWriter& w, int level, size_t minSize)
      : w_(w), level_(level), minSize_(minSize) {}
  ~GzipResponseWriter() override {
    if (zs_) deflateEnd(zs_.get());
  }
  GzipResponseWriter(const GzipResponseWriter&) = delete;
  GzipResponseWriter& operator=(const GzipResponseWriter&) = delete;

  httpserver::Header& Header() override { return w_.Header(); }

  void WriteHeader(int code) override {
    // The first status wins and is only remembered here, because headers may still change until
    // the form is chosen.
    if (code_ == 0) code_ = code;
  }

  briskhttp::IOResult Write(std::string_view p) override {
    if (zs_) return Compress(p, Z_NO_FLUSH);
    if (plain_) return w_.Write(p);
    buf_.append(p);
    const httpserver::Header& h = w_.Header();
    // Zero stands for no declared length, and a value that cannot be parsed is treated the same
    // way.
    int64_t declared = 0;
    if (std::string_view cl = h.Get("Content-Length"); !cl.empty()) {
      std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    }
    const bool encoded = !h.Get("Content-Encoding").empty();
    const auto min = static_cast<int64_t>(minSize_);
    if (!encoded && (declared == 0 || declared >= min)) {
      // Reports the bytes as written although they are only held. With a minimum of 1400 and
      // writes of 500, the first two return here and the third, at 1500, starts the compressor. A
      // declared length at or over the minimum starts it on the first write.
      if (buf_.size() < minSize_ && declared == 0) return {p.size(), nullptr};
      if (lang::error err = StartGzip()) return {0, err};
      return {p.size(), nullptr};
    }
    if (lang::error err = StartPlain()) return {0, err};
    return {p.size(), nullptr};
  }

  // A no-op until the reply's form is decided.
  void Flush() override {
    if (!zs_ && !plain_) return;
    // A sync flush pushes out what the compressor still holds, so the client can decode everything
    // written so far.
    if (zs_) (void)Compress({}, Z_SYNC_FLUSH);
    w_.Flush();
  }

  lang::Result<httpserver::HijackedConn> Hijack() override { return w_.Hijack(); }

  // After the handler: what is held back goes out as written; a gzip
  // stream gets its end.
  lang::error Close() {
    if (plain_) return nullptr;
    // Also covers a reply without a body, whose status would otherwise never be sent.
    if (!zs_) return StartPlain();
    return Compress({}, Z_FINISH).err;
  }

 private:
  lang::error StartPlain() {
    plain_ = true;
    // With no status set, the inner writer is left to apply its own default.
    if (code_ != 0) w_.WriteHeader(code_);
    if (buf_.empty()) return nullptr;
    std::string held = std::move(buf_);
    buf_.clear();
    return w_.Write(held).err;
  }

  lang::error StartGzip() {
    httpserver::Header& h = w_.Header();
    // Sniffing has to use the held plain bytes, since further down only gzip data would be seen.
    if (!h.Has("Content-Type")) h.Set("Content-Type", httpserver::DetectContentType(buf_));
    auto zs = std::make_unique<z_stream>();
    // windowBits 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(zs.get(), level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return lang::NewError("gzip: cannot start the compressor");
    }
    // Taken over only after a successful start, so the destructor never ends a stream that was not
    // set up. The struct stays at one heap address, which zlib needs because its state points back
    // to it.
    zs_ = std::move(zs);
    // The declared length counted uncompressed bytes and would be wrong for the gzip body. Header
    // changes must come before the status is sent.
    h.Del("Content-Length");
    h.Set("Content-Encoding", "gzip");
    if (code_ != 0) w_.WriteHeader(code_);
    std::string held = std::move(buf_);
    buf_.clear();
    return Compress(held, Z_NO_FLUSH).err;
  }

  briskhttp::IOResult Compress(std::string_view p, int flush) {
    if (finished_) return {0, lang::NewError("gzip: write after close")};
    z_stream& zs = *zs_;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    zs.avail_in = static_cast<uInt>(p.size());
    char out[16 * 1024];
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof(out);
      const int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as when a
      // full output buffer led to one more round with nothing left.
      if (rc == Z_STREAM_ERROR) return {0, lang::NewError("gzip: compressor failed")};
      const size_t n = sizeof(out) - zs.avail_out;
      if (n > 0) {
        if (lang::error err = w_.Write(std::string_view(out, n)).err) return {0, err};
      }
      // Finishing repeats until zlib reports the end of the stream. Otherwise the loop stops once
      // the input is used up and the output buffer has room left, since a full buffer may mean
      // more is pending.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
      } else if (zs.avail_in == 0 && zs.avail_out != 0) {
        break;
      }
    }
    if (flush == Z_FINISH) finished_ = true;
    // Callers count their own bytes, so the result is the uncompressed size.
    return {p.size(), nullptr};
  }

  httpserver::ResponseWriter& w_;
  const int level_;
  const size_t minSize_;
  int code_ = 0;
  std::string buf_;
  bool plain_ = false;
  bool finished_ = false;
  std::unique_ptr<z_stream> zs_;
};

}  // namespace

namespace internal {

// Takes "br;q=1, GZIP;q=0.5" item by item: "br" is skipped, then "GZIP" matches with 0.5 and the
// answer is true. A "*" item is not taken as gzip.
bool AcceptsGzip(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = item.find(';');
    if (!lang::EqualFoldASCII(util::TrimSpaces(item.substr(0, semi)), "gzip")) continue;
    double q = 1;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string param = util::TrimSpaces(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view num = std::string_view(param).substr(2);
        double v = 0;
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        // A q-value with trailing characters or no number counts as 0, which refuses the item.
        q = ec == std::errc() && end == num.data() + num.size() ? v : 0;
      }
    }
    if (q > 0) return true;
  }
  return false;
}

}  // namespace internal

lang::Result<std::function<httpserver::Handler(httpserver::Handler)>> GzipHandler(int level, size_t minSize) {
  // Level 0, zlib's "no compression", is refused along with the values outside its range.
  if (level != Z_DEFAULT_COMPRESSION && (level < Z_BEST_SPEED || level > Z_BEST_COMPRESSION)) {
    return lang::Fail(lang::Errorf("invalid compression level requested: %d", level));
  }
  return [level, minSize](httpserver::Handler next) -> httpserver::Handler {
    return [level, minSize, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // Added for clients without gzip too, so a cache keeps the two forms apart.
      w.Header().Add("Vary", "Accept-Encoding");
      if (!internal::AcceptsGzip(r.Header.Get("Accept-Encoding"))) return next(w, r);
      GzipResponseWriter gw(w, level, minSize);
      try {
        next(gw, r);
      } catch (...) {
        // What the handler wrote before its panic goes out first, as it
        // would without this layer; the panic goes on to the recovery.
        (void)gw.Close();
        throw;
      }
      (void)gw.Close();
    };
  };
}

}  // namespace framework::core::api
