/*
 * Holds one extension as an OID, a critical byte and raw value bytes, and moves it to and from DER
 * through a Buffer. Encoding takes two passes: contentSize totals the fields, then encode writes a
 * header with that total and the same fields under the same conditions, so the two must change
 * together. decode points extnId_ at a static OID for the CRL entry extensions and at a heap copy
 * for others; sharedExtnId_ records which, and dropExtnId frees the OID by that flag. getName
 * finds a readable name through prefix tables, and the Extensions methods at the end forward to
 * one list item.
 */
#include "Extension.h"

#include <cstdio>
#include <cstring>

#include "Buffer.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"

namespace {

// The CRL entry extensions (reasonCode, holdInstructionCode,
// invalidityDate, certificateIssuer), built once and never changed.
const ObjectIdentifier* sharedEntryExtensionId(const ObjectIdentifier& oid) {
  // A function-local static is built on the first call and kept until program exit, so an
  // Extension may store a pointer into it. Such a pointer must not be deleted, and the caller has
  // to record that it is shared.
  static const ObjectIdentifier kIds[] = {ObjectIdentifier("2.5.29.21"),
                                          ObjectIdentifier("2.5.29.23"),
                                          ObjectIdentifier("2.5.29.24"),
                                          ObjectIdentifier("2.5.29.29")};
  for (const ObjectIdentifier& id : kIds)
    if (id.equals(oid)) return &id;
  return nullptr;
}

}  // namespace

Extension::~Extension() {
  dropExtnId();
  delete[] extnValue_;
}

// Frees the OID only when this object owns it; deleting a shared one would hit an element of the
// static array. Pointer and flag are reset together, so whatever is assigned next counts as owned
// unless the flag is set again.
void Extension::dropExtnId() {
  if (!sharedExtnId_) delete extnId_;
  extnId_ = nullptr;
  sharedExtnId_ = false;
}

Extension* Extension::clone() const {
  auto* c = new Extension();
  // A shared OID is passed on by pointer and an owned one is cloned. The flag copied next must
  // match this choice, or the clone's destructor would free the static OID or leak its own.
  if (extnId_) c->extnId_ = sharedExtnId_ ? extnId_ : extnId_->clone();
  c->sharedExtnId_ = sharedExtnId_;
  c->critical_ = critical_;
  c->extnValue_ = foundation::copyBytes(extnValue_, length_);
  c->length_ = length_;
  return c;
}

void Extension::setExtnId(const ObjectIdentifier* oid) {
  // Cloned before the old OID is dropped, because oid may be this object's own, as handed out by
  // getExtnIdRef.
  ObjectIdentifier* fresh = oid ? oid->clone() : nullptr;
  dropExtnId();
  extnId_ = fresh;
}

void Extension::setExtnId(const char* dotted) {
  dropExtnId();
  extnId_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* Extension::getExtnId() const { return extnId_ ? extnId_->toString() : nullptr; }

uint8_t Extension::isExtnId(const char* dotted) const {
  return extnId_ && dotted ? extnId_->equalsText(dotted) : 0;
}

uint8_t Extension::equals(const ObjectIdentifier* oid) const {
  return extnId_ && oid ? extnId_->equals(oid) : 0;
}

void Extension::setExtnValue(const uint8_t* bytes, uint32_t n) {
  // Copied before the delete, so bytes may point into the present value, for example from
  // getExtnValueRef.
  uint8_t* fresh = foundation::copyBytes(bytes, n);
  delete[] extnValue_;
  extnValue_ = fresh;
  length_ = fresh ? n : 0;
}

uint8_t* Extension::getExtnValue() const { return foundation::copyBytes(extnValue_, length_); }

uint32_t Extension::contentSize(Buffer* b) const {
  uint32_t n = extnId_ ? b->sizeOfObjectIdentifier(extnId_) : 0;
  if (critical_) n += b->sizeOfBoolean();
  n += extnValue_ ? b->sizeOfOctetString(extnValue_, length_) : b->sizeOfNull();
  return n;
}

uint32_t Extension::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void Extension::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (extnId_) b->writeObjectIdentifier(extnId_);
  if (critical_) b->writeBoolean(critical_);
  if (extnValue_)
    b->writeOctetString(extnValue_, length_);
  else
    b->writeNull();
}

bool Extension::decode(Buffer* b) {
  uint32_t length = 0;
  if (!b->readSequenceHeader(&length)) return false;
  const uint32_t end = b->getPosition() + length;
  ObjectIdentifier id;
  // The OID is read into a local, so a failure up to here leaves the old contents in place. After
  // this point they are replaced step by step, and a failure leaves a mixture.
  if (!b->readObjectIdentifier(&id) || id.hasError()) return false;
  dropExtnId();
  extnId_ = sharedEntryExtensionId(id);
  // Must come before the fallback allocates: after it extnId_ is non-null either way, and an owned
  // OID would be marked as shared and leak.
  sharedExtnId_ = extnId_ != nullptr;
  if (!extnId_) extnId_ = new ObjectIdentifier(id);
  delete[] extnValue_;
  // Nulled before the early returns below, so the destructor cannot free the old value a second
  // time.
  extnValue_ = nullptr;
  length_ = 0;
  uint8_t tag = 0;
  uint32_t n = 0;
  if (!b->peekHeader(&tag, &n)) return false;
  critical_ = 0;
  // Tag 1 is BOOLEAN. The field is optional, so with another tag critical_ stays 0 and the same
  // element is read as the value.
  if (tag == 1 && !b->readBoolean(&critical_)) return false;
  if (!b->readOctetString(&extnValue_, &length_)) return false;
  return b->getPosition() == end;
}

namespace {

// Pairs the last arc of an OID with its name; the NameTable that points here supplies the leading
// arcs.
struct NameEntry {
  uint32_t arc;
  const char* name;
};

constexpr NameEntry kPkixExtensions[] = {{1, "authorityInfoAccess"},
                                         {2, "biometricInfo"},
                                         {3, "qcStatements"},
                                         {11, "subjectInfoAccess"}};
constexpr NameEntry kOcspExtensions[] = {
    {5, "ocspNoCheck"}, {6, "ocspArchiveCutoff"}, {7, "ocspServiceLocator"}};
constexpr NameEntry kX509Extensions[] = {{9, "subjectDirectoryAttributes"},
                                         {14, "subjectKeyIdentifier"},
                                         {15, "keyUsage"},
                                         {16, "privateKeyUsagePeriod"},
                                         {17, "subjectAltName"},
                                         {18, "issuerAltName"},
                                         {19, "basicConstraints"},
                                         {20, "cRLNumber"},
                                         {21, "reasonCode"},
                                         {23, "instructionCode"},
                                         {24, "invalidityDate"},
                                         {27, "deltaCRLIndicator"},
                                         {28, "issuingDistributionPoint"},
                                         {29, "certificateIssuer"},
                                         {30, "nameConstraints"},
                                         {31, "cRLDistributionPoints"},
                                         {32, "certificatePolicies"},
                                         {33, "policyMappings"},
                                         {35, "authorityKeyIdentifier"},
                                         {36, "policyConstraints"},
                                         {37, "extKeyUsage"},
                                         {60, "expiredCertsOnCRL"}};
constexpr NameEntry kNetscapeExtensions[] = {
    {1, "netscapeCertificateType"}, {2, "netscapeBaseURL"},        {3, "netscapeRevocationURL"},
    {4, "netscapeCARevocationURL"}, {7, "netscapeCertRenewalURL"}, {8, "netscapeCAPolicyURL"},
    {12, "netscapeSSLServerName"},  {13, "netscapeComment"}};

// prefixArcs must equal the number of arcs in prefix, because getName uses it both for the
// expected depth and as the index of the deciding arc.
struct NameTable {
  const char* prefix;
  int prefixArcs;
  const NameEntry* entries;
  size_t count;
};

template <size_t N>
constexpr NameTable table(const char* prefix, int arcs, const NameEntry (&e)[N]) {
  // N is deduced from the array, so count follows when entries are added.
  return {prefix, arcs, e, N};
}

constexpr NameTable kNameTables[] = {
    table("1.3.6.1.5.5.7.1", 8, kPkixExtensions),
    table("1.3.6.1.5.5.7.48.1", 9, kOcspExtensions),
    table("2.5.29", 3, kX509Extensions),
    table("2.16.840.1.113730.1", 6, kNetscapeExtensions),
};

}  // namespace

char* Extension::getName() const {
  if (!extnId_) return nullptr;
  // A name belongs to the OID of exactly one arc below its prefix; the
  // prefix itself and OIDs further below it are shown as dotted text.
  for (const NameTable& t : kNameTables) {
    if (extnId_->getArcCount() != t.prefixArcs + 1 || !extnId_->hasPrefixText(t.prefix) ||
        !extnId_->arcFits(t.prefixArcs))
      continue;
    const uint32_t arc = extnId_->getArc(t.prefixArcs);
    for (size_t i = 0; i < t.count; ++i)
      if (t.entries[i].arc == arc) return foundation::copyText(t.entries[i].name);
  }
  // Also reached when a prefix matches but the arc is not listed, as with 2.5.29.22.
  return extnId_->toString();
}

// The 0 for a missing item looks the same as the 0 for a different OID, so a caller that needs the
// difference must check the index first.
uint8_t Extensions::isExtnId(int32_t i, const char* dotted) const {
  const Extension* e = getRef(i);
  return e ? e->isExtnId(dotted) : 0;
}

uint8_t Extensions::equalsExtnId(int32_t i, const ObjectIdentifier* oid) const {
  const Extension* e = getRef(i);
  return e ? e->equals(oid) : 0;
}

char* Extensions::getExtnId(int32_t i) const {
  const Extension* e = getRef(i);
  return e ? e->getExtnId() : nullptr;
}
