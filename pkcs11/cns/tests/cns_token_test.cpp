// The CNS token against the simulated CNS/DS card (in-process).
#include "CnsTestSupport.h"
#include "Pkcs11Vendor.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <set>
#include <string>

using namespace cnstest;

TEST(CnsToken, TokenInformationAndMechanisms) {
  auto c = MakeToken(DefaultSpec());
  CK_TOKEN_INFO info{};
  ASSERT_EQ(c.token->GetInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 5), "Kessa");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 19), "Vornic Microdevices");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "1234567890ABCDEF");
  EXPECT_EQ(info.flags,
            CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  EXPECT_EQ(info.ulMaxPinLen, 8u);

  CK_ULONG n = 0;
  ASSERT_EQ(c.token->GetMechanismList(nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 14u);
  CK_MECHANISM_INFO mi{};
  ASSERT_EQ(c.token->GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &mi), CKR_OK);
  EXPECT_EQ(mi.ulMinKeySize, 1024u);
  EXPECT_EQ(mi.ulMaxKeySize, 2048u);
  EXPECT_EQ(mi.flags, 0x10001u);
  EXPECT_EQ(c.token->GetMechanismInfo(CKM_DES3_MAC, &mi), CKR_OK);

  // Without EF 1000/1003 the serial number comes from 2F02 as digits.
  CnsCardSpec s = DefaultSpec();
  s.withSerialFile = false;
  s.serial = "0011223344556677";
  auto d = MakeToken(s);
  ASSERT_EQ(d.token->GetInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "0011223344556677");
}

TEST(CnsToken, ObjectsBeforeAndAfterLogin) {
  auto c = MakeToken(DefaultSpec());
  auto before = Find(*c.token);
  // DS0 and DS3: public key + certificate; CNS: public key + certificate; PDATA.
  EXPECT_EQ(before.size(), 7u);
  for (CK_OBJECT_HANDLE h : before) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(c.token->GetAttributeValue(h, &a, 1), CKR_OK);
    EXPECT_NE(cls, CKO_PRIVATE_KEY);
  }
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  EXPECT_EQ(Find(*c.token).size(), 10u);
  EXPECT_NE(FindOne(*c.token, CKO_PRIVATE_KEY, "DS0"), 0u);
  EXPECT_NE(FindOne(*c.token, CKO_PRIVATE_KEY, "DS3"), 0u);
  EXPECT_NE(FindOne(*c.token, CKO_PRIVATE_KEY, "CNS0"), 0u);

  const TestPki& p = TestPki::Get();
  CK_OBJECT_HANDLE cert = FindOne(*c.token, CKO_CERTIFICATE, "DS0");
  EXPECT_EQ(Attr(*c.token, cert, CKA_VALUE), ReadCertDer(p.ds1024Cert));
  EXPECT_FALSE(Attr(*c.token, cert, CKA_SUBJECT).empty());
  // A search by value reads the certificate files and finds the one.
  Bytes der = ReadCertDer(p.cnsCert);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  auto byValue = Find(
      *c.token, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_VALUE, der.data(), der.size()}});
  ASSERT_EQ(byValue.size(), 1u);
  EXPECT_EQ(Attr(*c.token, byValue[0], CKA_ID), Bytes({'C', 'N', 'S', '0'}));

  // Key attributes: modulus from the records (1024) and the transparent file (2048).
  CK_OBJECT_HANDLE pub0 = FindOne(*c.token, CKO_PUBLIC_KEY, "DS0");
  CK_OBJECT_HANDLE pub3 = FindOne(*c.token, CKO_PUBLIC_KEY, "DS3");
  EXPECT_EQ(Attr(*c.token, pub0, CKA_MODULUS).size(), 128u);
  EXPECT_EQ(Attr(*c.token, pub3, CKA_MODULUS).size(), 256u);
  EXPECT_EQ(Attr(*c.token, pub3, CKA_PUBLIC_EXPONENT), Bytes({0x01, 0x00, 0x01}));
  CK_ULONG bits = 0;
  CK_ATTRIBUTE b{CKA_MODULUS_BITS, &bits, sizeof bits};
  ASSERT_EQ(c.token->GetAttributeValue(pub3, &b, 1), CKR_OK);
  EXPECT_EQ(bits, 2048u);

  CK_RV rv = CKR_OK;
  Attr(*c.token, FindOne(*c.token, CKO_PRIVATE_KEY, "DS0"), CKA_PRIVATE_EXPONENT, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
  CK_ULONG size = 0;
  EXPECT_EQ(c.token->GetObjectSize(pub0, &size), CKR_OK);
  EXPECT_EQ(size, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(c.token->GetObjectSize(0x7FFFFFFF, &size), CKR_OBJECT_HANDLE_INVALID);

  // PDATA: 400 bytes.
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  auto pdata = Find(*c.token, {{CKA_CLASS, &dataClass, sizeof dataClass}});
  ASSERT_EQ(pdata.size(), 1u);
  EXPECT_EQ(Attr(*c.token, pdata[0], CKA_VALUE).size(), 400u);
  EXPECT_EQ(Attr(*c.token, pdata[0], CKA_LABEL), Bytes({'P', 'D', 'A', 'T', 'A'}));

  // Labels change in memory only.
  char label[] = "mine";
  CK_ATTRIBUTE l{CKA_LABEL, label, 4};
  EXPECT_EQ(c.token->SetAttributeValue(pub0, &l, 1), CKR_OK);
  EXPECT_EQ(Attr(*c.token, pub0, CKA_LABEL), Bytes({'m', 'i', 'n', 'e'}));
  c.token->InvalidateCache();
  EXPECT_EQ(Attr(*c.token, FindOne(*c.token, CKO_PUBLIC_KEY, "DS0"), CKA_LABEL),
            Bytes({'D', 'S', '0'}));
}

TEST(CnsToken, SearchHandsOutTheRestAcrossCalls) {
  auto c = MakeToken(DefaultSpec());
  CGenericCookie cookie;
  std::set<CK_OBJECT_HANDLE> seen;
  CK_OBJECT_HANDLE h[3];
  std::vector<CK_ULONG> batches;
  for (;;) {
    CK_ULONG n = 3;
    ASSERT_EQ(c.token->GetObjs(nullptr, 0, h, &n, cookie), CKR_OK);
    batches.push_back(n);
    if (!n) break;
    seen.insert(h, h + n);
  }
  EXPECT_EQ(batches, (std::vector<CK_ULONG>{3, 3, 1, 0}));
  EXPECT_EQ(seen.size(), 7u);
}

TEST(CnsToken, SignaturesVerify) {
  const TestPki& p = TestPki::Get();
  for (bool sm : {false, true}) {
    SCOPED_TRACE(sm ? "secure messaging" : "plain");
    CnsCardSpec s = DefaultSpec();
    s.smRequired = sm;
    auto c = MakeToken(s);
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 't', 't', 'o'};
    Bytes sig;

    CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
    ASSERT_EQ(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, data, sig), CKR_OK);
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_TRUE(VerifyPkcs1(p.ds1024Cert, Sha1DigestInfo(data), sig, false));

    // 20 bytes are a SHA-1 hash: signed as its DigestInfo.
    unsigned char hash[20];
    SHA1(data.data(), data.size(), hash);
    ASSERT_EQ(SignWith(*c.token, ds0, CKM_RSA_PKCS, Bytes(hash, hash + 20), sig), CKR_OK);
    EXPECT_TRUE(VerifyPkcs1(p.ds1024Cert, Sha1DigestInfo(data), sig, false));

    // The 2048-bit slot needs 256 bytes.
    CK_OBJECT_HANDLE ds3 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS3");
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG need = 0;
    ASSERT_EQ(
        c.token->Sign(&m, ds3, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &need),
        CKR_OK);
    EXPECT_EQ(need, 256u);
    EXPECT_EQ(SignWith(*c.token, ds3, CKM_RSA_PKCS, Sha1DigestInfo(data), sig, 128),
              CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(SignWith(*c.token, ds3, CKM_RSA_PKCS, Sha1DigestInfo(data), sig), CKR_OK);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(VerifyPkcs1(p.ds2048Cert, Sha1DigestInfo(data), sig, false));

    CK_OBJECT_HANDLE cns = FindOne(*c.token, CKO_PRIVATE_KEY, "CNS0");
    ASSERT_EQ(SignWith(*c.token, cns, CKM_RSA_PKCS, Sha1DigestInfo(data), sig), CKR_OK);
    EXPECT_TRUE(VerifyPkcs1(p.cnsCert, Sha1DigestInfo(data), sig, false));
    ASSERT_EQ(SignWith(*c.token, cns, CKM_RSA_X_509, data, sig), CKR_OK);
    EXPECT_TRUE(VerifyPkcs1(p.cnsCert, data, sig, true));
    EXPECT_EQ(SignWith(*c.token, cns, CKM_RSA_PKCS, Bytes(129, 1), sig), CKR_DATA_LEN_RANGE);

    const std::size_t mark = c.transport->commands.size();
    ASSERT_EQ(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, data, sig), CKR_OK);
    std::size_t smCommands = 0;
    for (std::size_t i = mark; i < c.transport->commands.size(); ++i)
      smCommands += (c.transport->commands[i][0] & 0x0C) == 0x0C;
    if (sm)
      EXPECT_GE(smCommands, 2u);  // VERIFY and PSO protected
    else
      EXPECT_EQ(smCommands, 0u);
  }
}

// A DS key pads on the card (PKCS#1 type 1): raw RSA works only over a block
// that already is such a block, and gives exactly its raw signature; any other
// input is refused before the card signs anything.
TEST(CnsToken, RawRsaWithADsKeyOnlyOverASignatureBlock) {
  const TestPki& p = TestPki::Get();
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  const Bytes di = Sha1DigestInfo({'c', 'o', 'n', 't', 'r', 'a', 't', 't', 'o'});
  // 00 01, fill FF bytes, 00, the DigestInfo, in k bytes (fill adjusted by extra).
  auto block = [&](std::size_t k, int extraFill) {
    Bytes b(k, 0xFF);
    b[0] = 0x00, b[1] = 0x01;
    const std::size_t sep = k - di.size() - 1 + static_cast<std::size_t>(extraFill);
    b[sep] = 0x00;
    std::copy(di.begin(), di.end(), b.begin() + static_cast<long>(k - di.size()));
    return b;
  };
  struct Case {
    const char* what;
    const char* key;
    Bytes input;
    CK_RV rv;
  };
  Bytes type2 = block(128, 0);
  type2[1] = 0x02;
  Bytes shortFill(128, 0xFF);  // only seven FF bytes before the separator
  shortFill[0] = 0x00, shortFill[1] = 0x01, shortFill[9] = 0x00;
  Bytes noSeparator = block(128, 0);
  noSeparator[128 - di.size() - 1] = 0xFE;
  Bytes noLeadingZero = block(128, 0);  // 01 FF .. as 127 bytes: the same number
  noLeadingZero.erase(noLeadingZero.begin());
  const Case cases[] = {
      {"1024-bit block", "DS0", block(128, 0), CKR_OK},
      {"2048-bit block", "DS3", block(256, 0), CKR_OK},
      {"the leading zero left out", "DS0", noLeadingZero, CKR_OK},
      {"a 1024-bit block for the 2048-bit key", "DS3", block(128, 0), CKR_DATA_INVALID},
      {"a type 2 block", "DS0", type2, CKR_DATA_INVALID},
      {"seven padding bytes", "DS0", shortFill, CKR_DATA_INVALID},
      {"no separator", "DS0", noSeparator, CKR_DATA_INVALID},
      {"the DigestInfo alone", "DS0", di, CKR_DATA_INVALID},
      {"longer than the modulus", "DS0", Bytes(129, 0x01), CKR_DATA_LEN_RANGE},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    CK_OBJECT_HANDLE key = FindOne(*c.token, CKO_PRIVATE_KEY, t.key);
    MECHANISM req{CKM_RSA_X_509, 0, 0, CKF_SIGN};
    ASSERT_EQ(c.token->CheckKeyCapability(key, &req), CKR_OK);
    const std::size_t mark = c.transport->commands.size();
    Bytes sig;
    ASSERT_EQ(SignWith(*c.token, key, CKM_RSA_X_509, t.input, sig), t.rv);
    if (t.rv != CKR_OK) {
      EXPECT_EQ(c.transport->Count(mark, 0x2A), 0u) << "nothing is signed";
      continue;
    }
    const bool big = std::string(t.key) == "DS3";
    const std::size_t k = big ? 256 : 128;
    ASSERT_EQ(sig.size(), k);
    // The raw RSA of the block, and so a PKCS#1 signature of the DigestInfo.
    EXPECT_TRUE(VerifyPkcs1(big ? p.ds2048Cert : p.ds1024Cert, block(k, 0), sig, true));
    EXPECT_TRUE(VerifyPkcs1(big ? p.ds2048Cert : p.ds1024Cert, di, sig, false));
  }
}

// The card guards its DS PIN and keys with secure messaging: a module that
// sends their commands plain (here: the main file does not tell it to
// protect them) gets no signature.
TEST(CnsToken, ASignatureWithoutSecureMessagingIsRefusedByTheCard) {
  CnsCardSpec s = DefaultSpec();
  s.smRequired = true;
  s.smBitInMainFile = false;
  auto c = MakeToken(s);
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
  const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 't', 't', 'o'};
  Bytes sig;
  const std::size_t mark = c.transport->commands.size();
  EXPECT_NE(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, data, sig), CKR_OK);
  EXPECT_EQ(c.transport->Count(mark, 0x2A), 0u) << "no signature without the DS PIN verified";
}

TEST(CnsToken, PrivateKeysNeedNoLoginPerSignature) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  for (const char* id : {"DS0", "DS3", "CNS0"}) {
    SCOPED_TRACE(id);
    CK_OBJECT_HANDLE key = FindOne(*c.token, CKO_PRIVATE_KEY, id);
    ASSERT_NE(key, 0u);
    CK_RV rv = CKR_GENERAL_ERROR;
    EXPECT_EQ(Attr(*c.token, key, CKA_ALWAYS_AUTHENTICATE, &rv), Bytes{CK_FALSE});
    EXPECT_EQ(rv, CKR_OK);
  }
}

// What the card's objects are cannot be changed through the token: how a
// key may be used (CKA_SIGN, CKA_DECRYPT, CKA_PRIVATE, CKA_SENSITIVE,
// CKA_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE, CKA_MODIFIABLE), which key or
// certificate it is (CKA_ID, CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS,
// CKA_PUBLIC_EXPONENT) or a certificate's derived items are refused, the
// whole template with any one of them, and the object reads as before. A
// label changes in memory, a certificate's value on the card.
TEST(CnsToken, AKeysUseAndIdentityCannotBeChanged) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ULONG other = 0x55;
  unsigned char bytes[3] = {1, 2, 3};
  char label[] = "etichetta";
  struct Row {
    const char* object;  // CKA_ID (also the label) of the object
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE change;
  };
  const Row rows[] = {
      {"DS0", CKO_PRIVATE_KEY, {CKA_SIGN, &no, 1}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_DECRYPT, &yes, 1}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_PRIVATE, &no, 1}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_SENSITIVE, &no, 1}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_EXTRACTABLE, &yes, 1}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_ALWAYS_AUTHENTICATE, &yes, 1}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_MODIFIABLE, &yes, 1}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_ID, bytes, 3}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_CLASS, &other, sizeof other}},
      {"DS0", CKO_PRIVATE_KEY, {CKA_MODULUS, bytes, 3}},
      {"CNS0", CKO_PRIVATE_KEY, {CKA_SIGN_RECOVER, &yes, 1}},
      {"CNS0", CKO_PRIVATE_KEY, {CKA_UNWRAP, &yes, 1}},
      {"CNS0", CKO_PRIVATE_KEY, {CKA_KEY_TYPE, &other, sizeof other}},
      {"DS0", CKO_PUBLIC_KEY, {CKA_PUBLIC_EXPONENT, bytes, 3}},
      {"DS0", CKO_PUBLIC_KEY, {CKA_TRUSTED, &yes, 1}},
      {"DS0", CKO_CERTIFICATE, {CKA_SUBJECT, bytes, 3}},
      {"DS0", CKO_CERTIFICATE, {CKA_ID, bytes, 3}},
      {"CNS0", CKO_CERTIFICATE, {CKA_TOKEN, &no, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.object << " class " << row.cls << " attribute 0x"
                                    << std::hex << row.change.type);
    CK_OBJECT_HANDLE h = FindOne(*c.token, row.cls, row.object);
    ASSERT_NE(h, 0u);
    CK_RV before = CKR_OK;
    const Bytes old = Attr(*c.token, h, row.change.type, &before);
    const Bytes oldLabel = Attr(*c.token, h, CKA_LABEL);
    CK_ATTRIBUTE alone = row.change;
    EXPECT_EQ(c.token->SetAttributeValue(h, &alone, 1), CKR_ATTRIBUTE_READ_ONLY);
    // With a label it may change: nothing changes.
    CK_ATTRIBUTE both[2] = {{CKA_LABEL, label, sizeof label - 1}, row.change};
    EXPECT_EQ(c.token->SetAttributeValue(h, both, 2), CKR_ATTRIBUTE_READ_ONLY);
    CK_RV after = CKR_OK;
    EXPECT_EQ(Attr(*c.token, h, row.change.type, &after), old);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Attr(*c.token, h, CKA_LABEL), oldLabel);
  }
  // The DS key still signs, private as it was.
  CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
  Bytes sig;
  EXPECT_EQ(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, Bytes{'x'}, sig), CKR_OK);
  EXPECT_EQ(Attr(*c.token, ds0, CKA_PRIVATE), Bytes{CK_TRUE});
  // A label alone changes.
  CK_ATTRIBUTE l{CKA_LABEL, label, sizeof label - 1};
  EXPECT_EQ(c.token->SetAttributeValue(ds0, &l, 1), CKR_OK);
  EXPECT_EQ(Attr(*c.token, ds0, CKA_LABEL), Bytes(label, label + sizeof label - 1));
}

TEST(CnsToken, WarmDsSignatureSendsOnlyTheSecurityCommands) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
  Bytes sig;
  ASSERT_EQ(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, {1, 2, 3}, sig), CKR_OK);
  const std::size_t mark = c.transport->commands.size();
  ASSERT_EQ(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, {4, 5, 6}, sig), CKR_OK);
  // The SELECT of the DS DF (another program may have selected others
  // since our last transaction), MSE SET, VERIFY without data (the DS PIN's
  // tries), VERIFY of the DS PIN, PSO, and RESET SECURITY STATUS: the card
  // holds nothing verified.
  EXPECT_EQ(c.transport->Count(mark), 6u);
  EXPECT_EQ(c.transport->Count(mark, 0xA4), 1u);
  EXPECT_EQ(c.transport->Count(mark, 0x22), 1u);
  EXPECT_EQ(c.transport->Count(mark, 0x20), 2u);
  EXPECT_EQ(c.transport->Count(mark, 0x2A), 1u);
  EXPECT_EQ(c.transport->Count(mark, 0xEA), 1u);
  EXPECT_EQ(c.transport->sim.card().security().size(), 0u);
}

TEST(CnsToken, DecryptWithTheAuthenticationKey) {
  const TestPki& p = TestPki::Get();
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE cns = FindOne(*c.token, CKO_PRIVATE_KEY, "CNS0");
  const Bytes secret = {'s', 'e', 'g', 'r', 'e', 't', 'o'};
  Bytes enc = EncryptPkcs1(p.cnsCert, secret);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  Bytes out(3);
  CK_ULONG n = out.size();
  EXPECT_EQ(c.token->Decrypt(&m, cns, enc.data(), enc.size(), out.data(), &n),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, secret.size());
  out.resize(128);
  n = out.size();
  ASSERT_EQ(c.token->Decrypt(&m, cns, enc.data(), enc.size(), out.data(), &n), CKR_OK);
  out.resize(n);
  EXPECT_EQ(out, secret);
  n = 128;
  EXPECT_EQ(c.token->Decrypt(&m, cns, enc.data(), 127, out.data(), &n),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
  Bytes longer(200, 1);
  EXPECT_EQ(c.token->Decrypt(&m, cns, longer.data(), longer.size(), out.data(), &n),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
  // A block that is not of type 2 (here: the raw encryption of a type-1 block).
  Bytes type1(128, 0xFF);
  type1[0] = 0, type1[1] = 1, type1[120] = 0;
  CK_OBJECT_HANDLE cnsPub = FindOne(*c.token, CKO_PUBLIC_KEY, "CNS0");
  (void)cnsPub;
  Bytes sig;
  ASSERT_EQ(SignWith(*c.token, cns, CKM_RSA_X_509, type1, sig), CKR_OK);  // s = type1^d
  // Decrypting s gives s^d, not type1: any random block is refused as malformed.
  n = 128;
  EXPECT_EQ(c.token->Decrypt(&m, cns, sig.data(), sig.size(), out.data(), &n),
            CKR_ENCRYPTED_DATA_INVALID);

  CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
  EXPECT_EQ(c.token->Decrypt(&m, ds0, enc.data(), enc.size(), out.data(), &n),
            CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(c.token->Encrypt(&m, cns, enc.data(), enc.size(), out.data(), &n),
            CKR_KEY_TYPE_INCONSISTENT);
  MECHANISM req{CKM_RSA_PKCS, 0, 0, CKF_DECRYPT};
  EXPECT_EQ(c.token->CheckKeyCapability(cns, &req), CKR_OK);
  EXPECT_EQ(c.token->CheckKeyCapability(ds0, &req), CKR_KEY_TYPE_INCONSISTENT);
  MECHANISM sha256{CKM_SHA256_RSA_PKCS, 0, 0, CKF_SIGN};
  EXPECT_EQ(c.token->CheckKeyCapability(ds0, &sha256), CKR_MECHANISM_INVALID);
}

TEST(CnsToken, LoginRules) {
  auto c = MakeToken(DefaultSpec());
  const std::size_t mark = c.transport->commands.size();
  unsigned char nine[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(c.token->Login(CKU_USER, nine, 9), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(c.token->Login(CKU_SO, nine, 9), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(c.token->Login(7, nine, 8), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(c.transport->Count(mark, 0x20), 0u);

  EXPECT_EQ(LoginUser(*c.token, "00000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(LoginUser(*c.token, "00000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(LoginUser(*c.token, "00000000"), CKR_PIN_LOCKED);
  EXPECT_EQ(LoginUser(*c.token), CKR_PIN_LOCKED);
}

TEST(CnsToken, CredentialGoesWithLogout) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  EXPECT_EQ(LoginUser(*c.token), CKR_USER_ALREADY_LOGGED_IN);
  unsigned char li = 0;
  unsigned long type = 0, len = 0;
  unsigned char* pin = nullptr;
  c.token->GetCredentials(li, type, pin, len);
  EXPECT_EQ(len, 8u);
  ASSERT_EQ(c.token->Logout(), CKR_OK);
  c.token->GetCredentials(li, type, pin, len);
  EXPECT_EQ(li, 0);
  EXPECT_EQ(len, 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pin[i], 0);
}

TEST(CnsToken, ChangePinCarriesTheDsPin) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  unsigned char oldPin[] = "12345678", newPin[] = "24681357", four[] = "1234";
  EXPECT_EQ(c.token->ChangePIN(oldPin, 8, four, 4), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(c.token->ChangePIN(oldPin, 8, newPin, 8), CKR_OK);
  ASSERT_EQ(c.token->Logout(), CKR_OK);
  EXPECT_EQ(LoginUser(*c.token, "12345678"), CKR_PIN_INCORRECT);
  ASSERT_EQ(LoginUser(*c.token, "24681357"), CKR_OK);
  // The DS PIN followed: a DS signature with the new PIN works.
  Bytes sig;
  ASSERT_EQ(
      SignWith(*c.token, FindOne(*c.token, CKO_PRIVATE_KEY, "DS0"), CKM_SHA1_RSA_PKCS, {1}, sig),
      CKR_OK);
}

TEST(CnsToken, ChangePinReportsADsPinThatDidNotFollow) {
  CnsCardSpec s = DefaultSpec();
  s.dsPin = "99999999";
  auto c = MakeToken(s);
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  unsigned char oldPin[] = "12345678", newPin[] = "24681357";
  EXPECT_EQ(c.token->ChangePIN(oldPin, 8, newPin, 8), CKR_FUNCTION_FAILED);
  // The CNS PIN did change.
  ASSERT_EQ(c.token->Logout(), CKR_OK);
  EXPECT_EQ(LoginUser(*c.token, "24681357"), CKR_OK);
}

TEST(CnsToken, AWrongDsPinFailsTheSignatureNotTheLogin) {
  CnsCardSpec s = DefaultSpec();
  s.dsPin = "99999999";
  auto c = MakeToken(s);
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
  Bytes sig;
  // Wrong once; the login PIN is then not presented as the DS PIN again.
  for (int round = 0; round < 4; ++round)
    EXPECT_EQ(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, Bytes{'x'}, sig), CKR_PIN_INCORRECT)
        << round;
  EXPECT_TRUE(c.token->isLoggedin(CKU_USER));
}

TEST(CnsToken, SecurityOfficerResetsThePin) {
  auto c = MakeToken(DefaultSpec());
  unsigned char puk[] = "87654321", newPin[] = "13572468";
  EXPECT_EQ(c.token->InitPIN(newPin, 8), CKR_USER_NOT_LOGGED_IN);
  // Block the user PIN first.
  for (int i = 0; i < 3; ++i) LoginUser(*c.token, "00000000");
  ASSERT_EQ(c.token->Login(CKU_SO, puk, 8), CKR_OK);
  const std::size_t mark = c.transport->commands.size();
  ASSERT_EQ(c.token->InitPIN(newPin, 8), CKR_OK);
  // The reset of the CNS PIN carries the PUK and the padded PIN: Lc = 8 + 8.
  bool sawReset = false;
  for (std::size_t i = mark; i < c.transport->commands.size(); ++i) {
    const Bytes& cmd = c.transport->commands[i];
    if (cmd[1] == 0x2C && cmd[3] == 0x90) {
      sawReset = true;
      EXPECT_EQ(cmd[4], 16);
      EXPECT_EQ(cmd.size(), 21u);
    }
  }
  EXPECT_TRUE(sawReset);
  ASSERT_EQ(c.token->Logout(), CKR_OK);
  ASSERT_EQ(LoginUser(*c.token, "13572468"), CKR_OK);
  Bytes sig;
  ASSERT_EQ(
      SignWith(*c.token, FindOne(*c.token, CKO_PRIVATE_KEY, "DS0"), CKM_SHA1_RSA_PKCS, {1}, sig),
      CKR_OK);
}

TEST(CnsToken, InitTokenDoesNotBurnThePuk) {
  CnsCardSpec s = DefaultSpec();
  s.pukTries = 3;
  auto c = MakeToken(s);
  unsigned char so[] = "11112222";
  // The PUK is personalised: neither transport value works.
  EXPECT_EQ(c.token->InitToken(so, 8, nullptr), CKR_PIN_INCORRECT);
  // One try left: no further attempt.
  const std::size_t mark = c.transport->commands.size();
  EXPECT_EQ(c.token->InitToken(so, 8, nullptr), CKR_PIN_INCORRECT);
  for (std::size_t i = mark; i < c.transport->commands.size(); ++i)
    EXPECT_FALSE(c.transport->commands[i][1] == 0x20 && c.transport->commands[i].size() > 5);
  unsigned char puk[] = "87654321";
  EXPECT_EQ(c.token->Login(CKU_SO, puk, 8), CKR_OK);
}

TEST(CnsToken, MainFileVersions) {
  struct Case {
    unsigned char version;
    std::size_t dsObjects;  // public objects of DS0 and DS3 (2 each when served)
  } cases[] = {{0x20, 4}, {0x11, 4}, {0x10, 2}, {0x00, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    CnsCardSpec s = DefaultSpec();
    s.version = k.version;
    auto c = MakeToken(s);
    EXPECT_EQ(Find(*c.token).size(), k.dsObjects + 3);
    _CNS_MainFile mf{};
    ASSERT_EQ(c.token->ReadDSMainFile(&mf, 1), 0);
    // The patch runs after a login: the card writes nothing without the CNS PIN.
    if (k.version == 0x00) {
      EXPECT_EQ(c.token->ApplySecurityPatch(), 0x6982);
    }
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    ASSERT_EQ(c.token->ApplySecurityPatch(), 0);
    ASSERT_EQ(c.token->ReadDSMainFile(&mf, 1), 0);
    // Only version 00 is patched, once.
    EXPECT_EQ(mf.bytes[0], k.version == 0x00 ? 0x01 : k.version);
  }
}

// The patch of a version-00 card closes the MF and the CNS DS root (when the
// card has it): the seven access conditions become "never", the guarding key
// reference the CNS PIN, and the secure-messaging conditions are written
// with them; the main file then says version 01.
TEST(CnsToken, SecurityPatchClosesTheDfs) {
  for (bool underMf : {false, true}) {
    SCOPED_TRACE(underMf ? "DS application under the MF" : "DS application in 1400");
    CnsCardSpec s = DefaultSpec();
    s.version = 0x00;
    s.dsUnderMf = underMf;
    auto c = MakeToken(s);
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    const std::size_t mark = c.transport->commands.size();
    ASSERT_EQ(c.token->ApplySecurityPatch(), 0);
    cardsim::Card& card = c.transport->sim.card();
    std::vector<const cardsim::File*> dfs = {&card.mf()};
    if (!underMf) dfs.push_back(card.mf().child(0x1400));
    for (const cardsim::File* df : dfs) {
      ASSERT_NE(df, nullptr);
      SCOPED_TRACE(df->fid);
      ASSERT_GE(df->access.size(), 8u);
      EXPECT_EQ(Bytes(df->access.begin(), df->access.begin() + 8),
                Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}));
      EXPECT_EQ(df->smConditions, Bytes(24, 0xFF));
    }
    std::size_t puts = 0;
    for (std::size_t i = mark; i < c.transport->commands.size(); ++i) {
      const Bytes& cmd = c.transport->commands[i];
      if (cmd.size() > 5 && cmd[1] == 0xDA && cmd[3] == 0x6F) {
        ++puts;
        // 86 with the ten access bytes of the maker's card, then 8B with the SM bytes.
        EXPECT_EQ(Bytes(cmd.begin() + 5, cmd.begin() + 7), Bytes({0x86, 0x0A}));
        EXPECT_EQ(Bytes(cmd.begin() + 17, cmd.begin() + 19), Bytes({0x8B, 0x18}));
      }
    }
    EXPECT_EQ(puts, underMf ? 1u : 2u);
    _CNS_MainFile mf{};
    ASSERT_EQ(c.token->ReadDSMainFile(&mf, 1), 0);
    EXPECT_EQ(mf.bytes[0], 0x01);
    // Once: a second run changes nothing.
    const std::size_t again = c.transport->commands.size();
    ASSERT_EQ(c.token->ApplySecurityPatch(), 0);
    EXPECT_EQ(c.transport->Count(again, 0xDA), 0u);
  }
}

TEST(CnsToken, LayoutVariants) {
  {
    CnsCardSpec s = DefaultSpec();
    s.dsUnderMf = true;
    auto c = MakeToken(s);
    ASSERT_EQ(LoginUser(*c.token), CKR_OK);
    Bytes sig;
    EXPECT_EQ(
        SignWith(*c.token, FindOne(*c.token, CKO_PRIVATE_KEY, "DS0"), CKM_SHA1_RSA_PKCS, {1}, sig),
        CKR_OK);
  }
  {
    CnsCardSpec s = DefaultSpec();
    s.pdata.clear();
    auto c = MakeToken(s);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    EXPECT_TRUE(Find(*c.token, {{CKA_CLASS, &dataClass, sizeof dataClass}}).empty());
  }
  {
    CnsCardSpec s = DefaultSpec();
    s.transparentKeyFiles = true;
    auto c = MakeToken(s);
    for (const char* id : {"CNS0", "DS0"}) {
      CK_OBJECT_HANDLE pub = FindOne(*c.token, CKO_PUBLIC_KEY, id);
      ASSERT_NE(pub, 0u);
      EXPECT_EQ(Attr(*c.token, pub, CKA_MODULUS).size(), 128u);
      EXPECT_EQ(Attr(*c.token, pub, CKA_PUBLIC_EXPONENT), Bytes({0x01, 0x00, 0x01}));
    }
  }
}

// A certificate file that gives no usable certificate: no DER header, or a
// header that claims more than the file holds, answers CKR_DEVICE_ERROR; a
// file that really holds more than the token reads answers the module's
// "too large". The object is still listed.
TEST(CnsToken, UnusableCertificateFilesAnswerWhy) {
  auto header = [](Bytes h, std::size_t fileSize, unsigned char fill) {
    h.resize(fileSize, fill);
    return h;
  };
  const struct {
    const char* what;
    Bytes contents;
    CK_RV want;
  } cases[] = {
      {"16 MB claimed on 1 KB", header({0x30, 0x84, 0x01, 0x00, 0x00, 0x00}, 1024, 0x5A),
       CKR_DEVICE_ERROR},
      {"erased", Bytes(2048, 0xFF), CKR_DEVICE_ERROR},
      {"28 KB claimed on 2 KB", header({0x30, 0x82, 0x70, 0x00}, 2048, 0x5A), CKR_DEVICE_ERROR},
      {"65,081 bytes held", header({0x30, 0x82, 0xFE, 0x35}, 65081, 0x5A),
       oqp11::kCertificateTooLarge},
      {"67,388 bytes, the largest file held", header({0x30, 0x83, 0x01, 0x07, 0x37}, 65535, 0x5A),
       oqp11::kCertificateTooLarge},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    CnsCardSpec s = DefaultSpec();
    s.dsCertContents[0] = k.contents;
    s.dsCertFileSizes[0] = k.contents.size();
    auto c = MakeToken(s);
    CK_OBJECT_HANDLE cert = FindOne(*c.token, CKO_CERTIFICATE, "DS0");
    ASSERT_NE(cert, 0u);
    CK_RV rv = CKR_OK;
    Attr(*c.token, cert, CKA_VALUE, &rv);
    EXPECT_EQ(rv, k.want);
    // Asked again, the same answer (nothing half-read is kept).
    Attr(*c.token, cert, CKA_VALUE, &rv);
    EXPECT_EQ(rv, k.want);
  }
}

TEST(CnsToken, BrokenFilesAreRefused) {
  CnsCardSpec s = DefaultSpec();
  // A certificate whose header claims more than the file holds, and one
  // that is no SEQUENCE at all.
  s.dsCertContents[0] = {0x30, 0x82, 0x7F, 0xFF, 0x01, 0x02};
  s.dsSlots[1] = s.dsSlots[0];
  s.dsCertContents[1] = {0x04, 0x82, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
  // Key records of the wrong lengths.
  s.authRecords = {{0x10, 0x83, 0x00, 0x00}, {0x11, 0x02, 0xFF, 0xFF}};
  auto c = MakeToken(s);
  for (const char* id : {"DS0", "DS1"}) {
    CK_OBJECT_HANDLE cert = FindOne(*c.token, CKO_CERTIFICATE, id);
    ASSERT_NE(cert, 0u) << id;
    CK_RV rv = CKR_OK;
    Attr(*c.token, cert, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_DEVICE_ERROR) << id;
  }
  // A search that needs an unreadable object's attributes answers the
  // error, not a list without the object.
  {
    auto e = MakeToken(s);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    Bytes value = ReadCertDer(TestPki::Get().cnsCert);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, value.data(), value.size()}};
    CGenericCookie cookie;
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 8;
    EXPECT_EQ(e.token->GetObjs(t, 2, h, &n, cookie), CKR_DEVICE_ERROR);
  }
  // The authentication key record is not a key: no CNS key objects.
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  EXPECT_EQ(FindOne(*c.token, CKO_PRIVATE_KEY, "CNS0"), 0u);
  // The other objects are still there and readable.
  CK_OBJECT_HANDLE cns = FindOne(*c.token, CKO_CERTIFICATE, "CNS0");
  EXPECT_EQ(Attr(*c.token, cns, CKA_VALUE), ReadCertDer(TestPki::Get().cnsCert));

  // An unreadable main file: nothing enumerated, an error.
  auto d = MakeToken(DefaultSpec());
  d.transport->sim.onControl("6f00-storm 50");
  CGenericCookie cookie;
  CK_OBJECT_HANDLE h[4];
  CK_ULONG n = 4;
  EXPECT_NE(d.token->GetObjs(nullptr, 0, h, &n, cookie), CKR_OK);
  d.transport->sim.onControl("clear-faults");
  n = 4;
  EXPECT_EQ(d.token->GetObjs(nullptr, 0, h, &n, cookie), CKR_OK);
  EXPECT_EQ(n, 4u);
}

TEST(CnsToken, CertificateValueIsCheckedBeforeWriting) {
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token), CKR_OK);
  CK_OBJECT_HANDLE cert = FindOne(*c.token, CKO_CERTIFICATE, "DS0");
  const Bytes subject = Attr(*c.token, cert, CKA_SUBJECT);
  const std::size_t mark = c.transport->commands.size();
  Bytes junk = {0x30, 0x82, 0x00, 0x03, 0x01, 0x02, 0x03};
  CK_ATTRIBUTE v{CKA_VALUE, junk.data(), junk.size()};
  EXPECT_EQ(c.token->SetAttributeValue(cert, &v, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(c.transport->Count(mark, 0xD6), 0u);
  // A real certificate replaces the value and the attributes derived from it.
  Bytes other = ReadCertDer(TestPki::Get().cnsCert);
  v = {CKA_VALUE, other.data(), other.size()};
  ASSERT_EQ(c.token->SetAttributeValue(cert, &v, 1), CKR_OK);
  EXPECT_EQ(Attr(*c.token, cert, CKA_VALUE), other);
  EXPECT_NE(Attr(*c.token, cert, CKA_SUBJECT), subject);
  c.token->InvalidateCache();
  EXPECT_EQ(Attr(*c.token, FindOne(*c.token, CKO_CERTIFICATE, "DS0"), CKA_VALUE), other);
}
