// Signing and encrypting with a PKCS#12 file instead of the card, and the
// PKCS#12 unpacking they need. Results as in the rest of the layer: 0, or -1
// with the last error set, unless said otherwise.
#pragma once

#include <cstddef>

#include <openssl/bio.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// Signs `input` into `output` as PKCS#7 signed data with the content inside:
// SHA-1, no signed attributes, RSA PKCS#1 v1.5 with the file's private key
// and the certificate that belongs to that key. The file's MAC must hold
// under `password` (else kPasswordRead); a file that cannot be read
// kInputOpen, one that is not PKCS#12 kOutputFileOpen; a missing input
// kInputOpen. Nothing is written unless all of it succeeded.
int vtSignp12(const char* p12, const char* password, const char* input, const char* output);
// Encrypts `input` into `output` as vtEncodeSC does, for the first
// certificate of the file that has a localKeyID (none: kCertificateRead).
int vtEncodeP12(const char* input, const char* output, const char* p12, const char* password);
// Writes signed data around a ready SHA-1 signature and the content.
int vtWriteP7Signed(const unsigned char* signature, size_t signatureLength,
                    const unsigned char* content, size_t contentLength, const char* output,
                    X509* cert);

// Flags of the dump: 0x1 no keys, 0x2 no certificates, 0x4 read the PBE
// parameters, 0x8 only certificates with a localKeyID, 0x10 only those
// without one. Keys go out as PEM (encrypted with the layer's PEM key cipher
// once vtEncodeP12 set it), certificates as their names and PEM. Unknown
// bags are skipped. 1 success, 0 failure.
int vtP12DumpSafes(BIO* out, PKCS12* p12, const char* pass, int passLen, int flags,
                   const char* pemPass);
int vtP12DumpBags(BIO* out, const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen,
                  int flags, const char* pemPass);
int vtP12DumpBag(BIO* out, const PKCS12_SAFEBAG* bag, const char* pass, int passLen, int flags,
                 const char* pemPass);
// "subject=" one-line subject "\nissuer=" one-line issuer "\n". Returns 0.
int vtP12PrintNames(BIO* out, X509* cert);
int vtP12ReadPbeParams(void* unused, const X509_ALGOR* algorithm);
