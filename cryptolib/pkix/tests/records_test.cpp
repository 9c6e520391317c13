// Extensions, general names, extension values and attributes over bytes
// made by hand: what decodes, what is refused, and that what decodes writes
// back the bytes it was read from.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Attributes.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "Extension.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "Name.h"
#include "TBSCertificate.h"
#include "ObjectIdentifier.h"
#include "RoundTrip.h"
#include "TestUtil.h"

using testutil::Bytes;
using testutil::HeapText;
using testutil::hex;
using testutil::unhex;

using rectest::plain;
using rectest::tagged;

namespace {

std::string text(char* s) { return HeapText(s).str(); }

// ------------------------------------------------------------------ lists

TEST(RecordLists, EmptyListsDecodeInEveryMember) {
  EXPECT_TRUE(plain<GeneralNames>("30 00"));
  EXPECT_TRUE(plain<Extensions>("30 00"));
  EXPECT_TRUE(plain<AuthorityInfoAccessSyntax>("30 00"));
  EXPECT_TRUE(plain<AttributeValueSet>("31 00"));
  EXPECT_TRUE(plain<AttributeSet>("31 00"));
  EXPECT_TRUE(plain<AttributeList>("30 00"));
  EXPECT_TRUE(plain<AttributeValueSet>("31 80 00 00", "31 00"));
  EXPECT_TRUE(plain<AttributeSet>("31 80 00 00", "31 00"));
}

TEST(RecordLists, ItemsMustEndInsideTheListAndTheListExactly) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  } cases[] = {
      {"two names", "30 06 82 01 61 82 01 62", true},
      {"item runs past the list", "30 03 82 03 61 62 63", false},
      {"bytes after the last item", "30 05 82 01 61 01 00", false},
      {"an unknown alternative", "30 03 89 01 61", false},
      {"list longer than the data", "30 08 82 01 61", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain<GeneralNames>(c.hex), c.ok);
    std::string t = std::string("A1") + (c.hex + 2);
    EXPECT_EQ(tagged<GeneralNames>(0xA1, t), c.ok);
  }
}

TEST(RecordLists, TaggedDecodeRefusesAnotherTagWithoutConsuming) {
  Buffer b;
  testutil::fill(b, "A1 03 82 01 61");
  GeneralNames names;
  EXPECT_FALSE(names.decodeTagged(0xA2, &b));
  EXPECT_EQ(b.getPosition(), 0u);
  EXPECT_TRUE(names.decodeTagged(0xA1, &b));
  EXPECT_EQ(names.getCount(), 1);
}

TEST(RecordLists, CopiesAreIndependentAndSetRemoveKeepOrder) {
  GeneralNames names;
  for (const char* dns : {"a.example", "b.example", "c.example"}) {
    GeneralName n;
    n.setDNSName(dns);
    names.append(&n);
  }
  GeneralNames* copy = names.clone();
  GeneralName z;
  z.setDNSName("z.example");
  EXPECT_TRUE(copy->set(1, &z));
  EXPECT_FALSE(copy->set(3, &z));
  EXPECT_TRUE(copy->remove(0));
  EXPECT_FALSE(copy->remove(2));
  ASSERT_EQ(copy->getCount(), 2);
  EXPECT_EQ(text(copy->getRef(0)->getDNSName()), "z.example");
  EXPECT_EQ(text(copy->getRef(1)->getDNSName()), "c.example");
  delete copy;
  EXPECT_EQ(text(names.getRef(1)->getDNSName()), "b.example");
  EXPECT_EQ(names.get(3), nullptr);
  EXPECT_EQ(names.get(-1), nullptr);
}

// ------------------------------------------------------------- extensions

TEST(ExtensionRecord, DecodesAndWritesBack) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    uint8_t critical;
    const char* value;  // hex, "-" for none
    const char* reencoded;
  } cases[] = {
      {"critical", "30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00", true, 0xFF, "30 00", ""},
      {"not critical", "30 09 06 03 55 1D 13 04 02 30 00", true, 0, "30 00", ""},
      {"no value", "30 07 06 03 55 1D 13 05 00", true, 0, "-", ""},
      {"critical, no value", "30 0A 06 03 55 1D 13 01 01 FF 05 00", true, 0xFF, "-", ""},
      {"explicit FALSE is dropped", "30 0C 06 03 55 1D 13 01 01 00 04 02 30 00", true, 0, "30 00",
       "30 09 06 03 55 1D 13 04 02 30 00"},
      {"an element after the value", "30 0B 06 03 55 1D 13 04 02 30 00 05 00", false, 0, "", ""},
      {"value runs past the extension", "30 08 06 03 55 1D 13 04 02 30 00", false, 0, "", ""},
      {"no OID", "30 04 04 02 30 00", false, 0, "", ""},
      {"value missing", "30 05 06 03 55 1D 13", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extension* e = nullptr;
    ASSERT_EQ(plain<Extension>(c.hex, c.reencoded, &e), c.ok);
    if (!e) continue;
    EXPECT_EQ(e->isCritical(), c.critical);
    if (std::string(c.value) == "-") {
      EXPECT_EQ(e->getExtnValueRef(), nullptr);
      EXPECT_EQ(e->getExtnValueLength(), 0u);
    } else {
      EXPECT_EQ(hex(e->getExtnValueRef(), e->getExtnValueLength()), hex(unhex(c.value)));
    }
    EXPECT_TRUE(e->isExtnId("2.5.29.19"));
    delete e;
  }
}

// The CRL entry extensions (reason code, hold instruction, invalidity date,
// certificate issuer) are read on every entry of a CRL; a decoded one, its
// copies and the extensions rewritten or decoded again each keep their own
// OID, and an OID that only starts like one of them stays itself.
TEST(ExtensionRecord, EntryExtensionIdsStayApartInCopiesAndRewrites) {
  struct Case {
    const char* oid;
    const char* hex;
  } cases[] = {
      {"2.5.29.21", "30 0A 06 03 55 1D 15 04 03 0A 01 01"},
      {"2.5.29.23", "30 0D 06 03 55 1D 17 04 06 06 04 2A 86 48 CE"},
      {"2.5.29.24", "30 1A 06 03 55 1D 18 04 13 18 11 32 30 32 36 30 31 30 31 30 30 30 30 30 30 "
                    "2E 35 5A"},
      {"2.5.29.29", "30 10 06 03 55 1D 1D 01 01 FF 04 06 30 04 82 02 61 62"},
      {"2.5.29.21.1", "30 0B 06 04 55 1D 15 01 04 03 0A 01 01"},
      {"2.5.29.2", "30 0A 06 03 55 1D 02 04 03 0A 01 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    Extension *first = nullptr, *second = nullptr;
    ASSERT_TRUE(plain<Extension>(c.hex, "", &first));
    ASSERT_TRUE(plain<Extension>(c.hex, "", &second));
    EXPECT_TRUE(first->isExtnId(c.oid));
    EXPECT_EQ(text(first->getExtnId()), c.oid);
    std::unique_ptr<Extension> copy(first->clone());
    first->setExtnId("2.5.29.19");
    EXPECT_TRUE(first->isExtnId("2.5.29.19"));
    delete first;
    // Decoded again over an extension with another OID.
    Buffer b;
    testutil::fill(b, "30 09 06 03 55 1D 13 04 02 30 00");
    ASSERT_TRUE(second->decode(&b));
    EXPECT_TRUE(second->isExtnId("2.5.29.19"));
    delete second;
    ASSERT_NE(copy->getExtnIdRef(), nullptr);
    EXPECT_TRUE(copy->isExtnId(c.oid));
    ObjectIdentifier id(c.oid);
    EXPECT_TRUE(copy->equals(&id));
    Buffer out;
    copy->encode(&out);
    EXPECT_EQ(hex(out.getData(), out.getLength()), hex(unhex(c.hex)));
  }
}

TEST(ExtensionRecord, ClearingTheValueKeepsSizeAndEncodingInStep) {
  Extension e;
  e.setExtnId("2.5.29.15");
  const uint8_t ku[] = {0x03, 0x02, 0x06, 0x40};
  e.setExtnValue(ku, sizeof ku);
  e.setExtnValue(nullptr, 4);
  EXPECT_EQ(e.getExtnValueLength(), 0u);
  Buffer w;
  e.encode(&w);
  EXPECT_EQ(hex(testutil::content(w)), "30 07 06 03 55 1D 0F 05 00");
  EXPECT_EQ(e.getEncodedSize(&w), w.getLength());
}

TEST(ExtensionRecord, NamesCoverTheTableAndFallBackToDottedText) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"1.3.6.1.5.5.7.1.1", "authorityInfoAccess"},
      {"1.3.6.1.5.5.7.1.2", "biometricInfo"},
      {"1.3.6.1.5.5.7.1.3", "qcStatements"},
      {"1.3.6.1.5.5.7.1.11", "subjectInfoAccess"},
      {"1.3.6.1.5.5.7.48.1.5", "ocspNoCheck"},
      {"1.3.6.1.5.5.7.48.1.6", "ocspArchiveCutoff"},
      {"1.3.6.1.5.5.7.48.1.7", "ocspServiceLocator"},
      {"2.5.29.9", "subjectDirectoryAttributes"},
      {"2.5.29.14", "subjectKeyIdentifier"},
      {"2.5.29.15", "keyUsage"},
      {"2.5.29.16", "privateKeyUsagePeriod"},
      {"2.5.29.17", "subjectAltName"},
      {"2.5.29.18", "issuerAltName"},
      {"2.5.29.19", "basicConstraints"},
      {"2.5.29.20", "cRLNumber"},
      {"2.5.29.21", "reasonCode"},
      {"2.5.29.23", "instructionCode"},
      {"2.5.29.24", "invalidityDate"},
      {"2.5.29.27", "deltaCRLIndicator"},
      {"2.5.29.28", "issuingDistributionPoint"},
      {"2.5.29.29", "certificateIssuer"},
      {"2.5.29.30", "nameConstraints"},
      {"2.5.29.31", "cRLDistributionPoints"},
      {"2.5.29.32", "certificatePolicies"},
      {"2.5.29.33", "policyMappings"},
      {"2.5.29.35", "authorityKeyIdentifier"},
      {"2.5.29.36", "policyConstraints"},
      {"2.5.29.37", "extKeyUsage"},
      {"2.5.29.60", "expiredCertsOnCRL"},
      {"2.16.840.1.113730.1.1", "netscapeCertificateType"},
      {"2.16.840.1.113730.1.2", "netscapeBaseURL"},
      {"2.16.840.1.113730.1.3", "netscapeRevocationURL"},
      {"2.16.840.1.113730.1.4", "netscapeCARevocationURL"},
      {"2.16.840.1.113730.1.7", "netscapeCertRenewalURL"},
      {"2.16.840.1.113730.1.8", "netscapeCAPolicyURL"},
      {"2.16.840.1.113730.1.12", "netscapeSSLServerName"},
      {"2.16.840.1.113730.1.13", "netscapeComment"},
      // Outside the table, the prefixes themselves and OIDs below a name.
      {"2.5.29.10", "2.5.29.10"},
      {"2.5.29.22", "2.5.29.22"},
      {"2.5.29", "2.5.29"},
      {"1.3.6.1.5.5.7.1", "1.3.6.1.5.5.7.1"},
      {"1.3.6.1.5.5.7.48.1", "1.3.6.1.5.5.7.48.1"},
      {"1.3.6.1.5.5.7.48.1.1", "1.3.6.1.5.5.7.48.1.1"},
      {"2.16.840.1.113730.1", "2.16.840.1.113730.1"},
      {"2.5.29.32.0", "2.5.29.32.0"},
      {"2.5.29.190", "2.5.29.190"},
      {"1.2.840.113549.1.9.5", "1.2.840.113549.1.9.5"},
  };
  for (const auto& [oid, name] : names) {
    Extension e;
    e.setExtnId(oid.c_str());
    EXPECT_EQ(text(e.getName()), name) << oid;
  }
  // Long OIDs are not cut.
  std::string longOid = "1.3.6.1.4.1.55555";
  for (int i = 0; i < 40; ++i) longOid += ".4294967295";
  Extension e;
  e.setExtnId(longOid.c_str());
  EXPECT_EQ(text(e.getName()), longOid);
  EXPECT_EQ(Extension().getName(), nullptr);
}

// ---------------------------------------------------------- general names

TEST(GeneralNameRecord, AlternativesDecodeAndWriteBack) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    uint8_t tag;
  } cases[] = {
      {"rfc822Name", "81 0B 61 40 65 78 61 6D 70 6C 65 2E 69", true, 0x81},
      {"dNSName", "82 03 61 2E 62", true, 0x82},
      {"URI as received", "86 05 61 25 32 30 62", true, 0x86},
      {"empty URI", "86 00", true, 0x86},
      {"text with a 00 byte", "82 05 61 00 2E 62 63", false, 0x82},
      {"iPAddress v4", "87 04 C0 00 02 01", true, 0x87},
      {"iPAddress v6", "87 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01", true, 0x87},
      {"registeredID", "88 04 2A 03 04 05", true, 0x88},
      {"x400Address holding 00 bytes", "A3 09 04 07 00 00 00 41 00 42 00", true, 0xA3},
      {"directoryName", "A4 0F 30 0D 31 0B 30 09 06 03 55 04 06 13 02 49 54", true, 0xA4},
      {"directoryName with a byte after the Name",
       "A4 11 30 0D 31 0B 30 09 06 03 55 04 06 13 02 49 54 05 00", false, 0xA4},
      {"otherName UPN", "A0 11 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 03 0C 01 61", true, 0xA0},
      {"otherName UPN, bad UTF-8", "A0 11 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 03 0C 01 FF",
       false, 0xA0},
      {"otherName GUID holding 00", "A0 12 06 09 2B 06 01 04 01 82 37 19 01 A0 05 04 03 00 41 00",
       true, 0xA0},
      {"otherName of another type", "A0 10 06 04 2A 03 04 05 A0 08 30 06 02 01 07 0C 01 73", true,
       0xA0},
      {"otherName without [0]", "A0 06 06 04 2A 03 04 05", false, 0xA0},
      {"otherName, bytes after [0]", "A0 0C 06 04 2A 03 04 05 A0 02 05 00 05 00", false, 0xA0},
      {"ediPartyName", "A5 05 81 03 61 62 63", true, 0xA5},
      {"ediPartyName with assigner", "A5 08 80 01 78 81 03 61 62 63", true, 0xA5},
      {"unknown tag", "89 01 61", false, 0x89},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneralName* n = nullptr;
    ASSERT_EQ(plain<GeneralName>(c.hex, "", &n), c.ok);
    if (n) {
      EXPECT_EQ(n->getTag(), c.tag);
    }
    delete n;
  }
}

TEST(GeneralNameRecord, ValuesReadBack) {
  GeneralName* n = nullptr;
  ASSERT_TRUE(plain<GeneralName>("A3 09 04 07 00 00 00 41 00 42 00", "", &n));
  uint8_t* x400 = n->getX400Address();
  EXPECT_EQ(hex(x400, n->getX400AddressLength()), "04 07 00 00 00 41 00 42 00");
  delete[] x400;
  delete n;

  ASSERT_TRUE(plain<GeneralName>("A0 10 06 04 2A 03 04 05 A0 08 30 06 02 01 07 0C 01 73", "", &n));
  EXPECT_EQ(text(n->getOtherNameRef()->getTypeIdText()), "1.2.3.4.5");
  EXPECT_EQ(n->getOtherNameRef()->getValueText(), nullptr);
  EXPECT_EQ(hex(n->getOtherNameRef()->getRawValueRef(), n->getOtherNameRef()->getRawValueLength()),
            "30 06 02 01 07 0C 01 73");
  delete n;

  ASSERT_TRUE(
      plain<GeneralName>("A0 13 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 05 0C 03 61 62 63", "", &n));
  EXPECT_EQ(text(n->getOtherNameRef()->getValueText()), "abc");
  delete n;

  ASSERT_TRUE(plain<GeneralName>("A5 05 81 03 61 62 63", "", &n));
  EDIPartyName* edi = n->getEdiPartyName();
  EXPECT_EQ(edi->getNameAssigner(), nullptr);
  EXPECT_EQ(text(edi->getPartyName()), "abc");
  delete edi;
  delete n;
}

TEST(GeneralNameRecord, SettersWriteTheirAlternative) {
  struct Case {
    const char* name;
    void (*set)(GeneralName&);
    const char* hex;
  } cases[] = {
      {"URI percent-encodes", [](GeneralName& n) { n.setURI("http://a b/c?d=e%_@x"); },
       "86 1A 68 74 74 70 3A 2F 2F 61 25 32 30 62 2F 63 3F 64 25 33 44 65 25 32 35 5F 40 78"},
      {"registeredID", [](GeneralName& n) { n.setRegisteredID("1.2.3.4.5"); }, "88 04 2A 03 04 05"},
      {"iPAddress",
       [](GeneralName& n) {
         const uint8_t ip[] = {127, 0, 0, 1};
         n.setIPAddress(ip, 4);
       },
       "87 04 7F 00 00 01"},
      {"directoryName",
       [](GeneralName& n) {
         const char* oids[] = {"2.5.4.6"};
         const char* keys[] = {"C"};
         Name name("C=IT", 19, oids, keys, 1);
         n.setDirectoryName(&name);
       },
       "A4 0F 30 0D 31 0B 30 09 06 03 55 04 06 13 02 49 54"},
      {"otherName UPN",
       [](GeneralName& n) {
         AnotherName on;
         on.setTypeId(AnotherName::kPrincipalName);
         on.setValue("abc");
         n.setOtherName(&on);
       },
       "A0 13 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 05 0C 03 61 62 63"},
      {"ediPartyName",
       [](GeneralName& n) {
         EDIPartyName e;
         e.setNameAssigner("x");
         e.setPartyName("abc");
         n.setEdiPartyName(&e);
       },
       "A5 08 80 01 78 81 03 61 62 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneralName n;
    c.set(n);
    Buffer w;
    n.encode(&w);
    EXPECT_EQ(hex(testutil::content(w)), hex(unhex(c.hex)));
    EXPECT_EQ(n.getEncodedSize(&w), w.getLength());
  }
  GeneralName none;
  Buffer w;
  none.encode(&w);
  EXPECT_EQ(w.getLength(), 0u);
  EXPECT_EQ(none.getEncodedSize(&w), 0u);
}

// ---------------------------------------------------------- certificate body

// hex of a header of that tag over the content (up to 255 bytes), then the content.
std::string wrap(const char* tag, const std::string& content) {
  const unsigned n = static_cast<unsigned>(unhex(content).size()) & 0xFF;
  char head[32];
  if (n < 0x80)
    std::snprintf(head, sizeof head, "%s %02X ", tag, n);
  else
    std::snprintf(head, sizeof head, "%s 81 %02X ", tag, n);
  return head + content;
}

TEST(CertificateBody, ElementsEndExactlyAndInOrder) {
  const std::string version = "A0 03 02 01 02 ";
  const std::string serial = "02 01 05 ";
  const std::string alg = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 ";
  const std::string name = "30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 52 6F 6F 74 ";
  const std::string t1 = "17 0D 32 35 30 31 30 31 30 30 30 30 30 30 5A ";
  const std::string t2 = "17 0D 33 35 30 31 30 31 30 30 30 30 30 30 5A ";
  const std::string validity = wrap("30", t1 + t2) + " ";
  const std::string spki =
      "30 1B 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0A 00 30 07 02 02 00 C1 02 01 03 ";
  const std::string core = serial + alg + name + validity + name + spki;
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"v3 without extensions", version + core, true},
      {"v1", core, true},
      {"explicit version 0", "A0 03 02 01 00 " + core, true},
      {"empty extensions", version + core + "A3 02 30 00", true},
      {"both unique IDs and extensions", version + core + "81 02 00 0A 82 02 00 0B A3 02 30 00",
       true},
      {"subject unique ID alone", version + core + "82 02 00 0B", true},
      {"v1 with an element after the key", core + "02 01 00", false},
      {"an element after the extensions", version + core + "A3 02 30 00 02 01 00", false},
      {"an unknown element", version + core + "A4 00", false},
      {"unique IDs out of order", version + core + "82 02 00 0B 81 02 00 0A", false},
      {"constructed unique ID tag", version + core + "A1 02 00 0A", false},
      {"extensions with a byte after the list", version + core + "A3 04 30 00 05 00", false},
      {"three times in the validity",
       version + serial + alg + name + wrap("30", t1 + t2 + t1) + " " + name + spki, false},
      {"a byte after the version", "A0 05 02 01 02 05 00 " + core, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain<TBSCertificate>(wrap("30", c.content)), c.ok);
  }
}

// -------------------------------------------------------- extension values

TEST(ExtensionValues, BasicConstraints) {
  struct Case {
    const char* hex;
    bool ok;
    uint8_t ca;
    uint32_t pathLength;
  } cases[] = {
      {"30 00", true, 0, BasicConstraints::kNoPathLength},
      {"30 03 01 01 FF", true, 0xFF, BasicConstraints::kNoPathLength},
      {"30 06 01 01 FF 02 01 00", true, 0xFF, 0},
      {"30 03 02 01 03", true, 0, 3},
      {"30 07 01 01 FF 02 02 7F FF", true, 0xFF, 0x7FFF},
      {"30 09 01 01 FF 02 04 7F FF FF FE", true, 0xFF, 0x7FFFFFFE},
      {"30 09 01 01 FF 02 04 7F FF FF FF", false, 0, 0},  // the "absent" value
      {"30 06 01 01 FF 02 01 FF", false, 0, 0},           // negative
      {"30 09 01 01 FF 02 04 80 00 00 00", false, 0, 0},  // negative
      {"30 0A 01 01 FF 02 05 00 80 00 00 00", false, 0, 0},
      {"30 08 01 01 FF 02 01 01 05 00", false, 0, 0},  // an element after pathLen
      {"30 05 01 01 FF 05 00", false, 0, 0},           // not an INTEGER
      {"30 06 01 01 FF 02 01", false, 0, 0},           // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    BasicConstraints* bc = nullptr;
    ASSERT_EQ(plain<BasicConstraints>(c.hex, "", &bc), c.ok);
    if (!bc) continue;
    EXPECT_EQ(bc->isCA(), c.ca);
    EXPECT_EQ(bc->getPathLenConstraint(), c.pathLength);
    delete bc;
  }
  BasicConstraints none;
  Buffer w;
  none.encode(&w);
  EXPECT_EQ(hex(testutil::content(w)), "30 00");
}

TEST(ExtensionValues, AuthorityKeyIdentifier) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    const char* keyId;
    const char* serial;
  } cases[] = {
      {"empty", "30 00", true, "", "0"},
      {"key identifier only", "30 05 80 03 01 02 03", true, "01 02 03", "0"},
      {"key, issuer and serial",
       "30 1E 80 03 01 02 03 A1 13 A4 11 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 52 6F 6F 74 82 02 "
       "01 00",
       true, "01 02 03", "256"},
      {"issuer and serial only",
       "30 19 A1 13 A4 11 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 52 6F 6F 74 82 02 01 00", true, "",
       "256"},
      {"issuer as the last element",
       "30 1A 80 03 01 02 03 A1 13 A4 11 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 52 6F 6F 74", false,
       "", ""},
      {"serial without issuer", "30 09 80 03 01 02 03 82 02 01 00", false, "", ""},
      {"an unknown element", "30 09 80 03 01 02 03 83 02 01 00", false, "", ""},
      {"an element after the serial",
       "30 20 80 03 01 02 03 A1 13 A4 11 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 52 6F 6F 74 82 02 "
       "01 00 05 00",
       false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthorityKeyIdentifier* aki = nullptr;
    ASSERT_EQ(plain<AuthorityKeyIdentifier>(c.hex, "", &aki), c.ok);
    if (!aki) continue;
    EXPECT_EQ(hex(aki->getKeyIdentifierRef(), aki->getKeyIdentifierLength()), c.keyId);
    EXPECT_EQ(text(aki->getAuthorityCertSerialText(10)), c.serial);
    EXPECT_EQ(aki->getAuthorityCertSerialText(8), nullptr);
    delete aki;
  }
}

TEST(ExtensionValues, AuthorityInfoAccess) {
  const std::string ocsp =
      "30 22 06 08 2B 06 01 05 05 07 30 01 86 16 68 74 74 70 3A 2F 2F 6F 63 73 70 2E 65 78 61 6D "
      "70 6C 65 2E 69 74";
  const std::string issuers =
      "30 1B 06 08 2B 06 01 05 05 07 30 02 86 0F 68 74 74 70 3A 2F 2F 63 61 2F 72 2E 63 65 72";
  AuthorityInfoAccessSyntax* aia = nullptr;
  ASSERT_TRUE(plain<AuthorityInfoAccessSyntax>("30 41 " + ocsp + issuers, "", &aia));
  ASSERT_EQ(aia->getCount(), 2);
  EXPECT_TRUE(aia->isAccessMethod(0, AccessDescription::kOcsp));
  EXPECT_FALSE(aia->isAccessMethod(1, AccessDescription::kOcsp));
  EXPECT_TRUE(aia->isAccessMethod(1, AccessDescription::kCaIssuers));
  EXPECT_FALSE(aia->isAccessMethod(2, AccessDescription::kCaIssuers));
  GeneralName* where = aia->getRef(0)->getAccessLocation();
  EXPECT_EQ(text(where->getURI()), "http://ocsp.example.it");
  delete where;
  delete aia;

  EXPECT_TRUE(plain<AccessDescription>("30 00"));
  EXPECT_TRUE(plain<AccessDescription>("30 0A 06 08 2B 06 01 05 05 07 30 01"));
  EXPECT_FALSE(plain<AccessDescription>(
      "30 0F 06 08 2B 06 01 05 05 07 30 01 82 01 61 05 00"));  // an element after the location
  EXPECT_FALSE(plain<AuthorityInfoAccessSyntax>("30 42 " + ocsp + issuers + " 00"));
}

// -------------------------------------------------------------- attributes

// SEQUENCE { contentType, SET { id-data } } and a signing time.
const char* kContentType =
    "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01";
const char* kSigningTime =
    "30 1C 06 09 2A 86 48 86 F7 0D 01 09 05 31 0F 17 0D 32 35 30 31 30 31 30 30 30 30 30 30 5A";
const char* kTwoValues = "30 12 06 03 2A 03 04 31 0B 0C 01 62 0C 01 61 02 03 01 00 01";

TEST(Attributes, ValueSetsKeepOrderAndComeBackDefinite) {
  AttributeValueSet* set = nullptr;
  ASSERT_TRUE(
      plain<AttributeValueSet>("31 80 0C 01 62 0C 01 61 00 00", "31 06 0C 01 62 0C 01 61", &set));
  ASSERT_EQ(set->getCount(), 2);
  AttributeValue* v = set->getValue(1);
  EXPECT_EQ(hex(v->getBytesRef(), v->getLength()), "0C 01 61");
  delete v;
  delete set;
  EXPECT_TRUE(plain<AttributeValueSet>("31 09 0C 01 62 30 80 05 00 00 00"));  // nested indefinite
  EXPECT_FALSE(plain<AttributeValueSet>("30 00"));
  EXPECT_FALSE(plain<AttributeValueSet>("31 80 0C 01 62"));        // no end-of-contents
  EXPECT_FALSE(plain<AttributeValueSet>("31 04 0C 03 62 62 62"));  // value past the set
}

TEST(Attributes, AttributeForms) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    std::string reencoded;
  } cases[] = {
      {"definite", kSigningTime, true, ""},
      {"two values", kTwoValues, true, ""},
      {"indefinite", "30 80 06 03 2A 03 04 31 03 0C 01 61 00 00", true,
       "30 0A 06 03 2A 03 04 31 03 0C 01 61"},
      {"indefinite without end-of-contents", "30 80 06 03 2A 03 04 31 03 0C 01 61", false, ""},
      {"values not a SET", "30 0A 06 03 2A 03 04 30 03 0C 01 61", false, ""},
      {"an element after the values", "30 0C 06 03 2A 03 04 31 03 0C 01 61 05 00", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain<Attribute>(c.hex, c.reencoded), c.ok);
  }
}

TEST(Attributes, SetsTaggedAndPlain) {
  const std::string three = std::string(kContentType) + " " + kSigningTime + " " + kTwoValues;
  const size_t n = unhex(three).size();
  char head[8];
  std::snprintf(head, sizeof head, "%02zX ", n);
  EXPECT_TRUE(tagged<AttributeSet>(0xA0, "A0 " + std::string(head) + three));
  EXPECT_FALSE(tagged<AttributeSet>(0xA1, "A0 " + std::string(head) + three));
  EXPECT_TRUE(
      tagged<AttributeSet>(0xA1, "A1 80 " + three + " 00 00", "A1 " + std::string(head) + three));
  EXPECT_FALSE(tagged<AttributeList>(0xA1, "A0 " + std::string(head) + three));
  EXPECT_TRUE(tagged<AttributeList>(0xA0, "A0 " + std::string(head) + three));

  AttributeSet* set = nullptr;
  ASSERT_TRUE(plain<AttributeSet>("31 " + std::string(head) + three, "", &set));
  EXPECT_TRUE(set->isTypeAt(1, "1.2.840.113549.1.9.5"));
  EXPECT_FALSE(set->isTypeAt(0, "1.2.840.113549.1.9.5"));
  EXPECT_FALSE(set->isTypeAt(3, "1.2.840.113549.1.9.5"));
  Attribute* copy = set->getAttribute(1);
  delete copy;
  EXPECT_TRUE(set->isTypeAt(1, "1.2.840.113549.1.9.5"));
  EXPECT_EQ(set->removeAt(0), 1);
  EXPECT_EQ(set->removeAt(2), 0);
  ASSERT_EQ(set->getCount(), 2);
  EXPECT_TRUE(set->isTypeAt(0, "1.2.840.113549.1.9.5"));
  EXPECT_TRUE(set->isTypeAt(1, "1.2.3.4"));
  delete set;

  // A failing attribute fails the set; the ones before it stay.
  AttributeSet partial;
  Buffer b;
  testutil::fill(b, "31 " + std::string(head) + std::string(kContentType) + " " + kSigningTime +
                        " 30 12 06 03 2A 03 04 30 0B 0C 01 62 0C 01 61 02 03 01 00 01");
  EXPECT_FALSE(partial.decode(&b));
  EXPECT_EQ(partial.getCount(), 2);
}

}  // namespace
