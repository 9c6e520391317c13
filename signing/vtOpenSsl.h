// Owning pointers for the OpenSSL objects the signing layer handles.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

namespace vt {

// X509_free() drops one reference, so wrap only a certificate the holder owns, such as a freshly
// decoded one. A pointer borrowed from another object would be released twice.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// Frees a single BIO, not the BIOs chained behind it.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BitStringFree {
  void operator()(ASN1_BIT_STRING* b) const { ASN1_BIT_STRING_free(b); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Meant for a digest obtained with EVP_MD_fetch(), which has a reference to give back.
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct TsRespFree {
  void operator()(TS_RESP* r) const { TS_RESP_free(r); }
};
// Pointers got from inside the structure without a reference of their own end with it, so this
// owner must outlive them.
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
// The store is reference counted too: a context that took its own reference keeps it alive after
// this one is dropped.
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // wipes the key schedule
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, BitStringFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using TsRespPtr = std::unique_ptr<TS_RESP, TsRespFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

}  // namespace vt
