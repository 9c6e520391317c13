// Personalising a CNS/DS card through the token (in-process simulator):
// DS key generation and certificates, the CNS key imported or generated,
// PDATA, and destruction, each checked on the card's own bytes.
#include "CnsTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

using namespace cnstest;

namespace {

// Upper-case digits, high half first, so 0x1F gives "1F". The expected strings in the tests are
// compared as text and must therefore be written in upper case too.
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Reads two digits at a time: "3031" gives the bytes 0x30 and 0x31. Writing the bound as i + 1 <
// size keeps an empty string from wrapping the unsigned size, and drops an odd last digit. A pair
// such as "zz" makes std::stoi throw.
Bytes Unhex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// A file's bytes (a record file: its records joined) through the control
// interface.
std::string FileHex(TokenOnCard& c, const std::string& path) {
  // Cuts the three characters "OK " off a good answer. Any other answer comes back whole, so a
  // failed comparison prints what the simulator said instead of an empty string.
  std::string r = c.transport->sim.onControl("file " + path);
  return r.rfind("OK ", 0) == 0 ? r.substr(3) : r;
}

// Picks three bytes per slot out of file 8100, after three leading bytes. In hex digits that is 6
// + 6 * n, so slot 4 starts at digit 30. The bytes flag the private key, the public key and the
// certificate in that order, as the destroy test shows: removing the public key turns 010101 into
// 010001. If the file is missing or too short, substr can throw std::out_of_range.
std::string SlotStatus(TokenOnCard& c, int n) {
  return FileHex(c, "3F00/1400/8100").substr(6 + 6 * n, 6);
}

// The attribute only borrows v, so the value must stay alive until the token call that uses the
// template has returned. The cast is there because the pValue field of CK_ATTRIBUTE is not const.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE t, const void* v, CK_ULONG n) {
  return {t, const_cast<void*>(v), n};
}

// Both templates carry the id, but only the public one gets the size: vt is copied from pt before
// CKA_MODULUS_BITS is added. With bits 0 the size is left out altogether and the token has to
// choose it or refuse. Pointing at the parameter bits is fine because it lives until the function
// returns.
CK_RV Generate(CSCCnsFs& t, const std::string& id, CK_ULONG bits, CK_OBJECT_HANDLE* pub,
               CK_OBJECT_HANDLE* priv) {
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pt = {A(CKA_ID, id.data(), id.size())}, vt = pt;
  if (bits) pt.push_back(A(CKA_MODULUS_BITS, &bits, sizeof bits));
  return t.GenerateKeyPair(&m, pt.data(), pt.size(), vt.data(), vt.size(), pub, priv);
}

// Frees its key at the end of the scope; EVP_PKEY_free accepts null, so an unfilled one is
// harmless. Pass it by reference, since a copy would free the same key a second time.
struct Pkey {
  EVP_PKEY* k = nullptr;
  ~Pkey() { EVP_PKEY_free(k); }
};

// The RSA public key of a modulus and exponent.
void PublicKey(const Bytes& n, const Bytes& e, Pkey& out) {
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
  // The builder keeps references to bn and be and reads them only here, so neither may be freed
  // before this call.
  OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY_fromdata_init(ctx);
  // out.k must still be null on entry, so that OpenSSL allocates a new key, which the Pkey then
  // owns.
  EVP_PKEY_fromdata(ctx, &out.k, EVP_PKEY_PUBLIC_KEY, p);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(p);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  BN_free(be);
}

// No digest is set on the context, so OpenSSL compares the content recovered from the signature
// with digestInfo byte for byte. Pass the whole DigestInfo, not the bare hash. Each step is
// compared with 1 because these calls can also report failure with a negative value, which would
// count as true.
bool Verifies(EVP_PKEY* key, const Bytes& digestInfo, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digestInfo.data(), digestInfo.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// A certificate for key, issued by the PEM key at issuerKeyPath.
Bytes CertFor(EVP_PKEY* key, const std::string& issuerKeyPath) {
  FILE* f = std::fopen(issuerKeyPath.c_str(), "r");
  EVP_PKEY* ca = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  X509* x = X509_new();
  // Version numbers in X.509 count from zero, so 2 means a v3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("DS holder"), -1, -1, 0);
  X509_set_subject_name(x, name);
  // Subject and issuer share one name although ca signs, so the signature does not verify under
  // the certificate's own key unless key and ca are the same pair.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, ca, EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself. It has to be released with OPENSSL_free
  // once the bytes are copied out.
  int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_NAME_free(name);
  X509_free(x);
  EVP_PKEY_free(ca);
  return out;
}

// An empty id leaves CKA_ID out of the template. The template points into der, id and the local
// cls, all of which outlive the CreateObject call.
CK_RV WriteCert(CSCCnsFs& t, const Bytes& der, const std::string& id, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  std::vector<CK_ATTRIBUTE> tmpl = {A(CKA_CLASS, &cls, sizeof cls),
                                    A(CKA_VALUE, der.data(), der.size())};
  if (!id.empty()) tmpl.push_back(A(CKA_ID, id.data(), id.size()));
  return t.CreateObject(tmpl.data(), tmpl.size(), h);
}

// A 19-byte prefix and a 32-byte pattern in place of a real hash, 51 bytes in all; i * 7 ends at
// 217 and so never wraps. The result is the same on every call, which lets the tests call it once
// to sign and again to verify.
Bytes Digest() {
  Bytes di = Unhex("3031300d060960864801650304020105000420");
  for (int i = 0; i < 32; ++i) di.push_back(static_cast<unsigned char>(i * 7));
  return di;
}

// The parts of a PEM RSA key as a private-key template.
struct KeyTemplate {
  // These buffers own the key parts that Private() points into. The object must therefore outlive
  // every template made from it, and its fields must not be changed while one is in use.
  Bytes n, e, d, p, q, dp, dq, qinv;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  std::string id = "CNS0";
  explicit KeyTemplate(const std::string& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // Starting from a null bn makes OpenSSL allocate the number, which is why it is freed here.
    // BN_num_bytes counts no leading zeros, so the exponent 65537 becomes the three bytes 01 00
    // 01. The card stores it wider, and the import test checks that padding.
    auto get = [&](const char* name, Bytes& out) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(k, name, &bn);
      out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, out.data());
      BN_free(bn);
    };
    get(OSSL_PKEY_PARAM_RSA_N, n);
    get(OSSL_PKEY_PARAM_RSA_E, e);
    get(OSSL_PKEY_PARAM_RSA_D, d);
    get(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    get(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    get(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    get(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    EVP_PKEY_free(k);
  }
  // Gives the full set of private-key parts, with the primes, both reduced exponents and the
  // coefficient next to the modulus and private exponent. The attributes are pointers into this
  // object, not copies.
  std::vector<CK_ATTRIBUTE> Private() const {
    return {A(CKA_CLASS, &cls, sizeof cls),
            A(CKA_KEY_TYPE, &type, sizeof type),
            A(CKA_ID, id.data(), id.size()),
            A(CKA_MODULUS, n.data(), n.size()),
            A(CKA_PUBLIC_EXPONENT, e.data(), e.size()),
            A(CKA_PRIVATE_EXPONENT, d.data(), d.size()),
            A(CKA_PRIME_1, p.data(), p.size()),
            A(CKA_PRIME_2, q.data(), q.size()),
            A(CKA_EXPONENT_1, dp.data(), dp.size()),
            A(CKA_EXPONENT_2, dq.data(), dq.size()),
            A(CKA_COEFFICIENT, qinv.data(), qinv.size())};
  }
};

// The template carries no modulus or exponent. The object can only be filled from a key already on
// the card, which is why the import test expects a failure before the private key is written and
// success after it.
CK_RV CreatePub(CSCCnsFs& t, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  const std::string id = "CNS0";
  CK_ATTRIBUTE tmpl[] = {A(CKA_CLASS, &cls, sizeof cls), A(CKA_ID, id.data(), id.size())};
  return t.CreateObject(tmpl, 2, h);
}

}  // namespace

TEST(CnsWrite, DsKeyPairCertificateAndSignature) {
  auto c = MakeToken(DefaultSpec());
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // Nothing is sent without a login.
  std::size_t mark = c.transport->commands.size();
  EXPECT_EQ(Generate(*c.token, "DS1", 1024, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(c.transport->Count(mark), 0u);
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  EXPECT_EQ(SlotStatus(c, 1), "000000");

  // DS9 uses bits 0, so its request carries no size and the refusal has to come from the slot
  // number alone.
  struct Case {
    const char* id;
    CK_ULONG bits;
    CK_RV rv;
  } refused[] = {
      {"DS0", 1024, CKR_FUNCTION_FAILED},          // taken
      {"DS2", 1536, CKR_ATTRIBUTE_VALUE_INVALID},  // no such size
      {"DS2", 2048, CKR_ATTRIBUTE_VALUE_INVALID},  // slots 0-2 hold 1024 bits
      {"DS9", 0, CKR_ATTRIBUTE_VALUE_INVALID},     // no such slot
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.id);
    mark = c.transport->commands.size();
    EXPECT_EQ(Generate(*c.token, k.id, k.bits, &pub, &priv), k.rv);
    // Only commands with instruction 0x46 are counted here, so a refused request may still read
    // the card, but it must not start a key generation.
    EXPECT_EQ(c.transport->Count(mark, 0x46), 0u);
  }

  // One free slot of each key size: DS1 for 1024 bits and DS4 for 2048 bits. DS0 and DS3 are
  // already filled in the default card.
  for (auto [id, bits, slot] : {std::tuple{"DS1", 1024ul, 1}, std::tuple{"DS4", 2048ul, 4}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Generate(*c.token, id, bits, &pub, &priv), CKR_OK);
    EXPECT_EQ(SlotStatus(c, slot), "010100");
    Bytes n = Attr(*c.token, pub, CKA_MODULUS), e = Attr(*c.token, pub, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(n.size(), bits / 8);
    Pkey key;
    PublicKey(n, e, key);
    Bytes sig;
    // The signature made on the card is checked off the card, under the modulus and exponent read
    // through the public object. This proves that the two handles belong to one key pair.
    ASSERT_EQ(SignWith(*c.token, priv, CKM_RSA_PKCS, Digest(), sig), CKR_OK);
    EXPECT_TRUE(Verifies(key.k, Digest(), sig));
    // Keep this after the last use of pub and priv in the pass, because both are handed over again
    // as outputs.
    EXPECT_EQ(Generate(*c.token, id, bits, &pub, &priv), CKR_FUNCTION_FAILED);

    if (slot != 1) continue;
    // Its certificate: a new file with the CNS PIN's access bytes.
    const Bytes der = CertFor(key.k, TestPki::Get().cnsKey);
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(WriteCert(*c.token, der, "DS1", &cert), CKR_OK);
    EXPECT_EQ(SlotStatus(c, 1), "010101");
    // The whole file is compared, not just its start, so it must be exactly as long as the
    // certificate, with no filler behind it.
    EXPECT_EQ(FileHex(c, "3F00/1400/9011"), Hex(der));
    // The file number is 0x9010 plus the slot: 9010 for DS0, 9011 for DS1. The simulator's own
    // file tree is read here because FileHex gives contents but not access bytes.
    const cardsim::File* f = c.transport->sim.card().mf().child(0x1400)->child(0x9011);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Hex(Bytes(f->access.begin(), f->access.begin() + 7)), "0010FFFFFF10FF");
    EXPECT_EQ(Attr(*c.token, cert, CKA_VALUE), der);
    // Taken now; a value that is no certificate is refused before any command.
    EXPECT_EQ(WriteCert(*c.token, der, "DS1", &cert), CKR_ATTRIBUTE_VALUE_INVALID);
    mark = c.transport->commands.size();
    Bytes junk = der;
    // One byte after a complete DER encoding: the certificate itself still parses, so the token
    // has to notice that the encoding ends before the value does. DS2 holds no certificate, so an
    // occupied slot cannot be the cause of the refusal.
    junk.push_back(0);
    EXPECT_EQ(WriteCert(*c.token, junk, "DS2", &cert), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(c.transport->Count(mark), 0u);
  }
  // Re-enumerated, the new objects come from the card.
  c.token->InvalidateCache();
  EXPECT_NE(FindOne(*c.token, CKO_PRIVATE_KEY, "DS4"), 0u);
  EXPECT_NE(FindOne(*c.token, CKO_CERTIFICATE, "DS1"), 0u);
}

TEST(CnsWrite, AutomaticSlots) {
  CnsCardSpec s = DefaultSpec();
  auto c = MakeToken(s);
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The DS vendor attribute takes the first free slot of the size.
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  // The template points at bits, so assigning 2048 to it further down changes the request without
  // rebuilding the array. The private template is the same array cut to one entry, which leaves
  // the size out of it.
  CK_ATTRIBUTE pt[] = {A(0x88000002UL, &yes, 1), A(CKA_MODULUS_BITS, &bits, sizeof bits)};
  ASSERT_EQ(c.token->GenerateKeyPair(&m, pt, 2, pt, 1, &pub, &priv), CKR_OK);
  EXPECT_EQ(SlotStatus(c, 1), "010100");
  ASSERT_EQ(c.token->GenerateKeyPair(&m, pt, 2, pt, 1, &pub, &priv), CKR_OK);
  EXPECT_EQ(SlotStatus(c, 2), "010100");
  // Slot 0 was taken from the start and the two calls above filled 1 and 2. No 1024-bit slot is
  // left, though larger ones are still free.
  EXPECT_EQ(c.token->GenerateKeyPair(&m, pt, 2, pt, 1, &pub, &priv), CKR_DEVICE_MEMORY);

  // A 2048-bit key goes to slot 3 or above.
  bits = 2048;
  ASSERT_EQ(c.token->GenerateKeyPair(&m, pt, 2, pt, 1, &pub, &priv), CKR_OK);
  // Slot 3 already holds a key in the default card, so the first free slot for this size is 4.
  EXPECT_EQ(SlotStatus(c, 4), "010100");
}

TEST(CnsWrite, CnsKeyImportedIntoRecordsAndTransparentFile) {
  const TestPki& p = TestPki::Get();
  {
    CnsCardSpec s = DefaultSpec();
    s.cns = {};
    s.cnsBlank = true;
    auto c = MakeToken(s);
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    KeyTemplate k(p.cnsKey);
    auto tmpl = k.Private();
    CK_OBJECT_HANDLE priv = 0, pub = 0;
    // No public key before the key records.
    EXPECT_EQ(CreatePub(*c.token, &pub), CKR_DEVICE_ERROR);
    ASSERT_EQ(c.token->CreateObject(tmpl.data(), tmpl.size(), &priv), CKR_OK);
    const std::string records = FileHex(c, "3F00/3F01");
    // The prefix fits a 128-byte modulus: 0x81 is 129, a leading 00 plus the modulus, and 0x82 is
    // 130, those bytes plus the 0x81 itself. The exponent below follows the same pattern, with 04
    // for its four bytes and 05 for those plus the 04.
    EXPECT_NE(records.find("10828100" + Hex(k.n)), std::string::npos) << records;
    EXPECT_NE(records.find("11050400010001"), std::string::npos) << records;
    ASSERT_EQ(CreatePub(*c.token, &pub), CKR_OK);
    EXPECT_EQ(Attr(*c.token, pub, CKA_MODULUS), k.n);
    Bytes sig;
    ASSERT_EQ(SignWith(*c.token, priv, CKM_RSA_PKCS, Digest(), sig), CKR_OK);
    // p.cnsCert was not written by this test; it belongs to the imported key, so a match shows
    // that the private parts reached the card intact.
    EXPECT_TRUE(VerifyPkcs1(p.cnsCert, Digest(), sig, false));
    // A live key is never overwritten, and nothing is sent for it.
    const std::size_t mark = c.transport->commands.size();
    EXPECT_EQ(c.token->CreateObject(tmpl.data(), tmpl.size(), &priv), CKR_ATTRIBUTE_VALUE_INVALID);
    // Counts instruction 0x24 only, so reads made while deciding on the refusal do not upset the
    // check.
    EXPECT_EQ(c.transport->Count(mark, 0x24), 0u);
    // A key of another size: refused before any command.
    KeyTemplate big(p.ds2048Key);
    auto bt = big.Private();
    EXPECT_EQ(c.token->CreateObject(bt.data(), bt.size(), &priv), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  {
    CnsCardSpec s = DefaultSpec();
    s.cns = {};
    s.cns2048 = true;
    auto c = MakeToken(s);
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    KeyTemplate k(p.ds2048Key);
    auto tmpl = k.Private();
    CK_OBJECT_HANDLE priv = 0, pub = 0;
    ASSERT_EQ(c.token->CreateObject(tmpl.data(), tmpl.size(), &priv), CKR_OK);
    const std::string file = FileHex(c, "3F00/3F01");
    // Here the key lies in one run of bytes with no prefixes: 512 digits are the 256-byte modulus,
    // and the next 16 are the exponent, padded with zeros on the left to eight bytes.
    EXPECT_EQ(file.substr(0, 512), Hex(k.n));
    EXPECT_EQ(file.substr(512, 16), "0000000000010001");
    EXPECT_NE(c.transport->sim.onControl("keys").find("3F00:01:rsa2048"), std::string::npos)
        << c.transport->sim.onControl("keys");
    ASSERT_EQ(CreatePub(*c.token, &pub), CKR_OK);
    EXPECT_EQ(Attr(*c.token, pub, CKA_MODULUS), k.n);
  }
}

TEST(CnsWrite, CnsKeyGeneratedOnceAndNeverOverACertifiedKey) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  {
    auto c = MakeToken(DefaultSpec());
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    const std::size_t mark = c.transport->commands.size();
    // The default card already holds a CNS key. The refusal must come before any command with
    // instruction 0x46, since generating would replace that key.
    EXPECT_EQ(Generate(*c.token, "CNS0", 0, &pub, &priv), CKR_DEVICE_ERROR);
    EXPECT_EQ(c.transport->Count(mark, 0x46), 0u);
  }
  CnsCardSpec s = DefaultSpec();
  s.cns = {};
  s.cnsBlank = true;
  auto c = MakeToken(s);
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  // The flag is shared by the whole module, so an earlier test may have left it set. Without this
  // reset the result of the first generation would depend on the order in which tests run.
  CNS0_AlreadyPresent = false;
  ASSERT_EQ(Generate(*c.token, "CNS0", 0, &pub, &priv), CKR_OK);
  EXPECT_EQ(Generate(*c.token, "CNS0", 0, &pub, &priv), CKR_DEVICE_ERROR);
  // Even with the module-wide flag cleared (a session closed), the key
  // record keeps it.
  CNS0_AlreadyPresent = false;
  EXPECT_EQ(Generate(*c.token, "CNS0", 0, &pub, &priv), CKR_DEVICE_ERROR);
  // pub and priv were also passed to the two refused calls, so everything from here on relies on a
  // refusal leaving both handles as they were.
  Bytes n = Attr(*c.token, pub, CKA_MODULUS), e = Attr(*c.token, pub, CKA_PUBLIC_EXPONENT);
  // No size was requested, so 128 bytes shows that a CNS key gets 1024 bits by default.
  ASSERT_EQ(n.size(), 128u);
  Pkey key;
  PublicKey(n, e, key);
  Bytes sig;
  ASSERT_EQ(SignWith(*c.token, priv, CKM_RSA_PKCS, Digest(), sig), CKR_OK);
  EXPECT_TRUE(Verifies(key.k, Digest(), sig));
}

TEST(CnsWrite, Pdata) {
  CnsCardSpec s = DefaultSpec();
  s.pdata = "";
  auto c = MakeToken(s);
  CK_OBJECT_CLASS cls = CKO_DATA;
  const std::string value = "PDATA:VERDI/ANNA";
  CK_ATTRIBUTE tmpl[] = {A(CKA_CLASS, &cls, sizeof cls), A(CKA_VALUE, value.data(), value.size())};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(c.token->CreateObject(tmpl, 2, &h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  ASSERT_EQ(c.token->CreateObject(tmpl, 2, &h), CKR_OK);
  EXPECT_EQ(FileHex(c, "3F00/1100/1102").substr(0, 2 * value.size()),
            Hex(Bytes(value.begin(), value.end())));
  // The value read back is the whole 400-byte file, not the 16 bytes written, so callers cannot
  // take its length for the length of their data.
  EXPECT_EQ(Attr(*c.token, h, CKA_VALUE).size(), 400u);
  EXPECT_EQ(c.token->CreateObject(tmpl, 2, &h), CKR_FUNCTION_FAILED);
  // Destroyed, then too long for the file.
  ASSERT_EQ(c.token->DestroyObject(h), CKR_OK);
  // One byte more than the file holds. The destroy above has to come first; otherwise the refusal
  // could just as well be due to the file being in use.
  const std::string longer(401, 'x');
  tmpl[1] = A(CKA_VALUE, longer.data(), longer.size());
  EXPECT_EQ(c.token->CreateObject(tmpl, 2, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE noClass[] = {A(CKA_VALUE, value.data(), value.size())};
  EXPECT_EQ(c.token->CreateObject(noClass, 1, &h), CKR_TEMPLATE_INCOMPLETE);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  // A class that is present but cannot be created here gives a different code from a template with
  // no class at all, tested just before.
  CK_ATTRIBUTE wrong[] = {A(CKA_CLASS, &secret, sizeof secret)};
  EXPECT_EQ(c.token->CreateObject(wrong, 1, &h), CKR_TEMPLATE_INCONSISTENT);
}

TEST(CnsWrite, DestroyClearsTheCardData) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  struct Case {
    CK_OBJECT_CLASS cls;
    const char* id;
    std::string path;
    std::string (*expect)(TokenOnCard&);
  };
  // The order matters because the rows act on one card. The two DS3 rows build on each other:
  // 010101 becomes 010001 when the public key goes, then 000001 when the private key goes. The
  // lambdas capture nothing, as they must to convert to the plain function pointer in Case.
  const Case cases[] = {
      {CKO_CERTIFICATE, "DS0", "",
       [](TokenOnCard& t) {
         EXPECT_EQ(t.transport->sim.card().mf().child(0x1400)->child(0x9010), nullptr);
         return SlotStatus(t, 0);
       }},
      {CKO_PUBLIC_KEY, "DS3", "", [](TokenOnCard& t) { return SlotStatus(t, 3); }},
      {CKO_PRIVATE_KEY, "DS3", "", [](TokenOnCard& t) { return SlotStatus(t, 3); }},
      {CKO_PUBLIC_KEY, "CNS0", "",
       [](TokenOnCard& t) { return FileHex(t, "3F00/3F01").substr(0, 10); }},
      {CKO_CERTIFICATE, "CNS0", "",
       [](TokenOnCard& t) { return FileHex(t, "3F00/1100/1101").substr(0, 2); }},
  };
  // Matched to cases by position, so a new row needs its entry here at the same index. For the CNS
  // public key the first two bytes of the record stay and the rest reads FF.
  const char* expected[] = {"010100", "010001", "000001", "1082FFFFFF", "FF"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    CK_OBJECT_HANDLE h = FindOne(*c.token, cases[i].cls, cases[i].id);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(c.token->DestroyObject(h), CKR_OK);
    EXPECT_EQ(cases[i].expect(c), expected[i]);
    // The handle dies with its object: a second destroy must be refused as an unknown handle, not
    // succeed quietly.
    EXPECT_EQ(c.token->DestroyObject(h), CKR_OBJECT_HANDLE_INVALID);
  }
  // The DS3 private key stays on the card.
  EXPECT_NE(c.transport->sim.onControl("keys").find(":13:rsa2048"), std::string::npos);
  c.token->InvalidateCache();
  EXPECT_EQ(FindOne(*c.token, CKO_PUBLIC_KEY, "DS3"), 0u);
  // Only the public CNS0 object was destroyed, yet the private one is gone too once the card is
  // read again. For DS0 only the certificate went, so its private key is still found below.
  EXPECT_EQ(FindOne(*c.token, CKO_PRIVATE_KEY, "CNS0"), 0u);
  EXPECT_NE(FindOne(*c.token, CKO_PRIVATE_KEY, "DS0"), 0u);

  // Without a login nothing is sent.
  CK_OBJECT_HANDLE pdata = FindOne(*c.token, CKO_DATA, "");
  // Collected before the logout so that the list still includes objects visible only to a
  // logged-in user.
  auto all = Find(*c.token);
  ASSERT_EQ(c.token->Logout(), CKR_OK);
  const std::size_t mark = c.transport->commands.size();
  for (CK_OBJECT_HANDLE h : all) {
    CK_RV rv = c.token->DestroyObject(h);
    EXPECT_TRUE(rv == CKR_USER_NOT_LOGGED_IN) << h << " " << rv;
  }
  EXPECT_EQ(c.transport->Count(mark), 0u);
  (void)pdata;
}

TEST(CnsWrite, FailedStatusWriteOnDestroyIsReported) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE h = FindOne(*c.token, CKO_PUBLIC_KEY, "DS0");
  ASSERT_NE(h, 0u);
  // Select 8100, then UPDATE BINARY: the second command from the VERIFY on.
  // Find the position by trying: the first destroy with the fault armed on
  // the N-th command fails, nothing else changes.
  bool reported = false;
  for (int nth = 1; nth <= 6 && !reported; ++nth) {
    c.transport->sim.onControl("fail-nth " + std::to_string(nth) + " 6581");
    const std::size_t mark = c.transport->commands.size();
    CK_RV rv = c.token->DestroyObject(h);
    c.transport->sim.onControl("clear-faults");
    // A success means that the fault was armed beyond the last command of the destroy. The object
    // is then really gone, so further rounds would have nothing to work on.
    if (rv == CKR_OK) break;
    // The failing command was the status write when it was an UPDATE BINARY.
    const Bytes& last = c.transport->commands.back();
    // A fault that hit some other command proves nothing about the status write, so the loop goes
    // on with the next position and the same handle.
    if (last.size() > 1 && last[1] == 0xD6) {
      reported = true;
      EXPECT_EQ(SlotStatus(c, 0), "010101");
      // Dropping the cache forces a fresh read of the card, which shows that the key is still
      // there and not merely remembered. The handle is then looked up again instead of reusing the
      // old one.
      c.token->InvalidateCache();
      EXPECT_NE(FindOne(*c.token, CKO_PUBLIC_KEY, "DS0"), 0u);
      h = FindOne(*c.token, CKO_PUBLIC_KEY, "DS0");
    }
    (void)mark;
  }
  // Guards against an empty pass: the test fails if none of the six positions hit the UPDATE
  // BINARY.
  EXPECT_TRUE(reported);
}
