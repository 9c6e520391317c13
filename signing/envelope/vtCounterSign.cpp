// Counter-signature made on the card, added to one signer of a signed file
// without touching a byte of what anybody signed.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vtCms.h"
#include "vtCmsAttr.h"
#include "vtCrypto.h"
#include "vtDer.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"
#include "vtVerify.h"

using vt::diag;

namespace {

constexpr const char* kOidCounterSignature = "1.2.840.113549.1.9.6";

// A certificate given as DER or PEM bytes (never cut at a zero byte).
vt::X509Ptr anyCertificate(const unsigned char* bytes, size_t length) {
  if (!bytes || length == 0 || length > (64u << 20)) return nullptr;
  const unsigned char* p = bytes;
  vt::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(length)));
  if (x && p == bytes + length) return x;
  vt::BioPtr bio(BIO_new_mem_buf(bytes, static_cast<int>(length)));
  if (!bio) return nullptr;
  return vt::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

std::string certificateDer(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

size_t offsetIn(std::string_view base, std::string_view part) {
  return static_cast<size_t>(part.data() - base.data());
}

// Where the counter-signer's certificate goes, unless the SignedData holds it
// already (then `needed` is false): at the end of the [0] certificates, or in
// a new [0] after the encapsulated content.
bool certificateInsertion(std::string_view env, const vt::cms::SignedDataView& v,
                          const std::string& certDer, vt::cms::Insertion& out, bool& needed) {
  needed = false;
  std::vector<vt::der::Element> chain = {v.contentInfo, v.explicitContent, v.signedData};
  for (size_t i = 3; i + 1 < v.fields.size(); ++i) {
    if (v.fields[i].tag != 0xA0) continue;
    std::vector<vt::der::Element> certs;
    if (!vt::der::children(v.fields[i], certs)) return false;
    for (const auto& c : certs)
      if (c.whole == certDer) return true;  // already there
    chain.push_back(v.fields[i]);
    const auto& set = v.fields[i];
    out = {chain, offsetIn(env, set.content) + set.content.size(), certDer};
    needed = true;
    return true;
  }
  const auto& encap = v.fields[2];  // no certificates yet: [0] after the content
  out = {chain, offsetIn(env, encap.whole) + encap.whole.size(), vt::der::tlv(0xA0, certDer)};
  needed = true;
  return true;
}

// Where SHA-256 goes in the digest algorithms, unless it is listed already.
bool digestInsertion(std::string_view env, const vt::cms::SignedDataView& v,
                     vt::cms::Insertion& out, bool& needed) {
  needed = false;
  std::vector<vt::der::Element> algs;
  if (!vt::der::children(v.fields[1], algs)) return false;
  const std::string sha256 = vt::der::oid(vt::cms::kOidSha256);
  for (const auto& a : algs) {
    std::vector<vt::der::Element> parts;
    if (vt::der::children(a, parts) && !parts.empty() && parts[0].whole == sha256) return true;
  }
  const auto& set = v.fields[1];
  out = {{v.contentInfo, v.explicitContent, v.signedData, set},
         offsetIn(env, set.content) + set.content.size(),
         vt::der::algorithm(vt::cms::kOidSha256)};
  needed = true;
  return true;
}

int counterSign(const unsigned char* certBytes, size_t certLen, const std::string& keyId,
                const char* path, const char* output, const unsigned char* target,
                size_t targetLen) {
  auto& s = vt::state();
  s.signKeyId = keyId;
  if (!s.loggedIn || !s.fn) {
    diag("vtAddCounterSignLite: ERR_NOT_LOGGED");
    s.lastError = vt::err::kNotLoggedIn;
    return -1;
  }
  std::string pem;
  if (!certBytes || ConvertFormat(certBytes, certLen, pem, "DER", "PEM") != 0) {
    vt::setError(vt::err::kFormatConversion, "certificato del controfirmatario non in DER");
    return -1;
  }
  if (vtCheckCertificateValidity(pem.c_str()) != 0) {
    diag("vtAddCounterSignLite: ERR_CERT_EXPIRED");
    vt::setError(vt::err::kCertificateExpired, "certificato del controfirmatario fuori validità");
    return -1;
  }
  vt::X509Ptr cert = anyCertificate(certBytes, certLen);
  vt::X509Ptr signer = anyCertificate(target, targetLen);
  if (!cert || !signer) {
    diag("vtAddCounterSignLite: ERR_GETTING_CERTIFICATE");
    vt::setError(vt::err::kCertificateRead, cert ? "certificato del firmatario illeggibile" : "");
    return -1;
  }
  if (!path || !output) {
    vt::setError(vt::err::kBadArgument, "");
    return -1;
  }
  // The signed file is read in place, never held whole (a Base64 one is
  // decoded in memory; the result is DER).
  // In place, one writer at a time: the lock is held from before the file
  // is read until the counter-signed file is in place; a second run waits,
  // then reads the file the first one wrote.
  const bool inPlace = vt::io::sameFile(path, output);
  vt::io::RewriteLock lock;
  if (inPlace && !lock.take(path)) {
    if (errno == ENOLCK)
      vt::setError(vt::err::kCmsLoad,
                   std::string(path) + ": il file non si può bloccare per controfirmarlo sul posto");
    else
      vt::setFileError(vt::err::kCmsLoad, path, errno);
    return -1;
  }
  vt::InputFile in;
  vt::io::MappedFile map;
  if (!in.open(path, vt::err::kCmsLoad)) {
    diag("vtAddCounterSignLite: ERR_LOAD_PKCS7");
    return -1;
  }
  if (!map.map(in.fd)) {
    diag("vtAddCounterSignLite: ERR_LOAD_PKCS7");
    vt::setFileError(vt::err::kCmsLoad, path, errno);
    return -1;
  }
  const mode_t mode = (in.st.st_mode & 07777) | S_IWUSR;
  std::string_view file = map.view();
  std::string decoded;
  vt::cms::SignedDataView view;
  if (!vt::cms::parseSignedData(file, view)) {
    if (vtBufferToBase64(reinterpret_cast<const unsigned char*>(file.data()), file.size(), decoded,
                         "d") != 0 ||
        !vt::cms::parseSignedData(decoded, view)) {
      diag("vtAddCounterSignLite: ERR_LOAD_PKCS7");
      vt::setError(vt::err::kCmsLoad, std::string(path) + ": non è un file firmato");
      return -1;
    }
    file = decoded;
  }
  std::vector<vt::der::Element> signers;
  if (!vt::cms::signerInfos(view, signers)) {
    vt::setError(vt::err::kSignerRead, path);
    return -1;
  }
  size_t index = signers.size();
  for (size_t i = 0; i < signers.size() && index == signers.size(); ++i)
    if (vt::cms::signerIs(signers[i], signer.get())) index = i;
  if (index == signers.size()) {
    vt::setError(vt::err::kCertificateRead,
                 std::string(path) + ": il certificato indicato non ha firmato questo file");
    return -1;
  }
  // A counter-signature attests the signature it signs: that one must
  // verify first, as the verifier judges it (revocation aside).
  if (vtCheckSignerToCounterSign(path, signer.get()) != 0) {
    diag("vtAddCounterSignLite: %s", vtErrorDetail());
    return -1;
  }
  // messageDigest: SHA-256 of the target's signature value octets.
  std::string value;
  unsigned char digest[32];
  unsigned int n = 0;
  if (!vt::cms::signatureValue(signers[index], value) ||
      !EVP_Digest(value.data(), value.size(), digest, &n, EVP_sha256(), nullptr) || n != 32) {
    vt::setError(vt::err::kSignerRead, std::string(path) + ": firma del firmatario illeggibile");
    return -1;
  }
  const std::string time = vt::cms::signingTime();
  if (time.empty()) {
    s.lastError = vt::err::kSignerInfoAdd;
    return -1;
  }
  std::string counter;
  if (!vt::cms::signerInfo(cert.get(), digest, {}, time, counter, 0)) return -1;
  const std::string attr = vt::cms::attribute(kOidCounterSignature, counter);
  const std::string certDer = certificateDer(cert.get());
  // The attribute, the certificate and the digest algorithm go in at once,
  // each where the original file has its place.
  std::vector<vt::cms::Insertion> insertions(1);
  vt::cms::Insertion certificate, algorithm;
  bool certNeeded = false, algorithmNeeded = false;
  vt::cms::Splice splice;
  if (certDer.empty() ||
      !vt::cms::unsignedAttributeInsertion(file, view, index, attr, insertions[0]) ||
      !certificateInsertion(file, view, certDer, certificate, certNeeded) ||
      !digestInsertion(file, view, algorithm, algorithmNeeded)) {
    vt::setError(vt::err::kCounterSignature, path);
    return -1;
  }
  if (certNeeded) insertions.push_back(std::move(certificate));
  if (algorithmNeeded) insertions.push_back(std::move(algorithm));
  if (!vt::cms::insertAll(file, insertions, splice)) {
    vt::setError(vt::err::kCounterSignature, path);
    return -1;
  }
  vt::io::Output out(output);
  bool written = out.open();
  for (size_t i = 0; written && i < splice.size(); ++i) {
    const auto& piece = splice[i];
    written = out.write(piece.fromOriginal ? file.substr(piece.offset, piece.length)
                                           : std::string_view(piece.bytes));
  }
  // What is written is what was read: the file read in place did not change.
  if (written && (!vt::io::unchangedSince(in.fd, in.st) || (inPlace && !lock.covers(path)))) {
    vt::setError(vt::err::kCmsLoad, std::string(path) + ": il file è cambiato durante la firma");
    return -1;
  }
  if (!written || !out.commit(mode)) {
    vt::setFileError(vt::err::kSignedFileWrite, output, errno);
    return -1;
  }
  return 0;
}

}  // namespace

int vtCounterSignFile(const unsigned char* cert, size_t certLen, const std::string& keyId,
                      const char* input, const char* output, const unsigned char* target,
                      size_t targetLen) {
  vt::setError(0, "");
  return vt::guarded(
      -1, [&] { return counterSign(cert, certLen, keyId, input, output, target, targetLen); });
}

int vtCheckCounterSignTarget(const char* signedFile, const unsigned char* target,
                             size_t targetLen) {
  vt::setError(0, "");
  return vt::guarded(-1, [&] {
    vt::X509Ptr signer = anyCertificate(target, targetLen);
    if (!signer) {
      vt::setError(vt::err::kCertificateRead, "certificato del firmatario illeggibile");
      return -1;
    }
    return vtCheckSignerToCounterSign(signedFile, signer.get());
  });
}

int vtAddCounterSignLite(const unsigned char* cert, size_t certLen, const std::string& keyId,
                         const char* signedFile, const unsigned char* target, size_t targetLen) {
  return vtCounterSignFile(cert, certLen, keyId, signedFile, signedFile, target, targetLen);
}

int vtAddSigner2(const char* keyId, const char* signedFile, const char* contentFile) {
  return vtAddSigner(keyId, signedFile, contentFile);
}
