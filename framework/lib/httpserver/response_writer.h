// File: response_writer.h
// ResponseWriter: how a handler answers a request (Go's
// http.ResponseWriter with http.Flusher). It is a byte sink (briskhttp's
// Writer), so JSON writers, copies and compressors write into it directly.
//
//   w.Header().Set("Content-Type", "text/plain");
//   w.WriteHeader(201);          // optional: the first Write sends 200
//   w.Write("created\n");
//   w.Flush();                   // sends what was written so far
//
// Headers changed after the status was sent have no effect. A response
// without a Content-Length header whose body does not fit the writer's
// buffer, or that is flushed before the handler ends, is sent chunked. A
// ResponseWriter belongs to its request's thread and is valid until the
// handler returns.
#pragma once

#include "framework/lib/briskhttp/io.h"
#include "framework/lib/httpserver/header.h"
#include "framework/lib/httpserver/hijack.h"

namespace framework::lib::httpserver {

class ResponseWriter : public framework::lib::briskhttp::Writer {
 public:
  // The header that WriteHeader (or the first Write) will send.
  virtual httpserver::Header& Header() = 0;
  // Sends the status line and the header; later calls are ignored.
  virtual void WriteHeader(int statusCode) = 0;
  // Write (from Writer) sends the status 200 first when none was sent. It
  // fails once the connection is gone, with "http: request method or
  // response status code does not allow body" for 1xx, 204 and 304
  // replies, and with "http: wrote more than the declared Content-Length"
  // past a declared length. The body of a reply to HEAD is counted and
  // dropped.
  //
  // Flush sends the status (200 when none was written), the header and the body
  // written so far to the client now, and returns once they were handed to
  // the connection.
  virtual void Flush() = 0;
  // Takes the connection over (see hijack.h); only before the reply began.
  // A writer that wraps another passes this on to it; the default fails with
  // ErrNotHijackable.
  virtual lang::Result<HijackedConn> Hijack();
};

}  // namespace framework::lib::httpserver
