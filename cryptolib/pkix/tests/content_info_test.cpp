// ContentInfo and the PKCS#7 bodies over the whole CMS corpus, judged by
// openssl (cms -cmsout -print counts, -cmsout DER, cms -verify), and
// hostile nesting and framing made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CmsTestUtil.h"
#include "ContentInfo.h"

using cmstest::Bytes;
using cmstest::bytes;
using cmstest::concat;
using cmstest::hex;
using cmstest::path;
using cmstest::sh;
using cmstest::wrap;

namespace {

// The whole element, tag 06 and length 09 included, so it can be joined as it stands in front of a
// [0] when an envelope is built by hand.
const Bytes kSignedOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// The buffer outlives the record: borrowed bytes point into it.
struct Result {
  // On the heap, so that the buffer keeps its address when a Result is moved. Declared before ci,
  // so it is destroyed after the record that may point into it.
  std::unique_ptr<Buffer> buffer = std::make_unique<Buffer>();
  std::unique_ptr<ContentInfo> ci = std::make_unique<ContentInfo>();
  // 1 for a record that was read, 0 for one refused; the EC certificate files give 2.
  uint8_t result = 0;
  // Where reading stopped, set after a failure too. On success it is the number of bytes the
  // envelope took.
  uint32_t position = 0;
};

// With keep the bytes go into the caller's buffer and r.buffer stays empty. A caller that borrows
// must then keep that buffer longer than the returned ci, which is why the tests declare it before
// their Result.
Result decodeAll(const Bytes& der, bool borrow, Buffer* keep = nullptr) {
  Result r;
  Buffer& b = keep ? *keep : *r.buffer;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  r.result = borrow ? r.ci->decodeBorrowing(&b) : r.ci->decode(&b);
  r.position = b.getPosition();
  return r;
}

// Encodes into a fresh buffer and checks on the way that the size the record announces for the
// chosen form is the length it wrote. The check is not fatal, so the bytes come back for the
// caller's own comparison even when the sizes differ.
Bytes written(const ContentInfo& ci, bool indefinite = false) {
  Buffer b;
  indefinite ? ci.encodeIndefinite(&b) : ci.encode(&b);
  EXPECT_EQ(indefinite ? ci.getEncodedSizeIndefinite(&b) : ci.getEncodedSize(&b), b.getLength());
  return Bytes(b.getData(), b.getData() + b.getLength());
}

// Certificates and signers as `openssl cms -cmsout -print` lists them.
int32_t printedCount(const std::string& file, const std::string& pattern) {
  // grep prints 0 but exits with status 1 when no line matches; `|| true` hides that status, so a
  // count of zero still reaches stoi as a number. Both arguments stand in single quotes in the
  // shell and must not contain one.
  return std::stoi(sh("openssl cms -cmsout -print -inform DER -in '" + file + "' | grep -c '" +
                      pattern + "' || true"));
}

// The document the envelope carries: through the PKCS#7 ContentInfo or the
// CMS encapsulated content. Empty when detached.
Bytes carried(const ContentInfo& ci) {
  // A PKCS#7 body holds a nested ContentInfo, so the document is one level further down, as
  // PlainData. A nested type without content gives a null pointer, which dynamic_cast passes on as
  // null, and the answer is empty.
  if (auto* p7 = dynamic_cast<const PKCS7SignedData*>(ci.getContentRef())) {
    auto* plain = dynamic_cast<const PlainData*>(p7->getContentInfoRef()->getContentRef());
    return plain ? Bytes(plain->getDataRef(), plain->getDataRef() + plain->getLength()) : Bytes();
  }
  // Whatever is not PKCS#7 is taken for CMS signed data here, so call this with a decoded signed
  // data only. A document of zero bytes and a detached one give the same empty answer.
  auto* cms = dynamic_cast<const CMSSignedData*>(ci.getContentRef());
  const EncapsulatedContentInfo* eci = cms->getEncapContentInfoRef();
  return eci->hasContent()
             ? Bytes(eci->getContentRef(), eci->getContentRef() + eci->getContentLength())
             : Bytes();
}

// The -1 stays when the content is neither kind of signed data. grep never prints it, so a
// comparison with printedCount then fails instead of passing as zero.
struct Counts {
  int32_t signers = -1, certificates = -1;
};

Counts counts(const ContentInfo& ci) {
  Counts c;
  if (auto* p7 = dynamic_cast<const PKCS7SignedData*>(ci.getContentRef())) {
    // The signer set is read without a null test, unlike the certificates: those are optional, and
    // a null set counts as 0, which is what grep reports when openssl lists none.
    c.signers = p7->getSignerInfosRef()->getCount();
    c.certificates = p7->getCertificatesRef() ? p7->getCertificatesRef()->getCount() : 0;
  } else if (auto* cms = dynamic_cast<const CMSSignedData*>(ci.getContentRef())) {
    c.signers = cms->getSignerInfosRef()->getCount();
    c.certificates = cms->getCertificatesRef() ? cms->getCertificatesRef()->getCount() : 0;
  }
  return c;
}

// Each file is read by copying and by borrowing, and the record and its clone must both write the
// input back byte for byte. The class is then checked against the version, and the counts and the
// document against openssl and doc.txt.
TEST(ContentInfo, EveryDerEnvelopeRoundTripsIntoTheClassOfItsVersion) {
  const std::vector<std::string> names = {
      "cades-sha256", "cades-sha512", "cades-sha1",    "keyid",     "two-signers",
      "receipt",      "pkcs7",        "reversed",      "long-form", "countersigned",
      "crls",         "crls-other",   "detached-keyid"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Bytes der = bytes(name + ".p7m");
    const std::string file = path(name + ".p7m");
    for (bool borrow : {false, true}) {
      Result r = decodeAll(der, borrow);
      ASSERT_EQ(r.result, 1);
      EXPECT_EQ(r.position, der.size());
      EXPECT_EQ(written(*r.ci), der);
      std::unique_ptr<ContentInfo> copy(r.ci->clone());
      EXPECT_EQ(written(*copy), der);
      EXPECT_TRUE(r.ci->isContentType("1.2.840.113549.1.7.2"));
      const auto* sd = dynamic_cast<const SignedData*>(r.ci->getContentRef());
      ASSERT_NE(sd, nullptr);
      // Comparing two truth values checks both directions: version 1 must give the PKCS#7 class,
      // and any other version must not. The next line does the same for version 3 and CMS.
      EXPECT_EQ(dynamic_cast<const PKCS7SignedData*>(sd) != nullptr, sd->getVersion() == 1);
      EXPECT_EQ(dynamic_cast<const CMSSignedData*>(sd) != nullptr, sd->getVersion() == 3);
      const Counts c = counts(*r.ci);
      // The anchor and the exact number of spaces select one depth of openssl's listing, so
      // version fields printed at another indent are not counted as signers.
      EXPECT_EQ(c.signers, printedCount(file, "^        version:"));
      EXPECT_EQ(c.certificates, printedCount(file, "^      d.certificate:"));
      EXPECT_EQ(carried(*r.ci), name == "detached-keyid" ? Bytes() : bytes("doc.txt"));
    }
  }
}

TEST(ContentInfo, CertificatesThatAreNotX509GiveTwoInBothForms) {
  for (const char* name : {"ec-cert.p7m", "ec-cert-keyid.p7m"}) {
    SCOPED_TRACE(name);
    for (bool borrow : {false, true}) {
      Result r = decodeAll(bytes(name), borrow);
      // 2 is neither the 1 of a record read nor the 0 of one refused, so a caller has to compare
      // with 1; a test for nonzero would take this for success.
      EXPECT_EQ(r.result, 2);
    }
  }
}

TEST(ContentInfo, StreamedEnvelopesDecodeAndWriteBothForms) {
  for (const std::string name : {"stream-keyid", "stream-pkcs7", "stream-small"}) {
    SCOPED_TRACE(name);
    const Bytes ber = bytes(name + ".p7m");
    const std::string der = cmstest::scratch() + "/" + name + ".der";
    // openssl's own conversion to DER is the reference: the record read from the streamed form
    // must write exactly these bytes.
    sh("openssl cms -cmsout -inform DER -in '" + path(name + ".p7m") + "' -outform DER -out '" +
       der + "'");
    // Declared before r, and so destroyed after it, because the record borrows from this buffer.
    Buffer keep;
    Result r = decodeAll(ber, true, &keep);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.position, ber.size());
    EXPECT_EQ(carried(*r.ci), bytes(name == "stream-small" ? "doc.txt" : "big.bin"));
    EXPECT_EQ(written(*r.ci), testutil::readFile(der));

    const Bytes indefinite = written(*r.ci, true);
    // The outer header 30 80 takes 2 bytes and the type OID 11, so the [0] header A0 80 is
    // expected at offset 13. The last four bytes are two end-of-contents pairs, one closing [0]
    // and one closing the outer SEQUENCE.
    EXPECT_EQ(hex(Bytes(indefinite.begin(), indefinite.begin() + 4)), "30 80 06 09");
    EXPECT_EQ(hex(Bytes(indefinite.begin() + 13, indefinite.begin() + 15)), "A0 80");
    EXPECT_EQ(hex(Bytes(indefinite.end() - 4, indefinite.end())), "00 00 00 00");
    const std::string out = cmstest::scratchFile(name + "-indefinite.p7m", indefinite);
    sh("openssl asn1parse -inform DER -in '" + out + "' > /dev/null");
    // The verdict goes to stderr, hence 2>&1, and tail keeps the last line alone. Success shows
    // that changing the framing left the signed bytes as they were.
    EXPECT_EQ(sh("openssl cms -verify -binary -inform DER -in '" + out + "' -CAfile '" +
                 path("pki/root.pem") + "' -certfile '" + path("pki/chain.pem") +
                 "' -out /dev/null 2>&1 | tail -1"),
              "CMS Verification successful");
    // Reading the indefinite form back and writing it definite must give the same DER, so the
    // record keeps no trace of the framing it was read from.
    Result again = decodeAll(indefinite, false);
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(written(*again.ci), testutil::readFile(der));
  }
}

// keyid.p7m (CMS, version 3) or pkcs7.p7m (version 1) with the version
// INTEGER of its signed data set to v.
Bytes withVersion(const std::string& name, uint8_t v) {
  Bytes der = bytes(name);
  const auto sd = cmstest::childrenOf(cmstest::childrenOf(der).at(1)).at(0);
  // The signed data is the last element of the file, so it starts at the file size less its own
  // size; its header is then skipped. With 1000 bytes of signed data in a file of 1019 and a
  // header of 4, the version INTEGER starts at 1019 - 1000 + 4 = 23. This holds for definite
  // lengths with nothing after the signed data.
  const size_t at = der.size() - sd.size() + cmstest::tlvAt(sd, 0).header;
  EXPECT_EQ(der.at(at), 0x02);
  // Skips the tag and the one length octet: at offset 23, the value is at 25. One octet replaces
  // another, so no enclosing length changes.
  der.at(at + 2) = v;
  return der;
}

TEST(ContentInfo, RefusesVersionsAndTypesItDoesNotRead) {
  // Both records made by hand are framed correctly: 0F is 15, the 11 bytes of the OID and the 4 of
  // [0] with an empty element. A wrong length is therefore not what gets them refused.
  const Bytes enveloped =
      concat({{0x30, 0x0F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03},
              {0xA0, 0x02, 0x30, 0x00}});
  const Bytes unknown =
      concat({{0x30, 0x0F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x09},
              {0xA0, 0x02, 0x04, 0x00}});
  struct Case {
    const char* what;
    Bytes der;
  };
  // The signed cases differ in a single octet from files that decode, so the refusal can come from
  // the version alone.
  const std::vector<Case> cases = {
      {"signed version 2", withVersion("keyid.p7m", 2)},
      {"signed version 5", withVersion("keyid.p7m", 5)},
      {"signed version 0", withVersion("pkcs7.p7m", 0)},
      {"enveloped data", enveloped},
      {"unknown type", unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeAll(c.der, false).result, 0) << c.what;
    EXPECT_EQ(decodeAll(c.der, true).result, 0) << c.what;
  }
  // A signer in RSA-PSS padding is read (its parameters kept unread).
  EXPECT_EQ(decodeAll(bytes("pss.p7m"), false).result, 1);
  // The version decides the class, whatever the rest says.
  EXPECT_EQ(decodeAll(withVersion("keyid.p7m", 4), false).result, 1);
}

TEST(ContentInfo, DeepNestingFailsFastWithoutRecursingFurther) {
  // ContentInfo { signedData { 1, {}, ContentInfo { signedData ... } } },
  // 10,000 deep, indefinite so that it is written in linear time.
  const Bytes level =
      concat({{0x30, 0x80}, kSignedOid, {0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01, 0x31, 0x00}});
  Bytes deep;
  // One level is 2 + 11 + 9 = 22 bytes, 220,000 in all, and none is closed. The input would fail
  // at its end in any case, so a result of 0 alone proves nothing about the limit.
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), level.begin(), level.end());
  // Refused where the nesting passes the limit: nothing after that level
  // is read, whatever the depth of the rest.
  for (bool borrow : {false, true}) {
    const Result r = decodeAll(deep, borrow);
    EXPECT_EQ(r.result, 0);
    // The position is what shows the early stop: reading must end inside the first level past the
    // limit, between kMaxNesting * 22 and (kMaxNesting + 1) * 22 bytes.
    EXPECT_GE(r.position, ContentInfo::kMaxNesting * level.size());
    EXPECT_LE(r.position, (ContentInfo::kMaxNesting + 1) * level.size());
  }

  // Within the limit the same nesting, closed properly, decodes.
  Bytes inner =
      concat({{0x30, 0x0B}, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}});
  // Starts at 1 because inner is already one ContentInfo. The loop adds kMaxNesting - 1 around it,
  // which makes exactly kMaxNesting; the wrapping after the loop adds the one too many.
  for (int i = 1; i < ContentInfo::kMaxNesting; ++i) {
    // The least signed data that reads: version 1, an empty set of digest algorithms, the nested
    // ContentInfo and an empty set of signers.
    const Bytes sd = wrap(0x30, concat({{0x02, 0x01, 0x01, 0x31, 0x00}, inner, {0x31, 0x00}}));
    inner = wrap(0x30, concat({kSignedOid, wrap(0xA0, sd)}));
  }
  EXPECT_EQ(decodeAll(inner, false).result, 1);
  const Bytes sd = wrap(0x30, concat({{0x02, 0x01, 0x01, 0x31, 0x00}, inner, {0x31, 0x00}}));
  EXPECT_EQ(decodeAll(wrap(0x30, concat({kSignedOid, wrap(0xA0, sd)})), false).result, 0)
      << "one level past the limit";
}

TEST(ContentInfo, FramingEndsExactlyAndLeavesTrailingBytesToTheCaller) {
  const Bytes data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const Bytes str = {0x04, 0x03, 'd', 'o', 'c'};
  struct Case {
    const char* what;
    Bytes der;
    uint8_t result;
  };
  // The broken cases each spoil one boundary. In "[0] past the SEQUENCE" the length 0D is 13, the
  // 11 bytes of the OID and the 2 of A0 05, so the five bytes of the string lie outside. In
  // "missing [0] end-of-contents" two indefinite lengths are open and a single 00 00 follows.
  const std::vector<Case> cases = {
      {"type alone", wrap(0x30, data), 1},
      {"definite", wrap(0x30, concat({data, wrap(0xA0, str)})), 1},
      {"indefinite [0] in a definite ContentInfo",
       wrap(0x30, concat({data, {0xA0, 0x80}, str, {0x00, 0x00}})), 1},
      {"definite [0] in an indefinite ContentInfo",
       concat({{0x30, 0x80}, data, wrap(0xA0, str), {0x00, 0x00}}), 1},
      {"missing [0] end-of-contents", concat({{0x30, 0x80}, data, {0xA0, 0x80}, str, {0x00, 0x00}}),
       0},
      {"element after the content inside [0]",
       wrap(0x30, concat({data, wrap(0xA0, concat({str, {0x05, 0x00}}))})), 0},
      {"element after [0]", wrap(0x30, concat({data, wrap(0xA0, str), {0x05, 0x00}})), 0},
      {"[0] past the SEQUENCE", concat({{0x30, 0x0D}, data, {0xA0, 0x05}, str}), 0},
      {"OID past the SEQUENCE", concat({{0x30, 0x05}, data}), 0},
      {"another tag for the content", wrap(0x30, concat({data, wrap(0xA1, str)})), 0},
  };
  for (const Case& c : cases) {
    for (bool borrow : {false, true}) {
      Result r = decodeAll(c.der, borrow);
      EXPECT_EQ(r.result, c.result) << c.what;
      // Where a refused input stops is left open; an accepted one must be consumed to its last
      // byte, end-of-contents included.
      if (c.result == 1) {
        EXPECT_EQ(r.position, c.der.size()) << c.what;
      }
    }
  }
  // Bytes after a complete envelope are no error. The position stops in front of DE AD, and a
  // caller that wants nothing to follow must compare it with the length itself.
  const Bytes trailing = concat({wrap(0x30, concat({data, wrap(0xA0, str)})), {0xDE, 0xAD}});
  Result r = decodeAll(trailing, false);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.position, trailing.size() - 2);
}

TEST(ContentInfo, BorrowedPlainDataPointsIntoTheBufferAndClonesOwn) {
  const Bytes der = bytes("pkcs7.p7m");
  Buffer b;
  Result r = decodeAll(der, true, &b);
  ASSERT_EQ(r.result, 1);
  auto* p7 = dynamic_cast<const PKCS7SignedData*>(r.ci->getContentRef());
  auto* plain = dynamic_cast<const PlainData*>(p7->getContentInfoRef()->getContentRef());
  ASSERT_NE(plain, nullptr);
  // The flag is a byte that holds 0xFF for true, so a comparison with 1 would fail.
  EXPECT_EQ(plain->isBorrowed(), 0xFF);
  // The whole range of the content must lie inside the buffer, which shows that it points there
  // and was not copied.
  EXPECT_GE(plain->getDataRef(), b.getData());
  EXPECT_LE(plain->getDataRef() + plain->getLength(), b.getData() + b.getLength());
  std::unique_ptr<ContentInfo> copy(r.ci->clone());
  // The borrowing record goes first, while its bytes still exist, then the buffer is wiped. The
  // clone can give the document after that only if it holds bytes of its own.
  r.ci.reset();
  b.wipe();
  EXPECT_EQ(carried(*copy), bytes("doc.txt"));
}

TEST(TimeStampToken, IsASignedDataContentInfo) {
  TimeStampToken token;
  // Asked before anything is decoded: a new token already carries the signed data type.
  EXPECT_TRUE(token.isContentType("1.2.840.113549.1.7.2"));
  const Bytes der = bytes("keyid.p7m");
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  // keyid.p7m carries doc.txt, not time-stamp information, so reading a token does not depend on
  // what the signed data encapsulates.
  EXPECT_EQ(token.decode(&b), 1);
  EXPECT_EQ(written(token), der);
}

}  // namespace

namespace {

TEST(ContentInfo, DigestedDataOfVersionZeroIsPkcs7AndCarriesOpensslsDigest) {
  const Bytes der = bytes("digested.p7m");
  for (bool borrow : {false, true}) {
    Result r = decodeAll(der, borrow);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(written(*r.ci), der);
    auto* dd = dynamic_cast<const PKCS7DigestedData*>(r.ci->getContentRef());
    ASSERT_NE(dd, nullptr);
    EXPECT_EQ(dd->getVersion(), 0u);
    // The stored digest is compared with one openssl computes over doc.txt, so a digest cut short
    // or taken from the wrong field is noticed.
    EXPECT_EQ(Bytes(dd->getDigestRef(), dd->getDigestRef() + dd->getDigestLength()),
              cmstest::opensslDigest("sha256", bytes("doc.txt")));
    auto* plain = dynamic_cast<const PlainData*>(dd->getContentInfoRef()->getContentRef());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Bytes(plain->getDataRef(), plain->getDataRef() + plain->getLength()),
              bytes("doc.txt"));
  }
  // Versions 1 and 3 are neither PKCS#7 nor CMS digested data.
  for (uint8_t v : {1, 3}) {
    Bytes patched = der;
    const size_t at = cmstest::contentVersionAt(patched);
    // Makes sure that the offset is the value octet of a one-byte INTEGER holding 0. Had another
    // octet been patched, the refusal below could have some other cause and would say nothing
    // about versions.
    ASSERT_EQ(hex(Bytes(patched.begin() + static_cast<long>(at) - 2,
                        patched.begin() + static_cast<long>(at) + 1)),
              "02 01 00");
    patched[at] = v;
    EXPECT_EQ(decodeAll(patched, false).result, 0) << int(v);
  }
}

TEST(ContentInfo, SignersTakenThroughTheGettersKeepTheirSignedAttributeBytes) {
  for (const char* name : {"keyid.p7m", "cades-sha256.p7m", "reversed.p7m", "long-form.p7m"}) {
    SCOPED_TRACE(name);
    const Bytes der = bytes(name);
    Result r = decodeAll(der, false);
    ASSERT_EQ(r.result, 1);
    // Getters without Ref in their name hand over objects the caller must delete, hence a
    // unique_ptr at each step. The attribute bytes thus have to survive the copying from content
    // to signer set to signer.
    std::unique_ptr<Content> content(r.ci->getContent());
    uint32_t n = 0;
    Bytes attrs;
    if (auto* cms = dynamic_cast<CMSSignedData*>(content.get())) {
      std::unique_ptr<SignerInfos> signers(cms->getSignerInfos());
      std::unique_ptr<SignerInfo> signer(signers->get(0));
      // The encoding comes back as an array the caller owns, with its length in n; taken() turns
      // the pair into Bytes.
      uint8_t* owned = signer->getSignedAttrsEncoding(&n);
      attrs = cmstest::taken(owned, n);
    } else {
      auto* p7 = dynamic_cast<PKCS7SignedData*>(content.get());
      ASSERT_NE(p7, nullptr);
      std::unique_ptr<PKCS7SignerInfos> signers(p7->getSignerInfos());
      std::unique_ptr<PKCS7SignerInfo> signer(signers->get(0));
      uint8_t* owned = signer->getAuthenticatedAttributesEncoding(&n);
      attrs = cmstest::taken(owned, n);
    }
    // More than a tag and a length must be there: it makes the write to tagged[0] valid and keeps
    // an empty set from matching by chance.
    ASSERT_GT(attrs.size(), 2u);
    // The file carries them under A0 with the same bytes after the tag.
    Bytes tagged = attrs;
    tagged[0] = 0xA0;
    // In CMS the signature covers the attributes under the SET tag 31, while the file has them
    // under [0]. With the tag exchanged the bytes must occur in the file unchanged; attributes
    // sorted anew or given another form of length would not be found.
    EXPECT_NE(std::search(der.begin(), der.end(), tagged.begin(), tagged.end()), der.end());
  }
}

}  // namespace

namespace {

// A record with zero signers, not a signature: the verifier refuses it.
TEST(ContentInfo, DegeneratePkcs7GivesItsCrlAndNoSigner) {
  const Bytes der = bytes("degenerate.p7m");
  Result r = decodeAll(der, false);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(written(*r.ci), der);
  auto* p7 = dynamic_cast<const PKCS7SignedData*>(r.ci->getContentRef());
  ASSERT_NE(p7, nullptr);
  EXPECT_EQ(p7->getSignerInfosRef()->getCount(), 0);
  // Fatal checks, because the pointers are used right after them and a set that is absent is given
  // as null.
  ASSERT_NE(p7->getCertificatesRef(), nullptr);
  EXPECT_EQ(p7->getCertificatesRef()->getCount(), 1);
  ASSERT_NE(p7->getCrlsRef(), nullptr);
  ASSERT_EQ(p7->getCrlsRef()->getCount(), 1);
  Buffer crl;
  // The CRL is written out by itself and must equal the separate CRL file, so nothing of it may be
  // lost or rewritten inside the signed data.
  p7->getCrlsRef()->getRef(0)->encode(&crl);
  EXPECT_EQ(Bytes(crl.getData(), crl.getData() + crl.getLength()),
            testutil::readFile(path("pki/root-crl.der")));
  EXPECT_EQ(p7->getContentInfoRef()->getContentRef(), nullptr) << "data type alone";
}

}  // namespace

namespace {

TEST(ContentInfo, EveryProperPrefixOfAStreamedEnvelopeFails) {
  for (const char* name : {"stream-small.p7m", "keyid.p7m"}) {
    const Bytes whole = bytes(name);
    // Runs from the empty input to one byte short of the whole. keyid.p7m has definite lengths, so
    // a cut leaves a length that runs past the end; in the streamed file a cut may also take just
    // the closing end-of-contents.
    for (size_t n = 0; n < whole.size(); ++n) {
      const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(n));
      // Fatal, so the first bad cut ends the test instead of repeating the failure for thousands
      // of lengths. The work grows with the square of the file size, which calls for small files
      // here.
      ASSERT_EQ(decodeAll(prefix, false).result, 0) << name << ", " << n << " bytes";
      ASSERT_EQ(decodeAll(prefix, true).result, 0) << name << ", " << n << " bytes";
    }
  }
}

}  // namespace

namespace {

// openssl writes digested data as version 0; patched to 2 or 4 it is the
// CMS form, which openssl still accepts.
TEST(ContentInfo, DigestedDataOfVersionTwoOrFourIsCms) {
  for (uint8_t v : {2, 4}) {
    Bytes der = bytes("digested.p7m");
    const size_t at = cmstest::contentVersionAt(der);
    ASSERT_EQ(der.at(at - 2), 0x02);  // INTEGER
    ASSERT_EQ(der.at(at - 1), 0x01);  // of one octet
    der.at(at) = v;
    const std::string file = cmstest::scratchFile("digested-v" + std::to_string(v) + ".p7m", der);
    // The digest covers the content and not the version, so the patched file still verifies; this
    // confirms that the input is good before the decoder is judged by it.
    EXPECT_EQ(sh("openssl cms -digest_verify -binary -inform DER -in '" + file +
                 "' -out /dev/null 2>&1 | tail -1"),
              "Verification successful");
    for (bool borrow : {false, true}) {
      Result r = decodeAll(der, borrow);
      ASSERT_EQ(r.result, 1);
      EXPECT_EQ(written(*r.ci), der);
      // A copy owned by this variable: dd and eci below point into it, so it has to live to the
      // end of the loop body.
      std::unique_ptr<Content> copy(r.ci->getContent());
      auto* dd = dynamic_cast<const CMSDigestedData*>(copy.get());
      ASSERT_NE(dd, nullptr);
      EXPECT_EQ(dd->getVersion(), v);
      EXPECT_EQ(Bytes(dd->getDigestRef(), dd->getDigestRef() + dd->getDigestLength()),
                cmstest::opensslDigest("sha256", bytes("doc.txt")));
      // Unlike version 0, where the document sits in a nested ContentInfo, the CMS form gives its
      // octets directly.
      const EncapsulatedContentInfo* eci = dd->getEncapContentInfoRef();
      EXPECT_EQ(Bytes(eci->getContentRef(), eci->getContentRef() + eci->getContentLength()),
                bytes("doc.txt"));
    }
  }
}

}  // namespace

namespace {

TEST(EncryptedContentInfo, ContentFormsAndEnds) {
  // des-ede3-cbc with its IV as a bare OCTET STRING (as openssl writes it)
  // or inside a SEQUENCE.
  for (const Bytes& iv : {Bytes{0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
                          Bytes{0x30, 0x0A, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}}) {
    SCOPED_TRACE(hex(iv));
    // What all the cases share: the data type OID and the algorithm with its IV. Only the content
    // and the outer framing vary from case to case.
    const Bytes head = concat(
        {{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01},
         wrap(0x30, concat({{0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07}, iv}))});
    // Two segments, "ab" and "c", which together are the same three bytes as in the primitive
    // cases.
    const Bytes segs = {0x04, 0x02, 'a', 'b', 0x04, 0x01, 'c'};
    struct Case {
      const char* what;
      Bytes der;
      uint8_t result;
    };
    // In "indefinite ECI" the four zeros are two end-of-contents, the first for [0] and the second
    // for the SEQUENCE. The case that lacks them has neither.
    const std::vector<Case> cases = {
        {"primitive [0]", wrap(0x30, concat({head, {0x80, 0x03, 'a', 'b', 'c'}})), 1},
        {"untagged OCTET STRING", wrap(0x30, concat({head, {0x04, 0x03, 'a', 'b', 'c'}})), 1},
        {"definite segments", wrap(0x30, concat({head, wrap(0xA0, segs)})), 1},
        {"indefinite segments", wrap(0x30, concat({head, {0xA0, 0x80}, segs, {0x00, 0x00}})), 1},
        {"indefinite ECI", concat({{0x30, 0x80}, head, {0xA0, 0x80}, segs, {0, 0, 0, 0}}), 1},
        {"no content", wrap(0x30, head), 0},
        {"missing segment end-of-contents", concat({{0x30, 0x80}, head, {0xA0, 0x80}, segs}), 0},
        {"a constructed segment", wrap(0x30, concat({head, wrap(0xA0, wrap(0x24, segs))})), 0},
        {"element after the content",
         wrap(0x30, concat({head, {0x80, 0x03, 'a', 'b', 'c', 0x05, 0x00}})), 0},
    };
    for (const Case& c : cases) {
      for (bool borrow : {false, true}) {
        Buffer b;
        b.setData(c.der.data(), static_cast<uint32_t>(c.der.size()));
        EncryptedContentInfo eci;
        const uint8_t r = borrow ? eci.decodeBorrowing(&b) : eci.decode(&b);
        EXPECT_EQ(r, c.result) << c.what;
        if (r != 1) continue;
        EXPECT_EQ(b.getPosition(), b.getLength()) << c.what;
        // The segments are separated by the header 04 01 in the input, so one pointer and length
        // cannot cover "abc" there; the borrowing form too must join them before it answers.
        EXPECT_EQ(Bytes(eci.getEncryptedContentRef(),
                        eci.getEncryptedContentRef() + eci.getEncryptedContentLength()),
                  (Bytes{'a', 'b', 'c'}))
            << c.what;
      }
    }
  }
}

}  // namespace

namespace {

// The signed data inside a DER ContentInfo, and the same without its
// certificates [0] and CRLs [1] (the signers' signatures do not cover them).
Bytes signedDataIn(const Bytes& contentInfo) {
  // Child 0 is the type and child 1 the [0]; taking off the header of [0] leaves the SEQUENCE of
  // the signed data, which can be decoded by itself.
  return cmstest::contentOf(cmstest::childrenOf(contentInfo).at(1));
}
Bytes withoutCertificatesOrCrls(const Bytes& signedData) {
  std::vector<Bytes> kept;
  // Looks at the first octet of the direct children alone, so a [0] deeper down, in the content or
  // in a signer, stays. wrap then computes the outer length anew for what is left.
  for (const Bytes& child : cmstest::childrenOf(signedData))
    if (child.at(0) != 0xA0 && child.at(0) != 0xA1) kept.push_back(child);
  return wrap(0x30, concat(kept));
}

// A signed data read into a record that held another answers only its own
// certificates and CRLs: none when it carries none.
template <class Signed>
void expectNothingOfTheEarlierOne(const Bytes& first, const Bytes& second) {
  Signed sd;
  Buffer a;
  a.setData(first.data(), static_cast<uint32_t>(first.size()));
  ASSERT_EQ(sd.decode(&a), 1);
  // The first data must carry both certificates and CRLs; otherwise the null pointers expected
  // after the second decode would prove nothing.
  ASSERT_NE(sd.getCertificatesRef(), nullptr);
  ASSERT_NE(sd.getCrlsRef(), nullptr);
  Buffer b;
  b.setData(second.data(), static_cast<uint32_t>(second.size()));
  // The same record is decoded a second time without being reset by the caller, so the decoder
  // itself has to drop the optional sets that the new data lacks.
  ASSERT_EQ(sd.decode(&b), 1);
  EXPECT_EQ(sd.getCertificatesRef(), nullptr);
  EXPECT_EQ(sd.getCrlsRef(), nullptr);
  Buffer out;
  sd.encode(&out);
  // Leftovers the getters did not show would still appear in the output. Comparing as hex makes a
  // difference readable in the failure message.
  EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getLength())), hex(second));
}

TEST(SignedData, ReadAgainKeepsNoCertificatesOrCrlsOfTheEarlierData) {
  {
    // The trace lasts to the end of its block, so the braces keep the label of one form off the
    // failures of the other.
    SCOPED_TRACE("CMS: crls.p7m, then keyid.p7m without certificates");
    expectNothingOfTheEarlierOne<CMSSignedData>(
        signedDataIn(bytes("crls.p7m")), withoutCertificatesOrCrls(signedDataIn(bytes("keyid.p7m"))));
  }
  {
    // degenerate.p7m serves as the first data because it has one certificate and one CRL; its lack
    // of signers does not matter here.
    SCOPED_TRACE("PKCS#7: degenerate.p7m, then pkcs7.p7m without certificates");
    expectNothingOfTheEarlierOne<PKCS7SignedData>(
        signedDataIn(bytes("degenerate.p7m")),
        withoutCertificatesOrCrls(signedDataIn(bytes("pkcs7.p7m"))));
  }
}

}  // namespace
