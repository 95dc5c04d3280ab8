// File: server_test_peer.h
// Test helpers of the server tests: a server serving a loopback listener on
// a thread of its own, and a raw client connection that writes bytes and
// reads responses with the library's own response reader.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/briskhttp/server.h"

namespace framework::lib::briskhttp::testpeer {

// A server with its settings filled in by the test, serving one listener.
struct runningServer {
  Server s;
  std::unique_ptr<socketListener> ln;
  std::jthread t;
  lang::error serveErr;
  std::string addr;

  // Listens (any port) and serves; false when the address cannot listen
  // (no IPv6 loopback).
  bool start(const char* network = "tcp4", const char* address = "127.0.0.1:0") {
    auto l = Listen(network, address);
    if (!l) return false;
    ln = std::move(*l);
    addr = ln->Addr()->address;
    t = std::jthread([this] { serveErr = s.Serve(*ln); });
    return true;
  }
  void stop() {
    if (!t.joinable()) return;
    s.Shutdown();
    t.join();
  }
  ~runningServer() { stop(); }
};

// One client connection.
struct client {
  std::unique_ptr<TCPConn> c;
  std::unique_ptr<BufferedReader> br;

  explicit client(const std::string& addr) {
    auto d = DialTCP(addr, lang::Duration::Seconds(5));
    if (d) {
      c = std::move(*d);
      c->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      br = std::make_unique<BufferedReader>(c.get(), 65536);
    }
  }
  bool ok() const { return c != nullptr; }
  void write(std::string_view s) { c->Write(s); }
  // Reads one response; the error of the reader when none came.
  lang::error read(Response& resp) { return resp.Read(*br); }
  // Every byte until the server closes the connection.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      IOResult r = br->Read(std::span<char>(buf, sizeof(buf)));
      out.append(buf, r.n);
      if (r.err) return out;
    }
  }
  // True when the server closed the connection without sending anything
  // more.
  bool closedQuietly() { return readAll().empty(); }
};

// Answers with the path, ":" and the body it read.
inline void echoPathAndBody(RequestCtx* ctx) {
  std::string body(ctx->Path());
  body += ":";
  body += ctx->PostBody();
  ctx->SuccessString("text/plain", body);
}

inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

template <class F>
bool eventually(F pred, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace framework::lib::briskhttp::testpeer
