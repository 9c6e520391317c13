#include "p11module.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

namespace fixtures_test {

std::vector<unsigned char> sha256DigestInfo(const std::string& data) {
  static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<unsigned char> out(prefix, prefix + sizeof prefix);
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest(data.data(), data.size(), md, &mdLen, EVP_sha256(), nullptr);
  out.insert(out.end(), md, md + mdLen);
  return out;
}

bool verifyWithCert(const std::string& pemPath, const std::vector<unsigned char>& tbs,
                    const std::vector<unsigned char>& sig) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (f == nullptr) return false;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return false;
  EVP_PKEY* pub = X509_get_pubkey(cert);
  X509_free(cert);
  if (pub == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

}  // namespace fixtures_test
