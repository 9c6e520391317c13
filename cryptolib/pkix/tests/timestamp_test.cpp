// Time-stamp records: the TSTInfo of openssl ts replies (corpus of
// testing/pki/make-ocsp-corpus.sh) against `openssl ts -reply -text`, the
// second layout built with genconf, reply status infos, whole replies and
// the tokens they carry, and hand-made edge cases.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "CmsContent.h"
#include "ContentInfo.h"
#include "Extension.h"
#include "GeneralName.h"
#include "Name.h"
#include "OcspTestUtil.h"
#include "Policies.h"
#include "TimeStamp.h"

using ocsptest::Bytes;
using ocsptest::decodeAll;
using ocsptest::decodeHex;
using ocsptest::encoded;
using ocsptest::field;
using ocsptest::file;
using ocsptest::hex;
using ocsptest::owned;
using ocsptest::text;

namespace {

// An element of a tag over hex content (short or long length form).
std::string tlv(const std::string& tag, const std::string& content) {
  // Content is hex text, two digits to a byte, so 127 bytes give the short form 7F, 128 give 8180
  // and 256 give 820100. The last branch writes exactly four digits up to 65535 bytes, which is
  // the largest content this helper can describe.
  const size_t n = content.size() / 2;
  char len[24];
  if (n < 0x80)
    std::snprintf(len, sizeof len, "%02zX", n);
  else if (n < 0x100)
    std::snprintf(len, sizeof len, "81%02zX", n);
  else
    std::snprintf(len, sizeof len, "82%04zX", n);
  return tag + len + content;
}

// The members every hand-made TSTInfo starts with: version 1, policy
// 1.2.3.4, a SHA-1 imprint of one byte, serial 5, genTime.
std::string head(const std::string& genTime = "180F32303236313231323130303030305A",
                 const std::string& policy = "06032A0304") {
  // Offsets matter to callers: the version takes the first 6 hex digits and the default policy the
  // next 10, so `head().replace(6, 10, ...)` swaps the policy alone. The imprint, 300E, is an
  // 11-byte algorithm identifier followed by the 3-byte OCTET STRING 0401AA.
  return "020101" + policy + "300E300906052B0E03021A05000401AA" + "020105" + genTime;
}

// Builds a GeneralizedTime element (tag 18) from plain text, for passing to head() as genTime.
// "20261212100000.642Z" has 19 characters and so becomes 1813 followed by their codes.
std::string genText(const std::string& t) {
  std::string h;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended, which would
  // make %02X print more than the two digits that b has room for.
  for (unsigned char c : t) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    h += b;
  }
  return tlv("18", h);
}

// The status info of a reply: the first element inside its SEQUENCE.
Bytes statusInfoOf(const Bytes& reply) {
  // The slice runs from the tag of the first inner element to the end of its content. For
  // 30053003020100, start is 2, the position after the inner header is 4 and its length is 3, so
  // bytes 2 to 6 come back. The second header read overwrites length, hence start is saved in
  // between. An unreadable header gives an empty result, which the callers' decode then reports.
  Buffer b;
  b.setData(reply.data(), static_cast<uint32_t>(reply.size()));
  uint32_t length = 0;
  if (!b.readSequenceHeader(&length)) return {};
  const uint32_t start = b.getPosition();
  uint8_t tag = 0;
  if (!b.readHeader(&tag, &length)) return {};
  return Bytes(reply.begin() + start, reply.begin() + b.getPosition() + length);
}

// The content type that marks the encapsulated content of a signed message as a TSTInfo. Both
// layouts travel under it, so it can't tell them apart and tokenValues() has to try each decoder.
constexpr const char* kTstInfoType = "1.2.840.113549.1.9.16.1.4";

// What a reader of a token takes from its TSTInfo, in either layout.
struct TokenValues {
  // Takes part in the defaulted comparison, so values read from the two layouts are unequal even
  // when everything else agrees. A test across layouts has to compare the other members one by
  // one.
  std::string layout;   // "alt" or "rfc"
  std::string imprint;  // the MessageImprint's DER in hex
  std::string serial;   // hexadecimal text
  std::string genTime;  // as received
  // The fraction of genTime in microseconds, 250000 for ".25".
  long micros;
  bool operator==(const TokenValues&) const = default;
};

// Works for TSTInfo and AltTSTInfo because both offer these getters under the same names. The
// result holds strings of its own and stays usable after info is gone, which tokenValues() needs
// since it decodes into locals.
template <typename Info>
TokenValues valuesOf(const Info& info, const char* layout) {
  return {layout, hex(encoded(*info.getMessageImprintRef())), owned(info.getSerialNumberText(16)),
          info.getGenTimeRef()->getTextRef(), info.getGenTimeRef()->getMicroseconds()};
}

// The token's content read as the verifier reads it: CMS signed data whose
// encapsulated content is of type TSTInfo, decoded as AltTSTInfo and, when
// that fails, as TSTInfo on the rewound buffer. Nothing when any step fails.
std::optional<TokenValues> tokenValues(const ContentInfo& token) {
  // The cast gives null both for absent content and for content of another class, so the check
  // below covers a token without content as well as one that isn't signed data.
  const auto* signedData = dynamic_cast<const CMSSignedData*>(token.getContentRef());
  if (!token.isContentType("1.2.840.113549.1.7.2") || !signedData) return std::nullopt;
  const EncapsulatedContentInfo* eci = signedData->getEncapContentInfoRef();
  if (!eci || !eci->isContentType(kTstInfoType) || !eci->hasContent()) return std::nullopt;
  Buffer b;
  b.attach(eci->getContentRef(), eci->getContentLength());
  AltTSTInfo alt;
  // A decode counts only if it used up the whole content; an AltTSTInfo that left bytes over would
  // fall through to the other layout. The order of the two attempts doesn't change the result for
  // the corpus, since each layout's decoder refuses the other's files.
  if (alt.decode(&b) && b.getPosition() == b.getLength()) return valuesOf(alt, "alt");
  // The first attempt may have stopped partway, so without the rewind TSTInfo would start reading
  // in the middle of the content.
  b.setPosition(0);
  TSTInfo rfc;
  if (rfc.decode(&b) && b.getPosition() == b.getLength()) return valuesOf(rfc, "rfc");
  return std::nullopt;
}

// Takes openssl's own listing as the expected value for each member, so the decoder is checked
// against an independent reader and not just against its own encoder. The byte comparisons before
// that show that decoding, cloning and encoding lose nothing.
TEST(TimeStampInfo, OpensslTokensMatchTheirListing) {
  struct Case {
    const char* name;
    int fractionDigits;  // at most (openssl drops trailing zeros)
    // Marks the tokens that carry an accuracy and have their long serial number checked; ts-min
    // has no accuracy.
    bool full;
  };
  const std::string tsaName = hex(file("tsaname.der"));
  // The expected imprint is computed afresh from the stamped file. With -r, openssl prints the
  // digest, a space and the file name, so the text is cut at the first space, and it is put in
  // upper case to match what hex() yields.
  const std::string sha256 = [] {
    std::string h;
    testutil::run("openssl dgst -sha256 -r '" + ocsptest::path("stamped.txt") + "'", &h);
    h = h.substr(0, h.find(' '));
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  for (const Case& c : std::vector<Case>{{"ts-full", 3, true},
                                         {"ts-full6", 6, true},
                                         {"ts-min", 0, false},
                                         {"ts-top", 3, true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const Bytes der = file(name + ".tstinfo");
    // The policy here is a bare OBJECT IDENTIFIER where AltTSTInfo wants a SEQUENCE, so the other
    // decoder has to refuse these bytes.
    EXPECT_EQ(decodeAll<AltTSTInfo>(der), nullptr);
    auto info = decodeAll<TSTInfo>(der);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(hex(encoded(*info)), hex(der));
    std::unique_ptr<TSTInfo> copy(info->clone());
    EXPECT_EQ(hex(encoded(*copy)), hex(der));

    const std::string listing = text(name + ".txt");
    EXPECT_EQ(std::to_string(info->getVersion()), field(listing, "Version"));
    EXPECT_EQ(owned(info->getPolicyText()), field(listing, "Policy OID"));
    const MessageImprint* imprint = info->getMessageImprintRef();
    EXPECT_EQ(owned(imprint->getHashAlgorithmRef()->getAlgorithm()), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(hex(imprint->getHashedMessageRef(), imprint->getHashedMessageLength()), sha256);
    EXPECT_EQ("0x" + owned(info->getSerialNumberText(16)), field(listing, "Serial number"));
    // 9-byte serials; the top-bit query came third from its serial file.
    if (c.full) {
      // Nine bytes don't fit a 64-bit integer, which is why serial numbers are compared as
      // hexadecimal text.
      EXPECT_EQ(owned(info->getSerialNumberText(16)),
                name == "ts-top" ? "7FFFFFFFFFFFFFFF03" : "7FFFFFFFFFFFFFFF02");
    }

    // genTime: the text as received (the bytes came back above), printed with
    // its fraction as openssl prints it.
    const TimeValue* t = info->getGenTimeRef();
    const std::string received = t->getTextRef();
    // The fraction is what lies between the dot and the closing Z. In "20261212101500.25Z" the dot
    // is at 14 and the size is 18, so 18 - 14 - 2 leaves the two digits "25". Without a dot the
    // fraction is empty.
    const size_t dot = received.find('.');
    const std::string fraction =
        dot == std::string::npos ? "" : received.substr(dot + 1, received.size() - dot - 2);
    EXPECT_LE(fraction.size(), size_t(c.fractionDigits));
    char when[64], year[16];
    t->formatGmt(when, sizeof when, "%b %e %H:%M:%S");
    t->formatGmt(year, sizeof year, " %Y GMT");
    EXPECT_EQ(std::string(when) + year, field(listing, "Time stamp"));
    EXPECT_EQ(fraction, t->getFraction());
    // Padding to six digits turns the fraction into microseconds: "25" becomes "2500000", is cut
    // to "250000" and read as 250000. Five zeros are enough because a fraction that gets here has
    // at least one digit.
    EXPECT_EQ(t->getMicroseconds(),
              fraction.empty() ? 0 : std::stol((fraction + "00000").substr(0, 6)));

    const Accuracy* accuracy = info->getAccuracyRef();
    EXPECT_EQ(accuracy != nullptr, c.full);
    if (accuracy) {
      EXPECT_EQ(accuracy->getSeconds(), 1u);
      EXPECT_EQ(accuracy->getMillis(), 500u);
      EXPECT_EQ(accuracy->getMicros(), 100u);
    }
    EXPECT_EQ(field(listing, "Ordering"), info->getOrdering() ? "yes" : "no");
    if (info->getOrdering()) {
      // getOrdering() hands back the BOOLEAN's content byte, and DER writes true as FF, so a plain
      // 1 would be wrong here.
      EXPECT_EQ(info->getOrdering(), 0xFF);
    }
    const std::string nonce = field(listing, "Nonce");
    // hasNonce() is a flag byte and not a bool, 255 when a nonce is present, so it is compared
    // with 0 first. openssl lists an absent nonce as "unspecified".
    EXPECT_EQ(info->hasNonce() != 0, nonce != "unspecified");
    if (info->hasNonce()) {
      EXPECT_EQ("0x" + owned(info->getNonceText(16)), nonce);
    }
    if (name == "ts-top") {
      // The first byte has its top bit set, so the DER integer needs a leading 00 to stay
      // positive. The text has to show the unsigned value without that byte and without a minus
      // sign.
      EXPECT_EQ(owned(info->getNonceText(16)), "80A1B2C3D4E5F60718");
    }
    const GeneralName* tsa = info->getTsaRef();
    EXPECT_EQ(tsa != nullptr, field(listing, "TSA") != "unspecified");
    if (tsa) {
      EXPECT_EQ(tsa->getTag(), 0xA4);
      EXPECT_EQ(hex(encoded(*tsa->getDirectoryNameRef())), tsaName);
      // A GeneralName is a CHOICE, so its context tag is explicit: the outer [0] wraps a complete
      // [4] element, which in turn wraps the complete Name. The search finds that nesting in the
      // token's own bytes.
      EXPECT_NE(hex(der).find(tlv("A0", tlv("A4", tsaName))), std::string::npos);
    }
    EXPECT_EQ(info->getExtensionsRef(), nullptr);
  }
}

TEST(TimeStampInfo, SecondLayoutBuiltWithGenconf) {
  const Bytes alt = file("alt.tstinfo"), rfc = file("rfc.tstinfo");
  // This is the accuracy in the second layout: seconds 1, then millis under tag A0 with the
  // content 01F4, which is 500. TSTInfo uses tag 80 for the same field, so the two accuracies
  // differ in their tags as well as in the policy's form.
  EXPECT_NE(hex(alt).find("3007020101A00201F4"), std::string::npos);
  // Neither decoder accepts the other's file. That mutual refusal is what lets a reader find the
  // layout by trying one and then the other.
  EXPECT_EQ(decodeAll<TSTInfo>(alt), nullptr);
  EXPECT_EQ(decodeAll<AltTSTInfo>(rfc), nullptr);
  auto a = decodeAll<AltTSTInfo>(alt);
  auto r = decodeAll<TSTInfo>(rfc);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(hex(encoded(*a)), hex(alt));
  EXPECT_EQ(hex(encoded(*r)), hex(rfc));
  std::unique_ptr<AltTSTInfo> copy(a->clone());
  EXPECT_EQ(hex(encoded(*copy)), hex(alt));
  // The same getters give the same values in both layouts.
  EXPECT_EQ(owned(a->getPolicyRef()->getPolicyIdentifier()), owned(r->getPolicyText()));
  EXPECT_EQ(hex(encoded(*a->getMessageImprintRef())), hex(encoded(*r->getMessageImprintRef())));
  EXPECT_EQ(owned(a->getSerialNumberText(16)), "0102030405");
  EXPECT_EQ(owned(a->getSerialNumberText(16)), owned(r->getSerialNumberText(16)));
  EXPECT_STREQ(a->getGenTimeRef()->getTextRef(), "20261212101500.25Z");
  EXPECT_STREQ(a->getGenTimeRef()->getTextRef(), r->getGenTimeRef()->getTextRef());
  EXPECT_EQ(a->getGenTimeRef()->getMicroseconds(), 250000);
  EXPECT_EQ(a->getAccuracyRef()->getSeconds(), 1u);
  EXPECT_EQ(a->getAccuracyRef()->getMillis(), 500u);
  // An absent micros field is reported as no value and not as 0, so a caller can tell "not stated"
  // from "zero".
  EXPECT_EQ(a->getAccuracyRef()->getMicros(), std::nullopt);
  EXPECT_EQ(r->getAccuracyRef()->getMillis(), 500u);
  EXPECT_EQ(owned(a->getNonceText(16)), "1234");
  // The token signed by openssl cms carries these bytes as its content.
  EXPECT_NE(hex(file("alt.tst")).find(hex(alt)), std::string::npos);
}

// Each row is the content of one TSTInfo SEQUENCE, offered to both decoders. The optional members
// have to come in the order accuracy, ordering, nonce, tsa, extensions, at most once each, with
// nothing after them.
TEST(TimeStampInfo, HandMadeEdgeCases) {
  struct Case {
    const char* what;
    std::string content;  // of the SEQUENCE
    bool rfc;             // decodes as TSTInfo
    bool alt;             // decodes as AltTSTInfo
    // Needed where the encoder normalises: an explicit ordering of false, 010100, is the default
    // value, and DER leaves defaults out, so that row is written back as head() alone.
    std::string rfcOut;   // content TSTInfo writes back ("" = the same)
  };
  const std::string altPolicy = "300506032A0304";
  // A directory name with one attribute, a common name of zero length. The lengths nest as 0F, 0D,
  // 0B, 09 and 07, so a change to the innermost value has to be carried through all five.
  const std::string tsa =
      "A00F"
      "A40D"
      "300B3109300706035504030C00";
  // The two long genTime rows fix the limit on the text: 14 digits, a dot, 10 fraction digits and
  // Z make 26 characters, which are accepted, and one more digit is refused. The row with bytes
  // after the tsa name puts them inside the [0], whose length of 11 covers both the name and the
  // stray 0500.
  const std::vector<Case> cases = {
      {"ends after genTime", head(), true, false, ""},
      {"nonce 0", head() + "020100", true, false, ""},
      {"ordering false", head() + "010100", true, false, head()},
      {"all optional members",
       head() + "300A020101800201F4810164" + "0101FF" + "020207D0" + tsa + "A100", true, false, ""},
      {"nonce after the tsa", head() + tsa + "020101", false, false, ""},
      {"ordering after the nonce", head() + "020101" + "0101FF", false, false, ""},
      {"accuracy twice", head() + "3000" + "3000", false, false, ""},
      {"unknown tag", head() + "0500", false, false, ""},
      {"bytes after the tsa name", head() + "A011A40D300B3109300706035504030C000500", false, false,
       ""},
      {"bytes after the extensions", head() + "A100" + "0500", false, false, ""},
      {"extensions as a SEQUENCE after the nonce", head() + "020101" + "3000", false, false, ""},
      {"genTime of 26 characters", head(genText("20261212100000.1234567890Z")), true, false, ""},
      {"genTime of 27 characters", head(genText("20261212100000.12345678901Z")), false, false, ""},
      {"negative version",
       "0201FF06032A0304300E300906052B0E03021A05000401AA020105" +
           std::string("180F32303236313231323130303030305A"),
       false, false, ""},
      {"UTCTime genTime", head("170D3236313231323130303030305A"), true, false, ""},
      {"3 fraction digits", head(genText("20261212100000.642Z")), true, false, ""},
      {"6 fraction digits", head(genText("20261212100000.123456Z")), true, false, ""},
      {"policy SEQUENCE", head().replace(6, 10, altPolicy), false, true, ""},
      {"second layout, nonce 0", head().replace(6, 10, altPolicy) + "020100", false, true, ""},
      {"second layout accuracy", head().replace(6, 10, altPolicy) + "3007020101A10201F4", false,
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = tlv("30", c.content);
    auto r = decodeHex<TSTInfo>(in);
    auto a = decodeHex<AltTSTInfo>(in);
    EXPECT_EQ(r != nullptr, c.rfc);
    EXPECT_EQ(a != nullptr, c.alt);
    if (r) {
      // An empty rfcOut stands for "same bytes as the input", so a row fills it in just when the
      // encoder is expected to change something.
      const std::string out = c.rfcOut.empty() ? in : tlv("30", c.rfcOut);
      EXPECT_EQ(hex(encoded(*r)), hex(testutil::unhex(out)));
    }
    // AltTSTInfo reads a nonce of 0 but doesn't write it, so that row can't come back unchanged.
    // It is checked on its own further down.
    if (a && std::string(c.what) != "second layout, nonce 0") {
      EXPECT_EQ(hex(encoded(*a)), hex(testutil::unhex(in)));
    }
  }
  auto bare = decodeHex<TSTInfo>(tlv("30", head()));
  ASSERT_NE(bare, nullptr);
  // Absent members have distinct results: a null pointer for the accuracy, 0 for ordering and for
  // the nonce flag.
  EXPECT_EQ(bare->getAccuracyRef(), nullptr);
  EXPECT_EQ(bare->getOrdering(), 0);
  EXPECT_EQ(bare->hasNonce(), 0);
  auto zero = decodeHex<TSTInfo>(tlv("30", head() + "020100"));
  ASSERT_NE(zero, nullptr);
  // Presence is kept apart from the value, so a nonce of 0 still counts as sent. This is what lets
  // TSTInfo write 020100 back.
  EXPECT_EQ(zero->hasNonce(), 255);
  auto altZero = decodeHex<AltTSTInfo>(tlv("30", head().replace(6, 10, altPolicy) + "020100"));
  ASSERT_NE(altZero, nullptr);
  // The expected bytes lack the trailing 020100 and the outer length is three smaller, so anything
  // computed over a re-encoded AltTSTInfo may differ from what was received.
  EXPECT_EQ(hex(encoded(*altZero)),
            hex(testutil::unhex(tlv("30", head().replace(6, 10, altPolicy)))));
  for (const auto& [t, micros] : std::vector<std::pair<std::string, long>>{
           {"20261212100000.642Z", 642000}, {"20261212100000.123456Z", 123456}}) {
    auto info = decodeHex<TSTInfo>(tlv("30", head(genText(t))));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getGenTimeRef()->getTextRef(), t);
    EXPECT_EQ(info->getGenTimeRef()->getMicroseconds(), micros);
  }
  auto all = decodeHex<TSTInfo>(
      tlv("30", head() + "300A020101800201F4810164" + "0101FF" + "020207D0" + tsa + "A100"));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(owned(all->getNonceText(10)), "2000");
  ASSERT_NE(all->getExtensionsRef(), nullptr);
  // An empty extensions field, A100, yields a list with no entries and not a null pointer, so code
  // that tests for null still has to cope with a count of 0.
  EXPECT_EQ(all->getExtensionsRef()->getCount(), 0);
  EXPECT_EQ(all->getTsaRef()->getTag(), 0xA4);

  // Nonces set on TSTInfo are written even when 0; on AltTSTInfo only when
  // not 0.
  TSTInfo made;
  EXPECT_EQ(made.getVersion(), 1u);
  made.setNonceWord(0);
  EXPECT_EQ(made.hasNonce(), 255);
  EXPECT_NE(hex(encoded(made)).find("020100"), std::string::npos);
  AltTSTInfo altMade(2);
  EXPECT_EQ(altMade.getVersion(), 2u);
  altMade.setNonceWord(0);
  // 020102 is the version and 020100 the serial number, still 0; the nonce is left out. With a
  // nonce of 7 the same start is followed by 020107 and the length grows from 6 to 9. Policy,
  // imprint and genTime were not set and are omitted without an error.
  EXPECT_EQ(hex(encoded(altMade)), "3006020102020100");
  altMade.setNonceWord(7);
  EXPECT_EQ(hex(encoded(altMade)), "3009020102020100020107");
}

TEST(TimeStampInfo, AccuraciesAndImprints) {
  struct Case {
    const char* what;
    std::string in;
    bool decodes;
    // Compared just for rows that decode. In the refused rows, and in the whole imprint table, the
    // zeros are fillers with no meaning.
    std::optional<uint32_t> seconds, millis, micros;  // none: absent
    std::string out;  // "" = the same
  };
  // The type can't be deduced from the arguments, so the calls below have to name it through
  // `template operator()`. Accuracy and AltAccuracy share the table format because their getters
  // return the same optional values.
  auto check = []<typename T>(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto a = decodeHex<T>(c.in);
      EXPECT_EQ(a != nullptr, c.decodes);
      if (!a) continue;
      EXPECT_EQ(a->getSeconds(), c.seconds);
      EXPECT_EQ(a->getMillis(), c.millis);
      EXPECT_EQ(a->getMicros(), c.micros);
      EXPECT_EQ(hex(encoded(*a)), hex(testutil::unhex(c.out.empty() ? c.in : c.out)));
    }
  };
  // Absent only when the field is: every value is a value (2^32 - 1 too,
  // which once meant "absent").
  const std::optional<uint32_t> none;
  // Each field is optional here, with millis under tag 80 and micros under 81. Values from 2^31 up
  // take five content bytes, as in 0500FFFFFFFF, because the leading 00 keeps them positive. A set
  // top bit means a negative number and is refused: 810180 would be -128.
  const std::vector<Case> rfc = {
      {"empty", "3000", true, none, none, none, ""},
      {"micros alone", "3003810164", true, none, none, 100, ""},
      {"all three", "300A020101800201F4810164", true, 1, 500, 100, ""},
      {"millis then seconds", "3006800201F4020101", false, 0, 0, 0, ""},
      {"negative seconds", "30030201FF", false, 0, 0, 0, ""},
      {"seconds of 2^32 - 2", "3007020500FFFFFFFE", true, 0xFFFFFFFE, none, none, ""},
      {"seconds of 2^32 - 1", "3007020500FFFFFFFF", true, 0xFFFFFFFF, none, none, ""},
      {"millis of 2^32 - 1", "3007800500FFFFFFFF", true, none, 0xFFFFFFFF, none, ""},
      {"seconds of 2^32", "30070205010000000000", false, 0, 0, 0, ""},
      {"millis 0 is a value", "3003800100", true, none, 0, none, ""},
      {"negative millis", "30038001FF", false, 0, 0, 0, ""},
      {"negative micros", "3006020101810180", false, 0, 0, 0, ""},
      {"seconds after micros", "3006810164020101", false, 0, 0, 0, ""},
      {"bytes after micros", "30058101640500", false, 0, 0, 0, ""},
      {"[2]", "3003820101", false, 0, 0, 0, ""},
  };
  check.template operator()<Accuracy>(rfc);
  const std::optional<uint32_t> absent;
  // Here seconds are mandatory, and millis and micros use tags A0 and A1. The tagged content is
  // still the bare integer, so A10201F4 is 500 microseconds and A10180 is refused as negative.
  const std::vector<Case> alt = {
      {"seconds alone", "3003020105", true, 5, absent, absent, ""},
      {"seconds and micros", "3007020105A10201F4", true, 5, absent, 500, ""},
      {"all three", "300A020101A00201F4A10164", true, 1, 500, 100, ""},
      {"micros of 2^32 - 1", "300A020101A10500FFFFFFFF", true, 1, absent, 0xFFFFFFFF, ""},
      {"no seconds", "3004A00201F4", false, 0, 0, 0, ""},
      {"micros then millis", "300A020101A10164A00201F4", false, 0, 0, 0, ""},
      {"negative millis", "3006020101A001FF", false, 0, 0, 0, ""},
      {"negative micros", "3006020101A10180", false, 0, 0, 0, ""},
      {"negative seconds", "30030201FF", false, 0, 0, 0, ""},
      {"bytes after micros", "3008020101A101640500", false, 0, 0, 0, ""},
      {"empty", "3000", false, 0, 0, 0, ""},
  };
  check.template operator()<AltAccuracy>(alt);
  // The defaults follow from which fields are mandatory: AltAccuracy has to write its seconds, as
  // 0, while an Accuracy with nothing set is an empty SEQUENCE.
  EXPECT_EQ(hex(encoded(AltAccuracy())), "3003020100");
  EXPECT_EQ(hex(encoded(Accuracy())), "3000");

  // The hash algorithm may arrive as a bare OID, and it is written back as a full identifier with
  // NULL parameters, so 300A grows to 300E. A NULL in place of the hash is accepted and kept, but
  // leaving the hash out altogether is not.
  const std::vector<Case> imprints = {
      {"identifier", "3010300906052B0E03021A05000403010203", true, 0, 0, 0, ""},
      {"bare OID", "300A06052B0E03021A0401AA", true, 0, 0, 0, "300E300906052B0E03021A05000401AA"},
      {"NULL hash", "300D300906052B0E03021A05000500", true, 0, 0, 0, ""},
      {"bytes after the hash", "3010300906052B0E03021A05000401AA0500", false, 0, 0, 0, ""},
      {"no hash", "300B300906052B0E03021A0500", false, 0, 0, 0, ""},
  };
  for (const Case& c : imprints) {
    SCOPED_TRACE(c.what);
    auto m = decodeHex<MessageImprint>(c.in);
    EXPECT_EQ(m != nullptr, c.decodes);
    if (!m) continue;
    EXPECT_EQ(owned(m->getHashAlgorithmRef()->getAlgorithm()), "1.3.14.3.2.26");
    EXPECT_EQ(hex(encoded(*m)), hex(testutil::unhex(c.out.empty() ? c.in : c.out)));
  }
}

// Covers the status part alone, cut out of the replies by statusInfoOf(), so a failure here points
// at PKIStatusInfo and not at the token.
TEST(TimeStampStatus, RepliesOfOpenssl) {
  for (const char* name : {"ts-full", "ts-min", "ts-top"}) {
    SCOPED_TRACE(name);
    const Bytes der = statusInfoOf(file(std::string(name) + ".tsr"));
    auto status = decodeAll<PKIStatusInfo>(der);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->getStatus(), 0u);
    EXPECT_EQ(status->getStatusStringRef(), nullptr);
    EXPECT_EQ(status->getFailInfoRef(), nullptr);
    EXPECT_EQ(hex(encoded(*status)), hex(der));
  }
  const Bytes reject = file("ts-reject.tsr");
  const Bytes der = statusInfoOf(reject);
  // The two extra bytes are the tag and short length of the outer SEQUENCE, so the status info
  // fills the rest of the reply.
  EXPECT_EQ(der.size() + 2, reject.size());  // no token
  auto status = decodeAll<PKIStatusInfo>(der);
  ASSERT_NE(status, nullptr);
  const std::string listing = text("ts-reject.txt");
  EXPECT_EQ(field(listing, "Status"), "Rejected.");
  EXPECT_EQ(status->getStatus(), 2u);
  ASSERT_NE(status->getStatusStringRef(), nullptr);
  EXPECT_EQ(status->getStatusStringRef()->getCount(), 1);
  EXPECT_EQ(owned(status->getStatusStringRef()->getText(0)), field(listing, "Status description"));
  EXPECT_EQ(owned(status->getStatusStringRef()->getText(0)),
            "Message digest algorithm is not supported.");
  // An index past the last text gives null, so getCount() and a null check are both usable ends
  // for a loop.
  EXPECT_EQ(status->getStatusStringRef()->getText(1), nullptr);
  ASSERT_EQ(status->getFailInfoLength(), 1u);
  EXPECT_EQ(status->getFailInfoRef()[0], 0x80);
  // The failure bits as a BIT STRING: two content bytes, the first saying that 7 bits of the last
  // byte are unused, the second being 80. getFailInfoRef() leaves out that count byte, so its
  // length is 1.
  EXPECT_NE(hex(der).find("03020780"), std::string::npos);
  EXPECT_EQ(hex(encoded(*status)), hex(der));
  std::unique_ptr<PKIStatusInfo> copy(status->clone());
  EXPECT_EQ(hex(encoded(*copy)), hex(der));
}

TEST(TimeStampStatus, FailInfoAndTexts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> failInfo;
    const char* bits;
  };
  // Trailing zero bits are dropped and the unused-bit count follows from the last byte kept. For
  // 04, binary 00000100, two bits are unused, giving 03020204; {04, 00} loses its second byte and
  // gives the same. A leading zero byte stays because it fixes the position of later bits. With no
  // bit set, 030100 remains.
  for (const Case& c : std::vector<Case>{{"badAlg", {0x80}, "03020780"},
                                         {"0x04", {0x04}, "03020204"},
                                         {"odd last byte", {0x00, 0x01}, "0303000001"},
                                         {"trailing zero byte", {0x04, 0x00}, "03020204"},
                                         {"all zero", {0x00, 0x00}, "030100"},
                                         {"empty", {}, "030100"}}) {
    SCOPED_TRACE(c.what);
    PKIStatusInfo s;
    s.setStatus(2);
    const uint8_t none = 0;
    // data() of an empty vector may be null, so the address of a local byte is passed with length
    // 0. The result is a failInfo that is present but has no bits.
    s.setFailInfo(c.failInfo.empty() ? &none : c.failInfo.data(),
                  static_cast<uint32_t>(c.failInfo.size()));
    EXPECT_EQ(hex(encoded(s)), hex(testutil::unhex(tlv("30", "020102" + std::string(c.bits)))));
    auto back = decodeAll<PKIStatusInfo>(encoded(s));
    ASSERT_NE(back, nullptr);
    // A failInfo without bits still reads back as present, so callers have to look at the length
    // before they touch the first byte.
    EXPECT_NE(back->getFailInfoRef(), nullptr);
  }
  PKIStatusInfo plain;
  plain.setStatus(0);
  PKIFreeText texts("ok");
  texts.addText("caffè");
  // The list has to be complete before this call: the text added above is expected in the
  // encoding. The accented letter takes two bytes in UTF-8, C3A8, so "caffè" has length 6 and the
  // two texts together make 0C.
  plain.setStatusString(&texts);
  // Texts are UTF8String even when ASCII.
  EXPECT_EQ(hex(encoded(plain)), "3011020100300C0C026F6B0C0663616666C3A8");
  auto back = decodeAll<PKIStatusInfo>(encoded(plain));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(owned(back->getStatusStringRef()->getText(1)), "caffè");
  struct Decode {
    const char* what;
    std::string in;
    bool decodes;
  };
  // Text and failInfo are optional independently of one another, and the text list may be empty.
  // An entry is accepted as UTF8String alone: the same "ok" under the PrintableString tag 13 is
  // refused, as is a text with a NUL byte in it.
  for (const Decode& c : std::vector<Decode>{
           {"status alone", "3003020100", true},
           {"empty text list", "30050201003000", true},
           {"failInfo without text",
            "3007020102"
            "03020204",
            true},
           {"NUL in a text",
            "3009020102"
            "30040C026100",
            false},
           {"PrintableString text",
            "3009020102"
            "300413026F6B",
            false},
           {"NULL text",
            "3007020102"
            "30020500",
            false},
           {"failInfo before text",
            "300B020102"
            "03020204"
            "3000",
            false},
           {"bytes after failInfo",
            "3009020102"
            "03020204"
            "0500",
            false},
           {"negative status", "30030201FF", false},
           {"failInfo as OCTET STRING",
            "3006020102"
            "040104",
            false},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeHex<PKIStatusInfo>(c.in) != nullptr, c.decodes);
  }
}

TEST(TimeStampReply, OpensslRepliesReEncodeAndCarryTheirTokens) {
  for (const char* name : {"ts-full", "ts-full6", "ts-min", "ts-top"}) {
    SCOPED_TRACE(name);
    const std::string base = name;
    const Bytes der = file(base + ".tsr");
    auto reply = decodeAll<TimeStampResp>(der);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(hex(encoded(*reply)), hex(der));
    std::unique_ptr<TimeStampResp> copy(reply->clone());
    EXPECT_EQ(hex(encoded(*copy)), hex(der));
    ASSERT_NE(reply->getStatusRef(), nullptr);
    EXPECT_EQ(reply->getStatusRef()->getStatus(), 0u);
    EXPECT_EQ(field(text(base + ".txt"), "Status"), "Granted.");

    // The token is the one `openssl ts -token_out` cut out, signed data
    // over the TSTInfo.
    ASSERT_NE(reply->getTimeStampTokenRef(), nullptr);
    std::unique_ptr<ContentInfo> token(reply->getTimeStampToken());
    ASSERT_NE(token, nullptr);
    // getTimeStampToken() makes a new object that the caller has to delete, while
    // getTimeStampTokenRef() lends the one inside the reply, which is gone when the reply is.
    EXPECT_NE(token.get(), reply->getTimeStampTokenRef());
    EXPECT_EQ(hex(encoded(*token)), hex(file(base + ".tst")));
    const auto* signedData = dynamic_cast<const CMSSignedData*>(token->getContentRef());
    ASSERT_NE(signedData, nullptr);
    const EncapsulatedContentInfo* eci = signedData->getEncapContentInfoRef();
    ASSERT_NE(eci, nullptr);
    EXPECT_EQ(owned(eci->getContentType()), kTstInfoType);
    EXPECT_EQ(hex(eci->getContentRef(), eci->getContentLength()), hex(file(base + ".tstinfo")));
    auto info = decodeAll<TSTInfo>(file(base + ".tstinfo"));
    ASSERT_NE(info, nullptr);
    // An empty optional is unequal to any value, so this also fails when tokenValues() gives up at
    // one of its steps. The layout is part of the comparison, which shows that the AltTSTInfo
    // attempt was refused first.
    EXPECT_EQ(tokenValues(*token), valuesOf(*info, "rfc"));
  }

  const Bytes der = file("ts-reject.tsr");
  auto reply = decodeAll<TimeStampResp>(der);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(hex(encoded(*reply)), hex(der));
  EXPECT_EQ(reply->getTimeStampTokenRef(), nullptr);
  // The copying getter passes absence on as null, so a rejected reply has to be recognised before
  // the token is used.
  EXPECT_EQ(reply->getTimeStampToken(), nullptr);
  std::unique_ptr<PKIStatusInfo> status(reply->getStatus());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->getStatus(), 2u);
  ASSERT_NE(status->getStatusStringRef(), nullptr);
  EXPECT_EQ(owned(status->getStatusStringRef()->getText(0)),
            "Message digest algorithm is not supported.");
  ASSERT_EQ(status->getFailInfoLength(), 1u);
  EXPECT_EQ(status->getFailInfoRef()[0], 0x80);
  EXPECT_NE(hex(encoded(*reply)).find("03020780"), std::string::npos);
}

// Follows a token from its bytes to the values a verifier needs, once in each layout. The layout
// member is expected to differ, so the remaining members are compared separately.
TEST(TimeStampReply, BothTokenLayoutsGiveTheSameValues) {
  std::optional<TokenValues> values[2];
  const char* names[2] = {"alt.tst", "rfc.tst"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const Bytes der = file(names[i]);
    Buffer b;
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    TimeStampToken token;
    ASSERT_EQ(token.decode(&b), 1);
    EXPECT_EQ(b.getPosition(), b.getLength());
    EXPECT_EQ(hex(encoded(token)), hex(der));
    values[i] = tokenValues(token);
    // The fatal form stops the test here, since the comparisons after the loop dereference both
    // optionals.
    ASSERT_TRUE(values[i].has_value());
  }
  EXPECT_EQ(values[0]->layout, "alt");
  EXPECT_EQ(values[1]->layout, "rfc");
  EXPECT_EQ(values[0]->imprint, values[1]->imprint);
  EXPECT_EQ(values[0]->serial, "0102030405");
  EXPECT_EQ(values[0]->serial, values[1]->serial);
  EXPECT_EQ(values[0]->genTime, "20261212101500.25Z");
  EXPECT_EQ(values[0]->genTime, values[1]->genTime);
  EXPECT_EQ(values[0]->micros, 250000);
  EXPECT_EQ(values[0]->micros, values[1]->micros);
}

TEST(TimeStampReply, EdgeCases) {
  const std::string granted = "3003020100";
  // A status of 2, one text of 15 bytes and the failInfo 80. The three elements take 3, 19 and 4
  // bytes, which gives the outer length 1A.
  const std::string rejected =
      "301A020102"
      "3011"
      "0C0F"
      "62616420616C676F726974686D2E2E"
      "03020780";
  const Bytes tokenDer = file("ts-min.tst");
  const std::string token = hex(tokenDer);
  // The same token with the outer SEQUENCE and [0] in the indefinite form.
  std::string indefinite;
  {
    auto t = decodeAll<TimeStampToken>(tokenDer);
    ASSERT_NE(t, nullptr);
    Buffer out;
    t->encodeIndefinite(&out);
    // The size announced in advance has to equal the bytes actually written, for this form too.
    EXPECT_EQ(t->getEncodedSizeIndefinite(&out), out.getLength());
    indefinite = hex(testutil::content(out));
    // 80 in place of a length marks the indefinite form. Without this check the row below could
    // pass on an ordinary token and prove nothing.
    ASSERT_EQ(indefinite.substr(0, 4), "3080");
  }
  struct Case {
    const char* what;
    std::string in;
    bool decodes;
    bool hasToken;
    std::string out;  // "" = the same
  };
  // The indefinite token is read but written back in the definite form, so such a reply doesn't
  // keep its bytes. For the token running past the reply, the outer length covers all but its last
  // byte, two hex digits, and that byte follows after the end. A token of another content type,
  // here 1.2.840.113549.1.7.3, makes the whole reply fail and not just its token.
  const std::vector<Case> cases = {
      {"status alone", tlv("30", granted), true, false, ""},
      {"rejection with text and failInfo", tlv("30", rejected), true, false, ""},
      {"status and token", tlv("30", granted + token), true, true, ""},
      {"token in the indefinite form", tlv("30", granted + indefinite), true, true,
       tlv("30", granted + token)},
      {"bytes after the token", tlv("30", granted + token + "0500"), false, false, ""},
      {"bytes after the status", tlv("30", granted + "0500"), false, false, ""},
      {"token running past the reply",
       tlv("30", granted + token.substr(0, token.size() - 2)) + token.substr(token.size() - 2),
       false, false, ""},
      {"token before the status", tlv("30", token + granted), false, false, ""},
      {"no status", "3000", false, false, ""},
      {"SET in place of the SEQUENCE", tlv("31", granted), false, false, ""},
      {"status as a bare INTEGER", tlv("30", "020100"), false, false, ""},
      {"token of an unread content type",
       tlv("30", granted + tlv("30", "06092A864886F70D010703" + tlv("A0", "3000"))), false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = decodeHex<TimeStampResp>(c.in);
    ASSERT_EQ(reply != nullptr, c.decodes);
    if (!reply) continue;
    EXPECT_EQ(reply->getTimeStampTokenRef() != nullptr, c.hasToken);
    EXPECT_EQ(hex(encoded(*reply)), hex(testutil::unhex(c.out.empty() ? c.in : c.out)));
  }
}

// Fixes the ownership rules of TimeStampResp: what is set is copied, what the plain getters return
// belongs to the caller, and a clone shares nothing with its source.
TEST(TimeStampReply, TokenIsCopiedInAndOut) {
  const Bytes tokenDer = file("ts-full.tst");
  auto token = decodeAll<TimeStampToken>(tokenDer);
  ASSERT_NE(token, nullptr);
  PKIStatusInfo status;
  status.setStatus(0);

  TimeStampResp reply;
  // Encoding doesn't insist on a status: an empty reply gives 3000, which the decoder refuses.
  // Whoever builds a reply has to set the status first.
  EXPECT_EQ(hex(encoded(reply)), "3000");
  reply.setStatus(&status);
  reply.setTimeStampToken(token.get());
  EXPECT_NE(reply.getTimeStampTokenRef(), token.get());
  token.reset();  // the reply holds its own copy
  const Bytes der = encoded(reply);
  EXPECT_EQ(hex(der), hex(testutil::unhex(tlv("30", "3003020100" + hex(tokenDer)))));

  std::unique_ptr<ContentInfo> first(reply.getTimeStampToken());
  std::unique_ptr<ContentInfo> second(reply.getTimeStampToken());
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first.get(), reply.getTimeStampTokenRef());
  first->setContent(nullptr);  // changing a copy leaves the reply alone
  EXPECT_EQ(hex(encoded(reply)), hex(der));
  EXPECT_EQ(hex(encoded(*second)), hex(tokenDer));

  // Cloned while the token is still there, so the later comparison with der shows that clearing
  // the original leaves the clone untouched.
  std::unique_ptr<TimeStampResp> copy(reply.clone());
  // Null is the way to remove a member: the token goes, and what remains encodes as the status
  // alone.
  reply.setTimeStampToken(nullptr);
  EXPECT_EQ(reply.getTimeStampTokenRef(), nullptr);
  EXPECT_EQ(hex(encoded(reply)), "30053003020100");
  EXPECT_EQ(hex(encoded(*copy)), hex(der));
  reply.setStatus(nullptr);
  EXPECT_EQ(reply.getStatus(), nullptr);

  // A decode replaces what the reply held.
  Buffer b;
  // The rejection carries no token while copy still holds one, so this shows that an absent
  // optional member is cleared by a decode. Otherwise a reused object would pair a refusal with
  // the token of an earlier reply.
  const Bytes rejected = file("ts-reject.tsr");
  b.setData(rejected.data(), static_cast<uint32_t>(rejected.size()));
  ASSERT_TRUE(copy->decode(&b));
  EXPECT_EQ(copy->getTimeStampTokenRef(), nullptr);
  EXPECT_EQ(copy->getStatusRef()->getStatus(), 2u);
}

}  // namespace
