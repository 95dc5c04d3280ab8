// File: tls_config.h
// TLSConfig: the TLS settings a Server serves with (Go's tls.Config on the
// server side). It holds an OpenSSL SSL_CTX, kept opaque so that this header
// and everything including it stay free of OpenSSL; the package that builds
// the context (certificates, client verification, suites) includes OpenSSL
// itself.
//
//   SSL_CTX* ctx = ...;                       // built with OpenSSL
//   server.TLS = httpserver::TLSConfig::Adopt(ctx);
//   server.Serve(std::move(listener));        // every connection is TLS
#pragma once

#include <memory>

namespace framework::lib::httpserver {

class TLSConfig {
 public:
  // Takes over `ssl_ctx` (an SSL_CTX*); it is freed with the last reference.
  static std::shared_ptr<TLSConfig> Adopt(void* ssl_ctx);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  // The SSL_CTX*. Its settings must not change once a server serves with it.
  void* native() const { return ctx_; }

 private:
  explicit TLSConfig(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

}  // namespace framework::lib::httpserver
