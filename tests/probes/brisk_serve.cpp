// brisk_serve: runs the briskhttp server with a fixed set of routes.
//
//   brisk_serve [--listen ADDR:PORT] [--max-conns-per-ip N] [--deny ADDR]...
//               [--root DIR [--compress] [--byte-range]]
//
// Listens on ADDR:PORT (default 127.0.0.1:0; "[::1]:0" for IPv6), prints
// "listening on PORT" once it accepts connections, and serves until SIGINT
// or SIGTERM, then shuts down gracefully (connections still open after 5
// seconds are closed) and exits 0. Routes: "/hello"
// answers 200 "hello", "/panic" raises a failure inside the handler (the
// server answers it), every other path 404, or, with --root, a static file
// below DIR (--compress: gzip and Brotli copies for clients that accept
// them; --byte-range: Range requests). A listen failure is printed
// with exit 1, a usage error exits 2.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/fs.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stop_signals.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: brisk_serve [--listen ADDR:PORT] [--max-conns-per-ip N] [--deny ADDR]...\n"
    "                   [--root DIR [--compress] [--byte-range]]\n";

namespace briskhttp = framework::lib::briskhttp;
namespace lang = framework::core::lang;

namespace {

const lang::Duration kShutdownLimit = lang::Duration::Seconds(5);

int usage(const std::string& why) {
  std::cerr << "brisk_serve: " << why << "\n" << kProbeUsage;
  return 2;
}

bool parseInt(const std::string& s, int& out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 1 << 30) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  const sigset_t stopSignals = probes::BlockStopSignals();

  std::string listen = "127.0.0.1:0";
  int maxConnsPerIP = 0;
  std::vector<std::string> deny;
  std::string root;
  bool compress = false;
  bool byteRange = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      if (!value(listen)) return usage("--listen needs ADDR:PORT");
    } else if (a == "--max-conns-per-ip") {
      if (!value(v) || !parseInt(v, maxConnsPerIP)) return usage("--max-conns-per-ip needs a number");
    } else if (a == "--root") {
      if (!value(root)) return usage("--root needs a directory");
    } else if (a == "--compress") {
      compress = true;
    } else if (a == "--byte-range") {
      byteRange = true;
    } else if (a == "--deny") {
      if (!value(v)) return usage("--deny needs an address");
      deny.push_back(v);
    } else {
      return usage("unknown argument " + a);
    }
  }

  if ((compress || byteRange) && root.empty()) return usage("--compress and --byte-range need --root");

  briskhttp::Server s;
  s.MaxConnsPerIP = maxConnsPerIP;
  for (const auto& ip : deny) s.AddBlackIPList(ip);
  briskhttp::FS fs;
  fs.Root = root;
  fs.Compress = compress;
  fs.CompressBrotli = compress;
  fs.AcceptByteRange = byteRange;
  briskhttp::RequestHandler files;
  if (!root.empty()) files = fs.NewRequestHandler();
  s.Handler = [&files](briskhttp::RequestCtx* ctx) {
    const std::string_view path = ctx->Path();
    if (path == "/hello") {
      ctx->SuccessString("text/plain; charset=utf-8", "hello");
      return;
    }
    if (path == "/panic") throw lang::Panic("panic in handler");
    if (files) {
      files(ctx);
      return;
    }
    ctx->NotFound();
  };

  auto ln = briskhttp::Listen("tcp", listen);
  if (!ln) {
    std::cout << ln.error().Error() << std::endl;
    return 1;
  }

  std::jthread stopper([&] {
    probes::WaitForStopSignal(stopSignals);
    s.ShutdownWithTimeout(kShutdownLimit);
  });

  const std::string& addr = (*ln)->Addr()->address;
  std::cout << "listening on " << addr.substr(addr.rfind(':') + 1) << std::endl;
  lang::error err = s.Serve(**ln);
  if (err) {
    std::cout << err.Error() << std::endl;
    // The stopper still waits for its signal.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 1;
  }
  stopper.join();
  return 0;
}
