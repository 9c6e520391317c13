/*
 * Checks the helpers that copy, merge, search and allocate attribute templates, then the small
 * encoding routines. The template tests look closely at ownership: which results are fresh copies
 * to be released, and which point into the caller's array. Lengths often serve as both input and
 * output, so they are set again where a call needs a capacity.
 */
#include "CKEncoding.h"
#include "CKPkcs1.h"
#include "CKPortable.h"
#include "CKTemplate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes the length from the attribute, since values carry no terminating NUL. A null value reads
// as an empty string.
std::string Value(const CK_ATTRIBUTE& a) {
  return a.pValue ? std::string(static_cast<const char*>(a.pValue), a.ulValueLen) : std::string();
}

TEST(Templates, CopyKeepsLengthQueriesAndDeepCopiesValues) {
  char label[] = "label";
  CK_ATTRIBUTE src[] = {
      {CKA_LABEL, label, 5},
      {CKA_VALUE, nullptr, 20},
      {CKA_ID, label, 0},
  };
  CK_ATTRIBUTE* copy = nullptr;
  ASSERT_TRUE(CK_TemplateCopy(src, 3, &copy));
  EXPECT_NE(copy[0].pValue, src[0].pValue);
  EXPECT_EQ(Value(copy[0]), "label");
  EXPECT_EQ(copy[1].pValue, nullptr);
  EXPECT_EQ(copy[1].ulValueLen, 20u);
  EXPECT_EQ(copy[2].pValue, nullptr);
  EXPECT_EQ(copy[2].ulValueLen, 0u);
  // Changing the source after the copy proves that the value bytes were duplicated, not just the
  // pointer.
  label[0] = 'X';
  EXPECT_EQ(Value(copy[0]), "label");
  // CK_FALSE releases the array along with its values, as fits an array that CK_TemplateCopy
  // allocated.
  EXPECT_TRUE(CK_TemplateFree(copy, 3, CK_FALSE));

  EXPECT_FALSE(CK_TemplateCopy(nullptr, 3, &copy));
  EXPECT_FALSE(CK_TemplateCopy(src, 0, &copy));
  EXPECT_FALSE(CK_TemplateCopy(src, 3, nullptr));
}

TEST(Templates, MergeOverridesAndAppends) {
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE a[] = {{CKA_LABEL, const_cast<char*>("x"), 1}};
  CK_ATTRIBUTE b[] = {{CKA_LABEL, const_cast<char*>("y"), 1}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_ATTRIBUTE* m = nullptr;
  CK_ULONG n = 0;
  // The first template wins for a type found in both, yet the result follows the order of the
  // second. Label appears once, with "x", and token comes after it.
  ASSERT_TRUE(CK_TemplateMerge(a, 1, b, 2, &m, &n));
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(m[0].type, CKA_LABEL);
  EXPECT_EQ(Value(m[0]), "x");
  EXPECT_EQ(m[1].type, CKA_TOKEN);
  EXPECT_EQ(*static_cast<CK_BBOOL*>(m[1].pValue), CK_TRUE);
  CK_TemplateFree(m, n, CK_FALSE);

  CK_ATTRIBUTE a2[] = {{CKA_ID, const_cast<char*>("id"), 2}, {CKA_LABEL, nullptr, 7}};
  // The second template's label and token come first, then the ID found only in the first, making
  // three. The overriding label is a size request, so null and 7 replace the real value "y".
  ASSERT_TRUE(CK_TemplateMerge(a2, 2, b, 2, &m, &n));
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(m[0].type, CKA_LABEL);
  EXPECT_EQ(m[0].pValue, nullptr);
  EXPECT_EQ(m[0].ulValueLen, 7u);
  EXPECT_EQ(m[2].type, CKA_ID);
  EXPECT_EQ(Value(m[2]), "id");
  CK_TemplateFree(m, n, CK_FALSE);

  ASSERT_TRUE(CK_TemplateMerge(nullptr, 0, b, 2, &m, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Value(m[0]), "y");
  // Even with nothing to merge, the values are copies, so releasing the result leaves the source
  // intact.
  EXPECT_NE(m[0].pValue, b[0].pValue);
  CK_TemplateFree(m, n, CK_FALSE);

  EXPECT_FALSE(CK_TemplateMerge(nullptr, 0, nullptr, 0, &m, &n));
  EXPECT_FALSE(CK_TemplateMerge(a, 1, b, 2, nullptr, &n));
}

TEST(Templates, LookupFunctions) {
  CK_ULONG cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>("abc"), 3}};
  EXPECT_EQ(GetAttributePos(CKA_LABEL, t, 2), 1);
  EXPECT_EQ(GetAttributePos(CKA_ID, t, 2), -1);
  EXPECT_EQ(GetAttributePos(CKA_LABEL, nullptr, 2), -1);
  EXPECT_EQ(GetAttributeLen(CKA_LABEL, t, 2), 3u);
  EXPECT_EQ(GetAttributeLen(CKA_ID, t, 2), 0u);

  CK_ULONG len = 0, idx = 9;
  // Returns the pointer held in the template itself, so the caller must not free it.
  EXPECT_EQ(GetAttribute(CKA_LABEL, t, 2, &len, &idx), t[1].pValue);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(GetAttribute(CKA_ID, t, 2, &len, &idx), nullptr);

  // GetAttribute2: length query, exact copy, short buffer refused.
  len = 0;
  EXPECT_TRUE(GetAttribute2(CKA_LABEL, t, 2, nullptr, &len, nullptr));
  EXPECT_EQ(len, 3u);
  char buf[8] = {};
  len = sizeof buf;
  EXPECT_TRUE(GetAttribute2(CKA_LABEL, t, 2, buf, &len, &idx));
  EXPECT_EQ(std::string(buf, len), "abc");
  char small[2] = {'-', '-'};
  len = sizeof small;
  // A capacity of 2 is too small for 3 bytes: the needed length is reported and the buffer stays
  // untouched.
  EXPECT_FALSE(GetAttribute2(CKA_LABEL, t, 2, small, &len, nullptr));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(small[0], '-');
  EXPECT_FALSE(GetAttribute2(CKA_ID, t, 2, buf, &len, nullptr));

  // Starts from a non-null dummy so that the check below can tell a cleared pointer from one left
  // alone.
  void* v = reinterpret_cast<void*>(1);
  EXPECT_FALSE(GetAttribute3(CKA_ID, t, 2, &v, &len, nullptr));
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(GetAttribute3(CKA_CLASS, t, 2, &v, &len, &idx));
  EXPECT_EQ(v, &cls);
  EXPECT_EQ(idx, 0u);
}

TEST(Templates, AllocAndFreeKeepArray) {
  CK_ATTRIBUTE t[] = {{CKA_LABEL, nullptr, 4}, {CKA_ID, nullptr, 0}};
  // Each entry gets a buffer of its stated length; a zero length gets none.
  ASSERT_TRUE(CK_TemplateAlloc(t, 2));
  ASSERT_NE(t[0].pValue, nullptr);
  EXPECT_EQ(t[1].pValue, nullptr);
  std::memcpy(t[0].pValue, "abcd", 4);
  EXPECT_TRUE(CK_TemplateFree(t, 2, CK_TRUE));  // stack array kept
  EXPECT_EQ(t[0].pValue, nullptr);
  EXPECT_EQ(t[0].ulValueLen, 0u);
  EXPECT_FALSE(CK_TemplateFree(t, 0, CK_TRUE));
  EXPECT_FALSE(CK_TemplateAlloc(nullptr, 2));
}

TEST(Encodings, Crc16) {
  EXPECT_EQ(Crc16(reinterpret_cast<const unsigned char*>("abc"), 3), 0x514A);
  // 0x29B1 is the well-known check value for CRC-16 with polynomial 0x1021 and start value 0xFFFF.
  // The empty and null inputs below return that start value unchanged.
  EXPECT_EQ(Crc16(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x29B1);
  EXPECT_EQ(Crc16(reinterpret_cast<const unsigned char*>("abc"), 0), 0xFFFF);
  EXPECT_EQ(Crc16(nullptr, 5), 0xFFFF);
}

TEST(Encodings, HexInvertNormalise) {
  const unsigned char bytes[] = {0x01, 0xAB, 0xF0};
  // Three bytes become six hex digits, plus room for the NUL.
  char text[7] = {};
  BCD2ASC(text, bytes, 3);
  EXPECT_STREQ(text, "01ABF0");

  unsigned char inv[] = {1, 2, 3, 4, 5};
  // Reverses the order of the bytes; their bits are not inverted.
  MemInvert(inv, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inv), 5), std::string("\5\4\3\2\1", 5));

  const unsigned char num[] = {0x00, 0x00, 0x01, 0x02};
  CK_ULONG len = 4;
  // Drops leading zero bytes into a new array the caller must delete[], and lowers the length from
  // 4 to 2.
  unsigned char* norm = NormalizeASN1Integer(num, &len);
  ASSERT_NE(norm, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(norm[0], 0x01);
  EXPECT_EQ(norm[1], 0x02);
  delete[] norm;
  const unsigned char zero[] = {0x00, 0x00};
  len = 2;
  norm = NormalizeASN1Integer(zero, &len);
  ASSERT_NE(norm, nullptr);
  // An all-zero number shrinks to length 0 but still returns an array to delete, whereas an empty
  // input returns null.
  EXPECT_EQ(len, 0u);
  delete[] norm;
  len = 0;
  EXPECT_EQ(NormalizeASN1Integer(num, &len), nullptr);

  const unsigned char padded[] = {0x41, 0x42, 0xFF, 0xFF};
  // Counts back from the end past the padding byte: two FF leave 2, and a buffer of padding alone
  // leaves 0.
  EXPECT_EQ(GetLengthUnpadded(padded, 4, 0xFF), 2u);
  EXPECT_EQ(GetLengthUnpadded(padded + 2, 2, 0xFF), 0u);
  EXPECT_EQ(GetLengthUnpadded(padded, 0, 0xFF), 0u);
}

TEST(Misc, PointerExchangeBuildIdAndContextCheck) {
  int a = 0, b = 0;
  void* slot = &a;
  EXPECT_EQ(InterlockedExchangePointer_portable(&slot, &b), &b);
  EXPECT_EQ(slot, &b);
  EXPECT_EQ(std::strlen(BuildID), 52u);
  EXPECT_STREQ(BuildID, "Vornic Microdevices Vornic CryptoKi ver 2.0.0 RETAIL");
  EXPECT_FALSE(GetForceUseSecondDF());
  // A context the PC/SC library never gave out is invalid.
  EXPECT_EQ(SCardIsValidContextEX(0x12345), static_cast<long>(SCARD_E_INVALID_HANDLE));
}

}  // namespace
