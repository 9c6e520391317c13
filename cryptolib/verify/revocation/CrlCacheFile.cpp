// The file "crlCache": SET OF SEQUENCE { url OCTET STRING, issuer OCTET
// STRING or NULL, caIndex INTEGER, caCertIndex INTEGER, TBSCertList as
// received, thisUpdate, nextUpdate, expiredCertsOnCrlSince, sourceTime }
// for every slot holding a CRL, in slot order; an absent time is written
// as 700101000000Z. And the start-of-verification refresh.
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CrlUrl.h"
#include "CrlSerialIndex.h"
#include "GeneralName.h"
#include "StoreCodes.h"
#include "StoreFiles.h"
#include "StoreLocks.h"
#include "StoreTables.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

struct LoadedSlot {
  std::string url;
  std::optional<std::string> issuer;
  uint32_t caIndex = 0, caCertIndex = 0;
  std::unique_ptr<TBSCertList> crl;  // all but the revoked list
  SerialIndex serials;
  std::unique_ptr<TimeValue> times[4];  // thisUpdate, nextUpdate, expiredCerts, sourceTime
};

bool readIndex(Buffer* b, uint32_t* v) {
  int32_t n = 0;
  if (!b->readInteger(&n) || n < 0 || static_cast<size_t>(n) >= StoreTables::kMaxCaEntries)
    return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

bool readSlot(Buffer* b, const std::shared_ptr<const CrlBytes>& file, LoadedSlot* s) {
  uint32_t length = 0;
  if (!b->readSequenceHeader(&length)) return false;
  const uint32_t end = b->getPosition() + length;
  char* url = nullptr;
  char* issuer = nullptr;
  const bool texts = b->readOctetStringText(&url) && url && *url && b->readOctetStringText(&issuer);
  if (texts) {
    s->url = url;
    if (issuer) s->issuer = std::string(issuer);
  }
  delete[] url;
  delete[] issuer;
  if (!texts || !readIndex(b, &s->caIndex) || !readIndex(b, &s->caCertIndex)) return false;
  // The body is taken as it stands: its revoked list is walked, not
  // decoded.
  const uint32_t bodyStart = b->getPosition();
  uint32_t bodyLength = 0;
  if (!b->readSequenceHeader(&bodyLength) || bodyLength > end - b->getPosition()) return false;
  const uint32_t bodyEnd = b->getPosition() + bodyLength;
  if (!takeCrlBody(CrlBytes::part(file, bodyStart, bodyEnd - bodyStart), &s->serials, &s->crl))
    return false;
  b->setPosition(bodyEnd);
  for (auto& t : s->times) {
    t = std::make_unique<TimeValue>();
    if (!t->decode(b)) return false;
    if (t->getSeconds() == 0) t.reset();  // 700101000000Z: absent
  }
  return s->times[0] && b->getPosition() == end;
}

// The file's bytes, mapped: the slots' bodies stay in them.
bool readCache(const std::shared_ptr<const CrlBytes>& file, std::vector<LoadedSlot>* out) {
  if (!file) return false;
  Buffer whole;
  whole.attach(file->data(), file->size());
  Buffer* b = &whole;
  b->setPosition(0);
  uint32_t length = 0;
  if (!b->readSetHeader(&length) || b->getPosition() + length != b->getLength()) return false;
  while (!b->atEnd()) {
    if (out->size() >= StoreTables::kMaxCrlSlots) return false;
    LoadedSlot s;
    if (!readSlot(b, file, &s)) return false;
    for (const LoadedSlot& other : *out)
      if (crlurl::sameCrlUrl(other.url, s.url)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

}  // namespace

uint8_t CertificateStore::loadCrlCache(const char* path) {
  errorCode_ = -1;
  logCode(7, 4644, "Caricamento cache delle CRL in corso");
  // Copied to a scratch file and mapped from there, so that the CRLs cost
  // no memory for their size and a change of the file on disk never
  // reaches the mapping.
  const int scratch = openCrlScratchFile();
  uint32_t size = 0;
  const StoreFileRead read = copyStoreFile(path, false, scratch, &size);
  std::shared_ptr<const CrlBytes> file =
      read == StoreFileRead::kLoaded ? CrlBytes::mapFile(scratch, size) : nullptr;
  if (scratch >= 0) ::close(scratch);
  if (read == StoreFileRead::kMissing) return 255;
  std::vector<LoadedSlot> side;
  if (read != StoreFileRead::kLoaded || !readCache(file, &side))
    return fail(storecode::kCrlCacheUnreadable);
  StoreTables& t = storeTables();
  {
    MutexGuard table(t.crlCacheLock);
    for (size_t i = 0; i < StoreTables::kMaxCrlSlots; ++i) {
      if (i >= side.size() && i >= t.crlCount) break;
      CrlSlot& slot = t.crlSlots[i];
      SemaphoreGuard guard(&slot.lock);
      slot.clear();
      if (i >= side.size()) continue;
      LoadedSlot& s = side[i];
      slot.url = s.url;
      t.touchCrlSlot(i);
      slot.issuer = s.issuer;
      slot.caIndex = s.caIndex;
      slot.caCertIndex = s.caCertIndex;
      slot.thisUpdate = std::move(s.times[0]);
      slot.nextUpdate = std::move(s.times[1]);
      slot.expiredCertsOnCrlSince = std::move(s.times[2]);
      slot.sourceTime = std::move(s.times[3]);
      slot.serials = std::move(s.serials);
      slot.crl = std::move(s.crl);
      slot.checkedGeneration = CrlSlot::kUnchecked;
    }
    t.crlCount = side.size();
  }
  logCode(7, 4655, "Caricamento cache delle CRL completato");
  return 255;
}

namespace {

// One slot as the file holds it: its members before the body, encoded,
// the body itself (shared: it never changes) and the times after it.
struct SlotRecord {
  std::string url;
  time_t thisUpdate = 0;
  std::vector<uint8_t> before, after;
  std::shared_ptr<const CrlBytes> body;
};

std::vector<uint8_t> bytesOf(const Buffer& b) { return std::vector<uint8_t>(b.getData(), b.getData() + b.getLength()); }

// One slot's record: its members before the body, the body, its times
// (thisUpdate, nextUpdate, expiredCertsOnCrlSince, sourceTime; null absent).
SlotRecord recordOf(const std::string& url, const std::optional<std::string>& issuer, uint32_t caIndex,
                    uint32_t caCertIndex, const SerialIndex& serials, const TimeValue* const (&times)[4]) {
  static const TimeValue absent;
  SlotRecord r;
  r.url = url;
  r.thisUpdate = (times[0] ? *times[0] : absent).getSeconds();
  Buffer b;
  uint32_t content = b.sizeOfOctetStringText(url.c_str()) + b.sizeOfOctetStringText(issuer ? issuer->c_str() : nullptr) +
                     b.sizeOfInteger(static_cast<int32_t>(caIndex)) +
                     b.sizeOfInteger(static_cast<int32_t>(caCertIndex)) + static_cast<uint32_t>(serials.body().size());
  for (const TimeValue* t : times) content += (t ? *t : absent).getEncodedSize(&b);
  b.writeSequenceHeader(content);
  b.writeOctetStringText(url.c_str());
  b.writeOctetStringText(issuer ? issuer->c_str() : nullptr);
  b.writeInteger(static_cast<int32_t>(caIndex));
  b.writeInteger(static_cast<int32_t>(caCertIndex));
  r.before = bytesOf(b);
  r.body = serials.bodyBytes();
  Buffer a;
  for (const TimeValue* t : times) (t ? *t : absent).encode(&a);
  r.after = bytesOf(a);
  return r;
}

SlotRecord recordOf(const CrlSlot& s) {
  const TimeValue* const times[4] = {s.thisUpdate.get(), s.nextUpdate.get(), s.expiredCertsOnCrlSince.get(),
                                     s.sourceTime.get()};
  return recordOf(s.url, s.issuer, s.caIndex, s.caCertIndex, s.serials, times);
}

// Under the table's and the slots' locks, the records of the slots that
// hold a CRL, in slot order.
std::vector<SlotRecord> slotRecords() {
  StoreTables& t = storeTables();
  MutexGuard table(t.crlCacheLock);
  std::vector<SlotRecord> out;
  for (size_t i = 0; i < t.crlCount; ++i) {
    const CrlSlot& s = t.crlSlots[i];
    SemaphoreGuard guard(&t.crlSlots[i].lock);
    if (!s.crl) continue;
    out.push_back(recordOf(s));
  }
  return out;
}

// The slots of the file as another run left it (read under the file lock),
// merged into ours by URL: a slot of a URL we do not hold is kept, and of
// one we hold, the CRL of the later thisUpdate. A file that is absent, not
// this user's regular file, writable by others or that does not read adds
// nothing. The descriptor it was read through is given back, to be closed
// only once the save is done: closing any descriptor of a file drops the
// process's lock on it, which would let another run read the file before
// this one's is in place.
int mergeFileRecords(const char* path, std::vector<SlotRecord>* ours) {
  const int in = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX - 16)
    return in;
  const int scratch = openCrlScratchFile();
  if (scratch < 0) return in;
  uint64_t total = 0;
  bool copied = true;
  std::vector<char> piece(1u << 16);
  for (;;) {
    const ssize_t got = ::read(in, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    total += static_cast<uint64_t>(got);
    for (ssize_t done = 0; copied && done < got;) {
      const ssize_t w = ::write(scratch, piece.data() + done, static_cast<size_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) copied = false;
      else done += w;
    }
    if (!copied || total > UINT32_MAX - 16) {
      copied = false;
      break;
    }
  }
  std::shared_ptr<const CrlBytes> file =
      copied ? CrlBytes::mapFile(scratch, static_cast<uint32_t>(total)) : nullptr;
  ::close(scratch);
  std::vector<LoadedSlot> disk;
  if (!file || !readCache(file, &disk)) return in;
  for (const LoadedSlot& d : disk) {
    const TimeValue* const times[4] = {d.times[0].get(), d.times[1].get(), d.times[2].get(), d.times[3].get()};
    auto same = std::find_if(ours->begin(), ours->end(),
                             [&d](const SlotRecord& r) { return crlurl::sameCrlUrl(r.url, d.url); });
    if (same == ours->end()) {
      if (ours->size() < StoreTables::kMaxCrlSlots)
        ours->push_back(recordOf(d.url, d.issuer, d.caIndex, d.caCertIndex, d.serials, times));
    } else if (d.times[0]->getSeconds() > same->thisUpdate) {
      *same = recordOf(d.url, d.issuer, d.caIndex, d.caCertIndex, d.serials, times);
    }
  }
  return in;
}

// The file's bytes, given piece by piece to out: a body in pieces whose
// pages of a mapped body are given back after each. False when out fails
// or the file would pass 4 GB.
bool writeRecords(const std::vector<SlotRecord>& records,
                  const std::function<bool(const uint8_t*, uint32_t)>& out) {
  uint64_t total = 0;
  for (const SlotRecord& r : records)
    total += r.before.size() + (r.body ? r.body->size() : 0) + r.after.size();
  if (total > UINT32_MAX - 16) return false;
  Buffer head;
  head.writeSetHeader(static_cast<uint32_t>(total));
  if (!out(head.getData(), head.getLength())) return false;
  constexpr uint32_t kPiece = 1u << 20;
  for (const SlotRecord& r : records) {
    if (!out(r.before.data(), static_cast<uint32_t>(r.before.size()))) return false;
    for (uint32_t at = 0; r.body && at < r.body->size();) {
      const uint32_t n = std::min(kPiece, r.body->size() - at);
      const bool ok = out(r.body->data() + at, n);
      r.body->release(at, at + n);
      if (!ok) return false;
      at += n;
    }
    if (!out(r.after.data(), static_cast<uint32_t>(r.after.size()))) return false;
  }
  return true;
}

}  // namespace

void CertificateStore::encodeCrlCache(Buffer* b) {
  writeRecords(slotRecords(), [b](const uint8_t* p, uint32_t n) {
    b->append(p, n);
    return true;
  });
}

uint8_t CertificateStore::saveCrlCache(const char* path) {
  errorCode_ = -1;
  logCode(7, 4686, "Inizio copia su disco della cache delle CRL");
  // Written from the slots' bodies as they stand, without a copy of the
  // whole file in memory. Under the file lock, the file as another run
  // left it is read first and its CRLs kept (mergeFileRecords): two runs
  // saving at once keep both runs' CRLs.
  const std::vector<SlotRecord> ours = slotRecords();
  int read = -1;  // the file as read under the lock, closed after the save
  const auto writeTo = [&ours, &read, path](int fd) {
    std::vector<SlotRecord> records = ours;
    if (read >= 0) ::close(read);
    read = mergeFileRecords(path, &records);
    return writeRecords(records, [fd](const uint8_t* p, uint32_t n) {
      for (uint32_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<uint32_t>(w);
      }
      return true;
    });
  };
  const bool saved = writeStoreFileWith(path, storeTables().crlFileLock, writeTo);
  if (read >= 0) {
    const int e = errno;
    ::close(read);
    errno = e;
  }
  if (!saved) {
    const int e = errno;  // the cause outlives the logging
    fail(storecode::kCrlCacheNotSaved);
    errno = e;
    return 0;
  }
  logCode(7, 4687, "Fine copia su disco della cache delle CRL");
  return 255;
}

uint8_t CertificateStore::updateCrlCache() {
  errorCode_ = -1;
  StoreTables& t = storeTables();
  const int mode = t.crlDownloadMode;
  if (mode == 4) return 255;
  logCode(6, 4645, "Aggiornamento cache delle CRL in corso");
  std::vector<size_t> refresh;
  std::vector<size_t> fresh;
  {
    MutexGuard table(t.crlCacheLock);
    if (t.crlCount == 0) {
      // Every URI of every distribution point of every CA certificate.
      std::vector<std::string> urls;
      {
        MutexGuard list(t.caListLock);
        for (const CaListEntry& e : t.caList)
          for (int32_t i = 0; i < e.certificates->getCount(); ++i) {
            const Extension* ext =
                certfacts::findExtension(*e.certificates->getRef(i), certfacts::kCrlDistributionPoints);
            Buffer b;
            CRLDistributionPoints points;
            if (!certfacts::attachValue(ext, &b)) continue;
            if (!points.decode(&b)) continue;
            for (int32_t p = 0; p < points.getCount(); ++p) {
              const DistributionPointName* dp = points.getRef(p)->getDistributionPointRef();
              const GeneralNames* names = dp ? dp->getFullNameRef() : nullptr;
              for (int32_t n = 0; names && n < names->getCount(); ++n) {
                if (names->getRef(n)->getTag() != 0x86) continue;
                std::unique_ptr<char[]> text(names->getRef(n)->getText());
                if (text && text[0]) urls.emplace_back(text.get());
              }
            }
          }
      }
      for (const std::string& url : urls) {
        size_t index = t.crlCount;
        for (size_t i = 0; i < t.crlCount; ++i)
          if (crlurl::sameCrlUrl(t.crlSlots[i].url, url)) index = i;
        if (index == t.crlCount) {
          if (t.crlCount >= StoreTables::kMaxCrlSlots) {
            fail(storecode::kInternal);
            return fail(storecode::kCrlCacheNotUpdated);
          }
          index = static_cast<size_t>(t.claimCrlSlot(url));
        }
        fresh.push_back(index);
      }
    } else if (mode != 1) {
      for (size_t i = 0; i < t.crlCount; ++i) refresh.push_back(i);
    }
  }
  for (size_t i : fresh) {
    SemaphoreGuard guard(&t.crlSlots[i].lock);
    if (!t.crlSlots[i].url.empty()) downloadIntoSlot(t.crlSlots[i].url, t.crlSlots[i], true);
  }
  for (size_t i : refresh) {
    CrlSlot& slot = t.crlSlots[i];
    SemaphoreGuard guard(&slot.lock);
    if (slot.url.empty()) continue;
    const bool answers = slotAnswers(slot, -1);
    if (!answers || mode == 3 || !slot.nextUpdate ||
        slot.nextUpdate->getSeconds() <= VerifyClock::now() || serverCopyNewer(slot))
      downloadIntoSlot(slot.url, slot, true);
  }
  logCode(6, 4711, "CRL presenti nella chache: %d", getCrlCount());
  logCode(6, 4646, "Aggiornamento cache delle CRL completato");
  return 255;
}
