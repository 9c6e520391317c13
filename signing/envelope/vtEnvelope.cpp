// Envelope encryption for the token's key-encipherment certificate, and
// decryption with its private key on the token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vtCrypto.h"
#include "vtDer.h"
#include "vtEnvelope.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"
#include "vtSecret.h"
#include "vtVerify.h"
#include "InputKind.h"

using vt::diag;
using vt::kPieceBytes;

namespace {

std::string i2dString(int (*i2d)(const void*, unsigned char**), const void* object) {
  unsigned char* buf = nullptr;
  const int n = i2d(object, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

}  // namespace

std::string vt::issuerAndSerial(X509* cert) {
  const std::string issuer = i2dString(
      [](const void* o, unsigned char** p) {
        return i2d_X509_NAME(static_cast<const X509_NAME*>(o), p);
      },
      X509_get_issuer_name(cert));
  const std::string serial = i2dString(
      [](const void* o, unsigned char** p) {
        return i2d_ASN1_INTEGER(static_cast<const ASN1_INTEGER*>(o), p);
      },
      X509_get0_serialNumber(cert));
  if (issuer.empty() || serial.empty()) return {};
  return vt::der::seq(issuer + serial);
}

namespace {

// The certificate under the key id on the token; null with the last error
// kCertificateRead.
vt::X509Ptr tokenCertificate(const std::string& keyId) {
  std::string der;
  vt::X509Ptr cert;
  if (!keyId.empty() && vtReadCertificate("DER", keyId, der) > 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  }
  if (!cert)
    vt::setError(vt::err::kCertificateRead,
                 "nessun certificato leggibile con CKA_ID " + vtKeyIdText(keyId));
  return cert;
}

// The RSA public key of a certificate, or null.
EVP_PKEY* rsaKey(X509* cert) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  return pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA ? pub : nullptr;
}

// Has the token decrypt `in` (exactly one RSA block of the certificate key
// `pub`) with CKM_RSA_PKCS under keyId into `out` (capacity out.size()).
// The plain length, or -1 (last error set).
// Answers of C_Decrypt that say nothing of the data: the token or the
// session failed.
bool tokenFault(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_HOST_MEMORY:
    case CKR_CRYPTOKI_NOT_INITIALIZED: return true;
    default: return false;
  }
}

long cardDecrypt(EVP_PKEY* pub, const std::string& keyId, const unsigned char* in, size_t inLen,
                 vt::Secret& out) {
  auto& s = vt::state();
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(pub));
  if (inLen != modulus) {
    vt::setError(vt::err::kDecrypt, "la chiave cifrata non è lunga quanto il modulo (" +
                                        std::to_string(inLen) + " byte invece di " +
                                        std::to_string(modulus) + ")");
    return -1;
  }
  std::vector<CK_OBJECT_HANDLE> keys;
  bool any = false;
  int step = 0;
  CK_RV rv = vt::privateKeysFor(pub, keyId, keys, any, step);
  if (rv != CKR_OK) {
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  if (keys.empty()) {
    vt::setError(vt::err::kPrivateKeyNotFound,
                 "nessuna chiave privata del certificato con CKA_ID " + vtKeyIdText(keyId));
    return -1;
  }
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  rv = s.fn->C_DecryptInit(s.session, &mech, keys.front());
  if (rv != CKR_OK) {
    diag("vtRsaDecryptSC: C_DecryptInit, retcode: %lu", rv);
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  CK_ULONG length = out.size();
  rv = s.fn->C_Decrypt(s.session, const_cast<unsigned char*>(in), inLen, out.data(), &length);
  if (rv != CKR_OK || length > out.size()) {
    diag("vtRsaDecryptSC: C_Decrypt, retcode: %lu", rv);
    // The token, the session or the login failing is told as it is; every
    // other refusal is the encrypted key's, whatever its cause.
    if (tokenFault(rv)) {
      s.lastError = static_cast<int64_t>(rv);
      return -1;
    }
    vt::setError(vt::err::kDecrypt, "il token non ha decifrato la chiave del contenuto");
    return -1;
  }
  return static_cast<long>(length);
}

// ---- encryption -------------------------------------------------------------

int encode(const char* input, const char* output, const std::string& keyId) {
  auto& s = vt::state();
  if (!s.loggedIn || !s.fn) {
    s.lastError = vt::err::kNotLoggedIn;
    return -1;
  }
  vt::X509Ptr cert = tokenCertificate(keyId);
  if (!cert) return -1;
  return vt::encryptFor(cert.get(), input, output);
}

}  // namespace

int vt::encryptFor(X509* cert, const char* input, const char* output) {
  auto& s = vt::state();
  EVP_PKEY* pub = rsaKey(cert);
  const std::string recipient = vt::issuerAndSerial(cert);
  if (!pub || recipient.empty()) {
    vt::setError(vt::err::kCertificateRead, "il certificato non ha una chiave RSA");
    return -1;
  }
  vt::InputFile in;
  if (!in.open(input, vt::err::kFileReadOpen)) return -1;
  if (!vt::distinctOutput(in, input, output)) return -1;
  vt::io::Output out(output);
  if (!out.open()) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  vt::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr));
  vt::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) {
    s.lastError = vt::err::kUnknownCipher;
    return -1;
  }
  const auto keyLen = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get()));
  const auto blockLen = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  std::vector<unsigned char> zeros(keyLen);
  vt::Secret key(zeros.data(), keyLen);
  std::string iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())), '\0');
  if (!EVP_EncryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) ||
      EVP_CIPHER_CTX_rand_key(ctx.get(), key.data()) <= 0 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1 ||
      !EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(),
                           reinterpret_cast<const unsigned char*>(iv.data()), nullptr)) {
    vt::setError(vt::err::kCmsCreate, "chiave del contenuto non generata");
    return -1;
  }
  // The content-encryption key for the recipient: RSA PKCS#1 v1.5.
  vt::PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  std::string wrapped(static_cast<size_t>(EVP_PKEY_get_size(pub)), '\0');
  size_t wrappedLen = wrapped.size();
  if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(pctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &wrappedLen,
                       key.data(), keyLen) != 1) {
    vt::setError(vt::err::kCmsCreate, "chiave del contenuto non cifrata per il destinatario");
    return -1;
  }
  wrapped.resize(wrappedLen);

  // Every length is known before the content is read: PKCS#7 padding adds
  // 1 to a whole block.
  const auto size = static_cast<uint64_t>(in.st.st_size);
  const uint64_t encrypted = (size / blockLen + 1) * blockLen;
  if (!out.write(vt::env::envelopePrefix(recipient, wrapped, iv, encrypted))) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  std::vector<char> piece(kPieceBytes);
  std::vector<unsigned char> sealed(kPieceBytes + blockLen);
  uint64_t written = 0;
  auto put = [&](int n) {
    written += static_cast<uint64_t>(n);
    return out.write(
        std::string_view(reinterpret_cast<char*>(sealed.data()), static_cast<size_t>(n)));
  };
  for (uint64_t done = 0; done <= size;) {
    // One byte beyond the size seen at the start tells a file that grew.
    const size_t want =
        done == size ? 1 : static_cast<size_t>(std::min<uint64_t>(kPieceBytes, size - done));
    const ssize_t n = vt::io::readFull(in.fd, piece.data(), want);
    if (n < 0) {
      vt::setFileError(vt::err::kFileReadOpen, input, errno);
      return -1;
    }
    if (done == size && n == 0) break;
    if (n == 0 || done == size) {
      vt::setError(vt::err::kFileReadOpen,
                   std::string(input) + ": il file è cambiato durante la cifratura");
      return -1;
    }
    int sealedLen = 0;
    if (!EVP_EncryptUpdate(ctx.get(), sealed.data(), &sealedLen,
                           reinterpret_cast<unsigned char*>(piece.data()), static_cast<int>(n))) {
      vt::setError(vt::err::kCmsCreate, "cifratura del contenuto non riuscita");
      return -1;
    }
    if (!put(sealedLen)) {
      vt::setFileError(vt::err::kFileWriteOpen, output, errno);
      return -1;
    }
    done += static_cast<uint64_t>(n);
  }
  int lastLen = 0;
  if (!EVP_EncryptFinal_ex(ctx.get(), sealed.data(), &lastLen)) {
    vt::setError(vt::err::kCmsCreate, "cifratura del contenuto non riuscita");
    return -1;
  }
  if (!put(lastLen)) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  if (written != encrypted) {
    vt::setError(vt::err::kCmsCreate, "lunghezza del contenuto cifrato inattesa");
    return -1;
  }
  if (!out.commit((in.st.st_mode & 07777) | S_IWUSR)) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  return 0;
}

namespace {

// ---- decryption ---------------------------------------------------------------

// What a file that holds no enciphered content is, as the verifier tells
// kinds (empty for a kind it does not know); isSigned for the kinds that
// carry a signature.
std::string kindText(const char* path, bool& isSigned) {
  isSigned = false;
  switch (verify::detectInputKind(path)) {
    case verify::kKindPkcs7:
    case verify::kKindCms: isSigned = true; return "un file firmato (p7m)";
    case verify::kKindM7m: isSigned = true; return "un file firmato con marca temporale (m7m)";
    case verify::kKindTimeStampedData: isSigned = true; return "un file con marca temporale (tsd)";
    case verify::kKindTimeStampReply: return "una risposta di marca temporale";
    case verify::kKindTimeStampToken: return "una marca temporale";
    case verify::kKindXml: return "un documento XML";
    case verify::kKindPdf: return "un documento PDF";
    default: return {};
  }
}

// The verifier's verdict on a signed file in the words the document window
// gives a CAdES signature, revocation aside, with the verifier's own reason
// for each part that did not verify (its summary lines carry them after
// " - "; their other words are the command line's).
std::string verdictText(const char* path) {
  std::vector<std::string> lines;
  const int verdict = vtJudgeSignedFile(path, &lines);
  if (verdict == 3 && lines.size() >= 2)  // the file could not be read: its line says why
    return "firma non verificata: " + lines[lines.size() - 2];
  if (verdict == 2 || verdict == 3 || lines.empty())
    return "firma non verificata" + (lines.empty() || lines.front().empty() ? std::string()
                                                                             : ": " + lines.front());
  if (verdict == 0)
    return "esito della verifica: Firma CAdES OK, revoca non verificata";
  std::vector<std::string> reasons;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("file ", 0) == 0 || lines[i].find(": OK") != std::string::npos) continue;
    // name "who": KO - reason; the name may hold " - " itself.
    const size_t who = lines[i].find("\": ");
    const size_t at = lines[i].find(" - ", who == std::string::npos ? 0 : who);
    if (who == std::string::npos || at == std::string::npos) continue;
    const std::string reason = lines[i].substr(at + 3);
    if (!reason.empty() && std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
      reasons.push_back(reason);
  }
  std::string text = "esito della verifica: Firma CAdES Non Valida";
  for (size_t i = 0; i < reasons.size(); ++i) text += (i == 0 ? ", motivo: " : "; ") + reasons[i];
  return text;
}

// 0 unless the open file is one the verifier knows that holds nothing
// enciphered: then 1, the last error naming what it is (kDecrypt with the
// verifier's verdict for a signed file, kCmsLoad for the others). Reads the
// head and goes back to the start; what is not told here is left to the
// envelope's reader.
int envelopeOnly(int fd, const char* input, uint64_t size) {
  vt::env::FdSource source(fd);
  vt::env::Reader reader(source, size);
  vt::env::Head head;
  const vt::env::Fault fault = reader.head(head);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    vt::setFileError(vt::err::kFileReadOpen, input, errno);
    return 1;
  }
  if (fault == vt::env::Fault::kNone && head.kind != vt::env::Kind::kSigned) return 0;
  bool isSigned = fault == vt::env::Fault::kNone;
  const std::string what = isSigned ? "un file firmato (p7m)" : kindText(input, isSigned);
  if (what.empty()) return 0;
  if (!isSigned) {
    vt::setError(vt::err::kCmsLoad, std::string(input) + ": " + what +
                                        ", non una busta cifrata: nessun file scritto");
    return 1;
  }
  vt::setError(vt::err::kDecrypt, std::string(input) + ": " + what + ", non cifrato (" +
                                      verdictText(input) + "): nessun file scritto");
  return 1;
}

int decode(const char* input, const char* output, const std::string& keyId) {
  auto& s = vt::state();
  if (!s.loggedIn || !s.fn) {
    s.lastError = vt::err::kNotLoggedIn;
    return 1;
  }
  vt::X509Ptr cert;
  if (!keyId.empty()) {
    cert = tokenCertificate(keyId);
    if (!cert) return 1;
  }
  vt::InputFile in;
  if (!in.open(input, vt::err::kFileReadOpen)) return 1;
  if (!vt::distinctOutput(in, input, output)) return 1;
  if (envelopeOnly(in.fd, input, static_cast<uint64_t>(in.st.st_size)) != 0) return 1;

  vt::env::FdSource source(in.fd);
  auto content = vtDataDecodeSC(source, static_cast<uint64_t>(in.st.st_size), cert.get(), nullptr,
                                keyId, input);
  if (!content) return 1;
  vt::io::Output out(output);
  if (!out.open()) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return 1;
  }
  std::vector<char> piece(kPieceBytes);
  struct Wipe {  // the last plain piece does not outlive the call
    std::vector<char>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{piece};
  while (true) {
    const ssize_t n = content->read(piece.data(), piece.size());
    if (n < 0) return 1;
    if (n == 0) break;
    if (!out.write(std::string_view(piece.data(), static_cast<size_t>(n)))) {
      vt::setFileError(vt::err::kFileWriteOpen, output, errno);
      return 1;
    }
  }
  // The envelope may be public; what it carries is its owner's alone.
  if (!out.commit(vt::io::kPrivateModeLimit)) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return 1;
  }
  return 0;
}

}  // namespace

int FindEncipherCKAID(std::string& keyIdOut) {
  std::vector<std::pair<std::string, unsigned char>> certs;
  CK_RV rv = CKR_OK;
  if (vt::certificateUsages(certs, rv) != 0) {
    if (rv != CKR_OK) vt::state().lastError = static_cast<int64_t>(rv);
    return -1;
  }
  // keyEncipherment selects; dataEncipherment alone does not. The last one
  // found wins.
  for (const auto& [id, usage] : certs)
    if (usage & 0x20) keyIdOut = id;
  return 0;
}

long vtRsaDecryptSC(const unsigned char* in, size_t inLen, unsigned char* out, size_t capacity,
                    const std::string& keyId) {
  auto& s = vt::state();
  if (!s.loggedIn || !s.fn) {
    s.lastError = vt::err::kNotLoggedIn;
    return -1;
  }
  if (!in || !out) {
    s.lastError = vt::err::kBadArgument;
    return -1;
  }
  return vt::guarded(-1, [&]() -> long {
    vt::X509Ptr cert = tokenCertificate(keyId);
    EVP_PKEY* pub = cert ? rsaKey(cert.get()) : nullptr;
    if (!pub) return -1;
    std::vector<unsigned char> zeros(static_cast<size_t>(EVP_PKEY_get_size(pub)));
    vt::Secret plain(zeros.data(), zeros.size());
    const long n = cardDecrypt(pub, keyId, in, inLen, plain);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) > capacity) {
      s.lastError = vt::err::kBufferOverflow;
      return -1;
    }
    std::memcpy(out, plain.data(), static_cast<size_t>(n));
    return n;
  });
}

long vtRsaDecryptSCForKey(unsigned char* out, const unsigned char* in, size_t inLen, EVP_PKEY* pub,
                          const std::string& keyId) {
  auto& s = vt::state();
  if (!s.loggedIn || !s.fn) {
    s.lastError = vt::err::kNotLoggedIn;
    return -1;
  }
  if (!in || !out || !pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
    s.lastError = vt::err::kBadArgument;
    return -1;
  }
  return vt::guarded(-1, [&]() -> long {
    const size_t capacity = static_cast<size_t>(EVP_PKEY_get_size(pub)) + 10;
    std::vector<unsigned char> zeros(capacity);
    vt::Secret plain(zeros.data(), zeros.size());
    const long n = cardDecrypt(pub, keyId, in, inLen, plain);
    if (n < 0) return -1;
    std::memcpy(out, plain.data(), static_cast<size_t>(n));
    return n;
  });
}

int vtEncodeSC(const char* input, const char* output, const std::string& keyId) {
  vt::setError(0, "");
  vt::state().signKeyId = keyId;
  return vt::guarded(-1, [&] { return encode(input, output, keyId); });
}

int vtCheckEnvelope(const char* input) {
  vt::setError(0, "");
  return vt::guarded(1, [&] {
    vt::InputFile in;
    if (!input || !in.open(input, vt::err::kFileReadOpen)) return 1;
    return envelopeOnly(in.fd, input, static_cast<uint64_t>(in.st.st_size));
  });
}

int vtDecodeSC(const char* input, const char* output, const char* /*pin*/,
               const std::string& keyId) {
  vt::setError(0, "");
  return vt::guarded(1, [&] {
    // Whether any certificate of the token allows encipherment at all: told,
    // not enforced.
    std::string listing;
    vtFindCertsInfo(listing);
    vt::setError(0, "");
    if (listing.find("Key Encipherment") == std::string::npos &&
        listing.find("Data Encipherment") == std::string::npos)
      vt::state().lastError = vt::err::kCertificateNotLoaded;
    return decode(input, output, keyId);
  });
}
