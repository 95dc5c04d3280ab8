// File: tls_conn.h
// The client side of the TLS layer: TLS settings that are cheap to copy, and
// a TLS connection wrapped around any other connection (TCP or pipe). The
// handshake sends the server name (SNI) and checks the server's certificate
// chain and name unless verification is switched off.
//
//   TLSConfig cfg;
//   cfg.ServerName = "es.internal";
//   auto tls = TLSClient(std::move(tcp), cfg);
//   if (auto err = tlsClientHandshake(*tls, deadline)) return err;  // "tls handshake timed out"
//
// OpenSSL stays inside tls_conn.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"

namespace framework::lib::briskhttp {

// TLS client settings; copies are independent.
struct TLSConfig {
  // Name sent in SNI and checked against the certificate ("" = none sent,
  // and then no name check is possible: the handshake fails unless
  // InsecureSkipVerify is set).
  std::string ServerName;
  // Switches off chain and name checks.
  bool InsecureSkipVerify = false;
  // PEM file or PEM text of trusted roots; both empty: the system's roots.
  std::string RootCAsFile;
  std::string RootCAsPEM;
  // Offered application protocols ("http/1.1"), in order.
  std::vector<std::string> NextProtos;
};

// Wraps conn (owned from now on) as the client end of a TLS connection. The
// handshake runs on the first Read or Write, or on Handshake.
std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> conn, const TLSConfig& cfg);

// "tls handshake timed out".
const lang::error& ErrTLSHandshakeTimeout();

// Runs the handshake under the deadline: a time-out becomes
// ErrTLSHandshakeTimeout(); other errors are returned unchanged; on success
// the deadline is cleared. On failure the connection is closed.
lang::error tlsClientHandshake(TLSConn& conn, lang::Time deadline);

}  // namespace framework::lib::briskhttp
