/*
 * Fills the process-wide CA table and hands out the slots of the CRL cache. Certificates are
 * grouped into entries by subject key and URI, and a slot is given to a new URL by use order. The
 * functions that change a table take no table lock themselves: the caller holds caListLock or
 * crlCacheLock, and only the slot locks are taken here.
 */
#include "StoreTables.h"

#include <strings.h>

#include <algorithm>
#include <numeric>

#include "Certificate.h"
#include "CertificateFacts.h"
#include "Crl.h"
#include "Extension.h"
#include "HttpClient.h"
#include "Name.h"
#include "NameMatch.h"
#include "StoreLocks.h"
#include "TBSCertificate.h"
#include "TimeValue.h"

const char* const kStoreLabelOids[kStoreLabelCount] = {
    "2.5.4.6",  "2.5.4.10", "2.5.4.11", "2.5.4.8",  "2.5.4.7",  "2.5.4.3",
    "2.5.4.5",  "0.9.2342.19200300.100.1.25", "2.5.4.4", "2.5.4.42", "2.5.4.12",
    "2.5.4.46", "2.5.4.65", "1.2.840.113549.1.9.1", "2.5.4.13", "2.5.4.8",
    "2.5.4.5",  "0.9.2342.19200300.100.1.25", "2.5.4.4", "2.5.4.42", "2.5.4.46",
    "2.5.4.65", "1.2.840.113549.1.9.1", "2.5.4.13"};
const char* const kStoreLabels[kStoreLabelCount] = {
    "C",     "O",      "OU",        "PROV",       "L",           "CN",
    "SER",   "DOM",    "SUR",       "GIVEN",      "TITLE",       "DNQUALIF",
    "PSEUD", "EMAIL",  "DESCR",     "ST",         "SERIALNUMBER", "DC",
    "SN",    "GIVENNAME", "DNQUALIFIER", "PSEUDONYM", "EMAILADDRESS", "DESCRIPTION"};

std::string storeNameText(const Name* name) {
  if (!name) return std::string();
  // UTF-8, never the locale's text: the process locale is not the store's
  // business, and converting through it is not safe on several threads.
  std::unique_ptr<char[]> text(
      name->toOneLineTextUtf8(kStoreLabelOids, kStoreLabels, kStoreLabelCount));
  return text ? std::string(text.get()) : std::string();
}

// Defined here because the header only declares Name and Certificates, and unique_ptr needs the
// full types to delete them. CrlSlot's constructor and destructor are here for the same reason.
CaListEntry::CaListEntry() = default;
CaListEntry::~CaListEntry() = default;
CaListEntry::CaListEntry(CaListEntry&&) noexcept = default;
CaListEntry& CaListEntry::operator=(CaListEntry&&) noexcept = default;

CaListEntry CaListEntry::clone() const {
  CaListEntry e;
  e.uri = uri;
  e.subject = subject;
  e.subjectName.reset(subjectName ? subjectName->clone() : nullptr);
  e.subjectKey = subjectKey;
  // A missing list becomes an empty one, since caTableInsert appends without a null test.
  e.certificates.reset(certificates ? certificates->clone() : new Certificates());
  return e;
}

void useHttpTimeout(int seconds) {
  static std::atomic<int> current{-1};
  if (current.exchange(seconds) != seconds) httpSetTimeout(seconds);
}

StoreTables& storeTables() {
  // Never deleted, so no thread still running at exit finds the tables destroyed.
  static StoreTables* tables = new StoreTables();  // lives for the whole process
  return *tables;
}

namespace {

bool sameUri(const std::optional<std::string>& a, const std::string& b) {
  return a && strcasecmp(a->c_str(), b.c_str()) == 0;
}

}  // namespace

// A certificate with a URI joins only an entry with an equal key and that URI; one without a URI
// joins the first entry with an equal key, whatever its URI. caGeneration is left to the caller.
bool caTableInsert(CaTable& table, const Certificate& cert, bool* newEntry) {
  *newEntry = false;
  const Name* subject = cert.getTBSCertificateRef()->getSubjectRef();
  if (!subject) return false;
  const std::optional<std::string> uri = certfacts::firstAltNameUri(cert);
  const std::string key = nameMatchKey(subject);
  CaListEntry* found = nullptr;
  for (CaListEntry& e : table) {
    if (!e.subjectName || e.subjectKey != key) continue;
    if (uri && !sameUri(e.uri, *uri)) continue;
    found = &e;
    break;
  }
  if (!found) {
    // The limit stops new entries only; a full table still takes certificates for entries it has.
    if (table.size() >= StoreTables::kMaxCaEntries) return false;
    CaListEntry e;
    e.uri = uri;
    e.subject = storeNameText(subject);
    e.subjectName.reset(subject->clone());
    e.subjectKey = key;
    e.certificates = std::make_unique<Certificates>();
    table.push_back(std::move(e));
    found = &table.back();
    *newEntry = true;
  }
  found->certificates->append(&cert);
  return true;
}

// Equal values give equal text: "-00a1" becomes "-A1", while "000" and "-0" both become "0". An
// empty text, a lone "-" or any other character gives "".
std::string normalSerialHex(const char* text) {
  if (!text) return std::string();
  std::string out;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  while (*p == '0') ++p;
  for (; *p; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      out.push_back(static_cast<char>(c & ~0x20));
    } else {
      return std::string();
    }
  }
  if (out.empty()) {
    if (p == text || (negative && p == text + 1)) return std::string();  // no digit at all
    return "0";
  }
  return negative ? "-" + out : out;
}

CrlSlot::CrlSlot() = default;
CrlSlot::~CrlSlot() = default;

void CrlSlot::dropCrl() {
  crl.reset();
  issuer.reset();
  caIndex = caCertIndex = 0;
  thisUpdate.reset();
  nextUpdate.reset();
  sourceTime.reset();
  expiredCertsOnCrlSince.reset();
  serials.clear();
  // Makes the next CRL in this slot count as unchecked, even if the CA list has not changed since.
  checkedGeneration = kUnchecked;
}

void CrlSlot::clear() {
  dropCrl();
  url.clear();
  lastUse = 0;
}

int32_t StoreTables::claimCrlSlot(const std::string& url) {
  const auto give = [&](size_t i) {
    crlSlots[i].clear();
    crlSlots[i].url = url;
    touchCrlSlot(i);
    return static_cast<int32_t>(i);
  };
  if (crlCount < kMaxCrlSlots) {
    // Past crlCount a slot is held at most by a lookup that found it before
    // the table was cleared and lets it go at once.
    const SemaphoreGuard held(&crlSlots[crlCount].lock);
    return give(crlCount++);
  }
  std::vector<size_t> order(crlCount);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [this](size_t a, size_t b) { return crlSlots[a].lastUse < crlSlots[b].lastUse; });
  // Oldest use first: with lastUse 7, 3 and 9 the order is 1, 0, 2, so slot 0 is taken if slot 1
  // is held.
  for (size_t i : order) {
    // Waiting here would keep crlCacheLock from other threads for as long as the holder works. The
    // guard ends on return, so the caller gets an index, not a locked slot.
    const SemaphoreGuard held(&crlSlots[i].lock, SemaphoreGuard::kTry);
    if (held.holds()) return give(i);
  }
  return -1;
}
