// MappedFile: a file's bytes mapped for one pass, pages given back behind
// the reader; other inputs read whole; sizes past a limit told apart.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MappedFile.h"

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

}  // namespace
