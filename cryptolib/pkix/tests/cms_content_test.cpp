// CMS signed data and its encapsulated content from the CMS corpus
// (testing/cms/make-corpus.sh: DER, -stream BER, detached, spliced crls)
// and bytes made by hand, judged by openssl (cms -cmsout, cms -verify).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CmsContent.h"
#include "CmsTestUtil.h"
#include "ObjectIdentifier.h"
#include "PointerArray.h"

using cmstest::Bytes;
using cmstest::bytes;
using cmstest::childrenOf;
using cmstest::concat;
using cmstest::contentOf;
using cmstest::hex;
using cmstest::kDataOid;
using cmstest::path;
using cmstest::sh;
using cmstest::wrap;

namespace {

// The dotted form, which isContentType and the EncapsulatedContentInfo constructor take. The
// hand-built messages use kDataOid instead, the same type as an encoded element.
constexpr const char* kData = "1.2.840.113549.1.7.1";

// The signed data of a DER ContentInfo: the content of its [0].
Bytes signedDataOf(const Bytes& contentInfo) { return contentOf(childrenOf(contentInfo).at(1)); }

// Offset of the signed data in a streamed ContentInfo: 30 80, the OID of
// signedData (11 bytes), A0 80.
constexpr size_t kStreamedAt = 15;

// Returns what encode writes, copied out because the Buffer ends with this call. Each test that
// writes a record through here also checks that getEncodedSize agrees with the bytes really
// written.
Bytes encoded(const CMSSignedData& sd) {
  Buffer b;
  sd.encode(&b);
  // An EXPECT, since a gtest ASSERT returns without a value and cannot be used in a function that
  // returns Bytes.
  EXPECT_EQ(sd.getEncodedSize(&b), b.getLength());
  return Bytes(b.getData(), b.getData() + b.getLength());
}

// Decodes der (from offset at) with either entry; the result and the
// position after it.
struct Decoded {
  // Held by pointer so that a test can destroy the decoded record before it wipes the buffer, as
  // the borrowing test does.
  std::unique_ptr<CMSSignedData> sd = std::make_unique<CMSSignedData>();
  uint8_t result = 0;
  uint32_t position = 0;
};

// The buffer is the caller's and must outlive the result when borrow is true, because the content
// may then point into it. Setting the position first lets one buffer be decoded twice, copying and
// then borrowing, from the same start.
Decoded decodeAt(Buffer& b, size_t at, bool borrow) {
  Decoded d;
  b.setPosition(static_cast<uint32_t>(at));
  d.result = borrow ? d.sd->decodeBorrowing(&b) : d.sd->decode(&b);
  d.position = b.getPosition();
  return d;
}

// Counts newlines, so the last line of the file must end with one to be counted. Reading through a
// redirect keeps the file name out of what wc prints, which leaves only a number for stoi.
int32_t lineCount(const std::string& file) { return std::stoi(sh("wc -l < '" + path(file) + "'")); }

// Gives empty bytes both for no content (a null pointer) and for a string of length 0. A test that
// must tell the two apart asks hasContent as well.
Bytes contentBytes(const EncapsulatedContentInfo* eci) {
  const uint8_t* p = eci->getContentRef();
  return p ? Bytes(p, p + eci->getContentLength()) : Bytes();
}

struct DerCase {
  const char* name;
  const char* content;  // corpus file of the encapsulated content, "" when detached
  int32_t crls;         // -1: no crls member
};
// Named by its file in the test's listing (not by its bytes, which hold
// addresses and change from build to build).
void PrintTo(const DerCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the gtest base: each DerCase listed in the instantiation below becomes one run,
// and its name is the stem of the .p7m and .certs files that the run reads.
class CmsDerCorpus : public ::testing::TestWithParam<DerCase> {};

// Takes each file through decode, encode and clone. Comparing whole encodings catches a member
// that was lost, reordered or changed, even one that no getter below looks at.
TEST_P(CmsDerCorpus, DecodesWholeAndWritesTheSameBytes) {
  const DerCase& c = GetParam();
  const Bytes der = signedDataOf(bytes(std::string(c.name) + ".p7m"));
  // The detached case names no content file: its content is "", whose first character is the
  // terminating 0, so nothing is read and empty bytes are expected.
  const Bytes expected = *c.content ? bytes(c.content) : Bytes();
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  for (bool borrow : {false, true}) {
    SCOPED_TRACE(borrow ? "borrowing" : "copying");
    Decoded d = decodeAt(b, 0, borrow);
    ASSERT_EQ(d.result, 1);
    EXPECT_EQ(d.position, der.size());
    EXPECT_EQ(d.sd->getVersion(), 3u);
    EXPECT_EQ(encoded(*d.sd), der);
    // The clone must write the same bytes too, so a member that clone fails to carry over shows up
    // here.
    std::unique_ptr<CMSSignedData> copy(d.sd->clone());
    EXPECT_EQ(encoded(*copy), der);

    const EncapsulatedContentInfo* eci = d.sd->getEncapContentInfoRef();
    ASSERT_NE(eci, nullptr);
    EXPECT_TRUE(eci->isContentType(kData));
    // Needed beside the byte comparison that follows, since detached content and an empty string
    // both come back from contentBytes as empty.
    EXPECT_EQ(eci->hasContent(), *c.content != 0);
    EXPECT_EQ(contentBytes(eci), expected);
    ASSERT_NE(d.sd->getSignerInfosRef(), nullptr);
    EXPECT_EQ(d.sd->getSignerInfosRef()->getCount(), 1);
    ASSERT_NE(d.sd->getCertificatesRef(), nullptr);
    EXPECT_EQ(d.sd->getCertificatesRef()->getCount(), lineCount(std::string(c.name) + ".certs"));
    // An absent crls member is a null pointer, not an empty list, which is why -1 and a count are
    // checked in different ways.
    if (c.crls < 0) {
      EXPECT_EQ(d.sd->getCrlsRef(), nullptr);
    } else {
      ASSERT_NE(d.sd->getCrlsRef(), nullptr) << "crls";
      EXPECT_EQ(d.sd->getCrlsRef()->getCount(), c.crls);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cms, CmsDerCorpus,
                         ::testing::Values(DerCase{"keyid", "doc.txt", -1},
                                           DerCase{"detached-keyid", "", -1},
                                           DerCase{"crls", "doc.txt", 1},
                                           DerCase{"crls-other", "doc.txt", 2}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // gtest does not accept '-' in a test name, so detached-keyid runs as
                           // detached_keyid while the file keeps its own name.
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// Streamed envelopes (indefinite SEQUENCEs, eContent 24 80 of segments)
// and one re-written with definite lengths (24 len of segments).
TEST(CmsSignedData, SegmentedContentIsJoinedAndWrittenAsOpensslWritesDer) {
  struct Case {
    std::string name, content;
    bool indefinite;
  };
  for (const Case& c :
       {Case{"stream-small", "doc.txt", true}, Case{"stream-keyid", "big.bin", true},
        Case{"stream-definite", "big.bin", false}}) {
    const std::string& name = c.name;
    SCOPED_TRACE(name);
    const Bytes file = bytes(name + ".p7m");
    // A streamed file stays whole and is decoded from the middle, at offset 15. The definite one
    // is cut down to its signed data first and decoded from 0.
    const Bytes ber = c.indefinite ? file : signedDataOf(file);
    const size_t at = c.indefinite ? kStreamedAt : 0;
    // The last 4 bytes are two end-of-contents of 2 bytes each, which belong to the wrappers
    // outside the signed data. In a streamed file of 1000 bytes the decode runs from 15 and must
    // stop at 996.
    const size_t end = c.indefinite ? ber.size() - 4 : ber.size();
    const std::string out = cmstest::scratch() + "/" + name + ".der";
    // openssl rewrites the same message as DER, which gives the expected bytes for encode without
    // trusting the code under test for them.
    sh("openssl cms -cmsout -inform DER -in '" + path(name + ".p7m") + "' -outform DER -out '" +
       out + "'");
    const Bytes der = signedDataOf(testutil::readFile(out));
    Buffer b;
    b.setData(ber.data(), static_cast<uint32_t>(ber.size()));
    for (bool borrow : {false, true}) {
      Decoded d = decodeAt(b, at, borrow);
      ASSERT_EQ(d.result, 1);
      EXPECT_EQ(d.position, end);  // streamed: the [0] and SEQUENCE end-of-contents follow
      const EncapsulatedContentInfo* eci = d.sd->getEncapContentInfoRef();
      EXPECT_EQ(contentBytes(eci), bytes(c.content));
      EXPECT_EQ(eci->isBorrowed(), 0) << "a joined string is owned";
      // Whichever way the input was framed, encode must give definite lengths and one unsegmented
      // string, so both decodes are held to the same DER.
      EXPECT_EQ(encoded(*d.sd), der);
    }
  }
}

TEST(CmsSignedData, BorrowedContentPointsIntoTheBufferAndClonesOwnACopy) {
  const Bytes der = signedDataOf(bytes("keyid.p7m"));
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  Decoded d = decodeAt(b, 0, true);
  ASSERT_EQ(d.result, 1);
  const EncapsulatedContentInfo* eci = d.sd->getEncapContentInfoRef();
  // The flag is 0xFF when set, not 1, so a comparison with 1 or true would fail.
  EXPECT_EQ(eci->isBorrowed(), 0xFF);
  // Together with the next check this puts the whole content, first byte to last, inside the
  // buffer's own memory. Equal bytes alone would not show that nothing was copied.
  EXPECT_GE(eci->getContentRef(), b.getData());
  EXPECT_LE(eci->getContentRef() + eci->getContentLength(), b.getData() + b.getLength());

  // There are two ways to an independent copy: cloning the whole record, and the getter without
  // Ref in its name, which hands over an object the caller must delete. The Ref getter only lends
  // a pointer that the record still owns.
  std::unique_ptr<CMSSignedData> copy(d.sd->clone());
  std::unique_ptr<EncapsulatedContentInfo> got(d.sd->getEncapContentInfo());
  // The cast makes both list elements the same const pointer type. Without it the element type of
  // the braced list cannot be deduced.
  for (const EncapsulatedContentInfo* owned :
       {copy->getEncapContentInfoRef(), static_cast<const EncapsulatedContentInfo*>(got.get())}) {
    EXPECT_EQ(owned->isBorrowed(), 0);
    EXPECT_NE(owned->getContentRef(), eci->getContentRef());
    EXPECT_EQ(contentBytes(owned), bytes("doc.txt"));
  }
  // The borrowing record goes before the bytes it points to are wiped. From here on eci dangles,
  // and only the copies may be used.
  d.sd.reset();
  b.wipe();  // the copies do not depend on the decoder's bytes
  EXPECT_EQ(contentBytes(copy->getEncapContentInfoRef()), bytes("doc.txt"));
}

// The set is stepped over whole and the rest read: 2 with the signers.
TEST(CmsSignedData, CertificatesThatAreNotX509AreSteppedOverWithTwo) {
  const Bytes der = signedDataOf(bytes("ec-cert-keyid.p7m"));
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  for (bool borrow : {false, true}) {
    Decoded d = decodeAt(b, 0, borrow);
    // A result of 2 is neither failure nor full success: the record still holds the members that
    // could be read, so a caller must not treat each nonzero result as 1.
    EXPECT_EQ(d.result, 2);
    ASSERT_NE(d.sd->getSignerInfosRef(), nullptr) << "the signers after the set read";
    EXPECT_EQ(d.sd->getSignerInfosRef()->getCount(), 1);
    // Being at the very end shows that the unread set was passed by its full length, and that
    // nothing after the signers was left.
    EXPECT_EQ(d.position, der.size());
    EXPECT_EQ(d.sd->getCrlsRef(), nullptr);
  }
}

// keyid.p7m's signed data with its [0] certificates replaced.
Bytes withCertificates(const Bytes& certificates) {
  // The children are version, digest algorithms, encapsulated content, certificates and signers,
  // so the certificates are at index 3. The tag check that follows fails if the file ever has
  // another layout.
  std::vector<Bytes> parts = childrenOf(signedDataOf(bytes("keyid.p7m")));
  EXPECT_EQ(parts.at(3).at(0), 0xA0);
  parts.at(3) = certificates;
  // Wrapping again computes the outer length anew, so a replacement of another size still gives a
  // well-formed SEQUENCE.
  return wrap(0x30, concat(parts));
}

TEST(CmsSignedData, CertificatesSentAsATaggedSetDecodeInBothLengthForms) {
  // Takes the certificates out of their [0] and puts them under a SET tag of their own. Two of the
  // forms below hold this whole SET inside the [0], while implicitIndefinite holds the bare
  // certificates.
  const Bytes set = wrap(0x31, contentOf(childrenOf(signedDataOf(bytes("keyid.p7m"))).at(3)));
  const Bytes definite = wrap(0xA0, set);
  const Bytes indefinite = concat({{0xA0, 0x80}, set, {0x00, 0x00}});
  const Bytes implicitIndefinite = concat({{0xA0, 0x80}, contentOf(set), {0x00, 0x00}});
  for (const Bytes& certs : {definite, indefinite, implicitIndefinite}) {
    // The first four bytes are enough to tell the three forms apart in a failure message.
    SCOPED_TRACE(hex(Bytes(certs.begin(), certs.begin() + 4)));
    const Bytes der = withCertificates(certs);
    Buffer b;
    b.setData(der.data(), static_cast<uint32_t>(der.size()));
    Decoded d = decodeAt(b, 0, false);
    ASSERT_EQ(d.result, 1);
    EXPECT_EQ(d.position, der.size());
    EXPECT_EQ(d.sd->getCertificatesRef()->getCount(), 1);
    EXPECT_EQ(d.sd->getSignerInfosRef()->getCount(), 1);
  }
  // A [0] whose set does not close where the [0] does is not a set of
  // certificates: the decode stops with 2.
  const Bytes trailing = withCertificates(wrap(0xA0, concat({set, {0x05, 0x00}})));
  Buffer b;
  b.setData(trailing.data(), static_cast<uint32_t>(trailing.size()));
  EXPECT_EQ(decodeAt(b, 0, false).result, 2);
}

TEST(CmsSignedData, RevocationChoicesKeepTheirAlternatives) {
  const Bytes der = signedDataOf(bytes("crls-other.p7m"));
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  Decoded d = decodeAt(b, 0, false);
  ASSERT_EQ(d.result, 1);
  const RevocationInfoChoices* crls = d.sd->getCrlsRef();
  ASSERT_EQ(crls->getCount(), 2);
  // An entry holds one alternative and leaves the other pointer null: the first is a CRL, the
  // second the other format.
  ASSERT_NE(crls->getRef(0)->getCrlRef(), nullptr);
  EXPECT_EQ(crls->getRef(0)->getOtherRef(), nullptr);
  Buffer crl;
  crls->getRef(0)->getCrlRef()->encode(&crl);
  EXPECT_EQ(Bytes(crl.getData(), crl.getData() + crl.getLength()),
            testutil::readFile(path("pki/root-crl.der")));
  const OtherRevocationInfoFormat* other = crls->getRef(1)->getOtherRef();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(cmstest::text(other->getOtherRevInfoFormat()), "1.3.6.1.4.1.55555.4");
  // The value is kept as a whole element with tag and length, here the INTEGER 7, not just its
  // content byte 07.
  EXPECT_EQ(hex(Bytes(other->getOtherRevInfo(),
                      other->getOtherRevInfo() + other->getOtherRevInfoLength())),
            "02 01 07");
}

TEST(CmsSignedData, EveryProperPrefixOfAStreamedEnvelopeFails) {
  const Bytes ber = bytes("stream-small.p7m");
  // The cut excludes the end-of-contents of the two outer wrappers. A prefix of exactly end bytes
  // would hold the complete signed data and decode, so the loop stops one short of it.
  const size_t end = ber.size() - 4;
  // Starts with nothing at all after the decode position and grows by one byte, so the cut falls
  // once at each place inside headers, lengths, segments and end-of-contents.
  for (size_t n = kStreamedAt; n < end; ++n) {
    Buffer b;
    b.setData(ber.data(), static_cast<uint32_t>(n));
    for (bool borrow : {false, true}) {
      Decoded d = decodeAt(b, kStreamedAt, borrow);
      ASSERT_EQ(d.result, 0) << "prefix of " << n << " bytes";
    }
  }
}

TEST(CmsSignedData, PeekVersionLeavesThePositionOnEveryPath) {
  const Bytes der = signedDataOf(bytes("keyid.p7m"));
  const Bytes ber = bytes("stream-small.p7m");
  struct Case {
    Bytes bytes;
    size_t at;
    uint32_t version;
  };
  const std::vector<Case> cases = {
      {der, 0, 3},
      {ber, kStreamedAt, 3},
      {signedDataOf(bytes("ec-cert.p7m")), 0, 1},
      {Bytes(der.begin(), der.begin() + 5), 0, SignedData::kNoVersion},  // INTEGER cut
      {{0x31, 0x03, 0x02, 0x01, 0x03}, 0, SignedData::kNoVersion},       // not a SEQUENCE
      {{0x30, 0x03, 0x04, 0x01, 0x03}, 0, SignedData::kNoVersion},       // no INTEGER
      {{0x00, 0x30, 0x03, 0x02, 0x01, 0x03}, 0, SignedData::kNoVersion},
      {{0x30, 0x03, 0x02, 0x01, 0xFF}, 0, SignedData::kNoVersion},  // negative
  };
  for (const Case& c : cases) {
    Buffer b;
    b.setData(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    b.setPosition(static_cast<uint32_t>(c.at));
    // Twenty characters of hex show the first seven bytes, enough to name the case without
    // printing a whole message.
    EXPECT_EQ(SignedData::peekVersion(&b), c.version) << hex(c.bytes).substr(0, 20);
    // The position must be restored after a failed peek as well, so that a caller can look at the
    // version and then decode from the same place.
    EXPECT_EQ(b.getPosition(), c.at);
  }
}

TEST(CmsSignedData, SettersStoreCopiesAndTheRecordWritesDer) {
  CMSSignedData sd;
  // A new record starts at version 4, and no setter below changes it, so the 02 01 04 in the
  // expected bytes comes from this default.
  EXPECT_EQ(sd.getVersion(), 4u);
  EncapsulatedContentInfo eci(kData);
  const Bytes doc{'a', 'b', 'c'};
  eci.setContent(doc.data(), 3);
  sd.setEncapContentInfo(&eci);
  DigestAlgorithmIdentifiers algorithms;
  sd.setDigestAlgorithms(&algorithms);
  SignerInfos signers;
  sd.setSignerInfos(&signers);
  // The inner length 0x12 is 18: 11 bytes of OID and 7 of A0 05 04 03 a b c. The outer 0x1B is 27:
  // 3 for the version, 2 for the empty digest set, 20 for the content and 2 for the empty signer
  // set. Certificates and crls were not set and leave no bytes.
  const Bytes expected = concat({{0x30, 0x1B, 0x02, 0x01, 0x04, 0x31, 0x00, 0x30, 0x12},
                                 kDataOid,
                                 {0xA0, 0x05, 0x04, 0x03, 'a', 'b', 'c', 0x31, 0x00}});
  EXPECT_EQ(hex(encoded(sd)), hex(expected));
  Buffer b;
  b.setData(expected.data(), static_cast<uint32_t>(expected.size()));
  Decoded d = decodeAt(b, 0, false);
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.sd->getVersion(), 4u);
  EXPECT_EQ(contentBytes(d.sd->getEncapContentInfoRef()), doc);
  // Passing null removes the stored content info instead of being ignored.
  sd.setEncapContentInfo(nullptr);
  EXPECT_EQ(sd.getEncapContentInfoRef(), nullptr);
}

// ---- EncapsulatedContentInfo by hand -----------------------------------

struct EciCase {
  const char* what;
  Bytes bytes;
  uint8_t result;
  const char* content;  // nullptr: no content
};

TEST(EncapsulatedContentInfo, LengthFormsEndsAndEndOfContents) {
  const Bytes str = {0x04, 0x03, 'd', 'o', 'c'};
  // The same three letters in two segments, d and oc, inside an indefinite constructed string
  // closed by its own 00 00.
  const Bytes seg = {0x24, 0x80, 0x04, 0x01, 'd', 0x04, 0x02, 'o', 'c', 0x00, 0x00};
  auto definite = [](const Bytes& inner) { return wrap(0x30, concat({kDataOid, inner})); };
  auto indefinite = [](const Bytes& inner) {
    return concat({{0x30, 0x80}, kDataOid, inner, {0x00, 0x00}});
  };
  const Bytes a0Indef = concat({{0xA0, 0x80}, str, {0x00, 0x00}});
  // Two rows have lengths written by hand to be too short. In "[0] ends past the ECI" the SEQUENCE
  // claims 16 bytes, but the OID takes 11 and the [0] 7, which makes 18. In "OID runs past the
  // ECI" it claims 5 for the 11 bytes of the OID.
  const std::vector<EciCase> cases = {
      {"detached, definite", definite({}), 1, nullptr},
      {"detached, indefinite", indefinite({}), 1, nullptr},
      {"definite", definite(wrap(0xA0, str)), 1, "doc"},
      {"indefinite [0] in a definite ECI", definite(a0Indef), 1, "doc"},
      {"definite [0] in an indefinite ECI", indefinite(wrap(0xA0, str)), 1, "doc"},
      {"both indefinite", indefinite(a0Indef), 1, "doc"},
      {"segments", indefinite(concat({{0xA0, 0x80}, seg, {0x00, 0x00}})), 1, "doc"},
      {"NULL for the string", definite(wrap(0xA0, {0x05, 0x00})), 1, ""},
      {"missing [0] end-of-contents", indefinite(concat({{0xA0, 0x80}, str})), 0, nullptr},
      {"missing outer end-of-contents", concat({{0x30, 0x80}, kDataOid, wrap(0xA0, str)}), 0,
       nullptr},
      {"element after [0]", definite(concat({wrap(0xA0, str), {0x05, 0x00}})), 0, nullptr},
      {"element after the string", definite(wrap(0xA0, concat({str, {0x05, 0x00}}))), 0, nullptr},
      {"[0] ends past the ECI", concat({{0x30, 0x10}, kDataOid, {0xA0, 0x05}, str}), 0, nullptr},
      {"OID runs past the ECI", concat({{0x30, 0x05}, kDataOid}), 0, nullptr},
      {"other tag for the content", definite(wrap(0xA1, str)), 0, nullptr},
      {"00 before the [0] header", definite(concat({{0x00}, wrap(0xA0, str)})), 0, nullptr},
      {"not a SEQUENCE", wrap(0x31, kDataOid), 0, nullptr},
  };
  for (const EciCase& c : cases) {
    for (bool borrow : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (borrow ? ", borrowing" : ""));
      Buffer b;
      b.setData(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
      EncapsulatedContentInfo eci;
      const uint8_t r = borrow ? eci.decodeBorrowing(&b) : eci.decode(&b);
      EXPECT_EQ(r, c.result);
      // After a failed decode neither the position nor the content is checked, so these tests
      // promise nothing about either.
      if (r != 1) continue;
      // The whole input must be consumed, including the 00 00 of each indefinite level. Stopping
      // before them would leave a caller at the wrong place for the next element.
      EXPECT_EQ(b.getPosition(), b.getLength());
      EXPECT_EQ(eci.hasContent(), c.content != nullptr);
      if (c.content) {
        EXPECT_EQ(contentBytes(&eci), Bytes(c.content, c.content + strlen(c.content)));
      }
    }
  }
}

TEST(EncapsulatedContentInfo, IndefiniteWriterFramesTheDefiniteString) {
  EncapsulatedContentInfo eci(kData);
  Buffer b;
  // With no content set, the [0] is left out entirely rather than written empty, so only the OID
  // stands between the header and the end-of-contents.
  eci.encodeIndefinite(&b);
  EXPECT_EQ(hex(Bytes(b.getData(), b.getData() + b.getLength())),
            hex(concat({{0x30, 0x80}, kDataOid, {0x00, 0x00}})));
  EXPECT_EQ(eci.getEncodedSizeIndefinite(&b), b.getLength());

  const Bytes doc{'d', 'o', 'c'};
  eci.setContent(doc.data(), 3);
  // A fresh buffer, so that the size and bytes compared below belong to this encoding alone.
  Buffer c;
  eci.encodeIndefinite(&c);
  const Bytes out(c.getData(), c.getData() + c.getLength());
  // Only the SEQUENCE and the [0] are indefinite; the string keeps its definite 04 03. The first
  // 00 00 closes the [0] and the second the SEQUENCE.
  EXPECT_EQ(hex(out),
            hex(concat({{0x30, 0x80},
                        kDataOid,
                        {0xA0, 0x80, 0x04, 0x03, 'd', 'o', 'c', 0x00, 0x00, 0x00, 0x00}})));
  EXPECT_EQ(eci.getEncodedSizeIndefinite(&c), c.getLength());
  Buffer in;
  in.setData(out.data(), static_cast<uint32_t>(out.size()));
  EncapsulatedContentInfo again;
  ASSERT_EQ(again.decode(&in), 1);
  EXPECT_EQ(contentBytes(&again), doc);
}

}  // namespace
