// Object handles, the token interface, the search cookie and the token
// multiplexer, with doubles standing in for the card tokens.
#include "CardStatus.h"
#include "FrontendDoubles.h"
#include "ObjectHandle.h"
#include "TokenMultiplexer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

using namespace fetest;

namespace {

// The attribute borrows b's storage, so b has to outlive it and must not be resized while the
// template is in use. An empty vector gives a null pointer with length 0. The non-const reference
// keeps temporaries from binding, which is why the tests name every buffer.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE t, Bytes& b) {
  return {t, b.empty() ? nullptr : b.data(), b.size()};
}

TEST(ObjectHandle, DefaultsOfASessionDataObject) {
  CObjectHandle h(true);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}};
  ASSERT_EQ(h.SetAttributeValue(t, 2), CKR_OK);
  // 9 is neither CK_TRUE nor CK_FALSE, so the comparisons below hold only if GetAttributeValue
  // wrote each value.
  CK_BBOOL tok = 9, priv = 9, mod = 9;
  CK_BYTE label[8];
  CK_BYTE value[8];
  CK_ATTRIBUTE q[] = {{CKA_TOKEN, &tok, 1},
                      {CKA_PRIVATE, &priv, 1},
                      {CKA_MODIFIABLE, &mod, 1},
                      {CKA_LABEL, label, sizeof label},
                      {CKA_VALUE, value, sizeof value}};
  // One missing attribute makes the whole call return an error, yet the four entries before it are
  // still filled. The two absent attributes differ: the label reads as present with length 0,
  // while the value is marked unavailable in its own length field.
  EXPECT_EQ(h.GetAttributeValue(q, 5), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(tok, CK_FALSE);
  EXPECT_EQ(priv, CK_FALSE);
  EXPECT_EQ(mod, CK_TRUE);
  EXPECT_EQ(q[3].ulValueLen, 0u);
  EXPECT_EQ(q[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST(ObjectHandle, LengthQueryAndShortBuffer) {
  CObjectHandle h(true);
  Bytes app = S("hello");
  CK_ATTRIBUTE t[] = {A(CKA_APPLICATION, app)};
  ASSERT_EQ(h.SetAttributeValue(t, 1), CKR_OK);
  // A null buffer asks for the length alone: 5 for "hello", with CKR_OK.
  CK_ATTRIBUTE q{CKA_APPLICATION, nullptr, 0};
  EXPECT_EQ(h.GetAttributeValue(&q, 1), CKR_OK);
  EXPECT_EQ(q.ulValueLen, 5u);
  CK_BYTE small[3] = {1, 2, 3};
  // The whole entry is set again because the length query left 5 in ulValueLen; the call must see
  // the real room of 3 bytes.
  q = {CKA_APPLICATION, small, 3};
  EXPECT_EQ(h.GetAttributeValue(&q, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(q.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(small[0], 1);  // nothing copied
}

// An object made with false holds no attributes of its own, so even CKA_TOKEN, which a session
// object answers, is refused. v needs no start value because it is not read.
TEST(ObjectHandle, TokenObjectHandleHasNoAttributes) {
  CObjectHandle h(false);
  CK_BBOOL v;
  CK_ATTRIBUTE q{CKA_TOKEN, &v, 1};
  EXPECT_EQ(h.GetAttributeValue(&q, 1), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(ObjectHandle, MatchRules) {
  CObjectHandle h(true);
  Bytes serial = B({0x01, 0x02});
  Bytes id = S("X");
  CK_ATTRIBUTE t[] = {A(CKA_SERIAL_NUMBER, serial), A(CKA_ID, id)};
  ASSERT_EQ(h.SetAttributeValue(t, 2), CKR_OK);
  // 00 01 02 against the stored 01 02 shows that a leading zero byte does not count in a serial
  // number.
  Bytes padded = B({0x00, 0x01, 0x02}), otherId = S("Y"), label = S("L");
  CK_ATTRIBUTE s1[] = {A(CKA_SERIAL_NUMBER, padded)};
  EXPECT_TRUE(h.Match(s1, 1));
  CK_ATTRIBUTE s2[] = {A(CKA_SERIAL_NUMBER, padded), A(CKA_ID, otherId)};
  EXPECT_FALSE(h.Match(s2, 2));  // the remaining attributes are still checked
  CK_ATTRIBUTE s3[] = {A(CKA_LABEL, label)};
  EXPECT_TRUE(h.Match(s3, 1));  // an absent label reads empty, and empty matches
  EXPECT_TRUE(h.Match(nullptr, 0));
}

// Each object is deleted before the next is made, so the allocator may hand out the same address
// again. A handle taken from the address would then repeat and make insert report false.
TEST(ObjectHandle, HandlesAreCountersNeverReused) {
  std::set<CK_OBJECT_HANDLE> seen;
  for (int i = 0; i < 100; ++i) {
    auto* h = new CObjectHandle();
    EXPECT_TRUE(seen.insert(h->ModuleHandle()).second);
    EXPECT_NE(h->ModuleHandle(), reinterpret_cast<CK_OBJECT_HANDLE>(h));
    delete h;
  }
}

// Values without a counterpart get a different answer per table: CKK_RSA, not a symmetric key
// type, gives 0, while the hardware feature class gives -1.
TEST(ObjectHandle, MappingTables) {
  EXPECT_EQ(SymKeyType2CKK(0x82), CKK_DES3);
  EXPECT_EQ(SymKeyType2CKK(1), CKK_GENERIC_SECRET);
  EXPECT_EQ(CKK2SymKeyType(CKK_RSA), 0);
  EXPECT_EQ(CKK2SymKeyType(CKK_AES), 10);
  EXPECT_EQ(ObjectClass2ObjectType(CKO_HW_FEATURE), -1);
  EXPECT_EQ(ObjectClass2ObjectType(CKO_DATA), 4);
  EXPECT_EQ(CKAttr2AttrType(CKA_CLASS), 0);
  EXPECT_EQ(CKAttr2AttrType(CKA_APPLICATION), 9);
  EXPECT_EQ(SIZEOF_g_SymKeyType2CKK, 15u);
}

TEST(Token, MechanismTableOfTheCombinedToken) {
  // The CNS member is null, so the 14 mechanisms do not depend on its presence.
  CCns_Ffs_Token_tc t("R", std::make_unique<FfsDouble>("R"), nullptr);
  CK_ULONG n = 0;
  ASSERT_EQ(t.GetMechanismList(nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 14u);
  std::vector<CK_MECHANISM_TYPE> list(14);
  // 13 is one entry short of the 14 needed. The call must refuse and write the needed count back,
  // so that a caller can allocate and try again.
  CK_ULONG small = 13;
  EXPECT_EQ(t.GetMechanismList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 14u);
  EXPECT_EQ(t.GetMechanismList(list.data(), &n), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(list[13], CKM_DES3_MAC);
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(t.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  // 0xA01 is CKF_HW (0x001), CKF_DECRYPT (0x200) and CKF_SIGN (0x800) together.
  EXPECT_EQ(info.flags, 0xA01u);
  EXPECT_EQ(t.GetMechanismInfo(CKM_SHA256, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(t.GetMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
  // A member on its own offers no mechanisms. That is a successful answer with count 0, and a
  // query for a single mechanism then finds nothing.
  FfsDouble empty("R");
  EXPECT_EQ(empty.GetMechanismList(nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(empty.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
}

TEST(Token, UniqueIdsAndBaseInitFunctions) {
  auto a = std::make_unique<FfsDouble>("R");
  const auto idA = a->GetUniqueId();
  // The first token is gone before b exists, so an identifier greater than idA shows that
  // identifiers of destroyed tokens are not handed out again.
  a.reset();
  // Declarators are constructed from left to right, so b takes its identifier just before c and
  // the two differ by exactly 1.
  FfsDouble b("R"), c("R");
  EXPECT_EQ(c.GetUniqueId(), b.GetUniqueId() + 1);
  EXPECT_GT(b.GetUniqueId(), idA);
  // The qualified name bypasses any override in the double and reaches the base class version.
  EXPECT_EQ(b.CToken::InitToken(nullptr, 0, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(b.CToken::InitPIN(nullptr, 0), CKR_FUNCTION_FAILED);
}

TEST(Token, MatchUsesTheTokensAttributes) {
  FfsDouble t("R");
  const CK_OBJECT_HANDLE h = t.Add({{CKA_ID, S("AB")}});
  // The trailing zero byte makes the second value one byte longer. It must not match, so an
  // identifier is compared over its full length, unlike the serial number with its leading zero.
  Bytes same = S("AB"), longer = B({'A', 'B', 0});
  CK_ATTRIBUTE s1[] = {A(CKA_ID, same)}, s2[] = {A(CKA_ID, longer)};
  EXPECT_TRUE(t.Match(h, s1, 1));
  EXPECT_FALSE(t.Match(h, s2, 1));
  // With nothing to compare the answer is a match, here even for a handle that did not come from
  // Add.
  EXPECT_TRUE(t.Match(999, nullptr, 0));
}

// The convention has three cases: a null output asks for the length, a short one is refused with
// the needed length written back, and a sufficient one receives the digest.
TEST(Token, OneShotDigestsFollowTheLengthConvention) {
  const Bytes abc = S("abc");
  CK_ULONG len = 0;
  EXPECT_EQ(CToken::ComputeSHA1(abc.data(), 3, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 20u);
  CK_BYTE out[20];
  len = 10;
  EXPECT_EQ(CToken::ComputeSHA1(abc.data(), 3, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
  len = 20;
  EXPECT_EQ(CToken::ComputeSHA1(abc.data(), 3, out, &len), CKR_OK);
  // The reference digest comes straight from OpenSSL, so the result is not checked against the
  // code under test.
  CK_BYTE ref[20];
  SHA1(abc.data(), 3, ref);
  EXPECT_EQ(0, std::memcmp(out, ref, 20));
  // The array has room for 20 bytes; the refusal rests on the stated length of 15, one less than
  // an MD5 digest.
  len = 15;
  EXPECT_EQ(CToken::ComputeMD5(abc.data(), 3, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
}

// A block of 128 bytes with 35 data bytes is 00, the block type, 128 - 3 - 35 = 90 padding bytes
// at 2 to 91, a zero separator at 92, and the data from 93 on.
TEST(Token, Pkcs1Pack) {
  Bytes data(35, 0x11);
  CK_BYTE out[128];
  CK_ULONG len = sizeof out;
  ASSERT_EQ(CToken::PKCS1pack(1, 128, data.data(), 35, out, &len), CKR_OK);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x01);
  for (int i = 2; i < 92; ++i) ASSERT_EQ(out[i], 0xFF) << i;
  EXPECT_EQ(out[92], 0x00);
  EXPECT_EQ(out[93], 0x11);
  ASSERT_EQ(CToken::PKCS1pack(2, 128, data.data(), 35, out, &len), CKR_OK);
  // Type 2 padding must not contain a zero byte, since the first zero after the type marks where
  // the data starts.
  for (int i = 2; i < 92; ++i) ASSERT_NE(out[i], 0x00) << i;
  // An unknown block type is answered with 32 one bits, not with all ones of a wider CK_RV.
  EXPECT_EQ(CToken::PKCS1pack(3, 128, data.data(), 35, out, &len), 0xFFFFFFFFUL);
  len = 100;
  EXPECT_EQ(CToken::PKCS1pack(1, 128, data.data(), 35, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128u);
  // The format needs 11 bytes beside the data (three fixed and at least eight of padding), so 128
  // bytes take at most 117 and 118 is one too many.
  Bytes tooLong(118, 1);
  len = 128;
  EXPECT_EQ(CToken::PKCS1pack(1, 128, tooLong.data(), 118, out, &len), CKR_DATA_LEN_RANGE);
}

TEST(Cookie, Contract) {
  CGenericCookie c;
  unsigned long size = 0;
  EXPECT_FALSE(c.isSet());
  // An unset cookie refuses even the pure length query, so false here does not mean a short
  // buffer.
  EXPECT_FALSE(c.GetCookie(nullptr, &size));
  const char data[] = "abcdef";
  EXPECT_EQ(c.SetCookie(data, 6), 6u);
  EXPECT_TRUE(c.GetCookie(nullptr, &size));
  EXPECT_EQ(size, 6u);
  char buf[6];
  // A short buffer returns false but leaves the needed 6 in size, which is why the next call with
  // the same variable succeeds.
  size = 3;
  EXPECT_FALSE(c.GetCookie(buf, &size));
  EXPECT_EQ(size, 6u);
  EXPECT_TRUE(c.GetCookie(buf, &size));
  EXPECT_EQ(0, std::memcmp(buf, data, 6));
  EXPECT_FALSE(c.GetCookie(buf, nullptr));
  c.ResetCookie();
  EXPECT_FALSE(c.isSet());
}

// ---- multiplexer ---------------------------------------------------------------

struct Combined {
  // Borrowed pointers to the doubles, null for a member left out. The token owns both, so they are
  // valid only as long as it lives.
  FfsDouble* ffs;
  CnsDouble* cns;
  std::unique_ptr<CCns_Ffs_Token_tc> token;
  Combined(bool withFfs = true, bool withCns = true) {
    auto f = withFfs ? std::make_unique<FfsDouble>("R") : nullptr;
    auto c = withCns ? std::make_unique<CnsDouble>("R") : nullptr;
    // The raw pointers must be taken before the moves below, which leave f and c null.
    ffs = f.get(), cns = c.get();
    token = std::make_unique<CCns_Ffs_Token_tc>("R", std::move(f), std::move(c));
  }
};

// Six objects are fetched four at a time, giving 4, 2 and then 0. The first answer already spans
// both members, and the cookie carries the position from call to call.
TEST(Multiplexer, SearchDeliversInPiecesWithStableHandles) {
  Combined m;
  for (int i = 0; i < 3; ++i) m.ffs->Add({{CKA_CLASS, V<CK_OBJECT_CLASS>(CKO_DATA)}});
  for (int i = 0; i < 3; ++i) m.cns->Add({{CKA_CLASS, V<CK_OBJECT_CLASS>(CKO_DATA)}});
  CGenericCookie cookie;
  CK_OBJECT_HANDLE h[8];
  std::vector<CK_OBJECT_HANDLE> first;
  for (CK_ULONG want : {4u, 2u, 0u}) {
    // n is the room on the way in and the count delivered on the way out, so it has to be set
    // again in each round.
    CK_ULONG n = 4;
    ASSERT_EQ(m.token->GetObjs(nullptr, 0, h, &n, cookie), CKR_OK);
    EXPECT_EQ(n, want);
    first.insert(first.end(), h, h + n);
  }
  // A second search finds the same objects under the same handles.
  CGenericCookie again;
  CK_ULONG n = 8;
  ASSERT_EQ(m.token->GetObjs(nullptr, 0, h, &n, again), CKR_OK);
  ASSERT_EQ(n, 6u);
  // Comparing vectors checks the order as well as the handles.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(h, h + 6), first);
  EXPECT_EQ(m.token->GetObjectSize(h[0], &n), CKR_OK);
  EXPECT_EQ(m.token->GetObjectSize(987654, &n), CKR_OBJECT_HANDLE_INVALID);
}

// One member alone exceeds 255 objects, and so does the sum. At 64 handles a call, 500 objects
// need at least eight calls and then an empty one that ends the search.
TEST(Multiplexer, SearchIsNotCutAt255Objects) {
  Combined m;
  for (int i = 0; i < 300; ++i) m.ffs->Add({});
  for (int i = 0; i < 200; ++i) m.cns->Add({});
  CGenericCookie cookie;
  std::set<CK_OBJECT_HANDLE> all;
  std::vector<CK_OBJECT_HANDLE> h(64);
  // The bound of 100 rounds ends the test even if the search would go on delivering.
  for (int round = 0; round < 100; ++round) {
    CK_ULONG n = h.size();
    ASSERT_EQ(m.token->GetObjs(nullptr, 0, h.data(), &n, cookie), CKR_OK);
    if (n == 0) break;
    // Only the first n entries belong to this round; the rest may be left from an earlier one. The
    // set drops duplicates, so a size of 500 proves that no object is missing and that no two
    // share a handle.
    all.insert(h.begin(), h.begin() + static_cast<long>(n));
  }
  EXPECT_EQ(all.size(), 500u);
}

TEST(Multiplexer, LoginSharesCredentialsAndRefusesLongPins) {
  Combined m;
  Bytes longPin(17, '1');
  // A PIN of 17 characters is refused before the FFS member is asked, as its call count of 0
  // shows.
  EXPECT_EQ(m.token->Login(CKU_USER, longPin.data(), longPin.size()), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(m.ffs->log.calls, 0);
  Bytes wrong = S("00000000"), pin = S("12345678");
  // The wrong PIN goes first to show that a failed login leaves the token logged out and does not
  // hinder the right one.
  EXPECT_EQ(m.token->Login(CKU_USER, wrong.data(), wrong.size()), CKR_PIN_INCORRECT);
  EXPECT_FALSE(m.token->isLoggedin(CKU_USER));
  ASSERT_EQ(m.token->Login(CKU_USER, pin.data(), pin.size()), CKR_OK);
  // One login on the combined token also logs in the CNS member, and Logout below takes both back.
  EXPECT_TRUE(m.cns->isLoggedin(CKU_USER));
  EXPECT_EQ(m.cns->patches, 1);
  EXPECT_TRUE(m.token->isLoggedin(CKU_USER));
  EXPECT_EQ(m.token->Logout(), CKR_OK);
  EXPECT_FALSE(m.cns->isLoggedin(CKU_USER));
  EXPECT_FALSE(m.token->isLoggedin(CKU_USER));
}

TEST(Multiplexer, CardStatusMapping) {
  // 6A 84 and 6A 82 share their first byte but not their result: only the former has a row of its
  // own, so the latter falls through to CKR_DEVICE_ERROR. The PC/SC codes are cast to long just as
  // in MapCardStatus, so they compare equal whatever the width of long.
  struct Row {
    long status;
    CK_RV rv;
  } rows[] = {{0, CKR_OK},
              {0x9000, CKR_OK},
              {0x9001, CKR_OK},
              {0x63C2, CKR_PIN_INCORRECT},
              {0x6700, CKR_DEVICE_ERROR},
              {0x6B00, CKR_DEVICE_ERROR},
              {0x6F00, CKR_DEVICE_ERROR},
              {0x6982, CKR_USER_NOT_LOGGED_IN},
              {0x6983, CKR_PIN_LOCKED},
              {0x6A84, CKR_DEVICE_MEMORY},
              {0x6A82, CKR_DEVICE_ERROR},
              {static_cast<long>(0x80100069L), CKR_DEVICE_REMOVED},   // removed card
              {static_cast<long>(0x8010000CL), CKR_DEVICE_REMOVED},   // no smart card
              {static_cast<long>(0x8010000AL), CKR_DEVICE_ERROR}};    // no answer in time
  for (const Row& r : rows) EXPECT_EQ(MapCardStatus(r.status), r.rv) << std::hex << r.status;
}

// The user-PIN token flags from the answer to a VERIFY without data, for a
// PIN of 3 tries.
TEST(CardStatus, UserPinFlagsFromTheTriesLeft) {
  constexpr CK_FLAGS low = CKF_USER_PIN_COUNT_LOW, last = CKF_USER_PIN_FINAL_TRY,
                     locked = CKF_USER_PIN_LOCKED;
  // With 3 tries, 63 C3 means none is used up and 63 CF exceeds the limit, so neither sets a flag.
  // 63 00 counts as a wrong PIN elsewhere but lacks the C that introduces a counter, so it gives
  // none either.
  const struct {
    long status;
    CK_FLAGS flags;
  } rows[] = {{0x9000, 0},      {0, 0},           {0x63C3, 0},       {0x63C2, low},
              {0x63C1, low | last}, {0x63C0, low | locked}, {0x6983, low | locked},
              {0x6A88, 0},      {0x6982, 0},      {0x6300, 0},       {0x63CF, 0}};
  for (const auto& r : rows) EXPECT_EQ(UserPinFlags(r.status, 3), r.flags) << std::hex << r.status;
}

TEST(Multiplexer, InitTokenChecksAndWritesTheDescriptor) {
  Combined m;
  Bytes label(32, 'L');
  // Five and nine characters are refused for their length, while eight gets as far as the later
  // checks.
  Bytes five = S("12345"), nine = S("123456789"), eight = S("87654321");
  EXPECT_EQ(m.token->InitToken(five.data(), 5, label.data()), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(m.token->InitToken(nine.data(), 9, label.data()), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(m.token->InitToken(nullptr, 8, label.data()), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m.token->InitToken(eight.data(), 8, label.data()),
            CKR_FUNCTION_FAILED);  // flag bit 0 clear
  // Sets bit 0, which stopped the call above, so that the next one gets past this check.
  m.ffs->desc.bytes[62] = 0x03;
  std::memset(m.ffs->desc.bytes + 14, 'x', 45);
  // The CNS double keeps the base behaviour (CKR_FUNCTION_FAILED).
  EXPECT_EQ(m.token->InitToken(eight.data(), 8, label.data()), CKR_FUNCTION_FAILED);
  // The CNS member's failure ends the call before the descriptor is written.
  EXPECT_EQ(m.ffs->writes, 0);
  // With the flag still set, the result now comes from the failed descriptor read, 6F 00 being
  // mapped to CKR_DEVICE_ERROR.
  m.ffs->readStatus = 0x6F00;
  EXPECT_EQ(m.token->InitToken(eight.data(), 8, label.data()), CKR_DEVICE_ERROR);
}

TEST(Multiplexer, InfoJoinsBothMembers) {
  Combined m;
  std::memset(m.ffs->info.label, 'F', 32);
  std::memset(m.cns->info.label, 'C', 32);
  std::memset(m.cns->info.serialNumber, '7', 16);
  m.ffs->info.flags = CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  // The two flag sets overlap in one bit and each has one of its own. The expected result equals
  // the CNS set, so the flags are neither merged with OR, which would keep
  // CKF_USER_PIN_INITIALIZED, nor with AND, which would drop CKF_LOGIN_REQUIRED.
  m.cns->info.flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
  CK_TOKEN_INFO info{};
  ASSERT_EQ(m.token->GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.label[0], 'F');
  EXPECT_EQ(info.serialNumber[0], '7');
  EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED);
}

TEST(Multiplexer, ProfileRoutingWithoutConfiguration) {
  Combined m;
  m.cns->SetCNSAppPresent(1);
  m.cns->SetDSApp(DSApp_InCNS);
  // An empty label or id means the attribute is left out of the template. CNS0 leads to the CNS
  // member by label as well as by id, while DS2 and DS5 go to different members.
  struct Case {
    const char* label;
    const char* id;
    CK_OBJECT_CLASS cls;
    const char* member;
  } cases[] = {{"PDATA", "", CKO_DATA, "cns"},       {"CNS0", "", CKO_CERTIFICATE, "cns"},
               {"", "CNS0", CKO_PRIVATE_KEY, "cns"}, {"", "DS2", CKO_CERTIFICATE, "cns"},
               {"", "DS5", CKO_CERTIFICATE, "ffs"},  {"Other", "", CKO_DATA, "ffs"}};
  for (const Case& c : cases) {
    Bytes cls = V<CK_OBJECT_CLASS>(c.cls), label = S(c.label), id = S(c.id);
    std::vector<CK_ATTRIBUTE> t = {A(CKA_CLASS, cls)};
    if (!label.empty()) t.push_back(A(CKA_LABEL, label));
    if (!id.empty()) t.push_back(A(CKA_ID, id));
    // Objects pile up over the cases, so the growth is measured. Checking both members shows that
    // an object lands in exactly one of them.
    const auto ffsBefore = m.ffs->objects.size(), cnsBefore = m.cns->objects.size();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(m.token->CreateObject(t.data(), t.size(), &h), CKR_OK);
    EXPECT_EQ(m.cns->objects.size() - cnsBefore, std::string(c.member) == "cns" ? 1u : 0u)
        << c.label << c.id;
    EXPECT_EQ(m.ffs->objects.size() - ffsBefore, std::string(c.member) == "ffs" ? 1u : 0u)
        << c.label << c.id;
  }
  // Without CKA_CLASS the template is refused as incomplete.
  CK_ATTRIBUTE noClass[] = {{CKA_LABEL, nullptr, 0}};
  CK_OBJECT_HANDLE h;
  EXPECT_EQ(m.token->CreateObject(noClass, 1, &h), CKR_TEMPLATE_INCOMPLETE);
}

// The file is zeroed apart from byte 0, so that byte alone decides. Both of its hex digits matter:
// 0x01 and 0x11 differ in the result, and so do 0x10 and 0x11.
TEST(Multiplexer, DsSlotCountFromTheMainFile) {
  struct Row {
    unsigned char b;
    int n;
  } rows[] = {{0x00, 3}, {0x11, 4}, {0x01, 3}, {0x02, 3}, {0x10, 6}, {0x21, 4}};
  for (const Row& r : rows) {
    _CNS_MainFile f{};
    f.bytes[0] = r.b;
    // The cast makes a failure print the byte as a number instead of a character.
    EXPECT_EQ(f.GetObjectsMaxCount(), r.n) << int(r.b);
  }
}

// Without the FFS member key generation fails cleanly, but login still works through the CNS
// member alone. The ffs pointer is null here and must not be used.
TEST(Multiplexer, MembersMissing) {
  Combined cnsOnly(false, true);
  CK_OBJECT_HANDLE h;
  CK_MECHANISM mech{CKM_DES_KEY_GEN, nullptr, 0};
  EXPECT_EQ(cnsOnly.token->GenerateKey(&mech, nullptr, 0, &h), CKR_FUNCTION_FAILED);
  Bytes pin = S("12345678");
  EXPECT_EQ(cnsOnly.token->Login(CKU_USER, pin.data(), pin.size()), CKR_OK);
  EXPECT_TRUE(cnsOnly.token->isLoggedin(CKU_USER));
  cnsOnly.cns->valid = false;
  EXPECT_FALSE(cnsOnly.token->isValid());
}

}  // namespace
