// File: server_tls.h
// The server side of the TLS layer: the server's TLS configuration (key
// pairs and negotiable protocols), and a listener that wraps each accepted
// connection as the server end of a TLS connection. The handshake runs on
// the first Read or Write, or on Handshake; the server picks the key pair by
// the name the client sends (SNI), else the first, and the first of its own
// protocols that the client offers (ALPN).
//
//   ServerTLSConfig cfg;
//   if (auto err = cfg.AppendKeyPairFiles("cert.pem", "key.pem")) return err;
//   cfg.NextProtos.push_back("http/1.1");
//   tlsListener ln(inner, cfg);   // Accept gives TLSConn connections
//
// OpenSSL stays inside server_tls.cpp. A configuration is filled before
// serving starts and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/server_listener.h"

namespace framework::lib::briskhttp {

class ServerTLSConfig {
 public:
  ServerTLSConfig();
  ~ServerTLSConfig();
  // Copies share the loaded key pairs.
  ServerTLSConfig(const ServerTLSConfig&);
  ServerTLSConfig& operator=(const ServerTLSConfig&);

  // Protocols offered for negotiation, in the server's order of preference.
  std::vector<std::string> NextProtos;

  // Loads a PEM certificate chain and its private key; the error carries
  // the TLS library's reason.
  lang::error AppendKeyPairFiles(std::string_view certFile, std::string_view keyFile);
  lang::error AppendKeyPairPEM(std::string_view certPEM, std::string_view keyPEM);
  size_t KeyPairCount() const;
  // Builds the index from certificate names to key pairs (after the last
  // append, before serving).
  void BuildNameToCertificate();

  struct impl;
  std::shared_ptr<impl> impl_;
};

// The connection under a server TLS connection of tlsListener; null for any
// other connection.
Conn* tlsInnerConn(Conn* c);

// Wraps every connection of `inner` as the server end of a TLS connection.
// `inner` must outlive this listener.
class tlsListener final : public Listener {
 public:
  tlsListener(Listener& inner, const ServerTLSConfig& cfg);
  ~tlsListener() override;
  lang::Result<ConnPtr> Accept() override;
  lang::error Close() override { return inner_.Close(); }
  const AddrPtr& Addr() const override { return inner_.Addr(); }

  struct state;  // the TLS contexts (server_tls.cpp)

 private:
  Listener& inner_;
  std::unique_ptr<state> st_;
};

}  // namespace framework::lib::briskhttp
