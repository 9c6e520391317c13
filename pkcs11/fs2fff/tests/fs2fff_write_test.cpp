// Writing the object store over the in-process card: objects created and
// read back, keys imported and generated and used on the card (judged by
// OpenSSL), attribute changes, destruction, a full table, and power cuts
// at every write of each kind of change.
#include "Fs2fffTestSupport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using fstest::Attr;
using fstest::BoolAttr;
using fstest::Bytes;
using fstest::CertDer;
using fstest::FsCard;
using fstest::MakeCard;

// Fixed bytes that DigestInfo puts before a SHA-1 hash. With the 20 hash bytes the block is 15 +
// 20 = 35 bytes, and the import test skips these same 15 bytes to get at the bare hash.
const unsigned char kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// The SHA-256 counterpart, 19 bytes, which makes a block of 19 + 32 = 51 bytes.
const unsigned char kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Takes the characters without a terminating zero, so lengths compared against the card are the
// visible text lengths.
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds the block a PKCS #1 v1.5 signature of data must contain, computed by OpenSSL and not by
// the token, so VerifyBlock has an independent reference. It is also passed to CKM_RSA_PKCS as
// input that is already hashed and encoded.
Bytes DigestInfo(const Bytes& data, bool sha256) {
  Bytes d = sha256 ? Bytes(kSha256Prefix, kSha256Prefix + sizeof kSha256Prefix)
                   : Bytes(kSha1Prefix, kSha1Prefix + sizeof kSha1Prefix);
  // Sized for the longer hash; SHA-1 fills the first 20 bytes and the insert below copies just
  // those.
  unsigned char h[32];
  if (sha256)
    SHA256(data.data(), data.size(), h);
  else
    SHA1(data.data(), data.size(), h);
  d.insert(d.end(), h, h + (sha256 ? 32 : 20));
  return d;
}

// A template under construction; values are kept alive by the builder.
struct Tmpl {
  // The array handed to the token. Its pValue pointers lead into the buffers owned by keep.
  std::vector<CK_ATTRIBUTE> a;
  // Shared ownership lets a Tmpl be copied or returned by value: the copied pointers in a still
  // lead to live buffers, because the copy holds them too. Growth of this vector moves the shared
  // pointers and not the bytes they own.
  std::vector<std::shared_ptr<Bytes>> keep;
  // The step that U and Bool also end in. The value is copied first and the attribute then points
  // at that copy, so a caller may pass a temporary. Entries keep the order of the calls, which
  // matters to tests that remove the last one or put a refused entry second. A repeated type is
  // simply added again.
  Tmpl& B(CK_ATTRIBUTE_TYPE t, const Bytes& v) {
    keep.push_back(std::make_shared<Bytes>(v));
    a.push_back({t, keep.back()->data(), keep.back()->size()});
    return *this;
  }
  // Stores the number in the machine's own byte order and at the full width of CK_ULONG, as PKCS
  // #11 expects for numeric attributes.
  Tmpl& U(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return B(t, b);
  }
  // A CK_BBOOL is one byte; other lengths are tested on purpose by passing raw bytes to B.
  Tmpl& Bool(CK_ATTRIBUTE_TYPE t, bool v) { return B(t, Bytes{static_cast<unsigned char>(v)}); }
  CK_ATTRIBUTE* data() { return a.data(); }
  CK_ULONG size() const { return a.size(); }
};

// Hands over the live array of the template, so the template must outlast the call, which is why
// it is taken by reference and not built in place.
CK_RV Create(FsCard& c, Tmpl& t, CK_OBJECT_HANDLE* h) {
  return c.token->CreateObject(t.data(), t.size(), h);
}

// The public template comes first, and so does the public handle. The modulus length travels in
// the public template as CKA_MODULUS_BITS, as the mechanism itself has no parameter.
CK_RV GeneratePair(FsCard& c, Tmpl& pub, Tmpl& priv, CK_OBJECT_HANDLE* hp, CK_OBJECT_HANDLE* hk) {
  CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  return c.token->GenerateKeyPair(&m, pub.data(), pub.size(), priv.data(), priv.size(), hp, hk);
}

// Builds the import template for an RSA private key, with id serving as both CKA_ID and label.
// With crt the five CRT values are added at the end, CKA_COEFFICIENT last; the refused-template
// test depends on that order when it drops the last entry.
Tmpl PrivTemplate(const fstest::RsaNumbers& k, const std::string& id, bool crt) {
  Tmpl t;
  t.U(CKA_CLASS, CKO_PRIVATE_KEY).U(CKA_KEY_TYPE, CKK_RSA).B(CKA_ID, S(id)).B(CKA_LABEL, S(id));
  t.B(CKA_MODULUS, k.n).B(CKA_PUBLIC_EXPONENT, k.e).B(CKA_PRIVATE_EXPONENT, k.d);
  if (crt)
    t.B(CKA_PRIME_1, k.p)
        .B(CKA_PRIME_2, k.q)
        .B(CKA_EXPONENT_1, k.dp)
        .B(CKA_EXPONENT_2, k.dq)
        .B(CKA_COEFFICIENT, k.qinv);
  return t;
}

// Signs in one call and leaves in sig exactly the bytes the token reported, or nothing on failure,
// so a stale signature from an earlier call cannot be verified by mistake.
CK_RV SignWith(CSCCardOSM4& t, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE m, const Bytes& data,
               Bytes& sig) {
  CK_MECHANISM mech = {m, nullptr, 0};
  // 256 bytes hold a signature of the longest key used here, 2048 bits; a 1024-bit key returns 128
  // and the resize below cuts the rest.
  sig.assign(256, 0);
  CK_ULONG n = sig.size();
  // The cast is needed because the PKCS #11 signature takes a non-const data pointer.
  const CK_RV rv =
      t.Sign(&mech, key, const_cast<unsigned char*>(data.data()), data.size(), sig.data(), &n);
  // On success n has been changed from the room offered to the length written.
  sig.resize(rv == CKR_OK ? n : 0);
  return rv;
}

// ---- creation and read-back ------------------------------------------------------------

TEST(Fs2fffWrite, ObjectsReadBackAsWritten) {
  FsCard c = MakeCard();
  const cnstest::TestPki& pki = cnstest::TestPki::Get();
  ASSERT_EQ(c.Login(), CKR_OK);
  const Bytes cert = CertDer(pki.ds1024Cert);
  ASSERT_FALSE(cert.empty());
  const fstest::RsaNumbers k1 = fstest::LoadRsa(pki.cnsKey), k2 = fstest::LoadRsa(pki.ds2048Key);

  // One object to create and the attribute values it must then show. The expected values are kept
  // apart from the template because they may differ from what was written, as with the serial
  // number and the padded modulus.
  struct Case {
    const char* what;
    Tmpl t;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> expect;
  };
  Tmpl certT;
  // The serial number is given as 00 00 7F and expected back as 7F. No subject is given, and the
  // table below expects an empty value for it.
  certT.U(CKA_CLASS, CKO_CERTIFICATE)
      .B(CKA_VALUE, cert)
      .B(CKA_LABEL, S("nuovo cert"))
      .B(CKA_ID, S("C1"))
      .B(CKA_SERIAL_NUMBER, Bytes{0x00, 0x00, 0x7F});
  Tmpl pub1, pub2, data, priv;
  pub1.U(CKA_CLASS, CKO_PUBLIC_KEY)
      .B(CKA_MODULUS, k1.n)
      .B(CKA_PUBLIC_EXPONENT, k1.e)
      .B(CKA_ID, S("P1"))
      .U(CKA_MODULUS_BITS, 1024);
  // Leading zero bytes are no part of the number.
  Bytes paddedN = k2.n;
  // Makes the modulus 257 bytes long. It must still be accepted as a 2048-bit key and read back as
  // the 256 bytes of k2.n. This template also leaves out CKA_MODULUS_BITS, so the value checked
  // after the loop is one the token worked out.
  paddedN.insert(paddedN.begin(), 0x00);
  pub2.U(CKA_CLASS, CKO_PUBLIC_KEY)
      .B(CKA_MODULUS, paddedN)
      .B(CKA_PUBLIC_EXPONENT, k2.e)
      .B(CKA_LABEL, S("pub 2048"));
  data.U(CKA_CLASS, CKO_DATA)
      .B(CKA_VALUE, S("contenuto"))
      .B(CKA_LABEL, S("dato"))
      .B(CKA_APPLICATION, S("orvo-test"))
      .B(CKA_OBJECT_ID, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04});
  priv.U(CKA_CLASS, CKO_DATA)
      .B(CKA_VALUE, S("segreto"))
      .B(CKA_LABEL, S("riservato"))
      .Bool(CKA_PRIVATE, true);
  // The order of the cases matters further down: index 2 is the 2048-bit public key, and index 4,
  // the last, is the private object that has to stay hidden before login.
  Case cases[] = {
      {"certificate",
       certT,
       {{CKA_VALUE, cert},
        {CKA_LABEL, S("nuovo cert")},
        {CKA_ID, S("C1")},
        {CKA_SERIAL_NUMBER, Bytes{0x7F}},
        {CKA_SUBJECT, {}}}},
      {"public key 1024",
       pub1,
       {{CKA_MODULUS, k1.n}, {CKA_PUBLIC_EXPONENT, k1.e}, {CKA_ID, S("P1")}}},
      {"public key 2048", pub2, {{CKA_MODULUS, k2.n}, {CKA_PUBLIC_EXPONENT, k2.e}}},
      {"data object",
       data,
       {{CKA_VALUE, S("contenuto")},
        {CKA_APPLICATION, S("orvo-test")},
        {CKA_OBJECT_ID, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}}}},
      {"private data object", priv, {{CKA_VALUE, S("segreto")}}},
  };
  std::vector<CK_OBJECT_HANDLE> made;
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    CK_OBJECT_HANDLE h = 0;
    // An assertion and not an expectation: a failed creation would leave made short, and the fixed
    // indexes used after the loop would run past its end.
    ASSERT_EQ(Create(c, k.t, &h), CKR_OK);
    for (const auto& [type, value] : k.expect) EXPECT_EQ(Attr(*c.token, h, type), value) << type;
    made.push_back(h);
  }
  // The attribute arrives as raw bytes; its length is checked before the copy so that b is filled
  // completely.
  const Bytes bits = Attr(*c.token, made[2], CKA_MODULUS_BITS);
  ASSERT_EQ(bits.size(), sizeof(CK_ULONG));
  CK_ULONG b;
  std::memcpy(&b, bits.data(), sizeof b);
  EXPECT_EQ(b, 2048u);
  EXPECT_EQ(c.Check(), "OK");

  // A new token (a new C_Initialize) sees the same; the private object
  // only after login.
  std::vector<unsigned long> fids;
  // Objects are compared by file identifier across the two tokens, as the handles of the old token
  // need not mean anything to the new one. The identifiers must be collected before Bind replaces
  // c.token.
  for (CK_OBJECT_HANDLE h : made) fids.push_back(c.token->Handle2Fid(h));
  c.Bind();
  // Captures c by reference, so it asks whichever token is bound at the time of the call: first
  // the new one without login, then the same one after login.
  auto visibleFids = [&] {
    std::vector<unsigned long> out;
    for (CK_OBJECT_HANDLE h : fstest::FindAll(*c.token)) out.push_back(c.token->Handle2Fid(h));
    return out;
  };
  auto visible = visibleFids();
  // The first four objects are public and must be found before login; the fifth must be missing
  // until Login succeeds.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NE(std::find(visible.begin(), visible.end(), fids[i]), visible.end()) << i;
  EXPECT_EQ(std::find(visible.begin(), visible.end(), fids[4]), visible.end());
  ASSERT_EQ(c.Login(), CKR_OK);
  visible = visibleFids();
  EXPECT_NE(std::find(visible.begin(), visible.end(), fids[4]), visible.end());
}

// Each refused template must fail before the card is touched: the error code is checked, then the
// handle, then that no CREATE FILE (E0) or UPDATE BINARY (D6) was sent since the mark.
TEST(Fs2fffWrite, RefusedTemplatesWriteNothing) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  const fstest::RsaNumbers k1 = fstest::LoadRsa(cnstest::TestPki::Get().cnsKey);
  // 192 bytes are 1536 bits, and the first byte C5 has its top bit set, so the length is exact and
  // lies between the two sizes that the other tests create.
  Bytes n1536(192, 0xC5);
  // A template that breaks one rule, together with the code expected for it. The temporaries built
  // with Tmpl() are copied into the table, which works because the copies share the value buffers.
  struct Case {
    const char* what;
    Tmpl t;
    CK_RV rv;
  } cases[] = {
      {"no class", Tmpl().B(CKA_LABEL, S("x")), CKR_TEMPLATE_INCOMPLETE},
      {"vendor class", Tmpl().U(CKA_CLASS, CKO_VENDOR_DEFINED), CKR_TEMPLATE_INCONSISTENT},
      {"certificate without value", Tmpl().U(CKA_CLASS, CKO_CERTIFICATE), CKR_TEMPLATE_INCOMPLETE},
      {"1536-bit public key",
       Tmpl().U(CKA_CLASS, CKO_PUBLIC_KEY).B(CKA_MODULUS, n1536).B(CKA_PUBLIC_EXPONENT, k1.e),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"disagreeing modulus bits",
       Tmpl()
           .U(CKA_CLASS, CKO_PUBLIC_KEY)
           .B(CKA_MODULUS, k1.n)
           .B(CKA_PUBLIC_EXPONENT, k1.e)
           .U(CKA_MODULUS_BITS, 1000),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"2048-bit exponent over 3 bytes",
       Tmpl()
           .U(CKA_CLASS, CKO_PUBLIC_KEY)
           .B(CKA_MODULUS, Bytes(256, 0xC1))
           .B(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 0, 1}),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"2048-bit private key with a 4-byte exponent",
       [] {
         auto k = fstest::LoadRsa(cnstest::TestPki::Get().ds2048Key);
         // The bytes 01 00 00 01 have no leading zero to strip, so this exponent really is 4 bytes
         // long, one more than the 3 that the neighbouring public-key case names as the limit for
         // 2048 bits.
         k.e = Bytes{1, 0, 0, 1};
         return PrivTemplate(k, "x", true);
       }(),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"exponent over 8 bytes",
       Tmpl().U(CKA_CLASS, CKO_PUBLIC_KEY).B(CKA_MODULUS, k1.n).B(CKA_PUBLIC_EXPONENT, Bytes(9, 1)),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"Boolean of 2 bytes", Tmpl().U(CKA_CLASS, CKO_DATA).B(CKA_PRIVATE, Bytes{1, 0}),
       CKR_TEMPLATE_INCONSISTENT},
      {"2048-bit private key without coefficient",
       [] {
         const auto k = fstest::LoadRsa(cnstest::TestPki::Get().ds2048Key);
         Tmpl t = PrivTemplate(k, "x", true);
         // PrivTemplate adds CKA_COEFFICIENT last, so this removes exactly that entry. Its buffer
         // stays in keep, which does no harm.
         t.a.pop_back();
         return t;
       }(),
       CKR_TEMPLATE_INCOMPLETE},
      {"2048-bit private key with a 127-byte prime",
       [] {
         auto k = fstest::LoadRsa(cnstest::TestPki::Get().ds2048Key);
         // Shortens the value passed as CKA_PRIME_1 by its first byte. The result is no longer a
         // factor of the modulus, but the case is about its length.
         k.p.erase(k.p.begin());
         return PrivTemplate(k, "x", true);
       }(),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"non-extractable generic secret",
       Tmpl()
           .U(CKA_CLASS, CKO_SECRET_KEY)
           .U(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
           .B(CKA_VALUE, Bytes(16, 1)),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"DES3 of 16 bytes",
       Tmpl().U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_DES3).B(CKA_VALUE, Bytes(16, 1)),
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::size_t mark = c.Mark();
    // A value other than zero at the start, so that the check for 0 below proves the failing call
    // cleared the handle and did not just leave it alone.
    CK_OBJECT_HANDLE h = 77;
    EXPECT_EQ(Create(c, k.t, &h), k.rv);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(c.Count(mark, 0xE0), 0u);
    EXPECT_EQ(c.Count(mark, 0xD6), 0u);
  }
  EXPECT_EQ(c.Check(), "OK");
  // Keys need the user.
  ASSERT_EQ(c.token->Logout(), CKR_OK);
  // The same kind of template, a DES3 key of 24 bytes, is accepted in other tests after login, so
  // the missing login is what this refusal is about.
  Tmpl des;
  des.U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_DES3).B(CKA_VALUE, Bytes(24, 1));
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(Create(c, des, &h), CKR_USER_NOT_LOGGED_IN);
}

TEST(Fs2fffWrite, FullTableGivesDeviceMemoryBeforeAnyFile) {
  cardsim::Fs2fffCardLayout l = fstest::Layout();
  // Starts the card with 32 objects, which leaves no free table entry for another. The creation
  // must notice this before it sends CREATE FILE, or a file without an entry would remain.
  l.objectCount = 32;
  FsCard c = MakeCard(l);
  ASSERT_EQ(c.Login(), CKR_OK);
  Tmpl t;
  t.U(CKA_CLASS, CKO_DATA).B(CKA_VALUE, S("x"));
  const std::size_t mark = c.Mark();
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(Create(c, t, &h), CKR_DEVICE_MEMORY);
  EXPECT_EQ(c.Count(mark, 0xE0), 0u);
}

// ---- keys on the card ----------------------------------------------------------------------

TEST(Fs2fffWrite, ImportedKeysSignAndDecryptOnTheCard) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  const cnstest::TestPki& pki = cnstest::TestPki::Get();
  // The field k is the modulus length in bytes, which is also the expected length of signatures
  // and cryptograms. The flag crt chooses whether the template carries the CRT values; the
  // 1024-bit key is imported without them.
  struct Case {
    const char* what;
    std::string pem;
    bool crt;
    std::size_t k;
  } cases[] = {{"1024", pki.cnsKey, false, 128},
               {"2048 CRT", pki.ds2048Key, true, 256},
               {"2048 CRT, dQ of 127 bytes", FS2FFF_TEST_DATA "/rsa2048-short-dq.pem", true, 256}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fstest::RsaNumbers r = fstest::LoadRsa(k.pem);
    // Guards the test data: the case is about an exponent one byte shorter than its usual 128, and
    // would prove nothing if the key file were replaced by one with a full-length value.
    if (k.pem.find("short-dq") != std::string::npos) {
      ASSERT_EQ(r.dq.size(), 127u);
    }
    Tmpl t = PrivTemplate(r, std::string("K") + k.what, k.crt);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(Create(c, t, &key), CKR_OK);
    EXPECT_EQ(Attr(*c.token, key, CKA_MODULUS), r.n);
    EXPECT_EQ(c.Check(), "OK");

    const Bytes msg = S("documento da firmare");
    Bytes sig;
    ASSERT_EQ(SignWith(*c.token, key, CKM_SHA1_RSA_PKCS, msg, sig), CKR_OK);
    EXPECT_EQ(sig.size(), k.k);
    EXPECT_TRUE(fstest::VerifyBlock(r.n, r.e, DigestInfo(msg, false), sig));
    // CKM_RSA_PKCS gets the finished 51-byte block here, and the signature must contain it
    // unchanged, without another hash around it.
    ASSERT_EQ(SignWith(*c.token, key, CKM_RSA_PKCS, DigestInfo(msg, true), sig), CKR_OK);
    EXPECT_TRUE(fstest::VerifyBlock(r.n, r.e, DigestInfo(msg, true), sig));
    // 20 bytes are a SHA-1 hash.
    const Bytes di = DigestInfo(msg, false);
    // Skips the 15 prefix bytes of the 35-byte block, which leaves the bare 20-byte hash. The
    // signature is then verified against the whole block, so the token has to put the prefix back
    // itself.
    ASSERT_EQ(SignWith(*c.token, key, CKM_RSA_PKCS, Bytes(di.begin() + 15, di.end()), sig), CKR_OK);
    EXPECT_TRUE(fstest::VerifyBlock(r.n, r.e, di, sig));
    // Room for the 8 FF bytes of the padding, or no signature.
    EXPECT_EQ(SignWith(*c.token, key, CKM_RSA_PKCS, Bytes(k.k - 11, 0x11), sig), CKR_OK);
    // PKCS #1 v1.5 needs 11 bytes besides the data: 00 01, at least eight FF, and 00. For 128
    // bytes the limit is 117, and 118 would leave only seven FF; for 256 bytes the limit is 245.
    EXPECT_EQ(SignWith(*c.token, key, CKM_RSA_PKCS, Bytes(k.k - 10, 0x11), sig),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(SignWith(*c.token, key, CKM_RSA_PKCS, Bytes(k.k, 0x11), sig), CKR_DATA_LEN_RANGE);

    // Decryption.
    const Bytes plain = S("chiave di sessione");
    Bytes cipher = fstest::EncryptTo(r.n, r.e, plain);
    ASSERT_EQ(cipher.size(), k.k);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    unsigned char out[256];
    CK_ULONG n = 0;
    // A null output pointer asks for the length. The expected answer is the exact length of the
    // plain text, 18 here, and not the modulus length as an upper bound.
    ASSERT_EQ(c.token->Decrypt(&m, key, cipher.data(), cipher.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, plain.size());
    // One byte too little: the call must fail and also raise n back to the 18 bytes needed, so
    // that a caller can repeat it with enough room.
    n = plain.size() - 1;
    EXPECT_EQ(c.token->Decrypt(&m, key, cipher.data(), cipher.size(), out, &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, plain.size());
    n = sizeof out;
    ASSERT_EQ(c.token->Decrypt(&m, key, cipher.data(), cipher.size(), out, &n), CKR_OK);
    EXPECT_EQ(Bytes(out, out + n), plain);
    n = sizeof out;
    // A cryptogram must be as long as the modulus, so 127 or 255 bytes are refused for their
    // length.
    EXPECT_EQ(c.token->Decrypt(&m, key, cipher.data(), cipher.size() - 1, out, &n),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    // A signature block is no cryptogram of plain text.
    ASSERT_EQ(SignWith(*c.token, key, CKM_RSA_PKCS, plain, sig), CKR_OK);
    Bytes raw(k.k);
    {
      EVP_PKEY* pk = fstest::PublicKey(r.n, r.e);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
      std::size_t rl = raw.size();
      ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
      // sig^e = the type-1 block; its "decryption" gives the block back.
      ASSERT_EQ(EVP_PKEY_encrypt(ctx, raw.data(), &rl, sig.data(), sig.size()), 1);
      EVP_PKEY_CTX_free(ctx);
      EVP_PKEY_free(pk);
    }
    // The signature has the full modulus length, so this refusal is about the content of the
    // deciphered block, unlike the length error above.
    n = sizeof out;
    EXPECT_EQ(c.token->Decrypt(&m, key, sig.data(), sig.size(), out, &n),
              CKR_ENCRYPTED_DATA_INVALID);
  }
  EXPECT_EQ(c.Check(), "OK");
}

TEST(Fs2fffWrite, GeneratedKeyPairsSignWithTheirReadBackKey) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  for (CK_ULONG bits : {1024ul, 2048ul}) {
    SCOPED_TRACE(bits);
    Tmpl pub, priv;
    // Both rounds use the same CKA_ID and label, so the second pair is created beside a first one
    // that carries the same names.
    pub.B(CKA_ID, S("31")).U(CKA_MODULUS_BITS, bits).B(CKA_LABEL, S("gen"));
    priv.B(CKA_ID, S("31")).B(CKA_LABEL, S("gen"));
    CK_OBJECT_HANDLE hp = 0, hk = 0;
    ASSERT_EQ(GeneratePair(c, pub, priv, &hp, &hk), CKR_OK);
    // The public key is read back from the token and then used to verify, so a modulus stored
    // wrongly at generation would show up as a bad signature.
    const Bytes n = Attr(*c.token, hp, CKA_MODULUS), e = Attr(*c.token, hp, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(n.size(), bits / 8);
    // The private object must report the same modulus as its public partner, which ties the two
    // handles to one key pair.
    EXPECT_EQ(Attr(*c.token, hk, CKA_MODULUS), n);
    EXPECT_TRUE(BoolAttr(*c.token, hp, CKA_TRUSTED));
    EXPECT_TRUE(BoolAttr(*c.token, hk, CKA_LOCAL));
    const Bytes msg = S("firma con chiave generata");
    Bytes sig;
    ASSERT_EQ(SignWith(*c.token, hk, CKM_SHA1_RSA_PKCS, msg, sig), CKR_OK);
    EXPECT_TRUE(fstest::VerifyBlock(n, e, DigestInfo(msg, false), sig));
    // A trusted public key does not change.
    Tmpl label;
    label.B(CKA_LABEL, S("altro"));
    EXPECT_EQ(c.token->SetAttributeValue(hp, label.data(), label.size()), CKR_ATTRIBUTE_READ_ONLY);
  }
  EXPECT_EQ(c.Check(), "OK");
  // Without CKA_ID on either side.
  Tmpl pub, priv;
  pub.B(CKA_LABEL, S("x"));
  priv.B(CKA_ID, S("1"));
  CK_OBJECT_HANDLE hp = 0, hk = 0;
  // Only the private template has a CKA_ID at this point. The next step adds the missing one to
  // the same public template, together with a modulus length of 1536, so the error changes from an
  // incomplete template to an invalid value.
  EXPECT_EQ(GeneratePair(c, pub, priv, &hp, &hk), CKR_TEMPLATE_INCOMPLETE);
  pub.B(CKA_ID, S("1")).U(CKA_MODULUS_BITS, 1536);
  EXPECT_EQ(GeneratePair(c, pub, priv, &hp, &hk), CKR_ATTRIBUTE_VALUE_INVALID);
}

// Encrypts with OpenSSL as a reference for the card's result. An empty iv stands for ECB. No
// return value is checked, so a failing step would show as a difference in the comparison by the
// caller.
Bytes EvpDes(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), nullptr);
  // Turns off OpenSSL's own padding, which would add 8 bytes to whole blocks. The caller must
  // therefore pass a multiple of 8 bytes, with the card's padding already in place for CBC. It has
  // to follow the init call, which sets up the context.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<std::size_t>(n + m));
  EVP_CIPHER_free(c);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Fs2fffWrite, DesKeysEncipherAsOpensslDoes) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  Bytes key(24);
  // Gives three different 8-byte parts, starting with 00, 08 and 10 in hex, so a token that mixed
  // up or repeated the parts of the DES3 key would not match OpenSSL. The last byte is 0x11 * 7 +
  // 23 = 142, so nothing overflows.
  for (std::size_t i = 0; i < 24; ++i) key[i] = static_cast<unsigned char>(0x11 * (i % 8) + i);
  Tmpl t;
  t.U(CKA_CLASS, CKO_SECRET_KEY)
      .U(CKA_KEY_TYPE, CKK_DES3)
      .B(CKA_VALUE, key)
      .Bool(CKA_ENCRYPT, true)
      .Bool(CKA_DECRYPT, true);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(c, t, &h), CKR_OK);
  CK_RV rv = CKR_OK;
  // Reads the value just for its return code. The template says nothing about CKA_SENSITIVE, so
  // this also checks that an imported key is protected by default.
  Attr(*c.token, h, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
  // The text is 16 bytes, two whole DES blocks, which makes the difference between the mechanisms
  // visible: ECB returns 16 bytes, and CBC returns 24 because it adds a block of padding.
  const Bytes data = S("0123456789ABCDEF"), iv = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char out[64];

  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
  CK_ULONG n = sizeof out;
  ASSERT_EQ(c.token->Encrypt(&ecb, h, const_cast<unsigned char*>(data.data()), 16, out, &n),
            CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), EvpDes("DES-EDE3-ECB", key, {}, data));
  Bytes cipher(out, out + n);
  n = sizeof out;
  ASSERT_EQ(c.token->Decrypt(&ecb, h, cipher.data(), cipher.size(), out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), data);

  CK_MECHANISM cbc = {CKM_DES3_CBC, const_cast<unsigned char*>(iv.data()), 8};
  // A buffer too small is answered with the length needed, as a size query is.
  n = 16 + 7;
  EXPECT_EQ(c.token->Encrypt(&cbc, h, const_cast<unsigned char*>(data.data()), 16, out, &n),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 24u);
  n = 0;
  // The size query must give the same 24 as the failed call with 23 bytes of room, with CKR_OK in
  // place of an error.
  EXPECT_EQ(c.token->Encrypt(&cbc, h, const_cast<unsigned char*>(data.data()), 16, nullptr, &n),
            CKR_OK);
  EXPECT_EQ(n, 24u);
  // ECB adds no padding, so the length needed is the 16 bytes of the data and 15 is one too few.
  n = 15;
  EXPECT_EQ(c.token->Decrypt(&ecb, h, cipher.data(), cipher.size(), out, &n),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  n = sizeof out;
  ASSERT_EQ(c.token->Encrypt(&cbc, h, const_cast<unsigned char*>(data.data()), 16, out, &n),
            CKR_OK);
  Bytes padded = data;
  // Whole blocks still get a full block of padding, 80 followed by seven zeros. Decryption below
  // must take it off again and return the original 16 bytes.
  padded.insert(padded.end(), {0x80, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(out, out + n), EvpDes("DES-EDE3-CBC", key, iv, padded));
  cipher.assign(out, out + n);
  n = sizeof out;
  ASSERT_EQ(c.token->Decrypt(&cbc, h, cipher.data(), cipher.size(), out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), data);

  // Lengths and parameters.
  n = sizeof out;
  // Twelve bytes are refused even for CBC: the token adds its padding to whole blocks but does not
  // fill up a partial one. Empty input is refused in the same way by the next call.
  EXPECT_EQ(c.token->Encrypt(&cbc, h, const_cast<unsigned char*>(data.data()), 12, out, &n),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(c.token->Encrypt(&cbc, h, const_cast<unsigned char*>(data.data()), 0, out, &n),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(c.token->Decrypt(&cbc, h, cipher.data(), 12, out, &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
  // ECB has no initial vector, so a mechanism that brings a 16-byte parameter must be refused for
  // that parameter.
  unsigned char long16[16] = {};
  CK_MECHANISM badEcb = {CKM_DES_ECB, long16, 16};
  EXPECT_EQ(c.token->Encrypt(&badEcb, h, const_cast<unsigned char*>(data.data()), 16, out, &n),
            CKR_MECHANISM_PARAM_INVALID);

  // Generated keys: DES3 encrypts and decrypts, its value never leaves.
  for (CK_MECHANISM_TYPE gen : {CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN}) {
    SCOPED_TRACE(gen);
    CK_MECHANISM g = {gen, nullptr, 0};
    Tmpl only;
    only.B(CKA_LABEL, S("generata"));
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(c.token->GenerateKey(&g, only.data(), only.size(), &k), CKR_OK);
    EXPECT_TRUE(BoolAttr(*c.token, k, CKA_ENCRYPT));
    EXPECT_TRUE(BoolAttr(*c.token, k, CKA_DECRYPT));
    Attr(*c.token, k, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    n = sizeof out;
    ASSERT_EQ(c.token->Encrypt(&cbc, k, const_cast<unsigned char*>(data.data()), 16, out, &n),
              CKR_OK);
    cipher.assign(out, out + n);
    n = sizeof out;
    ASSERT_EQ(c.token->Decrypt(&cbc, k, cipher.data(), cipher.size(), out, &n), CKR_OK);
    EXPECT_EQ(Bytes(out, out + n), data);
  }
  // An extractable key is only a file: the card cannot use it.
  Tmpl ex;
  ex.U(CKA_CLASS, CKO_SECRET_KEY)
      .U(CKA_KEY_TYPE, CKK_DES3)
      .B(CKA_VALUE, key)
      .Bool(CKA_EXTRACTABLE, true)
      .Bool(CKA_ENCRYPT, true);
  ASSERT_EQ(Create(c, ex, &h), CKR_OK);
  n = sizeof out;
  EXPECT_EQ(c.token->Encrypt(&ecb, h, const_cast<unsigned char*>(data.data()), 16, out, &n),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(c.Check(), "OK");
}

// ---- attributes ----------------------------------------------------------------------------

TEST(Fs2fffWrite, AttributeRulesByObjectType) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  const fstest::RsaNumbers k1 = fstest::LoadRsa(cnstest::TestPki::Get().cnsKey);
  CK_OBJECT_HANDLE pub = 0, priv = 0, sec = 0, data = 0, cert = 0;
  Tmpl tp, tk, ts, td, tc;
  tp.U(CKA_CLASS, CKO_PUBLIC_KEY).B(CKA_MODULUS, k1.n).B(CKA_PUBLIC_EXPONENT, k1.e);
  tk = PrivTemplate(k1, "k", false);
  // Created readable and extractable on purpose, so that the table below can make both one-way
  // changes: to sensitive, and to no longer extractable.
  ts.U(CKA_CLASS, CKO_SECRET_KEY)
      .U(CKA_KEY_TYPE, CKK_DES3)
      .B(CKA_VALUE, Bytes(24, 0x3D))
      .Bool(CKA_SENSITIVE, false)
      .Bool(CKA_EXTRACTABLE, true);
  td.U(CKA_CLASS, CKO_DATA).B(CKA_VALUE, S("v"));
  tc.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, CertDer(cnstest::TestPki::Get().ds1024Cert));
  ASSERT_EQ(Create(c, tp, &pub), CKR_OK);
  ASSERT_EQ(Create(c, tk, &priv), CKR_OK);
  ASSERT_EQ(Create(c, ts, &sec), CKR_OK);
  ASSERT_EQ(Create(c, td, &data), CKR_OK);
  ASSERT_EQ(Create(c, tc, &cert), CKR_OK);
  const Bytes t1 = {1}, f1 = {0}, four = {1, 0, 0, 0}, date = S("20261213");
  // One attribute change and its expected answer. The handle is held by pointer to the variables
  // filled in above. The rows build on one another, as a row that succeeds leaves its change in
  // place for the rows after it.
  struct Case {
    CK_OBJECT_HANDLE* h;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    CK_RV rv;
  } cases[] = {
      {&data, CKA_CLASS, {0, 0, 0, 0, 0, 0, 0, 0}, CKR_ATTRIBUTE_READ_ONLY},
      {&data, CKA_PRIVATE, t1, CKR_ATTRIBUTE_READ_ONLY},
      {&data, CKA_LABEL, S("nuova"), CKR_OK},
      {&data, CKA_OBJECT_ID, Bytes{6, 1, 1}, CKR_OK},
      {&data, CKA_SUBJECT, S("s"), CKR_ATTRIBUTE_TYPE_INVALID},
      {&cert, CKA_CERTIFICATE_TYPE, Bytes(8, 0), CKR_ATTRIBUTE_READ_ONLY},
      {&cert, CKA_ISSUER, S("i"), CKR_OK},
      {&cert, CKA_TRUSTED, t1, CKR_ATTRIBUTE_READ_ONLY},
      {&cert, CKA_APPLICATION, S("a"), CKR_ATTRIBUTE_TYPE_INVALID},
      {&pub, CKA_ENCRYPT, f1, CKR_OK},
      {&pub, CKA_SIGN, t1, CKR_ATTRIBUTE_TYPE_INVALID},
      {&pub, CKA_MODULUS, k1.n, CKR_ATTRIBUTE_READ_ONLY},
      {&pub, CKA_MODULUS_BITS, Bytes(8, 0), CKR_ATTRIBUTE_READ_ONLY},
      {&pub, CKA_START_DATE, date, CKR_OK},
      {&priv, CKA_SIGN, four, CKR_ATTRIBUTE_VALUE_INVALID},
      {&priv, CKA_SIGN, f1, CKR_OK},
      {&priv, CKA_SENSITIVE, t1, CKR_ATTRIBUTE_READ_ONLY},
      {&priv, CKA_MODULUS, k1.n, CKR_ATTRIBUTE_READ_ONLY},
      {&priv, CKA_END_DATE, S("2026"), CKR_ATTRIBUTE_VALUE_INVALID},
      {&priv, CKA_ID, S("nuovo id"), CKR_OK},
      {&sec, CKA_VALUE, Bytes(24, 1), CKR_ATTRIBUTE_READ_ONLY},
      {&sec, CKA_KEY_TYPE, Bytes(8, 0), CKR_ATTRIBUTE_READ_ONLY},
      {&sec, CKA_EXTRACTABLE, f1, CKR_OK},
      {&sec, CKA_EXTRACTABLE, t1, CKR_ATTRIBUTE_VALUE_INVALID},
      {&sec, CKA_SENSITIVE, t1, CKR_OK},
      {&sec, CKA_SENSITIVE, f1, CKR_ATTRIBUTE_VALUE_INVALID},
      {&sec, CKA_SENSITIVE, Bytes{1, 1}, CKR_ATTRIBUTE_VALUE_INVALID},
      {&sec, CKA_SUBJECT, S("s"), CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.type << " on " << *k.h);
    Tmpl t;
    t.B(k.type, k.value);
    EXPECT_EQ(c.token->SetAttributeValue(*k.h, t.data(), t.size()), k.rv);
    // The two flags left out here are checked further down in the main file of the secret key,
    // directly on the card.
    if (k.rv == CKR_OK && k.type != CKA_SENSITIVE && k.type != CKA_EXTRACTABLE) {
      EXPECT_EQ(Attr(*c.token, *k.h, k.type), k.value);
    }
  }
  // What the main files hold.
  auto mainFile = [&](CK_OBJECT_HANDLE h) {
    char path[32];
    std::snprintf(path, sizeof path, "3F00/2FFF/%04lX", c.token->Handle2Fid(h));
    return c.Control(std::string("file ") + path);
  };
  const std::string secMain = mainFile(sec);
  ASSERT_EQ(secMain.substr(0, 3), "OK ");
  // The flags are the first two bytes of the file, low byte first: the digits 3-4 are the low byte
  // and 5-6 the high byte. A file that begins 0020 therefore gives 0x2000, which is bit 13.
  const unsigned flags = std::stoul(secMain.substr(5, 2), nullptr, 16) << 8 |
                         std::stoul(secMain.substr(3, 2), nullptr, 16);
  EXPECT_TRUE(flags & 1u << 13);                                 // sensitive
  EXPECT_FALSE(flags & 1u << 10);                                // no longer extractable
  // Three characters of answer text and four digits for two bytes make offset 7; the 16 digits
  // from there are the eight characters of the date.
  EXPECT_EQ(mainFile(pub).substr(7, 16), cardsim::toHex(date));  // start date, bytes 2-9
  EXPECT_FALSE(BoolAttr(*c.token, pub, CKA_ENCRYPT));
  // A template with a refused entry changes nothing.
  Tmpl mixed;
  // The acceptable label comes before the refused class, so a token that wrote entry by entry
  // would already have changed the label. It must still be the one set by the table above.
  mixed.B(CKA_LABEL, S("mai")).U(CKA_CLASS, CKO_DATA);
  EXPECT_EQ(c.token->SetAttributeValue(data, mixed.data(), mixed.size()), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Attr(*c.token, data, CKA_LABEL), S("nuova"));
  // The label and the encrypt flag, each from its own entry.
  Tmpl both;
  // The table above set the encrypt flag to false, so a true value afterwards proves that this
  // call wrote it.
  both.B(CKA_LABEL, S("entrambi")).Bool(CKA_ENCRYPT, true);
  EXPECT_EQ(c.token->SetAttributeValue(pub, both.data(), both.size()), CKR_OK);
  EXPECT_EQ(Attr(*c.token, pub, CKA_LABEL), S("entrambi"));
  EXPECT_TRUE(BoolAttr(*c.token, pub, CKA_ENCRYPT));
  // A non-modifiable object.
  Tmpl fixed;
  fixed.U(CKA_CLASS, CKO_DATA).B(CKA_VALUE, S("v")).Bool(CKA_MODIFIABLE, false);
  CK_OBJECT_HANDLE f = 0;
  ASSERT_EQ(Create(c, fixed, &f), CKR_OK);
  Tmpl label;
  label.B(CKA_LABEL, S("x"));
  EXPECT_EQ(c.token->SetAttributeValue(f, label.data(), label.size()), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(c.Check(), "OK");
}

// ---- destruction ---------------------------------------------------------------------------

TEST(Fs2fffWrite, DestroyFreesEntriesAndKillsKeys) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  auto keys = [&] { return c.Control("keys"); };
  // The profile's objects: every kind once.
  std::vector<CK_OBJECT_HANDLE> all = fstest::FindAll(*c.token);
  ASSERT_GE(all.size(), 8u);
  // A private key without the user: refused, nothing changed.
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
  // The attribute points at privClass, so that variable must stay alive for as long as q is used.
  std::vector<CK_ATTRIBUTE> q = {{CKA_CLASS, &privClass, sizeof privClass}};
  const auto privs = fstest::FindAll(*c.token, q);
  ASSERT_EQ(privs.size(), 2u);
  ASSERT_EQ(c.token->Logout(), CKR_OK);
  const std::size_t mark = c.Mark();
  EXPECT_EQ(c.token->DestroyObject(privs[0]), CKR_TOKEN_WRITE_PROTECTED);
  // None of DELETE FILE (E4), UPDATE BINARY (D6) and INS 24, the command that overwrites a key,
  // may have been sent. Adding the three counts works because none can be negative.
  EXPECT_EQ(c.Count(mark, 0xE4) + c.Count(mark, 0xD6) + c.Count(mark, 0x24), 0u);
  ASSERT_EQ(c.Login(), CKR_OK);
  for (CK_OBJECT_HANDLE h : all) {
    SCOPED_TRACE(testing::Message() << std::hex << c.token->Handle2Fid(h));
    ASSERT_EQ(c.token->DestroyObject(h), CKR_OK);
    EXPECT_EQ(c.Check(), "OK");
    // Destroying the same handle a second time must be reported as an invalid handle, not as a
    // success or a card error.
    EXPECT_EQ(c.token->DestroyObject(h), CKR_OBJECT_HANDLE_INVALID);
  }
  EXPECT_TRUE(fstest::FindAll(*c.token).empty());
  const std::string k = keys();
  // The key objects stay on the card after their files are gone, so destruction has to replace
  // their contents. The listing gives the DF, the key's number and its state.
  EXPECT_NE(k.find("2FFF:21:overwritten"), std::string::npos) << k;
  EXPECT_NE(k.find("2FFF:41:overwritten"), std::string::npos) << k;
  EXPECT_NE(k.find("2FFF:31:overwritten"), std::string::npos) << k;
  const std::string d = c.Control("file 3F00/2FFF/0000");
  // Offset 7 skips the answer text and the bytes 0 and 1; 20 digits are ten bytes.
  EXPECT_EQ(d.substr(3 + 4, 20), std::string(20, '0'));  // bytes 2..11: all tables free
}

// ---- card failures ----------------------------------------------------------------------

// A card that refuses or spoils one step of a change: the call reports it,
// the store is as before, and no key material stays in a key object the
// tables call free.
TEST(Fs2fffWrite, CardFailuresChangeNothingAndAreReported) {
  const cnstest::TestPki& pki = cnstest::TestPki::Get();
  const fstest::RsaNumbers k1 = fstest::LoadRsa(pki.cnsKey), k2 = fstest::LoadRsa(pki.ds2048Key);
  using Op = std::function<CK_RV(FsCard&)>;
  using Tamper = decltype(fstest::TearTransport::tamper);
  // These factories return an operation to be run later on a fresh card. The key numbers are
  // captured by reference, so they must live as long as the case table, which k1 and k2 of this
  // test do; crt is copied.
  auto import = [](const fstest::RsaNumbers& k, bool crt) -> Op {
    return [&k, crt](FsCard& c) {
      Tmpl t = PrivTemplate(k, "imp", crt);
      CK_OBJECT_HANDLE h;
      return Create(c, t, &h);
    };
  };
  auto generate = [](CK_ULONG bits) -> Op {
    return [bits](FsCard& c) {
      Tmpl pub, priv;
      pub.B(CKA_ID, S("G")).U(CKA_MODULUS_BITS, bits);
      priv.B(CKA_ID, S("G"));
      CK_OBJECT_HANDLE hp = 0, hk = 0;
      return GeneratePair(c, pub, priv, &hp, &hk);
    };
  };
  const Op data = [](FsCard& c) {
    Tmpl t;
    t.U(CKA_CLASS, CKO_DATA).B(CKA_VALUE, S("v")).B(CKA_LABEL, S("dato"));
    CK_OBJECT_HANDLE h;
    return Create(c, t, &h);
  };
  const Op destroyKey = [](FsCard& c) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    const auto privs = fstest::FindAll(*c.token, {{CKA_CLASS, &cls, sizeof cls}});
    // With no key to destroy, the operation returns a code that its case does not expect, so the
    // case fails and cannot pass without having tried anything.
    return privs.empty() ? CKR_GENERAL_ERROR : c.token->DestroyObject(privs[0]);
  };
  // The read-back of a generated public key: the 1024-bit modulus record
  // (the first record of the value file) or the first bytes of the 2048-bit
  // modulus (READ BINARY at 0 after the SELECT of a public-key value file).
  auto spoilRecord = [](std::function<void(unsigned char*, DWORD*)> f) -> Tamper {
    // Lets commands pass untouched until a READ RECORD (B2) of record 1 gets an answer of at least
    // 134 bytes. Returning true says that the answer was changed, and the check after the
    // operation expects the hook to be gone by then.
    return [f](const unsigned char* cmd, DWORD len, unsigned char* reply, DWORD* replyLen) {
      if (len < 5 || cmd[1] != 0xB2 || cmd[2] != 0x01 || cmd[4] != 0xFF || *replyLen < 134)
        return false;
      f(reply, replyLen);
      return true;
    };
  };
  // Remembers between commands whether the file selected last is a public-key value file. It sits
  // behind a shared pointer because the hook is copied into the case table, and the copies must
  // see the same state.
  auto valueFileRead = std::make_shared<bool>(false);
  const Tamper spoilWideModulus = [valueFileRead](const unsigned char* cmd, DWORD len,
                                                  unsigned char* reply, DWORD*) {
    if (len >= 7 && cmd[1] == 0xA4 && cmd[4] == 2) {
      // Tests the top bit and the low byte of the identifier and ignores the rest: 8008 and 8108
      // match, 0008 and 8009 do not. Selecting another file by identifier clears the mark, so a
      // read from that file is left alone.
      const unsigned fid = cmd[5] << 8 | cmd[6];
      *valueFileRead = (fid & 0x80FF) == 0x8008;
      return false;
    }
    if (!*valueFileRead || len < 5 || cmd[1] != 0xB0 || cmd[2] != 0 || cmd[3] != 0) return false;
    // Clears the top bit of the first modulus byte. The number keeps its 256 bytes but no longer
    // has 2048 bits, so a check of the byte count alone would miss it.
    reply[0] &= 0x7F;
    return true;
  };
  // One way for the card to fail: either fault, a command prefix and the status word the simulator
  // answers it with, or tamper, a change to a reply. The prefix 00D600020A is an UPDATE BINARY of
  // 10 bytes at offset 2, which covers the table bytes 2 to 11, so the key is already on the card
  // when the tables fail.
  struct Case {
    const char* what;
    std::string fault;
    Tamper tamper;
    Op op;
    CK_RV rv;
    const char* keyAfter;  // in the card's key listing afterwards
  } cases[] = {
      {"1024 import, tables not written", "fail-match 00D600020A 6581", nullptr, import(k1, false),
       CKR_DEVICE_ERROR, "2FFF:22:overwritten"},
      {"2048 import, tables not written", "fail-match 00D600020A 6581", nullptr, import(k2, true),
       CKR_DEVICE_ERROR, "2FFF:42:overwritten"},
      {"CREATE FILE answers 67 00", "fail-match 00E0 6700", nullptr, data, CKR_DEVICE_ERROR,
       nullptr},
      {"card memory full", "fail-match 00E0 6A84", nullptr, data, CKR_DEVICE_MEMORY, nullptr},
      {"destroy, key overwrite refused", "fail-match 902414 6581", nullptr, destroyKey,
       CKR_DEVICE_ERROR, "2FFF:21:rsa1024"},
      {"1024 generation, modulus record of another tag", "",
       spoilRecord([](unsigned char* r, DWORD*) { r[0] = 0x12; }), generate(1024), CKR_DEVICE_ERROR,
       "2FFF:22:overwritten"},
      {"1024 generation, record length byte beyond the record", "",
       spoilRecord([](unsigned char* r, DWORD*) { ++r[1]; }), generate(1024), CKR_DEVICE_ERROR,
       "2FFF:22:overwritten"},
      {"1024 generation, modulus of 127 bytes", "", spoilRecord([](unsigned char* r, DWORD* n) {
         // Cuts one byte out of the modulus and keeps the record consistent, so only the modulus
         // length is wrong. A 134-byte reply becomes 133: two status bytes and 131 of record.
         // After the first two bytes 129 remain (0x81), and after the next one 128 (0x80).
         r[1] = 0x81, r[2] = 0x80;
         std::memmove(r + 4, r + 5, *n - 5);
         --*n;
       }),
       generate(1024), CKR_DEVICE_ERROR, "2FFF:22:overwritten"},
      {"2048 generation, modulus without its top bit", "", spoilWideModulus, generate(2048),
       CKR_DEVICE_ERROR, "2FFF:42:overwritten"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new card for each case, so a fault or a half-finished change cannot influence the next
    // one.
    FsCard c = MakeCard();
    ASSERT_EQ(c.Login(), CKR_OK);
    const std::vector<std::string> before = fstest::Listing(*c.token);
    if (!k.fault.empty()) {
      // Checks that the simulator accepted the fault, since a mistyped one would let the operation
      // succeed for the wrong reason.
      ASSERT_EQ(c.Control(k.fault), "OK");
    }
    c.transport->tamper = k.tamper;
    EXPECT_EQ(k.op(c), k.rv);
    // The fault was met.
    EXPECT_EQ(c.transport->tamper, nullptr);
    // A fault that is still listed was never triggered, which would mean the operation does not
    // send the expected command.
    EXPECT_EQ(c.Control("status").find("fail-match"), std::string::npos);
    // Removes what is left before the listing and the consistency check, which talk to the card
    // themselves.
    c.Control("clear-faults");
    EXPECT_EQ(fstest::Listing(*c.token), before);
    EXPECT_EQ(c.Check(), "OK");
    if (k.keyAfter) {
      // For creations the number is that of the new key, whose contents must be gone; for the
      // refused overwrite it is the old key, which must still be intact.
      EXPECT_NE(c.Control("keys").find(k.keyAfter), std::string::npos) << c.Control("keys");
    }
  }
}

// A P11-DF key whose card has lost the security status signs after one
// VERIFY of the user PIN, never of the signature-DF PIN.
TEST(Fs2fffWrite, SignRetryVerifiesTheUserPin) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  const CK_ULONG bits = 1024;
  const auto privs = fstest::FindAll(*c.token, {{CKA_CLASS, &cls, sizeof cls}});
  CK_OBJECT_HANDLE key = 0;
  for (CK_OBJECT_HANDLE h : privs)
    if (Attr(*c.token, h, CKA_MODULUS).size() == bits / 8) key = h;
  ASSERT_NE(key, 0u);
  // Read before the fault is set, so that the commands counted after the mark belong to the
  // signature alone.
  const Bytes n = Attr(*c.token, key, CKA_MODULUS), e = Attr(*c.token, key, CKA_PUBLIC_EXPONENT);
  // Refuses the raw RSA operation (PSO, P1-P2 80 86) with 6982, security status not satisfied, as
  // a card does that has lost its login.
  ASSERT_EQ(c.Control("fail-match 002A8086 6982"), "OK");
  const std::size_t mark = c.Mark();
  const Bytes msg = S("firma dopo 69 82");
  Bytes sig;
  ASSERT_EQ(SignWith(*c.token, key, CKM_SHA1_RSA_PKCS, msg, sig), CKR_OK);
  EXPECT_TRUE(fstest::VerifyBlock(n, e, DigestInfo(msg, false), sig));
  // The PIN presented once (a VERIFY without data only reads the tries).
  std::vector<unsigned> verified;
  // Collects the key reference of VERIFY commands longer than the 5-byte header, which are those
  // that carry a PIN. The mask drops the top bit, so 90 and 10 both count as 10, and the
  // comparison below demands exactly one such entry.
  for (std::size_t i = mark; i < c.transport->commands.size(); ++i)
    if (c.transport->commands[i].size() > 5 && c.transport->commands[i][1] == 0x20)
      verified.push_back(c.transport->commands[i][3] & 0x7Fu);
  EXPECT_EQ(verified, std::vector<unsigned>{0x10});
  EXPECT_EQ(c.Count(mark, 0x2A), 2u);  // the refused PSO and its repeat
}

// A card answer that is no signature of the block by the key is refused and
// nothing is handed back, on each road a key signs by: the 1024-bit and the
// 2048-bit key of the store (raw RSA over our padding) and a key of the
// signature DF (the card pads): all FF, one bit flipped, a value of the
// modulus' length that another key made.
TEST(Fs2fffWrite, ASignatureThatDoesNotVerifyIsRefused) {
  using Spoil = std::function<void(unsigned char* data, DWORD len)>;
  // The three changes keep the reply length. All FF is a number above any modulus of that size,
  // while the flipped bit and the value 2 can lie below it, so a range check would not be enough:
  // the token has to test the signature with the public key.
  const std::vector<std::pair<const char*, Spoil>> spoils = {
      {"all FF", [](unsigned char* d, DWORD n) { std::fill(d, d + n, 0xFF); }},
      {"one bit flipped", [](unsigned char* d, DWORD n) { d[n / 2] ^= 0x01; }},
      {"a low value", [](unsigned char* d, DWORD n) {
         std::fill(d, d + n, 0x00);
         d[n - 1] = 0x02;
       }},
  };
  const CK_ATTRIBUTE_TYPE kSecondFolder = 0x88000001UL;
  // The kind of key to sign with. When signatureDf is set, the card gets that DF and a key pair is
  // generated there; otherwise the key is found among the profile's by its modulus length.
  struct Road {
    const char* what;
    bool signatureDf;
    CK_ULONG bits;
  };
  const Road roads[] = {{"1024-bit store key", false, 1024},
                        {"2048-bit store key", false, 2048},
                        {"signature DF key", true, 1024}};
  for (const Road& road : roads) {
    for (const auto& named : spoils) {
      const Spoil& spoil = named.second;
      SCOPED_TRACE(std::string(road.what) + ", " + named.first);
      cardsim::Fs2fffCardLayout l = fstest::Layout();
      l.signatureDf = road.signatureDf;
      FsCard c = MakeCard(l);
      ASSERT_EQ(c.Login(), CKR_OK);
      CK_OBJECT_HANDLE key = 0;
      if (road.signatureDf) {
        Tmpl pub, priv;
        // The extra attribute, set in both templates, sends the pair to the signature DF instead
        // of the store.
        pub.B(CKA_ID, S("50")).U(CKA_MODULUS_BITS, road.bits).Bool(kSecondFolder, true);
        priv.B(CKA_ID, S("50")).Bool(kSecondFolder, true);
        CK_OBJECT_HANDLE hp = 0;
        ASSERT_EQ(GeneratePair(c, pub, priv, &hp, &key), CKR_OK);
      } else {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        for (CK_OBJECT_HANDLE h : fstest::FindAll(*c.token, {{CKA_CLASS, &cls, sizeof cls}}))
          if (Attr(*c.token, h, CKA_MODULUS).size() == road.bits / 8) key = h;
      }
      ASSERT_NE(key, 0u);
      const Bytes msg = S("firma alterata dalla carta");
      // Changes the first long answer to a PSO command. An answer under 66 bytes, that is 64 of
      // data and 2 of status, is let through as it cannot be a signature of these keys. The
      // references it captures are valid within this round of the loop.
      c.transport->tamper = [&](const unsigned char* cmd, DWORD len, unsigned char* reply,
                                DWORD* replyLen) {
        if (len < 2 || cmd[1] != 0x2A || *replyLen < 66) return false;
        // Leaves out the last two bytes, the status word, so the card still claims success and the
        // token can notice the change only in the data.
        spoil(reply, *replyLen - 2);
        return true;
      };
      CK_MECHANISM mech = {CKM_SHA1_RSA_PKCS, nullptr, 0};
      // Calls Sign directly because SignWith empties its buffer on failure, which would hide bytes
      // written by a failing call.
      Bytes out(256, 0);
      CK_ULONG n = out.size();
      EXPECT_EQ(c.token->Sign(&mech, key, const_cast<unsigned char*>(msg.data()), msg.size(),
                              out.data(), &n),
                CKR_DEVICE_ERROR);
      EXPECT_EQ(out, Bytes(256, 0)) << "nothing handed back";
      EXPECT_EQ(c.transport->tamper, nullptr) << "the answer was spoilt";
      // The same card signs well without the change.
      c.transport->tamper = nullptr;
      Bytes sig;
      // Shows that the refusal came from the changed answer and that the failed attempt left key
      // and token usable.
      ASSERT_EQ(SignWith(*c.token, key, CKM_SHA1_RSA_PKCS, msg, sig), CKR_OK);
      EXPECT_TRUE(fstest::VerifyBlock(Attr(*c.token, key, CKA_MODULUS),
                                      Attr(*c.token, key, CKA_PUBLIC_EXPONENT),
                                      DigestInfo(msg, false), sig));
    }
  }
}

// A private key is used only as its CKA_SIGN and CKA_DECRYPT allow: set to
// false, the key's signature and decipherment are refused at their start,
// and allowed again once set back.
TEST(Fs2fffWrite, AKeyIsUsedOnlyAsItsAttributesAllow) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  const auto privs = fstest::FindAll(*c.token, {{CKA_CLASS, &cls, sizeof cls}});
  ASSERT_FALSE(privs.empty());
  // Links the attribute that gives the right, the mechanism, and the operation flag under which
  // the token is asked.
  struct Use {
    CK_ATTRIBUTE_TYPE attribute;
    CK_MECHANISM_TYPE mechanism;
    CK_FLAGS usage;
  };
  const Use uses[] = {{CKA_SIGN, CKM_SHA1_RSA_PKCS, CKF_SIGN},
                      {CKA_SIGN, CKM_RSA_PKCS, CKF_SIGN},
                      {CKA_DECRYPT, CKM_RSA_PKCS, CKF_DECRYPT}};
  for (CK_OBJECT_HANDLE key : privs) {
    for (const Use& u : uses) {
      SCOPED_TRACE(testing::Message() << "key " << key << " attribute 0x" << std::hex
                                      << u.attribute << " mechanism 0x" << u.mechanism);
      MECHANISM request{u.mechanism, 0, 0, u.usage};
      ASSERT_TRUE(BoolAttr(*c.token, key, u.attribute));
      ASSERT_EQ(c.token->CheckKeyCapability(key, &request), CKR_OK);
      // The order false, then true leaves the right in place again. CKA_SIGN is tested with two
      // mechanisms, and the second round begins by asserting that the right is there.
      for (const bool allowed : {false, true}) {
        Tmpl t;
        t.Bool(u.attribute, allowed);
        ASSERT_EQ(c.token->SetAttributeValue(key, t.data(), t.size()), CKR_OK);
        EXPECT_EQ(c.token->CheckKeyCapability(key, &request),
                  allowed ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
      }
    }
  }
}

// Another client (a second token on the same card) changes the tables
// between two creations: the indexes come from the card, not from the
// first token's copy, and nothing is overwritten.
TEST(Fs2fffWrite, IndexesComeFromTheCardNotFromTheCachedTables) {
  FsCard c = MakeCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  // Takes the token as an argument, because the test creates objects through two tokens on one
  // card.
  auto data = [](CSCCardOSM4& t, const char* label) {
    Tmpl d;
    d.U(CKA_CLASS, CKO_DATA).B(CKA_VALUE, S(label)).B(CKA_LABEL, S(label));
    CK_OBJECT_HANDLE h = 0;
    return t.CreateObject(d.data(), d.size(), &h);
  };
  ASSERT_EQ(data(*c.token, "uno"), CKR_OK);
  // Keeps the first token alive with its now ageing copy of the tables; Bind would otherwise
  // replace it. When it creates its second object it does not know of the one made by the other
  // client.
  std::unique_ptr<CSCCardOSM4> first = std::move(c.token);
  c.Bind();  // the other client
  ASSERT_EQ(c.Login(), CKR_OK);
  ASSERT_EQ(data(*c.token, "due"), CKR_OK);
  ASSERT_EQ(data(*first, "tre"), CKR_OK);
  c.Bind();  // what the card holds, seen afresh
  ASSERT_EQ(c.Login(), CKR_OK);
  std::size_t found = 0;
  for (const std::string& o : fstest::Listing(*c.token))
    for (const char* l : {"/uno/", "/due/", "/tre/"}) found += o.find(l) != std::string::npos;
  EXPECT_EQ(found, 3u) << testing::PrintToString(fstest::Listing(*c.token));
  EXPECT_EQ(c.Check(), "OK");
}

// ---- power cuts --------------------------------------------------------------------------------

// Runs op on a fresh card with a power cut after the n-th write, for every
// n until op runs through; after each cut the card must be consistent and
// show the objects as before or as after, and a new object must fit in.
void SweepPowerCuts(const char* what, const std::function<CK_RV(FsCard&)>& op,
                    const cardsim::Fs2fffCardLayout& layout = fstest::Layout()) {
  SCOPED_TRACE(what);
  std::vector<std::string> before, after;
  {
    FsCard c = MakeCard(layout);
    ASSERT_EQ(c.Login(), CKR_OK);
    // The listings from this uncut run are the reference for the runs below, so a fresh card and
    // the listing of the operation's result must come out the same each time, for generated keys
    // too.
    before = fstest::Listing(*c.token);
    ASSERT_EQ(op(c), CKR_OK);
    after = fstest::Listing(*c.token);
    // If the two were equal, the check after a cut would accept anything and prove nothing.
    ASSERT_NE(before, after);
  }
  // Moves the cut one write further in each round. An operation of five writes is cut in rounds 1
  // to 5 and runs through in round 6, which ends the loop.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    FsCard c = MakeCard(layout);
    ASSERT_EQ(c.Login(), CKR_OK);
    ASSERT_EQ(c.Control("power-cut-after-write " + std::to_string(n)), "OK");
    const CK_RV rv = op(c);
    // The card is still powered, so the operation made fewer writes than n. It must then have
    // succeeded, and n above 1 shows that at least one cut really happened.
    if (c.transport->present) {
      EXPECT_EQ(rv, CKR_OK);
      EXPECT_GT(n, 1);
      break;
    }
    c.Insert();
    ASSERT_EQ(c.Login(), CKR_OK);
    EXPECT_EQ(c.Check(), "OK");
    const std::vector<std::string> now = fstest::Listing(*c.token);
    EXPECT_TRUE(now == before || now == after);
    // Success is reported only for a change that took place.
    if (rv == CKR_OK) {
      EXPECT_EQ(now, after);
    }
    // A leftover from the cut, such as a file whose table entry is free, must not stand in the way
    // of the next creation or damage the objects already there.
    Tmpl t;
    t.U(CKA_CLASS, CKO_DATA).B(CKA_VALUE, S("dopo")).B(CKA_LABEL, S("dopo il taglio"));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(c, t, &h), CKR_OK);
    std::vector<std::string> expect = now;
    // Builds the expected line by hand: the class CKO_DATA as eight zero bytes in hex, the label,
    // and an empty last part.
    expect.push_back(cardsim::toHex(Bytes{0, 0, 0, 0, 0, 0, 0, 0}) + "/dopo il taglio/");
    std::vector<std::string> got = fstest::Listing(*c.token);
    // The place of the new object in the listing depends on which entry was free, so both lists
    // are sorted before the comparison.
    std::sort(expect.begin(), expect.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expect);
    EXPECT_EQ(c.Check(), "OK");
    // Ends the test if the operation never runs through, which would otherwise loop for ever.
    ASSERT_LT(n, 200);
  }
}

TEST(Fs2fffWrite, PowerCutsNeverLeaveHalfAnObject) {
  const cnstest::TestPki& pki = cnstest::TestPki::Get();
  const Bytes cert = CertDer(pki.ds1024Cert);
  const fstest::RsaNumbers k1 = fstest::LoadRsa(pki.cnsKey), k2 = fstest::LoadRsa(pki.ds2048Key);
  SweepPowerCuts("certificate", [&](FsCard& c) {
    Tmpl t;
    t.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, cert).B(CKA_LABEL, S("taglio")).B(CKA_ID, S("T"));
    CK_OBJECT_HANDLE h;
    return Create(c, t, &h);
  });
  for (const fstest::RsaNumbers* k : {&k1, &k2}) {
    // The address tells which key it is, for the title and for whether the CRT values go in.
    // Capturing the loop variable by reference is sound because the sweep runs the operation
    // before it returns.
    SweepPowerCuts(k == &k1 ? "import 1024" : "import 2048", [&](FsCard& c) {
      Tmpl t = PrivTemplate(*k, "imp", k == &k2);
      CK_OBJECT_HANDLE h;
      return Create(c, t, &h);
    });
  }
  SweepPowerCuts("secret key", [&](FsCard& c) {
    Tmpl t;
    t.U(CKA_CLASS, CKO_SECRET_KEY)
        .U(CKA_KEY_TYPE, CKK_DES3)
        .B(CKA_VALUE, Bytes(24, 0x5B))
        .B(CKA_LABEL, S("des"));
    CK_OBJECT_HANDLE h;
    return Create(c, t, &h);
  });
  for (CK_ULONG bits : {1024ul, 2048ul}) {
    SweepPowerCuts(bits == 1024 ? "generation 1024" : "generation 2048", [&](FsCard& c) {
      Tmpl pub, priv;
      pub.B(CKA_ID, S("G")).U(CKA_MODULUS_BITS, bits).B(CKA_LABEL, S("gen"));
      priv.B(CKA_ID, S("G")).B(CKA_LABEL, S("gen"));
      CK_OBJECT_HANDLE hp = 0, hk = 0;
      return GeneratePair(c, pub, priv, &hp, &hk);
    });
  }
  // Here before is the longer listing, and the cuts fall between the steps that remove the object.
  // The check that a new object fits also covers a key whose removal was interrupted.
  SweepPowerCuts("destroy", [&](FsCard& c) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> q = {{CKA_CLASS, &cls, sizeof cls}};
    const auto privs = fstest::FindAll(*c.token, q);
    return privs.empty() ? CKR_GENERAL_ERROR : c.token->DestroyObject(privs[0]);
  });
}

}  // namespace

namespace {

// A certificate of key for cn, signed by issuer (the key itself when null).
Bytes Issue(EVP_PKEY* key, EVP_PKEY* issuer, const char* cn) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means a version 3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // Points into the certificate and must not be freed. The issuer name below is a separate object
  // that X509_set_issuer_name copies, so that one is.
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  X509_NAME* in = X509_NAME_new();
  X509_NAME_add_entry_by_txt(in, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer ? "CA" : cn), -1, -1, 0);
  X509_set_issuer_name(x, in);
  X509_NAME_free(in);
  // With no issuer the key signs itself and both names are cn; with one, the issuer name is the
  // fixed text CA. That difference is what the tests use as self-signed and CA-issued.
  X509_sign(x, issuer ? issuer : key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free. A negative length means failure and is turned into an empty result.
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// The attribute that asks for the second place of storage: with it a certificate's value goes to
// the second DF, and a key pair to the signature DF. It lies in the vendor-defined range of PKCS
// #11.
const CK_ATTRIBUTE_TYPE kSecond = 0x88000001UL;

// The card with a signature DF and a second DF.
cardsim::Fs2fffCardLayout SignatureDfLayout() {
  cardsim::Fs2fffCardLayout l = fstest::Layout();
  l.signatureDf = true;
  return l;
}
FsCard SignatureDfCard() { return MakeCard(SignatureDfLayout()); }

TEST(Fs2fffWrite, SignatureDfKeysAndSecondDfCertificates) {
  FsCard c = SignatureDfCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  EVP_PKEY* ca = orvo::testing::seededPrivateKey("fs2fff-write-ca", "rsa:1024");
  EVP_PKEY* k1 = orvo::testing::seededPrivateKey("fs2fff-write-k1", "rsa:1024");
  EVP_PKEY* k2 = orvo::testing::seededPrivateKey("fs2fff-write-k2", "rsa:1024");
  const Bytes cert1 = Issue(k1, ca, "uno"), cert2 = Issue(k2, ca, "due"),
              self = Issue(k1, nullptr, "self");
  EVP_PKEY_free(ca);
  EVP_PKEY_free(k1);
  EVP_PKEY_free(k2);
  // Refers to the second DF inside the simulated card, so the tests can look at its files directly
  // and see changes as the token makes them.
  cardsim::File& second = *c.transport->sim.card().mf().child(0x2FFE);

  // Two CA-issued certificates, two files; a self-signed one is refused.
  std::vector<CK_OBJECT_HANDLE> certs;
  for (const Bytes* cert : {&cert1, &cert2}) {
    Tmpl t;
    t.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, *cert).Bool(kSecond, true);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(c, t, &h), CKR_OK);
    EXPECT_EQ(Attr(*c.token, h, CKA_VALUE), *cert);
    certs.push_back(h);
  }
  EXPECT_NE(second.child(0x0023), nullptr);
  EXPECT_NE(second.child(0x0024), nullptr);
  Tmpl selfT;
  selfT.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, self).Bool(kSecond, true);
  CK_OBJECT_HANDLE h = 0;
  // No key of the signature DF belongs to this certificate, so it is refused; the test after this
  // one shows a self-signed certificate that is accepted because its key is there.
  EXPECT_EQ(Create(c, selfT, &h), CKR_FUNCTION_FAILED);
  Tmpl junk;
  junk.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, S("no certificate")).Bool(kSecond, true);
  EXPECT_EQ(Create(c, junk, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(c.Check(), "OK");

  // A key pair in the signature DF signs with COMPUTE DIGITAL SIGNATURE.
  Tmpl pub, priv;
  // Only the public template names the signature DF, and neither gives a modulus length. One
  // attribute is enough to place the pair, and the modulus comes out as 128 bytes.
  pub.B(CKA_ID, S("SD")).Bool(kSecond, true);
  priv.B(CKA_ID, S("SD"));
  CK_OBJECT_HANDLE hp = 0, hk = 0;
  ASSERT_EQ(GeneratePair(c, pub, priv, &hp, &hk), CKR_OK);
  const Bytes n = Attr(*c.token, hp, CKA_MODULUS), e = Attr(*c.token, hp, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(n.size(), 128u);
  const Bytes msg = S("firma nel DF di firma");
  Bytes sig;
  const std::size_t mark = c.Mark();
  ASSERT_EQ(SignWith(*c.token, hk, CKM_SHA1_RSA_PKCS, msg, sig), CKR_OK);
  EXPECT_TRUE(fstest::VerifyBlock(n, e, DigestInfo(msg, false), sig));
  bool computeSignature = false;
  for (std::size_t i = mark; i < c.transport->commands.size(); ++i) {
    const Bytes& a = c.transport->commands[i];
    if (a.size() > 3 && a[1] == 0x2A) {
      // P1 9E is the signature operation, in which the card does the padding, as opposed to the
      // raw operation 80 86 used for the store's keys. The flag makes sure that at least one such
      // command was seen.
      EXPECT_EQ(a[2], 0x9E);
      computeSignature = true;
    }
  }
  EXPECT_TRUE(computeSignature);
  EXPECT_EQ(c.Check(), "OK");

  // Each destroy frees its own entries.
  ASSERT_EQ(c.token->DestroyObject(certs[0]), CKR_OK);
  // The first certificate's file is gone and the second's untouched. The next creation must then
  // reuse 0023, the lower free one, without disturbing 0024.
  EXPECT_EQ(second.child(0x0023), nullptr);
  EXPECT_NE(second.child(0x0024), nullptr);
  Tmpl again;
  again.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, cert1).Bool(kSecond, true);
  ASSERT_EQ(Create(c, again, &h), CKR_OK);
  EXPECT_NE(second.child(0x0023), nullptr);
  EXPECT_EQ(Attr(*c.token, certs[1], CKA_VALUE), cert2);
  for (CK_OBJECT_HANDLE x : {h, certs[1], hk, hp}) ASSERT_EQ(c.token->DestroyObject(x), CKR_OK);
  EXPECT_TRUE(second.children.empty());
  // Table 4 is shared with the 2048-bit keys: the profile's holds entry 0.
  EXPECT_NE(c.Control("keys").find("2FFD:22:overwritten"), std::string::npos) << c.Control("keys");
  const std::string d = c.Control("file 3F00/2FFF/0000");
  // Skips the answer text and ten bytes of two digits each; the four digits are the bytes 10 and
  // 11. The value 01 in table 4 is the bit of entry 0.
  EXPECT_EQ(d.substr(3 + 2 * 10, 4), "0100");  // table 4: the 2048-bit key alone; table 5 free
  EXPECT_EQ(c.Check(), "OK");
}

// DER of one TLV (tag, definite length, content).
Bytes Tlv(unsigned char tag, const Bytes& content) {
  Bytes out = {tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(),
               {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A certificate of the card key (n, e) signed by that key on the card:
// self-signed, though no private key leaves the card.
Bytes SelfSignedOnCard(FsCard& c, CK_OBJECT_HANDLE priv, const Bytes& n, const Bytes& e,
                       const char* cn) {
  EVP_PKEY* pub = fstest::PublicKey(n, e);
  EVP_PKEY* scratch = orvo::testing::seededPrivateKey("fs2fff-write-scratch", "rsa:1024");
  // Signed once by a scratch key to fill the algorithm fields, then the
  // signature of the to-be-signed part is the card's.
  const Bytes draft = Issue(pub, scratch, cn);
  EVP_PKEY_free(scratch);
  EVP_PKEY_free(pub);
  const unsigned char* p = draft.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(draft.size()));
  // The draft carries the issuer name CA, so the subject is copied over it to make the certificate
  // name itself.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  unsigned char* tbs = nullptr;
  // Encodes the changed part anew; the encoding kept from parsing would still hold the old issuer
  // name, and the card would sign the wrong bytes.
  const int tbsLength = i2d_re_X509_tbs(x, &tbs);
  Bytes body(tbs, tbs + (tbsLength > 0 ? tbsLength : 0));
  OPENSSL_free(tbs);
  X509_free(x);
  Bytes sig;
  if (SignWith(*c.token, priv, CKM_RSA_PKCS, DigestInfo(body, true), sig) != CKR_OK) return {};
  // The algorithm field that follows the signed part. It has to agree with the one the scratch
  // signature put inside that part, or OpenSSL's verification refuses the certificate.
  static const unsigned char kAlg[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
  body.insert(body.end(), kAlg, kAlg + sizeof kAlg);
  // A BIT STRING starts with the number of unused bits, which is 0 for a signature of whole bytes.
  sig.insert(sig.begin(), 0x00);
  const Bytes bits = Tlv(0x03, sig);
  body.insert(body.end(), bits.begin(), bits.end());
  return Tlv(0x30, body);
}

// Checks the signature with the key inside the certificate and does not look at names or dates.
// Input that cannot be parsed gives false, and freeing a null certificate does nothing.
bool VerifiesWithOwnKey(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool ok = x && X509_verify(x, X509_get0_pubkey(x)) == 1;
  X509_free(x);
  return ok;
}

TEST(Fs2fffWrite, SecondDfCertificateOfASignatureDfKeyTakesTheKeysFile) {
  FsCard c = SignatureDfCard();
  ASSERT_EQ(c.Login(), CKR_OK);
  cardsim::File& second = *c.transport->sim.card().mf().child(0x2FFE);
  // Reads byte 11 of the descriptor file, the table of certificate entries, as two hex digits. Bit
  // 0 stands for file 0023 and bit 1 for 0024.
  auto table5 = [&] { return c.Control("file 3F00/2FFF/0000").substr(3 + 2 * 11, 2); };
  auto certificate = [&](const Bytes& der, CK_OBJECT_HANDLE* h) {
    Tmpl t;
    t.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, der).Bool(kSecond, true);
    return Create(c, t, h);
  };

  // Two signature-DF keys. The card's 2048-bit key holds entry 0 of their
  // table, so they take entries 1 and 2 (public-key files 0022 and 0023);
  // the entries 0 and 1 name the files 0022 and 0023 a certificate is
  // matched against.
  CK_OBJECT_HANDLE pubs[2] = {}, privs[2] = {};
  Bytes n[2], e[2];
  for (int k = 0; k < 2; ++k) {
    Tmpl pub, priv;
    pub.B(CKA_ID, S(k ? "S1" : "S0")).Bool(kSecond, true);
    priv.B(CKA_ID, S(k ? "S1" : "S0"));
    ASSERT_EQ(GeneratePair(c, pub, priv, &pubs[k], &privs[k]), CKR_OK);
    n[k] = Attr(*c.token, pubs[k], CKA_MODULUS);
    e[k] = Attr(*c.token, pubs[k], CKA_PUBLIC_EXPONENT);
  }
  const Bytes self0 = SelfSignedOnCard(c, privs[0], n[0], e[0], "firma zero"),
              self1 = SelfSignedOnCard(c, privs[1], n[1], e[1], "firma uno");
  // Makes sure the hand-built certificates are valid, since the token could otherwise refuse or
  // misplace them for a reason that has nothing to do with this test.
  ASSERT_TRUE(VerifiesWithOwnKey(self0));
  ASSERT_TRUE(VerifiesWithOwnKey(self1));
  EVP_PKEY* ca = orvo::testing::seededPrivateKey("fs2fff-write-ca", "rsa:1024");
  EVP_PKEY* other = orvo::testing::seededPrivateKey("fs2fff-write-other", "rsa:1024");
  EVP_PKEY* key0 = fstest::PublicKey(n[0], e[0]);
  // The certificate again0 is for the first card key but signed by the CA. It shows that the key
  // decides the file, not who signed.
  const Bytes byCa = Issue(other, ca, "altro"), again0 = Issue(key0, ca, "firma zero bis");
  EVP_PKEY_free(key0);
  EVP_PKEY_free(other);
  EVP_PKEY_free(ca);

  // Self-signed, yet stored: each in the file its key names. The one in
  // 0023 holds entry 0 of the certificate table, so a CA-issued
  // certificate goes to 0024.
  CK_OBJECT_HANDLE h0 = 0, h1 = 0, hCa = 0, h = 0;
  ASSERT_EQ(certificate(self0, &h0), CKR_OK);
  ASSERT_NE(second.child(0x0022), nullptr);
  EXPECT_EQ(second.child(0x0022)->data, self0);
  // File 0022 lies before the range of the certificate table, so storing there marks no entry. The
  // table therefore goes from 00 to 01 with file 0023 and to 03 with file 0024.
  EXPECT_EQ(table5(), "00");
  ASSERT_EQ(certificate(self1, &h1), CKR_OK);
  ASSERT_NE(second.child(0x0023), nullptr);
  EXPECT_EQ(second.child(0x0023)->data, self1);
  EXPECT_EQ(table5(), "01");
  ASSERT_EQ(certificate(byCa, &hCa), CKR_OK);
  ASSERT_NE(second.child(0x0024), nullptr);
  EXPECT_EQ(second.child(0x0024)->data, byCa);
  EXPECT_EQ(second.child(0x0023)->data, self1);
  EXPECT_EQ(table5(), "03");
  EXPECT_EQ(c.Check(), "OK");
  for (auto [handle, der] : {std::pair{h0, self0}, {h1, self1}, {hCa, byCa}})
    EXPECT_EQ(Attr(*c.token, handle, CKA_VALUE), der);

  // A second certificate for a key whose file is taken: refused, and
  // nothing written.
  const std::size_t before = fstest::FindAll(*c.token).size();
  EXPECT_EQ(certificate(again0, &h), CKR_DEVICE_MEMORY);
  // The identical certificate is refused too: an occupied file is not replaced, even by the same
  // content.
  EXPECT_EQ(certificate(self1, &h), CKR_DEVICE_MEMORY);
  EXPECT_EQ(fstest::FindAll(*c.token).size(), before);
  EXPECT_EQ(second.child(0x0022)->data, self0);
  EXPECT_EQ(c.Check(), "OK");

  // Each destroy frees its own file and entry.
  ASSERT_EQ(c.token->DestroyObject(h1), CKR_OK);
  EXPECT_EQ(second.child(0x0023), nullptr);
  // Of the value 03, bit 0 is cleared and bit 1 stays for file 0024. Destroying the certificate in
  // 0022 then changes nothing, as it never had a bit.
  EXPECT_EQ(table5(), "02");
  ASSERT_EQ(c.token->DestroyObject(h0), CKR_OK);
  EXPECT_EQ(second.child(0x0022), nullptr);
  EXPECT_EQ(table5(), "02");
  EXPECT_EQ(c.Check(), "OK");
  ASSERT_EQ(certificate(again0, &h0), CKR_OK);  // the key's file is free again
  EXPECT_EQ(second.child(0x0022)->data, again0);
  for (CK_OBJECT_HANDLE x : {h0, hCa, privs[0], pubs[0], privs[1], pubs[1]})
    ASSERT_EQ(c.token->DestroyObject(x), CKR_OK);
  EXPECT_TRUE(second.children.empty());
  EXPECT_EQ(table5(), "00");
  EXPECT_EQ(c.Check(), "OK");

  // A descriptor naming the signature DF as the second DF: certificate
  // files would take the public-key files' FIDs, so none is made.
  cardsim::File& descriptor = *c.transport->sim.card().mf().child(0x2FFF)->child(0x0000);
  // Writes 2FFD, high byte first, straight into the simulated card. The Bind that follows makes a
  // new token, so the changed descriptor is what it works with.
  descriptor.data[60] = 0x2F, descriptor.data[61] = 0xFD;
  c.Bind();
  ASSERT_EQ(c.Login(), CKR_OK);
  const std::string keysBefore = c.Control("keys");
  // Joins the simulator's answers for the four identifiers that certificates and public keys could
  // both claim. A missing file also leaves its answer in the text, so a newly made one would
  // change the result.
  auto keyFiles = [&] {
    std::string all;
    for (const char* f : {"0021", "0022", "0023", "0024"})
      all += c.Control(std::string("file 3F00/2FFD/") + f) + ";";
    return all;
  };
  const std::string filesBefore = keyFiles();
  EXPECT_EQ(certificate(byCa, &h), CKR_FUNCTION_FAILED);
  EXPECT_EQ(keyFiles(), filesBefore);
  EXPECT_EQ(c.Control("keys"), keysBefore);
}

// A certificate whose value goes to a file of its own in the second DF,
// cut at every write: its table entry is marked with the object or not at
// all, so the next certificate never takes a file that is in use.
TEST(Fs2fffWrite, PowerCutsNeverLeaveHalfASecondDfCertificate) {
  EVP_PKEY* ca = orvo::testing::seededPrivateKey("fs2fff-write-ca", "rsa:1024");
  EVP_PKEY* key = orvo::testing::seededPrivateKey("fs2fff-write-key", "rsa:1024");
  // Made once for the whole sweep and held as plain bytes, so the keys can go before it starts and
  // every run stores the identical certificate.
  const Bytes cert = Issue(key, ca, "taglio");
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca);
  SweepPowerCuts(
      "second-DF certificate",
      [&](FsCard& c) {
        Tmpl t;
        t.U(CKA_CLASS, CKO_CERTIFICATE).B(CKA_VALUE, cert).B(CKA_LABEL, S("altrove"));
        t.Bool(kSecond, true);
        CK_OBJECT_HANDLE h;
        return Create(c, t, &h);
      },
      SignatureDfLayout());
}

}  // namespace
