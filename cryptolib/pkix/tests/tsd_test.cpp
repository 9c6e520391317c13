// Time-stamped data (RFC 5544) through ContentInfo: the corpus's .tsd files
// (tokens of the test TSA made by openssl ts), judged by openssl ts -verify
// over the bytes our records re-encode, and hostile framing made by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CmsTestUtil.h"
#include "ContentInfo.h"
#include "ObjectIdentifier.h"
#include "RoundTrip.h"
#include "TimeStampedData.h"

using cmstest::Bytes;
using cmstest::bytes;
using cmstest::childrenOf;
using cmstest::concat;
using cmstest::hex;
using cmstest::path;
using cmstest::sh;
using cmstest::wrap;

namespace {

// The identifier appears in two forms: dotted for isContentType, and below as a complete DER
// element of 13 bytes (tag, length 0x0B, 11 content bytes). Those are the 13 that nestedTsd adds
// to its outermost length.
const char* const kTsdOid = "1.2.840.113549.1.9.16.1.31";
const Bytes kTsdOidDer{0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                       0x0D, 0x01, 0x09, 0x10, 0x01, 0x1F};
// A whole INTEGER element of three bytes, tag and length included, hence the 3 that nestedTsd adds
// to the length of the sequence it opens.
const Bytes kVersion1{0x02, 0x01, 0x01};

// The buffer outlives the record: borrowed bytes point into it.
struct Decoded {
  // Members are destroyed in reverse order, so declaring the buffer before ci makes the record go
  // first, while the bytes it may point into still exist. Holding the buffer through a pointer
  // also keeps its address fixed when a Decoded is moved.
  std::unique_ptr<Buffer> buffer = std::make_unique<Buffer>();
  std::unique_ptr<ContentInfo> ci = std::make_unique<ContentInfo>();
  uint8_t result = 0;
  uint32_t position = 0;
  // Null when the content is absent or of another type, so a test asserts the result or this
  // pointer before using it. The record stays owned by ci.
  const TimeStampedData* tsd() const {
    return dynamic_cast<const TimeStampedData*>(ci->getContentRef());
  }
};

// Runs one of the two decoding modes over a fresh buffer. The result and the end position are
// stored without judgement, because the hostile cases expect 0 and one envelope is expected to
// give 2.
Decoded decode(const Bytes& der, bool borrow) {
  Decoded d;
  d.buffer->setData(der.data(), static_cast<uint32_t>(der.size()));
  d.result = borrow ? d.ci->decodeBorrowing(d.buffer.get()) : d.ci->decode(d.buffer.get());
  d.position = d.buffer->getPosition();
  return d;
}

// Encodes into an empty buffer and compares the announced size with the bytes really written, so
// each comparison in these tests also checks getEncodedSize. A wrong size is reported but the
// bytes are still returned.
template <typename T>
Bytes encoded(const T& record) {
  Buffer b;
  record.encode(&b);
  EXPECT_EQ(record.getEncodedSize(&b), b.getLength());
  return testutil::content(b);
}

// Absent content and content of zero length both come back empty. A test that must tell them apart
// asks hasContent as well.
Bytes contentOf(const TimeStampedData& tsd) {
  return tsd.hasContent() ? Bytes(tsd.getContentRef(), tsd.getContentRef() + tsd.getContentLength())
                          : Bytes();
}

// Null when the evidence is absent or is not a token list, so callers assert the pointer before
// they encode the item. The item remains part of tsd and must not be deleted.
const TimeStampAndCRL* item(const TimeStampedData& tsd, int32_t i) {
  const Evidence* e = tsd.getTemporalEvidenceRef();
  return e && e->getTstEvidenceRef() ? e->getTstEvidenceRef()->getRef(i) : nullptr;
}

// What `openssl ts -verify` says of a token over data, with the test PKI.
std::string tsVerify(const Bytes& data, const Bytes& token) {
  const std::string dataFile = cmstest::scratchFile("ts-data.bin", data);
  const std::string tokenFile = cmstest::scratchFile("ts-token.der", token);
  const std::string pki = path("pki");
  // -token_in tells openssl that the input is a bare token and not a whole time-stamp response.
  // Error output is dropped, so that what the tests compare with "Verification: OK" is standard
  // output alone.
  return sh("openssl ts -verify -data '" + dataFile + "' -in '" + tokenFile +
            "' -token_in -CAfile '" + pki + "/root.pem' -untrusted '" + pki +
            "/tsa.pem' 2>/dev/null");
}

// ContentInfo { timestampedData, [0] { body } }.
Bytes tsdFile(const Bytes& body) { return wrap(0x30, concat({kTsdOidDer, wrap(0xA0, body)})); }

// The parts of the corpus's tsd.tsd: version, MetaData, content, evidence.
struct Parts {
  // Each part is a whole element with its own tag and length, so the tests can leave one out, swap
  // two or wrap them again without touching the others.
  Bytes version, meta, content, evidence;
};

Parts partsOfTsd() {
  const Bytes file = bytes("tsd.tsd");
  // Goes down one level at a time: the file's children are the OID and the [0], the single child
  // of the [0] is the TimeStampedData, and its children are the four parts. at() throws if a level
  // is missing, so a damaged corpus file cannot pass unnoticed.
  const std::vector<Bytes> outer = childrenOf(file);
  const std::vector<Bytes> body = childrenOf(childrenOf(outer.at(1)).at(0));
  EXPECT_EQ(body.size(), 4u);
  return {body.at(0), body.at(1), body.at(2), body.at(3)};
}

TEST(TimeStampedData, CorpusFilesRoundTripWithTheirMembers) {
  // What each file must show after decoding. The flags stand for optional members being present,
  // and tokens is compared only where the evidence is a token list, so the 0 in the 'o' row is a
  // filler.
  struct Case {
    const char* name;
    bool uri, meta, content;
    char evidence;  // 't' tokens, 'o' other
    int32_t tokens;
  };
  const Case cases[] = {
      {"tsd.tsd", false, true, true, 't', 2},
      {"tsd-datauri.tsd", true, true, true, 't', 2},
      {"tsd-detached.tsd", false, true, false, 't', 2},
      {"tsd-nometa.tsd", false, false, true, 't', 1},
      {"tsd-other.tsd", false, true, true, 'o', 0},
  };
  const Bytes doc = bytes("doc.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = bytes(c.name);
    // Both modes must give the same members and the same bytes; they may differ only in who owns
    // the content.
    for (bool borrow : {false, true}) {
      SCOPED_TRACE(borrow ? "borrowing" : "copying");
      Decoded d = decode(der, borrow);
      ASSERT_EQ(d.result, 1);
      // The decoder must stop exactly at the end of the file. A result of 1 alone would not show
      // that trailing bytes were left unread.
      EXPECT_EQ(d.position, der.size());
      EXPECT_TRUE(d.ci->isContentType(kTsdOid));
      const TimeStampedData* tsd = d.tsd();
      ASSERT_NE(tsd, nullptr);
      EXPECT_EQ(tsd->getVersion(), 1u);
      // An absent dataUri is expected to come out of the helper as the word "(null)", which keeps
      // it distinct from an empty string.
      EXPECT_EQ(cmstest::text(tsd->getDataUri()),
                c.uri ? "file:///srv/archivio/relazione.txt" : "(null)");
      EXPECT_EQ(tsd->getMetaDataRef() != nullptr, c.meta);
      EXPECT_EQ(contentOf(*tsd), c.content ? doc : Bytes());
      // Checked apart from the bytes, because contentOf gives an empty value for the detached file
      // as it would for empty content.
      EXPECT_EQ(tsd->hasContent(), c.content);
      const Evidence* e = tsd->getTemporalEvidenceRef();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->getErsEvidenceRef(), nullptr);
      EXPECT_EQ(e->getTstEvidenceRef() != nullptr, c.evidence == 't');
      EXPECT_EQ(e->getOtherEvidenceRef() != nullptr, c.evidence == 'o');
      if (e->getTstEvidenceRef()) {
        EXPECT_EQ(e->getTstEvidenceRef()->getCount(), c.tokens);
      }
      EXPECT_EQ(encoded(*d.ci), der);
      std::unique_ptr<ContentInfo> copy(d.ci->clone());
      // In the borrowing pass the record still held by d.ci may point into the freed buffer, so
      // from here on only the copy may be read.
      d.buffer.reset();  // a copy owns what it holds
      EXPECT_EQ(encoded(*copy), der);
    }
  }
}

// Links our encoding to an independent judge: openssl recomputes the digest over bytes that our
// records wrote. If MetaData or the first item were re-encoded with one byte different, the tokens
// in the corpus would no longer verify.
TEST(TimeStampedData, TokensVerifyOverTheBytesTheRecordsEncode) {
  Decoded d = decode(bytes("tsd.tsd"), true);
  ASSERT_EQ(d.result, 1);
  const TimeStampedData& tsd = *d.tsd();
  const MetaData* meta = tsd.getMetaDataRef();
  ASSERT_NE(meta, nullptr);
  const Bytes metaDer = encoded(*meta);
  // Compared with a separate corpus file before openssl is asked, so that an encoding error shows
  // up as a readable hex difference and not just as a failed verification.
  EXPECT_EQ(hex(metaDer), hex(bytes("tsd-metadata.der")));
  EXPECT_EQ(meta->getHashProtected(), 0xFF);
  // The two escaped bytes are the UTF-8 form of one accented letter. They must come through
  // unchanged, since the file name is part of what the first token covers.
  EXPECT_EQ(cmstest::text(meta->getFileName()), "relazione \xC3\xA8 definitiva.txt");
  EXPECT_EQ(cmstest::text(meta->getMediaType()), "text/plain");
  ASSERT_NE(meta->getOtherMetaDataRef(), nullptr);
  ASSERT_EQ(meta->getOtherMetaDataRef()->getCount(), 1);
  EXPECT_TRUE(meta->getOtherMetaDataRef()->isTypeAt(0, "1.3.6.1.4.1.55555.6"));

  const TimeStampAndCRL* first = item(tsd, 0);
  const TimeStampAndCRL* second = item(tsd, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The first item carries a CRL and the second does not, so both shapes of the item pass through
  // encode below. The CRL also matters to the second token, which covers the whole first item.
  EXPECT_NE(first->getCrlRef(), nullptr);
  EXPECT_EQ(second->getCrlRef(), nullptr);
  EXPECT_EQ(encoded(*first), bytes("tsd-item1.der"));
  EXPECT_EQ(encoded(*second), bytes("tsd-item2.der"));
  const Bytes token1 = encoded(*first->getTimeStampRef());
  const Bytes token2 = encoded(*second->getTimeStampRef());
  EXPECT_EQ(token1, bytes("tsd-token1.der"));

  // The first token covers MetaData::encode followed by the content, the
  // second TimeStampAndCRL::encode of the first item.
  EXPECT_EQ(tsVerify(concat({metaDer, contentOf(tsd)}), token1), "Verification: OK");
  EXPECT_EQ(tsVerify(encoded(*first), token2), "Verification: OK");
  // The judge is not blind: the content alone is not what token 1 covers.
  EXPECT_NE(tsVerify(contentOf(tsd), token1), "Verification: OK");

  // Detached: the same tokens cover MetaData::encode and the document kept
  // elsewhere.
  Decoded detached = decode(bytes("tsd-detached.tsd"), false);
  ASSERT_EQ(detached.result, 1);
  EXPECT_EQ(tsVerify(concat({encoded(*detached.tsd()->getMetaDataRef()), bytes("doc.txt")}),
                     encoded(*item(*detached.tsd(), 0)->getTimeStampRef())),
            "Verification: OK");

  // Without MetaData the token covers the content alone.
  Decoded bare = decode(bytes("tsd-nometa.tsd"), false);
  ASSERT_EQ(bare.result, 1);
  EXPECT_EQ(tsVerify(contentOf(*bare.tsd()), encoded(*item(*bare.tsd(), 0)->getTimeStampRef())),
            "Verification: OK");

  // A token taken through the copying getters is the same token.
  std::unique_ptr<Evidence> evidence(tsd.getTemporalEvidence());
  std::unique_ptr<TimeStampTokenEvidence> list(evidence->getTstEvidence());
  std::unique_ptr<TimeStampAndCRL> got(list->get(0));
  std::unique_ptr<TimeStampToken> token(got->getTimeStamp());
  EXPECT_EQ(encoded(*token), token1);
  EXPECT_TRUE(token->isContentType("1.2.840.113549.1.7.2"));
}

// The indefinite file holds the same data as tsd.tsd in another framing. Decoding must drop the
// framing: whatever form was read, the records write definite lengths, so the result equals
// tsd.tsd byte for byte.
TEST(TimeStampedData, IndefiniteFileGivesTheSameRecords) {
  const Bytes indefinite = bytes("tsd-indefinite.tsd");
  // Guards the premise of the test: 0x80 as the length octet marks the indefinite form. Were the
  // corpus file regenerated with definite lengths, the checks below would pass without testing
  // anything.
  ASSERT_EQ(hex(Bytes(indefinite.begin(), indefinite.begin() + 2)), "30 80");
  for (bool borrow : {false, true}) {
    SCOPED_TRACE(borrow ? "borrowing" : "copying");
    Decoded d = decode(indefinite, borrow);
    ASSERT_EQ(d.result, 1);
    EXPECT_EQ(d.position, indefinite.size());
    EXPECT_EQ(encoded(*d.ci), bytes("tsd.tsd"));
    EXPECT_EQ(contentOf(*d.tsd()), bytes("doc.txt"));
    EXPECT_EQ(d.tsd()->isBorrowed(), 0);  // the segments were joined into a copy
    EXPECT_EQ(encoded(*d.tsd()->getMetaDataRef()), bytes("tsd-metadata.der"));
  }
}

TEST(TimeStampedData, BorrowedContentPointsIntoTheBufferAndCopiesOwnTheirBytes) {
  const Bytes der = bytes("tsd.tsd");
  Decoded d = decode(der, true);
  ASSERT_EQ(d.result, 1);
  const TimeStampedData& tsd = *d.tsd();
  // Taken before anything is released, as the reference for the range checks. A borrowed pointer
  // must lie in the half-open range from start to start + der.size(), and the pointer of a copy
  // outside it.
  const uint8_t* start = d.buffer->getData();
  EXPECT_EQ(tsd.isBorrowed(), 0xFF);
  EXPECT_GE(tsd.getContentRef(), start);
  EXPECT_LT(tsd.getContentRef(), start + der.size());
  std::unique_ptr<TimeStampedData> copy(tsd.clone());
  EXPECT_EQ(copy->isBorrowed(), 0);
  EXPECT_TRUE(copy->getContentRef() < start || copy->getContentRef() >= start + der.size());
  // The borrowing record goes before the buffer it points into. After both are gone, reading the
  // clone shows that its content does not depend on either.
  d.ci.reset();
  d.buffer.reset();
  EXPECT_EQ(contentOf(*copy), bytes("doc.txt"));

  Decoded owned = decode(der, false);
  ASSERT_EQ(owned.result, 1);
  EXPECT_EQ(owned.tsd()->isBorrowed(), 0);
}

TEST(TimeStampedData, OtherEvidenceValueComesBackByteForByte) {
  const Bytes der = bytes("tsd-other.tsd");
  Decoded d = decode(der, false);
  ASSERT_EQ(d.result, 1);
  const OtherEvidence* other = d.tsd()->getTemporalEvidenceRef()->getOtherEvidenceRef();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(cmstest::text(other->getOeType()), "1.3.6.1.4.1.55555.8");
  EXPECT_TRUE(other->isOeType("1.3.6.1.4.1.55555.8"));
  const ObjectIdentifier type("1.3.6.1.4.1.55555.8");
  EXPECT_TRUE(other->equals(&type));
  // The value: every element after the OID inside [2], as in the file.
  const Bytes body = childrenOf(childrenOf(childrenOf(der).at(1)).at(0)).back();
  const std::vector<Bytes> inside = childrenOf(body);
  // The OID and two value elements. Having two matters: a decoder that kept just the first element
  // after the OID would fail the comparison below.
  ASSERT_EQ(inside.size(), 3u);
  const Bytes value = concat({inside.at(1), inside.at(2)});
  EXPECT_EQ(hex(cmstest::taken(other->getOeValue(), other->getOeValueLength())), hex(value));
  EXPECT_EQ(encoded(*d.tsd()->getTemporalEvidenceRef()), body);
}

// Evidence records are refused on purpose, in a whole file and in the class by itself, and a
// refusal must leave the buffer position where it was.
TEST(TimeStampedData, EvidenceRecordNeverDecodes) {
  for (bool borrow : {false, true}) {
    Decoded d = decode(bytes("tsd-ers.tsd"), borrow);
    EXPECT_EQ(d.result, 0);
  }
  EvidenceRecord record;
  Buffer b;
  // Correctly framed: A1 05 holds 30 03, which holds the INTEGER 02 01 01. The refusal therefore
  // cannot be put down to a bad length or a wrong tag.
  const Bytes der = testutil::unhex("A1053003020101");
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  EXPECT_EQ(record.decodeTagged(0xA1, &b), 0);
  EXPECT_EQ(record.decode(&b), 0);
  EXPECT_EQ(b.getPosition(), 0u);  // nothing read
  EXPECT_EQ(record.getEncodedSize(&b), 0u);
  // The version is the default of a fresh record. It equals the INTEGER in the input, so it says
  // nothing about reading; the position check above does that.
  EXPECT_EQ(record.getVersion(), 1u);
}

// TAG 80, the content, 00 00.
Bytes indefinite(uint8_t tag, const Bytes& content) {
  return concat({Bytes{tag, 0x80}, content, Bytes{0x00, 0x00}});
}

// Each element closes with its own end-of-contents octets exactly when it
// was read in the indefinite form, whatever the forms around it.
TEST(TimeStampedData, EachElementClosesInItsOwnLengthForm) {
  const Parts p = partsOfTsd();
  const std::vector<Bytes> items = childrenOf(p.evidence);
  ASSERT_EQ(items.size(), 2u);
  const Bytes der = bytes("tsd.tsd");
  const Bytes doc = bytes("doc.txt");
  const Bytes tsdBody = concat({p.version, p.meta, p.content, p.evidence});
  // A constructed OCTET STRING (0x24 is 0x04 with the constructed bit 0x20) whose two segments
  // hold the first 5 bytes of the document and the rest. Joined again they must equal the content
  // of tsd.tsd.
  const Bytes segmented = wrap(0x24, concat({wrap(0x04, Bytes(doc.begin(), doc.begin() + 5)),
                                             wrap(0x04, Bytes(doc.begin() + 5, doc.end()))}));
  // Builds a file with definite outer layers around the given members, so that the one element a
  // case alters is the only one in another form.
  const auto file = [](std::initializer_list<Bytes> body) {
    return tsdFile(wrap(0x30, concat(body)));
  };
  struct Case {
    const char* what;
    Bytes file;
    bool decodes;
  };
  // Each case that decodes changes the length form of a single element and must re-encode to
  // tsd.tsd. In the last case three elements are opened with 0x80 and would need six zero bytes to
  // close, but four are given, so one element stays open.
  const std::vector<Case> cases = {
      {"ContentInfo", indefinite(0x30, concat({kTsdOidDer, wrap(0xA0, wrap(0x30, tsdBody))})),
       true},
      {"its [0]", wrap(0x30, concat({kTsdOidDer, indefinite(0xA0, wrap(0x30, tsdBody))})), true},
      {"TimeStampedData", tsdFile(indefinite(0x30, tsdBody)), true},
      {"MetaData",
       file({p.version, indefinite(0x30, cmstest::contentOf(p.meta)), p.content, p.evidence}),
       true},
      {"the evidence list", file({p.version, p.meta, p.content, indefinite(0xA0, concat(items))}),
       true},
      {"one item",
       file({p.version, p.meta, p.content,
             wrap(0xA0, concat({indefinite(0x30, cmstest::contentOf(items.at(0))), items.at(1)}))}),
       true},
      {"a definite segmented content", file({p.version, p.meta, segmented, p.evidence}), true},
      {"an indefinite segmented content",
       file({p.version, p.meta, indefinite(0x24, cmstest::contentOf(segmented)), p.evidence}),
       true},
      // End-of-contents octets that belong to no element.
      {"00 00 after a definite MetaData",
       file({p.version, p.meta, Bytes{0, 0}, p.content, p.evidence}), false},
      {"00 00 after the definite evidence",
       file({p.version, p.meta, p.content, p.evidence, Bytes{0, 0}}), false},
      {"three indefinite elements closed twice",
       concat({Bytes{0x30, 0x80}, kTsdOidDer, Bytes{0xA0, 0x80, 0x30, 0x80}, tsdBody,
               Bytes{0, 0, 0, 0}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool borrow : {false, true}) {
      Decoded d = decode(c.file, borrow);
      // A fatal assertion, because the lines below read the record and would have nothing to read
      // after a failed decode.
      ASSERT_EQ(d.result, c.decodes ? 1 : 0);
      if (!c.decodes) continue;
      EXPECT_EQ(d.position, c.file.size());
      EXPECT_EQ(encoded(*d.ci), der);
    }
  }
}

TEST(TimeStampedData, EveryProperPrefixOfTheIndefiniteFileFails) {
  const Bytes der = bytes("tsd-indefinite.tsd");
  // Starts with the empty input and stops one byte short of the whole file. The longest prefixes
  // cut into the closing 00 00 pairs, so a decoder that took the end of the buffer for the end of
  // an element would be caught there.
  for (size_t n = 0; n < der.size(); ++n) {
    Buffer b;
    b.setData(der.data(), static_cast<uint32_t>(n));
    ContentInfo ci;
    ASSERT_EQ(ci.decode(&b), 0) << n;
  }
}

TEST(TimeStampedData, EvidenceWithTwoAlternativesWritesTheFirstOnly) {
  Decoded tokens = decode(bytes("tsd.tsd"), false);
  Decoded other = decode(bytes("tsd-other.tsd"), false);
  ASSERT_EQ(tokens.result, 1);
  ASSERT_EQ(other.result, 1);
  const Evidence* tst = tokens.tsd()->getTemporalEvidenceRef();
  const Evidence* oe = other.tsd()->getTemporalEvidenceRef();

  // Evidence is a choice of one alternative, yet the setters let two be present at once. The token
  // list is set last here and still wins, which shows that encode follows its own order and not
  // the order of the calls.
  Evidence both;
  both.setOtherEvidence(oe->getOtherEvidenceRef());
  both.setTstEvidence(tst->getTstEvidenceRef());
  EXPECT_EQ(encoded(both), encoded(*tst));  // size checked against the bytes too
  std::unique_ptr<Evidence> copy(both.clone());
  EXPECT_EQ(encoded(*copy), encoded(*tst));

  // Inside a TimeStampedData the size still tells the truth: the result
  // decodes again to the end.
  TimeStampedData tsd;
  // The outer record puts the size of the evidence into its own length. If that size counted both
  // alternatives while encode wrote one, the outer length would be too large and decoding would
  // not end at der.size().
  tsd.setContent(reinterpret_cast<const uint8_t*>("abc"), 3);
  tsd.setTemporalEvidence(&both);
  const Bytes der = encoded(tsd);
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  TimeStampedData again;
  ASSERT_EQ(again.decode(&b), 1);
  EXPECT_EQ(b.getPosition(), der.size());
  EXPECT_EQ(again.getTemporalEvidenceRef()->getOtherEvidenceRef(), nullptr);
}

TEST(TimeStampedData, MembersRoundTripAndFailOnLeftovers) {
  // MetaData: hashProtected alone, each optional member, all of them.
  EXPECT_TRUE(rectest::plain<MetaData>("30030101FF"));
  EXPECT_TRUE(rectest::plain<MetaData>("300801010016037a6970"));
  // 30 08 counts 3 bytes for the BOOLEAN (01 01 FF) and 5 for the fileName (0C 03 and the three
  // letters "a.b"). With a mediaType of 5 more bytes, as in the next line, the length becomes 0D,
  // or 13.
  EXPECT_TRUE(rectest::plain<MetaData>("30080101FF0C03612E62"));
  EXPECT_TRUE(rectest::plain<MetaData>("300D0101FF0C03612E621603747874"));
  // Read in the indefinite form, written in the definite one: the second string is the expected
  // encoding.
  EXPECT_TRUE(rectest::plain<MetaData>("30800101FF0C03612E620000", "30080101FF0C03612E62"));
  // 31 00 is an empty set of further attributes. It must be kept as present but empty, or the
  // bytes would not come back.
  EXPECT_TRUE(rectest::plain<MetaData>("30050101FF3100"));
  struct Bad {
    const char* what;
    const char* hex;
  };
  // In "a member past the end" the sequence is 6 bytes long, so only one byte is left inside it
  // for a string of three. The other two do follow in the buffer, so the length has to be checked
  // against the enclosing element and not against the end of the input.
  const Bad bad[] = {
      {"no BOOLEAN", "3000"},
      {"an unknown member left", "30060101FF020100"},
      {"mediaType before fileName", "300D0101FF16037478740C03612E62"},
      {"a member past the end", "30060101FF0C03612E62"},
      {"a 00 inside fileName", "30080101FF0C03610062"},
      {"a 00 inside mediaType", "30080101FF1603740074"},
      {"indefinite without its end", "30800101FF"},
      {"indefinite closed by one 00", "30800101FF00"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    Buffer b;
    const Bytes der = testutil::unhex(c.hex);
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    MetaData m;
    EXPECT_EQ(m.decode(&b), 0);
  }
  // A setter writes DER TRUE whatever flag it is given.
  MetaData set;
  set.setHashProtected(1);
  EXPECT_EQ(hex(encoded(set)), "30 03 01 01 FF");

  // TimeStampAndCRL: the token alone, definite and indefinite.
  const Bytes token = bytes("tsd-token2.der");
  // The same item in both length forms. Each must be read to its last byte, including the closing
  // 00 00, and written back with a definite length.
  for (const Bytes& der : {wrap(0x30, token), concat({Bytes{0x30, 0x80}, token, Bytes{0, 0}})}) {
    Buffer b;
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    TimeStampAndCRL i;
    ASSERT_EQ(i.decode(&b), 1);
    EXPECT_EQ(b.getPosition(), der.size());
    EXPECT_EQ(i.getCrlRef(), nullptr);
    EXPECT_EQ(encoded(i), wrap(0x30, token));
  }
}

// Hostile and malformed time-stamped data, each not decodable: built from
// the parts of the corpus's tsd.tsd.
TEST(TimeStampedData, MalformedFilesGiveZero) {
  // Most cases leave out the MetaData or reuse parts known to decode, so that the named defect is
  // the one thing wrong with each file.
  const Parts p = partsOfTsd();
  const Bytes item1 = bytes("tsd-item1.der");
  const Bytes crl = bytes("pki/root-crl.der");
  const Bytes token = bytes("tsd-token1.der");
  const auto tst = [](const Bytes& items) { return wrap(0xA0, items); };
  const auto body = [](std::initializer_list<Bytes> parts) { return wrap(0x30, concat(parts)); };
  const Bytes ecToken = bytes("ec-cert.p7m");  // its certificates are not X.509 conforming

  struct Case {
    const char* what;
    Bytes file;
  };
  // Where lengths lie, the missing bytes are really there: in the last case 30 05 covers just the
  // version (3 bytes) and the header 04 10, while the 16 content bytes follow outside the
  // sequence. The OtherEvidence OID likewise claims 6 bytes with 3 left in its element. A check
  // against the buffer's end would let both through.
  const std::vector<Case> cases = {
      {"no evidence", tsdFile(body({p.version, p.meta, p.content}))},
      {"an element after the evidence",
       tsdFile(body({p.version, p.meta, p.content, p.evidence, Bytes{0x02, 0x01, 0x00}}))},
      {"no token in the evidence",
       tsdFile(body({p.version, p.meta, p.content, Bytes{0xA0, 0x00}}))},
      {"no token in indefinite evidence",
       tsdFile(body({p.version, p.meta, p.content, Bytes{0xA0, 0x80, 0x00, 0x00}}))},
      {"evidence under an unknown tag",
       tsdFile(body({p.version, p.meta, p.content, wrap(0xA3, cmstest::contentOf(p.evidence))}))},
      {"members out of order", tsdFile(body({p.version, p.content, p.meta, p.evidence}))},
      {"a 00 inside dataUri",
       tsdFile(body({p.version, Bytes{0x16, 0x03, 'a', 0x00, 'b'}, p.content, p.evidence}))},
      {"no version", tsdFile(body({p.meta, p.content, p.evidence}))},
      {"an element after the CRL",
       tsdFile(body({p.version, p.content, tst(wrap(0x30, concat({token, crl, crl})))}))},
      {"a token that is not a ContentInfo",
       tsdFile(body({p.version, p.content, tst(wrap(0x30, crl))}))},
      {"a token whose certificates are not X.509 conforming",
       tsdFile(body({p.version, p.content, tst(wrap(0x30, ecToken))}))},
      {"an item running past the list",
       tsdFile(body({p.version, p.content,
                     concat({Bytes{0xA0}, cmstest::lengthOctets(item1.size() - 1), item1})}))},
      {"an OtherEvidence OID running past its element",
       tsdFile(body({p.version, p.content, testutil::unhex("A20506062B0601040137")}))},
      {"an indefinite OtherEvidence",
       tsdFile(body({p.version, p.content, testutil::unhex("A28006032B060105000000")}))},
      {"an indefinite list without its end",
       tsdFile(body({p.version, p.content, concat({Bytes{0xA0, 0x80}, item1})}))},
      {"the content running past the TimeStampedData",
       tsdFile(
           concat({Bytes{0x30, 0x05}, kVersion1, Bytes{0x04, 0x10}, Bytes(16, 'x'), p.evidence}))},
  };
  // The ec-cert envelope alone is read, with its own result 2.
  Decoded alone = decode(ecToken, false);
  // Decoded by itself this envelope is readable, though not with a plain 1. Inside an item the
  // same bytes must make the whole file fail, so a token is held to a stricter rule than a file.
  EXPECT_EQ(alone.result, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool borrow : {false, true}) {
      Decoded d = decode(c.file, borrow);
      EXPECT_EQ(d.result, 0);
    }
  }
  // The same parts in a good order decode: the cases above fail for the
  // reason they name.
  EXPECT_EQ(decode(tsdFile(body({p.version, p.meta, p.content, p.evidence})), false).result, 1);
  // The counterpart of the "a 00 inside dataUri" case: the same member with the two letters "ab"
  // is accepted, so it is the zero byte that makes the other one fail.
  EXPECT_EQ(
      decode(tsdFile(body({p.version, Bytes{0x16, 0x02, 'a', 'b'}, p.content, p.evidence})), false)
          .result,
      1);
}

// `levels` time-stamped data files each holding the next as its only token,
// the token at the bottom: built from the inside out with the headers
// collected first, so that the input costs linear time.
Bytes nestedTsd(const Bytes& token, int levels) {
  std::vector<Bytes> prefixes;
  // The length of everything built so far, from the token outwards. Each header needs it as its
  // own length, so it has to be updated before the next header is made.
  size_t n = token.size();
  for (int i = 0; i < levels; ++i) {
    Bytes p;
    // Puts a header in front of those already collected for this level and adds its size to n. The
    // length argument is passed by value, so it still holds the n from before the addition; after
    // holds bytes that follow the header directly and must already be counted in length.
    const auto header = [&](uint8_t tag, size_t length, const Bytes& after) {
      Bytes h{tag};
      const Bytes len = cmstest::lengthOctets(length);
      h.insert(h.end(), len.begin(), len.end());
      h.insert(h.end(), after.begin(), after.end());
      p.insert(p.begin(), h.begin(), h.end());
      n += h.size();
    };
    // With a token of 100 bytes, n goes to 102 and 104 after the first two headers. The third has
    // length 107 and takes 5 bytes with the version, giving 109; the fourth gives 111; the last
    // has length 124 and takes 15 bytes with the OID, giving 126.
    header(0x30, n, {});               // TimeStampAndCRL { token }
    header(0xA0, n, {});               // [0] evidence
    header(0x30, n + 3, kVersion1);    // TimeStampedData { 1, ... }
    header(0xA0, n, {});               // ContentInfo's [0]
    header(0x30, n + 13, kTsdOidDer);  // ContentInfo { timestampedData, ... }
    prefixes.push_back(std::move(p));
  }
  Bytes out;
  // The last level collected is the outermost, so the prefixes are written in reverse. Every byte
  // is copied into out once, whereas wrapping level by level would copy the whole inside again
  // each time.
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it)
    out.insert(out.end(), it->begin(), it->end());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

TEST(TimeStampedData, DeepNestingThroughTokensFailsWithoutOverflow) {
  const Bytes token = bytes("tsd-token0.der");
  const Bytes shallow = nestedTsd(token, 2);
  // The builder writes what the hand-made nesting would.
  Bytes byHand = token;
  // The plain way to nest, fine for two levels, checks the faster builder before it is trusted
  // with many.
  for (int i = 0; i < 2; ++i)
    byHand = tsdFile(wrap(0x30, concat({kVersion1, wrap(0xA0, wrap(0x30, byHand))})));
  ASSERT_EQ(shallow, byHand);
  EXPECT_EQ(decode(shallow, false).result, 1);
  for (bool borrow : {false, true}) {
    // At this depth the decoder must give up with 0 and not recurse until the stack runs out. As
    // two levels of the same structure decode above, it is the depth that is refused.
    Decoded d = decode(nestedTsd(token, 10000), borrow);
    EXPECT_EQ(d.result, 0);
  }
}

}  // namespace
