// Real DER and BER made by openssl at run time walk end to end through the
// typed readers, and DER re-encodes to the very same bytes.
#include "Buffer.h"
#include "DerWalker.h"
#include "TestUtil.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {
struct RealDer : ::testing::Test {
  static void SetUpTestSuite() {
    dir = testutil::path("objects");
    mkdir(dir.c_str(), 0700);
    made = testutil::makeOpensslObjects(dir, 50, true);
  }
  static std::string dir;
  static bool made;
};
std::string RealDer::dir;
bool RealDer::made = false;

void walkFile(const std::string& file, bool expectSameBytes, derwalk::Stats* out = nullptr) {
  Buffer b;
  ASSERT_EQ(b.loadFile(file.c_str()), 255) << file;
  derwalk::Node root;
  derwalk::Stats st;
  ASSERT_TRUE(derwalk::decode(b, root, st)) << file << " stopped at " << b.getPosition();
  EXPECT_TRUE(b.atEnd()) << file;
  EXPECT_GT(st.oids, 3u);
  Buffer re;
  derwalk::computeSize(re, root);
  derwalk::encode(re, root);
  if (expectSameBytes) {
    ASSERT_EQ(re.getLength(), b.getLength()) << file;
    EXPECT_EQ(std::memcmp(re.getData(), b.getData(), b.getLength()), 0) << file;
  }
  // what we wrote (always definite) is accepted by openssl
  std::string reFile = file + ".re.der";
  ASSERT_EQ(re.saveFile(reFile.c_str()), 255);
  EXPECT_EQ(testutil::run("openssl asn1parse -inform DER -in '" + reFile + "' -noout"), 0) << file;
  if (out) *out = st;
}

TEST_F(RealDer, CertificateCrlAndCmsWalk) {
  ASSERT_TRUE(made);
  derwalk::Stats crl;
  walkFile(dir + "/ca.der", true);
  walkFile(dir + "/crl.der", true, &crl);
  EXPECT_GE(crl.integers, 50u);
  EXPECT_GE(crl.times, 52u);          // this/next update and one date per entry
  walkFile(dir + "/cms.der", false);  // streamed: BER indefinite lengths
}

TEST_F(RealDer, PemCertificateLoads) {
  ASSERT_TRUE(made);
  Buffer pem, der;
  char label[40];
  ASSERT_EQ(pem.loadPemFile((dir + "/ca.pem").c_str(), label, sizeof label), 255);
  EXPECT_STREQ(label, "CERTIFICATE");
  ASSERT_EQ(der.loadFile((dir + "/ca.der").c_str()), 255);
  ASSERT_EQ(pem.getLength(), der.getLength());
  EXPECT_EQ(std::memcmp(pem.getData(), der.getData(), der.getLength()), 0);
}

TEST_F(RealDer, TruncatedOrCorruptedInputFailsCleanly) {
  ASSERT_TRUE(made);
  Buffer b;
  ASSERT_EQ(b.loadFile((dir + "/ca.der").c_str()), 255);
  testutil::Bytes orig(b.getData(), b.getData() + b.getLength());
  for (uint32_t cut : {1u, 4u, 100u, static_cast<uint32_t>(orig.size() - 1)}) {
    Buffer t;
    t.setData(orig.data(), cut);
    derwalk::Node root;
    derwalk::Stats st;
    EXPECT_FALSE(derwalk::decode(t, root, st)) << cut;
  }
  // Every 7th byte flipped: the walk either fails or accepts a tree that
  // stays inside the data, is a fixed point of re-encoding, and never
  // re-encodes to the unmutated certificate (a change is never hidden).
  int accepted = 0, refused = 0;
  for (size_t i = 0; i < orig.size(); i += 7) {
    SCOPED_TRACE(i);
    testutil::Bytes m = orig;
    m[i] ^= 0xFF;
    Buffer t;
    t.setData(m.data(), static_cast<uint32_t>(m.size()));
    derwalk::Node root;
    derwalk::Stats st;
    if (!derwalk::decode(t, root, st)) {
      ++refused;
      continue;
    }
    ++accepted;
    ASSERT_LE(t.getPosition(), t.getLength());
    Buffer first;
    derwalk::computeSize(first, root);
    derwalk::encode(first, root);
    EXPECT_FALSE(first.getLength() == orig.size() &&
                 std::memcmp(first.getData(), orig.data(), orig.size()) == 0);
    derwalk::Node again;
    ASSERT_TRUE(derwalk::decode(first, again, st));
    Buffer second;
    derwalk::computeSize(second, again);
    derwalk::encode(second, again);
    ASSERT_EQ(second.getLength(), first.getLength());
    EXPECT_EQ(std::memcmp(second.getData(), first.getData(), first.getLength()), 0);
  }
  // flips in headers and times are refused, flips in key and signature bits are kept
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

}  // namespace
