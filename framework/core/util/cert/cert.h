// File: cert.h
// Self-signed root and server certificates, TLS peer-certificate checks and
// PKCS#12 bundles, all over OpenSSL (kept out of this header).
//
//   RootCert root = cert::GetRootCert();
//   auto server = cert::GenerateServerCert(root.cert, root.key, root.pem, {"localhost"});
//   if (!server) return server.error();
//   // server->cert_pem, server->key_pem
//
// Certificates are X.509 v3 signed with SHA-256/RSA; keys are RSA-2048.
// Every function may run on any thread at once. Handles are cheap shared
// references to immutable objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::core::util::cert {

namespace lang = framework::core::lang;

// The organisation written into the subject of every certificate made here.
inline constexpr std::string_view kOrganization = "ruvo";

namespace internal {
struct CertObject;
struct KeyObject;
struct PoolObject;
}  // namespace internal

// A parsed X.509 certificate; null when default-constructed.
class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(std::shared_ptr<internal::CertObject> obj) : obj_(std::move(obj)) {}
  explicit operator bool() const { return obj_ != nullptr; }

  // The DER encoding.
  std::string DER() const;
  // The PEM text (block type "CERTIFICATE").
  std::string PEM() const;
  // The DNS names of the subject alternative names, in their order.
  std::vector<std::string> DNSNames() const;
  // The serial number as lower-case hexadecimal text.
  std::string SerialHex() const;
  bool IsCA() const;
  lang::Time NotBefore() const;
  lang::Time NotAfter() const;
  // The subject's Organization values.
  std::vector<std::string> Organization() const;

  const std::shared_ptr<internal::CertObject>& object() const { return obj_; }

 private:
  std::shared_ptr<internal::CertObject> obj_;
};

// An RSA private key (which holds its public half); null when default-constructed.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<internal::KeyObject> obj) : obj_(std::move(obj)) {}
  explicit operator bool() const { return obj_ != nullptr; }
  // The PEM text of the PKCS#1 encoding (block type "RSA PRIVATE KEY").
  std::string PEM() const;
  const std::shared_ptr<internal::KeyObject>& object() const { return obj_; }

 private:
  std::shared_ptr<internal::KeyObject> obj_;
};

// A read-only set of trusted root certificates.
class CertPool {
 public:
  CertPool();
  void AddCert(const Certificate& c);
  // Adds every certificate of the PEM text; false when none was found.
  bool AppendCertsFromPEM(std::string_view pem);
  const std::shared_ptr<internal::PoolObject>& object() const { return obj_; }

 private:
  std::shared_ptr<internal::PoolObject> obj_;
};

// Key usage bits (as x509.KeyUsage).
inline constexpr uint32_t KeyUsageDigitalSignature = 1u << 0;
inline constexpr uint32_t KeyUsageCertSign = 1u << 5;

enum class ExtKeyUsage { ServerAuth, ClientAuth };

// What a new certificate will hold.
struct CertTemplate {
  std::string SerialNumber;  // big-endian bytes, 16 of them
  std::vector<std::string> Organization;
  lang::Time NotBefore{};
  lang::Time NotAfter{};
  bool BasicConstraintsValid = true;
  bool IsCA = false;
  uint32_t KeyUsage = 0;
  std::vector<ExtKeyUsage> ExtKeyUsages;
  std::vector<std::string> DNSNames;
};

// A fresh template for these host names: random 128-bit serial, the vendor
// organisation, one calendar year of validity from now, no CA flag.
lang::Result<CertTemplate> GetCertTemplate(const std::vector<std::string>& hosts);

struct CreatedCert {
  Certificate cert;
  std::string pem;
};
// Signs the template with `signer` for the public half of `pub`. A null
// `parent` makes the certificate its own issuer (self-signed).
lang::Result<CreatedCert> CreateCert(const CertTemplate& tmpl, const Certificate& parent, const PrivateKey& pub,
                                     const PrivateKey& signer);

struct RootCert {
  Certificate cert;  // null on failure (the failure is logged)
  PrivateKey key;    // null when the key could not be made
  std::string pem;
};
// A new self-signed certificate authority and its key.
RootCert GetRootCert();

struct ServerCert {
  std::string cert_pem;
  std::string key_pem;
};
// A new server certificate for `hosts` signed by the root; "empty params"
// when any root input is missing.
lang::Result<ServerCert> GenerateServerCert(const Certificate& root, const PrivateKey& root_key,
                                            std::string_view root_pem, const std::vector<std::string>& hosts);

// The hook a TLS client calls after the handshake with the DER certificates
// the peer sent (leaf first); returns null to accept or an error to fail.
using PeerCertificateCheck = std::function<lang::error(const std::vector<std::string>& raw_certs)>;

// Verifies the peer's chain against `roots` for server authentication,
// without checking any host name. The check keeps its own pool reference.
PeerCertificateCheck GetSkipHostnameVerifyFunc(const CertPool& roots);

// The check installed when accepting malformed certificates is switched on.
// It does NOT accept everything: the chain is still verified against `roots`
// (the system's default roots when null); only the failure caused by a
// certificate carrying the same extension twice is tolerated.
PeerCertificateCheck GetBypassCertificateVerifyFunc(std::shared_ptr<const CertPool> roots = nullptr);

struct PKCS12Bundle {
  PrivateKey key;
  Certificate cert;
};
// The kind of a decoding failure caused by a certificate that carries the
// same extension twice (its text says "certificate contains duplicate extensions").
const lang::error& ErrDuplicateExtension();

// Decodes a bundle of one private key and one certificate. A certificate
// with a duplicate extension is refused with an error that lang::Is
// ErrDuplicateExtension().
lang::Result<PKCS12Bundle> ParsePKCS12WithDuplicateExtensionTolerance(std::string_view data,
                                                                      std::string_view password);

// Parses one DER certificate ("failed to parse certificate: ..." on failure).
lang::Result<Certificate> ParseCertificate(std::string_view der);
// Parses the first PEM certificate of the text.
lang::Result<Certificate> ParseCertificatePEM(std::string_view pem);
// Parses the first PEM private key of the text (PKCS#1 or PKCS#8).
lang::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);

}  // namespace framework::core::util::cert
