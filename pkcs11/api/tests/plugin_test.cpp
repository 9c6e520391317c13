// Binding of the test plug-ins: versions 1, 2 and 4, the GetDSPin-only
// plug-in, one that refuses to bind and one that exports nothing.
#include "Plugin.h"
#include "test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

std::string PluginFile(const char* kind) {
  return std::string(TEST_PLUGIN_DIR) + "/libp11fe_plg_" + kind + ".so";
}

// Asks the loader whether the file is still mapped. RTLD_NOLOAD loads nothing and returns a handle
// only for a library already in memory; that handle adds a reference, so it must be closed or the
// check itself would keep the plug-in loaded.
bool StillLoaded(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

TEST(Plugin, PathBesideTheModule) {
  EXPECT_EQ(oqp11::PluginPathFor("/x/libmod.dylib"), "/x/libmod_plg.dylib");
  EXPECT_EQ(oqp11::PluginPathFor("/x/liboqPKCS11.so"), "/x/liboqPKCS11_plg.so");
  // The dot belongs to the directory, so it does not count as an extension and the suffix goes at
  // the very end.
  EXPECT_EQ(oqp11::PluginPathFor("/x.d/libmod"), "/x.d/libmod_plg");
}

TEST(Plugin, CallbackObject) {
  hlck2PluginInterfaceV2_callback_impl cb(7, 9, "0123456789ABCDEFXYZ");
  EXPECT_FALSE(cb.GetCallbackFunctionCalled());
  unsigned long ctx = 0, card = 0;
  // Either output pointer may be null; the two values are fetched separately here.
  cb.GetSCardHandle(&ctx, nullptr);
  EXPECT_EQ(ctx, 7u);
  cb.GetSCardHandle(nullptr, &card);
  EXPECT_EQ(card, 9u);
  EXPECT_TRUE(cb.GetCallbackFunctionCalled());
  cb.ResetCallbackFunctionCalled();
  char out[40];
  std::memset(out, 'z', sizeof out);
  cb.GetSCardSerialNumber(out, 8);
  EXPECT_EQ(std::string(out, 9), "01234567z");  // no terminator
  // The 19-character serial comes back cut to 16 characters, this time terminated, although the
  // buffer has room for all of it.
  cb.GetSCardSerialNumber(out, 32);
  EXPECT_STREQ(out, "0123456789ABCDEF");
}

TEST(Plugin, VersionsAndTheirAnswers) {
  // Expected results per plug-in kind; the values must match the constants in test_plugin.cpp.
  // "refuse" also exports a V1 factory, so its row shows that a V2 refusal does not fall back to
  // V1.
  struct Case {
    const char* kind;
    bool bound;
    CPluginBinding::Version version;
    const char* pin;     // answer to AskDSPin ("" when not supplied)
    unsigned char key0;  // first key byte (0 when not supplied)
    unsigned int key1;   // answer for key type 1
    int report8, report9, report3;
  } cases[] = {
      {"v1", true, CPluginBinding::V1, "1111", 0x11, 0, 1, 0, 0},
      {"v2", true, CPluginBinding::V2, "SERIAL0123456", 0x20, 0xFFFFFFFFu, 0, 2, 0},
      {"v2v1", true, CPluginBinding::V2, "SERIAL0123456", 0x20, 0xFFFFFFFFu, 0, 2, 0},
      {"v4", true, CPluginBinding::V4, "SERIAL0123456", 0x20, 0xFFFFFFFFu, 408, 409, 403},
      {"pinonly", true, CPluginBinding::PinFunctionOnly, "5555", 0, 0xFFFFFFFFu, 0, 0, 0},
      {"refuse", false, CPluginBinding::None, "", 0, 0xFFFFFFFFu, 0, 0, 0},
      {"empty", false, CPluginBinding::None, "", 0, 0xFFFFFFFFu, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CPluginBinding b;
    EXPECT_EQ(b.LoadFile(PluginFile(c.kind), 1, 2, "SERIAL0123456", nullptr), c.bound);
    EXPECT_EQ(b.BoundVersion(), c.version);
    EXPECT_EQ(b.IsLoaded(), c.bound);
    char pin[16];
    // The buffer is uninitialised, so it is read only when the answer is 0. The 13-character
    // serial plus terminator fits in 16 bytes; FillPin answers 5 for a PIN that does not fit.
    const unsigned int r = b.AskDSPin(pin, sizeof pin);
    EXPECT_EQ(std::string(r == 0 ? pin : ""), c.pin);
    // The plug-ins write 24 bytes. Zeroing the buffer first makes key0 read 0 when no key is
    // supplied.
    unsigned char key[24] = {};
    b.AskSMKey(0, key);
    EXPECT_EQ(key[0], c.key0);
    EXPECT_EQ(b.AskSMKey(1, key), c.key1);
    EXPECT_EQ(b.Report(8), c.report8);
    // For v4, 409 is 400 + 9 from ReportMessageV4; the ReportMessage it inherits from V2 would
    // have answered 2.
    EXPECT_EQ(b.Report(9), c.report9);
    EXPECT_EQ(b.Report(3), c.report3);
    EXPECT_EQ(b.Unload(), c.bound);
    EXPECT_FALSE(b.IsLoaded());
    // A refused or empty plug-in is unloaded at once; a V1 plug-in whose
    // release answers 0 stays loaded.
    if (std::string(c.kind) != "v1") {
      EXPECT_FALSE(StillLoaded(PluginFile(c.kind)));
    } else {
      EXPECT_TRUE(StillLoaded(PluginFile(c.kind)));
    }
  }
}

TEST(Plugin, MissingFileLeavesNoPlugin) {
  CPluginBinding b;
  EXPECT_FALSE(b.LoadFile("/nonexistent/lib_plg.so", 0, 0, "", nullptr));
  EXPECT_FALSE(b.LoadFile("", 0, 0, "", nullptr));
  char pin[16];
  EXPECT_EQ(b.AskDSPin(pin, sizeof pin), 0xFFFFFFFFu);
  EXPECT_EQ(b.Report(8), 0);
}

// The plug-in is found beside the module that binds it.
TEST(Plugin, FoundBesideTheLoadedModule) {
  p11test::TempDir dir;
  std::filesystem::copy_file(PLUGIN_PROBE_PATH, dir.file("libprobe.so"));
  for (const char* kind : {"v2", "pinonly", "empty"}) {
    SCOPED_TRACE(kind);
    // Each round reuses one file name, so the previous plug-in must be out of memory before it is
    // overwritten. A v1 plug-in, which stays loaded, would not suit this loop.
    std::filesystem::copy_file(PluginFile(kind), dir.file("libprobe_plg.so"),
                               std::filesystem::copy_options::overwrite_existing);
    void* probe = ::dlopen(dir.file("libprobe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(probe) << dlerror();
    auto bind = reinterpret_cast<int (*)(char*, int)>(::dlsym(probe, "probe_bind"));
    ASSERT_TRUE(bind);
    char pin[16] = {};
    const int version = bind(pin, sizeof pin);
    if (std::string(kind) == "v2") {
      EXPECT_EQ(version, CPluginBinding::V2);
      EXPECT_STREQ(pin, "SERIAL0123");  // the serial number the callback gave
    } else if (std::string(kind) == "pinonly") {
      EXPECT_EQ(version, CPluginBinding::PinFunctionOnly);
      EXPECT_STREQ(pin, "5555");
    } else {
      // This -1 comes from probe_bind itself when Load fails; it returns before touching pin.
      EXPECT_EQ(version, -1);
    }
    ::dlclose(probe);
  }
}

}  // namespace
