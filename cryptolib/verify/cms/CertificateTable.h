// The certificates an envelope carries, decoded once so that signers are
// found by issuer and serial number or by subject key identifier, and so
// that each certificate is rendered into the result document
// (CertificateRendering.h).
//
// Each entry keeps the certificate's whole DER bytes exactly as received:
// hashes over the certificate (ESS certHash) and its PEM rendering use
// them, never a re-encoding. Names are kept in their UTF-8 form
// (Name::convertToUtf8) so that they compare attribute by attribute.
//
// Bounded: at most kMaxEntries certificates; registering one more is
// refused (the caller fails the envelope).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AttributeList;
class AuthorityInfoAccessSyntax;
class AuthorityKeyIdentifier;
class CRLDistributionPoints;
class Certificate;
class CertificatePolicies;
class ExtKeyUsageSyntax;
class GeneralNames;
class IssuerSerial;
class Logger;
class Name;
class QCStatements;
class Validity;

namespace verify {

struct CertificateEntry {
  CertificateEntry();
  ~CertificateEntry();
  CertificateEntry(CertificateEntry&&) noexcept;
  CertificateEntry& operator=(CertificateEntry&&) noexcept;
  // A deep copy (the time-stamp and CMS checks keep their own).
  CertificateEntry copy() const;

  std::string serial;  // hexadecimal (TBSCertificate::getSerialNumberText(16))
  std::unique_ptr<Name> issuer;
  std::unique_ptr<Name> subject;
  // keyUsage bits as carried (first byte: 0x80 digitalSignature, 0x40
  // nonRepudiation, ...); empty without the extension.
  std::vector<uint8_t> keyUsage;
  std::vector<uint8_t> subjectKeyIdentifier;  // empty without the extension
  std::unique_ptr<Validity> validity;
  std::unique_ptr<GeneralNames> issuerAltName;
  std::unique_ptr<AuthorityKeyIdentifier> authorityKeyIdentifier;
  std::unique_ptr<CRLDistributionPoints> crlDistributionPoints;
  std::unique_ptr<AuthorityInfoAccessSyntax> authorityInfoAccess;
  std::unique_ptr<CertificatePolicies> policies;
  std::unique_ptr<QCStatements> qcStatements;
  std::unique_ptr<AttributeList> directoryAttributes;
  std::unique_ptr<ExtKeyUsageSyntax> extKeyUsage;
  // Extensions present but not decodable (their OIDs, for the log).
  std::vector<std::string> undecodedExtensions;
  // Some extension appears twice (the fields above hold the first
  // instance; the path check refuses such a certificate).
  bool duplicateExtensions = false;
  // Whether the subject key was encoded with non-minimal integers.
  bool keyEncodingNotMinimal = false;
  std::unique_ptr<Certificate> certificate;
  std::vector<uint8_t> der;  // the whole certificate as received

  // True when the first key-usage byte holds every bit of mask; false
  // without the extension.
  bool hasKeyUsage(uint8_t mask) const;
  // Whether an ESS IssuerSerial names this certificate: the same serial
  // number, and its first directory name equal to the issuer.
  bool namedBy(const IssuerSerial& issuerSerial) const;
};

class CertificateTable {
 public:
  static constexpr size_t kMaxEntries = 1024;

  // Code of a certificate whose key has non-minimal integers (logged at
  // level 4; the certificate is still registered).
  static constexpr uint32_t kNonMinimalKeyCode = 5222;

  CertificateTable() = default;
  explicit CertificateTable(Logger* logger) : logger_(logger) {}  // borrowed

  // Decodes one DER certificate (exactly n bytes) and appends its entry.
  // False (nothing added) when it does not decode as X.509, or the table
  // is full.
  bool registerCertificate(const uint8_t* der, uint32_t n);
  // Registers each X.509 certificate of a CertificateSet (or PKCS#7
  // ExtendedCertificatesAndCertificates) content: the bytes inside the
  // [0] or SET header. Other choices (extended and attribute
  // certificates, other formats) are skipped. A set may carry more
  // certificates than its signers need (RFC 5652 §5.1): a certificate
  // that is X.509 but that this verifier cannot use (a key of another
  // algorithm) is left out of the entries; only its issuer, serial and key
  // identifier are kept, so that a signer it would name is told apart
  // (kUnusable). False when the content does not split into whole
  // elements, a certificate is no X.509 at all, or there are more than
  // kMaxEntries; the entries registered before stay.
  bool registerCertificateSet(const uint8_t* content, uint32_t n);

  // What a lookup gives for a signer that a left-out certificate names
  // (alone or beside an entry): its certificate cannot be used.
  static constexpr int kUnusable = -2;

  // Of a certificate left out: what a signer may name it by, its subject,
  // and the name of its key's algorithm when that is why it was left out
  // (empty for an RSA key this library could not read).
  struct LeftOut {
    LeftOut();
    ~LeftOut();
    LeftOut(LeftOut&&) noexcept;
    LeftOut& operator=(LeftOut&&) noexcept;
    std::string serial;
    std::unique_ptr<Name> issuer;
    std::unique_ptr<Name> subject;
    std::vector<uint8_t> keyIdentifier;
    std::string keyAlgorithm;
  };

  void clear() {
    entries_.clear();
    unusable_.clear();
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const CertificateEntry& at(size_t i) const { return entries_.at(i); }
  // A deep copy of the whole table.
  CertificateTable copy() const;

  // Index of the first entry with this exact serial text and an issuer
  // equal attribute by attribute (the caller's name in UTF-8 form); -1;
  // kUnusable when a left-out certificate has them too. With leftOut, a
  // kUnusable answer sets it to that certificate when no entry has them
  // (null otherwise).
  int findByIssuerSerial(const std::string& serial, const Name* issuer, const LeftOut** leftOut = nullptr) const;
  // Index of the first entry whose subject key identifier is these n
  // bytes; -1 (also for n 0); kUnusable when a left-out certificate has
  // it too, leftOut as above.
  int findByKeyIdentifier(const uint8_t* bytes, uint32_t n, const LeftOut** leftOut = nullptr) const;
  // How many certificates were left out.
  size_t unusableCount() const { return unusable_.size(); }

 private:
  // Keeps the names of an X.509 certificate (openssl's reading) that did
  // not decode here; false when it is no X.509 certificate.
  bool keepUnusable(const uint8_t* der, uint32_t n);

  Logger* logger_ = nullptr;  // borrowed
  std::vector<CertificateEntry> entries_;
  std::vector<LeftOut> unusable_;
};

}  // namespace verify
