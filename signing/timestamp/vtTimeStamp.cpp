// CAdES-T: a time-stamp token over a signer's signature value, appended to
// the signer's unsigned attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "SignerVerification.h"
#include "OwnedFile.h"
#include "vtCms.h"
#include "vtCmsAttr.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"
#include "vtTsReply.h"

namespace {

// The signed file between the preparing and the attaching step: kept open,
// so that what is attached is what was hashed.
struct Prepared {
  // Owned by this struct. -1 means nothing is prepared, and attach tests just that.
  int fd = -1;
  std::string path;
  // Held from the reading until the stamped file is in place: a second run
  // stamping the same file in place waits, then reads the stamped file.
  std::unique_ptr<vt::io::RewriteLock> lock;
  // Describes the file behind fd, which for a Base64 input is the decoded copy and not path.
  // attach compares it to detect a change and takes the output's mode from it: 0440 with the
  // owner's write bit added becomes 0640.
  struct stat st {};
  // Position in the order signerInfos returns. It must be used with the same bytes it was found
  // in, so the file may not change between the two steps.
  size_t signer = 0;
  std::string digest;  // SHA-256 of the signature value, binary
  // The signer's signingTime as the verifier reads it: the stamp must date it.
  std::optional<time_t> claimedSigningTime;
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  // The member initialisers run first, so the reset() inside the assignment finds fd at -1 and
  // closes nothing.
  Prepared(Prepared&& o) noexcept { *this = std::move(o); }
  Prepared& operator=(Prepared&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      // The source gives up the descriptor here. Without this its destructor would close the
      // number a second time, perhaps after another file had received it.
      o.fd = -1;
      path = std::move(o.path);
      lock = std::move(o.lock);
      st = o.st;
      signer = o.signer;
      digest = std::move(o.digest);
      claimedSigningTime = o.claimedSigningTime;
    }
    return *this;
  }
  ~Prepared() { reset(); }
  // st and signer keep their old values, which mean nothing once fd is -1.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    lock.reset();
    path.clear();
    digest.clear();
    claimedSigningTime.reset();
  }
};

// One slot for the whole process: preparing a second file drops the first, with its descriptor and
// lock.
Prepared& pending() {
  static Prepared p;
  return p;
}

// Needs room for two characters per byte and the final NUL, so 65 for a SHA-256 digest. The byte
// 0xA7 is written as "a7".
void hexOut(const std::string& digest, char* out) {
  static const char* const kHex = "0123456789abcdef";
  size_t i = 0;
  for (unsigned char c : digest) {
    out[i++] = kHex[c >> 4];
    out[i++] = kHex[c & 15];
  }
  out[i] = '\0';
}

// Decodes a Base64 signed file into an unnamed copy: an open descriptor, or
// -1 with the last error set.
int decodedCopy(const char* path) {
  vt::io::PrivateFolder dir("orvo-cades");
  if (dir.path().empty()) {
    vt::diag("vtMakeCadesT: errore creazione temporary file");
    vt::setFileError(vt::err::kTempOpen, "orvo-cades", errno);
    return -1;
  }
  const std::string file = dir.path() + "/signed.der";
  int fd = -1;
  // On failure the error set by the conversion stays, and prepare decides from its code whether to
  // reword it.
  if (vtBase64File(path, file.c_str(), "d") == 0) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) vt::setFileError(vt::err::kTempRead, file, errno);
  }
  ::unlink(file.c_str());
  // The name is already removed. The open descriptor alone keeps the decoded bytes, which vanish
  // when it is closed.
  return fd;
}

// Chooses the signer among the SignerInfos: its index, or -1 (last error set).
using SignerChoice = long (*)(const std::vector<vt::der::Element>&, X509*);

// Used when the caller has no certificate to tell signers apart, so zero or several signers are
// refused rather than one being guessed.
long onlySigner(const std::vector<vt::der::Element>& signers, X509*) {
  if (signers.size() == 1) return 0;
  vt::setError(vt::err::kSignerRead,
               "il file ha " + std::to_string(signers.size()) + " firmatari, non uno");
  return -1;
}

// Takes the first match, so that a file already signed by others gets the stamp on the signature
// made with this certificate.
long signerOf(const std::vector<vt::der::Element>& signers, X509* cert) {
  for (size_t i = 0; i < signers.size(); ++i)
    if (vt::cms::signerIs(signers[i], cert)) return static_cast<long>(i);
  vt::setError(vt::err::kSignerRead, "nessun firmatario con il certificato di firma");
  return -1;
}

// Reads the signed file, picks the signer and hashes its signature value.
int prepare(const char* path, SignerChoice choose, X509* cert, char* hashOut) {
  // Done before any check, so a failed call leaves nothing for attach to use, and the former
  // file's lock is released before a new one is taken.
  pending().reset();
  if (!path || !hashOut) {
    vt::setError(vt::err::kBadArgument, "");
    return -1;
  }
  Prepared p;
  p.path = path;
  p.lock = std::make_unique<vt::io::RewriteLock>();
  // ENOLCK is let through because the stamped file may go to another path. attach asks covers()
  // before it writes in place.
  if (!p.lock->take(path) && errno != ENOLCK) {
    vt::setFileError(vt::err::kCmsLoad, path, errno);
    return -1;
  }
  // Opened after the lock is taken: opened earlier, it could be the file as it stood before
  // another run replaced it.
  p.fd = foundation::openRegularFile(path, O_RDONLY);
  if (p.fd < 0) {
    vt::setFileError(vt::err::kCmsLoad, path, errno);
    return -1;
  }
  vt::io::MappedFile map;
  if (!map.map(p.fd)) {
    vt::setFileError(vt::err::kCmsLoad, path, errno);
    return -1;
  }
  vt::cms::SignedDataView view;
  if (!vt::cms::parseSignedData(map.view(), view)) {
    // What does not parse as signed data is tried as Base64 before it is given up.
    const int fd = decodedCopy(path);
    if (fd < 0) {
      // A conversion error, or none at all, means the content was neither form, so the message
      // says so. Other errors, such as a temporary folder that could not be made, stay as they
      // were set.
      if (vtGetLastError() == vt::err::kConversion || vtGetLastError() == 0)
        vt::setError(vt::err::kCmsLoad, std::string(path) + ": non è un file firmato");
      return -1;
    }
    ::close(p.fd);
    // From here the decoded copy replaces the original, in this step and in attach, so the stamped
    // output is written in binary even when the input was Base64.
    p.fd = fd;
    if (!map.map(p.fd) || !vt::cms::parseSignedData(map.view(), view)) {
      vt::setError(vt::err::kCmsLoad, std::string(path) + ": non è un file firmato");
      return -1;
    }
  }
  std::vector<vt::der::Element> signers;
  if (!vt::cms::signerInfos(view, signers)) {
    vt::setError(vt::err::kSignerRead, path);
    return -1;
  }
  const long index = choose(signers, cert);
  if (index < 0) return -1;
  std::string value;
  if (!vt::cms::signatureValue(signers[static_cast<size_t>(index)], value)) {
    vt::setError(vt::err::kSignerRead, std::string(path) + ": firma del firmatario illeggibile");
    return -1;
  }
  unsigned char md[32];
  unsigned int n = 0;
  // The stamp covers the signature value and not the document, which is what CAdES-T asks of a
  // signature time-stamp.
  if (!EVP_Digest(value.data(), value.size(), md, &n, EVP_sha256(), nullptr) || n != 32) {
    vt::setError(vt::err::kHash, "");
    return -1;
  }
  // Read from the descriptor and not from the path, so it describes the very file that was hashed
  // even if the path now names another.
  if (fstat(p.fd, &p.st) != 0) {
    vt::setFileError(vt::err::kCmsLoad, path, errno);
    return -1;
  }
  p.signer = static_cast<size_t>(index);
  p.digest.assign(reinterpret_cast<char*>(md), n);
  // The reader takes a 32-bit length. Beyond that the claimed time stays empty, and the reply is
  // checked without it.
  if (map.view().size() <= UINT32_MAX)
    p.claimedSigningTime = verify::claimedSigningTime(reinterpret_cast<const uint8_t*>(map.view().data()),
                                                      static_cast<uint32_t>(map.view().size()), p.signer);
  // The caller's buffer is written only after every step has succeeded.
  hexOut(p.digest, hashOut);
  pending() = std::move(p);
  return 0;
}

// Checks the reply and writes the prepared file with the token to `output`.
int attach(const char* output, const char* reply, size_t length, int64_t writeCode) {
  Prepared p = std::move(pending());  // used once, whatever happens
  if (p.fd < 0) {
    vt::setError(vt::err::kNotInitialised, "nessun file firmato preparato per la marcatura");
    return -1;
  }
  // A null reply passes only with length 0. It then counts as an empty text, which
  // checkBase64Reply answers with NotAReply.
  if (!output || !*output || (!reply && length)) {
    vt::setError(vt::err::kBadArgument, "");
    return -1;
  }
  vt::ts::Token token;
  // The digest goes in as binary, not as the hex given to the caller. The empty argument is the
  // nonce, so none is compared.
  const auto fault = vt::ts::checkBase64Reply(std::string_view(reply ? reply : "", length),
                                              "SHA256", p.digest, token, {}, p.claimedSigningTime);
  if (fault != vt::ts::ReplyFault::None) {
    vt::setError(vt::ts::faultCode(fault), vt::ts::faultMessage(fault, token));
    return -1;
  }
  vt::io::MappedFile map;
  vt::cms::Splice splice;
  // The order matters: first that the file is unchanged, then the mapping, then the splice, whose
  // offsets hold only for the bytes that were hashed.
  if (!vt::io::unchangedSince(p.fd, p.st) || !map.map(p.fd) ||
      !vt::cms::appendUnsignedAttribute(map.view(), p.signer,
                                        vt::cms::attribute(vt::cms::kOidTimeStampToken, token.der),
                                        splice)) {
    vt::setError(vt::err::kCmsLoad, p.path + ": il file firmato è cambiato durante la marcatura");
    return -1;
  }
  // In place only under the lock taken before the file was read: never a
  // stamp put over another run's.
  if (vt::io::sameFile(output, p.path) && !(p.lock && p.lock->covers(p.path))) {
    vt::setError(vt::err::kFileWriteOpen,
                 p.path + ": il file non si può bloccare per marcarlo sul posto (in uso o su un file system senza blocchi)");
    return -1;
  }
  vt::io::Output out(output);
  if (!out.open()) {
    vt::setFileError(vt::err::kFileWriteOpen, output, errno);
    return -1;
  }
  const std::string_view file = map.view();
  // The output is the original's ranges with new bytes between them. The ranges are read from the
  // mapping, which must outlive the loop.
  for (const auto& piece : splice) {
    const std::string_view bytes = piece.fromOriginal ? file.substr(piece.offset, piece.length)
                                                      : std::string_view(piece.bytes);
    if (!out.write(bytes)) {
      vt::setFileError(writeCode, output, errno);
      return -1;
    }
  }
  // The signed file may carry the document: never more readable than it.
  if (!out.commit((p.st.st_mode & 07777) | S_IWUSR)) {
    vt::setFileError(writeCode, output, errno);
    return -1;
  }
  return 0;
}

// Turns a failed allocation into -1 with an error set, and drops whatever is pending. Other
// exceptions pass through.
template <typename F>
int guardedCall(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    vt::setError(vt::err::kOutOfMemory, "");
  }
  pending().reset();
  return -1;
}

}  // namespace

// Signs first, then prepares the signed output for stamping. If the second step fails, the signed
// file stays at output and the result is still -1.
int vtMakeMarkTById(const std::string& keyId, const char* input, const char* output, char* hashOut,
                    std::string& certPem, bool detached) {
  pending().reset();
  certPem.clear();
  if (vtSignFileById(keyId, input, output, detached, &certPem) != 0) return -1;
  return guardedCall([&] {
    // The BIO reads certPem's own memory, so the string must not change until the certificate is
    // parsed.
    vt::BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    if (!bio) {
      vt::setError(vt::err::kNoMemoryStream, "");
      return -1;
    }
    vt::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    if (!cert) {
      vt::setError(vt::err::kCertificateRead, "");
      return -1;
    }
    return prepare(output, signerOf, cert.get(), hashOut);
  });
}

// A null key identifier becomes an empty string, since a std::string cannot be built from a null
// pointer.
int vtMakeMarkT(const char* keyId, const char* input, const char* output, char* hashOut,
                std::string& certPem, bool detached) {
  return vtMakeMarkTById(keyId ? keyId : "", input, output, hashOut, certPem, detached);
}

int vtAttachTimeStampToken(const char* output, const char* reply, size_t length) {
  vt::setError(0, "");
  return guardedCall([&] { return attach(output, reply, length, vt::err::kFileWriteOpen); });
}

// The buffer and its size are ignored. The file must have exactly one signer.
int vtPrepareForMakeCades_T(const char* path, char* /*buffer*/, size_t /*size*/, char* hashOut) {
  // Needed beyond tidiness: prepare reads the last error after a failed decoding, and a stale one
  // would be taken for the cause.
  vt::setError(0, "");
  return guardedCall([&] { return prepare(path, onlySigner, nullptr, hashOut); });
}

// Same work as vtAttachTimeStampToken. Only the code reported for a failed write or commit
// differs.
int vtAskToMArk(const char* output, const char* reply, size_t length) {
  vt::setError(0, "");
  return guardedCall([&] { return attach(output, reply, length, vt::err::kCmsWrite); });
}

// For a caller that gives up after preparing: otherwise the descriptor and the lock stay held
// until the next prepare or attach.
void vtForgetPreparedStamp() { pending().reset(); }

int vtUnsignedFileHash(const char* path, char* hashOut) {
  vt::setError(0, "");
  if (!hashOut) {
    vt::setError(vt::err::kBadArgument, "");
    return -1;
  }
  std::string hex;
  // 64 hex digits are required because the copy below takes a fixed 65 bytes, NUL included, and
  // hashOut must have room for them.
  if (vtDigest(path, nullptr, 0, "SHA256", hex, "HEX") != 0 || hex.size() != 64) return -1;
  std::memcpy(hashOut, hex.c_str(), 65);
  return 0;
}
