// Fuzz target: request framing as the server sees it. The input is one
// client's bytes over the in-memory pipe connection; the server reads its
// requests (request line, header, body by length or chunks), runs a
// handler that reads the body and answers, until the bytes run out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "framework/lib/briskhttp/pipe_conns.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server.h"

namespace brisk = framework::lib::briskhttp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the server's switches, the second how the
  // input is split into writes.
  const uint8_t flags = data[0];
  const size_t piece = 1 + data[1] % 97;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // A pipe write waits for its reader: the client's bytes go in from one
  // thread and its answers are drained by another. Once every byte was
  // taken the server's next read fails at once.
  auto pipes = brisk::NewPipeConns();
  std::jthread client([&pipes, input, piece]() mutable {
    while (!input.empty()) {
      const size_t n = std::min(piece, input.size());
      if (pipes->Conn1().Write(input.substr(0, n)).err) return;
      input.remove_prefix(n);
    }
    pipes->Conn2().SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  });
  std::jthread drain([&pipes] {
    char buf[4096];
    while (!pipes->Conn1().Read(std::span<char>(buf, sizeof buf)).err) {
    }
  });

  brisk::Server s;
  s.StreamRequestBody = (flags & 1) != 0;
  s.GetOnly = (flags & 2) != 0;
  s.DisablePreParseMultipartForm = (flags & 4) == 0;
  s.DisableHeaderNamesNormalizing = (flags & 8) != 0;
  s.ReadBufferSize = (flags & 16) != 0 ? 256 : 0;
  s.MaxRequestBodySize = (flags & 32) != 0 ? 64 : 0;
  s.NoDefaultDate = true;
  if ((flags & 64) != 0) s.ContinueHandler = [](brisk::RequestHeader& h) { return h.ContentLength() < 16; };
  s.Handler = [](brisk::RequestCtx* ctx) {
    std::string body(ctx->Request.Body());
    ctx->Request.Header.VisitAll([&](std::string_view k, std::string_view v) { body.append(k).append(v); });
    ctx->SuccessString("text/plain", body);
  };
  // The pipe end lives in `pipes`; the server must not own it.
  brisk::ConnPtr conn(&pipes->Conn2(), [](brisk::Conn*) {});
  s.ServeConn(conn);
  pipes->Close();
  client.join();
  drain.join();
  return 0;
}
