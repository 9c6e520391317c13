// Qualified-certificate statements: openssl-made qcStatements values and
// hand-made edge cases, with byte-exact writing back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "QcStatements.h"
#include "RoundTrip.h"
#include "TestUtil.h"
#include "testsupport.h"

using rectest::plain;
using testutil::Bytes;
using testutil::HeapText;
using testutil::hex;

namespace {

std::string text(char* s) { return HeapText(s).str(); }

std::unique_ptr<QCStatements> corpusStatements(const std::string& name) {
  const Bytes der = testutil::readFile(orvo::testing::testCrlCorpus().path(name));
  QCStatements* qs = nullptr;
  if (der.empty() || !plain<QCStatements>(hex(der), "", &qs)) return nullptr;
  return std::unique_ptr<QCStatements>(qs);
}

TEST(QcStatementRecords, OpensslStatements) {
  auto qs = corpusStatements("qc.ext");
  ASSERT_NE(qs, nullptr);
  const std::vector<const char*> ids = {QCStatement::kCompliance, QCStatement::kSscd,
                                        QCStatement::kLimitValue, QCStatement::kRetentionPeriod,
                                        "1.3.6.1.5.5.7.11.2",     "0.4.0.1862.1.6",
                                        "0.4.0.1862.1.5"};
  ASSERT_EQ(qs->getCount(), static_cast<int32_t>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_TRUE(qs->isStatementId(static_cast<int32_t>(i), ids[i])) << ids[i];
  const ObjectIdentifier compliance(QCStatement::kCompliance);
  EXPECT_TRUE(qs->isStatementId(0, &compliance));
  EXPECT_FALSE(qs->isStatementId(1, &compliance));
  EXPECT_FALSE(qs->isStatementId(7, &compliance));

  std::unique_ptr<MonetaryValue> limit(qs->getRef(2)->getMonetaryValue());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(text(limit->getCurrencyRef()->getAlphabetic()), "EUR");
  EXPECT_EQ(limit->getAmount(), 5u);
  EXPECT_EQ(limit->getExponent(), 3u);
  uint32_t years = 0;
  ASSERT_TRUE(qs->getRef(3)->getRetentionPeriod(&years));
  EXPECT_EQ(years, 20u);
  // Statements read as received and written back: no typed value.
  for (int i : {4, 5, 6}) {
    const QCStatement* s = qs->getRef(i);
    EXPECT_EQ(s->getKind(), QCStatement::Kind::kOther);
    EXPECT_NE(s->getRawInfoRef(), nullptr);
    EXPECT_EQ(s->getSemanticsInformation(), nullptr);
    EXPECT_EQ(s->getMonetaryValue(), nullptr);
  }
}

TEST(QcStatementRecords, SemanticsV1AndNumericCurrency) {
  auto qs = corpusStatements("qc-v1.ext");
  ASSERT_NE(qs, nullptr);
  ASSERT_EQ(qs->getCount(), 2);
  std::unique_ptr<SemanticsInformation> sem(qs->getRef(0)->getSemanticsInformation());
  ASSERT_NE(sem, nullptr);
  EXPECT_TRUE(sem->getSemanticsIdentifierRef()->equalsText("1.2.3.7"));
  const NameRegistrationAuthorities* nra = sem->getNameRegistrationAuthoritiesRef();
  ASSERT_NE(nra, nullptr);
  ASSERT_EQ(nra->getCount(), 1);
  Buffer w;
  nra->getRef(0)->encode(&w);
  const std::string uri = "http://nra.example.test/";
  Bytes expected = testutil::unhex("86 18");
  expected.insert(expected.end(), uri.begin(), uri.end());
  EXPECT_EQ(hex(testutil::content(w)), hex(expected));
  std::unique_ptr<MonetaryValue> limit(qs->getRef(1)->getMonetaryValue());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->getCurrencyRef()->getAlphabeticRef(), nullptr);
  EXPECT_EQ(limit->getCurrencyRef()->getNumeric(), 978u);
}

struct Case {
  const char* what;
  const char* der;
  bool ok;
};

TEST(QcStatementRecords, StatementEdgeCases) {
  const std::vector<Case> cases = {
      {"compliance alone", "30 08 06 06 04 00 8E 46 01 01", true},
      {"compliance with information", "30 0A 06 06 04 00 8E 46 01 01 05 00", false},
      {"SSCD with information", "30 0A 06 06 04 00 8E 46 01 04 05 00", false},
      {"retention 20", "30 0B 06 06 04 00 8E 46 01 03 02 01 14", true},
      {"negative retention", "30 0B 06 06 04 00 8E 46 01 03 02 01 FF", false},
      {"element after the retention", "30 0D 06 06 04 00 8E 46 01 03 02 01 14 05 00", false},
      {"unknown statement alone", "30 04 06 02 2A 03", true},
      {"unknown statement with information", "30 06 06 02 2A 03 05 00", true},
      {"unknown statement with two elements", "30 08 06 02 2A 03 05 00 05 00", false},
      {"limit EUR 5 3", "30 15 06 06 04 00 8E 46 01 02 30 0B 13 03 45 55 52 02 01 05 02 01 03",
       true},
      {"limit numeric 978", "30 14 06 06 04 00 8E 46 01 02 30 0A 02 02 03 D2 02 01 05 02 01 03",
       true},
      {"negative exponent", "30 15 06 06 04 00 8E 46 01 02 30 0B 13 03 45 55 52 02 01 05 02 01 FD",
       false},
      {"negative amount", "30 15 06 06 04 00 8E 46 01 02 30 0B 13 03 45 55 52 02 01 FB 02 01 03",
       false},
      {"element after the exponent",
       "30 17 06 06 04 00 8E 46 01 02 30 0D 13 03 45 55 52 02 01 05 02 01 03 05 00", false},
      {"NUL in the currency",
       "30 15 06 06 04 00 8E 46 01 02 30 0B 13 03 45 00 52 02 01 05 02 01 03", false},
      {"semantics empty", "30 0C 06 08 2B 06 01 05 05 07 0B 01 30 00", true},
      {"semantics OID only", "30 10 06 08 2B 06 01 05 05 07 0B 01 30 04 06 02 2A 03", true},
      {"semantics with element after the authorities",
       "30 14 06 08 2B 06 01 05 05 07 0B 01 30 08 06 02 2A 03 30 00 05 00", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain<QCStatement>(c.der), c.ok) << c.what;
  EXPECT_TRUE(plain<QCStatements>("30 00"));
  EXPECT_TRUE(plain<SemanticsInformation>("30 00"));
  EXPECT_FALSE(plain<QCStatements>("30 12 30 04 06 02 2A 03 30 0A 06 06 04 00 8E 46 01 01 05 00"));
}

// Statements made with `openssl asn1parse -genconf`: QC compliance carrying
// information fails the statement and with it the whole list.
TEST(QcStatementRecords, HandBuiltComplianceWithInformation) {
  const Bytes der = testutil::readFile(orvo::testing::testCrlCorpus().path("qc-info.der"));
  ASSERT_FALSE(der.empty());
  EXPECT_FALSE(plain<QCStatements>(hex(der)));
}

TEST(QcStatementRecords, TypedInformationAndCurrencyForms) {
  QCStatement s;
  s.setStatementId(QCStatement::kCompliance);
  MonetaryValue m;
  EXPECT_EQ(s.setStatementInfo(&m), 0);
  EXPECT_EQ(s.setRetentionPeriod(3), 0);
  s.setStatementId(QCStatement::kRetentionPeriod);
  EXPECT_EQ(s.setStatementInfo(&m), 0);
  EXPECT_EQ(s.setRetentionPeriod(20), 1);
  uint32_t years = 0;
  EXPECT_TRUE(s.getRetentionPeriod(&years));
  EXPECT_EQ(years, 20u);
  Buffer w;
  s.encode(&w);
  EXPECT_EQ(hex(testutil::content(w)),
            hex(testutil::unhex("30 0B 06 06 04 00 8E 46 01 03 02 01 14")));

  Iso4217CurrencyCode c;
  c.setAlphabetic("EUR");
  Buffer a;
  c.encode(&a);
  EXPECT_EQ(hex(testutil::content(a)), hex(testutil::unhex("13 03 45 55 52")));
  c.setNumeric(978);
  EXPECT_EQ(c.getAlphabetic(), nullptr);
  Buffer n;
  c.encode(&n);
  EXPECT_EQ(hex(testutil::content(n)), hex(testutil::unhex("02 02 03 D2")));
  c.setAlphabetic("EUR");
  EXPECT_EQ(c.getNumeric(), 0u);
}

}  // namespace
