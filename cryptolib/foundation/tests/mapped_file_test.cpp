// MappedFile: a file's bytes mapped for one pass, pages given back behind
// the reader; other inputs read whole; sizes past a limit told apart.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Buffer.h"
#include "DerElement.h"
#include "MappedFile.h"
#include "OctetRuns.h"

namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvo-mapped-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
  }
  std::string dir_;
};

TEST_F(MappedFileTest, OpensFilesOfEveryKindOrSaysWhyNot) {
  std::string text(3 * MappedFile::kBlockBytes + 123, 'x');
  for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  const std::string path = write("doc", text);
  const std::string empty = write("empty", "");

  MappedFile m;
  ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
  ASSERT_EQ(m.size(), text.size());
  EXPECT_EQ(std::memcmp(m.data(), text.data(), text.size()), 0);

  MappedFile e;
  ASSERT_EQ(e.open(empty.c_str()), MappedFile::Status::kOk);
  EXPECT_NE(e.data(), nullptr);
  EXPECT_EQ(e.size(), 0u);

  MappedFile n;
  EXPECT_EQ(n.open((dir_ + "/missing").c_str()), MappedFile::Status::kCannotOpen);
  EXPECT_FALSE(n.isOpen());
  EXPECT_EQ(n.open(nullptr), MappedFile::Status::kCannotOpen);
  EXPECT_EQ(n.open(path.c_str(), text.size() - 1), MappedFile::Status::kTooLarge);
  EXPECT_EQ(n.open(path.c_str(), text.size()), MappedFile::Status::kOk);
  EXPECT_EQ(n.open(dir_.c_str()), MappedFile::Status::kReadError);  // a folder
}

TEST_F(MappedFileTest, ReadsAPipeWholeUpToTheLimit) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes(2 * MappedFile::kBlockBytes + 7, 'p');
  ::signal(SIGPIPE, SIG_IGN);
  for (uint64_t limit : {uint64_t(UINT64_MAX), uint64_t(bytes.size()), uint64_t(bytes.size() - 1)}) {
    std::thread writer([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      size_t at = 0;
      while (fd >= 0 && at < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      if (fd >= 0) ::close(fd);
    });
    MappedFile m;
    const MappedFile::Status s = m.open(fifo.c_str(), limit);
    if (limit < bytes.size()) {
      EXPECT_EQ(s, MappedFile::Status::kTooLarge);  // the writer then meets EPIPE
    } else {
      EXPECT_EQ(s, MappedFile::Status::kOk);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), bytes);
    }
    writer.join();
  }
}

TEST_F(MappedFileTest, ReleaseKeepsTheBytesAndTouchesNoOtherMemory) {
  std::string text(MappedFile::kBlockBytes + 5000, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
  const std::string path = write("doc", text);
  MappedFile m;
  ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
  // Given back in odd pieces, read again after: the same bytes.
  for (size_t at = 0; at < m.size(); at += 12345) MappedFile::release(m.data() + at, 12345);
  EXPECT_EQ(std::memcmp(m.data(), text.data(), text.size()), 0);
  // Memory of our own is never given back, whatever is asked.
  std::vector<uint8_t> heap(3 * 4096 * 16, 0x5A);
  MappedFile::release(heap.data(), heap.size());
  for (uint8_t b : heap) ASSERT_EQ(b, 0x5A);
  // A mapping that is gone is no longer released.
  const uint8_t* was = m.data();
  m.close();
  MappedFile::release(was, 4096);
}

TEST_F(MappedFileTest, APassOverALargeSparseFileStaysSmall) {
  const std::string path = dir_ + "/sparse";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const off_t size = off_t(256) << 20;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
  ::close(fd);
  MappedFile m;
  ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  uint64_t sum = 0;
  for (size_t at = 0; at < m.size(); at += MappedFile::kBlockBytes) {
    const size_t n = std::min(MappedFile::kBlockBytes, m.size() - at);
    for (size_t i = 0; i < n; i += 4096) sum += m.data()[at + i];
    MappedFile::release(m.data() + at, n);
  }
  EXPECT_EQ(std::memcmp(m.data() + m.size() - 3, "end", 3), 0);
  EXPECT_EQ(sum, 0u);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // The peak grew by far less than the 256 MiB passed over.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 96 * 1024);
}

// Another process cuts the file short while it is mapped: a pass over the
// whole mapped range (given back behind it or not) brings nothing down,
// the bytes past the cut read as zeroes and the file is told changed.
TEST_F(MappedFileTest, AFileCutShortWhileMappedIsToldChangedNotACrash) {
  const size_t size = 3 * MappedFile::kBlockBytes + 777;
  std::string text(size, 0);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    off_t cutTo;
    bool releasing;  // pages given back behind the pass, as digests do
    bool touchedFirst;
  } cases[] = {
      {"to a few bytes, untouched", 100, false, false},
      {"mid page, after a first pass", off_t(MappedFile::kBlockBytes) + 1234, false, true},
      {"to nothing, pages given back", 0, true, true},
      {"last block only, pages given back", off_t(2 * MappedFile::kBlockBytes) + 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("cut", text);
    MappedFile m;
    ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
    ASSERT_EQ(m.size(), size);
    if (c.touchedFirst)  // the pages faulted in before the cut
      for (size_t i = 0; i < size; i += 512) (void)*static_cast<const volatile uint8_t*>(m.data() + i);
    EXPECT_FALSE(m.changedWhileRead());
    ASSERT_EQ(::truncate(path.c_str(), c.cutTo), 0);
    size_t zeroes = 0;
    for (size_t at = 0; at < size; at += MappedFile::kBlockBytes) {
      const size_t n = std::min(MappedFile::kBlockBytes, size - at);
      for (size_t i = 0; i < n; ++i) {
        zeroes += m.data()[at + i] == 0;
      }
      if (c.releasing) MappedFile::release(m.data() + at, n);
    }
    EXPECT_TRUE(m.changedWhileRead());
    EXPECT_GE(zeroes, size - static_cast<size_t>(c.cutTo) - 4095);
    // The bytes before the cut are the file's.
    EXPECT_EQ(std::memcmp(m.data(), text.data(), static_cast<size_t>(c.cutTo) & ~size_t(4095)), 0);
    m.close();
    EXPECT_FALSE(m.changedWhileRead());
  }
  // Mappings that come and go after a cut are watched afresh.
  const std::string path = write("whole", text);
  MappedFile m;
  ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
  EXPECT_EQ(std::memcmp(m.data(), text.data(), size), 0);
  EXPECT_FALSE(m.changedWhileRead());
}

// Written to in place, or grown, while mapped: told changed too.
TEST_F(MappedFileTest, AFileWrittenToOrGrownWhileMappedIsToldChanged) {
  const std::string text(2 * 4096 + 3, 'w');
  for (int grown = 0; grown < 2; ++grown) {
    SCOPED_TRACE(grown ? "grown" : "written in place");
    const std::string path = write("changed", text);
    MappedFile m;
    ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "W", 1, grown ? off_t(text.size()) : 10), 1);
    // The clock may not have moved since open: the change of time is set.
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_TRUE(m.changedWhileRead());
  }
  // Input read whole never changes under the reader.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  MappedFile piped;
  ASSERT_EQ(piped.open(("/proc/self/fd/" + std::to_string(fds[0])).c_str()), MappedFile::Status::kOk);
  ::close(fds[0]);
  EXPECT_FALSE(piped.changedWhileRead());
}

// Bytes of a mapping read through its file: the file's bytes, into the
// caller's block; other memory and ranges past the mapping as they are; a
// file cut short reads as zeroes past its end and is told changed.
TEST_F(MappedFileTest, ReadThroughGivesTheFileBytesWithoutTouchingTheMapping) {
  const size_t size = 2 * MappedFile::kBlockBytes + 333;
  std::string text(size, 0);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 13 + 5);
  const std::string path = write("through", text);
  MappedFile m;
  ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
  std::vector<uint8_t> scratch(MappedFile::kBlockBytes);
  struct Case {
    const char* name;
    size_t at, n;
    bool through;
  } cases[] = {
      {"first block", 0, MappedFile::kBlockBytes, true},
      {"odd range", 4097, 70000, true},
      {"up to the end", size - 333, 333, true},
      {"past the end", size - 333, 334, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* got = MappedFile::readThrough(m.data() + c.at, c.n, scratch.data());
    EXPECT_EQ(got == scratch.data(), c.through);
    if (c.through) {
      EXPECT_EQ(std::memcmp(got, text.data() + c.at, c.n), 0);
    }
  }
  std::vector<uint8_t> heap(4096, 0x5A);
  EXPECT_EQ(MappedFile::readThrough(heap.data(), heap.size(), scratch.data()), heap.data());
  EXPECT_FALSE(m.changedWhileRead());

  ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
  const uint8_t* got = MappedFile::readThrough(m.data() + 4096, 8192, scratch.data());
  ASSERT_EQ(got, scratch.data());
  EXPECT_EQ(std::memcmp(got, text.data() + 4096, 904), 0);
  EXPECT_EQ(std::count(got + 904, got + 8192, 0), 8192 - 904);
  EXPECT_TRUE(m.changedWhileRead());
  const uint8_t* was = m.data();
  m.close();
  EXPECT_EQ(MappedFile::readThrough(was, 16, scratch.data()), was);  // no longer mapped
}

// A constructed OCTET STRING of segments (a BER content) in a mapped file
// is checked, walked, copied and measured from the file itself: with the
// mapping's pages beyond the first made unreadable, every pass still gives
// the string's bytes (headers split across the blocks read), refuses
// malformed ones and tells a file cut short.
TEST_F(MappedFileTest, SegmentedStringsAreReadThroughTheFileNotTheMapping) {
  using Bytes = std::vector<uint8_t>;
  // The string of the given segment sizes, definite or not, then a byte
  // that is not the string's; *content gets the segments' bytes.
  auto segmented = [](const std::vector<uint32_t>& sizes, bool definite, Bytes* content) {
    Bytes body;
    content->clear();
    for (uint32_t n : sizes) {
      body.push_back(0x04);
      if (n < 0x80) {
        body.push_back(uint8_t(n));
      } else if (n < 0x10000) {
        body.insert(body.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
      } else {
        body.insert(body.end(), {0x83, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = uint8_t(content->size() * 7 + 3);
        body.push_back(b);
        content->push_back(b);
      }
    }
    Bytes out = {0x24};
    if (definite) {
      const uint32_t n = uint32_t(body.size());
      out.insert(out.end(), {0x84, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    } else {
      out.push_back(0x80);
    }
    out.insert(out.end(), body.begin(), body.end());
    if (!definite) out.insert(out.end(), {0x00, 0x00});
    out.push_back(0x5A);
    return out;
  };
  std::vector<uint32_t> odd;  // headers of 4 bytes and 2, falling across block ends
  for (int i = 0; i < 2400; ++i) odd.push_back(i % 5 == 0 ? 100 : 4093 + i % 7);
  std::vector<uint32_t> large(9, 300000);
  std::vector<uint32_t> tiny(400000, 1);
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    bool definite;
    size_t cutTo;  // the file cut short after mapping, at this size; 0: not
    int spoilAt;   // this segment's tag made constructed; -1: none
  } cases[] = {
      {"4 KiB-ish segments, indefinite", odd, false, 0, -1},
      {"4 KiB-ish segments, definite", odd, true, 0, -1},
      {"large segments", large, false, 0, -1},
      {"one-byte segments", tiny, false, 0, -1},
      {"constructed segment far in", odd, false, 0, 2000},
      {"cut short", odd, false, 3 * MappedFile::kBlockBytes + 17, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content;
    Bytes file = segmented(c.sizes, c.definite, &content);
    if (c.spoilAt >= 0) {  // find that segment's header and make it constructed
      size_t at = c.definite ? 6 : 2;
      for (int k = 0; k < c.spoilAt; ++k) {
        const uint8_t first = file[at + 1];
        const size_t lengthBytes = first < 0x80 ? 0 : first & 0x7F;
        size_t n = first < 0x80 ? first : 0;
        for (size_t i = 0; i < lengthBytes; ++i) n = (n << 8) | file[at + 2 + i];
        at += 2 + lengthBytes + n;
      }
      file[at] = 0x24;
    }
    const std::string path = write("segmented", std::string(file.begin(), file.end()));
    MappedFile m;
    ASSERT_EQ(m.open(path.c_str()), MappedFile::Status::kOk);
    ASSERT_EQ(m.size(), file.size());
    if (c.cutTo) {
      ASSERT_EQ(::truncate(path.c_str(), off_t(c.cutTo)), 0);
    }
    // A pass that touches a page of the string past the first ends the
    // child with SIGSEGV; each pass's outcome is its exit code.
    EXPECT_EXIT(
        {
          const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
          const uintptr_t from = (uintptr_t(m.data()) + page) & ~(page - 1);
          const uintptr_t to = (uintptr_t(m.data()) + m.size() - 2) & ~(page - 1);
          if (to > from && ::mprotect(reinterpret_cast<void*>(from), to - from, PROT_NONE) != 0) std::_Exit(9);
          Buffer b;
          b.attach(m.data(), uint32_t(m.size()));
          OctetRuns runs;
          const uint8_t read = b.readOctetStringRuns(&runs);
          // Cut short: the bytes past the cut read as zeroes (the string
          // may then look ended early) and the file is told changed.
          if (c.cutTo) std::_Exit(m.changedWhileRead() ? 0 : 1);
          if (c.spoilAt >= 0) std::_Exit(read == 0 ? 0 : 2);
          if (read != 1) std::_Exit(10);
          if (b.getPosition() != m.size() - 1 || runs.size() != content.size()) std::_Exit(3);
          Bytes walked;
          if (!runs.forEachRun([&walked](const uint8_t* p, size_t k) {
                walked.insert(walked.end(), p, p + k);
                return true;
              }) ||
              walked != content)
            std::_Exit(4);
          Buffer copying;
          copying.attach(m.data(), uint32_t(m.size()));
          uint8_t* copy = nullptr;
          uint32_t n = 0;
          if (!copying.readOctetString(&copy, &n)) std::_Exit(5);
          std::unique_ptr<uint8_t[]> owned(copy);
          if (Bytes(copy, copy + n) != content) std::_Exit(6);
          uint32_t size = 0;
          if (!der::measureElement(m.data(), uint32_t(m.size()), &size) || size != m.size() - 1) std::_Exit(7);
          std::_Exit(m.changedWhileRead() ? 8 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A bus error anywhere else still ends the process, as it always did.
TEST_F(MappedFileTest, ABusErrorOnOtherMemoryStillEndsTheProcess) {
  const std::string path = write("other", std::string(3 * 4096, 'o'));
  MappedFile watched;  // the handler is in place
  ASSERT_EQ(watched.open(path.c_str()), MappedFile::Status::kOk);
  EXPECT_DEATH(
      {
        int fd = ::open(path.c_str(), O_RDWR);
        void* p = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::abort();
        volatile const char* bytes = static_cast<const char*>(p);
        std::exit(bytes[2 * 4096] == 'o' ? 0 : 3);
      },
      "");
}

}  // namespace
