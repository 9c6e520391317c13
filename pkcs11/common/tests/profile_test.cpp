/*
 * Writes small configuration files into a temporary directory and checks what the profile classes
 * make of them: defaults, overrides, numbered patterns, and the matching of attribute templates to
 * slot numbers. The getters hand out strings the caller must free, so nearly every check wraps its
 * result in Str. The last test loads a copied shared module, because the lookup beside the module
 * depends on where the running code was loaded from.
 */
#include "CKProfile.h"
#include "test_util.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

namespace {

using p11test::TempDir;
using p11test::WriteFile;

// Owns one string from a getter and frees it at the end of the full expression, after s() has
// copied the text. A null pointer reads as "<null>", which keeps an absent value apart from an
// empty one.
struct Str {
  explicit Str(char* p) : p(p) {}
  ~Str() { CCKProfile::FreeSetting(p); }
  std::string s() const { return p ? std::string(p) : std::string("<null>"); }
  char* p;
};

class Profile : public ::testing::Test {
 protected:
  // Replaces the fixture's profile, so a reference from an earlier Load is no longer valid. The
  // read result is not checked here; tests that depend on it ask IsValid.
  CCNSProfile& Load(const std::string& text) {
    WriteFile(dir.file("mod.so.conf"), text);
    profile = std::make_unique<CCNSProfile>();
    profile->ReadProfileFile(dir.file("mod.so.conf").c_str());
    return *profile;
  }
  TempDir dir;
  std::unique_ptr<CCNSProfile> profile;
};

TEST_F(Profile, MissingOrEmptyFileGivesDefaults) {
  // The first pass has no file, the second an empty one; both must count as invalid and still give
  // usable names.
  for (bool create : {false, true}) {
    if (create) WriteFile(dir.file("none.conf"), "");
    CCNSProfile p;
    EXPECT_FALSE(p.ReadProfileFile(dir.file("none.conf").c_str()));
    EXPECT_FALSE(p.IsValid());
    EXPECT_EQ(Str(p.GetSetting("CreationSequence")).s(), "<null>");
    EXPECT_EQ(Str(p.GetDS_Prefix()).s(), "<null>");
    EXPECT_EQ(Str(p.GetDS_ID(3)).s(), "DS3");
    EXPECT_EQ(Str(p.GetAuth_ID(2)).s(), "CNS2");
    EXPECT_EQ(Str(p.GetDS_Label(CCNSProfile::Certificate, 1)).s(), "DS1");
    // Without a pattern the label ignores the index: 4 still gives CNS0, whereas the ID above
    // follows its index.
    EXPECT_EQ(Str(p.GetAuth_Label(CCNSProfile::PrivateKey, 4)).s(), "CNS0");
    EXPECT_EQ(Str(p.GetPdata_Label()).s(), "PDATA");
    EXPECT_EQ(Str(p.GetDS_Label(7, 1)).s(), "");
    EXPECT_FALSE(p.IsSettingTrue("DisableCacheSystem"));
  }
}

TEST_F(Profile, KeysValuesAndBooleans) {
  auto& p = Load(
      "[Global]\n"
      "creationsequence = ADFR\n"
      "DisableAlreadyLoggedInError = TRUE\n"
      "UseCacheExpire = true\n"
      "PDATALabel =\n"
      "DSObjectID = SIG%d\n"
      "DSObjectID_3 = MySig\n"
      "AuthCertificateLabelPattern = Auth%d\n"
      "AuthPublicKeyLabelPattern = AuthPub\n"
      "DSObjectID_prefix = DSALL\n"
      "[Other]\n"
      "Key = other\n");
  ASSERT_TRUE(p.IsValid());
  EXPECT_EQ(Str(p.GetSetting("CreationSequence")).s(), "ADFR");
  EXPECT_EQ(Str(p.GetSetting("CREATIONSEQUENCE")).s(), "ADFR");
  // Section names match without regard to case, as keys do. The next check shows that a lookup
  // without a section does not search [Other].
  EXPECT_EQ(Str(p.GetSetting("Key", "other")).s(), "other");
  EXPECT_EQ(Str(p.GetSetting("Key")).s(), "<null>");
  EXPECT_FALSE(p.IsSettingTrue("DisableAlreadyLoggedInError"));  // only "true" is on
  EXPECT_TRUE(p.IsSettingTrue("UseCacheExpire"));
  EXPECT_EQ(Str(p.GetSetting("PDATALabel")).s(), "<null>");  // empty counts as absent
  EXPECT_EQ(Str(p.GetPdata_Label()).s(), "PDATA");
  // A key for one index wins over the general pattern: 3 finds DSObjectID_3, while 2 falls back to
  // SIG%d and becomes SIG2.
  EXPECT_EQ(Str(p.GetDS_ID(3)).s(), "MySig");
  EXPECT_EQ(Str(p.GetDS_ID(2)).s(), "SIG2");
  EXPECT_EQ(Str(p.GetAuth_Label(CCNSProfile::Certificate, 0)).s(), "Auth0");
  EXPECT_EQ(Str(p.GetAuth_Label(CCNSProfile::Certificate, 5)).s(), "Auth5");
  // A pattern without a number is used as it stands, so every index gets the same label.
  EXPECT_EQ(Str(p.GetAuth_Label(CCNSProfile::PublicKey, 5)).s(), "AuthPub");
  EXPECT_EQ(Str(p.GetAuth_Label(CCNSProfile::PrivateKey, 5)).s(), "CNS0");
  EXPECT_EQ(Str(p.GetDS_Prefix()).s(), "DSALL");
}

TEST_F(Profile, PatternsNeverReachPrintfAsFormats) {
  auto& p = Load(
      "[Global]\n"
      "DSObjectID = %s%s%n\n"
      "AuthObjectID = ID%03d-%%\n"
      "DSCertificateLabelPattern = L%d%d\n");
  // A pattern is expanded only if it suits a single integer. Conversions such as %s and %n, or two
  // %d, make the text come back unchanged, whereas %03d with 7 gives 007 and %% gives one percent
  // sign.
  EXPECT_EQ(Str(p.GetDS_ID(1)).s(), "%s%s%n");
  EXPECT_EQ(Str(p.GetAuth_ID(7)).s(), "ID007-%");
  EXPECT_EQ(Str(p.GetDS_Label(CCNSProfile::Certificate, 2)).s(), "L%d%d");
}

TEST_F(Profile, PdataAndSlotMatching) {
  auto& p = Load("[Global]\nDSObjectID_prefix = DSALL\nAuthObjectID = A%d\n");
  CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE;
  const char pd1[] = "PDATA";    // with one NUL when sizeof is used
  const char pd2[] = "PDATA\0";  // two trailing NULs
  // The lengths 5, 6 and 7 cover the label with no, one and two trailing NULs. At most one is
  // tolerated, since callers often pass sizeof of a literal.
  CK_ATTRIBUTE t1[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, const_cast<char*>(pd1), 5}};
  CK_ATTRIBUTE t2[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, const_cast<char*>(pd1), 6}};
  CK_ATTRIBUTE t3[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, const_cast<char*>(pd2), 7}};
  CK_ATTRIBUTE t4[] = {{CKA_CLASS, &cert, sizeof cert}, {CKA_LABEL, const_cast<char*>(pd1), 5}};
  CK_ATTRIBUTE t5[] = {{CKA_LABEL, const_cast<char*>(pd1), 5}};
  EXPECT_TRUE(p.IsPdataObject(t1, 2));
  EXPECT_TRUE(p.IsPdataObject(t2, 2));
  EXPECT_FALSE(p.IsPdataObject(t3, 2));
  EXPECT_FALSE(p.IsPdataObject(t4, 2));
  // The label alone is not enough: the template must also state the data class.
  EXPECT_FALSE(p.IsPdataObject(t5, 1));

  CK_ATTRIBUTE vendorCns[] = {{CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS, nullptr, 0}};
  // The vendor attribute is recognised by its type, even without a value, and answers -2, apart
  // from both a slot number and the -1 for no match.
  EXPECT_EQ(p.GetCNSObjectSlot(vendorCns, 1, 4), -2);
  CK_ATTRIBUTE id2[] = {{CKA_ID, const_cast<char*>("A2"), 2}};
  EXPECT_EQ(p.GetCNSObjectSlot(id2, 1, 4), 2);
  // The last argument is an exclusive upper limit: A2 means slot 2, which exists among 4 slots but
  // not among 2.
  EXPECT_EQ(p.GetCNSObjectSlot(id2, 1, 2), -1);
  CK_ATTRIBUTE label[] = {{CKA_ID, const_cast<char*>("zz"), 2},
                          {CKA_LABEL, const_cast<char*>("CNS0"), 4}};
  // An ID that matches nothing does not end the search; the label still decides.
  EXPECT_EQ(p.GetCNSObjectSlot(label, 2, 4), 0);

  CK_ATTRIBUTE vendorDs[] = {{CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS, nullptr, 0}};
  EXPECT_EQ(p.GetDSObjectSlot(vendorDs, 1, 4), -2);
  CK_ATTRIBUTE prefix[] = {{CKA_ID, const_cast<char*>("DSALL"), 5}};
  // The configured prefix, as a whole ID, selects slot 0.
  EXPECT_EQ(p.GetDSObjectSlot(prefix, 1, 4), 0);
  CK_ATTRIBUTE ds3[] = {{CKA_LABEL, const_cast<char*>("DS3"), 3}};
  EXPECT_EQ(p.GetDSObjectSlot(ds3, 1, 4), 3);
  CK_ATTRIBUTE ds3nul[] = {{CKA_LABEL, const_cast<char*>("DS3"), 4}};
  // Unlike the PDATA label, a trailing NUL here prevents the match.
  EXPECT_EQ(p.GetDSObjectSlot(ds3nul, 1, 4), -1);
}

TEST_F(Profile, IniWrappers) {
  WriteFile(dir.file("x.ini"), "[Global]\nA = 1\nB =\n");
  EXPECT_EQ(Str(portable_GetIniValue("Global", "a", "d", dir.file("x.ini").c_str())).s(), "1");
  EXPECT_EQ(Str(portable_GetIniValue("Global", "b", "d", dir.file("x.ini").c_str())).s(), "d");
  EXPECT_EQ(Str(portable_GetIniValue("Global", "c", "", dir.file("x.ini").c_str())).s(), "<null>");
  EXPECT_EQ(Str(portable_GetIniValue("", "a", "d", dir.file("x.ini").c_str())).s(), "<null>");
  // The default stands in for a missing value, not for a missing file, which gives null.
  EXPECT_EQ(Str(portable_GetIniValue("Global", "a", "d", dir.file("missing.ini").c_str())).s(),
            "<null>");
  portable_CloseIniFile(nullptr);
  portable_FreeIniValue(nullptr);
}

// The configuration is found beside the shared module that holds the code.
TEST(ProfileModulePath, FileBesideTheLoadedModule) {
  TempDir dir;
  const std::string mod = dir.file("libmod.so");
  // The copy has a path the test controls, so a configuration file can be placed and removed
  // beside it.
  std::filesystem::copy_file(PROFILE_PROBE_PATH, mod);
  WriteFile(mod + ".conf", "[Global]\nCreationSequence = DA\n");
  void* h = ::dlopen(mod.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  auto path = reinterpret_cast<int (*)(char*, std::size_t)>(::dlsym(h, "probe_module_path"));
  auto setting =
      reinterpret_cast<int (*)(const char*, char*, std::size_t)>(::dlsym(h, "probe_setting"));
  ASSERT_TRUE(path && setting);
  char buf[1024] = {};
  // The returned length excludes the terminating NUL, and stays the full length when the buffer is
  // too small.
  EXPECT_EQ(path(buf, sizeof buf), static_cast<int>(mod.size()));
  EXPECT_EQ(std::string(buf), mod);
  char tiny[4] = {'x', 0};
  EXPECT_EQ(path(tiny, sizeof tiny), static_cast<int>(mod.size()));  // too small: length only
  EXPECT_EQ(tiny[0], 'x');
  EXPECT_EQ(setting("creationsequence", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "DA");
  // An absent key in a readable file gives 0; the -1 further down means the file itself could not
  // be used.
  EXPECT_EQ(setting("DisableCacheSystem", buf, sizeof buf), 0);
  std::filesystem::remove(mod + ".conf");
  EXPECT_EQ(setting("CreationSequence", buf, sizeof buf), -1);  // read anew at every use
  ::dlclose(h);
}

}  // namespace
