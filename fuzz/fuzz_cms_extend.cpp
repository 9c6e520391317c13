// Signed files read back to add a signer: the envelope parser and the splice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vtCms.h"
#include "vtDer.h"

namespace {

// One self-signed certificate is built on first use and kept for the whole process, so the cost of
// an RSA key is paid once. Each input is then read for its encapsulated content, given to the
// splice with that certificate, and tried as an octet string. Results are not compared, so only a
// crash or a sanitizer report counts.
X509* testCertificate() {
  static X509* cert = [] {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    // The certificate holds its own reference to the key.
    EVP_PKEY_free(key);
    return x;
  }();
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string contentType, content, out;
  bool hasContent = false;
  vt::cms::encapsulated(in, contentType, content, hasContent);
  // The signer is just a SEQUENCE around the text "signer".
  vt::cms::addSigner(in, testCertificate(), vt::der::seq("signer"), out);
  vt::der::Element e;
  if (vt::der::read(in, e)) {
    std::string octets;
    vt::der::octetString(e, octets);
  }
  return 0;
}
