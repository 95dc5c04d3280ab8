// File: test_support.h
// What this package's tests share: a server started on a loopback port for
// the span of a test, and a raw client connection that sends bytes as
// given and reads replies (Content-Length or chunked framing).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "framework/core/lang/strings.h"
#include "framework/lib/httpserver/server.h"

namespace framework::lib::httpserver::testing {

// A server on 127.0.0.1:<port> serving `handler`; `configure` may set its
// limits first. Closed and joined at the end of the test.
class TestServer {
 public:
  explicit TestServer(Handler handler, const std::function<void(Server&)>& configure = {}) {
    server.Handler = std::move(handler);
    if (configure) configure(server);
    auto ln = Listen("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().Error());
    port = ln->Port();
    thread_ = std::jthread([this, l = std::move(*ln)](std::stop_token stop) mutable {
      std::stop_callback closeServer(stop, [this] { server.Close(); });
      serveResult_ = server.Serve(std::move(l));
      served_ = true;
    });
  }
  ~TestServer() {
    thread_.request_stop();  // closes the server
    thread_.join();
  }

  // Whether Serve has returned, and what it gave.
  bool Served() const { return served_.load(); }
  lang::error ServeResult() const { return served_.load() ? serveResult_ : lang::error(); }

  Server server;
  int port = 0;

 private:
  lang::error serveResult_;
  std::atomic<bool> served_{false};
  std::jthread thread_;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// A client connection; every read waits at most `timeout`.
class RawConn {
 public:
  explicit RawConn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
  }
  ~RawConn() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads more bytes into the buffer; false at the end of the stream or on
  // the time limit.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Bytes up to and including `delim`; "" when the stream ends first.
  std::string ReadUntil(std::string_view delim) {
    for (;;) {
      if (size_t at = buf_.find(delim); at != std::string::npos) {
        std::string out = buf_.substr(0, at + delim.size());
        buf_.erase(0, at + delim.size());
        return out;
      }
      if (!Fill()) return "";
    }
  }
  std::string ReadN(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) break;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // One reply (status 0 when none came). Chunked bodies are decoded; a
  // reply to HEAD is read without a body when `head`.
  RawResponse ReadResponse(bool head = false) {
    RawResponse r;
    std::string h = ReadUntil("\r\n\r\n");
    if (h.empty()) return r;
    r.status = std::stoi(h.substr(9, 3));
    size_t pos = h.find("\r\n") + 2;
    while (pos < h.size() - 2) {
      size_t end = h.find("\r\n", pos);
      std::string line = h.substr(pos, end - pos);
      size_t colon = line.find(':');
      const std::string name = lang::ToLowerASCII(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = end + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string size = ReadUntil("\r\n");
        if (size.empty()) return r;
        size_t n = std::stoul(size, nullptr, 16);
        if (n == 0) {
          ReadUntil("\r\n");
          return r;
        }
        r.body += ReadN(n);
        ReadN(2);
      }
    }
    if (!r.Header("content-length").empty()) {
      r.body = ReadN(std::stoul(r.Header("content-length")));
    } else {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }
  // Whether the server closes the connection (the stream ends) within the
  // time limit; bytes that come first are dropped.
  bool ClosedByPeer() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return true;
    }
  }
  const std::string& buffered() const { return buf_; }

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

inline std::string Get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

}  // namespace framework::lib::httpserver::testing
