// Makes a generated fixture of testsupport.h in the fixture cache, so that
// the tests reading it start once it is whole instead of each waiting on
// its lock:
//   make-fixture cms-corpus ORVO_CLI [LINK]
//   make-fixture xades-corpus
// prints the corpus's folder; LINK, when given, becomes a symbolic link to
// it (replaced in one rename), for the shell-driven tests.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <unistd.h>

#include "testsupport.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: make-fixture cms-corpus ORVO_CLI [LINK] | xades-corpus\n");
  return 2;
}

// LINK -> TARGET, replacing what LINK was in one step.
bool linkTo(const std::string& target, const std::string& link) {
  const std::string tmp = link + ".tmp" + std::to_string(getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0 || std::rename(tmp.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "make-fixture: cannot link %s to %s: %s\n", link.c_str(), target.c_str(),
                 std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "xades-corpus") == 0) {
    try {
      std::printf("seed %s\n", orvo::testing::testSeed().c_str());
      std::printf("%s\n", orvo::testing::testXadesCorpus().dir.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make-fixture: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (argc < 3 || argc > 4 || std::strcmp(argv[1], "cms-corpus") != 0) return usage();
  try {
    std::printf("seed %s\n", orvo::testing::testSeed().c_str());
    const std::string dir = orvo::testing::testCmsCorpus(argv[2]).dir;
    std::printf("%s\n", dir.c_str());
    if (argc == 4 && !linkTo(dir, argv[3])) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
