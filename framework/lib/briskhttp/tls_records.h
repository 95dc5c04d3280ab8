// File: tls_records.h
// tlsRecordConn: the one TLS connection over any Conn, for both ends. It
// pumps records through two memory BIOs, so the wrapped connection's own
// deadlines and errors apply to every TLS read and write. The client and
// the server subclass it for their set-up (context, names, ALPN) and for
// the error of a failed handshake.
//
// Internal to the package: it includes OpenSSL, so only tls_conn.cpp and
// server_tls.cpp include it.
#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"

namespace framework::lib::briskhttp::internal {

namespace lang = framework::core::lang;

// "tls: <what>" followed by OpenSSL's queued reasons (the queue is emptied).
lang::error tlsErr(std::string_view what);

class tlsRecordConn : public TLSConn {
 public:
  ~tlsRecordConn() override;

  lang::error Handshake() override;
  std::string_view NegotiatedProtocol() const override { return alpn_; }
  IOResult Read(std::span<char> p) override;
  IOResult Write(std::string_view p) override;

  lang::error Close() override { return conn_.Close(); }
  lang::error SetDeadline(lang::Time t) override { return conn_.SetDeadline(t); }
  lang::error SetReadDeadline(lang::Time t) override { return conn_.SetReadDeadline(t); }
  lang::error SetWriteDeadline(lang::Time t) override { return conn_.SetWriteDeadline(t); }
  const AddrPtr& LocalAddr() const override { return conn_.LocalAddr(); }
  const AddrPtr& RemoteAddr() const override { return conn_.RemoteAddr(); }

 protected:
  // `conn` must outlive this object (the subclass owns it).
  explicit tlsRecordConn(Conn& conn) : conn_(conn) {}

  // Takes over ssl (made by the subclass) and gives it the two BIOs.
  void attach(SSL* ssl, bool server);
  SSL* ssl() const { return ssl_; }

  // Runs before the first handshake step while no SSL is attached; it
  // must attach one or fail.
  virtual lang::error prepare() { return lang::NewError("tls: no session"); }
  // The error of a failed handshake step (OpenSSL's queue still holds why).
  virtual lang::error handshakeFailed() { return tlsErr("handshake"); }

 private:
  lang::error handshakeLocked();
  // Steps after OpenSSL asked to read or write: sends what it produced and,
  // when it wants input, reads one chunk into it.
  lang::error pump(int sslError);
  lang::error flushOut();
  lang::error fillIn();

  Conn& conn_;
  std::mutex mu_;  // one SSL operation at a time
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool done_ = false;
  lang::error handshakeErr_;
  std::string alpn_;
};

}  // namespace framework::lib::briskhttp::internal
