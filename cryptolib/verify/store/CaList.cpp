// The CA list: adding certificates, finding entries and issuers.
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "MessageTable.h"
#include "Name.h"
#include "NameMatch.h"
#include "StoreCodes.h"
#include "StoreLocks.h"
#include "StoreTables.h"
#include "TBSCertificate.h"

namespace {

// Null when the certificate has no TBSCertificate part; both verify methods below take that as
// "does not verify".
const SubjectPublicKeyInfo* keyOf(const Certificate& c) {
  return c.getTBSCertificateRef() ? c.getTBSCertificateRef()->getSubjectPublicKeyInfoRef()
                                  : nullptr;
}

// Issuer and serial count only as a pair, and a serial of zero is treated as absent.
bool hasIssuerAndSerial(const AuthorityKeyIdentifier* aki) {
  return aki && aki->getAuthorityCertIssuerRef() && !aki->getAuthorityCertSerialNumber().isZero();
}

}  // namespace

// Looser than matchesAki, since it only narrows the candidates before a signature check. A missing
// identifier allows any certificate. An issuer and serial pair that does not match rules the
// candidate out, but a key identifier cannot rule out a certificate that carries none of its own,
// so the signature decides there.
bool CertificateStore::akiAllows(const AuthorityKeyIdentifier* aki, const Certificate& c) {
  if (!aki) return true;
  if (matchesAki(aki, c)) return true;
  if (hasIssuerAndSerial(aki)) return false;
  return aki->getKeyIdentifierRef() && !certfacts::subjectKeyId(c);
}

// Either form is enough: the issuer and serial pair, or the key identifier. The pair describes the
// candidate by the candidate's own issuer and serial, which is why the names are compared with
// getIssuerRef() and not with the subject.
bool CertificateStore::matchesAki(const AuthorityKeyIdentifier* aki, const Certificate& cert) {
  const TBSCertificate* tbs = cert.getTBSCertificateRef();
  if (!aki || !tbs) return false;
  if (hasIssuerAndSerial(aki) &&
      aki->getAuthorityCertSerialNumber().compare(tbs->getSerialNumberRef()) == 0) {
    const GeneralNames* names = aki->getAuthorityCertIssuerRef();
    for (int32_t i = 0; i < names->getCount(); ++i) {
      const GeneralName* n = names->getRef(i);
      // Only a directory name can be compared with a certificate's issuer; other kinds of general
      // name are passed over.
      if (n->getTag() == 0xA4 && n->getDirectoryNameRef() && tbs->getIssuerRef() &&
          namesMatch(n->getDirectoryNameRef(), tbs->getIssuerRef()))
        return true;
    }
  }
  // Also reached when the pair was present and did not match, so a matching key identifier can
  // still accept the certificate.
  if (!aki->getKeyIdentifierRef()) return false;
  const std::optional<std::string> ski = certfacts::subjectKeyId(cert);
  // Sizes are compared first so that memcmp stays within both identifiers.
  return ski && ski->size() == aki->getKeyIdentifierLength() &&
         std::memcmp(ski->data(), aki->getKeyIdentifierRef(), ski->size()) == 0;
}

// Checks the signature alone, not names or dates. The device lock is taken here, and isIssuerKnown
// and findIssuerIndex call in with caListLock already held, so the order is list lock first,
// device lock second; code needing both must keep it or risk a deadlock.
bool CertificateStore::verifiesWith(Certificate* cert, const Certificate& issuer) {
  const SubjectPublicKeyInfo* key = keyOf(issuer);
  if (!cert || !key) return false;
  SemaphoreGuard guard(deviceLock_);
  return cert->verifySignature(device_, key) != 0;
}

bool CertificateStore::crlVerifiesWith(CertificateList* crl, const Certificate& issuer) {
  const SubjectPublicKeyInfo* key = keyOf(issuer);
  if (!crl || !key) return false;
  SemaphoreGuard guard(deviceLock_);
  return crl->verifySignature(device_, key) != 0;
}

// Tries the bytes as DER, then as PEM, and hands a decoded certificate to addCaCertificate, which
// does its own logging and sets its own error code. The failure path below therefore repeats that
// start itself before reporting.
uint8_t CertificateStore::addCaFile(const char* path, std::vector<std::string>* notes) {
  Buffer b;
  std::string why = "not an X.509 certificate (DER or PEM)";
  bool wellFormed = false;
  std::unique_ptr<Certificate> cert;
  const bool read = path && b.loadFile(path);
  if (read) cert = readCaCertificate(b.getData(), b.getLength(), &why, &wellFormed);
  // A DER file the verifier does not take is named as it is, not read again as PEM;
  // otherwise the bytes already read are decoded as PEM, the file not opened again.
  if (read && !cert && !wellFormed && b.loadPemText(nullptr, 0)) {
    std::string pemWhy;
    cert = readCaCertificate(b.getData(), b.getLength(), &pemWhy, &wellFormed);
    // The PEM reason replaces the first one only if the text held a real certificate that the
    // verifier refused.
    if (wellFormed) why = pemWhy;
  }
  if (cert) return addCaCertificate(*cert, notes);
  errorCode_ = -1;
  logCode(7, 4723, "Aggiunta alla lista dei certificati in corso");
  if (!read) {
    noteCaRefusal(std::string(path ? path : "(no file)") + ": cannot be read", notes);
  } else {
    // readCaCertificate has overwritten the initial text with a shorter one, so the wording that
    // mentions both encodings is put back.
    if (!wellFormed) why = "not an X.509 certificate (DER or PEM)";
    noteCaRefusal(std::string(path) + (wellFormed ? ", " : ": ") + why, notes);
  }
  return fail(storecode::kCaNotAdded);
}

// Inserts straight into the live table, unlike commitCertificates, which works on a copy: with a
// single certificate there is no half-finished list to avoid.
uint8_t CertificateStore::addCaCertificate(const Certificate& cert, std::vector<std::string>* notes) {
  errorCode_ = -1;
  logCode(7, 4723, "Aggiunta alla lista dei certificati in corso");
  if (!cert.isKeyEncodingMinimal())
    logCode(4, storecode::kNonBerEncoding, "%s", messageText(storecode::kNonBerEncoding));
  StoreTables& t = storeTables();
  size_t count = 0;
  {
    MutexGuard guard(t.caListLock);
    bool added = false;
    if (!caTableInsert(t.caList, cert, &added)) {
      if (notes)
        notes->push_back("more CA subjects than the list holds (" + std::to_string(StoreTables::kMaxCaEntries) + ")");
      return fail(storecode::kCaNotAdded);
    }
    // Raised under the same lock as the insertion, so a reader holding the lock cannot see the
    // changed list with the old generation.
    ++t.caGeneration;
    // Copied while locked, so the closing log line can be written after the lock is released.
    count = t.caList.size();
    // added is set when the certificate opened a new entry, which then stands last; no subject
    // line is logged when it is not set.
    if (added) logCode(5, storecode::kSubjectLine, "%s", t.caList.back().subject.c_str());
  }
  logCode(7, 4695, "Aggiunta alla lista dei certificati completata");
  logCode(5, storecode::kCaCount, "Certificati di CA presenti nella lista: %d",
          static_cast<int>(count));
  return 255;
}

namespace {

// Why a file of certificates could not be read: the system's reason for
// opening it (no such file, permission denied), or that it is not a
// regular file.
std::string unreadableReason(const char* path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  // The error is saved before close(), which may change errno. A directory opens without error for
  // reading, so it is given EISDIR by hand to get the system's usual text.
  const int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  const bool regular = e == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (e) return std::strerror(e);
  return regular ? "it could not be read whole" : "not a regular file";
}

// Why a well-formed X.509 certificate (OpenSSL reads the whole element)
// that the verifier's decoder refused is not taken: its subject and its
// key's algorithm. Null when the element is no certificate at all.
std::optional<std::string> notTakenReason(const uint8_t* der, uint32_t n) {
  // d2i_X509 advances the pointer it is given, so a copy is passed and der stays available for the
  // length test.
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(n)), X509_free);
  // Bytes left over after the certificate also count as "no certificate": the element must be used
  // up exactly.
  if (!x || p != der + n) return std::nullopt;
  std::string subject = "(subject not read)";
  unsigned char* nameDer = nullptr;
  // With nameDer null, OpenSSL allocates the encoding itself, and it must be released with
  // OPENSSL_free. The Buffer and Name that work on it go out of scope before that; only the text
  // is kept.
  const int nameLength = i2d_X509_NAME(X509_get_subject_name(x.get()), &nameDer);
  if (nameLength > 0) {
    Buffer b;
    b.attach(nameDer, static_cast<uint32_t>(nameLength));
    Name name;
    if (name.decode(&b)) subject = storeNameText(&name);
  }
  OPENSSL_free(nameDer);
  const ASN1_OBJECT* algorithm = nullptr;
  // The algorithm returned here belongs to the certificate and must not be freed; it is valid as
  // long as x lives.
  X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&algorithm), nullptr, nullptr, nullptr,
                         X509_get_X509_PUBKEY(x.get()));
  char oid[80] = "?";
  // The last argument asks for the dotted number even when OpenSSL knows a name, so the message
  // can show both.
  if (algorithm) OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
  const int nid = algorithm ? OBJ_obj2nid(algorithm) : NID_undef;
  std::string cause;
  // An RSA key rules out the algorithm as the cause, so the encoding is blamed instead.
  if (nid == NID_rsaEncryption)
    cause = "its encoding is not one the verifier reads";
  else
    cause = std::string("its public key is ") + (nid != NID_undef ? OBJ_nid2sn(nid) : "of another kind") + " (" +
            oid + "), the verifier takes RSA keys only";
  return subject + ": not taken: " + cause;
}

}  // namespace

// On success *why is left alone and *wellFormed is false, so callers must test the returned
// pointer first. Only with a null result does *wellFormed separate a genuine certificate the
// decoder refuses from bytes that are no certificate.
std::unique_ptr<Certificate> CertificateStore::readCaCertificate(const uint8_t* der, uint32_t n, std::string* why,
                                                                bool* wellFormed) {
  *wellFormed = false;
  Buffer one;
  one.attach(der, n);
  if (std::unique_ptr<Certificate> cert = certfacts::decodeWholeCertificate(&one)) return cert;
  const std::optional<std::string> reason = notTakenReason(der, n);
  *wellFormed = reason.has_value();
  *why = reason ? *reason : "not an X.509 certificate";
  return nullptr;
}

void CertificateStore::noteCaRefusal(const std::string& line, std::vector<std::string>* notes) {
  logCode(4, storecode::kCaNotAdded, "%s", line.c_str());
  if (notes) notes->push_back(line);
}

// Reached before anything is committed, so the current list stays as it was. A refused replacement
// reports two codes, the general one and then the one for a list not initialised; a refused
// addition reports just the first.
uint8_t CertificateStore::refuseList(const std::string& line, bool replace, std::vector<std::string>* notes) {
  noteCaRefusal(line, notes);
  fail(storecode::kCaNotAdded);
  return replace ? fail(storecode::kCaListNotInitialised) : uint8_t{0};
}

uint8_t CertificateStore::commitList(const std::vector<std::unique_ptr<Certificate>>& certs, bool replace,
                                     std::vector<std::string>* notes) {
  // Keeps a replacement from emptying the list: an empty file, or one holding only certificates
  // with unsupported keys, ends here.
  if (certs.empty()) return refuseList("no certificate of the list is taken", replace, notes);
  if (commitCertificates(certs, replace) == 255) return 255;
  noteCaRefusal("more CA subjects than the list holds (" + std::to_string(StoreTables::kMaxCaEntries) + ")", notes);
  return 0;
}

uint8_t CertificateStore::loadDerCertificates(const char* path, bool replace, std::vector<std::string>* notes) {
  errorCode_ = -1;
  if (replace)
    logCode(7, 4678, "Inizializzazione lista dei certificati");
  else
    logCode(7, 4723, "Aggiunta alla lista dei certificati in corso");
  Buffer b;
  // Both this and an unreadable file report the "not initialised" code, even when certificates
  // were only to be added.
  if (!path) return fail(storecode::kCaListNotInitialised);
  if (!b.loadFile(path)) {
    noteCaRefusal("cannot be read: " + unreadableReason(path), notes);
    return fail(storecode::kCaListNotInitialised);
  }
  // Each element in turn: one the decoder takes goes in; a well-formed
  // certificate it does not take (a DSA or EC key) is named and left out;
  // anything else (no DER element, no certificate) refuses the whole list,
  // naming where it stands.
  std::vector<std::unique_ptr<Certificate>> certs;
  for (size_t index = 1; !b.atEnd(); ++index) {
    const uint32_t start = b.getPosition();
    const std::string where = "certificate " + std::to_string(index) + " (byte " + std::to_string(start) + ")";
    uint8_t tag = 0;
    uint32_t length = 0;
    if (!b.readHeader(&tag, &length))
      return refuseList(where + ": no DER element (cut short or corrupt)", replace, notes);
    // readHeader leaves the position after the header, so adding the content length gives the
    // element's end. With a 4-byte header and 1000 content bytes, the first element runs from 0 to
    // 1004 and the next is named "certificate 2 (byte 1004)".
    const uint32_t end = b.getPosition() + length;
    b.setPosition(end);
    std::string why;
    bool wellFormed = false;
    // The range starts at the header, not the content, because the decoder expects the complete
    // element. It is read through a separate Buffer, so the position in b already points at the
    // next one.
    if (std::unique_ptr<Certificate> cert = readCaCertificate(b.getData() + start, end - start, &why, &wellFormed)) {
      certs.push_back(std::move(cert));
      continue;
    }
    // Certificates collected so far are dropped along with the vector; none has reached the table.
    if (!wellFormed) return refuseList(where + ": " + why, replace, notes);
    noteCaRefusal(where + ", " + why, notes);
  }
  return commitList(certs, replace, notes);
}

// All or nothing: the new table is built on the side and swapped in once every certificate has
// been inserted. A refusal returns before the swap, leaving the list and its generation unchanged.
// The lock is held from the copy to the swap, so an insertion made by another thread cannot be
// lost in between.
uint8_t CertificateStore::commitCertificates(const std::vector<std::unique_ptr<Certificate>>& certs,
                                             bool replace) {
  for (const auto& cert : certs)
    if (!cert->isKeyEncodingMinimal())
      logCode(4, storecode::kNonBerEncoding, "%s", messageText(storecode::kNonBerEncoding));
  StoreTables& t = storeTables();
  size_t count = 0;
  {
    MutexGuard guard(t.caListLock);
    CaTable side;
    // A replacement starts from an empty table; an addition starts from clones, so inserting does
    // not touch the live entries.
    if (!replace) {
      side.reserve(t.caList.size());
      for (const CaListEntry& e : t.caList) side.push_back(e.clone());
    }
    std::vector<std::string> newSubjects;
    for (const auto& cert : certs) {
      bool added = false;
      if (!caTableInsert(side, *cert, &added)) return fail(storecode::kCaNotAdded);
      // Held back until after the swap, since a later certificate may still be refused and then
      // none of these subjects is in the list.
      if (added) newSubjects.push_back(side.back().subject);
    }
    t.caList.swap(side);
    // A successful replacement also clears the recorded path and cause of a list that was not
    // read; an addition leaves them standing.
    if (replace) {
      t.caListUnreadPath.clear();
      t.caListUnreadCause.clear();
    }
    ++t.caGeneration;
    count = t.caList.size();
    for (const std::string& s : newSubjects) logCode(5, storecode::kSubjectLine, "%s", s.c_str());
  }
  if (replace)
    logCode(7, 4681, "Inizializzazione lista dei certificati completata");
  else
    logCode(7, 4695, "Aggiunta alla lista dei certificati completata");
  logCode(5, storecode::kCaCount, "Certificati di CA presenti nella lista: %d",
          static_cast<int>(count));
  return 255;
}

uint8_t CertificateStore::initCaListFromDer(const char* path, std::vector<std::string>* notes) {
  return loadDerCertificates(path, true, notes);
}

uint8_t CertificateStore::addCaListFromDer(const char* path, std::vector<std::string>* notes) {
  return loadDerCertificates(path, false, notes);
}

// Finds the entries whose subject matches the certificate's issuer name, then requires one of
// their certificates to verify the signature. A name match alone is not enough, and 0 covers
// undecodable input as well as an unknown issuer. Neither validity dates nor the authority key
// identifier are looked at.
uint8_t CertificateStore::isIssuerKnown(const uint8_t* der, uint32_t n) {
  if (!der || n == 0) return 0;
  Buffer b;
  b.attach(der, n);
  std::unique_ptr<Certificate> cert = certfacts::decodeWholeCertificate(&b);
  if (!cert) return 0;
  const Name* issuer = cert->getTBSCertificateRef()->getIssuerRef();
  if (!issuer) return 0;
  const std::string key = nameMatchKey(issuer);
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  for (const CaListEntry& e : t.caList) {
    // The search goes on after a matching entry whose certificates do not verify, because more
    // than one entry may have the same key.
    if (e.subjectKey != key) continue;
    for (int32_t i = 0; i < e.certificates->getCount(); ++i)
      if (verifiesWith(cert.get(), *e.certificates->getRef(i))) return 255;
  }
  return 0;
}

// Gives the first match only, or -1 for a null name or no match. That -1 can be passed on as an
// entry: the methods below range-check it and answer with their own empty result.
int32_t CertificateStore::findCaEntry(const Name* name) {
  const std::vector<int32_t> all = findCaEntries(name);
  return all.empty() ? -1 : all.front();
}

// Indexes come back in list order and describe the list at the time of the call. The lock is
// released on return, and a replacement in between may put another subject at the same index.
std::vector<int32_t> CertificateStore::findCaEntries(const Name* name) {
  std::vector<int32_t> out;
  if (!name) return out;
  const std::string key = nameMatchKey(name);
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  for (size_t i = 0; i < t.caList.size(); ++i)
    if (t.caList[i].subjectKey == key) out.push_back(static_cast<int32_t>(i));
  return out;
}

int32_t CertificateStore::getCaCount() {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  return static_cast<int32_t>(t.caList.size());
}

int32_t CertificateStore::getCaCertificateCount(int32_t entry) {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  // The sign is tested before the cast, which would otherwise turn -1 into a huge unsigned value.
  if (entry < 0 || static_cast<size_t>(entry) >= t.caList.size()) return 0;
  return t.caList[static_cast<size_t>(entry)].certificates->getCount();
}

Certificate* CertificateStore::getCaCertificate(int32_t entry, int32_t i) {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  if (entry < 0 || static_cast<size_t>(entry) >= t.caList.size()) return nullptr;
  return t.caList[static_cast<size_t>(entry)].certificates->get(i);
}

char* CertificateStore::getCaSubjectText(int32_t entry) {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  if (entry < 0 || static_cast<size_t>(entry) >= t.caList.size()) return nullptr;
  const std::string& s = t.caList[static_cast<size_t>(entry)].subject;
  // The caller owns this copy and releases it with delete[]. It is made under the lock, with one
  // extra byte for the terminator, so later changes to the list do not affect it.
  char* out = new char[s.size() + 1];
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Shared search behind the certificate and CRL lookups, which differ only in the verifies
// callback. The result is a position within the entry, not in the list, and -1 stands for a bad
// entry as well as for no match. The callback runs with caListLock held.
int32_t CertificateStore::findIssuerIndex(int32_t entry, const AuthorityKeyIdentifier* aki,
                                          const std::function<bool(const Certificate&)>& verifies) {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  if (entry < 0 || static_cast<size_t>(entry) >= t.caList.size()) return -1;
  const Certificates& list = *t.caList[static_cast<size_t>(entry)].certificates;
  for (int32_t i = 0; i < list.getCount(); ++i) {
    const Certificate& c = *list.getRef(i);
    // The identifier test comes first because it is cheap and spares a signature check on the
    // device for candidates it rules out.
    if (akiAllows(aki, c) && verifies(c)) return i;
  }
  return -1;
}

int32_t CertificateStore::findIssuerCertificate(Certificate* cert, int32_t entry,
                                                const AuthorityKeyIdentifier* aki) {
  if (!cert) return -1;
  // Capturing by reference is sound because findIssuerIndex uses the callback only during this
  // call and does not keep it.
  return findIssuerIndex(entry, aki, [&](const Certificate& c) { return verifiesWith(cert, c); });
}

// As for certificates, the first candidate that passes both the identifier and the signature test
// wins, so the order within the entry decides between several that would do.
int32_t CertificateStore::findCrlIssuerCertificate(CertificateList* crl, int32_t entry,
                                                   const AuthorityKeyIdentifier* aki) {
  if (!crl) return -1;
  return findIssuerIndex(entry, aki, [&](const Certificate& c) { return crlVerifiesWith(crl, c); });
}
