/*
 * Tests certificate generation, key pair loading and PEM filtering against real OpenSSL parsing.
 * The generation tests read the output back and check it field by field, then show that two calls
 * share neither key nor certificate. The filter test feeds ParsableCertificates mixtures of good
 * and broken blocks and compares the exact text.
 */
#include "pkg/pluginframework/tls/certificate.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::pluginframework {
namespace {

using ::testing::HasSubstr;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns null when the text holds no readable certificate, so callers assert on the result before
// using it. The BIO only borrows `pem`, which outlives it here.
X509Ptr ParsePem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

TEST(GenerateCertificateTest, MakesTheSelfSignedLocalhostAuthority) {
  // Read before generation, so the start time can be checked against a clock value that is not
  // later than the one the generator used.
  const time_t before = std::time(nullptr);
  absl::StatusOr<Certificate> made = GenerateCertificate();
  ASSERT_TRUE(made.ok()) << made.status();
  EXPECT_TRUE(LoadKeyPair(*made).ok());
  X509Ptr certificate = ParsePem(made->certificate_pem);
  ASSERT_NE(certificate, nullptr);

  // The DER form is the same certificate.
  const unsigned char* cursor =
      reinterpret_cast<const unsigned char*>(made->certificate_der.data());
  X509Ptr from_der(d2i_X509(nullptr, &cursor, static_cast<long>(made->certificate_der.size())),
                   X509_free);
  ASSERT_NE(from_der, nullptr);
  EXPECT_EQ(X509_cmp(certificate.get(), from_der.get()), 0);

  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof(subject));
  EXPECT_EQ(std::string(subject), absl::StrCat("/O=", kCertificateOrganization, "/CN=localhost"));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);
  // Verifying with the certificate's own public key shows that it is self-signed; equal subject
  // and issuer names alone would not.
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr), BN_free);
  // Only an upper bound holds: a random serial with leading zero bits is shorter than 128.
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  EXPECT_FALSE(BN_is_negative(serial.get()));

  int days, seconds;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> start(ASN1_TIME_set(nullptr, before),
                                                              ASN1_TIME_free);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()), start.get()),
            1);
  // The difference is `before` minus notBefore: 30 seconds, less the time that passed until the
  // generator read its clock. If that took one second, the result is 29; the tolerance allows for
  // up to two.
  EXPECT_NEAR(days * 86400 + seconds, 30, 2);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  // Exact, because both ends come from one clock reading: 946728000 + 30 = 946728030 seconds,
  // which ASN1_TIME_diff reports as 10957 days and 43230 seconds.
  EXPECT_EQ(int64_t{days} * 86400 + seconds, 262980LL * 3600 + 30);

  EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
  // The whole mask is compared, so an extra usage bit fails as much as a missing one.
  EXPECT_EQ(X509_get_key_usage(certificate.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(certificate.get()),
            static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));
  // The flags above carry no order, so the extension is decoded to check that client
  // authentication comes before server authentication.
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(
      static_cast<EXTENDED_KEY_USAGE*>(
          X509_get_ext_d2i(certificate.get(), NID_ext_key_usage, nullptr, nullptr)),
      EXTENDED_KEY_USAGE_free);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 1)), NID_server_auth);
  // Other non-zero results stand for weaker signs of an authority; 1 means that the basic
  // constraints extension says so.
  EXPECT_EQ(X509_check_ca(certificate.get()), 1);
}

TEST(GenerateCertificateTest, EachCallMakesANewKeyAndSerial) {
  absl::StatusOr<Certificate> first = GenerateCertificate();
  absl::StatusOr<Certificate> second = GenerateCertificate();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->private_key_pem, second->private_key_pem);
  EXPECT_NE(first->certificate_der, second->certificate_der);
  // A certificate with another key's private half does not load.
  absl::Status mixed = LoadKeyPair({first->certificate_pem, second->private_key_pem, ""});
  EXPECT_FALSE(mixed.ok());
  EXPECT_THAT(mixed.message(), HasSubstr("private key does not match certificate"));
}

TEST(ParsableCertificatesTest, KeepsOnlyCertificatesThatParse) {
  absl::StatusOr<Certificate> a = GenerateCertificate();
  absl::StatusOr<Certificate> b = GenerateCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  // The PEM framing is well formed but the payload is no certificate, so this case fails in DER
  // parsing, not in finding the block.
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  // `want` is exact text. That works because the filter writes certificates with the same encoder
  // that made the inputs. In the unterminated case, the first slice runs to the END of the good
  // certificate and is dropped; the search then finds the good BEGIN inside it.
  struct Case {
    const char* name;
    std::string pem;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"garbage", "not a certificate", ""},
      {"one", a->certificate_pem, a->certificate_pem},
      {"two in order", a->certificate_pem + b->certificate_pem,
       a->certificate_pem + b->certificate_pem},
      {"key blocks skipped", a->private_key_pem + b->certificate_pem, b->certificate_pem},
      {"bad DER skipped", broken + a->certificate_pem, a->certificate_pem},
      {"malformed base64 skipped",
       "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n" +
           a->certificate_pem,
       a->certificate_pem},
      {"unterminated block skipped", "-----BEGIN CERTIFICATE-----\nTm90\n" + a->certificate_pem,
       a->certificate_pem},
      {"text around blocks", "host cert:\n" + a->certificate_pem + "end\n", a->certificate_pem},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsableCertificates(c.pem), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::pluginframework
