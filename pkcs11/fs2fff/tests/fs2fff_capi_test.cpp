// The object file-system token through the module's C API, on the card
// "fs2fff" behind pcscd + vpcd (run by fs2fff_e2e_test.sh, which sets
// FS2FFF_MODULE, CARDSIM_CONTROL and CARDSIM_PKI). The card's APDU log
// comes from the simulator's control socket.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Tests searches, attribute reads and object sizes through the PKCS#11 functions of a module
// loaded with dlopen. Each test loads and initializes the module, opens a session on the first
// slot with a token, and gives all of it up in TearDown. Expected values come from the test PKI's
// files and from the labels on the simulated card, whose control socket also supplies the log of
// the commands a search sent. The tests depend on the card's set of objects and in places on their
// listing order.
std::string Control(const std::string& command) {
  const char* path = std::getenv("CARDSIM_CONTROL");
  if (!path) return "";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is held back, so the path stays terminated; a longer path is
  // cut.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  const std::string line = command + "\n";
  (void)!write(fd, line.data(), line.size());
  std::string out;
  char buf[4096];
  // The reply ends at a newline; a log has a count line first.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // The reply also ends when the other side closes the connection or the read fails.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (command != "log" && out.find('\n') != std::string::npos) break;
    if (command == "log" && out.size() > 3) {
      // The count follows the first three characters of the reply. With a count of 2 the loop ends
      // at 3 newlines: the count line and two entries. A count that has only partly arrived cannot
      // end the loop, because there is no newline yet.
      const std::size_t lines = std::strtoul(out.c_str() + 3, nullptr, 10);
      if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines + 1) break;
    }
  }
  close(fd);
  return out;
}

// Commands of the APDU log ("> HEX" lines) that start with prefix.
std::size_t CountCommands(const std::string& log, const std::string& prefix) {
  // The search resumes one character after each hit, or it would find the same one forever. The ">
  // " in front ties the prefix to the start of a command.
  std::size_t n = 0, pos = 0;
  while ((pos = log.find("> " + prefix, pos)) != std::string::npos) ++n, ++pos;
  return n;
}

// A field stays empty when its file cannot be read; SearchTable checks both before using them.
struct CertFacts {
  Bytes serial, modulus2048;
};

// Both numbers come out as unsigned big-endian bytes without leading zeros, the form BN_bn2bin
// writes. The test adds the extra 00 itself.
CertFacts ReadFacts() {
  CertFacts f;
  const std::string pki = std::getenv("CARDSIM_PKI") ? std::getenv("CARDSIM_PKI") : "";
  if (FILE* fp = std::fopen((pki + "/rsa1024.pem").c_str(), "r")) {
    X509* x = PEM_read_X509(fp, nullptr, nullptr, nullptr);
    std::fclose(fp);
    if (x) {
      // The serial number still belongs to x, while the BIGNUM made from it is new and must be
      // freed here.
      BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
      f.serial.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, f.serial.data());
      BN_free(bn);
      X509_free(x);
    }
  }
  if (FILE* fp = std::fopen((pki + "/ds0.key").c_str(), "r")) {
    EVP_PKEY* k = PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr);
    std::fclose(fp);
    // Starts null so that OpenSSL allocates the BIGNUM, which is then freed below.
    BIGNUM* n = nullptr;
    if (k && EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
      f.modulus2048.resize(static_cast<std::size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, f.modulus2048.data());
      BN_free(n);
    }
    EVP_PKEY_free(k);
  }
  return f;
}

// TearDown also runs after a skipped or failed SetUp, which is why the members start out null and
// are tested before use.
class Fs2fffCapi : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* module = std::getenv("FS2FFF_MODULE");
    if (!module) GTEST_SKIP() << "FS2FFF_MODULE not set (run by fs2fff_e2e_test.sh)";
    lib_ = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib_, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[8];
    // On entry the room in slots, on return the number of slots that hold a token.
    CK_ULONG n = 8;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    ASSERT_GE(n, 1u);
    slot_ = slots[0];
    ASSERT_EQ(
        f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
        CKR_OK);
  }
  void TearDown() override {
    if (f_) {
      f_->C_CloseAllSessions(slot_);
      // The module must be finalized while it is still loaded.
      f_->C_Finalize(nullptr);
    }
    if (lib_) dlclose(lib_);
  }
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void Login() {
    CK_UTF8CHAR pin[] = "12345678";
    ASSERT_EQ(f_->C_Login(session_, CKU_USER, pin, 8), CKR_OK);
  }
  // All matches, collected in batches of `batch`.
  CK_RV Find(std::vector<CK_ATTRIBUTE> tmpl, std::vector<CK_OBJECT_HANDLE>& found,
             CK_ULONG batch = 16) {
    // batch may be at most 16, the size of h below.
    found.clear();
    CK_RV rv = f_->C_FindObjectsInit(session_, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size());
    if (rv != CKR_OK) return rv;
    for (;;) {
      CK_OBJECT_HANDLE h[16];
      CK_ULONG n = 0;
      rv = f_->C_FindObjects(session_, h, batch, &n);
      // CKR_OK with a count of zero marks the end of the matches.
      if (rv != CKR_OK || n == 0) break;
      found.insert(found.end(), h, h + n);
    }
    // Also reached after a failed C_FindObjects, since a search left open would make the next
    // C_FindObjectsInit fail.
    f_->C_FindObjectsFinal(session_);
    return rv;
  }
  std::string Label(CK_OBJECT_HANDLE h) {
    char buf[64];
    CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
    // An error, such as a label longer than 64 bytes, shows as "?", which no expected set
    // contains.
    if (f_->C_GetAttributeValue(session_, h, &a, 1) != CKR_OK) return "?";
    return std::string(buf, a.ulValueLen);
  }
  // A multiset ignores the listing order but counts duplicates, so three objects labelled "Firma
  // 1024" differ from two.
  std::multiset<std::string> Labels(const std::vector<CK_OBJECT_HANDLE>& hs) {
    std::multiset<std::string> out;
    for (auto h : hs) out.insert(Label(h));
    return out;
  }

  void* lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

// Not const, because pValue in CK_ATTRIBUTE is a plain void pointer.
CK_OBJECT_CLASS kCert = CKO_CERTIFICATE, kPriv = CKO_PRIVATE_KEY, kPub = CKO_PUBLIC_KEY,
                kDomain = CKO_DOMAIN_PARAMETERS, kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE;

// Runs each template and compares the labels of the objects found. The cases share one session, so
// the login state has to be restored after each.
TEST_F(Fs2fffCapi, SearchTable) {
  const CertFacts facts = ReadFacts();
  ASSERT_FALSE(facts.serial.empty());
  ASSERT_EQ(facts.modulus2048.size(), 256u);
  // An extra leading 00 leaves a number unchanged, so this serial and the modulus below must still
  // match. The modulus without its last byte is another number and must not.
  Bytes serial00 = facts.serial;
  serial00.insert(serial00.begin(), 0x00);
  Bytes modulus00 = facts.modulus2048;
  modulus00.insert(modulus00.begin(), 0x00);
  Bytes modulusShort(facts.modulus2048.begin(), facts.modulus2048.end() - 1);
  // One byte short of the eight-byte date that the search compares.
  unsigned char date7[7] = {'2', '0', '2', '6', '0', '1', '0'};
  char firma[] = "Firma 1024";

  struct Case {
    const char* what;
    bool login;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
    // Compared only when rv is CKR_OK.
    std::multiset<std::string> labels;
  };
  // Seven objects show without login. Login adds two private keys, the DES3 key and the private
  // data object, which makes 11. The empty label belongs to one of the two certificates.
  const std::vector<Case> cases = {
      {"empty template, no login",
       false,
       {},
       CKR_OK,
       {"Firma 1024", "Firma 1024", "Chiave 2048", "Dato pubblico", "Dato fisso", "",
        "Dato altrove"}},
      {"empty template, logged in",
       true,
       {},
       CKR_OK,
       {"Firma 1024", "Firma 1024", "Firma 1024", "Chiave 2048", "Chiave 2048", "Chiave DES3",
        "Dato pubblico", "Dato privato", "Dato fisso", "", "Dato altrove"}},
      {"private keys without login", false, {{CKA_CLASS, &kPriv, sizeof kPriv}}, CKR_OK, {}},
      {"private keys logged in",
       true,
       {{CKA_CLASS, &kPriv, sizeof kPriv}},
       CKR_OK,
       {"Firma 1024", "Chiave 2048"}},
      {"domain parameters", false, {{CKA_CLASS, &kDomain, sizeof kDomain}}, CKR_ARGUMENTS_BAD, {}},
      {"empty label", false, {{CKA_LABEL, nullptr, 0}}, CKR_OK, {""}},
      {"CKA_SIGN without a class",
       true,
       {{CKA_SIGN, &kTrue, 1}},
       CKR_OK,
       {"Firma 1024", "Chiave 2048"}},
      {"7-byte start date", true, {{CKA_START_DATE, date7, 7}}, CKR_OK, {}},
      {"serial with an extra 00",
       false,
       {{CKA_CLASS, &kCert, sizeof kCert}, {CKA_SERIAL_NUMBER, serial00.data(), serial00.size()}},
       CKR_OK,
       {"Firma 1024"}},
      {"modulus with an extra 00",
       false,
       {{CKA_CLASS, &kPub, sizeof kPub}, {CKA_MODULUS, modulus00.data(), modulus00.size()}},
       CKR_OK,
       {"Chiave 2048"}},
      {"modulus one byte short",
       false,
       {{CKA_CLASS, &kPub, sizeof kPub}, {CKA_MODULUS, modulusShort.data(), modulusShort.size()}},
       CKR_OK,
       {}},
      {"label", true, {{CKA_LABEL, firma, 10}}, CKR_OK, {"Firma 1024", "Firma 1024", "Firma 1024"}},
      {"private data after login",
       true,
       {{CKA_CLASS, &kData, sizeof kData}, {CKA_PRIVATE, &kTrue, 1}},
       CKR_OK,
       {"Dato privato"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.login) Login();
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(Find(c.tmpl, found), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(Labels(found), c.labels);
    }
    // The next case may log in again, which fails while the user is still logged in.
    if (c.login) {
      ASSERT_EQ(f_->C_Logout(session_), CKR_OK);
    }
  }
}

// Takes the three data objects visible without login one at a time, to show that the position kept
// between calls neither repeats nor skips an object.
TEST_F(Fs2fffCapi, BatchesOfOne) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
  ASSERT_EQ(f_->C_FindObjectsInit(session_, &t, 1), CKR_OK);
  std::vector<std::string> order;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_FindObjects(session_, &h, 0, &n), CKR_OK);
  EXPECT_EQ(n, 0u);  // 0 asked, nothing handed out and nothing skipped
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(f_->C_FindObjects(session_, &h, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    order.push_back(Label(h));
  }
  // The list is used up: the call still succeeds, with a count of zero.
  ASSERT_EQ(f_->C_FindObjects(session_, &h, 1, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  f_->C_FindObjectsFinal(session_);
  // A vector, so here the order counts, unlike in SearchTable.
  EXPECT_EQ(order, (std::vector<std::string>{"Dato pubblico", "Dato fisso", "Dato altrove"}));
}

// The prefixes counted below are READ BINARY commands: 00B0, a two-byte offset and a length. 0000
// 05 reads the five-byte header at the start of an attribute file, 0005 0A the ten bytes of the
// label after it.
TEST_F(Fs2fffCapi, ValuesReadOnlyWhenLengthAndCrcAgree) {
  // A fresh module: nothing cached. "Firma 1024" is held by the certificate
  // and the public key (the private key is not visible); "Firma 1025" has
  // the same length and another CRC; no value is read for it.
  char other[] = "Firma 1025";
  CK_ATTRIBUTE t = {CKA_LABEL, other, 10};
  // Clears the log so that the counts cover the next search alone.
  Control("reset-log");
  std::vector<CK_OBJECT_HANDLE> found;
  ASSERT_EQ(Find({t}, found), CKR_OK);
  EXPECT_TRUE(found.empty());
  std::string log = Control("log");
  EXPECT_GT(CountCommands(log, "00B0000005"), 0u) << log;  // headers
  EXPECT_EQ(CountCommands(log, "00B000050A"), 0u) << log;  // no value read
  char firma[] = "Firma 1024";
  CK_ATTRIBUTE m = {CKA_LABEL, firma, 10};
  Control("reset-log");
  ASSERT_EQ(Find({m}, found), CKR_OK);
  EXPECT_EQ(found.size(), 2u);
  log = Control("log");
  EXPECT_EQ(CountCommands(log, "00B000050A"), 2u) << log;  // the two matches' values
}

// Checks the return code and also the length left in the template, on failed reads too.
TEST_F(Fs2fffCapi, AttributeTable) {
  Login();
  std::vector<CK_OBJECT_HANDLE> priv, pub, sec;
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  ASSERT_EQ(Find({{CKA_CLASS, &kPriv, sizeof kPriv}}, priv), CKR_OK);
  ASSERT_EQ(Find({{CKA_CLASS, &kPub, sizeof kPub}}, pub), CKR_OK);
  ASSERT_EQ(Find({{CKA_CLASS, &secret, sizeof secret}}, sec), CKR_OK);
  ASSERT_EQ(priv.size(), 2u);
  ASSERT_EQ(pub.size(), 2u);
  ASSERT_EQ(sec.size(), 1u);
  // These positions rely on the listing order; the label check below confirms that pub[1] is the
  // 2048-bit key.
  const CK_OBJECT_HANDLE key = priv[0], pub2048 = pub[1], des = sec[0];
  ASSERT_EQ(Label(pub2048), "Chiave 2048");

  // [label too small, CKA_SIGN] in either order.
  for (int order = 0; order < 2; ++order) {
    // Too short for the key's label, so the call must fail, yet CKA_SIGN must be filled in whether
    // it stands after or before the failing attribute.
    char label[5];
    CK_BBOOL sign = 0;
    CK_ATTRIBUTE t[2] = {{CKA_LABEL, label, sizeof label}, {CKA_SIGN, &sign, 1}};
    if (order) std::swap(t[0], t[1]);
    EXPECT_EQ(f_->C_GetAttributeValue(session_, key, t, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sign, CK_TRUE);
  }
  struct Row {
    const char* what;
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG room;  // 0 with a null pValue: a length query
    bool nullValue;
    CK_RV rv;
    CK_ULONG length;  // the ulValueLen afterwards
  };
  // Each failing row expects this value in ulValueLen.
  const CK_ULONG na = CK_UNAVAILABLE_INFORMATION;
  // A class length of 8 assumes a 64-bit CK_ULONG. The 2048-bit modulus takes 2048 / 8 = 256
  // bytes, so room for 255 is one too few.
  const Row rows[] = {
      {"class, length query", key, CKA_CLASS, 0, true, CKR_OK, 8},
      {"class, 4 bytes", key, CKA_CLASS, 4, false, CKR_BUFFER_TOO_SMALL, na},
      {"token, 0 bytes", key, CKA_TOKEN, 0, false, CKR_BUFFER_TOO_SMALL, na},
      {"value length of a secret key", des, CKA_VALUE_LEN, 8, false, CKR_ATTRIBUTE_TYPE_INVALID,
       na},
      {"value of a secret key", des, CKA_VALUE, 64, false, CKR_ATTRIBUTE_SENSITIVE, na},
      {"private exponent", key, CKA_PRIVATE_EXPONENT, 256, false, CKR_ATTRIBUTE_SENSITIVE, na},
      {"sensitive private key", key, CKA_SENSITIVE, 1, false, CKR_OK, 1},
      {"2048 modulus, length", pub2048, CKA_MODULUS, 0, true, CKR_OK, 256},
      {"2048 modulus, 255 bytes", pub2048, CKA_MODULUS, 255, false, CKR_BUFFER_TOO_SMALL, na},
      {"2048 exponent", pub2048, CKA_PUBLIC_EXPONENT, 8, false, CKR_OK, 3},
      {"label one byte short", key, CKA_LABEL, 9, false, CKR_BUFFER_TOO_SMALL, na},
      {"modulus bits of a private key", key, CKA_MODULUS_BITS, 8, false, CKR_ATTRIBUTE_TYPE_INVALID,
       na},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Larger than the biggest room in the table, 256 bytes.
    unsigned char buf[300] = {};
    CK_ATTRIBUTE a = {r.type, r.nullValue ? nullptr : buf, r.room};
    EXPECT_EQ(f_->C_GetAttributeValue(session_, r.object, &a, 1), r.rv);
    EXPECT_EQ(a.ulValueLen, r.length);
  }
  // Both start as the opposite of what is expected, so a call that wrote nothing would fail the
  // checks.
  CK_BBOOL extractable = 1, sensitive = 0;
  CK_ATTRIBUTE t[2] = {{CKA_EXTRACTABLE, &extractable, 1}, {CKA_SENSITIVE, &sensitive, 1}};
  ASSERT_EQ(f_->C_GetAttributeValue(session_, key, t, 2), CKR_OK);
  EXPECT_EQ(extractable, CK_FALSE);
  EXPECT_EQ(sensitive, CK_TRUE);
}

// Builds the expected size from length queries, so it holds for whatever lengths the certificate
// has. A 10-byte label, for example, adds 10 + 16 = 26.
TEST_F(Fs2fffCapi, ObjectSize) {
  std::vector<CK_OBJECT_HANDLE> certs;
  ASSERT_EQ(Find({{CKA_CLASS, &kCert, sizeof kCert}}, certs), CKR_OK);
  ASSERT_EQ(certs.size(), 2u);
  // 48, plus length + 16 for label, ID, subject, issuer, value and serial.
  CK_ULONG expected = 48;
  for (CK_ATTRIBUTE_TYPE type :
       {CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_ISSUER, CKA_VALUE, CKA_SERIAL_NUMBER}) {
    // A null pValue asks for the length alone.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    ASSERT_EQ(f_->C_GetAttributeValue(session_, certs[0], &a, 1), CKR_OK);
    expected += a.ulValueLen + 16;
  }
  CK_ULONG size = 0;
  ASSERT_EQ(f_->C_GetObjectSize(session_, certs[0], &size), CKR_OK);
  EXPECT_EQ(size, expected);
}

}  // namespace
