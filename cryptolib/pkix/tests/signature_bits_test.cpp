// Signature values are BIT STRINGs of whole bytes. The same table of
// signature elements (0 to 7 unused bits, no bytes, zeros, one byte, a NULL
// in their place) is put into a certificate, a CRL and an OCSP response,
// and each is judged by openssl (verify, crl -verify, ocsp) and here,
// through the crypto device over SoftHSM2: only whole bytes with the right
// signature verify; a count of unused bits or a NULL does not decode.
//
// The records are made by OpenSSL with the corpus keys, re-signed until
// the signature's last byte ends in seven zero bits: then masking the
// unused bits leaves the right signature, and only the count tells the
// rows apart.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CertTestUtil.h"
#include "Crl.h"
#include "DeviceTestUtil.h"
#include "OcspResponse.h"
#include "OcspTestUtil.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

namespace {

using certtest::Bytes;
using certtest::sh;

// The function is a template argument, so the deleter holds no state and the smart pointers below
// stay the size of a plain pointer. unique_ptr never calls it for null, so a failed OpenSSL call
// can be wrapped first and tested afterwards.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Freer<X509_CRL, X509_CRL_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Freer<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Freer<OCSP_BASICRESP, OCSP_BASICRESP_free>>;

std::string crlPath(const std::string& name) { return orvo::testing::testCrlCorpus().path(name); }

// A file that can't be opened gives an empty Key, the same as one that can't be parsed, so the
// fixtures need just one test for null.
Key privateKey(const std::string& path) {
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(BIO_new_file(path.c_str(), "r"));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

template <typename T>
Bytes der(const T* value, int (*encode)(const T*, unsigned char**)) {
  // Starting from null makes the i2d function allocate the buffer itself, which is why it is
  // released with OPENSSL_free. On failure n is not positive and the result is empty Bytes, which
  // the tests take as a missing fixture.
  unsigned char* out = nullptr;
  const int n = encode(value, &out);
  Bytes b(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return b;
}

// Signs again and again, changing the record by the round, until the
// signature's last byte ends in seven zero bits.
bool signUntilLastBitsAreZero(const std::function<const ASN1_BIT_STRING*(long)>& signRound) {
  // If the last bytes are evenly spread, about one round in 128 fits, so the limit is there to end
  // a loop that makes no progress rather than to be reached.
  for (long round = 1; round < 20000; ++round) {
    const ASN1_BIT_STRING* sig = signRound(round);
    if (!sig) return false;
    // Accepts a last byte of 0x00 or 0x80: 0x80 & 0x7F is 0, while 0xC0 & 0x7F is 0x40 and means
    // another round. Clearing 1 to 7 low bits then changes nothing. The length is tested first
    // because the index would wrap on an empty signature.
    if (sig->length > 0 && (sig->data[sig->length - 1] & 0x7F) == 0) return true;
  }
  return false;
}

Bytes certificateFixture() {
  const Bytes corpus = certtest::corpusDer("sha256.der");
  const unsigned char* p = corpus.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(corpus.size())));
  Key key = privateKey(certtest::corpus("root.key"));
  if (!cert || !key) return {};
  const bool found = signUntilLastBitsAreZero([&](long round) -> const ASN1_BIT_STRING* {
    // The serial number is inside the signed part, so each round signs different bytes. It has to
    // be set before X509_sign, which encodes that part again.
    if (!ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), round) ||
        !X509_sign(cert.get(), key.get(), EVP_sha256()))
      return nullptr;
    const ASN1_BIT_STRING* sig = nullptr;
    // The pointer is borrowed from cert and holds until the next signing. The search stops at the
    // first match, so cert still carries the matching signature when it is encoded below.
    X509_get0_signature(&sig, nullptr, cert.get());
    return sig;
  });
  return found ? der(cert.get(), i2d_X509) : Bytes();
}

Bytes crlFixture() {
  const Bytes corpus = testutil::readFile(crlPath("crl-reasons.der"));
  const unsigned char* p = corpus.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(corpus.size())));
  Key key = privateKey(crlPath("ca.key"));
  if (!crl || !key) return {};
  const bool found = signUntilLastBitsAreZero([&](long round) -> const ASN1_BIT_STRING* {
    // One second per round moves the date by less than six hours over the whole search. The set1
    // call takes a copy, so the time can be freed at the end of each round.
    std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>> when(
        ASN1_TIME_set(nullptr, 1700000000 + round));
    if (!when || !X509_CRL_set1_lastUpdate(crl.get(), when.get()) ||
        !X509_CRL_sign(crl.get(), key.get(), EVP_sha256()))
      return nullptr;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_CRL_get0_signature(crl.get(), &sig, nullptr);
    return sig;
  });
  return found ? der(crl.get(), i2d_X509_CRL) : Bytes();
}

// An OCSP response by the responder, without certificates (openssl is
// given the responder with -VAfile); the round goes into its nonce.
Bytes ocspFixture() {
  const Bytes corpus = ocsptest::file("resp-good.der");
  const unsigned char* p = corpus.data();
  ResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(corpus.size())));
  if (!response) return {};
  BasicPtr basic(OCSP_response_get1_basic(response.get()));
  Key key = privateKey(ocsptest::path("ocsp.key"));
  const Bytes signerDer = ocsptest::file("ocsp.der");
  const unsigned char* q = signerDer.data();
  X509Ptr signer(d2i_X509(nullptr, &q, static_cast<long>(signerDer.size())));
  if (!basic || !key || !signer) return {};
  const bool found = signUntilLastBitsAreZero([&](long round) -> const ASN1_BIT_STRING* {
    // The nonce of the corpus or of the previous round is removed first, otherwise they would pile
    // up. Deleting an extension only detaches it and hands it to the caller, hence the free.
    const int at = OCSP_BASICRESP_get_ext_by_NID(basic.get(), NID_id_pkix_OCSP_Nonce, -1);
    if (at >= 0) X509_EXTENSION_free(OCSP_BASICRESP_delete_ext(basic.get(), at));
    unsigned char nonce[8];
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<unsigned char>(round >> (8 * (7 - i)));
    if (!OCSP_basic_add1_nonce(basic.get(), nonce, sizeof nonce) ||
        !OCSP_basic_sign(basic.get(), signer.get(), key.get(), EVP_sha256(), nullptr,
                         OCSP_NOCERTS))
      return nullptr;
    return OCSP_resp_get0_signature(basic.get());
  });
  if (!found) return {};
  // The basic response is encoded into the outer one here, so this has to come after the last
  // signing.
  ResponsePtr out(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  return out ? der(out.get(), i2d_OCSP_RESPONSE) : Bytes();
}

// DER element pieces.
Bytes element(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // DER wants the shortest length form. A content of 127 bytes gets 7F, 200 bytes get 81 C8, and
  // 257 bytes (a 256-byte signature with its count byte) get 82 01 01.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The length of the element at `at` and the size of its header (definite
// lengths only).
size_t lengthAt(const Bytes& b, size_t at, size_t* header) {
  size_t n = b.at(at + 1);
  *header = 2;
  // With the high bit set, the low seven bits tell how many length bytes follow. For 82 01 01, k
  // is 2, n goes from 0 to 1 to 257, and the header is 4 bytes. The at() calls throw if the input
  // ends inside the header.
  if (n & 0x80) {
    const size_t k = n & 0x7F;
    n = 0;
    for (size_t i = 0; i < k; ++i) n = (n << 8) | b.at(at + 2 + i);
    *header += k;
  }
  return n;
}

Bytes contentOf(const Bytes& e) {
  size_t header = 0;
  const size_t n = lengthAt(e, 0, &header);
  return Bytes(e.begin() + static_cast<long>(header), e.begin() + static_cast<long>(header + n));
}

// The elements inside a constructed element.
std::vector<Bytes> children(const Bytes& outer) {
  const Bytes content = contentOf(outer);
  std::vector<Bytes> out;
  // Each piece keeps its own tag and length, so sequence() can join the pieces again unchanged.
  // Empty content gives no pieces, and every step moves on by at least the two header bytes.
  for (size_t at = 0; at < content.size();) {
    size_t header = 0;
    const size_t n = lengthAt(content, at, &header);
    const size_t end = at + header + n;
    out.emplace_back(content.begin() + static_cast<long>(at),
                     content.begin() + static_cast<long>(end));
    at = end;
  }
  return out;
}

// The outer length is computed afresh, so a replaced element may be shorter or longer than the one
// it stands for.
Bytes sequence(const std::vector<Bytes>& parts) {
  Bytes content;
  for (const Bytes& p : parts) content.insert(content.end(), p.begin(), p.end());
  return element(0x30, content);
}

// SEQUENCE { body, algorithm, signature, ... } with another third element.
Bytes withSignatureElement(const Bytes& signedRecord, const Bytes& signature) {
  // The body and algorithm are carried over byte for byte, so the original signature still matches
  // the body. A record with fewer than three elements makes at() throw.
  std::vector<Bytes> parts = children(signedRecord);
  parts.at(2) = signature;
  return sequence(parts);
}

// The signature's bytes (after the unused-bits byte).
Bytes signatureOf(const Bytes& signedRecord) {
  const Bytes bits = contentOf(children(signedRecord).at(2));
  return Bytes(bits.begin() + 1, bits.end());
}

// The BasicOCSPResponse of an OCSPResponse, and the reverse.
Bytes basicOf(const Bytes& response) {
  // Goes from the outside in: the second element of the response is the [0] wrapper, its only
  // child used here is the inner SEQUENCE, and the second element of that is an OCTET STRING whose
  // content is the basic response.
  const Bytes responseBytes = children(children(response).at(1)).at(0);
  return contentOf(children(responseBytes).at(1));
}

Bytes responseOf(const Bytes& basic) {
  const Bytes basicOid = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
  // Built from the inside out, so every enclosing length follows the size of the changed basic
  // response.
  return sequence({{0x0A, 0x01, 0x00}, element(0xA0, sequence({basicOid, element(0x04, basic)}))});
}

// The certificate is gone when this returns, so the key must be an object of its own, which the
// caller then owns. A certificate that doesn't decode gives null.
std::unique_ptr<SubjectPublicKeyInfo> keyOf(const Bytes& certDer) {
  auto c = certtest::decodeCertificate(certDer);
  return c ? std::unique_ptr<SubjectPublicKeyInfo>(
                 c->getTBSCertificateRef()->getSubjectPublicKeyInfo())
           : nullptr;
}

// One line of the table: the element to put in, and what is expected of it. A row that is valid
// also decodes, but not the other way round.
struct Row {
  std::string what;
  Bytes element;
  bool decodes;
  bool valid;
  // Where this stays false, the device's error code is not looked at.
  bool plainlyInvalid = false;  // CKR_SIGNATURE_INVALID without a token call
};

std::vector<Row> rows(const Bytes& signature) {
  auto bitString = [](uint8_t unused, const Bytes& bytes) {
    Bytes content{unused};
    content.insert(content.end(), bytes.begin(), bytes.end());
    return element(0x03, content);
  };
  std::vector<Row> out = {{"0 unused bits", bitString(0, signature), true, true}};
  // The signature bytes are the same as in the first row, and their low bits are zero as DER asks
  // of unused bits, so the count alone decides the outcome.
  for (uint8_t unused = 1; unused <= 7; ++unused)
    out.push_back({std::to_string(unused) + " unused bits", bitString(unused, signature), false,
                   false});
  // This is 03 01 00: a well-formed BIT STRING with its count byte and nothing after it, so it
  // decodes and fails only at verification.
  out.push_back({"no bytes", bitString(0, {}), true, false, true});
  out.push_back({"zeros", bitString(0, Bytes(signature.size(), 0)), true, false, true});
  out.push_back({"one byte", bitString(0, {0x01}), true, false});
  out.push_back({"NULL", {0x05, 0x00}, false, false});
  return out;
}

class SignatureBits : public ::testing::Test {
 protected:
  devicetest::SoftHsmDevice hsm;
  // Members are initialised in the order they are declared, so hsm has to stay above this
  // reference.
  CryptoDevice& device = *hsm.device;
  std::string dir = orvo::testing::makePrivateTempDir("pkix-sigbits");

  void SetUp() override {
    // The 8 is the length of the PIN. A fatal failure in SetUp keeps the test body from running
    // without a session.
    ASSERT_EQ(device.openSession(devicetest::slotOf(device, "Orvo Test"), "12345678", 8), 255);
  }

  // Every call overwrites the same file, so a judge has to finish with the path before the next
  // row is written.
  std::string write(const Bytes& b) {
    testutil::writeFile(dir + "/r.der", b);
    return dir + "/r.der";
  }

  // Each row in the record: openssl's verdict, then ours.
  template <typename Judge, typename Ours>
  void table(const Bytes& record, Judge openssl, Ours ours) {
    // The fixtures report failure as an empty record. This must be tested before signatureOf,
    // which would throw on it.
    ASSERT_FALSE(record.empty());
    for (const Row& r : rows(signatureOf(record))) {
      SCOPED_TRACE(r.what);
      // Each row starts from the untouched record, so changes don't add up from row to row.
      const Bytes changed = withSignatureElement(record, r.element);
      EXPECT_EQ(openssl(changed), r.valid);
      bool decoded = false;
      EXPECT_EQ(ours(changed, &decoded), r.valid);
      EXPECT_EQ(decoded, r.decodes);
      if (r.plainlyInvalid) {
        // The error is read straight after our verdict, so it belongs to the last verification
        // made there; for certificates that is the one over the data.
        EXPECT_EQ(device.getLastError(), CKR_SIGNATURE_INVALID);
      }
    }
  }
};

TEST_F(SignatureBits, Certificates) {
  auto key = keyOf(certtest::corpusDer("root.der"));
  ASSERT_NE(key, nullptr);
  table(
      certificateFixture(),
      [&](const Bytes& der) {
        // The && matters: if the conversion fails, verify doesn't run on a c.pem left by an
        // earlier row.
        return sh("openssl x509 -inform DER -in '" + write(der) + "' -out '" + dir +
                  "/c.pem' 2>/dev/null && openssl verify -no_check_time -partial_chain -CAfile '" +
                  certtest::corpus("root.pem") + "' '" + dir + "/c.pem' 2>/dev/null") ==
               dir + "/c.pem: OK";
      },
      [&](const Bytes& der, bool* decoded) {
        auto c = certtest::decodeCertificate(der);
        *decoded = c != nullptr;
        if (!c) return false;
        // Both ways of verifying are run without short-circuit and must agree on every row that
        // decodes.
        const bool overDigest = c->verifySignature(&device, key.get()) != 0;
        const bool overData = c->verifySignatureOverData(&device, key.get()) != 0;
        EXPECT_EQ(overDigest, overData);
        return overDigest;
      });
}

TEST_F(SignatureBits, Crls) {
  auto key = keyOf(testutil::readFile(crlPath("ca.der")));
  ASSERT_NE(key, nullptr);
  table(
      crlFixture(),
      [&](const Bytes& der) {
        return sh("(openssl crl -inform DER -in '" + write(der) + "' -noout -verify -CAfile '" +
                  crlPath("ca.pem") + "' 2>&1)") == "verify OK";
      },
      [&](const Bytes& der, bool* decoded) {
        Buffer b;
        b.setData(der.data(), static_cast<uint32_t>(der.size()));
        // Bytes left over after the list count as a failure to decode, and a list that failed is
        // never asked to verify.
        CertificateList crl;
        *decoded = crl.decode(&b) != 0 && b.getPosition() == b.getLength();
        return *decoded && crl.verifySignature(&device, key.get()) != 0;
      });
}

TEST_F(SignatureBits, OcspResponses) {
  auto key = keyOf(ocsptest::file("ocsp.der"));
  ASSERT_NE(key, nullptr);
  const Bytes response = ocspFixture();
  // Tested here as well, because basicOf would throw on an empty response before table() could
  // report it.
  ASSERT_FALSE(response.empty());
  const Bytes basic = basicOf(response);
  table(
      basic,
      [&](const Bytes& changed) {
        const std::string out =
            sh("(openssl ocsp -respin '" + write(responseOf(changed)) + "' -CAfile '" +
               ocsptest::path("ca.pem") + "' -VAfile '" + ocsptest::path("ocsp.pem") +
               "' -no_cert_checks 2>&1)");
        // Searched for rather than compared, since openssl may print other lines along with the
        // verdict.
        return out.find("Response verify OK") != std::string::npos;
      },
      [&](const Bytes& changed, bool* decoded) {
        // The changed part is decoded both inside its wrapper and alone; the signature is then
        // checked on the one decoded alone.
        auto whole = ocsptest::decodeAll<OCSPResponse>(responseOf(changed));
        auto r = ocsptest::decodeAll<BasicOCSPResponse>(changed);
        *decoded = whole != nullptr && r != nullptr;
        return *decoded && r->verifySignature(&device, key.get()) != 0;
      });
}

}  // namespace
