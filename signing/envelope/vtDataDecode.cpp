// The plain content of an enveloped, signed or signed and enveloped PKCS#7
// file, streamed: the content key decrypted on the token, the content
// decrypted and digested piece by piece, and the signers' signatures checked
// once the last piece is read.
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vtCrypto.h"
#include "vtDer.h"
#include "vtEnvelope.h"
#include "vtErrors.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"
#include "vtSecret.h"

using vt::diag;
using vt::kPieceBytes;

namespace {

// The one answer for a content that does not decrypt: a content key the
// token did not give back, a wrong key or a changed content.
constexpr const char* kNotDecrypted = "contenuto cifrato alterato o chiave errata";
// Most digest algorithms a signed file may ask to compute over its content,
// and most signers whose signatures are checked.
constexpr size_t kMaxDigests = 8;
constexpr int kMaxSigners = 64;

struct BioChainFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioChainPtr = std::unique_ptr<BIO, BioChainFree>;
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Content-encryption algorithms read.
struct CipherKind {
  const char* oid;
  const char* name;
};
constexpr CipherKind kCiphers[] = {
    {vt::env::kOidDesEde3Cbc, "DES-EDE3-CBC"},
    {"2.16.840.1.101.3.4.1.2", "AES-128-CBC"},
    {"2.16.840.1.101.3.4.1.22", "AES-192-CBC"},
    {"2.16.840.1.101.3.4.1.42", "AES-256-CBC"},
};

vt::CipherPtr cipherFor(const std::string& oidDer) {
  for (const auto& c : kCiphers)
    if (vt::der::oid(c.oid) == oidDer)
      return vt::CipherPtr(EVP_CIPHER_fetch(nullptr, c.name, nullptr));
  return nullptr;
}

// The digest named by the DER of an AlgorithmIdentifier, or null.
const EVP_MD* digestFor(const vt::der::Element& algorithm) {
  std::vector<vt::der::Element> parts;
  if (algorithm.tag != 0x30 || !vt::der::children(algorithm, parts) || parts.empty() ||
      parts[0].tag != 0x06)
    return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(parts[0].whole.data());
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(parts[0].whole.size()));
  if (!obj) return nullptr;
  const EVP_MD* md = EVP_get_digestbyobj(obj);
  ASN1_OBJECT_free(obj);
  return md;
}

// Does the recipient name this certificate?
bool names(const vt::env::Recipient& r, X509* cert) {
  if (!r.issuerAndSerial.empty()) return r.issuerAndSerial == vt::issuerAndSerial(cert);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  return ski && static_cast<size_t>(ASN1_STRING_length(ski)) == r.subjectKeyId.size() &&
         std::memcmp(ASN1_STRING_get0_data(ski), r.subjectKeyId.data(), r.subjectKeyId.size()) == 0;
}

// The reader's fault as the layer's code, with the file named.
void readerFault(vt::env::Fault f, const std::string& file) {
  using vt::env::Fault;
  switch (f) {
    case Fault::kRead: vt::setFileError(vt::err::kFileReadOpen, file, errno); break;
    case Fault::kNotEnveloped:
      vt::setError(vt::err::kCmsLoad, file + ": non è una busta PKCS#7 (tipo non gestito)");
      break;
    case Fault::kUnsupportedRecipient:
      vt::setError(vt::err::kCmsLoad,
                   file +
                       ": nessun destinatario con la chiave del contenuto cifrata per un "
                       "certificato (emittente e seriale o identificativo della chiave)");
      break;
    case Fault::kTooLarge:
      vt::setError(vt::err::kCmsLoad, file + ": elemento della busta troppo grande");
      break;
    case Fault::kMalformed:
    case Fault::kNone: vt::setError(vt::err::kCmsLoad, file + ": busta PKCS#7 non valida"); break;
  }
}

class Stream : public vtContentStream {
 public:
  Stream(vt::env::Source& source, uint64_t limit, vt::env::Source* data, std::string name)
      : reader_(source, limit),
        data_(data),
        name_(std::move(name)),
        piece_(data ? kPieceBytes
                    : static_cast<size_t>(std::clamp<uint64_t>(limit, 4096, kPieceBytes))) {}
  ~Stream() override { OPENSSL_cleanse(pending_.data(), pending_.size()); }

  bool start(X509* recipientCert, const std::string& keyId);
  ssize_t read(char* buf, size_t size) override;

 private:
  bool fail(int64_t code, const std::string& why) {
    vt::setError(code, name_ + ": " + why);
    failed_ = true;
    return false;
  }
  bool chooseRecipient(X509* given, const std::string& givenId, vt::X509Ptr& cert,
                       std::string& keyId, const vt::env::Recipient*& chosen);
  bool startCipher(X509* recipientCert, const std::string& keyId);
  bool startDigests();
  bool pull();
  bool finish();
  bool verifySigners();
  bool digest(const unsigned char* p, size_t n) {
    return !mdChain_ || n == 0 ||
           BIO_write(mdChain_.get(), p, static_cast<int>(n)) == static_cast<int>(n);
  }

  vt::env::Reader reader_;
  vt::env::Source* data_;  // the detached content, not ours
  std::string name_;
  vt::env::Head head_;
  vt::CipherCtxPtr cipher_;
  BioChainPtr mdChain_;  // digest filters ending in a null sink
  std::vector<char> piece_;
  std::vector<unsigned char> pending_;  // plain bytes not yet handed out
  size_t pendingFrom_ = 0, pendingTo_ = 0;
  bool dataOver_ = false, done_ = false, failed_ = false;
  bool keyRejected_ = false;  // the content key is a random stand-in
};

bool Stream::start(X509* recipientCert, const std::string& keyId) {
  const vt::env::Fault fault = reader_.head(head_);
  if (fault != vt::env::Fault::kNone) {
    readerFault(fault, name_);
    return false;
  }
  if (head_.kind == vt::env::Kind::kSigned) {
    if (data_ && !head_.detached)
      return fail(vt::err::kBadArgument, "il file firmato contiene già il documento");
  } else if (data_) {
    return fail(vt::err::kBadArgument, "una busta cifrata non ha un documento separato");
  }
  if (head_.kind != vt::env::Kind::kEnveloped && !startDigests()) return false;
  if (head_.kind != vt::env::Kind::kSigned && !startCipher(recipientCert, keyId)) return false;
  pending_.resize(piece_.size() + EVP_MAX_BLOCK_LENGTH);
  return true;
}

// The recipient to open the content with: the given certificate's (its
// key under givenId), or the first recipient of the file that names a
// key-encipherment certificate of the token.
bool Stream::chooseRecipient(X509* given, const std::string& givenId, vt::X509Ptr& cert,
                             std::string& keyId, const vt::env::Recipient*& chosen) {
  chosen = nullptr;
  if (given) {
    for (const auto& r : head_.recipients)
      if (names(r, given)) {
        chosen = &r;
        break;
      }
    if (!chosen) return fail(vt::err::kDecrypt, "la busta non è per il certificato del token");
    cert.reset(X509_dup(given));
    keyId = givenId;
    return cert != nullptr || fail(vt::err::kOutOfMemory, "");
  }
  std::vector<vtCertRecord> records;
  if (!vtListCertificates(records)) return false;
  std::vector<std::pair<vt::X509Ptr, std::string>> mine;
  for (const auto& rec : records) {
    unsigned char usage = 0;
    const auto* der = reinterpret_cast<const unsigned char*>(rec.value.data());
    if (vtGetUsageMode(der, static_cast<long>(rec.value.size()), &usage) != 0 || !(usage & 0x20))
      continue;
    const unsigned char* p = der;
    vt::X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(rec.value.size())));
    if (c) mine.emplace_back(std::move(c), rec.id);
  }
  for (const auto& r : head_.recipients)
    for (auto& [c, id] : mine)
      if (names(r, c.get())) {
        chosen = &r;
        cert = std::move(c);
        keyId = id;
        return true;
      }
  return fail(vt::err::kDecrypt, "la busta non è per nessun certificato di cifratura del token");
}

bool Stream::startCipher(X509* recipientCert, const std::string& givenId) {
  vt::CipherPtr cipher = cipherFor(head_.cipher);
  if (!cipher)
    return fail(vt::err::kUnknownCipher, "algoritmo di cifratura del contenuto non gestito");
  diag("cypher: %s", EVP_CIPHER_get0_name(cipher.get()));
  vt::X509Ptr cert;
  std::string keyId;
  const vt::env::Recipient* mine = nullptr;
  if (!chooseRecipient(recipientCert, givenId, cert, keyId, mine)) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
    return fail(vt::err::kCertificateRead, "il certificato del destinatario non ha una chiave RSA");
  if (mine->keyAlgorithm != vt::der::oid("1.2.840.113549.1.1.1"))
    return fail(vt::err::kDecrypt, "chiave del contenuto cifrata con un metodo non gestito");
  // The IV: an OCTET STRING of the cipher's IV length.
  const auto ivLen = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get()));
  vt::der::Element iv;
  if (!vt::der::read(head_.cipherParameters, iv) || iv.tag != 0x04 ||
      iv.whole.size() != head_.cipherParameters.size() || iv.content.size() != ivLen)
    return fail(vt::err::kCmsLoad, "parametri di cifratura non validi");
  std::vector<unsigned char> zeros(static_cast<size_t>(EVP_PKEY_get_size(pub)) + 10);
  vt::Secret key(zeros.data(), zeros.size());
  // The ciphers read have keys of one length: no other is taken. A key
  // that does not come out of the token's answer, whatever the reason
  // (padding, length, an encrypted key of the wrong size), is replaced by a
  // random one of that length: the content then fails to decrypt as with a
  // wrong key, and every cause gives the same answer at the same point
  // (implicit rejection, RFC 3218 §2.3.2).
  const auto wanted = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get()));
  std::vector<unsigned char> otherZeros(wanted);
  vt::Secret substitute(otherZeros.data(), otherZeros.size());
  if (wanted == 0 || wanted > zeros.size() ||
      RAND_bytes(substitute.data(), static_cast<int>(wanted)) != 1)
    return fail(vt::err::kDecrypt, "decifratura non avviata");
  const long keyLen = vtRsaDecryptSCForKey(
      key.data(), reinterpret_cast<const unsigned char*>(mine->encryptedKey.data()),
      mine->encryptedKey.size(), pub, keyId);
  // The token could not be asked at all (no key, no session): said as it is.
  if (keyLen < 0 && vtGetLastError() != vt::err::kDecrypt) {
    failed_ = true;
    return false;
  }
  vt::setError(0, "");
  const unsigned char keep = static_cast<unsigned char>(-(keyLen == static_cast<long>(wanted)));
  for (size_t i = 0; i < wanted; ++i)
    key.data()[i] = static_cast<unsigned char>((key.data()[i] & keep) | (substitute.data()[i] & ~keep));
  keyRejected_ = keep == 0;
  cipher_.reset(EVP_CIPHER_CTX_new());
  if (!cipher_ ||
      !EVP_DecryptInit_ex2(cipher_.get(), cipher.get(), key.data(),
                           reinterpret_cast<const unsigned char*>(iv.content.data()), nullptr))
    return fail(vt::err::kDecrypt, "decifratura non avviata");
  return true;
}

// One digest filter for each digest algorithm the file names, chained in
// order before a sink that drops the bytes.
bool Stream::startDigests() {
  vt::der::Element set;
  std::vector<vt::der::Element> algorithms;
  if (!vt::der::read(head_.digestAlgorithms, set) || !vt::der::children(set, algorithms))
    return fail(vt::err::kCmsLoad, "algoritmi di digest non validi");
  if (algorithms.size() > kMaxDigests) return fail(vt::err::kCmsLoad, "troppi algoritmi di digest");
  BIO* sink = BIO_new(BIO_s_null());
  if (!sink) return fail(vt::err::kOutOfMemory, "");
  mdChain_.reset(sink);
  for (const auto& a : algorithms) {
    const EVP_MD* md = digestFor(a);
    if (!md) return fail(vt::err::kBadAlgorithm, "algoritmo di digest non gestito");
    BIO* filter = BIO_new(BIO_f_md());
    if (!filter || BIO_set_md(filter, md) != 1) {
      BIO_free(filter);
      return fail(vt::err::kOutOfMemory, "");
    }
    mdChain_.reset(BIO_push(filter, mdChain_.release()));
  }
  return true;
}

// Reads the next piece and turns it into plain bytes in pending_; at the
// end, finishes. False on failure.
bool Stream::pull() {
  ssize_t n;
  if (data_ && !dataOver_) {
    n = data_->read(piece_.data(), piece_.size());
    if (n < 0) return fail(vt::err::kFileReadOpen, "documento non leggibile");
    if (n == 0) {
      dataOver_ = true;
      return true;
    }
  } else {
    n = reader_.content(piece_.data(), piece_.size());
    if (n < 0) {
      readerFault(reader_.fault(), name_);
      failed_ = true;
      return false;
    }
    if (n == 0) return finish();
  }
  pendingFrom_ = 0;
  if (cipher_) {
    int plainLen = 0;
    if (!EVP_DecryptUpdate(cipher_.get(), pending_.data(), &plainLen,
                           reinterpret_cast<unsigned char*>(piece_.data()), static_cast<int>(n)))
      return fail(vt::err::kDecrypt, "decifratura non riuscita");
    pendingTo_ = static_cast<size_t>(plainLen);
  } else {
    std::memcpy(pending_.data(), piece_.data(), static_cast<size_t>(n));
    pendingTo_ = static_cast<size_t>(n);
  }
  if (!digest(pending_.data(), pendingTo_)) return fail(vt::err::kHash, "digest non calcolato");
  return true;
}

bool Stream::finish() {
  pendingFrom_ = pendingTo_ = 0;
  if (cipher_) {
    int lastLen = 0;
    const int padded = EVP_DecryptFinal_ex(cipher_.get(), pending_.data(), &lastLen);
    if (!padded || keyRejected_) return fail(vt::err::kDecrypt, kNotDecrypted);
    pendingTo_ = static_cast<size_t>(lastLen);
    if (!digest(pending_.data(), pendingTo_)) return fail(vt::err::kHash, "digest non calcolato");
  }
  if (head_.kind != vt::env::Kind::kEnveloped && !verifySigners()) return false;
  done_ = true;
  return true;
}

// Every signer's signature must hold over the content just digested, with
// its certificate as the file carries it (whether that certificate is to be
// trusted is not judged here). The signed parts go to the cryptographic
// library as a signed data without its content: its digest is the one the
// filters computed.
bool Stream::verifySigners() {
  const vt::env::Tail& tail = reader_.tail();
  const std::string signedData =
      vt::der::seq(head_.version + head_.digestAlgorithms + vt::der::seq(head_.contentType) +
                   tail.certificates + tail.crls + tail.signerInfos);
  const std::string info =
      vt::der::seq(vt::der::oid(vt::env::kOidSignedData) + vt::der::tlv(0xA0, signedData));
  const auto* p = reinterpret_cast<const unsigned char*>(info.data());
  vt::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(info.size())));
  if (!cms || p != reinterpret_cast<const unsigned char*>(info.data()) + info.size())
    return fail(vt::err::kCmsLoad, "firmatari o certificati non validi");
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (!signers || sk_CMS_SignerInfo_num(signers) == 0)
    return fail(vt::err::kSignatureCheck, "il file non ha firmatari");
  if (sk_CMS_SignerInfo_num(signers) > kMaxSigners)
    return fail(vt::err::kCmsLoad, "troppi firmatari");
  CertStackPtr certs(CMS_get1_certs(cms.get()));
  ASN1_OBJECT* contentType = nullptr;
  {
    const auto* q = reinterpret_cast<const unsigned char*>(head_.contentType.data());
    contentType = d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(head_.contentType.size()));
  }
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> typeOwner(contentType,
                                                                      ASN1_OBJECT_free);
  if (!contentType) return fail(vt::err::kCmsLoad, "tipo del contenuto non valido");
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
    X509* signer = nullptr;
    for (int j = 0; certs && j < sk_X509_num(certs.get()); ++j)
      if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), j)) == 0) {
        signer = sk_X509_value(certs.get(), j);
        break;
      }
    const std::string who = "firmatario " + std::to_string(i + 1);
    if (!signer) return fail(vt::err::kSignatureCheck, who + ": certificato assente dal file");
    CMS_SignerInfo_set1_signer_cert(si, signer);
    if (CMS_signed_get_attr_count(si) >= 0) {
      const auto* signedType = static_cast<const ASN1_OBJECT*>(
          CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
      if (!signedType || OBJ_cmp(signedType, contentType) != 0)
        return fail(vt::err::kSignatureCheck, who + ": tipo del contenuto firmato diverso");
      if (CMS_SignerInfo_verify(si) != 1)
        return fail(vt::err::kSignatureCheck, who + ": la firma degli attributi non è valida");
    }
    if (CMS_SignerInfo_verify_content(si, mdChain_.get()) != 1)
      return fail(vt::err::kSignatureCheck, who + ": la firma non corrisponde al contenuto");
  }
  return true;
}

ssize_t Stream::read(char* buf, size_t size) {
  while (true) {
    if (pendingFrom_ < pendingTo_) {
      if (size == 0) return 0;
      const size_t n = std::min(size, pendingTo_ - pendingFrom_);
      std::memcpy(buf, pending_.data() + pendingFrom_, n);
      OPENSSL_cleanse(pending_.data() + pendingFrom_, n);
      pendingFrom_ += n;
      return static_cast<ssize_t>(n);
    }
    if (failed_) return -1;
    if (done_) return 0;
    if (!pull()) return -1;
  }
}

}  // namespace

std::unique_ptr<vtContentStream> vtDataDecodeSC(vt::env::Source& pkcs7, uint64_t limit,
                                                X509* recipientCert,
                                                vt::env::Source* detachedContent,
                                                const std::string& keyId, const std::string& name) {
  auto stream = std::make_unique<Stream>(pkcs7, limit, detachedContent, name);
  if (!stream->start(recipientCert, keyId)) return nullptr;
  return stream;
}
