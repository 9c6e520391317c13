// Certificate field getters: holder and issuer names, fiscal code, serial
// number, validity dates and key usage of a certificate held in memory, the
// DER -> PEM conversions of a certificate buffer and the UTF-8 -> Latin-1
// conversion of name texts.
//
// Every getter takes the certificate as DER or, when that does not decode,
// as PEM text. Text outputs are caller buffers with a capacity: a value that
// does not fit (with its NUL) is refused with -1 and "Buffer overflow"
// (vt::err::kBufferOverflow), never cut. Everything is done in memory; OpenSSL is never
// torn down here (OpenSSL 3 cannot be initialised a second time).
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "Buffer.h"
#include "TimeValue.h"
#include "VerifyClock.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"

using vt::BioPtr;
using vt::BitStringPtr;
using vt::diag;
using vt::X509Ptr;

namespace {

constexpr unsigned char kNonRepudiation = 0x40;
constexpr unsigned char kDigitalSignature = 0x80;

// Subject text flags: RFC 2253 escaping of special and control characters
// (no escaping of bytes above 0x7F), quoting, conversion to UTF-8, unknown
// string types and unknown fields dumped as DER hex, short field names, ","
// and "+" separators without blanks, names in forward order.
constexpr unsigned long kSubjectTextFlags =
    ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_QUOTE |
    ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER |
    XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS;
static_assert(kSubjectTextFlags == 0x0101031BUL, "subject text flags");

// Never asks for a pass phrase (a PEM block marked as encrypted fails).
int noPassphrase(char*, int, int, void*) { return -1; }

// Decodes a certificate given as DER or, failing that, as PEM. On failure
// sets the last error (vt::err::kNoMemoryStream no stream, vt::err::kCertificateRead not a
// certificate) and prints the matching message when one is given.
X509Ptr decodeCertificate(const unsigned char* cert, long length, const char* noStreamMsg,
                          const char* notCertMsg) {
  if (!cert) {
    vtSetLastError(vt::err::kNoMemoryStream);
    if (noStreamMsg) diag("%s", noStreamMsg);
    return nullptr;
  }
  // A negative length would make the memory stream measure a C string.
  if (length < 0 || length > INT_MAX) {
    vtSetLastError(vt::err::kCertificateRead);
    if (notCertMsg) diag("%s", notCertMsg);
    return nullptr;
  }
  // Callers read several fields of one certificate, one getter each: the
  // last bytes decoded on this thread (of a certificate's size) are kept
  // with what they gave.
  constexpr size_t kKeptAtMost = 64 * 1024;
  thread_local bool known = false;
  thread_local std::string lastBytes;
  thread_local X509Ptr last;  // null: the bytes are no certificate
  const std::string_view bytes(reinterpret_cast<const char*>(cert), static_cast<size_t>(length));
  if (known && bytes == lastBytes) {
    if (last && X509_up_ref(last.get())) return X509Ptr(last.get());
    if (!last) {
      vtSetLastError(vt::err::kCertificateRead);
      if (notCertMsg) diag("%s", notCertMsg);
      return nullptr;
    }
  }
  BioPtr bio(BIO_new_mem_buf(cert, static_cast<int>(length)));
  if (!bio) {
    vtSetLastError(vt::err::kNoMemoryStream);
    if (noStreamMsg) diag("%s", noStreamMsg);
    return nullptr;
  }
  X509Ptr x(d2i_X509_bio(bio.get(), nullptr));
  // PEM text has its BEGIN line; without one the PEM reader has nothing to
  // find.
  static constexpr char kPemStart[] = "-----BEGIN ";
  if (!x && memmem(cert, static_cast<size_t>(length), kPemStart, sizeof kPemStart - 1)) {
    BIO_reset(bio.get());
    x.reset(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
  }
  ERR_clear_error();
  known = false;
  last.reset();
  if (!x) {
    vtSetLastError(vt::err::kCertificateRead);
    if (notCertMsg) diag("%s", notCertMsg);
  } else if (!X509_up_ref(x.get())) {
    return x;
  } else {
    last.reset(x.get());
  }
  if (bytes.size() <= kKeptAtMost) {
    lastBytes.assign(bytes);
    known = true;
  }
  return x;
}

// KeyUsage of a certificate: absent, or present with its first byte (when the
// bit string is not empty); a KeyUsage that cannot be decoded or is present
// twice makes the certificate unusable for classification.
struct KeyUsage {
  enum State { Absent, Present, Malformed } state = Absent;
  bool nonEmpty = false;
  unsigned char first = 0;
  bool has(unsigned char bit) const { return state == Present && nonEmpty && (first & bit); }
};

KeyUsage readKeyUsage(X509* x) {
  KeyUsage ku;
  int crit = -1;
  BitStringPtr bits(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr)));
  ERR_clear_error();
  if (!bits) {
    ku.state = crit == -1 ? KeyUsage::Absent : KeyUsage::Malformed;
    return ku;
  }
  ku.state = KeyUsage::Present;
  if (ASN1_STRING_length(bits.get()) > 0) {
    ku.nonEmpty = true;
    ku.first = ASN1_STRING_get0_data(bits.get())[0];
  }
  return ku;
}

// Decodes the certificate and its KeyUsage; a malformed KeyUsage counts as
// a certificate that cannot be read (last error vt::err::kCertificateRead).
X509Ptr decodeWithKeyUsage(const unsigned char* cert, long length, const char* fn,
                           const char* noStreamMsg, const char* notCertMsg, KeyUsage& ku) {
  X509Ptr x = decodeCertificate(cert, length, noStreamMsg, notCertMsg);
  if (!x) return nullptr;
  ku = readKeyUsage(x.get());
  if (ku.state == KeyUsage::Malformed) {
    diag("%s: KeyUsage non leggibile", fn);
    vtSetLastError(vt::err::kCertificateRead);
    return nullptr;
  }
  return x;
}

// Value of the first name entry with the given NID as UTF-8.
// 1 found, 0 absent, -1 unusable (not a string type or an embedded NUL,
// which would silently shorten the text seen by a C caller).
int nameEntryUtf8(const X509_NAME* name, int nid, std::string& utf8) {
  utf8.clear();
  if (!name) return 0;
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return 0;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* u = nullptr;
  int n = data ? ASN1_STRING_to_UTF8(&u, data) : -1;
  ERR_clear_error();
  if (n < 0) return -1;
  utf8.assign(reinterpret_cast<const char*>(u), static_cast<size_t>(n));
  OPENSSL_free(u);
  if (utf8.find('\0') != std::string::npos) {
    utf8.clear();
    return -1;
  }
  return 1;
}

// Latin-1 form of a UTF-8 text; characters above U+00FF become '?'.
// Writes into out (which may be the input itself: the output never runs
// ahead of the input). Returns the bytes written; `complete` tells whether
// the whole input was converted (false: stopped at a rejected sequence).
size_t latin1Core(const unsigned char* in, size_t n, unsigned char* out, bool& complete) {
  size_t r = 0, w = 0;
  complete = true;
  while (r < n) {
    int32_t cp = 0;
    size_t len = 0;
    if (vtUtf8Decode(in + r, n - r, &cp, &len) != 0) {
      complete = false;
      break;
    }
    r += len;
    out[w++] = cp <= 0xFF ? static_cast<unsigned char>(cp) : static_cast<unsigned char>('?');
  }
  return w;
}

bool toLatin1(const std::string& utf8, std::string& out) {
  out.resize(utf8.size());
  bool complete = false;
  size_t w = latin1Core(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(),
                        reinterpret_cast<unsigned char*>(out.data()), complete);
  out.resize(w);
  return complete;
}

// Copies text and its NUL into out when they fit; else "Buffer overflow".
bool putText(const std::string& text, char* out, size_t capacity, const char* fn) {
  if (text.size() >= capacity) {
    diag("%s: buffer insufficiente (%zu byte necessari, %zu disponibili)", fn, text.size() + 1,
         capacity);
    vtSetLastError(vt::err::kBufferOverflow);
    return false;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

bool checkOut(const void* out, size_t capacity, const char* fn) {
  if (out && capacity > 0) return true;
  diag("%s: argomento errato", fn);
  vtSetLastError(vt::err::kBadArgument);
  return false;
}

std::string msg(const char* fn, const char* what) { return std::string(fn) + ": " + what; }

// Given name or surname of the holder of a signing certificate.
int holderName(const char* fn, int nid, const unsigned char* cert, long length, char* out,
               size_t capacity) {
  vtSetLastError(0);
  if (!checkOut(out, capacity, fn)) return -1;
  std::memset(out, 0, capacity);
  int isNew = vtIsNewCertificate(cert, length);
  if (isNew < 0) {
    diag("%s: vtIsNewCertificate error", fn);
    return -1;
  }
  X509Ptr x = decodeCertificate(cert, length, msg(fn, "BIO_new_mem_buf == NULL").c_str(),
                                msg(fn, "PEM_read_bio_X509 == NULL").c_str());
  if (!x) return -1;
  if (!isNew) return 0;  // not a signing certificate: out stays empty
  std::string utf8;
  if (nameEntryUtf8(X509_get_subject_name(x.get()), nid, utf8) <= 0) {
    diag("%s: X509_NAME_get_text_by_NID error", fn);
    return -1;
  }
  std::string text;
  if (!toLatin1(utf8, text)) {
    diag("%s: conversione UTF-8 non riuscita", fn);
    vtSetLastError(vt::err::kConversion);
    return -1;
  }
  return putText(text, out, capacity, fn) ? 0 : -1;
}

// Common name of the subject or the issuer, converted to Latin-1.
// 1 written, 0 absent, -1 failure.
int commonName(const char* fn, bool issuer, const unsigned char* cert, long length, char* out,
               size_t capacity) {
  X509Ptr x = decodeCertificate(cert, length, nullptr, nullptr);
  if (!x) return -1;
  const X509_NAME* name = issuer ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get());
  std::string utf8;
  int found = nameEntryUtf8(name, NID_commonName, utf8);
  if (found < 0) {
    diag("%s: commonName non leggibile", fn);
    vtSetLastError(vt::err::kCertificateRead);
    return -1;
  }
  if (found == 0) return 0;
  std::string text;
  if (!toLatin1(utf8, text)) {
    diag("%s: conversione UTF-8 non riuscita", fn);
    vtSetLastError(vt::err::kConversion);
    return -1;
  }
  return putText(text, out, capacity, fn) ? 1 : -1;
}

// YYYYMMDDhhmmss in UTC of a validity time the DER reader reads.
bool writeDate(const ASN1_TIME* t, char* out, size_t capacity) {
  TimeValue v;
  if (capacity < 15 || !vt::readTime(t, &v)) return false;
  const time_t at = v.getSeconds();
  struct tm tm {};
  if (!gmtime_r(&at, &tm)) return false;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n != 14) return false;
  std::memcpy(out, text, 15);
  return true;
}

// Certificate text of a BIO written in memory.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

int formatCode(const char* name) {
  if (!name) return 0;
  switch (name[0]) {
    case 'D':
    case 'd': return 1;
    case 'P':
    case 'p': return 3;
    default: return 0;
  }
}

}  // namespace

int vtIsNewCertificate(const unsigned char* cert, long length) {
  vtSetLastError(0);
  KeyUsage ku;
  X509Ptr x = decodeWithKeyUsage(cert, length, "vtIsNewCertificate",
                                 "vtIsNewCertificate: BIO_new_mem_buf == NULL",
                                 "vtIsNewCertificate: PEM_read_bio_X509 == NULL", ku);
  if (!x) return -1;
  return ku.has(kNonRepudiation) ? 1 : 0;
}

int vtGetFirstName(const unsigned char* cert, long length, char* out, size_t capacity) {
  return holderName("vtGetFirstName", NID_givenName, cert, length, out, capacity);
}

int vtGetLastName(const unsigned char* cert, long length, char* out, size_t capacity) {
  return holderName("vtGetLastName", NID_surname, cert, length, out, capacity);
}

int vtGetPseudonym(const unsigned char* cert, long length, char* out, size_t capacity) {
  const char* fn = "vtGetPseudonym";
  vtSetLastError(0);
  if (!checkOut(out, capacity, fn)) return -1;
  std::memset(out, 0, capacity);
  int isNew = vtIsNewCertificate(cert, length);
  if (isNew < 0) {
    diag("vtGetPseudonym: vtIsNewCertificate error");
    return -1;
  }
  X509Ptr x = decodeCertificate(cert, length, "vtGetPseudonym: BIO_new_mem_buf == NULL",
                                "vtGetPseudonym: PEM_read_bio_X509 == NULL");
  if (!x || !isNew) return -1;
  std::string utf8, text;
  if (nameEntryUtf8(X509_get_subject_name(x.get()), NID_pseudonym, utf8) <= 0) return -1;
  if (!toLatin1(utf8, text)) {
    diag("%s: conversione UTF-8 non riuscita", fn);
    vtSetLastError(vt::err::kConversion);
    return -1;
  }
  return putText(text, out, capacity, fn) ? 0 : -1;
}

int vtGetCodFisc(const unsigned char* cert, long length, char* out, size_t capacity) {
  const char* fn = "vtGetCodFisc";
  vtSetLastError(0);
  if (!checkOut(out, capacity, fn)) return -1;
  std::memset(out, 0, capacity);
  int isNew = vtIsNewCertificate(cert, length);
  if (isNew < 0) {
    diag("vtGetCodFisc: vtIsNewCertificate  error");
    return -1;
  }
  KeyUsage ku;
  X509Ptr x = decodeWithKeyUsage(cert, length, fn, "vtGetCodFisc: BIO_new_mem_buf == NULL",
                                 "vtGetCodFisc: PEM_read_bio_X509 == NULL", ku);
  if (!x) return -1;
  // A KeyUsage that allows neither kind of signature: not a holder's certificate.
  if (ku.state == KeyUsage::Present && ku.nonEmpty &&
      !(ku.first & (kNonRepudiation | kDigitalSignature)))
    return -1;
  if (!isNew) return 0;
  std::string value;  // as stored in the certificate, not converted
  int found = nameEntryUtf8(X509_get_subject_name(x.get()), NID_serialNumber, value);
  if (found < 0) {
    diag("vtGetCodFisc: serialNumber non leggibile");
    vtSetLastError(vt::err::kCertificateRead);
    return -1;
  }
  return putText(value, out, capacity, fn) ? 0 : -1;
}

int vtGetCommonName(const unsigned char* cert, long length, char* out, size_t capacity) {
  vtSetLastError(0);
  if (!checkOut(out, capacity, "vtGetCommonName")) return -1;
  std::memset(out, 0, capacity);
  int r = commonName("vtGetCommonName", false, cert, length, out, capacity);
  return r == 1 ? 0 : -1;  // no commonName: -1 without a code
}

int vtGetIssuerCommonName(const unsigned char* cert, long length, char* out, size_t capacity) {
  vtSetLastError(0);
  if (!checkOut(out, capacity, "vtGetIssuerCommonName")) return -1;
  int r = commonName("vtGetIssuerCommonName", true, cert, length, out, capacity);
  return r < 0 ? -1 : 0;  // no issuer commonName: 0, out as it was
}

namespace {

// One-line text of the subject or issuer name.
int nameText(const char* fn, bool issuer, const unsigned char* cert, long length, char* out,
             size_t capacity) {
  vtSetLastError(0);
  if (!checkOut(out, capacity, fn)) return -1;
  std::memset(out, 0, capacity);
  X509Ptr x = decodeCertificate(cert, length, nullptr, nullptr);
  if (!x) return -1;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    vtSetLastError(vt::err::kNoMemoryStream);
    return -1;
  }
  const X509_NAME* name = issuer ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get());
  if (X509_NAME_print_ex(bio.get(), name, 0, kSubjectTextFlags) < 0) {
    ERR_clear_error();
    vtSetLastError(vt::err::kCertificateRead);
    return -1;
  }
  std::string text = bioText(bio.get());
  size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  return putText(text, out, capacity, fn) ? 0 : -1;
}

}  // namespace

int vtGetSubjectText(const unsigned char* cert, long length, char* out, size_t capacity) {
  return nameText("vtGetSubjectText", false, cert, length, out, capacity);
}

int vtGetIssuerText(const unsigned char* cert, long length, char* out, size_t capacity) {
  return nameText("vtGetIssuerText", true, cert, length, out, capacity);
}

int vtGetSerialText(const unsigned char* cert, long length, std::string& hex) {
  vtSetLastError(0);
  hex.clear();
  X509Ptr x = decodeCertificate(cert, length, nullptr, nullptr);
  if (!x) return -1;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  if (!serial) return -1;
  static const char* const kHex = "0123456789ABCDEF";
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) hex.push_back('-');
  const unsigned char* p = ASN1_STRING_get0_data(serial);
  for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
    hex.push_back(kHex[p[i] >> 4]);
    hex.push_back(kHex[p[i] & 15]);
  }
  if (hex.empty() || hex == "-") hex = "00";
  return 0;
}

int vtX509GetSerial(const unsigned char* cert, long length, int64_t* out) {
  vtSetLastError(0);
  if (!out) {
    diag("vtX509GetSerial: argomento errato");
    vtSetLastError(vt::err::kBadArgument);
    return -1;
  }
  X509Ptr x = decodeCertificate(cert, length, "vtX509GetSerial: BIO_new_mem_buf",
                                "vtX509GetSerial: PEM_read_bio_X509");
  if (!x) return -1;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  // Only serial numbers of at most four bytes are given as a number.
  if (!serial || ASN1_STRING_length(serial) > 4) return -1;
  int64_t value = 0;
  if (!ASN1_INTEGER_get_int64(&value, serial)) {
    ERR_clear_error();
    return -1;
  }
  *out = value;
  return 0;
}

int vtGetCertDate(const unsigned char* cert, long length, char* notBefore, size_t nbCap,
                  char* notAfter, size_t naCap) {
  vtSetLastError(0);
  if (!notBefore || !notAfter || nbCap < 15 || naCap < 15) {
    diag("vtGetCertDate: buffer di uscita insufficiente");
    vtSetLastError(vt::err::kBufferOverflow);
    return -1;
  }
  X509Ptr x = decodeCertificate(cert, length, "vtGetCertDate: errore BIO_new_mem_buf",
                                "vtGetCertDate: errore PEM_read_bio_X509");
  if (!x) return -1;
  // UTCTime and GeneralizedTime alike become YYYYMMDDhhmmss in UTC.
  if (!writeDate(X509_get0_notBefore(x.get()), notBefore, nbCap) ||
      !writeDate(X509_get0_notAfter(x.get()), notAfter, naCap)) {
    diag("vtGetCertDate: data di validità non leggibile");
    vtSetLastError(vt::err::kCertificateRead);
    notBefore[0] = '\0';
    notAfter[0] = '\0';
    return -1;
  }
  return 0;
}

int vtIsNonRepudiation(const unsigned char* cert, long length) {
  vtSetLastError(0);
  KeyUsage ku;
  X509Ptr x = decodeWithKeyUsage(cert, length, "vtIsNonRepudiation",
                                 "vtIsNonRepudiation: BIO_new_mem_buf == NULL",
                                 "vtIsNonRepudiation: PEM_read_bio_X509 == NULL", ku);
  if (!x) return -1;
  return ku.has(kNonRepudiation) ? 1 : 0;
}

int vtGetUsageMode(const unsigned char* cert, long length, unsigned char* mode) {
  vtSetLastError(0);
  if (!mode) {
    diag("vtGetUsageMode: argomento errato");
    vtSetLastError(vt::err::kBadArgument);
    return -1;
  }
  KeyUsage ku;
  X509Ptr x =
      decodeWithKeyUsage(cert, length, "vtGetUsageMode", "vtGetUsageMode: BIO_new_mem_buf == NULL",
                         "vtGetUsageMode: PEM_read_bio_X509 == NULL", ku);
  if (!x) return -1;
  if (ku.state == KeyUsage::Present && ku.nonEmpty) *mode = ku.first;
  return 0;
}

// Leaves the last error alone unless the memory stream fails: the
// certificate walk that calls it keeps its own last error.
int SCDERtoPEM(std::string& buffer, unsigned char* usage) {
  if (buffer.size() > INT_MAX) return -1;
  BioPtr in(BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size())));
  if (!in) {
    vtSetLastError(vt::err::kNoMemoryStream);
    diag("SCDERtoPEM: ERR_BIO_NEW");
    return -1;
  }
  X509Ptr x(d2i_X509_bio(in.get(), nullptr));
  ERR_clear_error();
  if (!x) return -1;  // not a DER certificate: failure without a code
  KeyUsage ku = readKeyUsage(x.get());
  // An unreadable KeyUsage leaves the usage as the caller preset it.
  if (usage && ku.state == KeyUsage::Present && ku.nonEmpty) *usage = ku.first;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) {
    diag("SCDERtoPEM: error BIO_new");
    return -1;
  }
  if (!PEM_write_bio_X509(out.get(), x.get())) {
    ERR_clear_error();
    diag("SCDERtoPEM: error PEM_write_bio_X509");
    return -1;
  }
  buffer = bioText(out.get());
  return 0;
}

int ConvertFormatInPlace(std::string& buffer, const char* from, const char* to) {
  vtSetLastError(0);
  int fromCode = formatCode(from);
  int toCode = formatCode(to);
  X509Ptr x;
  if (buffer.size() <= INT_MAX && fromCode != 0) {
    BioPtr in(BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size())));
    if (in) {
      if (fromCode == 1)
        x.reset(d2i_X509_bio(in.get(), nullptr));
      else
        x.reset(PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr));
    }
    ERR_clear_error();
  }
  if (!x) {
    diag("ConvertFormat: error loading certificate");
    return -1;
  }
  if (toCode == 1) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) {
      ERR_clear_error();
      return -1;
    }
    buffer.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return 0;
  }
  if (toCode == 3) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_X509(out.get(), x.get())) {
      ERR_clear_error();
      return -1;
    }
    buffer = bioText(out.get());
    return 0;
  }
  return -1;  // other output formats are not supported
}

void vtUtf8ToLatin1(char* text, size_t* length) {
  if (!text || !length) return;
  auto* bytes = reinterpret_cast<unsigned char*>(text);
  bool complete = false;
  size_t w = latin1Core(bytes, *length, bytes, complete);
  // The output ends with a NUL whenever it is shorter than the input; a text
  // that stays as long as it was keeps the terminator it had (nothing is
  // written beyond the length given).
  if (w < *length) bytes[w] = '\0';
  *length = w;
}

namespace vt {

bool readTime(const ASN1_STRING* time, TimeValue* out, bool fraction) {
  if (!time || !out) return false;
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_TIME(time, &der);
  bool read = false;
  if (length > 0) {
    Buffer b;
    b.attach(der, static_cast<uint32_t>(length));
    read = (fraction ? out->decodeWithFraction(&b) : out->decode(&b)) && b.atEnd();
  }
  OPENSSL_free(der);
  ERR_clear_error();
  return read;
}

bool validNow(X509* cert) {
  TimeValue notBefore, notAfter;
  if (!cert || !readTime(X509_get0_notBefore(cert), &notBefore) ||
      !readTime(X509_get0_notAfter(cert), &notAfter))
    return false;
  const time_t now = VerifyClock::now();
  return notBefore.getSeconds() <= now && now <= notAfter.getSeconds();
}

}  // namespace vt
