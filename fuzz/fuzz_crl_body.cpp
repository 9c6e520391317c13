// A cached CRL body (TBSCertList DER) taken by the serial index: the walk
// never reads outside the body, never accepts less than the record decoder
// accepts, counts the entries the decoder finds, and every serial of the
// list is found, alike by the walk and by the sorted table: one listed once
// at its entry, decoding to that serial; one listed more than once as
// kListedTwice, never by one of its entries; the body without its list and
// a CertificateList's frame, as a download reads them, agree with the walk.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Crl.h"
#include "CrlSerialIndex.h"
#include "StoreTables.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string serialText(const RevokedCertificate& entry) {
  std::unique_ptr<char[]> text(entry.getSerialNumberText(16));
  return normalSerialHex(text.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const auto n = static_cast<uint32_t>(size);
  SerialIndex index;
  const bool taken = index.build(data, n);
  std::unique_ptr<TBSCertList> head;
  SerialIndex again;
  if (taken) {
    require(index.body().size() == size);
    takeCrlBody(data, n, &again, &head);
    if (head) require(!head->getRevokedCertificatesRef());
    // The body without its list is found alike without the walk, and the
    // body framed as a CertificateList is found again in the frame.
    require(crlBodyWithoutList(data, n) == index.bodyWithoutList());
    Buffer framed;
    const uint8_t tail[] = {0x30, 0x00, 0x03, 0x01, 0x00};
    framed.writeSequenceHeader(n + sizeof tail);
    const uint32_t at = framed.getLength();
    framed.append(data, n);
    framed.append(tail, sizeof tail);
    uint32_t start = 0, end = 0;
    require(frameCertificateList(framed.getData(), framed.getLength(), &start, &end));
    require(start == at && end == at + n);
  }
  uint32_t start = 0, end = 0;
  if (frameCertificateList(data, n, &start, &end)) require(start < end && end < n);

  // What the record decoder makes of the same bytes.
  Buffer b;
  b.attach(data, n);
  TBSCertList full;
  if (!full.decode(&b) || !b.atEnd()) return 0;
  const RevokedCertificates* list = full.getRevokedCertificatesRef();
  const int32_t count = list ? list->getCount() : 0;
  require(taken);
  require(index.entryCount() == static_cast<uint32_t>(count));
  // The serials in list order, the first entry of each found.
  std::vector<std::string> serials;
  for (int32_t i = 0; i < count && i < 64; ++i) serials.push_back(serialText(*list->getRef(i)));
  serials.push_back("-7F");
  serials.push_back("0");
  std::vector<int64_t> byWalk;
  for (const std::string& s : serials) {
    SerialIndex fresh;
    require(fresh.build(data, n));
    byWalk.push_back(fresh.find(s));
  }
  for (uint32_t k = 0; k <= SerialIndex::kScansBeforeTable; ++k) index.find("1");
  require(count == 0 || index.sorted());
  for (size_t i = 0; i < serials.size(); ++i) {
    const int64_t at = index.find(serials[i]);
    require(at == byWalk[i]);
    if (i < static_cast<size_t>(std::min(count, 64))) {
      int32_t listed = 0;
      for (int32_t k = 0; k < count; ++k) listed += serialText(*list->getRef(k)) == serials[i] ? 1 : 0;
      if (listed > 1) {
        require(at == SerialIndex::kListedTwice);
        continue;
      }
      require(at >= 0);
      RevokedCertificate entry;
      require(index.entryAt(at, &entry) && serialText(entry) == serials[i]);
    }
  }
  return 0;
}
