/*
 * Builds, checks and re-encodes X.509 certificates with OpenSSL. GenerateCertificate fills one
 * X509 object through the Set helpers and AddExtension, signs it once its content is complete, and
 * passes it to Encode for the PEM and DER forms. ParsableCertificates and CertificatePemFromDer
 * take outside input instead, and they share WritePem with Encode, so the same certificate comes
 * out as the same text on each path. Failures become a status through OpenSSLError, which also
 * empties the thread's OpenSSL error queue.
 */
#include "pkg/pluginframework/tls/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/tls/openssl_error.h"
#include "pkg/pluginframework/tls/openssl_handles.h"

namespace corvane::pluginframework {
namespace {

// A peer whose clock runs up to 30 seconds behind still finds a new certificate valid.
constexpr long kBackdateSeconds = 30;
// 262980 hours are 30 years of 365.25 days (30 * 8766), or 946728000 seconds, which still fits a
// 32-bit long.
constexpr long kValiditySeconds = 262980L * 3600;

// The BIO keeps ownership of the bytes behind `data`, so they are copied out before the caller's
// handle frees it.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

absl::StatusOr<std::string> WritePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return OpenSSLError("encode certificate");
  }
  return BioContents(bio.get());
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical.
absl::Status AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same object because the certificate signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // Position -1 appends. The certificate takes a copy, so the local handle still frees its own
  // extension.
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return OpenSSLError(absl::StrCat("add extension ", OBJ_nid2sn(nid)));
  }
  return absl::OkStatus();
}

absl::Status SetRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return OpenSSLError("generate serial number");
  // The 16 bytes are read as an unsigned big-endian number, so the serial is never negative even
  // when the top bit is set.
  BignumPtr number(BN_bin2bn(bytes, sizeof(bytes), nullptr));
  if (!number) return OpenSSLError("generate serial number");
  IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial || X509_set_serialNumber(certificate, serial.get()) != 1) {
    return OpenSSLError("set serial number");
  }
  return absl::OkStatus();
}

absl::Status SetSubject(X509* certificate) {
  // This points into the certificate itself: entries added through `name` change its subject
  // directly, and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(certificate);
  const std::string organization(kCertificateOrganization);
  const auto add = [name](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  // Entries are appended, so this order gives O before CN. The issuer is set last because it
  // copies the name as it is at that moment; set earlier, it would lack entries and differ from
  // the subject.
  if (!add("O", organization) || !add("CN", "localhost") ||
      X509_set_issuer_name(certificate, name) != 1) {
    return OpenSSLError("set subject");
  }
  return absl::OkStatus();
}

absl::Status SetValidity(X509* certificate) {
  // Both ends count from one clock reading, so the span is exactly kValiditySeconds +
  // kBackdateSeconds.
  time_t now = std::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(certificate), 0, -kBackdateSeconds, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate), 0, kValiditySeconds, &now) == nullptr) {
    return OpenSSLError("set validity");
  }
  return absl::OkStatus();
}

absl::StatusOr<Certificate> Encode(X509* certificate, EVP_PKEY* key) {
  Certificate out;
  absl::StatusOr<std::string> pem = WritePem(certificate);
  if (!pem.ok()) return pem.status();
  out.certificate_pem = std::move(*pem);

  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted and LoadKeyPair can read
  // it back without one.
  if (!key_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("encode private key");
  }
  out.private_key_pem = BioContents(key_bio.get());

  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  int der_size = i2d_X509(certificate, &der);
  if (der_size < 0) return OpenSSLError("encode certificate");
  out.certificate_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(der_size));
  OPENSSL_free(der);
  return out;
}

}  // namespace

absl::StatusOr<Certificate> GenerateCertificate() {
  KeyPtr key(EVP_EC_gen("P-521"));
  if (!key) return OpenSSLError("generate P-521 key");
  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return OpenSSLError("create certificate");
  }
  // The braced list runs all three steps, in order, before the loop looks at the first result. A
  // failed step therefore does not stop the later ones; the earliest failure is the one returned.
  for (absl::Status step : {SetRandomSerial(certificate.get()), SetSubject(certificate.get()),
                            SetValidity(certificate.get())}) {
    if (!step.ok()) return step;
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) return OpenSSLError("set public key");
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
        {NID_ext_key_usage, "clientAuth,serverAuth"},
        {NID_basic_constraints, "critical,CA:TRUE"}}) {
    if (absl::Status status = AddExtension(certificate.get(), nid, value); !status.ok()) {
      return status;
    }
  }
  // Signing comes after every field and extension is set, since the signature covers them all.
  // X509_sign returns the signature's size, so failure is 0 and success is not 1.
  if (X509_sign(certificate.get(), key.get(), EVP_sha512()) == 0) {
    return OpenSSLError("sign certificate");
  }
  return Encode(certificate.get(), key.get());
}

absl::Status LoadKeyPair(const Certificate& pair) {
  BioPtr certificate_bio = MemoryBio(pair.certificate_pem);
  X509Ptr certificate(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) return OpenSSLError("load certificate");
  BioPtr key_bio = MemoryBio(pair.private_key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSSLError("load private key");
  // Compares the certificate's public key with that of the private key; each may load well and
  // still belong to another pair.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return OpenSSLError("private key does not match certificate");
  }
  return absl::OkStatus();
}

std::string ParsableCertificates(absl::string_view pem) {
  // OpenSSL's PEM reader gives up at the first block it cannot decode, so
  // each "-----BEGIN" block is read on its own: a broken one costs only
  // itself.
  constexpr absl::string_view kBegin = "-----BEGIN ";
  constexpr absl::string_view kEnd = "-----END ";
  std::string out;
  // The search resumes just past this BEGIN, not past the block's END. A block without an END of
  // its own runs on into the next one, which then still gets its own turn.
  for (size_t begin = pem.find(kBegin); begin != absl::string_view::npos;
       begin = pem.find(kBegin, begin + kBegin.size())) {
    const size_t end = pem.find(kEnd, begin);
    // With no END after this BEGIN, no later block can have one either.
    if (end == absl::string_view::npos) break;
    const size_t line_end = pem.find('\n', end);
    // The block includes its END line and newline; when the text stops without a newline, it takes
    // the rest.
    const absl::string_view block =
        pem.substr(begin, line_end == absl::string_view::npos ? absl::string_view::npos
                                                              : line_end + 1 - begin);
    BioPtr bio = MemoryBio(block);
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // Null also for blocks of another kind, such as private keys.
    if (!certificate) continue;
    if (absl::StatusOr<std::string> written = WritePem(certificate.get()); written.ok()) {
      out += *written;
    }
  }
  // Blocks that did not parse leave errors behind that are no failure.
  ERR_clear_error();
  return out;
}

absl::StatusOr<std::string> CertificatePemFromDer(absl::string_view der) {
  // d2i_X509 moves the pointer it is given, so it gets a local one.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) return OpenSSLError("parse certificate");
  return WritePem(certificate.get());
}

}  // namespace corvane::pluginframework
