/*
 * Tests the general trace, the error trace and the APDU name lookup. The fixture points the
 * general trace at a file in a fresh folder, and the tests steer the rest through CK_DEBUG_LEVEL
 * and CK_DEBUG_FILE, calling ReloadSettings once both are set so that the error trace sees them.
 * Results are read back from the files or from captured output.
 */
#include "CKTrace.h"
#include "test_util.h"
#include "testsupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

using p11test::EnvVar;
using p11test::ReadFile;
using p11test::TempDir;

class Trace : public ::testing::Test {
 protected:
  void SetUp() override { oqp11::trace::SetGeneralTraceFile(dir.file("p11log.txt").c_str()); }
  // The EnvVar objects of the test body are gone by now, so the reload picks up the environment as
  // it was before the test. The general trace lets go of its file before dir is deleted.
  void TearDown() override {
    oqp11::trace::SetGeneralTraceFile(nullptr);
    oqp11::trace::ReloadSettings();
  }
  std::string general() { return ReadFile(dir.file("p11log.txt")); }
  TempDir dir;
};

TEST_F(Trace, NothingIsWrittenWhileTheLevelIsUnsetOrZero) {
  // Without the cast the list would mix nullptr_t with const char* and its element type could not
  // be deduced.
  for (const char* level : {static_cast<const char*>(nullptr), "", "0"}) {
    EnvVar lvl("CK_DEBUG_LEVEL", level);
    EnvVar file("CK_DEBUG_FILE", dir.file("err.txt").c_str());
    oqp11::trace::ReloadSettings();
    testing::internal::CaptureStderr();
    CK_TraceEx(4, "general %d\n", 4);
    CK_Trace("all\n");
    CK_TraceStdErr("error\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("p11log.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("err.txt")));
  }
}

TEST_F(Trace, GeneralTraceFollowsTheMask) {
  struct Case {
    const char* mask;
    int level;
    bool written;
  };
  // A line is written when its level holds the mask's bits together: 6 & 4 is 4, not 6, so nothing
  // appears, while 6 & 7 is 6 and the line is written. Mask -1 lets even level 0 through.
  const Case cases[] = {
      {"1", 2, false}, {"1", 3, true}, {"1", 1, true},  {"-1", 0, true},
      {"6", 4, false}, {"6", 7, true}, {"6", -1, true},
  };
  for (const auto& c : cases) {
    // There is no ReloadSettings here, so these cases also require the general trace to notice a
    // changed level by itself.
    EnvVar lvl("CK_DEBUG_LEVEL", c.mask);
    // Lines are appended, so a leftover line from the previous case would make a silent one look
    // written.
    std::filesystem::remove(dir.file("p11log.txt"));
    CK_TraceEx(c.level, "line %s\n", "x");
    EXPECT_EQ(general(), c.written ? "line x\n" : "") << "mask " << c.mask << " level " << c.level;
  }
}

TEST_F(Trace, TraceFilesAreOwnerOnlyAndLinesAreAppended) {
  EnvVar lvl("CK_DEBUG_LEVEL", "1");
  EnvVar file("CK_DEBUG_FILE", dir.file("err.txt").c_str());
  oqp11::trace::ReloadSettings();
  CK_Trace("a\n");
  CK_Trace("b\n");
  CK_TraceStdErr("e1 %d\n", 1);
  CK_TraceStdErr("e2\n");
  EXPECT_EQ(general(), "a\nb\n");
  EXPECT_EQ(ReadFile(dir.file("err.txt")), "e1 1\ne2\n");
  for (const char* name : {"p11log.txt", "err.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// In a folder everyone may write, what another user put at the trace's
// names is never written through or waited on: a FIFO without a reader, a
// link, a file of another user open to all, a folder. The traces are made
// in a child process, watched: one that waits is a failure, not a hang.
TEST_F(Trace, WhatOthersPutAtTheNamesIsNeverWrittenOrWaitedOn) {
  const std::string shared = dir.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir (022 would leave 0755), so the open mode is set again
  // explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string target = dir.file("target");
  struct Case {
    const char* kind;
    bool needsRoot;
  } cases[] = {{"fifo", false}, {"link", false}, {"other", true}, {"folder", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped: %s: not root, no file of another user can be made\n", c.kind);
      continue;
    }
    // Written afresh for each kind, so that a change found after the child has ended belongs to
    // that kind.
    p11test::WriteFile(target, "bersaglio\n");
    const std::string general = shared + "/" + c.kind + "-p11log.txt";
    const std::string error = shared + "/" + c.kind + "-err.txt";
    for (const std::string& name : {general, error}) {
      const std::string kind = c.kind;
      if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
      } else if (kind == "link") {
        ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
      } else if (kind == "folder") {
        ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
      } else {
        p11test::WriteFile(name, "altro\n");
        // Giving a file to another user takes root, which is why this kind is skipped otherwise.
        ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
      }
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sets its variables directly, since they die with it. It leaves through _exit, so
    // no destructor runs in it and the parent's temporary folder stays in place.
    if (child == 0) {
      ::setenv("CK_DEBUG_LEVEL", "-1", 1);
      ::setenv("CK_DEBUG_FILE", error.c_str(), 1);
      oqp11::trace::SetGeneralTraceFile(general.c_str());
      oqp11::trace::ReloadSettings();
      CK_Trace("segreto generale\n");
      CK_TraceStdErr("segreto d'errore\n");
      ::_exit(0);
    }
    int status = -1;
    EXPECT_TRUE(orvo::testing::childEnded(child, &status)) << "the trace waited on the " << c.kind;
    EXPECT_EQ(ReadFile(target), "bersaglio\n");
    // The other kinds are not read back by name: opening a FIFO for reading would block the parent
    // until a writer came.
    if (std::string(c.kind) == "other") {
      EXPECT_EQ(ReadFile(general), "altro\n");
      EXPECT_EQ(ReadFile(error), "altro\n");
    }
  }
}

TEST_F(Trace, EveryLevelWithBitZeroSwitchesTheErrorTraceOn) {
  // In binary 3 is 11 and 255 is eight ones, and -1 has every bit set, so bit 0 is present in each
  // of them.
  for (const char* level : {"1", "3", "-1", "255"}) {
    EnvVar lvl("CK_DEBUG_LEVEL", level);
    EnvVar file("CK_DEBUG_FILE", dir.file("err.txt").c_str());
    std::filesystem::remove(dir.file("err.txt"));
    oqp11::trace::ReloadSettings();
    CK_TraceStdErr("error\n");
    EXPECT_EQ(ReadFile(dir.file("err.txt")), "error\n") << "level " << level;
  }
}

TEST_F(Trace, LongLinesAreCut) {
  EnvVar lvl("CK_DEBUG_LEVEL", "-1");
  std::string longText(10000, 'x');
  CK_Trace("%s", longText.c_str());
  // Of 10000 characters 4095 arrive, with no newline or mark added at the cut.
  EXPECT_EQ(general().size(), 4095u);
}

TEST_F(Trace, ErrorTraceDestinations) {
  EnvVar lvl("CK_DEBUG_LEVEL", "1");
  {
    EnvVar file("CK_DEBUG_FILE", nullptr);
    oqp11::trace::ReloadSettings();
    testing::internal::CaptureStderr();
    CK_TraceStdErr("to stderr\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  }
  {
    EnvVar file("CK_DEBUG_FILE", "stdout");
    oqp11::trace::ReloadSettings();
    testing::internal::CaptureStdout();
    CK_TraceStdErr("to stdout\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
  }
  {
    // The parent folders do not exist, so the file cannot be opened and the line must turn up on
    // stderr instead.
    EnvVar file("CK_DEBUG_FILE", dir.file("missing/dir/err.txt").c_str());
    oqp11::trace::ReloadSettings();
    testing::internal::CaptureStderr();
    CK_TraceStdErr("fallback\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fallback\n");
  }
  {
    // Bit 0 clear: the error trace stays silent.
    EnvVar lvl2("CK_DEBUG_LEVEL", "2");
    EnvVar file("CK_DEBUG_FILE", nullptr);
    oqp11::trace::ReloadSettings();
    testing::internal::CaptureStderr();
    CK_TraceStdErr("silent\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Even with every level bit on, a dump of PIN bytes must leave neither stderr output nor a general
// trace file.
TEST_F(Trace, BufferDumpWritesNothing) {
  EnvVar lvl("CK_DEBUG_LEVEL", "-1");
  oqp11::trace::ReloadSettings();
  const unsigned char pin[] = {'1', '2', '3', '4'};
  testing::internal::CaptureStderr();
  CKTraceBufL(pin, sizeof pin, "PIN");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("p11log.txt")));
}

TEST(ApduName, Table) {
  struct Case {
    unsigned char cla, ins;
    const char* name;
  };
  // The class byte takes part in the lookup: 0x24 has three names for three classes. An
  // instruction known for another class gives a bare "Unknown" (00 06), while 00 99 gives the text
  // with both bytes. Names are compared exactly, spelling included.
  const Case cases[] = {
      {0x00, 0xA4, "SELECT FILE"},
      {0x80, 0x24, "Halcrypto Change Key Data"},
      {0x84, 0x24, "CardOS/M4 Chenge Key"},
      {0x00, 0x24, "Change Reference Data"},
      {0x00, 0x06, "Unknown"},
      {0x84, 0x06, "CardOS/M4 Erase Files"},
      {0x00, 0x20, "VERIFY"},
      {0x80, 0x20, "LOAD EXECUTABLE"},
      {0xC0, 0x08, "CardOS/M4 PERSONALIZE"},
      {0x00, 0xE4, "Delete File"},
      {0x80, 0xE4, "CardOS/M4 UNINSTALL PACKAGE"},
      {0xB0, 0xFD, "Halcrypto34 Get Card Traceability"},
      {0x00, 0x99, "Unknown APDU: cla=0x00, ins=0x99"},
      {0xA0, 0x01, "Unknown APDU: cla=0xA0, ins=0x01"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GetAPDUName(c.cla, c.ins), c.name);
}

}  // namespace
