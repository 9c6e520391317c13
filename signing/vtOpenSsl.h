// Owning pointers for the OpenSSL objects the signing layer handles.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/x509.h>

namespace vt {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BitStringFree {
  void operator()(ASN1_BIT_STRING* b) const { ASN1_BIT_STRING_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, BitStringFree>;

}  // namespace vt
