// CRLs from a private slapd (testing/netfix/slapdfix.py): the URL forms of
// distribution points, with and without ";binary" (slapd answers a plain
// request under the ";binary" type), and the source time beside ldapsearch's modifyTimestamp.
#include "CrlTestSupport.h"
#include "LdapUrl.h"
#include "TimeValue.h"

namespace {

using namespace verifytest;
using orvo::testing::writeFile;

TEST_F(StoreTest, CrlOverLdapAnswersForEveryUrlForm) {
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  const int32_t inter = store->findCaEntry(certOf("inter")->getTBSCertificateRef()->getSubjectRef());
  CertificateStore::setCrlDownloadMode(3);
  CertificateStore::setNetworkTimeout(10);
  CrlWorld world;
  const std::string leaf = world.leaf("l", "inter", "5001");
  world.revoke("inter", leaf, "-crl_reason keyCompromise");
  world.crl("l.crl", "inter", -kDay, 7 * kDay);
  const std::string ldif = world.dir() + "/extra.ldif";
  const std::string crlFile = "file://" + world.www("l.crl");
  writeFile(ldif, "dn: cn=Path Inter,o=Orvo Test,c=IT\nobjectClass: cRLDistributionPoint\n"
                  "cn: Path Inter\ncertificateRevocationList;binary:< " + crlFile + "\n");
  orvo::testing::FixtureProcess slapd(orvo::testing::sourceDir() + "/testing/netfix/slapdfix.py",
                                      {orvo::testing::testPki().dir, "120", ldif}, "SLAPD_URL");
  std::string base = slapd.url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string stamp = sh("ldapsearch -x -LLL -H " + q(base) +
                               " -b 'cn=Path Inter,o=Orvo Test,c=IT' -s base modifyTimestamp | "
                               "sed -n 's/^modifyTimestamp: //p'");
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  const std::string dn = "/cn=Path%20Inter,o=Orvo%20Test,c=IT";
  for (const std::string& url :
       {base + dn + "?certificateRevocationList;binary", base + dn,
        base + dn + "?certificateRevocationList", base + dn + "?certificateRevocationList?base?(objectClass=*)",
        base + "/o=Orvo%20Test,c=IT?certificateRevocationList?one?(cn=Path%20Inter)"}) {
    SCOPED_TRACE(url);
    auto dp = pointOf({url});
    EXPECT_EQ(store->searchCrl(dp.get(), inter, "5001"), 255);
    EXPECT_EQ(store->searchCrl(dp.get(), inter, "5002"), 0);
    EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNotRevoked);
    TimeValue* source = nullptr;
    std::unique_ptr<CertificateList> crl(store->fetchCrl(url.c_str(), &source));
    std::unique_ptr<TimeValue> sourceTime(source);
    ASSERT_NE(crl, nullptr);
    ASSERT_NE(sourceTime, nullptr);
    EXPECT_STREQ(sourceTime->getTextRef(), stamp.c_str());
  }
  for (const std::string& url : {std::string("ldap:///cn=Path%20Inter,o=Orvo%20Test,c=IT"),
                                 base + "/cn=Nobody,o=Orvo%20Test,c=IT", base + dn + "?cACertificate"}) {
    SCOPED_TRACE(url);
    auto dp = pointOf({url});
    EXPECT_EQ(store->searchCrl(dp.get(), inter, "5001"), 0);
    EXPECT_EQ(store->getCrlAnswer(), RevocationAnswer::kNoAnswer);
  }
  CertificateStore::setCrlDownloadMode(2);
}

TEST(LdapUrl, PartsOfDistributionPointUrls) {
  LdapUrl u;
  ASSERT_TRUE(parseLdapUrl("LDAP://h.example:1389/cn=a%2Cb+sn=c,o=x?certificateRevocationList;binary?SUB?(cn=a%20b)", &u));
  EXPECT_EQ(u.host, "h.example");
  EXPECT_EQ(u.port, 1389);
  EXPECT_EQ(u.dn, "cn=a,b+sn=c,o=x");
  EXPECT_EQ(u.attribute, "certificateRevocationList;binary");
  EXPECT_EQ(u.scope, 2);
  EXPECT_EQ(u.filterName, "cn");
  EXPECT_EQ(u.filterValue, "a b");
  ASSERT_TRUE(parseLdapUrl("ldap://h/o=x", &u));
  EXPECT_EQ(u.port, 389);
  EXPECT_EQ(u.attribute, "certificaterevocationlist");
  EXPECT_EQ(u.scope, 0);
  EXPECT_TRUE(u.filterName.empty());
  ASSERT_TRUE(parseLdapUrl("ldap://h/o=x??one?objectClass=*", &u));
  EXPECT_EQ(u.scope, 1);
  EXPECT_TRUE(u.filterName.empty());
  for (const char* bad : {"ldap:///o=x", "http://h/o=x", "ldap://h:0/o=x", "ldap://h:99999/o=x",
                          "ldap://h/o=%zz", "ldap://h/o=x%", "ldap://h/o=x?a?base?(nofilter)",
                          "ldap://h/o=%00"})
    EXPECT_FALSE(parseLdapUrl(bad, &u)) << bad;
}

}  // namespace
