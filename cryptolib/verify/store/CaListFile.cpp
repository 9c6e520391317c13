// The file "caCertsList": SET OF SEQUENCE { uri OCTET STRING or NULL,
// subject OCTET STRING, SEQUENCE OF Certificate }, entries in table order.
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateStore.h"
#include "Name.h"
#include "NameMatch.h"
#include "StoreCodes.h"
#include "StoreFiles.h"
#include "StoreLocks.h"
#include "StoreTables.h"
#include "TBSCertificate.h"

namespace {

// One entry, whole and consistent with what the store would have written:
// at least one certificate, all of one subject, the text of that subject.
bool readEntry(Buffer* b, CaListEntry* e) {
  uint32_t length = 0;
  if (!b->readSequenceHeader(&length)) return false;
  // Taken right after the header is read, so it marks where this entry's content must stop; the
  // certificates have to end exactly there.
  const uint32_t end = b->getPosition() + length;
  char* uri = nullptr;
  char* subject = nullptr;
  // A null uri is accepted, a null subject is not. Both pointers start as null, so the deletes
  // below also hold when the first read fails and the second never runs.
  bool ok = b->readOctetStringText(&uri) && b->readOctetStringText(&subject) && subject;
  if (ok) {
    if (uri) e->uri = std::string(uri);
    e->subject = subject;
  }
  delete[] uri;
  delete[] subject;
  if (!ok) return false;
  e->certificates = std::make_unique<Certificates>();
  if (!e->certificates->decode(b) || b->getPosition() != end) return false;
  const int32_t n = e->certificates->getCount();
  if (n == 0) return false;
  const Name* first = e->certificates->getRef(0)->getTBSCertificateRef()
                          ? e->certificates->getRef(0)->getTBSCertificateRef()->getSubjectRef()
                          : nullptr;
  // The stored text must equal the one derived from the first certificate, so an entry can't be
  // listed under a subject its certificates don't carry.
  if (!first || storeNameText(first) != e->subject) return false;
  for (int32_t i = 1; i < n; ++i) {
    const TBSCertificate* tbs = e->certificates->getRef(i)->getTBSCertificateRef();
    if (!tbs || !tbs->getSubjectRef() || !namesMatch(tbs->getSubjectRef(), first)) return false;
  }
  // The name is cloned because first points into the certificates; the entry keeps a copy of its
  // own.
  e->subjectName.reset(first->clone());
  e->subjectKey = nameMatchKey(first);
  return true;
}

// The set must fill the buffer exactly: with a 4-byte header and a length of 100, the buffer must
// hold 104 bytes. On false the table may already hold the entries read so far, so the caller must
// discard it.
bool readTable(Buffer* b, CaTable* table) {
  b->setPosition(0);
  uint32_t length = 0;
  if (!b->readSetHeader(&length) || b->getPosition() + length != b->getLength()) return false;
  while (!b->atEnd()) {
    // Tested before each read, so a file with exactly the maximum number of entries loads and one
    // more entry refuses the whole file.
    if (table->size() >= StoreTables::kMaxCaEntries) return false;
    CaListEntry e;
    if (!readEntry(b, &e)) return false;
    table->push_back(std::move(e));
  }
  return true;
}

uint32_t entryContentSize(Buffer* b, const CaListEntry& e) {
  return b->sizeOfOctetStringText(e.uri ? e.uri->c_str() : nullptr) +
         b->sizeOfOctetStringText(e.subject.c_str()) + e.certificates->getEncodedSize(b);
}

}  // namespace

// Reads and checks the file into a side table without holding the list lock, then swaps it in. A
// failed load records its path and cause and leaves the current list as it was.
uint8_t CertificateStore::loadCaList(const char* path) {
  errorCode_ = -1;
  logCode(6, 4643, "Caricamento lista dei certificati di CA in corso");
  Buffer b;
  CaTable side;
  std::string why;
  bool read = readStoreFile(path, true, &b, &why) == StoreFileRead::kLoaded;
  if (read && !readTable(&b, &side)) why = "not a CA list of this verifier (cut short or another form)";
  StoreTables& t = storeTables();
  if (!read || !why.empty()) {
    {
      MutexGuard guard(t.caListLock);
      t.caListUnreadPath = path ? path : "";
      t.caListUnreadCause = why;
    }
    return fail(storecode::kCaListUnreadable);
  }
  size_t count = 0;
  {
    MutexGuard guard(t.caListLock);
    t.caListUnreadPath.clear();
    t.caListUnreadCause.clear();
    // The swap and the generation step share one lock hold, so a reader under the lock sees both
    // change together. The old entries, now in side, are freed on return, after the lock is
    // released.
    t.caList.swap(side);
    ++t.caGeneration;
    count = t.caList.size();
  }
  logCode(6, 4654, "Caricamento lista dei certificati di CA completato");
  logCode(6, storecode::kCaCount, "Certificati di CA presenti nella lista: %d",
          static_cast<int>(count));
  return 255;
}

// Sizes are summed first because the set header precedes the entries. Both passes run under one
// lock hold, as a list changed between them would no longer match the total written.
void CertificateStore::encodeCaList(Buffer* b) {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  uint32_t total = 0;
  for (const CaListEntry& e : t.caList) total += b->sizeOfSequence(entryContentSize(b, e));
  b->reserve(b->getLength() + b->sizeOfSet(total));
  b->writeSetHeader(total);
  for (const CaListEntry& e : t.caList) {
    b->writeSequenceHeader(entryContentSize(b, e));
    b->writeOctetStringText(e.uri ? e.uri->c_str() : nullptr);
    b->writeOctetStringText(e.subject.c_str());
    e.certificates->encode(b);
  }
}

std::optional<CertificateStore::UnreadCaList> CertificateStore::caListNotRead() {
  StoreTables& t = storeTables();
  MutexGuard guard(t.caListLock);
  // The path doubles as the flag: a successful load clears it, which withdraws an earlier failure.
  if (t.caListUnreadPath.empty()) return std::nullopt;
  return UnreadCaList{t.caListUnreadPath, t.caListUnreadCause};
}

uint8_t CertificateStore::saveCaList(const char* path) {
  errorCode_ = -1;
  logCode(7, 4688, "Inizio copia su disco della lista dei CAcert");
  Buffer b;
  encodeCaList(&b);
  // The list lock was released when encodeCaList returned, so the disk write works from the
  // encoded copy and doesn't hold up users of the list.
  if (!writeStoreFile(path, b, storeTables().caFileLock)) {
    const int e = errno;  // the cause outlives the logging
    fail(storecode::kCaListNotSaved);
    errno = e;
    return 0;
  }
  logCode(7, 4689, "Fine copia su disco della lista dei CAcert");
  return 255;
}
