// OCSP requests and responses from the corpus of
// testing/pki/make-ocsp-corpus.sh (openssl ocsp) and hand-made bytes, judged
// by openssl's listings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "Certificate.h"
#include "Extension.h"
#include "GeneralName.h"
#include "Name.h"
#include "OcspRequest.h"
#include "OcspResponse.h"
#include "OcspTestUtil.h"
#include "TBSCertificate.h"

using ocsptest::Bytes;
using ocsptest::decodeAll;
using ocsptest::decodeHex;
using ocsptest::encoded;
using ocsptest::field;
using ocsptest::fields;
using ocsptest::file;
using ocsptest::hex;
using ocsptest::opensslTime;
using ocsptest::owned;
using ocsptest::text;

namespace {

// Pieces of hand-made records.
const std::string kCertId = "3014300906052B0E03021A05000401AA0401BB020105";
// The headers written by hand below count on these sizes: kCertId is 22 bytes, kGenTime 17 and
// kUtcTime 15. A good status with a thisUpdate, for example, needs 22 + 2 + 17 = 41 bytes, hence
// "3029". Changing the length of a piece means recounting each header around it, or rows would
// fail for a wrong length instead of for what they name.
const std::string kGenTime = "180F32303236313231323130303030305A";  // 20261212100000Z
const std::string kUtcTime = "170D3236313231323130303030305A";      // 261212100000Z

// The part of a listing from each "Certificate ID:" to the next one.
std::vector<std::string> certificateBlocks(const std::string& listing) {
  // Text before the first marker is dropped, and a listing without the marker gives an empty
  // vector. The search for the next marker starts at at + 1 so that it does not find the current
  // one again.
  std::vector<std::string> out;
  size_t at = listing.find("Certificate ID:");
  while (at != std::string::npos) {
    const size_t next = listing.find("Certificate ID:", at + 1);
    // For the last block next is npos, which substr takes as "up to the end". Callers therefore
    // cut off any trailing text they don't want in that block.
    out.push_back(listing.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  return out;
}

// The response octets hold a second DER encoding, so they are decoded here in a separate step. The
// result is null both when the response carries no bytes, as with an error status, and when the
// bytes are of another type.
std::unique_ptr<BasicOCSPResponse> basicOf(const OCSPResponse& r) {
  const ResponseBytes* bytes = r.getResponseBytesRef();
  if (!bytes || !bytes->isResponseType(kOcspBasicResponseType)) return nullptr;
  return decodeAll<BasicOCSPResponse>(
      Bytes(bytes->getResponseRef(), bytes->getResponseRef() + bytes->getResponseLength()));
}

std::unique_ptr<Certificate> certificate(const std::string& derName) {
  return decodeAll<Certificate>(file(derName));
}

// ------------------------------------------------------------------ requests

TEST(OcspRequests, OpensslRequestsReencodeAndMatchTheirListing) {
  // Each row tells what its corpus file must contain: the number of requests, whether it is signed
  // and whether it has a nonce. A new file in the corpus needs a row that agrees with how it was
  // made.
  struct Case {
    const char* name;
    int count;
    bool signed_;
    bool nonce;
  };
  for (const Case& c : std::vector<Case>{{"req-one", 1, false, false},
                                         {"req-nonce", 1, false, true},
                                         {"req-three", 3, false, false},
                                         {"req-signed", 3, true, false},
                                         {"req-serial", 1, false, false}}) {
    SCOPED_TRACE(c.name);
    const Bytes der = file(std::string(c.name) + ".der");
    auto req = decodeAll<OCSPRequest>(der);
    ASSERT_NE(req, nullptr);
    // Encodings are compared as hex text so that a failure prints both sides in readable form. The
    // clone has to give the same bytes too, which shows that no optional part gets lost in the
    // copy.
    EXPECT_EQ(hex(encoded(*req)), hex(der));
    std::unique_ptr<OCSPRequest> copy(req->clone());
    EXPECT_EQ(hex(encoded(*copy)), hex(der));
    // The .tbs file holds the inner record alone. In a signed request this is the part the
    // signature covers, so it has to come out byte for byte.
    EXPECT_EQ(hex(encoded(*req->getTbsRequestRef())), hex(file(std::string(c.name) + ".tbs")));

    const std::string listing = text(std::string(c.name) + ".txt");
    const TBSRequest* tbs = req->getTbsRequestRef();
    // Version 0 is the default and DER leaves a default out. The getter still answers 0, and only
    // the presence flag tells an omitted version from one that was written out.
    EXPECT_EQ(tbs->getVersion(), 0u);
    EXPECT_EQ(tbs->isVersionPresent(), 0);
    const RequestList* list = tbs->getRequestListRef();
    // This one is an ASSERT because the loop below indexes the list up to c.count, and a shorter
    // list has to end the test first.
    ASSERT_EQ(list->getCount(), c.count);
    const auto nameHashes = fields(listing, "Issuer Name Hash");
    const auto keyHashes = fields(listing, "Issuer Key Hash");
    const auto serials = fields(listing, "Serial Number");
    // The listing prints the same labels once per request, so entry i of each vector belongs to
    // request i. With too few lines at() throws and the test fails, where operator[] would read
    // past the end.
    for (int32_t i = 0; i < c.count; ++i) {
      const CertID* id = list->getRef(i)->getReqCertRef();
      // This OID is SHA-1, whose digests are 20 bytes long. That is where the fixed 20 in the hash
      // comparisons comes from.
      EXPECT_EQ(owned(id->getHashAlgorithmRef()->getAlgorithm()), "1.3.14.3.2.26");
      EXPECT_EQ(id->getHashLength(), 20u);
      EXPECT_EQ(hex(id->getIssuerNameHashRef(), 20), nameHashes.at(size_t(i)));
      EXPECT_EQ(hex(id->getIssuerKeyHashRef(), 20), keyHashes.at(size_t(i)));
      // Radix 16 because openssl lists serial numbers in hex.
      EXPECT_EQ(owned(id->getSerialNumberText(16)), serials.at(size_t(i)));
    }
    // The nonce is the one request extension.
    const Extensions* ext = tbs->getRequestExtensionsRef();
    EXPECT_EQ(ext != nullptr, c.nonce);
    if (ext) {
      // Index 0 is the first extension. A match is reported as 255, the content byte of a DER
      // TRUE, so a comparison with 1 would fail.
      EXPECT_EQ(ext->isExtnId(0, kOcspNonceExtension), 255);
    }
    // The signed one names its requestor and carries two certificates.
    EXPECT_EQ(req->getOptionalSignatureRef() != nullptr, c.signed_);
    if (c.signed_) {
      const GeneralName* requestor = tbs->getRequestorNameRef();
      ASSERT_NE(requestor, nullptr);
      // A4 is the constructed context tag [4], the directoryName choice of a GeneralName. Only
      // with this choice does the directory name read below make sense.
      EXPECT_EQ(requestor->getTag(), 0xA4);
      auto leaf = certificate("good.der");
      ASSERT_NE(leaf, nullptr);
      // The getters without Ref hand over an object that the caller must delete, hence the
      // unique_ptr here. The Ref getters lend a pointer into their parent, so it must not be
      // deleted or used after the parent is gone.
      std::unique_ptr<Name> subject(leaf->getTBSCertificateRef()->getSubject());
      EXPECT_EQ(hex(encoded(*requestor->getDirectoryNameRef())), hex(encoded(*subject)));
      const Signature* sig = req->getOptionalSignatureRef();
      EXPECT_EQ(owned(sig->getSignatureAlgorithmRef()->getAlgorithm()), "1.2.840.113549.1.1.11");
      // 256 bytes is the size of an RSA signature made with a 2048-bit key. A corpus made with
      // another key size would need another number here.
      EXPECT_EQ(sig->getSignatureLength(), 256u);
      ASSERT_NE(sig->getCertsRef(), nullptr);
      EXPECT_EQ(sig->getCertsRef()->getCount(), 2);
    }
  }
}

TEST(OcspRequests, HandMadeEdgeCases) {
  // A Request wraps its CertID in one more SEQUENCE: 0x16 is 22, the 20 content bytes of kCertId
  // plus its two header bytes.
  const std::string requestWithCertId = "3016" + kCertId;
  struct Case {
    const char* what;
    std::string in;
    bool decodes;
  };
  // In most refused rows the outer length is right, so the decoder has to object to the content.
  // In "version wrapper too long" the [0] wrapper claims four bytes, the INTEGER 020100 takes
  // three, and the 05 left over must make it fail. The negative version is the single byte 81,
  // which is -127 in two's complement.
  const std::vector<Case> tbsCases = {
      {"request list alone", "30023000", true},
      {"explicit version 0 is kept", "3007A0030201003000", true},
      {"version 2", "3007A0030201023000", true},
      {"negative version",
       "3007A003020181"
       "3000",
       false},
      {"version wrapper too long", "3008A004020100053000", false},
      {"requestor dNSName",
       "300FA10B82096F6373702E74657374"
       "3000",
       true},
      {"one request", "301A3018" + requestWithCertId, true},
      {"extensions [2]",
       "3006"
       "3000"
       "A2023000",
       true},
      {"extensions under [3]",
       "3006"
       "3000"
       "A3023000",
       false},
      {"bytes after the extensions",
       "3008"
       "3000"
       "A2023000"
       "0500",
       false},
      {"list under SET", "30023100", false},
  };
  for (const Case& c : tbsCases) {
    SCOPED_TRACE(c.what);
    auto tbs = decodeHex<TBSRequest>(c.in);
    EXPECT_EQ(tbs != nullptr, c.decodes);
    if (tbs) {
      // Accepted rows must come back unchanged. For "explicit version 0 is kept" this means that
      // A003020100 is written again although DER would omit the default; dropping it would change
      // bytes that a signature may cover.
      EXPECT_EQ(hex(encoded(*tbs)), hex(testutil::unhex(c.in)));
    }
  }
  auto named = decodeHex<TBSRequest>(
      "300FA10B82096F6373702E74657374"
      "3000");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(owned(named->getRequestorNameRef()->getDNSName()), "ocsp.test");
  // A request list with no entries is accepted and counts zero, so code that takes the first
  // request has to check the count.
  EXPECT_EQ(named->getRequestListRef()->getCount(), 0);
  auto versioned = decodeHex<TBSRequest>("3007A0030201003000");
  ASSERT_NE(versioned, nullptr);
  // The flag is 255 when the version was written out and 0 when it was omitted, even though
  // getVersion can give 0 in both cases.
  EXPECT_EQ(versioned->isVersionPresent(), 255);

  // The optional extensions sit under [0] here, while in the TBSRequest they sit under [2].
  // Anything else after the CertID makes the decode fail rather than being skipped.
  const std::vector<Case> requestCases = {
      {"CertID alone", requestWithCertId, true},
      {"with [0] extensions", "301A" + kCertId + "A0023000", true},
      {"followed by [1]", "301A" + kCertId + "A1023000", false},
      {"bytes after the CertID", "3018" + kCertId + "0500", false},
  };
  for (const Case& c : requestCases) {
    SCOPED_TRACE(c.what);
    auto r = decodeHex<Request>(c.in);
    EXPECT_EQ(r != nullptr, c.decodes);
    if (r) {
      EXPECT_EQ(hex(encoded(*r)), hex(testutil::unhex(c.in)));
    }
  }

  // The first content byte of a BIT STRING counts the unused bits at its end. In 03020011 it is 00
  // and the signature is the one byte 11; in 03020111 it is 01, which is refused because a
  // signature is kept as whole bytes.
  const std::vector<Case> signatureCases = {
      {"whole bytes",
       "3013300D06092A864886F70D01010B0500"
       "03020011",
       true},
      {"with [0] certificates",
       "3017300D06092A864886F70D01010B0500"
       "03020011"
       "A0023000",
       true},
      {"one unused bit",
       "3013300D06092A864886F70D01010B0500"
       "03020111",
       false},
      {"NULL for the bits",
       "3011300D06092A864886F70D01010B0500"
       "0500",
       false},
  };
  for (const Case& c : signatureCases) {
    SCOPED_TRACE(c.what);
    auto s = decodeHex<Signature>(c.in);
    EXPECT_EQ(s != nullptr, c.decodes);
    if (s) {
      EXPECT_EQ(hex(encoded(*s)), hex(testutil::unhex(c.in)));
    }
  }
}

// A CertID reports a single length for both hashes, so a caller reads either one with
// getHashLength. If two lengths could get in, the shorter hash would be read past its end.
TEST(OcspRequests, CertIdHashesShareOneLength) {
  // Read under another outer tag, written back as a SEQUENCE.
  auto tagged = decodeHex<CertID>("A514" + kCertId.substr(4));
  ASSERT_NE(tagged, nullptr);
  // substr(4) cuts the four hex digits "3014" off kCertId, so only the outer tag differs between
  // the two encodings.
  EXPECT_EQ(hex(encoded(*tagged)), hex(testutil::unhex(kCertId)));
  EXPECT_EQ(owned(tagged->getSerialNumberText(10)), "5");
  // An unsupported radix gives null instead of text, so callers have to check the result when the
  // radix is not fixed.
  EXPECT_EQ(tagged->getSerialNumberText(8), nullptr);
  // Bytes left inside the SEQUENCE fail.
  EXPECT_EQ(decodeHex<CertID>("3016" + kCertId.substr(4) + "0500"), nullptr);
  // Hashes of 20 and 32 bytes are refused, not read with one length.
  EXPECT_EQ(decodeAll<CertID>(file("certid-mixed.der")), nullptr);

  CertID id;
  id.setHashAlgorithm("1.3.14.3.2.26");
  // The initializer sets just the first byte and the rest are zero. Only the lengths matter for
  // these checks.
  const uint8_t twenty[20] = {1}, thirtyTwo[32] = {2};
  id.setIssuerNameHash(twenty, 20);
  // While one hash is unset, the length is that of the other. The same holds at the end of the
  // test, after the name hash has been cleared.
  EXPECT_EQ(id.getHashLength(), 20u);
  id.setIssuerKeyHash(thirtyTwo, 32);
  // Setting hashes of 20 and 32 bytes is not refused by the setter. The conflict shows up as
  // length 0 and as a record that cannot be encoded.
  EXPECT_EQ(id.getHashLength(), 0u);
  EXPECT_FALSE(id.isEncodable());
  Buffer out;
  id.encode(&out);
  // A record that cannot be encoded adds nothing to the buffer and reports size 0. Since encode
  // gives no other sign of failure here, callers should ask isEncodable first.
  EXPECT_EQ(out.getLength(), 0u);
  EXPECT_EQ(id.getEncodedSize(&out), 0u);
  id.setIssuerKeyHash(twenty, 20);
  EXPECT_EQ(id.getHashLength(), 20u);
  // No serial number was set, yet the record can be encoded. In the header checked next 0x3A is 58
  // bytes: 11 for the algorithm, 22 for each hash and 3 left for the serial.
  EXPECT_TRUE(id.isEncodable());
  // SHA-1 is written with its NULL parameters, as openssl writes it.
  EXPECT_EQ(hex(encoded(id)).substr(0, 26), "303A300906052B0E03021A0500");
  // Null with length 0 clears a hash. The length then comes from the key hash that is still there.
  id.setIssuerNameHash(nullptr, 0);
  EXPECT_EQ(id.getIssuerNameHash(), nullptr);
  EXPECT_EQ(id.getHashLength(), 20u);
}

// ----------------------------------------------------------------- responses

TEST(OcspResponses, OpensslResponsesMatchTheirListing) {
  struct Case {
    const char* name;
    const char* responder;  // certificate whose subject names it, or "key"
    bool nextUpdate;
    int certs;
  };
  // Between them the rows cover the three statuses, both ways to name the responder, and responses
  // with and without nextUpdate, certificates and nonce.
  const std::vector<Case> cases = {
      {"resp-good", "ocsp.der", true, 1},     {"resp-revoked", "ocsp.der", true, 1},
      {"resp-hold", "ocsp.der", true, 1},     {"resp-unknown", "ocsp.der", true, 1},
      {"resp-nonce", "ocsp.der", false, 1},   {"resp-three", "ocsp.der", true, 1},
      {"resp-nocerts", "ocsp.der", false, 0}, {"resp-keyid", "key", false, 1},
      {"resp-ca", "ca.der", false, 1},
  };
  auto responder = certificate("ocsp.der");
  ASSERT_NE(responder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const Bytes der = file(name + ".der");
    auto resp = decodeAll<OCSPResponse>(der);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(hex(encoded(*resp)), hex(der));
    EXPECT_EQ(resp->getResponseStatus(), 0);
    // basicOf decodes the inner record from the octets of the outer one, so from here on a failure
    // concerns the inner record. The .basic file holds those same octets.
    auto basic = basicOf(*resp);
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(hex(encoded(*basic)), hex(file(name + ".basic")));
    std::unique_ptr<BasicOCSPResponse> copy(basic->clone());
    EXPECT_EQ(hex(encoded(*copy)), hex(file(name + ".basic")));
    const ResponseData* data = basic->getTbsResponseDataRef();
    EXPECT_EQ(hex(encoded(*data)), hex(file(name + ".tbs")));
    // Certificates that are absent altogether give a null pointer, which counts as zero here.
    EXPECT_EQ(basic->getCertsRef() ? basic->getCertsRef()->getCount() : 0, c.certs);
    EXPECT_EQ(owned(basic->getSignatureAlgorithmRef()->getAlgorithm()), "1.2.840.113549.1.1.11");

    const std::string listing = text(name + ".txt");
    const ResponderID* rid = data->getResponderIDRef();
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string(c.responder) == "key") {
      // ResponderID is a choice, so with a key hash the name must be null. In the other branch the
      // name has to equal the subject of the responder's certificate, byte for byte.
      EXPECT_EQ(rid->getByNameRef(), nullptr);
      EXPECT_EQ(hex(rid->getByKeyRef(), rid->getByKeyLength()), field(listing, "Responder Id"));
    } else {
      auto signer = certificate(c.responder);
      ASSERT_NE(signer, nullptr);
      std::unique_ptr<Name> subject(signer->getTBSCertificateRef()->getSubject());
      ASSERT_NE(rid->getByNameRef(), nullptr);
      EXPECT_EQ(hex(encoded(*rid->getByNameRef())), hex(encoded(*subject)));
    }
    EXPECT_EQ(opensslTime(data->getProducedAtRef()), field(listing, "Produced At"));

    // The listing goes on after the single responses. Without this cut the last block would run to
    // the end and could pick up fields that belong to the signature or the certificates.
    const auto blocks = certificateBlocks(listing.substr(0, listing.find("Signature Algorithm")));
    const SingleResponseList* list = data->getResponsesRef();
    // This has to stop the test on a mismatch, because the loop runs over the decoded list and
    // indexes the blocks with the same i.
    ASSERT_EQ(size_t(list->getCount()), blocks.size());
    for (int32_t i = 0; i < list->getCount(); ++i) {
      SCOPED_TRACE(i);
      const std::string& block = blocks[size_t(i)];
      const SingleResponse* single = list->getRef(i);
      const CertID* id = single->getCertIDRef();
      EXPECT_EQ(hex(id->getIssuerNameHashRef(), id->getHashLength()),
                field(block, "Issuer Name Hash"));
      EXPECT_EQ(hex(id->getIssuerKeyHashRef(), id->getHashLength()),
                field(block, "Issuer Key Hash"));
      EXPECT_EQ(owned(id->getSerialNumberText(16)), field(block, "Serial Number"));
      const CertStatus* status = single->getCertStatusRef();
      const std::string theirs = field(block, "Cert Status");
      // Any word other than "good" or "revoked" is taken as unknown. The listing's own word is
      // printed on failure so that an unexpected one can be seen.
      const uint8_t expected = theirs == "good"      ? CertStatus::kGood
                               : theirs == "revoked" ? CertStatus::kRevoked
                                                     : CertStatus::kUnknown;
      EXPECT_EQ(status->getStatus(), expected) << theirs;
      const RevokedInfo* revoked = status->getRevokedInfoRef();
      EXPECT_EQ(revoked != nullptr, expected == CertStatus::kRevoked);
      if (revoked) {
        EXPECT_EQ(opensslTime(revoked->getRevocationTimeRef()), field(block, "Revocation Time"));
        const std::string reason = field(block, "Revocation Reason");
        char code[8];
        // openssl prints the reason as a name followed by its code, so only the code is searched
        // for: reason 6 becomes "(0x6)". A revoked entry without a reason in its listing would
        // fail here.
        std::snprintf(code, sizeof code, "(0x%x)", revoked->getRevocationReason());
        EXPECT_NE(reason.find(code), std::string::npos) << reason;
      }
      EXPECT_EQ(opensslTime(single->getThisUpdateRef()), field(block, "This Update"));
      // When nextUpdate is absent, opensslTime gets a null pointer and field finds no label, and
      // both must then give the same text. The next check tells a missing time from one that
      // merely compares equal.
      EXPECT_EQ(opensslTime(single->getNextUpdateRef()), field(block, "Next Update"));
      EXPECT_EQ(single->getNextUpdateRef() != nullptr, c.nextUpdate);
      // The hold instruction code is a single extension.
      const Extensions* ext = single->getSingleExtensionsRef();
      EXPECT_EQ(ext != nullptr, block.find("Hold Instruction Code") != std::string::npos);
      if (ext) {
        EXPECT_EQ(ext->isExtnId(0, "2.5.29.23"), 255);
        const Extension* e = ext->getRef(0);
        // The value of an extension is DER of its own: here tag 06, an OBJECT IDENTIFIER, with
        // seven content bytes.
        EXPECT_EQ(hex(e->getExtnValueRef(), e->getExtnValueLength()), "06072A8648CE380202");
      }
    }
    // The nonce of the request comes back as the response extension.
    const Extensions* ext = data->getResponseExtensionsRef();
    EXPECT_EQ(ext != nullptr, name == "resp-nonce");
    if (ext) {
      EXPECT_EQ(ext->isExtnId(0, kOcspNonceExtension), 255);
      // The nonce can only match if resp-nonce was made as the answer to this very req-nonce, so
      // the two files have to be regenerated together.
      auto req = decodeAll<OCSPRequest>(file("req-nonce.der"));
      ASSERT_NE(req, nullptr);
      const Extension* asked = req->getTbsRequestRef()->getRequestExtensionsRef()->getRef(0);
      const Extension* echoed = ext->getRef(0);
      EXPECT_EQ(hex(echoed->getExtnValueRef(), echoed->getExtnValueLength()),
                hex(asked->getExtnValueRef(), asked->getExtnValueLength()));
    }
  }
}

TEST(OcspResponses, StatusesWithoutResponseBytes) {
  // 4 is missing because the OCSP standard leaves that status value unused.
  for (int s : {1, 2, 3, 5, 6}) {
    SCOPED_TRACE(s);
    const Bytes der = file("resp-status-" + std::to_string(s) + ".der");
    EXPECT_EQ(hex(der), "30030A010" + std::to_string(s));
    auto resp = decodeAll<OCSPResponse>(der);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->getResponseStatus(), s);
    // An error status comes without response bytes, so callers must check this pointer before they
    // look for a basic response.
    EXPECT_EQ(resp->getResponseBytesRef(), nullptr);
    EXPECT_EQ(hex(encoded(*resp)), hex(der));
  }
}

TEST(OcspResponses, HandMadeEdgeCases) {
  struct Case {
    const char* what;
    std::string in;
    bool decodes;
    std::string reencoded;  // "" when the same bytes
  };
  // 0F is the 15 bytes of kUtcTime. The second one has 0x16, or 22, bytes: 17 for kGenTime and 5
  // for A0030A0101, the [0] wrapper around the ENUMERATED reason 1.
  const std::string revokedUtc = "A10F" + kUtcTime;
  const std::string revokedReason = "A116" + kGenTime + "A0030A0101";
  // The status tags are 80 for good, A1 for revoked and 82 for unknown. A UTCTime is refused for
  // thisUpdate and nextUpdate but accepted as the revocation time inside a SingleResponse, and it
  // is written back as UTCTime.
  const std::vector<Case> singles = {
      {"good", "3029" + kCertId + "8000" + kGenTime, true, ""},
      {"unknown", "3029" + kCertId + "8200" + kGenTime, true, ""},
      {"UTCTime thisUpdate", "3027" + kCertId + "8000" + kUtcTime, false, ""},
      {"revoked, UTCTime inside", "3038" + kCertId + revokedUtc + kGenTime, true, ""},
      {"revoked with a reason", "303F" + kCertId + revokedReason + kGenTime, true, ""},
      {"nextUpdate", "303C" + kCertId + "8000" + kGenTime + "A011" + kGenTime, true, ""},
      {"UTCTime nextUpdate", "303A" + kCertId + "8000" + kGenTime + "A00F" + kUtcTime, false, ""},
      {"extensions", "302D" + kCertId + "8000" + kGenTime + "A1023000", true, ""},
      {"extensions under [2]", "302D" + kCertId + "8000" + kGenTime + "A2023000", false, ""},
      {"status tag 83", "3029" + kCertId + "8300" + kGenTime, false, ""},
      {"good with content", "302A" + kCertId + "800100" + kGenTime, false, ""},
      {"bytes after thisUpdate", "302B" + kCertId + "8000" + kGenTime + "0500", false, ""},
      {"bytes after the reason", "3041" + kCertId + "A118" + kGenTime + "A0030A01010500" + kGenTime,
       false, ""},
  };
  for (const Case& c : singles) {
    SCOPED_TRACE(c.what);
    auto r = decodeHex<SingleResponse>(c.in);
    EXPECT_EQ(r != nullptr, c.decodes);
    if (r) {
      EXPECT_EQ(hex(encoded(*r)), hex(testutil::unhex(c.in)));
    }
  }
  auto utc = decodeHex<SingleResponse>("3038" + kCertId + revokedUtc + kGenTime);
  ASSERT_NE(utc, nullptr);
  const CertStatus* status = utc->getCertStatusRef();
  EXPECT_EQ(status->getStatus(), CertStatus::kRevoked);
  // A missing reason has a value of its own, so it is not confused with reason 0, which is a real
  // code meaning unspecified.
  EXPECT_EQ(status->getRevokedInfoRef()->getRevocationReason(), RevokedInfo::kNoReason);
  EXPECT_EQ(status->getRevokedInfoRef()->getRevocationTimeRef()->getType(), TimeValue::kUtcTime);
  auto reason = decodeHex<SingleResponse>("303F" + kCertId + revokedReason + kGenTime);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->getCertStatusRef()->getRevokedInfoRef()->getRevocationReason(), 1);
  auto good = decodeHex<SingleResponse>("3029" + kCertId + "8000" + kGenTime);
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(good->getCertStatusRef()->getStatus(), CertStatus::kGood);
  EXPECT_EQ(good->getCertStatusRef()->getRevokedInfoRef(), nullptr);
  auto unknown = decodeHex<SingleResponse>("3029" + kCertId + "8200" + kGenTime);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->getCertStatusRef()->getStatus(), CertStatus::kUnknown);
  EXPECT_EQ(unknown->getCertStatusRef()->getRevokedInfoRef(), nullptr);
  // A new status is unknown.
  EXPECT_EQ(hex(encoded(CertStatus())), "8200");
  EXPECT_EQ(CertStatus().getStatus(), CertStatus::kUnknown);
  // A RevokedInfo read on its own wants a GeneralizedTime.
  EXPECT_NE(decodeHex<RevokedInfo>("3011" + kGenTime), nullptr);
  // The same content is accepted inside a SingleResponse above. The two ways to read a RevokedInfo
  // differ on purpose in this point, and sharing one decoder between them would break one of the
  // checks.
  EXPECT_EQ(decodeHex<RevokedInfo>("300F" + kUtcTime), nullptr);
  // The reason is a CRLReason: a negative ENUMERATED is refused, FF above
  // all, which would read as no reason at all.
  const std::vector<std::pair<std::string, int>> reasons = {
      {"00", 0}, {"01", 1}, {"06", 6}, {"0A", 10}, {"7F", 0x7F}, {"80", -1}, {"FE", -1}, {"FF", -1},
  };
  // The byte is read as signed: 7F is 127 and passes although CRLReason defines nothing above 10,
  // while 80 is -128 and fails. The -1 in the table only marks a byte that must be refused.
  for (const auto& [byte, expected] : reasons) {
    SCOPED_TRACE("reason " + byte);
    auto info = decodeHex<RevokedInfo>("3016" + kGenTime + "A0030A01" + byte);
    if (expected < 0) {
      EXPECT_EQ(info, nullptr);
    } else {
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->getRevocationReason(), expected);
    }
    // The reason is checked again inside a SingleResponse because that path already treats the
    // time differently, so the direct decode proves nothing about it.
    auto single = decodeHex<SingleResponse>("303F" + kCertId + "A116" + kGenTime + "A0030A01" +
                                            byte + kGenTime);
    EXPECT_EQ(single != nullptr, expected >= 0);
  }

  // The key hash row with tag A3 shows two rules: the decoder accepts a tag other than A2, and the
  // setters lead to the proper A2. The reencoded column therefore describes the rebuilt copy, not
  // the decoded object.
  const std::vector<Case> data = {
      {"without version", "3018A2030401AA" + kGenTime + "3000", true, ""},
      {"explicit version 0", "301DA003020100A2030401AA" + kGenTime + "3000", true, ""},
      {"UTCTime producedAt", "3016A2030401AA" + kUtcTime + "3000", false, ""},
      {"responder by name", "3024A10F300D310B3009060355040313024F4B" + kGenTime + "3000", true, ""},
      {"key hash under another tag", "3018A3030401AA" + kGenTime + "3000", true,
       "3018A2030401AA" + kGenTime + "3000"},
      {"extensions [1]", "301CA2030401AA" + kGenTime + "3000A1023000", true, ""},
      {"extensions under [0]", "301CA2030401AA" + kGenTime + "3000A0023000", false, ""},
      {"bytes after the responses", "301AA2030401AA" + kGenTime + "30000500", false, ""},
  };
  for (const Case& c : data) {
    SCOPED_TRACE(c.what);
    auto d = decodeHex<ResponseData>(c.in);
    EXPECT_EQ(d != nullptr, c.decodes);
    if (!d) continue;
    // Decoded data writes back what it was read from; a copy built by the
    // setters writes its members.
    EXPECT_EQ(hex(encoded(*d)), hex(testutil::unhex(c.in)));
    // Rebuilding from the members shows what the encoder writes by itself, without received bytes
    // to fall back on. The encode before it would pass even if a member had been read wrongly.
    ResponseData rebuilt;
    rebuilt.setVersion(d->getVersion());
    std::unique_ptr<ResponderID> rid(d->getResponderID());
    rebuilt.setResponderID(rid.get());
    std::unique_ptr<TimeValue> produced(d->getProducedAt());
    rebuilt.setProducedAt(produced.get());
    std::unique_ptr<SingleResponseList> list(d->getResponses());
    rebuilt.setResponses(list.get());
    std::unique_ptr<Extensions> ext(d->getResponseExtensions());
    rebuilt.setResponseExtensions(ext.get());
    EXPECT_EQ(rebuilt.getReceivedBytesRef(), nullptr);
    const std::string expected = c.reencoded.empty() ? c.in : c.reencoded;
    // An explicit version 0 is lost in the rebuilt copy, since the default is omitted. The 14 hex
    // digits cut off are "301DA003020100", the header and the version; the new header is 3018
    // because 29 - 5 = 24 bytes remain.
    if (!d->isVersionPresent())
      EXPECT_EQ(hex(encoded(rebuilt)), hex(testutil::unhex(expected)));
    else
      EXPECT_EQ(hex(encoded(rebuilt)), hex(testutil::unhex("3018" + expected.substr(14))));
  }
  auto versioned = decodeHex<ResponseData>("301DA003020100A2030401AA" + kGenTime + "3000");
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(versioned->isVersionPresent(), 255);
  // The key hash here is one byte long, so the decoder does not insist on the 20 bytes of a SHA-1
  // hash.
  EXPECT_EQ(hex(versioned->getResponderIDRef()->getByKeyRef(), 1), "AA");

  // An ENUMERATED without content reads as status 0 and is written back with its byte, so this row
  // does not return its input. In "basic response bytes" the octets are just AA, which is no
  // complete DER record: the outer decode leaves them alone, and only basicOf would fail on them.
  const std::vector<Case> outer = {
      {"status 1", "30030A0101", true, ""},
      {"empty status", "30020A00", true, "30030A0100"},
      {"two-byte status", "30040A020001", false, ""},
      {"basic response bytes", "30150A0100A010300E06092B06010505073001010401AA", true, ""},
      {"bytes not a SEQUENCE", "30080A0100A0030401AA", false, ""},
      {"[1] for the bytes", "30150A0100A110300E06092B06010505073001010401AA", false, ""},
      {"bytes after the octets", "30170A0100A012301006092B06010505073001010401AA0500", false, ""},
  };
  for (const Case& c : outer) {
    SCOPED_TRACE(c.what);
    auto r = decodeHex<OCSPResponse>(c.in);
    EXPECT_EQ(r != nullptr, c.decodes);
    if (r) {
      EXPECT_EQ(hex(encoded(*r)), hex(testutil::unhex(c.reencoded.empty() ? c.in : c.reencoded)));
    }
  }
  auto typed = decodeHex<OCSPResponse>("30150A0100A010300E06092B06010505073001010401AA");
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(typed->getResponseBytesRef()->isResponseType(kOcspBasicResponseType));
  EXPECT_FALSE(typed->getResponseBytesRef()->isResponseType("1.2.3"));
  EXPECT_EQ(owned(typed->getResponseBytesRef()->getResponseType()), kOcspBasicResponseType);
  EXPECT_EQ(typed->getResponseBytesRef()->getResponseLength(), 1u);
  // A new object has no type yet, and asking it for one has to answer false.
  ResponseBytes empty;
  EXPECT_FALSE(empty.isResponseType(kOcspBasicResponseType));
}

TEST(OcspResponses, SettersDropTheReceivedBytes) {
  // The response data with a 00 before producedAt is written back as
  // received until a setter changes it, even to the value it holds; then
  // its members are written, as openssl wrote them.
  auto resp = decodeAll<OCSPResponse>(file("resp-zero.der"));
  ASSERT_NE(resp, nullptr);
  auto basic = basicOf(*resp);
  ASSERT_NE(basic, nullptr);
  // resp-zero carries the same data as resp-good apart from the added byte, so the .tbs file of
  // resp-good is what the members alone must give.
  const std::string canonical = hex(file("resp-good.tbs"));
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*apply)(ResponseData& d);
  };
  const std::vector<Case> cases = {
      {"version", [](ResponseData& d) { d.setVersion(d.getVersion()); }},
      {"responder",
       [](ResponseData& d) {
         // v is freed when the lambda returns, before the data is encoded again. The setter must
         // not hold on to the pointer it is given, and the same goes for the setters below.
         std::unique_ptr<ResponderID> v(d.getResponderID());
         d.setResponderID(v.get());
       }},
      {"producedAt",
       [](ResponseData& d) {
         std::unique_ptr<TimeValue> v(d.getProducedAt());
         d.setProducedAt(v.get());
       }},
      {"responses",
       [](ResponseData& d) {
         std::unique_ptr<SingleResponseList> v(d.getResponses());
         d.setResponses(v.get());
       }},
      {"extensions",
       [](ResponseData& d) {
         std::unique_ptr<Extensions> v(d.getResponseExtensions());
         d.setResponseExtensions(v.get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case takes its own copy, so that one setter's effect cannot hide that the next one
    // fails to drop the bytes. The copy must bring the received bytes along, or there would be
    // nothing to drop.
    std::unique_ptr<ResponseData> data(basic->getTbsResponseData());
    ASSERT_NE(data->getReceivedBytesRef(), nullptr);
    const std::string received = hex(encoded(*data));
    // One extra byte is two hex digits. The signature covers the data as it was sent, so an
    // untouched object has to keep this byte for the signature to verify.
    EXPECT_EQ(received.size(), canonical.size() + 2);
    EXPECT_NE(received, canonical);
    c.apply(*data);
    EXPECT_EQ(data->getReceivedBytesRef(), nullptr);
    EXPECT_EQ(data->getReceivedLength(), 0u);
    EXPECT_EQ(hex(encoded(*data)), canonical);
  }
  // A new value is written, not the received bytes.
  std::unique_ptr<ResponseData> data(basic->getTbsResponseData());
  TimeValue later;
  ASSERT_TRUE(later.parseGeneralizedTime("20301231235959Z"));
  data->setProducedAt(&later);
  // The text searched for is the whole element: tag 18, length 0F and the 15 ASCII characters of
  // the new time.
  EXPECT_NE(hex(encoded(*data)).find("180F32303330313233313233353935395A"), std::string::npos);
}

TEST(OcspResponses, TimeSettersKeepOnlyGeneralizedTime) {
  TimeValue utc, general;
  ASSERT_TRUE(utc.parseUtcTime("261212100000Z"));
  ASSERT_TRUE(general.parseGeneralizedTime("20261212100000Z"));
  SingleResponse single;
  single.setThisUpdate(&general);
  ASSERT_NE(single.getThisUpdateRef(), nullptr);
  // A valid time is set first so that this shows the refused value clearing the old one. Leaving
  // it in place would let a caller believe that the new time was taken.
  single.setThisUpdate(&utc);
  EXPECT_EQ(single.getThisUpdateRef(), nullptr);
  single.setNextUpdate(&utc);
  EXPECT_EQ(single.getNextUpdateRef(), nullptr);
  RevokedInfo info;
  // The setter is stricter than decoding within a SingleResponse, where a UTCTime is kept. Passing
  // such a decoded time back through the setter leaves the RevokedInfo without one.
  info.setRevocationTime(&utc);
  EXPECT_EQ(info.getRevocationTimeRef(), nullptr);
  CrlID crl;
  crl.setCrlTime(&utc);
  EXPECT_EQ(crl.getCrlTimeRef(), nullptr);
  ResponseData data;
  data.setProducedAt(&general);
  EXPECT_NE(data.getProducedAtRef(), nullptr);
  data.setProducedAt(&utc);
  EXPECT_EQ(data.getProducedAtRef(), nullptr);
}

TEST(OcspResponses, CrlReferences) {
  struct Case {
    const char* what;
    Bytes in;
    bool decodes;
    // A null url or time stands for an absent member and is compared as "(null)". A missing number
    // reads as "0" instead, so a row that decodes must always give a number; null there is only
    // for refused rows, where it is not looked at.
    const char* url;
    const char* number;
    const char* time;
    std::string reencoded;
  };
  // The rows keep url.c_str(), so this string has to outlive the table and must not be changed
  // after it.
  const std::string url = "http://crl.example.test/ca.crl";
  // The three members must come in tag order and at most once. The URL with a NUL is refused
  // because its getter returns a C string, which would show "a" for the bytes 61 00 62. The large
  // number has 22 digits, more than 64 bits can hold, and so is checked as text.
  const std::vector<Case> cases = {
      {"IA5String URL, number, time", file("crlid-ia5.der"), true, url.c_str(), "1000",
       "20261201103000Z", ""},
      {"URL in an OCTET STRING", file("crlid-octet.der"), true, url.c_str(), "1000", nullptr, ""},
      {"UTCTime crlTime", file("crlid-utc.der"), false, nullptr, nullptr, nullptr, ""},
      {"number alone", file("crlid-num.der"), true, nullptr, "4759477275222530853130", nullptr, ""},
      {"empty", testutil::unhex("3000"), true, nullptr, "0", nullptr, ""},
      {"NUL in the URL", testutil::unhex("3007A0051603610062"), false, nullptr, nullptr, nullptr,
       ""},
      {"[1] before [0]", testutil::unhex("300AA103020105A003160161"), false, nullptr, nullptr,
       nullptr, ""},
      {"[0] twice", testutil::unhex("300AA003160161A003160162"), false, nullptr, nullptr, nullptr,
       ""},
      {"URL as NULL", testutil::unhex("3004A0020500"), false, nullptr, nullptr, nullptr, ""},
      {"bytes after crlTime", testutil::unhex("3015A211180F32303236313230313130333030305A0500"),
       false, nullptr, nullptr, nullptr, ""},
      {"bytes after the URL inside [0]",
       testutil::unhex("3007A00516016105"
                       "00"),
       false, nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = decodeAll<CrlID>(c.in);
    EXPECT_EQ(id != nullptr, c.decodes);
    if (!id) continue;
    EXPECT_EQ(owned(id->getCrlUrl()), c.url ? c.url : "(null)");
    EXPECT_EQ(owned(id->getCrlNumText(10)), c.number);
    EXPECT_EQ(id->getCrlTimeRef() ? std::string(id->getCrlTimeRef()->getTextRef()) : "(null)",
              c.time ? c.time : "(null)");
    // Written with the URL as IA5String: the openssl-made bytes come back.
    const Bytes out = encoded(*id);
    // This is the one accepted row that does not return its input, since the OCTET STRING tag
    // becomes 16. The header is 30, length, A0, length, 16, length, which puts the tag at index 4
    // and the URL at 6. That holds while each length fits in one byte, as it does for this 30-byte
    // URL.
    if (std::string(c.what) == "URL in an OCTET STRING") {
      EXPECT_EQ(out[4], 0x16);
      EXPECT_EQ(hex(Bytes(out.begin() + 6, out.begin() + 6 + long(url.size()))),
                hex(Bytes(url.begin(), url.end())));
    } else {
      EXPECT_EQ(hex(out), hex(c.in));
    }
    std::unique_ptr<CrlID> copy(id->clone());
    EXPECT_EQ(hex(encoded(*copy)), hex(out));
  }
}

TEST(OcspResponses, SignatureBitsAreWholeBytes) {
  // The basic response of the corpus with one unused bit in its signature.
  Bytes basic = file("resp-nocerts.basic");
  auto plain = decodeAll<BasicOCSPResponse>(basic);
  ASSERT_NE(plain, nullptr);
  // Without certificates the signature BIT STRING is the last element, which is why this file is
  // used. Its unused-bits byte sits directly before the signature: with 256 signature bytes it is
  // the 257th byte from the end.
  const size_t unusedAt = basic.size() - plain->getSignatureLength() - 1;
  // Confirms that the computed position really holds the count before it is overwritten. The
  // change leaves every length as it was, so the refusal can only come from the count of unused
  // bits.
  ASSERT_EQ(basic[unusedAt], 0x00);
  basic[unusedAt] = 0x01;
  EXPECT_EQ(decodeAll<BasicOCSPResponse>(basic), nullptr);
}

}  // namespace
