// CRLs of the corpus against openssl (byte-exact round trips, bodies,
// fields, entries and their extensions), the issuing and CRL distribution
// point values, and hand-made edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Certificate.h"
#include "Crl.h"
#include "Extension.h"
#include "GeneralName.h"
#include "Name.h"
#include "RoundTrip.h"
#include "TBSCertificate.h"
#include "TestUtil.h"
#include "TimeValue.h"
#include "testsupport.h"

using rectest::plain;
using testutil::Bytes;
using testutil::HeapText;
using testutil::hex;

namespace {

std::string crlPath(const std::string& name) { return orvo::testing::testCrlCorpus().path(name); }
Bytes crlFile(const std::string& name) { return testutil::readFile(crlPath(name)); }
// HeapText takes the char* returned by the text getters, so a call such as text(e->getExtnId())
// can stand inside an expression without a named pointer.
std::string text(char* s) { return HeapText(s).str(); }

// Runs a shell command and returns its output without the trailing newlines and blanks, so that a
// one-line answer can be compared with ==. LD_PRELOAD and ASAN_OPTIONS are unset first, so the
// child does not inherit the preload and sanitizer settings of the test process.
std::string sh(const std::string& cmd) {
  std::string out;
  testutil::run("unset LD_PRELOAD ASAN_OPTIONS; " + cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Decodes der as exactly one T. A refused decode and bytes left over after the value both give
// nullptr, so the negative tests need only compare with nullptr. The caller owns the result.
template <typename T>
std::unique_ptr<T> decodeBytes(const Bytes& der) {
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  auto v = std::make_unique<T>();
  if (!v->decode(&b) || b.getPosition() != b.getLength()) return nullptr;
  return v;
}

// Writes v into a fresh Buffer and returns the bytes, the counterpart of decodeBytes in the round
// trips.
template <typename T>
Bytes encodeOf(const T& v) {
  Buffer out;
  v.encode(&out);
  return testutil::content(out);
}

// Finds the first extension with the given dotted OID. A null list is treated like an empty one,
// so the result of an optional getter can be passed straight in. The pointer returned is borrowed
// from the list and must not outlive the CRL that holds it.
const Extension* extensionOf(const Extensions* e, const char* oid) {
  for (int32_t i = 0; e && i < e->getCount(); ++i)
    if (e->getRef(i)->isExtnId(oid)) return e->getRef(i);
  return nullptr;
}

// Decodes the contents of the extnValue as a T, which has to fill them completely. A null
// extension gives nullptr, so a lookup by extensionOf can be chained into it and one ASSERT_NE
// covers both steps.
template <typename T>
std::unique_ptr<T> valueOf(const Extension* e) {
  if (!e) return nullptr;
  return decodeBytes<T>(
      Bytes(e->getExtnValueRef(), e->getExtnValueRef() + e->getExtnValueLength()));
}

// Base names: each has a "<name>.der" with the whole CRL and a "<name>.crl.tbs" with the bytes of
// its body alone.
const char* const kCrls[] = {"crl-reasons", "crl-idp",   "crl-delta",
                             "crl-v1",      "crl-20000", "crl-nonext"};

TEST(CrlCorpus, RoundTripsAndBodies) {
  for (const char* name : kCrls) {
    SCOPED_TRACE(name);
    const Bytes der = crlFile(std::string(name) + ".der");
    ASSERT_FALSE(der.empty());
    auto crl = decodeBytes<CertificateList>(der);
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(encodeOf(*crl), der);
    // The size is asked for with a separate, empty Buffer and must equal the length of the real
    // encoding.
    Buffer sized;
    EXPECT_EQ(crl->getEncodedSize(&sized), der.size());
    const Bytes tbs = crlFile(std::string(name) + ".crl.tbs");
    // Taking the body moves its ownership to the caller and leaves the CRL without one, as the
    // null check below shows. The encoding and the size of the whole CRL are therefore checked
    // before this step.
    std::unique_ptr<TBSCertList> body(crl->takeTBSCertList());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(crl->getTBSCertListRef(), nullptr);
    EXPECT_EQ(encodeOf(*body), tbs);
    // Decoded again the body is stable, and written from its members (a
    // copy whose received bytes are dropped) it gives the same DER.
    auto again = decodeBytes<TBSCertList>(tbs);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(encodeOf(*again), tbs);
    std::unique_ptr<TBSCertList> rebuilt(again->clone());
    // Setting the version to the value it already has changes no content, yet it makes the copy
    // drop its received bytes, which the next check confirms. Without it the last comparison could
    // pass on a replay of the input instead of an encoding built from the members.
    rebuilt->setVersion(again->getVersion());
    EXPECT_EQ(rebuilt->getReceivedBytesRef(), nullptr);
    EXPECT_EQ(hex(encodeOf(*rebuilt)), hex(tbs));
  }
}

TEST(CrlCorpus, FieldsAgreeWithOpenssl) {
  struct Row {
    const char* crl;
    // The INTEGER as encoded: 1 stands for v2, and -1 marks a body without the field, which means
    // v1.
    int32_t version;
    int entries;
    // Universal tag number of the times: 23 is UTCTime, 24 is GeneralizedTime. Both update times
    // of a CRL in this table have the same type.
    uint8_t timeType;
    bool nextUpdate;
  };
  const std::vector<Row> rows = {
      {"crl-reasons", 1, 5, 23, true},   {"crl-idp", 1, 5, 23, true},
      {"crl-delta", 1, 5, 23, true},     {"crl-v1", -1, 0, 24, true},
      {"crl-20000", 1, 20000, 23, true}, {"crl-nonext", 1, 2, 23, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.crl);
    auto crl = decodeBytes<CertificateList>(crlFile(std::string(r.crl) + ".der"));
    ASSERT_NE(crl, nullptr);
    const TBSCertList* tbs = crl->getTBSCertListRef();
    EXPECT_EQ(tbs->getVersion(), r.version);
    const RevokedCertificates* list = tbs->getRevokedCertificatesRef();
    // The list is optional, so a null pointer counts as zero entries, as in the crl-v1 row.
    EXPECT_EQ(list ? list->getCount() : 0, r.entries);
    EXPECT_EQ(tbs->getThisUpdateRef()->getType(), r.timeType);
    // An ASSERT, because the branch below dereferences nextUpdate whenever the row says it is
    // there.
    ASSERT_EQ(tbs->getNextUpdateRef() != nullptr, r.nextUpdate);
    if (r.nextUpdate) {
      EXPECT_EQ(tbs->getNextUpdateRef()->getType(), r.timeType);
    }
    // In these files the CRL extensions are absent exactly where the version is: v1 has no place
    // for them.
    EXPECT_EQ(tbs->getCrlExtensionsRef() == nullptr, r.version == -1);
    // getIssuer hands over an object that the caller must delete, unlike getIssuerRef, which the
    // listing test uses as a borrowed pointer.
    std::unique_ptr<Name> issuer(tbs->getIssuer());
    ASSERT_NE(issuer, nullptr);
  }
}

// ------------------------------------------------- against openssl's listing

std::string trimmed(const std::string& s) {
  // Only spaces are removed. A string that is empty or all spaces has no first other character, so
  // a is npos and the result is "" instead of a substr that throws.
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// An extension as openssl lists it: "name:" or "name: critical", and its
// first value line.
struct Listed {
  std::string header, value;
  bool operator==(const Listed& o) const { return header == o.header && value == o.value; }
};
// Lets gtest print the two strings when a comparison of Listed vectors fails, instead of a dump of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "[" << l.header << " | " << l.value << "]";
}

// Serial and date stay in the text form openssl prints, so our side is brought into that form and
// not the other way round.
struct ListedEntry {
  std::string serial, date;
  std::vector<Listed> extensions;
};

// A CRL as `openssl crl -noout -text` prints it; the issuer one attribute a
// line ("OID=TYPE:value") from `-issuer -nameopt sep_multiline,oid,...`.
struct ListedCrl {
  // As printed, for instance "2 (0x1)" for the version; nextUpdate reads "NONE" when the CRL has
  // none.
  std::string version, lastUpdate, nextUpdate;
  std::vector<std::string> issuer;
  std::vector<Listed> extensions;
  std::vector<ListedEntry> entries;
};

// Runs openssl twice, once for the issuer and once for the full text, and sorts the text into a
// ListedCrl by the start and the indentation of each line. Lines that fit no case are passed over.
ListedCrl opensslListing(const std::string& path) {
  ListedCrl c;
  const std::string q = "'" + path + "'";
  const std::string issuer = sh(
      "openssl crl -inform DER -noout -issuer -nameopt sep_multiline,oid,utf8,show_type -in " + q);
  std::string printed;
  testutil::run("unset LD_PRELOAD ASAN_OPTIONS; openssl crl -inform DER -noout -text -in " + q,
                &printed);
  size_t at = 0;
  // Cuts the next line out of the text and moves from past its newline. A last line without a
  // newline is still returned: for "a\nb" from goes 0, 2, 4, and at 4 the call returns false.
  auto lines = [](const std::string& text, size_t& from, std::string* line) {
    if (from >= text.size()) return false;
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    *line = text.substr(from, end - from);
    from = end + 1;
    return true;
  };
  std::string line;
  while (lines(issuer, at, &line))
    if (line.rfind("issuer=", 0) != 0) c.issuer.push_back(trimmed(line));
  at = 0;
  // The list that receives the extension lines being read, or null while no extension heading is
  // in force.
  std::vector<Listed>* into = nullptr;
  bool done = false;
  while (!done && lines(printed, at, &line)) {
    const size_t indent = line.find_first_not_of(' ');
    const std::string t = trimmed(line);
    // The rest of the line after a key, trimmed; use it only once the line is known to start with
    // that key.
    auto after = [&](const char* key) { return trimmed(t.substr(std::strlen(key))); };
    if (t.rfind("Version ", 0) == 0) {
      c.version = after("Version ");
    } else if (t.rfind("Last Update:", 0) == 0) {
      c.lastUpdate = after("Last Update:");
    } else if (t.rfind("Next Update:", 0) == 0) {
      c.nextUpdate = after("Next Update:");
    } else if (t == "CRL extensions:") {
      into = &c.extensions;
    } else if (t.rfind("Serial Number:", 0) == 0) {
      c.entries.push_back({after("Serial Number:"), "", {}});
      // Reset for two reasons: push_back may move the entries, which would leave a pointer into an
      // older entry dangling, and an entry without extensions must not add lines to the list used
      // before it.
      into = nullptr;
    } else if (t.rfind("Revocation Date:", 0) == 0) {
      c.entries.back().date = after("Revocation Date:");
    } else if (t == "CRL entry extensions:") {
      into = &c.entries.back().extensions;
    } else if (t.rfind("Signature Algorithm:", 0) == 0 && indent == 4) {
      done = true;
    } else if (into && indent == 12) {
      // Indent 12 is a new extension heading and indent 16 its value. The value is filled only
      // while still empty, so just the first line of a longer one is kept.
      into->push_back({t, ""});
    } else if (into && indent == 16 && !into->empty() && into->back().value.empty()) {
      into->back().value = t;
    }
  }
  return c;
}

// The same from our records, in openssl's words.
std::string listedTime(const TimeValue* t) {
  // A missing time reads "NONE", as openssl prints an absent Next Update. An invalidity date that
  // fails to decode also arrives here as null, and then cannot match a printed date.
  if (!t) return "NONE";
  const time_t seconds = t->getSeconds();
  struct tm tm {};
  // UTC, so that the time zone of the machine does not shift the text.
  gmtime_r(&seconds, &tm);
  char out[40];
  // %e pads the day with a blank, as openssl does: "Jan  1 00:00:00 2024 GMT".
  std::strftime(out, sizeof out, "%b %e %H:%M:%S %Y GMT", &tm);
  return out;
}

// p points at the tag, so the loop skips the tag and one length byte and reads the rest as
// big-endian. 02 02 03 E8 gives 3 * 256 + 232 = 1000. It suits non-negative values of at most
// eight content bytes.
std::string decimalOf(const uint8_t* p, uint32_t n) {  // a small INTEGER or ENUMERATED
  uint64_t v = 0;
  for (uint32_t i = 2; i < n; ++i) v = v << 8 | p[i];
  return std::to_string(v);
}

// Puts one extension into openssl's words: the name and critical flag as the header, then a value
// worked out per OID from the raw extnValue bytes. An OID without a branch of its own keeps an
// empty value.
Listed listedExtension(const Extension* e) {
  struct Known {
    const char* oid;
    const char* name;
  };
  static const Known names[] = {
      {"2.5.29.21", "X509v3 CRL Reason Code"},
      {"2.5.29.23", "Hold Instruction Code"},
      {"2.5.29.24", "Invalidity Date"},
      {"2.5.29.20", "X509v3 CRL Number"},
      {"2.5.29.27", "X509v3 Delta CRL Indicator"},
      {"2.5.29.35", "X509v3 Authority Key Identifier"},
      {"2.5.29.28", "X509v3 Issuing Distribution Point"},
  };
  Listed l;
  const std::string oid = text(e->getExtnId());
  for (const Known& k : names)
    if (oid == k.oid) l.header = k.name;
  // An OID outside the table is shown in dotted form.
  if (l.header.empty()) l.header = oid;
  l.header += e->isCritical() ? ": critical" : ":";
  const uint8_t* v = e->getExtnValueRef();
  const uint32_t n = e->getExtnValueLength();
  if (oid == "2.5.29.21") {
    static const char* const reasons[] = {
        "Unspecified", "Key Compromise",         "CA Compromise",   "Affiliation Changed",
        "Superseded",  "Cessation Of Operation", "Certificate Hold"};
    // An ENUMERATED with one content byte, such as 0A 01 06, which picks index 6, "Certificate
    // Hold". The bound keeps the index inside the seven names; a reason beyond them leaves the
    // value empty.
    if (n == 3 && v[2] < 7) l.value = reasons[v[2]];
  } else if (oid == "2.5.29.20" || oid == "2.5.29.27") {
    l.value = decimalOf(v, n);
  } else if (oid == "2.5.29.23") {
    // The value is itself an encoded OID and is compared as bytes. Another instruction becomes
    // "?", so it shows up as a mismatch with the listing.
    l.value = hex(v, n) == hex(testutil::unhex("06 07 2A 86 48 CE 38 02 02"))
                  ? "Hold Instruction Call Issuer"
                  : "?";
  } else if (oid == "2.5.29.24") {
    auto t = valueOf<TimeValue>(e);
    l.value = listedTime(t.get());
  } else if (oid == "2.5.29.35") {
    // Assumes that the key identifier is the only member, so everything after the two headers
    // belongs to it. Each byte but the last gets a colon; two digits, colon and terminator just
    // fill h.
    for (uint32_t i = 4; i < n; ++i) {  // 30 16 80 14 keyid
      char h[4];
      std::snprintf(h, sizeof h, i + 1 < n ? "%02X:" : "%02X", v[i]);
      l.value += h;
    }
  }
  return l;
}

// One string per RDN in encoded order, in the "OID=TYPE:value" form of the issuer listing. A null
// name gives an empty vector.
std::vector<std::string> listedIssuer(const Name* name) {
  std::vector<std::string> out;
  const DistinguishedName* rdns = name ? name->getRdnSequenceRef() : nullptr;
  for (int32_t i = 0; rdns && i < rdns->getCount(); ++i) {
    const RelativeDistinguishedName* rdn = rdns->getRef(i);
    std::string line;
    for (int32_t j = 0; j < rdn->getCount(); ++j) {
      const AttributeTypeAndValue* a = rdn->getAttributeRef(j);
      // Universal tag numbers of the string types; a type not listed becomes "?" and so fails the
      // comparison.
      const uint8_t tag = a->getStringTag();
      const char* type = tag == 12   ? "UTF8STRING"
                         : tag == 19 ? "PRINTABLESTRING"
                         : tag == 22 ? "IA5STRING"
                                     : "?";
      // Attributes that share one RDN stay on one line, joined by " + ".
      if (j) line += " + ";
      line += text(a->getTypeText()) + "=" + type + ":" + text(a->getValueUtf8Text());
    }
    out.push_back(line);
  }
  return out;
}

// Version, issuer attribute by attribute, update times, CRL extensions with
// their critical flags, and every entry's serial, date and extensions.
TEST(CrlCorpus, ListingAgreesWithOpenssl) {
  for (const char* name :
       {"crl-reasons", "crl-idp", "crl-delta", "crl-v1", "crl-nonext", "crl-20000"}) {
    SCOPED_TRACE(name);
    const std::string path = crlPath(std::string(name) + ".der");
    const ListedCrl theirs = opensslListing(path);
    auto crl = decodeBytes<CertificateList>(testutil::readFile(path));
    ASSERT_NE(crl, nullptr);
    const TBSCertList* tbs = crl->getTBSCertListRef();
    // An absent version is reported as -1 and means v1, encoded 0. So crl-v1 is expected as "1
    // (0x0)" and a v2 list as "2 (0x1)".
    const int32_t v = tbs->getVersion() < 0 ? 0 : tbs->getVersion();
    EXPECT_EQ(theirs.version, std::to_string(v + 1) + " (0x" + std::to_string(v) + ")");
    // Guards against an openssl run that printed nothing, which would leave nothing on their side
    // to compare with.
    ASSERT_FALSE(theirs.issuer.empty());
    EXPECT_EQ(listedIssuer(tbs->getIssuerRef()), theirs.issuer);
    EXPECT_EQ(listedTime(tbs->getThisUpdateRef()), theirs.lastUpdate);
    EXPECT_EQ(listedTime(tbs->getNextUpdateRef()), theirs.nextUpdate);
    std::vector<Listed> ours;
    const Extensions* ext = tbs->getCrlExtensionsRef();
    for (int32_t i = 0; ext && i < ext->getCount(); ++i) {
      Listed l = listedExtension(ext->getRef(i));
      if (l.header.rfind("X509v3 Issuing", 0) == 0) l.value.clear();  // several lines
      ours.push_back(l);
    }
    // The issuing distribution point is blanked on both sides, because the listing keeps only its
    // first value line. Its header, and with it the critical flag, is still compared, as is its
    // place in the order.
    std::vector<Listed> listed = theirs.extensions;
    for (Listed& l : listed)
      if (l.header.rfind("X509v3 Issuing", 0) == 0) l.value.clear();
    EXPECT_EQ(ours, listed);
    const RevokedCertificates* list = tbs->getRevokedCertificatesRef();
    // Has to stop the test on a mismatch, since the loop indexes our list by their count. With no
    // entries on either side list may be null, and the loop does not run.
    ASSERT_EQ(list ? list->getCount() : 0, static_cast<int32_t>(theirs.entries.size()));
    for (size_t i = 0; i < theirs.entries.size(); ++i) {
      const RevokedCertificate* e = list->getRef(static_cast<int32_t>(i));
      const ListedEntry& t = theirs.entries[i];
      // ASSERT within the loop ends the test at the first differing entry, so one fault in
      // crl-20000 does not produce thousands of messages.
      ASSERT_EQ(text(e->getSerialNumberText(16)), t.serial) << i;
      ASSERT_EQ(listedTime(e->getRevocationDateRef()), t.date) << i;
      std::vector<Listed> mine;
      const Extensions* x = e->getCrlEntryExtensionsRef();
      for (int32_t j = 0; x && j < x->getCount(); ++j)
        mine.push_back(listedExtension(x->getRef(j)));
      ASSERT_EQ(mine, t.extensions) << i;
    }
  }
}

// Checks each entry of crl-reasons against the certificate it revokes. The rows stand in the order
// of the entries, as they are matched by index.
TEST(CrlCorpus, EntriesAndTheirExtensions) {
  auto crl = decodeBytes<CertificateList>(crlFile("crl-reasons.der"));
  ASSERT_NE(crl, nullptr);
  const RevokedCertificates* list = crl->getTBSCertListRef()->getRevokedCertificatesRef();
  ASSERT_NE(list, nullptr);
  struct Row {
    const char* cert;
    const char* reason;  // CRL reason extension value, "" when absent
    bool hold;
    bool invalidity;
  };
  const std::vector<Row> rows = {
      {"leaf-kc", "0A 01 01", false, false},  {"leaf-hold", "0A 01 06", true, false},
      {"leaf-comp", "0A 01 01", false, true}, {"leaf-top", "0A 01 04", false, false},
      {"leaf-20", "", false, false},
  };
  ASSERT_EQ(list->getCount(), static_cast<int32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].cert);
    const RevokedCertificate* e = list->getRef(static_cast<int32_t>(i));
    ASSERT_NE(e, nullptr);
    // The serial text is openssl's, as the revocation search compares it.
    const std::string theirs =
        sh("openssl x509 -noout -serial -in '" + crlPath(std::string(rows[i].cert) + ".pem") + "'");
    // openssl prints "serial=" and the hex digits; the newline behind them is already removed by
    // sh, so plain equality works.
    EXPECT_EQ("serial=" + text(e->getSerialNumberText(16)), theirs);
    // ... and the certificate's own text, which the revocation search
    // compares with it.
    auto cert = decodeBytes<Certificate>(crlFile(std::string(rows[i].cert) + ".der"));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(text(e->getSerialNumberText(16)),
              text(cert->getTBSCertificateRef()->getSerialNumberText(16)));
    const Extensions* ext = e->getCrlEntryExtensionsRef();
    const Extension* reason = extensionOf(ext, "2.5.29.21");
    // Tests the first character: an empty string means that the entry must have no reason
    // extension at all, rather than one with an empty value.
    if (*rows[i].reason) {
      ASSERT_NE(reason, nullptr);
      EXPECT_FALSE(reason->isCritical());
      EXPECT_EQ(hex(reason->getExtnValueRef(), reason->getExtnValueLength()),
                hex(testutil::unhex(rows[i].reason)));
    } else {
      EXPECT_EQ(reason, nullptr);
    }
    EXPECT_EQ(extensionOf(ext, "2.5.29.23") != nullptr, rows[i].hold);
    const Extension* inv = extensionOf(ext, "2.5.29.24");
    EXPECT_EQ(inv != nullptr, rows[i].invalidity);
    if (inv) {
      auto t = valueOf<TimeValue>(inv);
      ASSERT_NE(t, nullptr);
      // 24 is GeneralizedTime, the type an invalidity date has whatever its year.
      EXPECT_EQ(t->getType(), 24);
    }
  }
}

TEST(CrlCorpus, IssuingDistributionPointAndDeltaIndicator) {
  auto crl = decodeBytes<CertificateList>(crlFile("crl-idp.der"));
  ASSERT_NE(crl, nullptr);
  const Extension* e = extensionOf(crl->getTBSCertListRef()->getCrlExtensionsRef(), "2.5.29.28");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->isCritical());
  auto idp = valueOf<IssuingDistributionPoint>(e);
  ASSERT_NE(idp, nullptr);
  EXPECT_EQ(hex(encodeOf(*idp)), hex(e->getExtnValueRef(), e->getExtnValueLength()));
  // Flags come back as the content byte, so a DER TRUE is 0xFF and not 1; an absent flag reads 0.
  EXPECT_EQ(idp->getOnlyContainsUserCerts(), 0xFF);
  EXPECT_EQ(idp->getOnlyContainsCACerts(), 0);
  // The length counts the bytes of the bit string without the leading count of unused bits. 0x60
  // is 0110 0000, and as bit 0 is the topmost, bits 1 and 2 are set: key compromise and CA
  // compromise.
  ASSERT_EQ(idp->getOnlySomeReasonsLength(), 1u);
  EXPECT_EQ(idp->getOnlySomeReasonsRef()[0], 0x60);
  const GeneralNames* full = idp->getDistributionPointRef()->getFullNameRef();
  ASSERT_NE(full, nullptr);
  ASSERT_EQ(full->getCount(), 1);
  const std::string uri = "http://crl.example.test/ca.crl";
  // Context tag [6] for a URI and its length: 0x1E is 30, the number of characters in uri.
  Bytes expected = testutil::unhex("86 1E");
  expected.insert(expected.end(), uri.begin(), uri.end());
  EXPECT_EQ(hex(encodeOf(*full->getRef(0))), hex(expected));

  auto delta = decodeBytes<CertificateList>(crlFile("crl-delta.der"));
  ASSERT_NE(delta, nullptr);
  const Extension* d = extensionOf(delta->getTBSCertListRef()->getCrlExtensionsRef(), "2.5.29.27");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isCritical());
  // INTEGER 1000, the number of the base CRL that the delta builds on.
  EXPECT_EQ(hex(d->getExtnValueRef(), d->getExtnValueLength()),
            hex(testutil::unhex("02 02 03 E8")));
}

TEST(CrlCorpus, DistributionPointsAgreeWithOpenssl) {
  const Bytes der = crlFile("cdp.ext");
  auto cdp = decodeBytes<CRLDistributionPoints>(der);
  ASSERT_NE(cdp, nullptr);
  EXPECT_EQ(encodeOf(*cdp), der);
  ASSERT_EQ(cdp->getCount(), 3);
  const DistributionPoint* p1 = cdp->getRef(0);
  // kNoReasons marks an absent reasons field, which differs from one that is present with no bits
  // set.
  EXPECT_EQ(p1->getReasons(), DistributionPoint::kNoReasons);
  EXPECT_EQ(p1->getCRLIssuerRef(), nullptr);
  EXPECT_EQ(p1->getDistributionPointRef()->getFullNameRef()->getCount(), 1);
  const DistributionPoint* p2 = cdp->getRef(1);
  // The bit string is packed from the top of a 32-bit word: bytes 60 80 become 0x60800000. Bits 1,
  // 2 and 8 are set, the three reasons looked for in the listing below. Nine bits in two bytes
  // leave 16 - 9 = 7 unused.
  EXPECT_EQ(p2->getReasons(), 0x60800000u);
  EXPECT_EQ(p2->getReasonsLength(), 2u);
  EXPECT_EQ(p2->getReasonsUnusedBits(), 7);
  EXPECT_EQ(p2->getDistributionPointRef()->getFullNameRef()->getCount(), 2);
  ASSERT_NE(p2->getCRLIssuerRef(), nullptr);
  EXPECT_EQ(p2->getCRLIssuerRef()->getCount(), 1);
  const DistributionPoint* p3 = cdp->getRef(2);
  // The distribution point name is a choice, so with a relative name the full name is null.
  EXPECT_EQ(p3->getDistributionPointRef()->getFullNameRef(), nullptr);
  EXPECT_NE(p3->getDistributionPointRef()->getNameRelativeToCRLIssuerRef(), nullptr);
  // The URIs as openssl lists them.
  const std::string listing =
      sh("openssl x509 -inform DER -noout -ext crlDistributionPoints -in '" + crlPath("cdp.der") +
         "'");
  EXPECT_NE(listing.find("URI:http://crl.example.test/one.crl"), std::string::npos);
  EXPECT_NE(listing.find("ldap://ldap.example.test/cn=CA?certificateRevocationList;binary"),
            std::string::npos);
  EXPECT_NE(listing.find("Key Compromise, CA Compromise, AA Compromise"), std::string::npos);
  EXPECT_NE(listing.find("DirName:O = Orvo, CN = CRL Issuer"), std::string::npos);
  // The relative name, attribute by attribute.
  const RelativeDistinguishedName* rdn =
      p3->getDistributionPointRef()->getNameRelativeToCRLIssuerRef();
  ASSERT_EQ(rdn->getCount(), 1);
  EXPECT_EQ(text(rdn->getAttributeRef(0)->getTypeText()), "2.5.4.3");
  EXPECT_NE(listing.find("Relative Name:\n      CN = " +
                         text(rdn->getAttributeRef(0)->getValueUtf8Text())),
            std::string::npos)
      << listing;
  // The cRLIssuer of dp2, attribute by attribute as openssl names it.
  const Name* dn = p2->getCRLIssuerRef()->getRef(0)->getDirectoryNameRef();
  ASSERT_NE(dn, nullptr);
  const DistinguishedName* rdns = dn->getRdnSequenceRef();
  ASSERT_EQ(rdns->getCount(), 2);
  const char* const keys[] = {"O", "CN"};
  std::string named;
  for (int32_t i = 0; i < 2; ++i) {
    const AttributeTypeAndValue* a = rdns->getRef(i)->getAttributeRef(0);
    named += std::string(i ? ", " : "") + keys[i] + " = " + text(a->getValueUtf8Text());
  }
  EXPECT_TRUE(rdns->getRef(0)->getAttributeRef(0)->hasType("2.5.4.10"));
  EXPECT_TRUE(rdns->getRef(1)->getAttributeRef(0)->hasType("2.5.4.3"));
  EXPECT_NE(listing.find("DirName:" + named), std::string::npos) << named;
}

TEST(CrlCorpus, LargeListGrowsLogarithmically) {
  auto crl = decodeBytes<CertificateList>(crlFile("crl-100000.der"));
  ASSERT_NE(crl, nullptr);
  const RevokedCertificates* list = crl->getTBSCertListRef()->getRevokedCertificatesRef();
  ASSERT_EQ(list->getCount(), 100000);
  // 1024 slots first, then at least doubling: 1024 * 2^7 > 100000.
  EXPECT_LE(list->getReallocationCount(), 8u);
  // Shows that the counter moves at all; a constant 0 would satisfy the upper bound.
  EXPECT_GE(list->getReallocationCount(), 1u);
}

// One input in hex and whether it must decode. reencoded is filled in only where the bytes written
// are expected to differ from those read.
struct Case {
  const char* what;
  const char* der;
  bool ok;
  const char* reencoded;
};

TEST(CrlRecords, DistributionPointEdgeCases) {
  // Reasons are held in 32 bits, which decides three rows: five content bytes do not fit, all 32
  // bits set would look like the mark for an absent field and are refused, and 31 bits, FF FF FF
  // FE, are the largest set accepted.
  const std::vector<Case> cases = {
      {"empty", "30 00", true, ""},
      {"reasons 81 02 01 06", "30 04 81 02 01 06", true, ""},
      {"URI only", "30 0A A0 08 A0 06 86 04 68 74 74 70", true, ""},
      {"element after [2]", "30 0A A2 06 86 04 68 74 74 70 05 00", false, ""},
      {"unknown tag", "30 02 05 00", false, ""},
      {"reasons longer than 4 bytes", "30 08 81 06 00 01 02 03 04 05", false, ""},
      {"all 32 reason bits (the absent mark)", "30 07 81 05 00 FF FF FF FF", false, ""},
      {"31 reason bits", "30 07 81 05 01 FF FF FF FE", true, ""},
      {"[0] holding a non-name", "30 04 A0 02 05 00", false, ""},
      {"[0] name and trailing element inside [0]", "30 0C A0 0A A0 06 86 04 68 74 74 70 05 00",
       false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plain<DistributionPoint>(c.der, c.reencoded), c.ok) << c.what;

  DistributionPoint* p = nullptr;
  // With a third argument plain hands out the decoded record, which the test then owns and
  // deletes.
  ASSERT_TRUE(plain<DistributionPoint>("30 04 81 02 01 06", "", &p));
  EXPECT_EQ(p->getReasons(), 0x06000000u);
  // The reverse direction, from the word to the bytes. The lowest set bit of 06 has the value 2,
  // so one bit is unused and the content becomes 01 06.
  DistributionPoint q;
  q.setReasons(0x06000000u);
  EXPECT_EQ(hex(encodeOf(q)), hex(testutil::unhex("30 04 81 02 01 06")));
  delete p;
}

TEST(CrlRecords, IssuingDistributionPointEdgeCases) {
  // Members must come in ascending tag order and at most once. The row with 83 03 00 60 00 is
  // accepted but written as 83 02 05 60: the trailing zero byte goes and the five zero bits after
  // the last set bit are counted as unused.
  const std::vector<Case> cases = {
      {"empty", "30 00", true, ""},
      {"[2] and [4] only", "30 06 82 01 FF 84 01 FF", true, ""},
      {"reasons 0x60, 5 unused bits", "30 04 83 02 05 60", true, ""},
      {"reasons with trailing zero byte", "30 05 83 03 00 60 00", true, "30 04 83 02 05 60"},
      {"empty reasons", "30 03 83 01 00", true, ""},
      {"element after [5]", "30 05 85 01 FF 05 00", false, ""},
      {"members out of order", "30 06 84 01 FF 82 01 FF", false, ""},
      {"member twice", "30 06 81 01 FF 81 01 FF", false, ""},
      {"unknown tag", "30 03 86 01 FF", false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plain<IssuingDistributionPoint>(c.der, c.reencoded), c.ok) << c.what;

  IssuingDistributionPoint* idp = nullptr;
  ASSERT_TRUE(plain<IssuingDistributionPoint>("30 06 82 01 FF 84 01 FF", "", &idp));
  // Only [2] and [4] were in the input. The two flags around them must read 0, which catches a
  // value stored under the neighbouring tag.
  EXPECT_EQ(idp->getOnlyContainsUserCerts(), 0);
  EXPECT_EQ(idp->getOnlyContainsCACerts(), 0xFF);
  EXPECT_EQ(idp->getIndirectCRL(), 0xFF);
  EXPECT_EQ(idp->getOnlyContainsAttributeCerts(), 0);
  delete idp;
}

// Returns false only when the decode is refused. A value that decodes but is written differently
// is reported by the EXPECT_EQ, so a row that expects false cannot be met by a faulty encoder.
template <typename T>
bool decodesWhole(const Bytes& der) {
  auto v = decodeBytes<T>(der);
  if (!v) return false;
  EXPECT_EQ(hex(encodeOf(*v)), hex(der));
  return true;
}

// Values made with `openssl asn1parse -genconf` (the CRLs signed by the
// corpus CA over the body they carry).
TEST(CrlRecords, HandBuiltValues) {
  struct Row {
    const char* file;
    // A pointer to the decodesWhole instance for the record type, so that one table can cover
    // files of different types.
    bool (*decodes)(const Bytes&);
    bool ok;
  };
  const std::vector<Row> rows = {
      {"crl-nonext.der", decodesWhole<CertificateList>, true},
      {"crl-nonext.crl.tbs", decodesWhole<TBSCertList>, true},
      {"crl-zero.der", decodesWhole<CertificateList>, false},
      {"crl-zero.crl.tbs", decodesWhole<TBSCertList>, false},
      {"crl-zero-entry.der", decodesWhole<CertificateList>, false},
      {"dp-after2.der", decodesWhole<DistributionPoint>, false},
      {"cdp-after2.der", decodesWhole<CRLDistributionPoints>, false},
      {"idp-empty.der", decodesWhole<IssuingDistributionPoint>, true},
      {"idp-24.der", decodesWhole<IssuingDistributionPoint>, true},
  };
  for (const Row& r : rows) {
    const Bytes der = crlFile(r.file);
    // Empty input would be refused as well, and the rows that expect a refusal would then pass
    // without testing anything.
    ASSERT_FALSE(der.empty()) << r.file;
    EXPECT_EQ(r.decodes(der), r.ok) << r.file;
  }
  // The outer layer: a 00 before the signature algorithm or the signature.
  const Bytes good = crlFile("crl-nonext.der");
  // Makes sure that the outer header is 30 82 and two length bytes, so the body starts at offset 4
  // and bytes 2 and 3 can be patched below.
  ASSERT_EQ(good[1], 0x82);
  // The body's own header is three bytes with an 81 length and four with an 82 length. For 30 82
  // 01 10 the end is 4 + 4 + 272 = 280.
  const size_t tbsEnd = 4 + (good[5] == 0x81 ? 3 + good[6] : 4 + (good[6] << 8 | good[7]));
  // The algorithm identifier has a one-byte length, so it spans two header bytes plus that length.
  const size_t algEnd = tbsEnd + 2 + good[tbsEnd + 1];
  for (size_t at : {tbsEnd, algEnd}) {
    SCOPED_TRACE(at);
    Bytes bad = good;
    bad.insert(bad.begin() + static_cast<long>(at), 0x00);
    // The outer length grows by one to take in the inserted byte. Otherwise the CRL could be
    // refused for its length alone, and the 00 would not be what is tested. Working on the 16-bit
    // number carries 01 FF over to 02 00.
    const unsigned n = (bad[2] << 8 | bad[3]) + 1;
    bad[2] = static_cast<uint8_t>(n >> 8);
    bad[3] = static_cast<uint8_t>(n);
    EXPECT_EQ(decodeBytes<CertificateList>(bad), nullptr);
  }
  // The genconf body without nextUpdate as openssl reads it.
  auto crl = decodeBytes<CertificateList>(good);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(crl->getTBSCertListRef()->getNextUpdateRef(), nullptr);
  EXPECT_EQ(crl->getTBSCertListRef()->getRevokedCertificatesRef()->getCount(), 2);
  IssuingDistributionPoint* idp = nullptr;
  // plain takes hex text, so the file is converted first; idp has to be deleted here as well.
  ASSERT_TRUE(plain<IssuingDistributionPoint>(hex(crlFile("idp-24.der")), "", &idp));
  EXPECT_EQ(idp->getOnlyContainsCACerts(), 0xFF);
  EXPECT_EQ(idp->getIndirectCRL(), 0xFF);
  EXPECT_EQ(idp->getDistributionPointRef(), nullptr);
  delete idp;
}

// Bodies and entries built by hand around a minimal body prefix.
TEST(CrlRecords, BodyAndEntryEdgeCases) {
  // signature sha256WithRSA, issuer CN=A, thisUpdate UTCTime.
  const std::string alg = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00";
  const std::string issuer = "30 0C 31 0A 30 08 06 03 55 04 03 0C 01 41";
  const std::string t = "17 0D 32 34 30 31 30 31 30 30 30 30 30 30 5A";
  const std::string entry = "30 13 02 02 10 01 " + t;  // serial 1001, date
  // Wraps the content in a SEQUENCE and works out its length. Counting goes through unhex because
  // the text contains blanks. The length is written as a single byte, so the content has to stay
  // below 128 bytes; prefix alone takes 15 + 14 + 15 = 44.
  auto body = [&](const std::string& content) {
    const size_t n = testutil::unhex(content).size();
    char h[8];
    std::snprintf(h, sizeof h, "30 %02zX ", n);
    return std::string(h) + content;
  };
  const std::string prefix = alg + " " + issuer + " " + t;
  struct Row {
    const char* what;
    std::string der;
    bool ok;
  };
  // Inner lengths are written by hand and include any added byte: an entry of 21 bytes behind a 00
  // sits in a list of length 0x16, 22. So the refusal comes from the stray element and not from a
  // wrong length. The accepted rows also show that the optional fields are told apart by tag, as
  // entries may follow thisUpdate directly.
  const std::vector<Row> rows = {
      {"v1 without anything optional", body(prefix), true},
      {"entries without nextUpdate", body(prefix + " 30 15 " + entry), true},
      {"v2 with nextUpdate", body("02 01 01 " + prefix + " " + t), true},
      {"extensions", body(prefix + " A0 02 30 00"), true},
      {"element after the extensions", body(prefix + " A0 02 30 00 05 00"), false},
      {"00 before an element", body("05 00 " + prefix), false},
      {"something other than [0] last", body(prefix + " 05 00"), false},
      {"non-minimal entry serial", body(prefix + " 30 16 30 14 02 03 00 10 01 " + t), false},
      {"element after an entry's extensions",
       body(prefix + " 30 19 30 17 02 02 10 01 " + t + " 30 00 05 00"), false},
      // No DER element starts with a 00 byte; one before any element of the
      // body or of an entry is refused, not skipped.
      {"00 before the version", body("00 02 01 01 " + prefix), false},
      {"00 before the issuer", body(alg + " 00 " + issuer + " " + t), false},
      {"00 before thisUpdate", body(alg + " " + issuer + " 00 " + t), false},
      {"00 before nextUpdate", body(prefix + " 00 " + t), false},
      {"00 before the list", body(prefix + " 00 30 15 " + entry), false},
      {"00 before an entry", body(prefix + " 30 16 00 " + entry), false},
      {"00 before an entry's serial", body(prefix + " 30 16 30 14 00 02 02 10 01 " + t), false},
      {"00 before an entry's date", body(prefix + " 30 16 30 14 02 02 10 01 00 " + t), false},
      {"00 before an entry's extensions",
       body(prefix + " 30 18 30 16 02 02 10 01 " + t + " 00 30 00"), false},
      {"00 before the extensions", body(prefix + " 00 A0 02 30 00"), false},
  };
  for (const Row& r : rows) EXPECT_EQ(plain<TBSCertList>(r.der), r.ok) << r.what;
}

}  // namespace
