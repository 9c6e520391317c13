// Certificate policies: the records over bytes made by hand (what decodes,
// what is refused, byte-exact writing back) and over the certificatePolicies
// extension of an openssl-made certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "Policies.h"
#include "RoundTrip.h"
#include "TestUtil.h"
#include "testsupport.h"

using rectest::plain;
using testutil::Bytes;
using testutil::HeapText;
using testutil::hex;

namespace {

// For getters whose char* result the caller has to release, such as getCpsUri; the wrapper lives
// just for this expression, and the text goes on as a std::string.
std::string text(char* s) { return HeapText(s).str(); }

// A DER element of a one-byte tag over hex content.
std::string tlv(const std::string& tag, const std::string& content) {
  // The length counts bytes, not hex characters, and is written in the shortest DER form: 5 gives
  // "05", 200 gives "81 C8", 300 gives "82 012C". Two length bytes are enough up to 65535.
  const size_t n = testutil::unhex(content).size();
  char len[32];
  if (n < 128)
    std::snprintf(len, sizeof len, "%02zX", n);
  else if (n < 256)
    std::snprintf(len, sizeof len, "81 %02zX", n);
  else
    std::snprintf(len, sizeof len, "82 %04zX", n);
  return tag + " " + len + " " + content;
}

const std::string kPolicyOid = "06 02 2A 03";                   // 1.2.3
const std::string kCpsId = "06 08 2B 06 01 05 05 07 02 01";     // id-qt-cps
const std::string kNoticeId = "06 08 2B 06 01 05 05 07 02 02";  // id-qt-unotice
const std::string kCps = tlv("16", "61 62 63");                 // "abc"
// The INTEGERs 1 to 4. This and kCps, kRef and kText are built at start-up in the order written,
// so kNumbers has to stand before kRef, which uses it.
const std::string kNumbers = tlv("30", "02 01 01 02 01 02 02 01 03 02 01 04");
// A notice reference: the organization as IA5String (6 bytes with its header) followed by the 14
// bytes of kNumbers, together 30 14.
const std::string kRef = tlv("30", tlv("16", "4F 72 76 6F") + kNumbers);  // "Orvo"
const std::string kText = tlv("0C", "C3 A8");                             // UTF8 "è"

// One row: hex input and whether it must decode. what is printed on failure, since the rows share
// one EXPECT line.
struct Case {
  const char* what;
  std::string der;
  bool ok;
};

// Both fields of a notice are optional, but their order is fixed: reference first, then at most
// one text, then nothing. Inside a reference the numbers list may be empty but not absent.
TEST(PolicyRecords, UserNotices) {
  // In the last row the text claims 5 bytes while the notice has one left after the text's header:
  // an inner length must not reach past the outer one.
  const std::vector<Case> cases = {
      {"empty notice", "30 00", true},
      {"UTF8 text only", tlv("30", kText), true},
      {"IA5 text only", tlv("30", "16 01 41"), true},
      {"Visible text only", tlv("30", "1A 01 41"), true},
      {"BMP text only", tlv("30", "1E 02 00 41"), true},
      {"reference only", tlv("30", kRef), true},
      {"reference and text", tlv("30", kRef + kText), true},
      {"reference without numbers", tlv("30", tlv("30", "16 01 41 30 00")), true},
      {"element after the text", tlv("30", kText + "05 00"), false},
      {"second text", tlv("30", kText + kText), false},
      {"element after the numbers", tlv("30", tlv("30", "16 01 41" + kNumbers + "05 00")), false},
      {"numbers not INTEGERs", tlv("30", tlv("30", "16 01 41 30 03 04 01 01")), false},
      {"reference without a numbers list", tlv("30", tlv("30", "16 01 41")), false},
      {"text longer than the notice", "30 03 0C 05 41", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain<UserNotice>(c.der), c.ok) << c.what;
}

// The tag alone decides the kind: 0x16 is a CPS URI, 0x30 a user notice. A NUL inside the URI is
// refused because the URI is handed out as a C string, which would end at the "a".
TEST(PolicyRecords, QualifiersAreChosenByTag) {
  const std::vector<Case> cases = {
      {"IA5String is a CPS URI", kCps, true},
      {"SEQUENCE is a user notice", tlv("30", kText), true},
      {"NUL inside a CPS URI", "16 03 61 00 62", false},
      {"OCTET STRING", "04 01 41", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain<Qualifier>(c.der), c.ok) << c.what;

  // plain hands the decoded object over through this pointer and the test deletes it, once for
  // each of the two decodes.
  Qualifier* q = nullptr;
  ASSERT_TRUE(plain<Qualifier>(kCps, "", &q));
  EXPECT_EQ(text(q->getCpsUri()), "abc");
  // Just one alternative is set; the getter of the other gives null.
  EXPECT_EQ(q->getUserNotice(), nullptr);
  delete q;
  ASSERT_TRUE(plain<Qualifier>(tlv("30", "1E 02 00 41"), "", &q));
  EXPECT_EQ(q->getCpsUri(), nullptr);
  ASSERT_NE(q->getUserNoticeRef(), nullptr);
  // 30 is the BMPString tag 0x1E. The length is in bytes, so the single character 00 41 counts as
  // 2.
  EXPECT_EQ(q->getUserNoticeRef()->getExplicitTextType(), 30);
  EXPECT_EQ(q->getUserNoticeRef()->getExplicitTextLength(), 2u);
  delete q;
}

// Builds from the inside out: a qualifier of each kind, a policy holding both, then lists of
// policies. A fault at any depth has to make the whole decode fail.
TEST(PolicyRecords, PoliciesAndQualifierLists) {
  const std::string cpsInfo = tlv("30", kCpsId + kCps);
  const std::string noticeInfo = tlv("30", kNoticeId + tlv("30", kRef + kText));
  const std::string both = tlv("30", kPolicyOid + tlv("30", cpsInfo + noticeInfo));
  const std::vector<Case> info = {
      {"OID only", tlv("30", kPolicyOid), true},
      {"CPS and notice", both, true},
      {"empty qualifier list", tlv("30", kPolicyOid + "30 00"), true},
      {"element after the qualifiers", tlv("30", kPolicyOid + tlv("30", cpsInfo) + "05 00"), false},
      {"qualifier without value", tlv("30", kPolicyOid + tlv("30", tlv("30", kCpsId))), false},
      {"element after a qualifier value",
       tlv("30", kPolicyOid + tlv("30", tlv("30", kCpsId + kCps + "05 00"))), false},
      {"no OID", tlv("30", tlv("30", cpsInfo)), false},
      {"empty", "30 00", false},
  };
  for (const Case& c : info) EXPECT_EQ(plain<PolicyInformation>(c.der), c.ok) << c.what;

  // 30 02 05 00 is a policy with a NULL where its OID belongs; one such entry spoils the list even
  // though the first is good.
  const std::vector<Case> lists = {
      {"empty list", "30 00", true},
      {"two policies", tlv("30", tlv("30", kPolicyOid) + both), true},
      {"second policy undecodable", tlv("30", tlv("30", kPolicyOid) + "30 02 05 00"), false},
  };
  for (const Case& c : lists) EXPECT_EQ(plain<CertificatePolicies>(c.der), c.ok) << c.what;

  PolicyInformation* p = nullptr;
  ASSERT_TRUE(plain<PolicyInformation>(tlv("30", kPolicyOid), "", &p));
  // A policy that is just an OID gives null for the qualifiers, not an empty list.
  EXPECT_EQ(p->getPolicyQualifiers(), nullptr);
  delete p;
  ASSERT_TRUE(plain<PolicyInformation>(both, "", &p));
  const PolicyQualifiers* qs = p->getPolicyQualifiersRef();
  ASSERT_NE(qs, nullptr);
  ASSERT_EQ(qs->getCount(), 2);
  EXPECT_TRUE(qs->isPolicyQualifierId(0, PolicyQualifierInfo::kCps));
  EXPECT_TRUE(qs->isPolicyQualifierId(1, PolicyQualifierInfo::kUserNotice));
  const ObjectIdentifier notice(PolicyQualifierInfo::kUserNotice);
  EXPECT_TRUE(qs->equals(1, &notice));
  EXPECT_FALSE(qs->equals(0, &notice));
  // Ids are replaced by index; a wrong index changes nothing.
  EXPECT_EQ(p->setQualifierId(2, "1.2.3.9"), 0);
  // With two qualifiers the valid indexes are 0 and 1, so 2 and -1 are the nearest wrong ones on
  // either side.
  EXPECT_EQ(p->setQualifierId(-1, "1.2.3.9"), 0);
  EXPECT_EQ(p->setQualifierId(0, "1.2.3.9"), 1);
  // The list is fetched from p again, so the check does not rest on the pointer taken before the
  // change.
  EXPECT_TRUE(p->getPolicyQualifiersRef()->isPolicyQualifierId(0, "1.2.3.9"));
  delete p;
}

// The list passes index-based calls on to its policies. Each bad index, missing OID or missing
// qualifier list must give false or 0.
TEST(PolicyRecords, ListForwardersAndIndexes) {
  CertificatePolicies list;
  PolicyInformation a("1.2.3");
  PolicyInformation none;
  EXPECT_FALSE(none.isPolicyIdentifier("1.2.3"));
  PolicyQualifiers qs;
  PolicyQualifierInfo cps;
  // Filled from the inside out: the qualifier goes into its info, the info into the qualifiers,
  // those into the policy, and the policy into the list last.
  cps.setPolicyQualifierId(PolicyQualifierInfo::kCps);
  Qualifier q;
  q.setCpsUri("http://x.test/");
  cps.setQualifier(&q);
  qs.add(&cps);
  a.setPolicyQualifiers(&qs);
  list.add(&a);
  list.add(&none);
  const ObjectIdentifier oid("1.2.3");
  EXPECT_TRUE(list.isPolicyIdentifier(0, "1.2.3"));
  EXPECT_TRUE(list.isPolicyIdentifier(0, &oid));
  EXPECT_TRUE(list.isPolicyIdentifier(0, &a));
  EXPECT_FALSE(list.isPolicyIdentifier(1, "1.2.3"));
  // Entry 1 has no OID, so it matches neither a text nor another policy.
  EXPECT_FALSE(list.isPolicyIdentifier(1, &a));
  EXPECT_FALSE(list.isPolicyIdentifier(2, "1.2.3"));
  EXPECT_FALSE(list.isPolicyIdentifier(-1, &oid));
  // setQualifierText replaces the qualifier's id.
  EXPECT_EQ(list.setQualifierText(0, 1, "1.2.9"), 0);
  // The first index picks the policy, the second its qualifier. Policy 1 has no qualifiers at all,
  // and policy 5 in the next call does not exist.
  EXPECT_EQ(list.setQualifierText(1, 0, "1.2.9"), 0);
  EXPECT_EQ(list.setQualifierText(5, 0, "1.2.9"), 0);
  EXPECT_EQ(list.setQualifierText(0, 0, PolicyQualifierInfo::kUserNotice), 1);
  EXPECT_TRUE(list.getRef(0)->getPolicyQualifiersRef()->isPolicyQualifierId(
      0, PolicyQualifierInfo::kUserNotice));
  EXPECT_FALSE(qs.setPolicyQualifierId(3, "1.2"));
  EXPECT_FALSE(qs.isPolicyQualifierId(3, PolicyQualifierInfo::kCps));
  EXPECT_TRUE(list.remove(1));
  // The first removal left one entry, so index 1 is now past the end.
  EXPECT_FALSE(list.remove(1));
  EXPECT_EQ(list.getCount(), 1);
}

// Texts are stored as a tag and counted bytes, so "abc" has length 3 and its encoding holds no
// closing NUL.
TEST(PolicyRecords, SettersStoreTextWithoutTerminator) {
  UserNotice n;
  n.setExplicitTextUtf8("abc");
  EXPECT_EQ(n.getExplicitTextLength(), 3u);
  EXPECT_EQ(n.getExplicitTextType(), 12);
  Buffer w;
  n.encode(&w);
  EXPECT_EQ(hex(testutil::content(w)), hex(testutil::unhex("30 05 0C 03 61 62 63")));
  n.setExplicitTextVisible("ab");
  EXPECT_EQ(n.getExplicitTextType(), 26);
  EXPECT_EQ(n.getExplicitTextLength(), 2u);
  // A null text clears the field: the type goes back to 0, which marks that no text is present.
  n.setExplicitTextVisible(nullptr);
  EXPECT_EQ(n.getExplicitText(), nullptr);
  EXPECT_EQ(n.getExplicitTextType(), 0);

  NoticeReference ref;
  ref.setOrganizationVisible("Orvo");
  EXPECT_EQ(ref.getOrganizationLength(), 4u);
  // The numbers are passed as heap objects, and the test keeps no pointer with which to free them.
  ref.addNoticeNumber(new int64_t(1));
  // 2 to the power of 32 does not fit in 32 bits, so a narrower type on the way would lose it. It
  // takes five content bytes, 01 00 00 00 00, which makes the list 3 + 7 = 10 (0A) bytes and the
  // whole reference 6 + 12 = 18 (12).
  ref.addNoticeNumber(new int64_t(0x100000000LL));
  EXPECT_EQ(*ref.getNoticeNumber(1), 0x100000000LL);
  EXPECT_EQ(ref.getNoticeNumber(2), nullptr);
  Buffer r;
  ref.encode(&r);
  EXPECT_EQ(hex(testutil::content(r)),
            hex(testutil::unhex("30 12 1A 04 4F 72 76 6F 30 0A 02 01 01 02 05 01 00 00 00 00")));

  // Equality: same tag and bytes, and no reference on either side.
  UserNotice a, b;
  a.setExplicitTextUtf8("x");
  b.setExplicitTextUtf8("x");
  EXPECT_EQ(a.equals(&b), 255);
  b.setExplicitTextVisible("x");
  // Same byte "x", but VisibleString against UTF8String: the tag counts.
  EXPECT_EQ(a.equals(&b), 0);
  b.setExplicitTextUtf8("x");
  b.setNoticeRef(&ref);
  a.setNoticeRef(&ref);
  // Both sides have equal text and the same reference, yet the result is 0: a notice with a
  // reference never compares equal here.
  EXPECT_EQ(a.equals(&b), 0);
  UserNotice empty1, empty2;
  EXPECT_EQ(empty1.equals(&empty2), 255);
}

// A notice made with `openssl asn1parse -genconf`: an element after its
// explicit text.
TEST(PolicyRecords, HandBuiltNoticeWithTrailingElement) {
  const Bytes der = testutil::readFile(orvo::testing::testCrlCorpus().path("notice-after.der"));
  ASSERT_FALSE(der.empty());
  EXPECT_FALSE(plain<UserNotice>(hex(der)));
  Bytes clean(der.begin(), der.end() - 2);  // without the trailing NULL
  // The outer length must shrink with the content, or the notice would claim two bytes it no
  // longer has. This relies on the one-byte length form: 18 bytes in all give 10 here.
  clean[1] = static_cast<uint8_t>(clean.size() - 2);
  EXPECT_TRUE(plain<UserNotice>(hex(clean)));
}

// The certificatePolicies value of an openssl-made certificate.
TEST(PolicyRecords, OpensslCertificatePolicies) {
  const Bytes der = testutil::readFile(orvo::testing::testCrlCorpus().path("policies.ext"));
  ASSERT_FALSE(der.empty());
  CertificatePolicies* cp = nullptr;
  ASSERT_TRUE(plain<CertificatePolicies>(hex(der), "", &cp));
  // Takes ownership at once, because a failing ASSERT leaves the test early. The pointers obtained
  // below belong to this object and are not freed separately.
  std::unique_ptr<CertificatePolicies> owner(cp);
  // Three policies: a bare OID, one with qualifiers, and a third of which just the OID is checked.
  ASSERT_EQ(cp->getCount(), 3);
  EXPECT_TRUE(cp->isPolicyIdentifier(0, "1.2.3.4"));
  EXPECT_TRUE(cp->isPolicyIdentifier(1, "1.2.3.5"));
  EXPECT_TRUE(cp->isPolicyIdentifier(2, "1.2.3.6"));
  EXPECT_EQ(cp->getRef(0)->getPolicyQualifiersRef(), nullptr);
  const PolicyQualifiers* qs = cp->getRef(1)->getPolicyQualifiersRef();
  ASSERT_NE(qs, nullptr);
  ASSERT_EQ(qs->getCount(), 3);
  EXPECT_TRUE(qs->isPolicyQualifierId(0, PolicyQualifierInfo::kCps));
  EXPECT_STREQ(qs->getRef(0)->getQualifierRef()->getCpsUriRef(), "http://cps.example.test/cps");

  const UserNotice* n1 = qs->getRef(1)->getQualifierRef()->getUserNoticeRef();
  ASSERT_NE(n1, nullptr);
  const NoticeReference* ref = n1->getNoticeRefRef();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->getOrganizationType(), 22);  // ia5org
  // The organization is bytes with a length, with no promise of a closing NUL, so the string is
  // built from both.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ref->getOrganizationRef()),
                        ref->getOrganizationLength()),
            "Orvo Corpus");
  // An ASSERT, because the loop dereferences its results and getNoticeNumber gives null past the
  // end.
  ASSERT_EQ(ref->getNoticeNumberCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*ref->getNoticeNumber(i), i + 1);
  EXPECT_EQ(n1->getExplicitTextType(), 12);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n1->getExplicitTextRef()),
                        n1->getExplicitTextLength()),
            "Firma qualificata \xC3\xA8 valida");

  const UserNotice* n2 = qs->getRef(2)->getQualifierRef()->getUserNoticeRef();
  ASSERT_NE(n2, nullptr);
  // The third qualifier has a text but no reference, so the reference must be null while the text
  // still reads.
  EXPECT_EQ(n2->getNoticeRefRef(), nullptr);
  EXPECT_EQ(n2->getExplicitTextType(), 30);
  // openssl writes the BMP: text's bytes as they stand under tag 30; they
  // are kept unchanged.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n2->getExplicitTextRef()),
                        n2->getExplicitTextLength()),
            "Second notice");
}

}  // namespace
