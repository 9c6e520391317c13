// Any bytes through every certificate getter, the in-place conversions, the
// UTF-8 routines and the certificate summary.
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtCrypto.h"

// Startup sends standard output to /dev/null once, then every input takes the same path: the
// getters run over the raw bytes with a roomy and a tiny buffer, the conversions and UTF-8
// routines work on private copies, and the summary comes last. Most return codes are ignored
// because malformed input is expected; an abort marks a broken promise about bounds, lengths or
// round trips.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The layer's diagnostics go to standard output; keep the run quiet.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

namespace {

// The buffer has one byte more than the getters are told about, and that byte holds '#'. With
// capacity 8, out[8] must still be '#' after each call.
void getters(const unsigned char* cert, long length, size_t capacity) {
  std::vector<char> out(capacity + 1, '#');
  const auto guard = [&] {
    if (out[capacity] != '#') std::abort();  // written beyond the capacity
  };
  vtGetFirstName(cert, length, out.data(), capacity);
  guard();
  vtGetLastName(cert, length, out.data(), capacity);
  guard();
  vtGetPseudonym(cert, length, out.data(), capacity);
  guard();
  vtGetCodFisc(cert, length, out.data(), capacity);
  guard();
  vtGetCommonName(cert, length, out.data(), capacity);
  guard();
  vtGetIssuerCommonName(cert, length, out.data(), capacity);
  guard();
  // Success also promises a terminator within the capacity: at most 7 characters when it is 8.
  if (vtGetSubjectText(cert, length, out.data(), capacity) == 0 &&
      std::strlen(out.data()) >= capacity)
    std::abort();
  guard();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const long length = static_cast<long>(size);
  vtIsNewCertificate(data, length);
  vtIsNonRepudiation(data, length);
  unsigned char mode = 0;
  vtGetUsageMode(data, length, &mode);
  int64_t serial = 0;
  vtX509GetSerial(data, length, &serial);
  char notBefore[15], notAfter[15];
  // Each 15-byte array fits 14 characters and the terminator; the arrays are read only on success,
  // as they start uninitialized.
  if (vtGetCertDate(data, length, notBefore, sizeof notBefore, notAfter, sizeof notAfter) == 0 &&
      (std::strlen(notBefore) != 14 || std::strlen(notAfter) != 14))
    std::abort();
  getters(data, length, 2048);
  getters(data, length, 8);

  std::string buffer(reinterpret_cast<const char*>(data), size);
  unsigned char usage = 0;
  SCDERtoPEM(buffer, &usage);
  // The conversion works in place, so the input is copied in afresh before each one.
  buffer.assign(reinterpret_cast<const char*>(data), size);
  ConvertFormatInPlace(buffer, "PEM", "DER");
  buffer.assign(reinterpret_cast<const char*>(data), size);
  ConvertFormatInPlace(buffer, "DER", "PEM");

  std::vector<char> text(data, data + size);
  size_t n = size;
  vtUtf8ToLatin1(text.data(), &n);
  if (n > size) std::abort();

  for (size_t pos = 0; pos < size;) {
    int32_t cp = 0;
    size_t len = 0;
    int r = vtUtf8Decode(data + pos, size - pos, &cp, &len);
    // This holds for failed decodes too: a zero length would loop forever, and a longer one would
    // carry pos past the end.
    if (len == 0 || len > size - pos) std::abort();
    if (r == 0) {
      unsigned char enc[8];
      size_t m = 0;
      // An accepted sequence must be the one the encoder writes. If C0 80 were accepted as 0 and
      // written back as the single byte 00, m would be 1 against a len of 2.
      if (vtUtf8Encode(static_cast<uint32_t>(cp), enc, sizeof enc, &m) != 0 || m != len ||
          std::memcmp(enc, data + pos, len) != 0)
        std::abort();
    }
    pos += len;
  }

  // The summary of the bytes as a printed text, and of the printed form of
  // the bytes when they are a DER certificate.
  std::string printed(reinterpret_cast<const char*>(data), size);
  vtCertificateSummary(printed);
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = data;
  if (X509* x = d2i_X509(nullptr, &p, length)) {
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      if (X509_print(bio, x)) {
        char* d = nullptr;
        long dn = BIO_get_mem_data(bio, &d);
        // The text belongs to the BIO, so it is copied before being edited.
        std::string t(d, static_cast<size_t>(dn));
        vtCertificateSummary(t);
        if (t.find("X509v3 ") != std::string::npos || t.find("  ") != std::string::npos ||
            t.find("\n\n") != std::string::npos)
          std::abort();
      }
      BIO_free(bio);
    }
    X509_free(x);
  }
  return 0;
}
