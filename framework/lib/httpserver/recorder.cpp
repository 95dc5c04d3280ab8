/*
 * Records a reply in memory and builds the request to go with it, so a handler can run without a
 * socket; the first WriteHeader, explicit or made by Write or Flush, fixes the status and the
 * header copy.
 */
#include "framework/lib/httpserver/recorder.h"

#include "framework/core/lang/panic.h"
#include "framework/lib/httpserver/body.h"

namespace framework::lib::httpserver {

void ResponseRecorder::WriteHeader(int code) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  Code = code;
  // A copy, so fields the handler sets after this point show up in Header() but not in SentHeader.
  SentHeader = header_;
}

briskhttp::IOResult ResponseRecorder::Write(std::string_view p) {
  if (!wroteHeader_) WriteHeader(200);
  Body.append(p);
  return {p.size(), nullptr};
}

void ResponseRecorder::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  Flushed = true;
}

Request NewRequest(std::string_view method, std::string_view target, std::string_view body) {
  Request r;
  r.Method.assign(method);
  r.RequestURI.assign(target);
  lang::Result<util::URL> u = util::ParseRequestURI(target);
  if (!u) throw lang::Panic(u.error());
  r.URL = std::move(*u);
  r.Host = r.URL.Host.empty() ? "example.com" : r.URL.Host;
  r.RemoteAddr = "192.0.2.1:1234";
  // With an empty text the request keeps the NoBody stream from its constructor.
  if (!body.empty()) {
    r.Body = BytesBody(std::string(body));
    r.ContentLength = static_cast<int64_t>(body.size());
  }
  return r;
}

}  // namespace framework::lib::httpserver
