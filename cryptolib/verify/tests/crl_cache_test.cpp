// The CRL cache against CRLs made by `openssl ca` and served over HTTP:
// verdicts beside `openssl verify -crl_check_all`, what partial or foreign
// CRLs may answer, the download modes counted in the server's log, and the
// file "crlCache" judged by openssl asn1parse.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "CrlDownload.h"
#include "CrlSerialIndex.h"
#include "CrlTestSupport.h"
#include "StoreCodes.h"
#include "StoreLocks.h"
#include "StoreTables.h"
#include "TimeValue.h"

namespace {

using namespace verifytest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

class CrlTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CertificateStore::setCrlDownloadMode(2);
    CertificateStore::setCrlTimestampCheck(true);
    CertificateStore::setNetworkTimeout(5);
    ASSERT_EQ(add("root.der"), 255);
    ASSERT_EQ(add("inter.der"), 255);
    interEntry = store->findCaEntry(certOf("inter")->getTBSCertificateRef()->getSubjectRef());
    ASSERT_GE(interEntry, 0);
  }
  void TearDown() override {
    CertificateStore::setCrlDownloadMode(2);
    CertificateStore::setCrlFetchDeadline(0);
    StoreTest::TearDown();
  }

  // What `openssl verify -crl_check_all` says of the leaf with that CRL of
  // inter (and an empty CRL of root): "OK" or the error number.
  std::string opensslVerdict(const std::string& leafPem, const std::string& crlPem) {
    const std::string out =
        sh("openssl verify -crl_check_all -CAfile " + q(pki("root.pem")) + " -untrusted " +
           q(pki("inter.pem")) + " -CRLfile " + q(crlPem) + " -CRLfile " + q(rootCrl) + " " +
           q(leafPem + ".pem") + " 2>&1");
    if (out.find(": OK") != std::string::npos) return "OK";
    const size_t at = out.find("error ");
    return at == std::string::npos ? out : out.substr(at + 6, out.find(' ', at + 6) - at - 6);
  }

  // kRefused: none either, the CRL refused for its content.
  enum Ours { kRev, kNot, kNone, kRefused };
  // The search's answer as ours says.
  void expect(uint8_t r, Ours ours) {
    switch (ours) {
      case kRev:
        EXPECT_EQ(r, 255);
        EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kRevoked);
        break;
      case kNot:
        EXPECT_EQ(r, 0);
        EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
        EXPECT_EQ(store->getErrorCode(), -1);
        break;
      case kNone:
      case kRefused:
        EXPECT_EQ(r, 0);
        EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
        EXPECT_EQ(store->getErrorCode(),
                  ours == kNone ? 5137 : static_cast<int32_t>(storecode::kCrlNotConforming));
        break;
    }
  }

  uint8_t search(const std::string& crlFile, const std::string& serial, bool ca = false) {
    auto dp = pointOf({world.url(crlFile)});
    return store->searchCrl(dp.get(), interEntry, serial.c_str(), ca);
  }

  CrlWorld world;
  int32_t interEntry = -1;
  std::string rootCrl;
};

TEST_F(CrlTest, VerdictsStandBesideOpensslVerify) {
  const std::string good = world.leaf("good", "inter", "2001");
  const std::string revoked = world.leaf("revoked", "inter", "2002");
  const std::string hold = world.leaf("hold", "inter", "2003");
  world.revoke("inter", revoked, "-crl_reason keyCompromise");
  world.revoke("inter", hold, "-crl_hold 1.2.840.10040.2.2");
  rootCrl = world.crl("root.crl", "root", -kDay, 7 * kDay);

  world.crl("good.crl", "inter", -kDay, 7 * kDay);
  world.crl("wrongkey.crl", "inter", -kDay, 7 * kDay, "", "other", false);
  world.crl("future.crl", "inter", kDay, 7 * kDay);
  world.crl("expired.crl", "inter", -10 * kDay, -kDay);
  world.crl("idp.crl", "inter", -kDay, 7 * kDay,
            "issuingDistributionPoint = critical,@idp\n[idp]\nfullname = URI:" + world.url("idp.crl") +
                "\nonlysomereasons = keyCompromise\n");
  world.crl("idpother.crl", "inter", -kDay, 7 * kDay,
            "issuingDistributionPoint = critical,@idp\n[idp]\nfullname = URI:http://elsewhere.test/x.crl\n");
  world.crl("idpca.crl", "inter", -kDay, 7 * kDay,
            "issuingDistributionPoint = critical,@idp\n[idp]\nfullname = URI:" +
                world.url("idpca.crl") + "\nonlyCA = TRUE\n");
  world.crl("delta.crl", "inter", -kDay, 7 * kDay, "deltaCRL = critical,ASN1:INTEGER:1000\n");
  world.crl("critical.crl", "inter", -kDay, 7 * kDay, "1.2.3.4 = critical,ASN1:NULL\n");
  // root's CRL where inter's is looked for
  writeFile(world.www("wrongissuer.crl"), readFile(world.www("root.crl")));
  const std::string wrongIssuerPem = rootCrl;

  const struct Case {
    const char* crl;
    std::string pem;
    const char* leaf;
    Ours ours;
    // "OK", "23" (revoked), the error number, "!OK" anything else than OK;
    // "" not compared (a marked difference).
    const char* openssl;
  } cases[] = {
      {"good.crl", world.dir() + "/good.crl.pem", "good", kNot, "OK"},
      {"good.crl", world.dir() + "/good.crl.pem", "revoked", kRev, "23"},
      {"good.crl", world.dir() + "/good.crl.pem", "hold", kRev, "23"},
      {"wrongkey.crl", world.dir() + "/wrongkey.crl.pem", "good", kNone, "8"},
      {"wrongkey.crl", world.dir() + "/wrongkey.crl.pem", "revoked", kNone, "8"},
      {"wrongissuer.crl", wrongIssuerPem, "good", kNone, "3"},
      // A thisUpdate to come: refused for its dates.
      {"future.crl", world.dir() + "/future.crl.pem", "good", kRefused, "11"},
      {"idp.crl", world.dir() + "/idp.crl.pem", "good", kNone, "!OK"},
      // Marked: a listed serial is revoked whatever the CRL's scope.
      {"idp.crl", world.dir() + "/idp.crl.pem", "revoked", kRev, ""},
      {"idpother.crl", world.dir() + "/idpother.crl.pem", "good", kNone, "!OK"},
      {"idpca.crl", world.dir() + "/idpca.crl.pem", "good", kNone, "!OK"},
      {"critical.crl", world.dir() + "/critical.crl.pem", "good", kNone, "36"},
      // Marked: openssl 3.0 takes a lone delta CRL as complete.
      {"delta.crl", world.dir() + "/delta.crl.pem", "good", kNone, ""},
      // Marked: an expired CRL still answers, flagged for the walk to judge.
      {"expired.crl", world.dir() + "/expired.crl.pem", "good", kNot, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.crl) + " / " + c.leaf);
    const std::string leafPath = world.dir() + "/" + c.leaf;
    const std::string serial = std::string(c.leaf) == "good"      ? "2001"
                               : std::string(c.leaf) == "revoked" ? "2002"
                                                                  : "2003";
    const std::string verdict = opensslVerdict(leafPath, c.pem);
    if (std::string(c.openssl) == "!OK") {
      EXPECT_NE(verdict, "OK");
    } else if (*c.openssl) {
      EXPECT_EQ(verdict, c.openssl);
    }
    expect(search(c.crl, serial), c.ours);
  }

  // Reason, dates and hold as `openssl crl -text` prints them.
  const std::string text = sh("openssl crl -in " + q(world.dir() + "/good.crl.pem") + " -noout -text");
  ASSERT_EQ(search("good.crl", "2002"), 255);
  EXPECT_EQ(store->getRevocationReason(), 1);
  EXPECT_NE(text.find("Key Compromise"), std::string::npos);
  std::unique_ptr<TimeValue> date(store->getRevocationDate());
  ASSERT_NE(date, nullptr);
  char printed[40];
  date->formatGmt(printed, sizeof printed, "%b %e %H:%M:%S %Y GMT");
  EXPECT_NE(text.find(std::string("Revocation Date: ") + printed), std::string::npos) << printed;
  std::unique_ptr<TimeValue> thisUpdate(store->getCrlThisUpdate());
  thisUpdate->formatGmt(printed, sizeof printed, "%b %e %H:%M:%S %Y GMT");
  EXPECT_NE(text.find(std::string("Last Update: ") + printed), std::string::npos) << printed;
  ASSERT_EQ(search("good.crl", "2003"), 255);
  EXPECT_EQ(store->getRevocationReason(), 6);
  EXPECT_FALSE(store->isCrlExpired());
  // Serials compare by value: leading zeros and case do not matter.
  for (const char* s : {"002002", "2002", "02002"}) EXPECT_EQ(search("good.crl", s), 255) << s;
  EXPECT_EQ(search("good.crl", "02001"), 0);
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
  // A point limited to some reasons covers no "not revoked".
  auto limited = pointOf({world.url("good.crl")}, 0x40000000);
  EXPECT_EQ(store->searchCrl(limited.get(), interEntry, "2001"), 0);
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
  // The CRL of another CA entry does not answer for inter's certificates.
  const int32_t rootEntry = store->findCaEntry(certOf("root")->getTBSCertificateRef()->getSubjectRef());
  auto dp = pointOf({world.url("good.crl")});
  EXPECT_EQ(store->searchCrl(dp.get(), rootEntry, "2002"), 0);
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
}

TEST_F(CrlTest, DownloadModesAsTheServerLogCountsThem) {
  world.crl("m.crl", "inter", -kDay, 7 * kDay);
  world.crl("old.crl", "inter", -10 * kDay, -kDay);
  auto fresh = pointOf({world.url("m.crl")});
  auto stale = pointOf({world.url("old.crl")});
  const auto reset = [&](int mode) {
    store->clearAll();
    ASSERT_EQ(add("root.der"), 255);
    ASSERT_EQ(add("inter.der"), 255);
    CertificateStore::setCrlDownloadMode(mode);
  };
  const auto searchOk = [&](DistributionPoint* dp) {
    store->searchCrl(dp, interEntry, "2001");
    return store->getCrlAnswer() == RevocationAnswer::kNotRevoked;
  };

  // 4: local only, no slot, no request.
  reset(4);
  EXPECT_FALSE(searchOk(fresh.get()));
  EXPECT_EQ(store->getErrorCode(), 5137);
  EXPECT_EQ(store->getCrlCount(), 0);
  EXPECT_EQ(world.requests("m.crl"), 0);

  // 1: once per run, even when the CRL has expired.
  reset(1);
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_EQ(world.requests("m.crl"), 1);
  EXPECT_TRUE(searchOk(stale.get()));
  EXPECT_TRUE(store->isCrlExpired());
  EXPECT_TRUE(searchOk(stale.get()));
  EXPECT_EQ(world.requests("old.crl"), 1);

  // 2: a date request for a fresh CRL; a download when the server's copy is
  // newer or the CRL has expired.
  reset(2);
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_EQ(world.requests("m.crl"), 2);
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_EQ(world.requests("m.crl"), 3);  // the date only
  ASSERT_EQ(orvo::testing::run("touch -d '+1 hour' " + q(world.www("m.crl"))), 0);
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_EQ(world.requests("m.crl"), 5);  // date and download
  EXPECT_TRUE(searchOk(stale.get()));
  EXPECT_TRUE(searchOk(stale.get()));
  EXPECT_EQ(world.requests("old.crl"), 3);  // expired: downloaded each time
  CertificateStore::setCrlTimestampCheck(false);
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_EQ(world.requests("m.crl"), 5);
  CertificateStore::setCrlTimestampCheck(true);

  // 3: every use.
  reset(3);
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_EQ(world.requests("m.crl"), 7);

  // Other modes act as 2.
  reset(0);
  EXPECT_TRUE(searchOk(fresh.get()));
  EXPECT_EQ(world.requests("m.crl"), 8);

  // A server that is gone: a held fresh CRL still answers; none held: no
  // answer, the CRL not fetched, its URL and why noted.
  auto down = pointOf({"http://127.0.0.1:1/x.crl"});
  EXPECT_FALSE(searchOk(down.get()));
  EXPECT_EQ(store->getErrorCode(), static_cast<int32_t>(storecode::kCrlUnreachable));
  EXPECT_EQ(lastUnreachableCrl().url, "http://127.0.0.1:1/x.crl");
  EXPECT_EQ(lastUnreachableCrl().cause, "connessione rifiutata");
}

// One deadline bounds a whole CRL download while each transfer's time-out
// is longer than the test: a server dribbling the body, or answering nine
// redirections half a second each, ends in "Impossibile scaricare la CRL"
// (the CRL not fetched: "tempo scaduto"), and the dribbling connection is
// closed. A search that outlives
// the test's own generous bound stops the server and fails. Within the
// default deadline the redirections reach the CRL.
TEST_F(CrlTest, OneDeadlineBoundsAWholeDownload) {
  world.crl("d.crl", "inter", -kDay, 7 * kDay);
  CertificateStore::setNetworkTimeout(24 * 3600);
  CertificateStore::setCrlFetchDeadline(1000);
  const std::string redirected = world.at("/slowredirect/9/500/d.crl");
  for (const std::string& url : {world.at("/slowbody"), redirected}) {
    SCOPED_TRACE(url);
    auto dp = pointOf({url});
    // What the search notes is its thread's.
    UnreachableCrl noted;
    auto search = std::async(std::launch::async, [&] {
      const uint8_t found = store->searchCrl(dp.get(), interEntry, "2001");
      noted = lastUnreachableCrl();
      return found;
    });
    if (search.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the download outlived its deadline";
      world.stopServer();
    }
    EXPECT_EQ(search.get(), 0);
    EXPECT_EQ(store->getErrorCode(), static_cast<int32_t>(storecode::kCrlUnreachable));
    EXPECT_EQ(noted.url, url);
    EXPECT_EQ(noted.cause, "tempo scaduto");
    EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
  }
  for (int i = 0; i < 6000 && world.closed("/slowbody") == 0; ++i) usleep(10000);
  EXPECT_EQ(world.closed("/slowbody"), 1);

  CertificateStore::setCrlFetchDeadline(0);
  auto dp = pointOf({redirected});
  store->searchCrl(dp.get(), interEntry, "2001");
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
  CertificateStore::setNetworkTimeout(5);
}

TEST_F(CrlTest, NewestOfSeveralPointsAnswersAndHttpsIsNeverFetched) {
  const std::string revoked = world.leaf("r", "inter", "3001");
  world.crl("before.crl", "inter", -2 * kDay, 7 * kDay);
  world.revoke("inter", revoked, "-crl_reason superseded");
  world.crl("after.crl", "inter", -kDay, 7 * kDay);
  auto both = pointOf({world.url("before.crl"), world.url("after.crl")});
  EXPECT_EQ(store->searchCrl(both.get(), interEntry, "3001"), 255);
  auto swapped = pointOf({world.url("after.crl"), world.url("before.crl")});
  EXPECT_EQ(store->searchCrl(swapped.get(), interEntry, "3001"), 255);
  EXPECT_EQ(store->getRevocationReason(), 4);
  auto https = pointOf({"https://127.0.0.1:1/x.crl"});
  EXPECT_EQ(store->searchCrl(https.get(), interEntry, "3001"), 0);
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
}

// A copy of a served CRL of inter whose entry for serial `donor` is listed
// again with the serial `twice` (after twice's own entry, or before it),
// signed again by inter: DER served as `out`, PEM at dir/out.pem.
std::string crlListingTwice(CrlWorld& world, const std::string& src, const std::string& out,
                            const std::string& twice, const std::string& donor, bool donorFirst) {
  const std::string script =
      "import sys, copy\nsys.path.insert(0, sys.argv[1])\nimport der\n"
      "crl = der.parse(der.read(sys.argv[2]))\ntbs = crl.children[0]\n"
      "lst = [c for c in tbs.children if c.tag == 0x30 and c.children and c.children[0].tag == 0x30"
      " and c.children[0].children[0].tag == 0x02][0]\n"
      "serial = lambda h: bytes.fromhex(h if len(h) % 2 == 0 else '0' + h)\n"
      "own = [e for e in lst.children if e.children[0].content == serial(sys.argv[5])][0]\n"
      "extra = copy.deepcopy([e for e in lst.children if e.children[0].content == serial(sys.argv[6])][0])\n"
      "extra.children[0].content = serial(sys.argv[5])\n"
      "at = lst.children.index(own)\n"
      "lst.children.insert(at if sys.argv[7] == '1' else at + 1, extra)\n"
      "der.resign_signed(crl, sys.argv[4])\nder.write(sys.argv[3], crl.encode())\nprint('ok')\n";
  EXPECT_EQ(sh(orvo::testing::python() + " -c " + q(script) + " " + q(orvo::testing::sourceDir() + "/testing/cms") + " " +
               q(world.www(src)) + " " + q(world.www(out)) + " " + q(pki("inter.key")) + " " + twice + " " + donor +
               " " + (donorFirst ? "1" : "0")),
            "ok");
  const std::string pem = world.dir() + "/" + out + ".pem";
  EXPECT_EQ(sh("openssl crl -inform DER -in " + q(world.www(out)) + " -out " + q(pem) + " && openssl crl -in " +
               q(pem) + " -noout -text | grep -c 'Serial Number: " + twice + "'"),
            "2");
  return pem;
}

// A CRL listing one serial twice (a hold first and a key compromise
// second, or the other way round) tells nothing of that serial: no entry of
// it is taken alone, by the walk or by the sorted table that answers after
// a few searches, and the CRL is not "not revoked" for it either. Other
// serials are answered as before. openssl verify -crl_check_all calls the
// serial revoked (23): both refuse it.
TEST_F(CrlTest, ASerialListedTwiceAnswersNothing) {
  const std::string good = world.leaf("good", "inter", "2001");
  const std::string compromised = world.leaf("compromised", "inter", "2002");
  const std::string hold = world.leaf("hold", "inter", "2003");
  const std::string superseded = world.leaf("superseded", "inter", "2005");
  world.revoke("inter", compromised, "-crl_compromise 20200101000000Z");
  world.revoke("inter", hold, "-crl_hold 1.2.840.10040.2.2");
  world.revoke("inter", superseded, "-crl_reason superseded");
  rootCrl = world.crl("root.crl", "root", -kDay, 7 * kDay);
  world.crl("base.crl", "inter", -kDay, 7 * kDay);
  const struct {
    std::string crl, pem, leaf, serial;
  } rows[] = {
      {"hold-then-compromise.crl", crlListingTwice(world, "base.crl", "hold-then-compromise.crl", "2003", "2002", false),
       hold, "2003"},
      {"compromise-then-hold.crl", crlListingTwice(world, "base.crl", "compromise-then-hold.crl", "2003", "2002", true),
       hold, "2003"},
      {"superseded-then-compromise.crl",
       crlListingTwice(world, "base.crl", "superseded-then-compromise.crl", "2005", "2002", false), superseded, "2005"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.crl);
    EXPECT_EQ(opensslVerdict(row.leaf, row.pem), "23");
    // Past the searches after which the sorted table answers.
    for (uint32_t i = 0; i < SerialIndex::kScansBeforeTable + 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(search(row.crl, row.serial), 0);
      EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
      EXPECT_EQ(store->getErrorCode(), 5137);
      // The serials listed once keep their answers.
      EXPECT_EQ(search(row.crl, "2002"), 255);
      EXPECT_EQ(store->getRevocationReason(), 1);
      EXPECT_EQ(search(row.crl, "2001"), 0);
      EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
    }
    EXPECT_EQ(opensslVerdict(good, row.pem), "OK");
  }
}

// URLs compare as URLs: the scheme and host without case, the path with
// it. A CRL whose issuing distribution point names ".../PART-B.crl" is no
// CRL of ".../part-b.crl" (openssl verify refuses it too); one naming the
// same URL with its scheme in capitals is (openssl compares the names
// byte for byte and refuses it: a marked difference). Two points that
// differ in the case of their path are two cache slots, each answered by
// its own CRL, as openssl answers each.
TEST_F(CrlTest, UrlsCompareAsUrls) {
  const std::string partB = world.url("part-b.crl");
  const std::string leaf =
      world.leaf("partb", "inter", "2101", "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + partB + "\n");
  rootCrl = world.crl("root.crl", "root", -kDay, 7 * kDay);
  std::string upperPath = partB;
  upperPath.replace(upperPath.rfind("part-b.crl"), 10, "PART-B.crl");
  std::string upperScheme = "HTTP" + partB.substr(4);
  const struct {
    const char* what;
    std::string idpUrl;
    Ours ours;
    bool opensslOk;
  } rows[] = {
      {"its own URL", partB, kNot, true},
      {"its URL with the path in capitals", upperPath, kNone, false},
      // Marked: openssl compares the names byte for byte.
      {"its URL with the scheme in capitals", upperScheme, kNot, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string pem = world.crl("part-b.crl", "inter", -kDay + ++n, 7 * kDay,
                                      "issuingDistributionPoint = critical,@idp\n[idp]\nfullname = URI:" +
                                          row.idpUrl + "\n");
    EXPECT_EQ(opensslVerdict(leaf, pem) == "OK", row.opensslOk);
    CertificateStore::setCrlDownloadMode(3);
    expect(search("part-b.crl", "2101"), row.ours);
  }
  CertificateStore::setCrlDownloadMode(2);

  // Two points, one path in two cases: the older CRL does not answer for
  // the newer point.
  const std::string revoked = world.leaf("caserevoked", "inter", "2102");
  const std::string older = world.crl("Case.crl", "inter", -kDay, 7 * kDay);
  world.revoke("inter", revoked, "-crl_reason keyCompromise");
  const std::string newer = world.crl("case.crl", "inter", -3600, 7 * kDay);
  EXPECT_EQ(opensslVerdict(revoked, older), "OK");
  EXPECT_EQ(opensslVerdict(revoked, newer), "23");
  expect(search("Case.crl", "2102"), kNot);
  expect(search("case.crl", "2102"), kRev);
  EXPECT_GE(world.requests("case.crl"), 1);
  expect(search("Case.crl", "2102"), kNot);
  expect(search("case.crl", "2102"), kRev);
}

// The entries of a crlCache as asn1parse shows them: each SEQUENCE's
// children types, and the bytes of its TBSCertList.
TEST_F(CrlTest, CacheFileHasItsLayoutAndIsTrustedOnlyWhileItsSignerIsThere) {
  const std::string revoked = world.leaf("r", "inter", "4001");
  world.revoke("inter", revoked, "-crl_reason keyCompromise");
  world.crl("f.crl", "inter", -kDay, 7 * kDay);
  world.crl("g.crl", "inter", -kDay, 7 * kDay, "2.5.29.60 = ASN1:GENERALIZEDTIME:20200101000000Z\n");
  auto f = pointOf({world.url("f.crl")});
  auto g = pointOf({world.url("g.crl")});
  ASSERT_EQ(store->searchCrl(f.get(), interEntry, "4001"), 255);
  ASSERT_EQ(store->searchCrl(g.get(), interEntry, "4001"), 255);
  std::unique_ptr<TimeValue> since(store->getExpiredCertsOnCrlSince());
  ASSERT_NE(since, nullptr);
  EXPECT_STREQ(since->getTextRef(), "20200101000000Z");

  const mode_t old = umask(022);
  const std::string file = dir + "/crlCache";
  const uint8_t saved = store->saveCrlCache(file.c_str());
  umask(old);
  ASSERT_EQ(saved, 255);
  EXPECT_EQ(fileMode(file), "644");
  const std::string listing = sh("openssl asn1parse -inform DER -i -in " + q(file));
  // SET, then per slot: url, issuer, caIndex, caCertIndex, body, four times.
  std::istringstream lines(listing);
  std::string l;
  std::vector<std::string> depth2;
  std::vector<size_t> bodies;
  while (std::getline(lines, l)) {
    if (l.find("d=2") == std::string::npos) continue;
    const size_t colon = l.find("prim:") != std::string::npos ? l.find("prim:") : l.find("cons:");
    std::string type = l.substr(colon + 5);
    type = type.substr(type.find_first_not_of(' '));
    type = type.substr(0, type.find_first_of(" :"));
    depth2.push_back(type);
    if (type == "SEQUENCE") bodies.push_back(std::stoul(l));
  }
  const std::vector<std::string> one = {"OCTET", "OCTET", "INTEGER", "INTEGER", "SEQUENCE",
                                        "UTCTIME", "UTCTIME", "UTCTIME", "UTCTIME"};
  std::vector<std::string> expected = one;
  expected.insert(expected.end(), one.begin(), one.end());
  expected[16] = "GENERALIZEDTIME";  // ExpiredCertsOnCRL as the CRL has it
  EXPECT_EQ(depth2, expected) << listing;
  ASSERT_EQ(bodies.size(), 2u);
  // The body as received: the CRL's first inner element.
  const std::string body = dir + "/body";
  ASSERT_EQ(orvo::testing::run("openssl asn1parse -inform DER -in " + q(world.www("f.crl")) +
                               " -strparse 4 -noout -out " + q(body)),
            0);
  EXPECT_EQ(readFile(file).substr(bodies[0], readFile(body).size()), readFile(body));

  // Loads back to the same bytes.
  store->clearAll();
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
  EXPECT_EQ(store->getCrlCount(), 2);
  const std::string again = dir + "/again";
  ASSERT_EQ(store->saveCrlCache(again.c_str()), 255);
  EXPECT_EQ(readFile(again), readFile(file));
  // Mode 4 answers from the loaded cache without a request.
  CertificateStore::setCrlDownloadMode(4);
  const int before = world.requests("f.crl");
  EXPECT_EQ(store->searchCrl(f.get(), interEntry, "4001"), 255);
  EXPECT_EQ(world.requests("f.crl"), before);

  // A file others may write counts as absent.
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  store->clearAll();
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  EXPECT_EQ(store->loadCrlCache(file.c_str()), 0);
  EXPECT_EQ(store->getErrorCode(), 5149);
  EXPECT_EQ(store->getCrlCount(), 0);
  EXPECT_EQ(store->loadCrlCache((dir + "/missing").c_str()), 255);
  EXPECT_EQ(store->getCrlCount(), 0);

  // A CA list where entry caIndex no longer holds the signer: the loaded
  // slot holds no CRL; mode 4 has no answer, mode 2 fetches it again.
  store->clearAll();
  ASSERT_EQ(add("inter.der"), 255);
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(store->loadCrlCache(again.c_str()), 255);
  const int32_t moved = store->findCaEntry(certOf("inter")->getTBSCertificateRef()->getSubjectRef());
  EXPECT_EQ(store->searchCrl(f.get(), moved, "4001"), 0);
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
  CertificateStore::setCrlDownloadMode(2);
  EXPECT_EQ(store->searchCrl(f.get(), moved, "4001"), 255);
  EXPECT_EQ(world.requests("f.crl"), before + 1);
}

// A file or link in the cache file's place that is no regular file (a
// FIFO without a reader would hold the open for ever) is refused by the
// save as by the load, at once, and left as it is. Each save runs in a
// child process that an alarm ends, so a save that waits fails the test
// instead of hanging it.
TEST_F(CrlTest, CacheFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  world.crl("fifo.crl", "inter", -kDay, 7 * kDay);
  auto f = pointOf({world.url("fifo.crl")});
  ASSERT_EQ(store->searchCrl(f.get(), interEntry, "4001"), 0);
  ASSERT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
  const std::string fifo = dir + "/fifo";
  const std::string link = dir + "/fifo-link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  // 0: refused; 255: saved; 2: the child did not end.
  auto saveInChild = [&](const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(120);
      _exit(store->saveCrlCache(path.c_str()) == 255 ? 255 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  };
  for (const std::string& target : {fifo, link}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(saveInChild(target), 0);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(store->loadCrlCache(target.c_str()), 0);
  }
  EXPECT_EQ(saveInChild(dir + "/crlCache"), 255);
}

TEST_F(CrlTest, ThreadsShareTheCacheAndItsFiles) {
  constexpr int kThreads = 8;
  constexpr int kUrls = 16;
  world.crl("c.crl", "inter", -kDay, 7 * kDay);
  std::vector<std::unique_ptr<DistributionPoint>> points;
  for (int i = 0; i < kUrls; ++i) {
    writeFile(world.www("c" + std::to_string(i) + ".crl"), readFile(world.www("c.crl")));
    std::string url = world.url("c" + std::to_string(i) + ".crl");
    url.replace(url.find("/files/"), 7, "/delay/30/");
    points.push_back(pointOf({url}));
  }
  const std::vector<std::string> certs = manySubjects(kThreads * 70);
  for (size_t i = 0; i < certs.size(); ++i)
    writeFile(dir + "/c" + std::to_string(i) + ".der", certs[i]);
  const std::string caFile = dir + "/caCertsList", crlFile = dir + "/crlCache";
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CertificateStore s(softDevice().device.get(), &softDevice().lock);
      for (int i = 0; i < 70; ++i) {
        s.addCaFile((dir + "/c" + std::to_string(t * 70 + i) + ".der").c_str());
        if (i % 5 == 0) {
          const int32_t e = s.findCaEntry(certOf("inter")->getTBSCertificateRef()->getSubjectRef());
          s.searchCrl(points[static_cast<size_t>((t + i) % kUrls)].get(), e, "2001");
        }
        if (i % 20 == 0) {
          s.saveCaList(caFile.c_str());
          s.saveCrlCache(crlFile.c_str());
        }
        if (t == 3 && i == 35) {
          s.clearAll();
          s.addCaFile(pki("root.der").c_str());
          s.addCaFile(pki("inter.der").c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store->getCrlCount(), kUrls);
  EXPECT_LE(store->getCaCount(), 512);
  ASSERT_EQ(store->saveCaList(caFile.c_str()), 255);
  ASSERT_EQ(store->saveCrlCache(crlFile.c_str()), 255);
  const int32_t cas = store->getCaCount();
  // A cache file with a URL twice is refused: one slot per URL.
  ASSERT_EQ(store->loadCrlCache(crlFile.c_str()), 255);
  ASSERT_EQ(store->loadCaList(caFile.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), cas);
}

// A full table gives a new URL the slot used least recently that no
// lookup holds, emptied first; with every slot held a new URL has no
// answer. The URLs are in slot order, so a test can hold a slot's lock.
TEST_F(CrlTest, FullTableGivesANewUrlTheSlotUsedLeastRecentlyAndPlusStaysInTheUrl) {
  const std::string revoked = world.leaf("r", "inter", "8002");
  world.revoke("inter", revoked, "-crl_reason keyCompromise");
  // "+" in a path reaches the server as "+", not as a blank.
  world.crl("a+b.crl", "inter", -kDay, 7 * kDay);
  auto plus = pointOf({world.url("a+b.crl")});
  store->searchCrl(plus.get(), interEntry, "2001");
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
  EXPECT_EQ(world.requests("a%2Bb.crl") + world.requests("a+b.crl"), 1);

  // Every slot with a CRL of its own URL.
  constexpr int kSlots = 512;
  std::vector<std::unique_ptr<DistributionPoint>> points;
  const std::string crl = readFile(world.www("a+b.crl"));
  for (int i = 1; i < kSlots; ++i) {
    const std::string name = "f" + std::to_string(i) + ".crl";
    writeFile(world.www(name), crl);
    points.push_back(pointOf({world.url(name)}));
    ASSERT_EQ(store->searchCrl(points.back().get(), interEntry, "2001"), 0);
    ASSERT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
  }
  ASSERT_EQ(store->getCrlCount(), kSlots);
  // A lookup makes its slot the newest: f1.crl's, slot 1, is now the oldest.
  expect(store->searchCrl(plus.get(), interEntry, "2001"), kNot);

  const auto searchIn = [&](const std::string& file, const std::string& serial) {
    auto dp = pointOf({world.url(file)});
    return store->searchCrl(dp.get(), interEntry, serial.c_str());
  };
  world.crl("last.crl", "inter", -kDay, 7 * kDay);
  {
    // A slot held by a lookup is passed over: f2.crl's goes.
    const SemaphoreGuard held(&storeTables().crlSlots[1].lock);
    expect(searchIn("last.crl", "2001"), kNot);
  }
  expect(searchIn("last.crl", "8002"), kRev);
  const int lastRequests = world.requests("last.crl");
  EXPECT_GE(lastRequests, 1);
  EXPECT_EQ(store->getCrlCount(), kSlots);
  CertificateStore::setCrlDownloadMode(4);
  expect(searchIn("f1.crl", "8002"), kRev);
  expect(searchIn("f2.crl", "2001"), kNone);
  expect(searchIn("a+b.crl", "8002"), kRev);
  CertificateStore::setCrlDownloadMode(2);

  {
    // Every slot held: a new URL has no answer, and nothing waits.
    std::vector<std::unique_ptr<SemaphoreGuard>> held;
    for (int i = 0; i < kSlots; ++i)
      held.push_back(std::make_unique<SemaphoreGuard>(&storeTables().crlSlots[i].lock));
    world.crl("busy.crl", "inter", -kDay, 7 * kDay);
    expect(searchIn("busy.crl", "2001"), kNone);
    EXPECT_EQ(world.requests("busy.crl"), 0);
  }

  // The cache file of the full table loads again and answers.
  const std::string file = dir + "/crlCache";
  ASSERT_EQ(store->saveCrlCache(file.c_str()), 255);
  store->clearAll();
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
  EXPECT_EQ(store->getCrlCount(), kSlots);
  CertificateStore::setCrlDownloadMode(4);
  expect(searchIn("last.crl", "8002"), kRev);
  expect(searchIn("f3.crl", "2001"), kNot);
  EXPECT_EQ(world.requests("last.crl"), lastRequests);
}

TEST_F(CrlTest, StartOfVerificationRefreshFetchesTheCasPoints) {
  rootCrl = world.crl("root.crl", "root", -kDay, 7 * kDay);
  const std::string ca = world.leaf("cdpca", "root", "6001",
                                    "basicConstraints = critical,CA:TRUE\n"
                                    "keyUsage = critical,keyCertSign,cRLSign\n"
                                    "crlDistributionPoints = URI:" + world.url("root.crl") + "\n");
  ASSERT_EQ(store->addCaFile((ca + ".der").c_str()), 255);
  CertificateStore::setCrlDownloadMode(4);
  EXPECT_EQ(store->updateCrlCache(), 255);
  EXPECT_EQ(world.requests("root.crl"), 0);
  CertificateStore::setCrlDownloadMode(2);
  EXPECT_EQ(store->updateCrlCache(), 255);
  EXPECT_EQ(store->getCrlCount(), 1);
  EXPECT_EQ(world.requests("root.crl"), 1);
  EXPECT_TRUE(CertificateStore::isCacheChanged());
  CertificateStore::clearCacheChanged();
  EXPECT_EQ(store->updateCrlCache(), 255);  // fresh: the server's date only
  EXPECT_EQ(world.requests("root.crl"), 2);
  EXPECT_FALSE(CertificateStore::isCacheChanged());
  // The refreshed slot answers for root's certificates.
  const int32_t rootEntry = store->findCaEntry(certOf("root")->getTBSCertificateRef()->getSubjectRef());
  CertificateStore::setCrlDownloadMode(1);
  auto dp = pointOf({world.url("root.crl")});
  EXPECT_EQ(store->searchCrl(dp.get(), rootEntry, "6001", true), 0);
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
  EXPECT_EQ(world.requests("root.crl"), 2);
}

// A CRL served as DER, Base64 or PEM reads the same, with the times
// `openssl crl -noout -lastupdate -nextupdate` prints and the server's
// Last-Modified as its source time (the download time without one); a body
// that is no CRL gives none. An expired CRL whose issuing distribution
// point names another URL is replaced by the newer CRL found there.
TEST_F(CrlTest, DownloadsInEveryFormKeepOpensslsTimes) {
  const std::string pem = world.crl("d.crl", "inter", -kDay, 7 * kDay);
  const std::string der = world.www("d.crl");
  sh("openssl base64 -in " + q(der) + " -out " + q(world.www("d64.crl")) + " && cp " + q(pem) + " " +
     q(world.www("dpem.crl")) + " && cp " + q(der) + " " + q(world.www("dnolm.crl")) +
     " && printf 'no CRL here' > " + q(world.www("junk.crl")));
  const time_t modified = std::time(nullptr) / 60 * 60 - 3 * 3600;
  for (const char* f : {"d.crl", "d64.crl", "dpem.crl"})
    sh("touch -d @" + std::to_string(modified) + " " + q(world.www(f)));
  const auto opensslTimeOf = [&](const char* which) {
    const std::string line = sh("openssl crl -in " + q(pem) + " -noout -" + which);
    return sh("date -u -d " + q(line.substr(line.find('=') + 1)) + " +%s");
  };
  const std::string lastUpdate = opensslTimeOf("lastupdate"), nextUpdate = opensslTimeOf("nextupdate");
  for (const char* f : {"d.crl", "d64.crl", "dpem.crl", "dnolm.crl"}) {
    SCOPED_TRACE(f);
    std::string url = world.url(f);
    const bool noDate = std::string(f) == "dnolm.crl";
    if (noDate) url.replace(url.find("/files/"), 7, "/nolm/");
    const time_t before = std::time(nullptr);
    TimeValue* source = nullptr;
    std::unique_ptr<CertificateList> crl(store->fetchCrl(url.c_str(), &source));
    std::unique_ptr<TimeValue> sourceTime(source);
    ASSERT_TRUE(crl && crl->getTBSCertListRef() && sourceTime);
    const TBSCertList& tbs = *crl->getTBSCertListRef();
    EXPECT_EQ(std::to_string(tbs.getThisUpdateRef()->getSeconds()), lastUpdate);
    EXPECT_EQ(std::to_string(tbs.getNextUpdateRef()->getSeconds()), nextUpdate);
    if (noDate) {
      EXPECT_GE(sourceTime->getSeconds(), before);
      EXPECT_LE(sourceTime->getSeconds(), std::time(nullptr));
    } else {
      EXPECT_EQ(sourceTime->getSeconds(), modified);
    }
  }
  TimeValue* none = nullptr;
  EXPECT_EQ(store->fetchCrl(world.url("junk.crl").c_str(), &none), nullptr);
  EXPECT_EQ(none, nullptr);

  // The issuing distribution point of an expired CRL: both URLs named, the
  // newer CRL at the second.
  const std::string idp = "issuingDistributionPoint = critical,@idp\n[idp]\nfullname = URI:" +
                          world.url("idp-old.crl") + ", URI:" + world.url("idp-new.crl") + "\n";
  world.crl("idp-old.crl", "inter", -10 * kDay, -kDay, idp);
  world.crl("idp-new.crl", "inter", -3600, 7 * kDay, idp);
  auto dp = pointOf({world.url("idp-old.crl")});
  EXPECT_EQ(store->searchCrl(dp.get(), interEntry, "7001"), 0);
  EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
  EXPECT_FALSE(store->isCrlExpired());
  EXPECT_EQ(world.requests("idp-old.crl"), 1);
  EXPECT_EQ(world.requests("idp-new.crl"), 1);
}

// The server's Last-Modified of a CRL decides whether a kept CRL is fetched
// again. A date the HTTP date reader cannot read is never taken for the
// download time, nor for "not newer": the CRL is fetched again, so a
// revocation the server published is found. A date it reads keeps the CRL
// until the server's copy is newer.
TEST_F(CrlTest, ServerDatesItCannotReadFetchTheCrlAgain) {
  const std::string good = world.leaf("good", "inter", "2001");
  world.crl("before.crl", "inter", -kDay, 7 * kDay);
  world.revoke("inter", good, "-crl_reason keyCompromise");
  world.crl("after.crl", "inter", -3600, 7 * kDay);
  const auto hex = [](const std::string& text) {
    std::string out;
    char b[3];
    for (unsigned char c : text) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  const struct Row {
    std::string lastModified;
    long long seconds;  // -1: not read
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", -1},
      {"Mon, 06 Nov 1994 08:49:37 GMT", -1},  // not that date's day
      {"Sun, 31 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:61 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 +0000", -1},
      {"Sun, 06 Nov 1994 08:49 GMT", -1},
      {"1994-11-06T08:49:37Z", -1},
      {"yesterday", -1},
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0x", 31), -1},
      {"", -1},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lastModified);
    const std::string name = "lm" + std::to_string(n++) + ".crl";
    const std::string url = world.at("/lm/" + hex(r.lastModified) + "/" + name);
    writeFile(world.www(name), readFile(world.www("before.crl")));
    TimeValue* source = nullptr;
    std::unique_ptr<CertificateList> crl(store->fetchCrl(url.c_str(), &source));
    std::unique_ptr<TimeValue> sourceTime(source);
    ASSERT_TRUE(crl);
    if (r.seconds < 0) {
      EXPECT_EQ(sourceTime, nullptr);
    } else {
      ASSERT_TRUE(sourceTime);
      EXPECT_EQ(static_cast<long long>(sourceTime->getSeconds()), r.seconds);
    }
    auto dp = pointOf({url});
    expect(store->searchCrl(dp.get(), interEntry, "2001"), kNot);
    // The server now serves the CRL that revokes the leaf.
    writeFile(world.www(name), readFile(world.www("after.crl")));
    expect(store->searchCrl(dp.get(), interEntry, "2001"), r.seconds < 0 ? kRev : kNot);
  }
}

}  // namespace
