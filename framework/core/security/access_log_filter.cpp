/*
 * Wraps a request handler so that a line goes to the access log once the handler returns.
 * ApplyFilter puts a recorder around the response and, in debug mode, a copying wrapper around the
 * request body, then builds the line from what they saw. MaskedRequestURI hides chosen query
 * values in that line, and BodyForLog masks the bodies, which go to the debug log only. WriteLine
 * delivers the text through sink_, which is set up on first use.
 */
#include "framework/core/security/access_log_filter.h"

#include <array>
#include <chrono>

#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/rotate/rotate_writer.h"
#include "framework/core/security/mask_filter.h"
#include "framework/lib/briskhttp/conn.h"

namespace framework::core::security {

namespace httpserver = framework::lib::httpserver;
namespace briskhttp = framework::lib::briskhttp;

namespace {

// Limits each kept body copy in bytes. The separate byte counters run on past it, so a body of
// exactly 1000 bytes is not reported as truncated, while one of 1001 is.
constexpr size_t kBodyCopy = 1000;
constexpr std::array<std::string_view, 5> kMaskedParams = {"code", "payload", "access_token", "token", "password"};

// Passes the body through, keeping its first bytes for the debug log.
class PeekingBody final : public briskhttp::ReadCloser {
 public:
  explicit PeekingBody(std::shared_ptr<briskhttp::ReadCloser> inner) : inner_(std::move(inner)) {}
  briskhttp::IOResult Read(std::span<char> p) override {
    briskhttp::IOResult got = inner_->Read(p);
    seen_ += got.n;
    // Takes only what still fits: with 900 bytes kept and 300 read, 100 are added. The caller
    // still gets all 300.
    if (copy.size() < kBodyCopy) copy.append(p.data(), std::min(got.n, kBodyCopy - copy.size()));
    return got;
  }
  lang::error Close() override { return inner_->Close(); }
  bool truncated() const { return seen_ > kBodyCopy; }

  std::string copy;

 private:
  std::shared_ptr<briskhttp::ReadCloser> inner_;
  size_t seen_ = 0;
};

// Passes everything on; records the first status and, in debug mode, the
// first bytes of the body.
class responseRecorder final : public httpserver::ResponseWriter {
 public:
  responseRecorder(httpserver::ResponseWriter& inner, bool keepBody) : inner_(inner), keepBody_(keepBody) {}
  httpserver::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    // Only the first status is passed on; this also drops one set after Write or Flush has fixed
    // it at 200.
    if (status != 0) return;
    status = code;
    inner_.WriteHeader(code);
  }
  briskhttp::IOResult Write(std::string_view p) override {
    if (status == 0) status = 200;
    if (keepBody_) {
      written_ += p.size();
      if (body.size() < kBodyCopy) body.append(p.substr(0, kBodyCopy - body.size()));
    }
    return inner_.Write(p);
  }
  void Flush() override {
    if (status == 0) status = 200;
    inner_.Flush();
  }
  lang::Result<httpserver::HijackedConn> Hijack() override {
    auto conn = inner_.Hijack();
    // A failed hijack leaves the flag unset, so the request is logged like an ordinary one.
    if (conn) hijacked = true;
    return conn;
  }
  bool truncated() const { return written_ > kBodyCopy; }

  int status = 0;
  bool hijacked = false;
  std::string body;

 private:
  httpserver::ResponseWriter& inner_;
  const bool keepBody_;
  size_t written_ = 0;
};

}  // namespace

// Turns /a?code=1&x=2#f into /a?code=***&x=2#f. Separators, empty pairs, order and the fragment
// are kept, so the logged address still reads like the one requested.
std::string MaskedRequestURI(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view query = uri.substr(q + 1);
  size_t fragment = query.find('#');
  std::string_view tail = fragment == std::string_view::npos ? std::string_view() : query.substr(fragment);
  if (fragment != std::string_view::npos) query = query.substr(0, fragment);
  bool first = true;
  while (true) {
    // On the last pair amp is npos; substr then takes the rest of the query and the loop ends
    // below.
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A bare name without '=' has no value to hide and is copied as it is.
    bool masked = eq != std::string_view::npos &&
                  std::find(kMaskedParams.begin(), kMaskedParams.end(), name) != kMaskedParams.end();
    if (masked) out.append(name).append("=***");
    else out.append(pair);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out.append(tail);
  return out;
}

std::string BodyForLog(std::string body, bool truncated) {
  if (!truncated) {
    MaskJSONObject(body, DefaultSensitiveFields(), false);
    return body;
  }
  // A cut JSON text does not parse: mask the string values of sensitive
  // members by scanning, so that no secret reaches the log either way.
  for (const auto& name : DefaultSensitiveFields()) {
    const std::string quoted = "\"" + name + "\"";
    for (size_t at = body.find(quoted); at != std::string::npos; at = body.find(quoted, at + 1)) {
      size_t i = at + quoted.size();
      while (i < body.size() && (body[i] == ' ' || body[i] == ':' || body[i] == '\t')) ++i;
      if (i >= body.size() || body[i] != '"') continue;
      size_t end = i + 1;
      while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
      // The end is clamped because the cut may fall inside the value or right after a backslash,
      // where the scan steps past the text. A value cut off as "abc becomes "***, and a closed one
      // keeps its closing quote.
      body.replace(i + 1, std::min(end, body.size()) - i - 1, "***");
    }
  }
  return body + "...[truncated]";
}

lang::error LoggingFilter::WriteLine(std::string_view line) {
  // Concurrent first requests open the log once, and a sink that is already set is kept. The file
  // written otherwise is compressed on rotation, has no age limit, and keeps ten backups at 100
  // MiB per file.
  std::call_once(open_, [this] {
    if (sink_) return;
    auto writer = rotate::GetFileHandler(global::Env()->GetLogDir() + "/access.log", true, 0, 10, 100);
    sink_ = [writer](std::string_view text) { return writer->Write(text).err; };
  });
  return sink_(line);
}

api::router::Handle LoggingFilter::ApplyFilter(std::string_view, std::string_view, const api::HandlerOptions*,
                                               api::router::Handle next) {
  // The returned handler holds a plain pointer to this filter, so the filter must outlive it.
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                        const api::router::Params& ps) {
    const auto start = std::chrono::steady_clock::now();
    const bool debug = lang::DebugMode();
    std::shared_ptr<PeekingBody> peek;
    if (debug && r.Body) {
      // Ownership is shared with the request, so the copy can still be read after the handler has
      // finished.
      peek = std::make_shared<PeekingBody>(r.Body);
      r.Body = peek;
    }
    responseRecorder recorder(w, debug);
    next(recorder, r, ps);
    const lang::Duration elapsed(std::chrono::steady_clock::now() - start);

    std::string_view forwarded = r.Header.Get("X-Forwarded-For");
    std::string line(forwarded.empty() ? std::string_view(r.RemoteAddr) : forwarded);
    line.append(" - \"").append(r.Method).append(" ").append(MaskedRequestURI(r.RequestURI)).append(" ");
    line.append(r.Proto).append("\" ");
    // With no status recorded, a hijacked connection is logged as 0, since its reply bypasses the
    // recorder, and a handler that wrote nothing as 200.
    const int status = recorder.status != 0 ? recorder.status : (recorder.hijacked ? 0 : 200);
    line.append(std::to_string(status)).append(" ").append(elapsed.String()).append(" \"");
    line.append(r.Header.Get("User-Agent")).append("\"");
    if (lang::error err = WriteLine(line + "\n")) LOG_ERROR("failed to write access log: ", err);
    if (debug) {
      std::string request = peek ? BodyForLog(peek->copy, peek->truncated()) : std::string();
      LOG_DEBUG(line, " \"" + request + "\" \"" + BodyForLog(recorder.body, recorder.truncated()) + "\"");
    }
  };
}

}  // namespace framework::core::security
