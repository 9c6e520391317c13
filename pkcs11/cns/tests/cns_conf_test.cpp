// The CNS token's behaviour that follows the module's configuration file and
// the plug-in, against the simulated card in-process. Each test process
// names a configuration file of its own, in a private folder.
#include "CKProfile.h"
#include "CnsTestSupport.h"
#include "ModulePath.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace cnstest;

namespace {

const std::string kPin = "12345678", kPuk = "87654321";
const std::string kDsPin = "11223344", kDsPuk = "99887766";

// This process's configuration file, read in place of the one beside the
// module.
const std::string& ConfPath() {
  static const std::string path = [] {
    std::string p = orvo::testing::makePrivateTempDir("cns-conf") + "/module.conf";
    CCKProfile::SetPathForTests(p.c_str());
    return p;
  }();
  return path;
}

// The configuration file with these lines in section Global, removed again
// at the end of the test; no lines: no file.
class ConfFile {
 public:
  explicit ConfFile(const std::string& lines) {
    std::remove(ConfPath().c_str());
    if (lines.empty()) return;
    std::ofstream(ConfPath()) << "[Global]\n" << lines;
  }
  ~ConfFile() { std::remove(ConfPath().c_str()); }
};

// The plug-in beside the token for one test, and its environment.
class PluginChoice {
 public:
  explicit PluginChoice(const char* path) {
    for (const char* v : {"ORVO_TEST_PLG_DS_KIND", "ORVO_TEST_PLG_DS_OLD", "ORVO_TEST_PLG_DS_NEW",
                          "ORVO_TEST_PLG_CALLS", "ORVO_TEST_PLG_DS_PIN", "ORVO_TEST_PLG_SM_ENC",
                          "ORVO_TEST_PLG_SM_MAC"})
      ::unsetenv(v);
    CSCCnsFs::SetPluginPathForTests(path ? path : "/nonexistent/no_plg.so");
  }
  ~PluginChoice() { CSCCnsFs::SetPluginPathForTests(nullptr); }
};

std::string Calls() {
  const char* c = std::getenv("ORVO_TEST_PLG_CALLS");
  return c ? c : "";
}

// The value of a PIN object of the DS root (1400) as the card holds it.
std::string DsValue(TokenOnCard& c, unsigned char ref) {
  cardsim::File* root = c.transport->sim.card().mf().child(0x1400);
  if (!root) return "?";
  for (const cardsim::Pin& p : root->pins)
    if (p.ref == ref) {
      std::string v(p.value.begin(), p.value.end());
      while (!v.empty() && static_cast<unsigned char>(v.back()) == 0xFF) v.pop_back();
      return v;
    }
  return "?";
}

CnsCardSpec Card(bool distinctDs) {
  CnsCardSpec s = DefaultSpec();
  s.pin = kPin, s.puk = kPuk;
  if (distinctDs) s.dsPin = kDsPin, s.dsPuk = kDsPuk;
  return s;
}

CK_BYTE* B(const std::string& s) { return reinterpret_cast<CK_BYTE*>(const_cast<char*>(s.data())); }

enum PluginKind { NoPlugin, PluginV1, PluginV3 };

const char* PluginPath(PluginKind k) {
  switch (k) {
    case PluginV1: return TEST_PLUGIN_V1;
    case PluginV3: return TEST_PLUGIN_V3;
    default: return nullptr;
  }
}

}  // namespace

// A change of the CNS PIN carries over to the DS PIN by the configuration and
// the plug-in: always with DSPinIsMainPinValue and its two narrower keys;
// without a plug-in that keeps the DS PIN apart; with a V3 plug-in, to the
// values it gives, unless DontTryChangeDifferentDSPin says not to ask it.
TEST(CnsConf, TheDsPinFollowsAPinChange) {
  struct Case {
    const char* what;
    std::string conf;
    PluginKind plugin;
    bool distinctDs;        // the card's DS PIN differs from the CNS PIN
    bool pluginGives;       // the V3 plug-in answers with DS values
    std::string dsAfter;    // the DS PIN afterwards
    std::string callsSeen;  // DS PIN changes the plug-in was asked for
  };
  const std::string newPin = "24681357", newDs = "55667788";
  const Case cases[] = {
      {"no plug-in", "", NoPlugin, false, false, newPin, ""},
      {"V1 plug-in", "", PluginV1, true, false, kDsPin, ""},
      {"V1 plug-in, DSPinIsMainPinValue", "DSPinIsMainPinValue = true\n", PluginV1, false, false,
       newPin, ""},
      {"V1 plug-in, KeyGen_DSPinIsMainPinValue", "KeyGen_DSPinIsMainPinValue = true\n", PluginV1,
       false, false, newPin, ""},
      {"V3 plug-in gives the DS values", "", PluginV3, true, true, newDs, "4:"},
      {"V3 plug-in refuses", "", PluginV3, true, false, kDsPin, "4:"},
      {"V3 plug-in, DontTryChangeDifferentDSPin", "DontTryChangeDifferentDSPin = true\n", PluginV3,
       true, true, kDsPin, ""},
      {"V3 plug-in, DontTryChangeDifferentDSPin not \"true\"",
       "DontTryChangeDifferentDSPin = yes\n", PluginV3, true, true, newDs, "4:"},
      {"V3 plug-in, Sign_DSPinIsMainPinValue", "Sign_DSPinIsMainPinValue = true\n", PluginV3, false,
       true, newPin, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    ConfFile conf(t.conf);
    PluginChoice plugin(PluginPath(t.plugin));
    if (t.pluginGives) {
      ::setenv("ORVO_TEST_PLG_DS_KIND", "4", 1);
      ::setenv("ORVO_TEST_PLG_DS_OLD", kDsPin.c_str(), 1);
      ::setenv("ORVO_TEST_PLG_DS_NEW", newDs.c_str(), 1);
    }
    auto c = MakeToken(Card(t.distinctDs));
    ASSERT_EQ(LoginUser(*c.token, kPin), CKR_OK);
    ASSERT_EQ(c.token->ChangePIN(B(kPin), kPin.size(), B(newPin), newPin.size()), CKR_OK);
    EXPECT_EQ(DsValue(c, 0x1A), t.dsAfter);
    EXPECT_EQ(Calls(), t.callsSeen);
    EXPECT_EQ(DsValue(c, 0x1B), t.distinctDs ? kDsPuk : kPuk) << "the DS PUK stays";
  }
}

// The PUK changes the same way (pin kind 5), and C_InitPIN resets the DS PIN
// with the DS PUK and the new DS PIN the V3 plug-in gives for kind 5.
TEST(CnsConf, PukChangeAndPinResetAskThePluginForThePukKind) {
  const std::string newPuk = "13572468", newDsPuk = "31415926", newPin = "20406080",
                    newDs = "70809010";
  {
    SCOPED_TRACE("PUK change");
    ConfFile conf("");
    PluginChoice plugin(TEST_PLUGIN_V3);
    ::setenv("ORVO_TEST_PLG_DS_KIND", "5", 1);
    ::setenv("ORVO_TEST_PLG_DS_OLD", kDsPuk.c_str(), 1);
    ::setenv("ORVO_TEST_PLG_DS_NEW", newDsPuk.c_str(), 1);
    auto c = MakeToken(Card(true));
    ASSERT_EQ(c.token->Login(CKU_SO, B(kPuk), kPuk.size()), CKR_OK);
    ASSERT_EQ(c.token->ChangePIN(B(kPuk), kPuk.size(), B(newPuk), newPuk.size()), CKR_OK);
    EXPECT_EQ(Calls(), "5:");
    EXPECT_EQ(DsValue(c, 0x1B), newDsPuk);
    EXPECT_EQ(DsValue(c, 0x1A), kDsPin);
  }
  struct Case {
    const char* what;
    PluginKind plugin;
    bool distinctDs;
    std::string dsAfter;
  };
  const Case cases[] = {
      {"no plug-in: the CNS PUK and the new PIN", NoPlugin, false, newPin},
      {"V3 plug-in: its DS PUK and DS PIN", PluginV3, true, newDs},
      {"V1 plug-in: the DS PIN stays", PluginV1, true, kDsPin},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    ConfFile conf("");
    PluginChoice plugin(PluginPath(t.plugin));
    ::setenv("ORVO_TEST_PLG_DS_KIND", "5", 1);
    ::setenv("ORVO_TEST_PLG_DS_OLD", kDsPuk.c_str(), 1);
    ::setenv("ORVO_TEST_PLG_DS_NEW", newDs.c_str(), 1);
    auto c = MakeToken(Card(t.distinctDs));
    ASSERT_EQ(c.token->Login(CKU_SO, B(kPuk), kPuk.size()), CKR_OK);
    ASSERT_EQ(c.token->InitPIN(B(newPin), newPin.size()), CKR_OK);
    EXPECT_EQ(DsValue(c, 0x1A), t.dsAfter);
    EXPECT_EQ(Calls(), t.plugin == PluginV3 ? "5:" : "");
  }
}

// A card with two secure-messaging keys of its own: the module signs with a
// DS key only when the plug-in gives it both keys, each for its own use. The
// built-in default (one key for both) or the two keys swapped get no
// signature.
TEST(CnsConf, DistinctSecureMessagingKeysFromThePlugin) {
  const std::string enc = "0F1E2D3C4B5A69788796A5B4C3D2E1F00112233445566778",
                    mac = "8877665544332211F0E1D2C3B4A5968778695A4B3C2D1E0F";
  struct Case {
    const char* what;
    PluginKind plugin;
    std::string encGiven, macGiven;  // empty: the plug-in leaves the key to the module
    CK_RV rv;
  };
  const Case cases[] = {
      {"both keys from the plug-in", PluginV3, enc, mac, CKR_OK},
      // The card refuses the protected commands: a device error, named.
      {"no plug-in: the built-in key", NoPlugin, "", "", CKR_DEVICE_ERROR},
      {"the keys swapped", PluginV3, mac, enc, CKR_DEVICE_ERROR},
      {"the MAC key left to the module", PluginV3, enc, "", CKR_DEVICE_ERROR},
  };
  const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 't', 't', 'o'};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    ConfFile conf("");
    PluginChoice plugin(PluginPath(t.plugin));
    if (!t.encGiven.empty()) ::setenv("ORVO_TEST_PLG_SM_ENC", t.encGiven.c_str(), 1);
    if (!t.macGiven.empty()) ::setenv("ORVO_TEST_PLG_SM_MAC", t.macGiven.c_str(), 1);
    CnsCardSpec spec = Card(false);
    spec.smRequired = true;
    spec.smEncKey = enc, spec.smMacKey = mac;
    auto c = MakeToken(spec);
    ASSERT_EQ(LoginUser(*c.token, kPin), CKR_OK);
    CK_OBJECT_HANDLE ds0 = FindOne(*c.token, CKO_PRIVATE_KEY, "DS0");
    const std::size_t mark = c.transport->commands.size();
    Bytes sig;
    ASSERT_EQ(SignWith(*c.token, ds0, CKM_SHA1_RSA_PKCS, data, sig), t.rv);
    std::size_t protectedPso = 0;
    for (std::size_t i = mark; i < c.transport->commands.size(); ++i)
      protectedPso += c.transport->commands[i][0] == 0x0C && c.transport->commands[i][1] == 0x2A;
    if (t.rv == CKR_OK) {
      EXPECT_TRUE(VerifyPkcs1(TestPki::Get().ds1024Cert, Sha1DigestInfo(data), sig, false));
      EXPECT_EQ(protectedPso, 1u);
    } else {
      EXPECT_EQ(protectedPso, 0u) << "nothing reaches the key without the DS PIN";
    }
  }
}

// A CKA_ID equal to the configured DS prefix asks for the first fitting
// slot: for a key pair a free one, for a certificate one with a key and no
// certificate; with none left, CKR_DEVICE_MEMORY.
TEST(CnsConf, DsPrefixTakesTheFirstFreeSlot) {
  ConfFile conf("DSObjectID_prefix = FIRMA\n");
  PluginChoice plugin(nullptr);
  auto c = MakeToken(DefaultSpec());
  ASSERT_EQ(LoginUser(*c.token, kPin), CKR_OK);
  const std::string id = "FIRMA";
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE pub[] = {{CKA_ID, const_cast<char*>(id.data()), id.size()},
                        {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE priv[] = {{CKA_ID, const_cast<char*>(id.data()), id.size()}};
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  for (const char* expected : {"DS1", "DS2"}) {
    ASSERT_EQ(c.token->GenerateKeyPair(&m, pub, 2, priv, 1, &hPub, &hPriv), CKR_OK);
    EXPECT_EQ(Attr(*c.token, hPriv, CKA_ID), Bytes(expected, expected + 3));
  }
  EXPECT_EQ(c.token->GenerateKeyPair(&m, pub, 2, priv, 1, &hPub, &hPriv), CKR_DEVICE_MEMORY);
}
