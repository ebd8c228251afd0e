// Owners of the OpenSSL objects the TLS code of the framework and the tools makes: each
// unique_ptr frees its object with the matching OpenSSL call. Not
// thread-safe (one owner at a time), as the objects themselves.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_TLS_OPENSSL_HANDLES_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_TLS_OPENSSL_HANDLES_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "absl/strings/string_view.h"

namespace corvane::pluginframework {

template <auto Free>
struct OpenSSLDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSSLDeleter<ASN1_INTEGER_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSSLDeleter<X509_EXTENSION_free>>;
using SSLContextPtr = std::unique_ptr<SSL_CTX, OpenSSLDeleter<SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, OpenSSLDeleter<SSL_free>>;

// A read-only memory BIO over `bytes`, which must outlive it.
inline BioPtr MemoryBio(absl::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_TLS_OPENSSL_HANDLES_H_
