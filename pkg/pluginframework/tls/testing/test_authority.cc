/*
 * Issues test certificates by running a shell script around the openssl tool in a scratch
 * directory. The results are read into memory, the directory is removed, and each pair is checked
 * with LoadKeyPair before it is returned.
 */
#include "pkg/pluginframework/tls/testing/test_authority.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/errors/errors.h"

namespace corvane::pluginframework {
namespace {

// A file that cannot be opened gives an empty string, which LoadKeyPair later rejects.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

absl::StatusOr<std::vector<Certificate>> IssueLeavesWithOpenSSLTool(int count) {
  // mkdtemp replaces the X's in place, so `dir` then holds the real path.
  std::string dir = "/tmp/corvane-authority-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return errors::FromErrno(errno, "mkdtemp");
  // With "set -e" the first failing command ends the script with a non-zero status. Each leaf's
  // number is its file name and its serial, so serials differ under the one authority.
  std::string script = absl::StrFormat(
      "set -e; cd %s; "
      "printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n"
      "extendedKeyUsage=clientAuth,serverAuth\\nsubjectAltName=DNS:localhost\\n' > leaf.ext; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj '/O=Test/CN=Test CA' -keyout ca.key -out ca.pem 2>/dev/null; "
      "for n in $(seq 1 %d); do "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj '/O=Test/CN=localhost' -keyout $n.key -out $n.csr 2>/dev/null; "
      "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -set_serial $n -days 1 "
      "-extfile leaf.ext -out $n.pem 2>/dev/null; done",
      dir, count);
  const int status = std::system(script.c_str());
  std::vector<Certificate> leaves;
  for (int n = 1; status == 0 && n <= count; ++n) {
    leaves.push_back({.certificate_pem = ReadFile(absl::StrCat(dir, "/", n, ".pem")),
                      .private_key_pem = ReadFile(absl::StrCat(dir, "/", n, ".key"))});
  }
  std::error_code ignored;
  // Runs before the status check, so a failed script leaves no directory behind either.
  std::filesystem::remove_all(dir, ignored);
  if (status != 0) return errors::New(absl::StrCat("openssl tool: status ", status));
  for (const Certificate& leaf : leaves) {
    if (absl::Status loaded = LoadKeyPair(leaf); !loaded.ok()) return loaded;
  }
  return leaves;
}

}  // namespace corvane::pluginframework
