// ContentInfo decode against OpenSSL's d2i_CMS_ContentInfo, on the -cades
// envelope of the CMS corpus and on a 20 MB envelope that `openssl cms
// -sign -stream -keyid` writes (BER, eContent in 4096-byte segments, joined
// by our decode).
//
// Before timing, both sides must take the whole file and our content must
// equal the signed file. Prints the time ratio ours / OpenSSL (best of
// several runs) for our copying and our borrowing decode, and for one
// decode on each side the heap bytes asked for and the peak held beyond the
// input, both also as multiples of the signed content (operator new and
// OpenSSL's allocator counted). Run by hand on a Release build:
//   bench/bench_cms_content
#include <openssl/cms.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BestOf.h"
#include "Buffer.h"
#include "HeapCount.h"
#include "ContentInfo.h"
#include "testsupport.h"

#ifndef ORVO_CLI_PATH
#error "ORVO_CLI_PATH must be defined"
#endif

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = orvo::testing::readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

const uint8_t* carriedBytes(const ContentInfo& ci, uint32_t* n) {
  auto* cms = dynamic_cast<const CMSSignedData*>(ci.getContentRef());
  if (cms) {
    *n = cms->getEncapContentInfoRef()->getContentLength();
    return cms->getEncapContentInfoRef()->getContentRef();
  }
  auto* p7 = dynamic_cast<const PKCS7SignedData*>(ci.getContentRef());
  auto* plain =
      p7 ? dynamic_cast<const PlainData*>(p7->getContentInfoRef()->getContentRef()) : nullptr;
  *n = plain ? plain->getLength() : 0;
  return plain ? plain->getDataRef() : nullptr;
}

void run(const char* what, const std::vector<uint8_t>& der, const std::vector<uint8_t>& doc,
         int runs) {
  Buffer b;
  b.attach(der.data(), static_cast<uint32_t>(der.size()));
  {
    ContentInfo ci;
    uint32_t n = 0;
    if (ci.decodeBorrowing(&b) != 1 || b.getPosition() != der.size()) std::abort();
    const uint8_t* got = carriedBytes(ci, &n);
    if (n != doc.size() || std::memcmp(got, doc.data(), n) != 0) std::abort();
  }
  const unsigned char* p = der.data();
  CMS_ContentInfo* check = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!check || p != der.data() + der.size()) std::abort();
  CMS_ContentInfo_free(check);

  auto ours = [&](bool borrow) {
    b.setPosition(0);
    ContentInfo ci;
    if ((borrow ? ci.decodeBorrowing(&b) : ci.decode(&b)) != 1) std::abort();
  };
  auto theirs = [&] {
    const unsigned char* q = der.data();
    CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(der.size()));
    if (!ci) std::abort();
    CMS_ContentInfo_free(ci);
  };
  const double copying = bestOf(runs, [&] { ours(false); });
  const double borrowing = bestOf(runs, [&] { ours(true); });
  const double openssl = bestOf(runs, theirs);
  std::printf(
      "%s (%zu bytes, content %zu): d2i_CMS_ContentInfo %.3f ms; decode %.3f ms, ratio "
      "%.2f; decodeBorrowing %.3f ms, ratio %.2f\n",
      what, der.size(), doc.size(), openssl * 1e3, copying * 1e3, copying / openssl,
      borrowing * 1e3, borrowing / openssl);

  // One decode each: bytes asked for and the peak held beyond the input.
  auto heap = [&](const char* side, auto&& work) {
    const long long held = heapcount::counts.live;
    heapcount::start();
    work();
    const double content = static_cast<double>(doc.size());
    std::printf(
        "  %-16s allocated %llu bytes (%.3f x content), peak beyond the input %lld "
        "bytes (%.3f x content)\n",
        side, heapcount::counts.allocated,
        static_cast<double>(heapcount::counts.allocated) / content, heapcount::peakAboveStart(held),
        static_cast<double>(heapcount::peakAboveStart(held)) / content);
  };
  heap("decode", [&] { ours(false); });
  heap("decodeBorrowing", [&] { ours(true); });
  heap("d2i", theirs);
}

}  // namespace

int main() {
  heapcount::hookOpenssl();
  const auto& corpus = orvo::testing::testCmsCorpus(ORVO_CLI_PATH);
  run("cades-sha256.p7m", fileBytes(corpus.path("cades-sha256.p7m")),
      fileBytes(corpus.path("doc.txt")), 200);

  const std::string dir = orvo::testing::makePrivateTempDir("bench-cms");
  const std::string big = dir + "/big.bin", env = dir + "/big.p7m";
  const std::string cmd = "head -c 20971520 /dev/urandom > '" + big +
                          "' && openssl cms -sign -binary -nodetach "
                          "-stream -keyid -md sha256 -in '" +
                          big + "' -signer '" + corpus.path("pki/ds0.pem") + "' -inkey '" +
                          corpus.path("pki/ds0.key") + "' -outform DER -out '" + env + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  run("20 MB -stream", fileBytes(env), fileBytes(big), 5);
  return 0;
}
