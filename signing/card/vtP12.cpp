// Signing and encrypting with a key and certificate from a PKCS#12 file
// instead of the card. The file is read and unpacked in memory; its MAC is
// checked before anything in it is used.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vtCms.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"
#include "vtP12.h"
#include "vtSecret.h"

namespace {

// Longest PKCS#12 file read, and deepest nesting of safe contents bags.
constexpr size_t kMaxP12Bytes = 16u << 20;
constexpr int kMaxBagDepth = 8;

// The cipher dumped private keys are written with (none until vtEncodeP12
// sets it; it then stays for the process).
const EVP_CIPHER* g_pemKeyCipher = nullptr;

struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }  // wipes the key
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Files made with -legacy (RC2-40, 3DES) need the legacy provider beside the
// default one. Loaded once and kept for the process; our references are
// given back at exit (the library itself is never torn down).
struct Providers {
  // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it is
  // named here too. A legacy provider that cannot be loaded stays null; files that need its
  // ciphers then fail when they are unpacked.
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  ~Providers() {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (standard) OSSL_PROVIDER_unload(standard);
  }
};

// The password reaches OpenSSL: what it copies is wiped when freed.
void loadProviders() {
  // Checked before any password is used. A negative answer is only logged and the operation goes
  // on.
  if (!vt::freedMemoryWiped()) vt::diag("PKCS#12: OpenSSL's freed memory is not wiped");
  // A function-local static is constructed on the first call and destroyed at exit, so later calls
  // cost nothing.
  static Providers providers;
}

// The PKCS#12 file decoded in memory; null with the last error set.
P12Ptr readP12(const char* path, int64_t readCode, int64_t decodeCode) {
  // The two codes let each caller report an unreadable file and an undecodable one in its own
  // terms: signP12 and encodeP12 pass different pairs.
  std::string bytes;
  if (!path || !vt::io::readFile(path, bytes, kMaxP12Bytes)) {
    if (path && errno == EFBIG)
      vt::setError(readCode, std::string(path) + ": file PKCS#12 troppo grande");
    else
      vt::setFileError(readCode, path ? path : "", errno);
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  // The decoded structure holds its own copies, so the raw file, which contains the key bags, can
  // be wiped straight away. OPENSSL_cleanse is used because a plain memset before a release may be
  // optimised out.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!p12) vt::setError(decodeCode, std::string(path) + ": non è un file PKCS#12");
  return p12;
}

// The MAC, where the file has one, under the password.
bool macHolds(PKCS12* p12, const char* path, const char* pass) {
  if (!PKCS12_mac_present(p12)) return true;
  // The length -1 makes OpenSSL measure the password itself. A wrong password and altered content
  // fail in the same way, which is why the message names both.
  if (PKCS12_verify_mac(p12, pass, -1) == 1) return true;
  vt::setError(vt::err::kPasswordRead,
               std::string(path) + ": password errata o file PKCS#12 alterato");
  return false;
}

// The DER SignerInfo of a ready SHA-1 signature.
std::string sha1SignerInfo(X509* cert, const unsigned char* signature, size_t length) {
  // Returns an empty string on any failure, which callers must test. The signature is taken as
  // given and not verified here.
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  std::string out;
  if (si && vtSetSignerInfo(si, cert, EVP_sha1(), signature, length) == 1) {
    unsigned char* buf = nullptr;
    // With buf null, OpenSSL allocates the output, which has to go back through OPENSSL_free. Both
    // that call and the one freeing si accept null, so the failure paths need no branches.
    const int n = i2d_PKCS7_SIGNER_INFO(si, &buf);
    if (n > 0) out.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
  }
  PKCS7_SIGNER_INFO_free(si);
  return out;
}

// SHA-1 of the rest of an open file, in pieces; false on a read error.
bool sha1Of(int fd, unsigned char digest[20], uint64_t& size) {
  // Starts at the current position of fd and leaves it at the end, so a second pass needs a
  // rewind. size is the number of bytes actually hashed, not what the file system reports, and
  // signP12 builds the envelope from it.
  vt::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr)) return false;
  std::vector<char> piece(vt::kPieceBytes);
  size = 0;
  while (true) {
    const ssize_t n = vt::io::readFull(fd, piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!EVP_DigestUpdate(md.get(), piece.data(), static_cast<size_t>(n))) return false;
    size += static_cast<uint64_t>(n);
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(md.get(), digest, &len) && len == 20;
}

// Settles key and certificate before opening input or output, then reads the input twice: once to
// hash and sign, once to copy it between the two parts of the envelope. Each failure returns
// before commit, which is the last step.
int signP12(const char* p12Path, const char* pass, const char* input, const char* output) {
  loadProviders();
  P12Ptr p12 = readP12(p12Path, vt::err::kInputOpen, vt::err::kOutputFileOpen);
  if (!p12 || !macHolds(p12.get(), p12Path, pass)) return -1;
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawCa = nullptr;
  if (!PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &rawCa)) {
    vt::setError(vt::err::kPrivateKeyUnpack, std::string(p12Path) + ": contenuto illeggibile");
    return -1;
  }
  // The three results get owners before any test, so every return below releases them.
  PkeyPtr key(rawKey);
  vt::X509Ptr cert(rawCert);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> ca(
      rawCa, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  // PKCS12_parse also succeeds on a file that holds certificates but no key.
  if (!key) {
    vt::setError(vt::err::kPrivateKeyMissing, std::string(p12Path) + ": nessuna chiave privata");
    return -1;
  }
  // The certificate of the key, wherever it stands in the file.
  if (cert && X509_check_private_key(cert.get(), key.get()) != 1) cert.reset();
  // Runs only when the certificate paired by the parser is absent or does not fit the key. The
  // first certificate in the list that fits ends the loop.
  for (int i = 0; !cert && ca && i < sk_X509_num(ca.get()); ++i) {
    X509* c = sk_X509_value(ca.get(), i);
    if (X509_check_private_key(c, key.get()) == 1) {
      // The stack keeps its own reference and frees it later; without the extra one the
      // certificate would be freed twice.
      X509_up_ref(c);
      cert.reset(c);
    }
  }
  if (!cert) {
    vt::setError(vt::err::kCantKeyCertificate,
                 std::string(p12Path) + ": nessun certificato della chiave privata");
    return -1;
  }
  // The signing step sets RSA padding, which no other key type accepts.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    vt::setError(vt::err::kBadAlgorithm, std::string(p12Path) + ": la chiave non è RSA");
    return -1;
  }

  vt::InputFile in;
  if (!in.open(input, vt::err::kInputOpen)) return -1;
  if (!vt::distinctOutput(in, input, output)) return -1;
  vt::io::Output out(output);
  if (!out.open()) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  unsigned char digest[20];
  uint64_t size = 0;
  if (!sha1Of(in.fd, digest, size)) {
    vt::setFileError(vt::err::kInputOpen, input, errno);
    return -1;
  }
  // RSA PKCS#1 v1.5 over the DigestInfo of the SHA-1.
  vt::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key.get())), '\0');
  // In: the room available, the modulus length. Out: the bytes written, to which the string is cut
  // afterwards.
  size_t sigLen = signature.size();
  // Setting the digest type makes OpenSSL wrap the 20-byte hash in its DigestInfo. The card path
  // differs: there vtDigestInfo builds that structure because the mechanism only pads.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &sigLen, digest,
                    sizeof digest) != 1) {
    vt::setError(vt::err::kDataSign, "");
    return -1;
  }
  signature.resize(sigLen);
  const std::string si = sha1SignerInfo(
      cert.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  if (si.empty()) {
    vt::setError(vt::err::kSignerInfoAdd, "");
    return -1;
  }
  // The envelope is made from the content's length alone, as a prefix and a suffix to write around
  // it. The number of bytes copied must therefore equal size exactly.
  const auto env =
      vt::cms::newSignedData(cert.get(), static_cast<size_t>(size), false, si, vt::cms::kOidSha1);
  // The content is copied in a second pass, hashed again: what is written is
  // what was signed.
  if (::lseek(in.fd, 0, SEEK_SET) != 0 || !out.write(env.prefix)) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  vt::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr)) {
    vt::setError(vt::err::kHash, "");
    return -1;
  }
  std::vector<char> piece(vt::kPieceBytes);
  uint64_t copied = 0;
  while (true) {
    const ssize_t n = vt::io::readFull(in.fd, piece.data(), piece.size());
    if (n < 0) {
      vt::setFileError(vt::err::kInputOpen, input, errno);
      return -1;
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Stops a file that has grown since the first pass: with 100 bytes signed and 150 now read,
    // copied exceeds size and the check after the loop refuses the result.
    if (copied > size || !EVP_DigestUpdate(md.get(), piece.data(), static_cast<size_t>(n)) ||
        !out.write(std::string_view(piece.data(), static_cast<size_t>(n))))
      break;
  }
  unsigned char again[20];
  unsigned int len = 0;
  // The count catches a file that became shorter or longer, the second hash one that changed at
  // the same length.
  if (copied != size || !EVP_DigestFinal_ex(md.get(), again, &len) ||
      std::memcmp(again, digest, sizeof digest) != 0) {
    vt::setError(vt::err::kInputOpen, std::string(input) + ": il file è cambiato durante la firma");
    return -1;
  }
  // The output takes the permission bits of the input plus write for the owner, so an input of
  // mode 0444 gives 0644.
  if (!out.write(env.suffix) || !out.commit((in.st.st_mode & 07777) | S_IWUSR)) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  return 0;
}

// Uses the PKCS#12 file only as the source of the recipient certificate. The safes are dumped as
// PEM into memory, the first certificate is read back from that text, and vt::encryptFor does the
// encryption.
int encodeP12(const char* input, const char* output, const char* p12Path, const char* pass) {
  loadProviders();
  g_pemKeyCipher = EVP_des_ede3_cbc();
  P12Ptr p12 = readP12(p12Path, vt::err::kNoMemoryStream, vt::err::kKeyFileRead);
  if (!p12 || !macHolds(p12.get(), p12Path, pass)) return -1;
  vt::BioPtr pem(BIO_new(BIO_s_secmem()));
  if (!pem) {
    vt::setError(vt::err::kNoMemoryStream, "");
    return -1;
  }
  const int passLen = pass ? static_cast<int>(std::strlen(pass)) : 0;
  // 0x9 combines 0x1, which leaves out private keys, and 0x8, which keeps only certificates with a
  // localKeyID. The PEM text therefore holds no key, and the first certificate in it is the first
  // client one.
  if (vtP12DumpSafes(pem.get(), p12.get(), pass, passLen, 0x9, pass) != 1) {
    vt::setError(vt::err::kKeyFileRead, std::string(p12Path) + ": contenuto illeggibile");
    return -1;
  }
  // The first client certificate (one with a localKeyID).
  vt::X509Ptr cert(PEM_read_bio_X509(pem.get(), nullptr, nullptr, const_cast<char*>("")));
  // The reader skips text before a BEGIN line, so the subject and issuer lines that
  // vtP12PrintNames writes do no harm. Reaching this with no certificate means that no bag carried
  // a localKeyID.
  if (!cert) {
    vt::setError(vt::err::kCertificateRead,
                 std::string(p12Path) + ": nessun certificato con localKeyID");
    return -1;
  }
  return vt::encryptFor(cert.get(), input, output);
}

// PKCS#12 writers use this attribute to tie a certificate to its private key, so its presence
// marks a client certificate here.
bool hasLocalKeyId(const PKCS12_SAFEBAG* bag) {
  return PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr;
}

// Declared ahead because dumpBag and dumpBags call each other for nested contents.
int dumpBags(BIO* out, const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen,
             int flags, const char* pemPass, int depth);

// The EVP_PKEY is a new object that PkeyPtr frees; p8 remains the caller's. Without a cipher the
// passphrase and its length are withheld as well.
int writeKey(BIO* out, const PKCS8_PRIV_KEY_INFO* p8, const char* pemPass) {
  PkeyPtr key(EVP_PKCS82PKEY(p8));
  if (!key) return 0;
  const int passLen = pemPass ? static_cast<int>(std::strlen(pemPass)) : 0;
  return PEM_write_bio_PrivateKey(
             out, key.get(), g_pemKeyCipher,
             g_pemKeyCipher ? reinterpret_cast<const unsigned char*>(pemPass) : nullptr,
             g_pemKeyCipher ? passLen : 0, nullptr, nullptr) == 1
             ? 1
             : 0;
}

// Returns 1 for a bag that was written or deliberately skipped, and 0 only for a failure, which
// stops the whole dump. Flags: 0x1 skips keys, 0x2 skips certificates, 0x8 keeps only certificates
// with a localKeyID, 0x10 only those without. With 0x8 and 0x10 together no certificate passes.
int dumpBag(BIO* out, const PKCS12_SAFEBAG* bag, const char* pass, int passLen, int flags,
            const char* pemPass, int depth) {
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
      if (flags & 0x1) return 1;
      // The key structure is borrowed from the bag and must not be freed, unlike the decrypted one
      // in the next case.
      return writeKey(out, PKCS12_SAFEBAG_get0_p8inf(bag), pemPass);
    case NID_pkcs8ShroudedKeyBag: {
      if (flags & 0x4) vtP12ReadPbeParams(nullptr, nullptr);
      // Tested before the decryption, so a dump without keys never unlocks one.
      if (flags & 0x1) return 1;
      PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, passLen);
      if (!p8) return 0;
      const int r = writeKey(out, p8, pemPass);
      PKCS8_PRIV_KEY_INFO_free(p8);  // wipes the key
      return r;
    }
    case NID_certBag: {
      if (flags & 0x2) return 1;
      const bool client = hasLocalKeyId(bag);
      if ((flags & 0x10) && client) return 1;
      if ((flags & 0x8) && !client) return 1;
      // Certificate bags can hold other types; they are skipped without counting as a failure.
      if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return 1;
      // get1 returns a certificate of its own, which X509Ptr has to free.
      vt::X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
      if (!cert) return 0;
      vtP12PrintNames(out, cert.get());
      return PEM_write_bio_X509(out, cert.get()) == 1 ? 1 : 0;
    }
    case NID_safeContentsBag:
      // The file decides how deeply bags nest, and each level is a recursive call. The outermost
      // list has depth 0, and a nested bag met at depth 8 fails the dump.
      if (depth >= kMaxBagDepth) return 0;
      return dumpBags(out, PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, flags, pemPass,
                      depth + 1);
    default: return 1;  // other bags are skipped
  }
}

int dumpBags(BIO* out, const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen,
             int flags, const char* pemPass, int depth) {
  // A null list counts as empty and succeeds. The first bag that fails ends the loop, but what was
  // already written stays in out.
  for (int i = 0; bags && i < sk_PKCS12_SAFEBAG_num(bags); ++i)
    if (!dumpBag(out, sk_PKCS12_SAFEBAG_value(bags, i), pass, passLen, flags, pemPass, depth))
      return 0;
  return 1;
}

}  // namespace

// Returns 0 in every case, unlike the dump functions, where 0 means failure; dumpBag therefore
// ignores the result.
int vtP12PrintNames(BIO* out, X509* cert) {
  auto line = [out](const X509_NAME* name) {
    // With a null buffer OpenSSL allocates the text, which is freed below. If that fails, the line
    // stays empty after its label.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (text) BIO_puts(out, text);
    OPENSSL_free(text);
  };
  BIO_puts(out, "subject=");
  line(X509_get_subject_name(cert));
  BIO_puts(out, "\nissuer=");
  line(X509_get_issuer_name(cert));
  BIO_puts(out, "\n");
  return 0;
}

int vtP12ReadPbeParams(void* /*unused*/, const X509_ALGOR* /*algorithm*/) { return 0; }

// Entry for callers outside: nesting is counted from 0, so each call has the full depth available.
int vtP12DumpBags(BIO* out, const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen,
                  int flags, const char* pemPass) {
  return dumpBags(out, bags, pass, passLen, flags, pemPass, 0);
}

int vtP12DumpBag(BIO* out, const PKCS12_SAFEBAG* bag, const char* pass, int passLen, int flags,
                 const char* pemPass) {
  return dumpBag(out, bag, pass, passLen, flags, pemPass, 0);
}

// Walks the safes in file order and returns 1 only if each one could be unpacked and dumped. After
// a 0, out may already hold part of the output, so it should be thrown away.
int vtP12DumpSafes(BIO* out, PKCS12* p12, const char* pass, int passLen, int flags,
                   const char* pemPass) {
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (!safes) return 0;
  int ok = 1;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int nid = OBJ_obj2nid(safe->type);
    // The password is needed only for encrypted safes; plain ones are unpacked directly, and other
    // types are passed over.
    if (nid == NID_pkcs7_encrypted) {
      if (flags & 0x4) vtP12ReadPbeParams(nullptr, nullptr);
      bags = PKCS12_unpack_p7encdata(safe, pass, passLen);
    } else if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(safe);
    } else {
      continue;
    }
    if (!bags) {
      ok = 0;
      break;
    }
    ok = vtP12DumpBags(out, bags, pass, passLen, flags, pemPass);
    // Frees the bags together with their list. This runs after a failed dump too, because ok is
    // tested only by the loop condition.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return ok;
}

// Wraps a signature made elsewhere around its content. The signature must be one over SHA-1, since
// both the SignerInfo and the envelope name that digest. Null content is accepted only with length
// 0. Unlike the two functions below, it does not reset the last error first.
int vtWriteP7Signed(const unsigned char* signature, size_t signatureLength,
                    const unsigned char* content, size_t contentLength, const char* output,
                    X509* cert) {
  if (!signature || (!content && contentLength) || !output || !cert) return -1;
  return vt::guarded(-1, [&] {
    const std::string si = sha1SignerInfo(cert, signature, signatureLength);
    if (si.empty()) return -1;
    const auto env = vt::cms::newSignedData(cert, contentLength, false, si, vt::cms::kOidSha1);
    // A view on the caller's buffer, so large content is not copied before it is written.
    const std::string_view body(reinterpret_cast<const char*>(content), contentLength);
    return vt::io::writeFileAtomically(output, {env.prefix, body, env.suffix}) ? 0 : -1;
  });
}

// Clears the last error first, so text found after the call belongs to this run.
int vtSignp12(const char* p12, const char* password, const char* input, const char* output) {
  vt::setError(0, "");
  return vt::guarded(-1, [&] { return signP12(p12, password, input, output); });
}

// The input and output come first here, while vtSignp12 begins with the PKCS#12 file and password.
// All four are const char*, so a mix-up compiles without a warning.
int vtEncodeP12(const char* input, const char* output, const char* p12, const char* password) {
  vt::setError(0, "");
  return vt::guarded(-1, [&] { return encodeP12(input, output, p12, password); });
}
