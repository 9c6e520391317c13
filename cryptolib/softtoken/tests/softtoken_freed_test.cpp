// Blocks the token gives back to the allocator hold no key value: this
// program looks into every block freed through operator delete, before it
// is freed, for the bytes of the key under test. It is a program of its own
// so the hook touches no other test.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "HeapHooks.h"
#include "ObjectRecords.h"
#include "SoftTokenModule.h"

namespace {

// The bytes sought, held inverted; nothing is sought while the length is 0.
constexpr size_t kMaxSought = 64;
// Inversion keeps this array from being one more plain copy of the key bytes. Only the complement
// of a byte stored here is ever compared.
unsigned char gSought[kMaxSought];
size_t gSoughtLength = 0;
bool gFound = false;

// Runs on a block that is still allocated, so its contents can be read. It allocates and frees
// nothing, and once a copy is found later blocks are passed over until copyLeftBehind clears
// gFound.
void inspect(void* p) noexcept {
  if (gSoughtLength == 0 || gFound) return;
  const auto* b = static_cast<const unsigned char*>(p);
  // The usable size can exceed the size asked for, so the slack at the end of the block is
  // searched too.
  const size_t n = malloc_usable_size(p);
  const unsigned char first = static_cast<unsigned char>(~gSought[0]);
  // The bound keeps every comparison inside the block: with 72 usable bytes and 64 sought, i runs
  // from 0 to 8. A block under 64 bytes is never read.
  for (size_t i = 0; i + gSoughtLength <= n; ++i) {
    if (b[i] != first) continue;
    size_t k = 1;
    while (k < gSoughtLength && b[i + k] == static_cast<unsigned char>(~gSought[k])) ++k;
    if (k == gSoughtLength) {
      gFound = true;
      return;
    }
  }
}

// The comma expression installs the hook while this file's globals are initialised; the constant
// exists only to carry that assignment.
[[maybe_unused]] const bool kInspecting = (orvo::testing::heap::onRelease = inspect, true);

using softtoken::PKCS11Object;
using softtoken::SoftTokenModule;

// A key value of n bytes whose middle 64 bytes are sought in every freed
// block while `use` runs; the value is wiped before it goes.
bool copyLeftBehind(size_t n, const std::function<void(std::vector<unsigned char>&)>& use) {
  std::vector<unsigned char> value(n);
  // Without the i >> 5 term the bytes would repeat every 256 positions; with it, the byte 256
  // places on is 8 greater.
  for (size_t i = 0; i < n; ++i) value[i] = static_cast<unsigned char>(i * 37 + 11 + (i >> 5));
  // n must be at least 64, or the unsigned subtraction wraps. For n = 300 the sought bytes are 118
  // to 181, so a copy behind a header or cut short at its ends still matches.
  const size_t from = (n - kMaxSought) / 2;
  for (size_t i = 0; i < kMaxSought; ++i) gSought[i] = static_cast<unsigned char>(~value[from + i]);
  gFound = false;
  // Set last, since a nonzero length starts the search: the pattern must be complete and gFound
  // cleared by then.
  gSoughtLength = kMaxSought;
  use(value);
  OPENSSL_cleanse(value.data(), value.size());
  // The search stops before the pattern is wiped, as inspect would otherwise look for the
  // complement of zeros. A failed ASSERT inside `use` returns only from that lambda, so these
  // steps still run.
  gSoughtLength = 0;
  OPENSSL_cleanse(gSought, sizeof gSought);
  return gFound;
}

CK_OBJECT_CLASS kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kGeneric = CKK_GENERIC_SECRET, kDes = CKK_DES;
CK_BBOOL kTrue = CK_TRUE;

// Control for the test below, which would also pass if the hook never ran. The copy is freed as
// the lambda ends, while the search is still on.
TEST(FreedBlocks, TheSearchFindsAnUnwipedCopy) {
  EXPECT_TRUE(copyLeftBehind(300, [](std::vector<unsigned char>& v) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[v.size()]);
    std::memcpy(copy.get(), v.data(), v.size());
  }));
}

TEST(FreedBlocks, KeyValuesAreWipedBeforeTheirBlocksGo) {
  struct Case {
    const char* name;
    size_t length;
    std::function<void(std::vector<unsigned char>&)> use;
  };
  // Each lambda's locals are destroyed before copyLeftBehind stops searching, so the blocks their
  // destructors free are inspected as well.
  const Case cases[] = {
      {"a record written for the disk", 600,
       [](std::vector<unsigned char>& v) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &kSecret, sizeof kSecret},
                             {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                             {CKA_PRIVATE, &kTrue, 1},
                             {CKA_VALUE, v.data(), v.size()}};
         std::unique_ptr<PKCS11Object> blank, object;
         ASSERT_EQ(PKCS11Object::make(t, 4, &blank), CKR_OK);
         ASSERT_EQ(blank->applied(t, 4, softtoken::ApplyMode::kCreate, &object), CKR_OK);
         softtoken::WipedBytes record;
         ASSERT_TRUE(softtoken::encodeRecord(*object, &record));
         // For the 600-byte value the sum is 651, which shows that the record has room for the
         // whole value.
         EXPECT_EQ(record.size(), 4 + v.size() + 8 + 10 + 8 + 4 + 4 + 4 + 1 + 1 + 3 + 4);
       }},
      {"a key wrapped after zeros fill its last block", 300,
       [](std::vector<unsigned char>& v) {
         SoftTokenModule m;
         CK_SESSION_HANDLE h = 0;
         ASSERT_EQ(m.C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
         unsigned char k8[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
         CK_ATTRIBUTE wrapping[] = {{CKA_CLASS, &kSecret, sizeof kSecret},
                                    {CKA_KEY_TYPE, &kDes, sizeof kDes},
                                    {CKA_VALUE, k8, sizeof k8}};
         // CKA_EXTRACTABLE must be true, since PKCS #11 does not let other keys be wrapped.
         CK_ATTRIBUTE key[] = {{CKA_CLASS, &kSecret, sizeof kSecret},
                               {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                               {CKA_EXTRACTABLE, &kTrue, 1},
                               {CKA_VALUE, v.data(), v.size()}};
         CK_OBJECT_HANDLE w = 0, k = 0;
         ASSERT_EQ(m.C_CreateObject(h, wrapping, 3, &w), CKR_OK);
         ASSERT_EQ(m.C_CreateObject(h, key, 4, &k), CKR_OK);
         unsigned char iv[8] = {};
         CK_MECHANISM cbc{CKM_DES_CBC, iv, sizeof iv};
         unsigned char out[512];
         CK_ULONG n = sizeof out;
         ASSERT_EQ(m.C_WrapKey(h, &cbc, w, k, out, &n), CKR_OK);
         // 300 bytes fill 37 DES blocks and leave 4 over; 4 zeros complete the last block, giving
         // 38 * 8 = 304.
         EXPECT_EQ(n, 304u);
         ASSERT_EQ(m.C_CloseSession(h), CKR_OK);
       }},
      {"a search for a key by its value", 300,
       [](std::vector<unsigned char>& v) {
         SoftTokenModule m;
         CK_SESSION_HANDLE h = 0;
         ASSERT_EQ(m.C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
         CK_ATTRIBUTE key[] = {{CKA_CLASS, &kSecret, sizeof kSecret},
                               {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                               {CKA_VALUE, v.data(), v.size()}};
         CK_OBJECT_HANDLE k = 0, found[2] = {};
         ASSERT_EQ(m.C_CreateObject(h, key, 3, &k), CKR_OK);
         // key + 2 with a count of 1 passes CKA_VALUE alone, so the match rests on the key bytes.
         ASSERT_EQ(m.C_FindObjectsInit(h, key + 2, 1), CKR_OK);
         CK_ULONG n = 0;
         // Room for two handles lets an unexpected second match show up in n.
         ASSERT_EQ(m.C_FindObjects(h, found, 2, &n), CKR_OK);
         EXPECT_EQ(n, 1u);
         EXPECT_EQ(found[0], k);
         ASSERT_EQ(m.C_FindObjectsFinal(h), CKR_OK);
         ASSERT_EQ(m.C_CloseSession(h), CKR_OK);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(copyLeftBehind(c.length, c.use));
  }
}

}  // namespace
