// File: tls.h
// TLS configurations made from a `tls` block: the server side that the API
// and web servers serve with (configured certificate files, or a private CA
// and instance certificate generated under the data directory's "certs"),
// and the client side that outbound HTTP clients take.
//
//   config::TLSConfig block = cfg.TLSConfig;       // the caller's own copy
//   auto tls = api::GetServerTLSConfig(block);     // may write file names into it
//   if (!tls) throw lang::Panic(tls.error());
//   server.TLS = *tls;
//
// The process keeps one CA text and one client CA pool for both servers,
// under one lock, so the servers may build their configurations from any
// thread. OpenSSL stays inside tls.cpp.
#pragma once

#include <memory>
#include <string>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/util/cert/cert.h"
#include "framework/lib/httpserver/tls_config.h"

namespace framework::core::api {

namespace httpserver = framework::lib::httpserver;

// The server configuration of the block: TLS 1.2 at least, curves P-256,
// P-384, X25519, the server's suite order, session tickets, ECDHE suites
// only for TLS 1.2 (OpenSSL's own for TLS 1.3). With neither `cert_file`
// nor `key_file`, the files under "certs" are used, generated when any of
// "ca.crt", "instance.crt" and "instance.key" is missing (or the instance
// certificate has expired), and their names are written into `block`.
// Unless `skip_insecure_verify`, clients must present a certificate signed
// by the CA. With `auto_issue.enabled` and neither file, the certificates
// come from AutoIssueTLSCertificates (auto_issue.h), which raises its
// failures, and no client certificate is demanded.
lang::Result<std::shared_ptr<httpserver::TLSConfig>> GetServerTLSConfig(config::TLSConfig& block);

// A client TLS configuration, kept as plain data so that HTTP client
// libraries can apply it.
struct ClientTLSConfig {
  // No verification of the server at all (`skip_insecure_verify`).
  bool InsecureSkipVerify = false;
  // A server certificate whose only fault is an extension given twice is
  // accepted; the chain and the name are still verified
  // (`bypass_malformed_cert`).
  bool TolerateDuplicateExtensions = false;
  // The chain is verified, the host name is not (`skip_domain_verify`).
  bool SkipHostnameVerify = false;
  // Trusted CAs as PEM text; with UseSystemRoots they come on top of the
  // system's roots, otherwise they are the only ones.
  std::string RootCAsPEM;
  bool UseSystemRoots = true;
  // The name the server's certificate must carry; empty: the target's host.
  std::string ServerName;
  // The client certificate (chain) and its key, PEM; empty: none.
  std::string CertPEM;
  std::string KeyPEM;
  // TLS sessions kept for resumption; 0: the library's default.
  int ClientSessionCacheSize = 0;
};

// The client configuration of the block. Without `ca_file` the system's
// roots are trusted (plus a PKCS#12 bundle's own certificate); the expected
// server name is `default_domain`, else the target's host.
lang::Result<ClientTLSConfig> GetClientTLSConfig(config::TLSConfig& block);

// GetClientTLSConfig of a copy of the block, or the standard verifying
// configuration without a block or when that fails.
ClientTLSConfig SimpleGetTLSConfig(const config::TLSConfig* block);

// Loads the PKCS#12 bundle named by `cert_file` (with `cert_password`) as
// the client certificate and adds its certificate to `pool` (PEM text).
lang::error loadP12Cert(ClientTLSConfig& cfg, std::string& pool, const config::TLSConfig& block);

// Prints a summary of the certificate to standard output.
void printCertInfo(const util::cert::Certificate& c, const std::string& source);

// The lines printCertInfo prints, each ending in "\n".
std::string CertInfoText(const util::cert::Certificate& c, const std::string& source);

namespace internal {
// GetServerTLSConfig with generated files under `dataDir`.
lang::Result<std::shared_ptr<httpserver::TLSConfig>> GetServerTLSConfigAt(config::TLSConfig& block,
                                                                          const std::string& dataDir);
// Forgets the kept CA text, CA and client CA pool (tests).
void ResetTLSStateForTest();
}  // namespace internal

}  // namespace framework::core::api
