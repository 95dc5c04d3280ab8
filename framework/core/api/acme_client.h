// File: acme_client.h
// AcmeClient: obtains a certificate from an ACME certificate authority
// (RFC 8555) over libcurl, answering the DNS-01 challenges through a
// DNS01Solver. OpenSSL stays inside acme_client.cpp.
//
//   api::AcmeClient acme({.DirectoryURL = url, .Email = "ops@example.com"}, accountKeyPEM);
//   auto issued = acme.Obtain(ctx, {"example.com", "www.example.com"}, solver);
//   if (issued) store(issued->ChainPEM, issued->KeyPEM);
//
// One Obtain runs at a time on a client (it keeps the account and the last
// nonce); separate clients may run at once. Every request is bound by the
// caller's context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::api {

// Publishes and removes the TXT record of a DNS-01 challenge.
class DNS01Solver {
 public:
  virtual ~DNS01Solver() = default;
  // Publishes the TXT record "_acme-challenge.<domain>" holding `value`.
  virtual lang::error Present(const lang::Context& ctx, const std::string& domain, const std::string& value) = 0;
  // Removes what Present published.
  virtual lang::error CleanUp(const lang::Context& ctx, const std::string& domain, const std::string& value) = 0;
  // How long a published record takes to be seen by the authority.
  virtual lang::Duration PropagationDelay() const = 0;
};

struct AcmeOptions {
  std::string DirectoryURL;
  // The account's e-mail address; empty: no contact.
  std::string Email;
  // A PEM file of further CAs trusted for the directory's TLS; empty: none.
  std::string ExtraCAFile;
};

// A certificate chain (leaf first) and its private key, PEM.
struct IssuedCertificate {
  std::string ChainPEM;
  std::string KeyPEM;
};

// A new ES256 (P-256) private key, PEM.
lang::Result<std::string> NewAcmeAccountKey();

class AcmeClient {
 public:
  // `accountKeyPEM` is the account's ES256 private key.
  AcmeClient(AcmeOptions opts, std::string accountKeyPEM);
  ~AcmeClient();
  AcmeClient(const AcmeClient&) = delete;
  AcmeClient& operator=(const AcmeClient&) = delete;

  // Registers (or finds) the account, agreeing to the terms, and obtains one
  // certificate naming all `domains`: one order, a DNS-01 challenge per
  // pending authorization published through `solver` and removed again at
  // the end, the propagation wait, polling, finalisation with a CSR of a
  // new P-256 key, and the chain. A failure of the solver is returned as
  // it is.
  lang::Result<IssuedCertificate> Obtain(const lang::Context& ctx, const std::vector<std::string>& domains,
                                         DNS01Solver& solver);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

namespace internal {
// Base64 with the URL alphabet and no padding (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);
// The TXT value of a DNS-01 challenge: Base64URL(SHA-256(keyAuthorization)).
std::string DNS01Value(std::string_view keyAuthorization);
}  // namespace internal

}  // namespace framework::core::api
