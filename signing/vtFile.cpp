// File signing, certificate format conversion, digests and Base64 helpers.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vtCms.h"
#include "vtDer.h"
#include "vtCrypto.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"

using vt::diag;
using vt::X509Ptr;

namespace {


// d2i_X509 moves p past the certificate it parsed, so p must end exactly where `der` ends. Bytes
// that do not parse, or a certificate followed by more data, give a null pointer.
X509Ptr derCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);  // trailing bytes: not one certificate
    x = nullptr;
  }
  return X509Ptr(x);
}

X509Ptr pemCertificate(const char* pem, size_t len) {
  BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(len));
  if (!bio) return nullptr;
  // With no callback, OpenSSL takes the last argument as the passphrase; a null there too would
  // let it prompt on the terminal for an encrypted block.
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(bio);
  return X509Ptr(x);
}

// Whole time comparison in UTC: 0 when notBefore <= now <= notAfter.
int validNow(X509* x) {
  // Each comparison is negative for a time already past and positive for one still to come. A
  // certificate that starts tomorrow gives before = 1 and is refused.
  const int before = X509_cmp_current_time(X509_get0_notBefore(x));
  const int after = X509_cmp_current_time(X509_get0_notAfter(x));
  if (before == 0 || after == 0) return -1;  // a time that does not parse
  return (before < 0 && after > 0) ? 0 : -1;
}

bool sha256(const std::string& data, unsigned char out[32]) {
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr) && n == 32;
}

// Keeps the key id as the signing key id and checks the login: false (last
// error 0x90000034) when nobody is logged in.
bool beginSigning(const char* keyId) {
  auto& s = vt::state();
  // The id is stored before the login check, so it replaces the previous one even when the result
  // is false.
  vtSetSignKeyId(keyId);
  s.lastError = 0;
  if (!s.loggedIn || !s.fn) {
    s.lastError = 0x90000034;
    return false;
  }
  return true;
}

// Signs the digest of the whole input and writes the structure as prefix, content and suffix.
// Detached output leaves out the middle piece, yet the digest still covers the content. Failures
// here return 1 and those in vtSignFileCore's own checks -1.
int writeSignedFile(X509* cert, const char* input, const char* output, bool detached) {
  auto& s = vt::state();
  std::string content;
  if (!input || !vt::io::readFile(input, content)) {
    s.lastError = 0x90000019;
    return 1;
  }
  unsigned char digest[32];
  if (!sha256(content, digest)) {
    s.lastError = 0x90000031;
    return 1;
  }
  std::string signer;
  const bool withTime = !s.omitSigningTime;
  if (!vt::cms::signerInfo(cert, digest, vt::der::oid(vt::cms::kOidData), withTime, signer))
    return 1;
  auto env = vt::cms::newSignedData(cert, content.size(), detached, signer);
  // The pieces are views, not copies, so env and content must outlive the write below.
  std::vector<std::string_view> pieces{env.prefix};
  if (!detached) pieces.push_back(content);
  pieces.push_back(env.suffix);
  if (!output || !vt::io::writeFileAtomically(output, pieces)) {
    s.lastError = 0x9000006D;
    return 1;
  }
  return 0;
}

}  // namespace

// Only the first character counts: "DER" and "d" both give 1, "PEM" gives 3. Null and unknown
// names give 0, which ConvertFormat refuses.
int vtFormatCode(const char* name) {
  if (!name) return 0;
  switch (name[0]) {
    case 'D': case 'd': return 1;
    case 'T': case 't': return 2;
    case 'P': case 'p': return 3;
    case 'N': case 'n': return 4;
    case '1': return 5;
    case 'S': case 's': return 6;
    default: return 0;
  }
}

// Parses the input and encodes it again, so data that is not a certificate is rejected. Only codes
// 1 and 3 convert; the others end in -1.
int ConvertFormat(const unsigned char* in, size_t inLen, std::string& out, const char* from,
                  const char* to) {
  const int f = vtFormatCode(from), t = vtFormatCode(to);
  std::string data(reinterpret_cast<const char*>(in), inLen);
  X509Ptr x;
  if (f == 1) x = derCertificate(data);
  else if (f == 3) x = pemCertificate(data.data(), data.size());
  if (!x || (t != 1 && t != 3)) return -1;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) {
    vt::state().lastError = 0x90000003;
    return -1;
  }
  int ok = t == 3 ? PEM_write_bio_X509(bio, x.get()) : i2d_X509_bio(bio, x.get());
  if (ok == 1) {
    char* p = nullptr;
    // The memory belongs to the BIO, so it is copied into `out` before BIO_free.
    long n = BIO_get_mem_data(bio, &p);
    out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return ok == 1 ? 0 : -1;
}

int vtCheckCertificateValidity(const char* pem) {
  auto& s = vt::state();
  if (!pem) {
    s.lastError = 0x90000037;
    return -1;
  }
  X509Ptr x = pemCertificate(pem, std::strlen(pem));
  if (!x) {
    s.lastError = 0x90000037;
    return -1;
  }
  return validNow(x.get());
}

// Collects key and certificate from one search, checks them, then calls writeSignedFile. The
// checks come before any file is opened, so an expired certificate leaves an existing output
// untouched.
int vtSignFileCore(const char* keyId, const char* input, const char* output, bool detached,
                   std::string* certPemOut) {
  auto& s = vt::state();
  if (!beginSigning(keyId)) return -1;
  // The template holds the id without a class, so one search brings back both the private key and
  // the certificate under it. It points into s.signKeyId, which must not change until the search
  // ends.
  CK_ATTRIBUTE tmpl[] = {{CKA_ID, s.signKeyId.data(), s.signKeyId.size()}};
  std::vector<CK_OBJECT_HANDLE> found;
  int step = 0;
  CK_RV rv = vt::findObjects(tmpl, 1, found, step);
  if (rv != CKR_OK) {
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  std::string certDer;
  bool haveCert = false, haveKey = false;
  for (CK_OBJECT_HANDLE h : found) {
    std::string value;
    CK_OBJECT_CLASS c;
    rv = vt::objectClass(h, c);
    // A tolerated failure leaves c at ~0, so the object matches neither class below and is passed
    // over.
    if (!vt::tolerated(rv)) {
      s.lastError = static_cast<int64_t>(rv);
      return -1;
    }
    if (c == CKO_PRIVATE_KEY) haveKey = true;
    if (c == CKO_CERTIFICATE) {
      rv = vt::getAttribute(h, CKA_VALUE, value);
      if (!vt::tolerated(rv)) {
        s.lastError = static_cast<int64_t>(rv);
        return -1;
      }
      if (rv == CKR_OK) {
        certDer = value;
        haveCert = true;
      }
    }
  }
  if (!haveKey) {
    s.lastError = 0x90000062;
    return -1;
  }
  X509Ptr cert = haveCert ? derCertificate(certDer) : nullptr;
  if (!cert) {
    s.lastError = 0x90000037;
    return -1;
  }
  std::string pem;
  if (ConvertFormat(reinterpret_cast<const unsigned char*>(certDer.data()), certDer.size(), pem,
                    "DER", "PEM") != 0) {
    s.lastError = 0x90000063;
    return -1;
  }
  // Handed out before the validity check, so the caller gets the certificate even when signing
  // stops there.
  if (certPemOut) *certPemOut = pem;
  if (vtCheckCertificateValidity(pem.c_str()) != 0) {
    s.lastError = 0x9000003B;
    return -1;
  }
  return writeSignedFile(cert.get(), input, output, detached);
}

int vtSignFile(const char* keyId, const char* input, const char* output) {
  return vtSignFileCore(keyId, input, output, false, nullptr);
}

int vtSignFileDetached(const char* keyId, const char* input, const char* output) {
  vtSetOmitSigningTime(true);
  int r = vtSignFileCore(keyId, input, output, true, nullptr);
  vtSetOmitSigningTime(false);
  return r;
}

// Hashes the file at `path` when one is given, otherwise the bytes at `data`; with neither, the
// digest is that of empty input. SHA256 gives 32 bytes as BIN and 64 lowercase digits as HEX.
int vtDigest(const char* path, const unsigned char* data, size_t dataLen, const char* algorithm,
             std::string& out, const char* form) {
  auto& s = vt::state();
  s.lastError = 0;
  const bool bin = form && std::strcmp(form, "BIN") == 0;
  const bool hex = form && std::strcmp(form, "HEX") == 0;
  if (!bin && !hex) {
    diag("vtDigest: bad argument");
    return 0x90000021;
  }
  const char* name = nullptr;
  if (algorithm && std::strcmp(algorithm, "SHA1") == 0) name = "SHA1";
  else if (algorithm && std::strcmp(algorithm, "SHA256") == 0) name = "SHA256";
  else if (algorithm && std::strcmp(algorithm, "RIPEMD160") == 0) name = "RIPEMD160";
  // Algorithm names match exactly, so "sha256" leaves name null and ends in the branch below. The
  // fetched EVP_MD is owned here and must be freed on each later exit, together with ctx.
  EVP_MD* md = name ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr;
  if (!md) {
    diag("vtDigest: bad algorithm");
    s.lastError = 0x90000020;
    return -1;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr);
  if (ok && path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
      diag("vtDigest: BIO_read_filename error");
      s.lastError = 0x90000008;
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
      return -1;
    }
    std::vector<unsigned char> buf(1 << 16);
    size_t n;
    // Reading 64 KiB at a time keeps memory flat for large files. fread gives 0 both at the end
    // and on an error, so ferror decides afterwards.
    while (ok && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
      ok = EVP_DigestUpdate(ctx, buf.data(), n);
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    if (!ok) s.lastError = 0x90000008;
  } else if (ok && dataLen) {
    ok = EVP_DigestUpdate(ctx, data, dataLen);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &dlen);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  if (!ok) {
    if (!s.lastError) s.lastError = 0x90000031;
    return -1;
  }
  if (bin) {
    out.assign(reinterpret_cast<char*>(digest), dlen);
  } else {
    static const char* const kHex = "0123456789abcdef";
    out.clear();
    for (unsigned i = 0; i < dlen; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 15]);
    }
  }
  return 0;
}

namespace {

// `c` must be a lowercase letter, since 32 is the ASCII distance to its capital: 'e' is 101, 'E'
// is 69.
bool modeIs(const char* mode, char c) {
  return mode && mode[1] == '\0' && (mode[0] == c || mode[0] == c - 32);
}

// Base64 in OpenSSL's form: 64-character lines, each ended by a line end.
std::string encode64(const unsigned char* in, size_t len) {
  std::string out;
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_EncodeInit(ctx);
  // Each 48 input bytes become 64 characters and a line end. A full chunk of 48 * 1024 bytes gives
  // 1024 * 65 = 66560 characters, which fits in the 90218 bytes here.
  std::vector<unsigned char> buf(65 * 1024 / 48 * 65 + 128);
  size_t pos = 0;
  while (pos < len) {
    int chunk = static_cast<int>(std::min<size_t>(len - pos, 48 * 1024));
    int n = 0;
    EVP_EncodeUpdate(ctx, buf.data(), &n, in + pos, chunk);
    out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    pos += static_cast<size_t>(chunk);
  }
  int n = 0;
  // The context holds back an unfinished line. For 100 bytes, the update gives two lines (96
  // bytes, 130 characters) and this call turns the last 4 bytes into 8 characters and a line end.
  EVP_EncodeFinal(ctx, buf.data(), &n);
  out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  EVP_ENCODE_CTX_free(ctx);
  return out;
}

bool decode64(const unsigned char* in, size_t len, std::string& out) {
  out.clear();
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(ctx);
  // A chunk of 65536 characters decodes to 49152 bytes; the extra 64 leave room for characters
  // carried over from the chunk before.
  std::vector<unsigned char> buf(48 * 1024 + 64);
  size_t pos = 0;
  bool ok = true;
  while (ok && pos < len) {
    int chunk = static_cast<int>(std::min<size_t>(len - pos, 64 * 1024));
    int n = 0;
    // Only a negative answer is an error: 0 means that the data has ended, and the bytes decoded
    // so far still count.
    if (EVP_DecodeUpdate(ctx, buf.data(), &n, in + pos, chunk) < 0) ok = false;
    else out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    pos += static_cast<size_t>(chunk);
  }
  int n = 0;
  if (ok && EVP_DecodeFinal(ctx, buf.data(), &n) < 0) ok = false;
  if (ok) out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  EVP_ENCODE_CTX_free(ctx);
  return ok;
}

}  // namespace

int vtBufferToBase64(const unsigned char* in, size_t inLen, std::string& out, const char* mode) {
  auto& s = vt::state();
  if (inLen == 0) {
    out.clear();
    return 0;
  }
  if (!modeIs(mode, 'e') && !modeIs(mode, 'd')) {
    s.lastError = 0x90000021;
    return -1;
  }
  if (modeIs(mode, 'e')) {
    out = encode64(in, inLen);
    return 0;
  }
  return decode64(in, inLen, out) ? 0 : -1;
}

int vtBase64File(const char* input, const char* output, const char* mode) {
  auto& s = vt::state();
  s.lastError = 0;
  if (!input || !output || (!modeIs(mode, 'e') && !modeIs(mode, 'd'))) {
    s.lastError = 0x90000021;
    return -1;
  }
  std::string data, result;
  if (!vt::io::readFile(input, data)) {
    s.lastError = 0x90000008;
    return -1;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (modeIs(mode, 'e')) result = encode64(p, data.size());
  else if (!decode64(p, data.size(), result)) return -1;
  if (!vt::io::writeFileAtomically(output, {result})) {
    s.lastError = 0x90000007;
    return -1;
  }
  return 0;
}

// 0 stands for an empty file as well as for a null path or one that stat cannot reach.
long long FileSize(const char* path) {
  struct stat st{};
  if (!path || ::stat(path, &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

namespace {

// Adds one signer to a signed file and writes the result back to the same path. The new signer
// uses the content type found there and a digest of the content file or, without one, of the
// embedded content.
int cmsAdd(X509* cert, const char* path, const char* contentPath) {
  auto& s = vt::state();
  std::string file;
  if (!vt::io::readFile(path, file)) {
    s.lastError = 0x90000003;
    return 1;
  }
  std::string contentType, content;
  bool hasContent = false;
  std::string existing = file;
  if (!vt::cms::encapsulated(existing, contentType, content, hasContent)) {
    // Not DER signed data: maybe its Base64 form.
    std::string decoded;
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    if (!decode64(p, file.size(), decoded) ||
        !vt::cms::encapsulated(decoded, contentType, content, hasContent)) {
      s.lastError = 0x90000006;
      return 1;
    }
    // The decoded bytes are used from here on, and the result is not turned back into Base64.
    existing = decoded;
  }
  unsigned char digest[32];
  if (contentPath) {
    std::string bin;
    if (vtDigest(contentPath, nullptr, 0, "SHA256", bin, "BIN") != 0 || bin.size() != 32) return 1;
    std::memcpy(digest, bin.data(), 32);
  } else if (hasContent) {
    if (!sha256(content, digest)) return 1;
  } else {
    s.lastError = 0x90000010;  // detached signature and no content to sign
    return 1;
  }
  std::string signer, out;
  if (!vt::cms::signerInfo(cert, digest, contentType, !s.omitSigningTime, signer)) return 1;
  if (!vt::cms::addSigner(existing, cert, signer, out)) {
    s.lastError = 0x90000006;
    return 1;
  }
  if (!vt::io::writeFileAtomically(path, {out})) {
    s.lastError = 0x9000006D;
    return 1;
  }
  return 0;
}

}  // namespace

// beginSigning puts the id into the shared state, and the certificate search reads it back from
// there. The certificate must parse and be valid now before cmsAdd touches the signed file.
int vtAddSigner(const char* keyId, const char* signedFile, const char* contentFile) {
  auto& s = vt::state();
  if (!beginSigning(keyId)) return -1;
  std::string der;
  if (vtReadCertificate("DER", s.signKeyId, der) <= 0) {
    s.lastError = 0x90000037;
    return -1;
  }
  X509Ptr cert = derCertificate(der);
  if (!cert) {
    s.lastError = 0x90000037;
    return -1;
  }
  if (validNow(cert.get()) != 0) {
    s.lastError = 0x9000003B;
    return -1;
  }
  int r = cmsAdd(cert.get(), signedFile, contentFile);
  if (r != 0) {
    s.lastError = 0x9000000C;
    return r;
  }
  return 0;
}
