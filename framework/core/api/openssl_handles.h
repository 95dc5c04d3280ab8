// File: openssl_handles.h
// Owning handles of OpenSSL objects and the error-queue text, shared by the
// .cpp files of this package that speak OpenSSL. Include it from .cpp files
// only: it pulls in OpenSSL's headers.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace framework::core::api::internal {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Drains OpenSSL's error queue of this thread into one text ("; " between
// entries); `ifEmpty` when it held nothing.
inline std::string OpenSSLErrors(const char* ifEmpty = "") {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? ifEmpty : out;
}

}  // namespace framework::core::api::internal
