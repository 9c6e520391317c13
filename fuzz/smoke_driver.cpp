// Plain driver for the fuzz entry points (no libFuzzer): feeds every file
// of the corpus folders given on the command line, then every prefix and a
// set of single-byte mutations of each, to the entry point. Arguments
// starting with '-' are libFuzzer's flags (a target may add some) and are
// passed over.
//
// ORVO_SMOKE_PIECE=K/N feeds only the K-th of N pieces of the files (the
// files of each folder in name order, every N-th from the K-th), so that a
// slow corpus runs as N tests side by side.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Called once before the first input when the target has one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  size_t files = 0, runs = 0;
  unsigned piece = 1, pieces = 1;
  if (const char* p = std::getenv("ORVO_SMOKE_PIECE")) {
    if (std::sscanf(p, "%u/%u", &piece, &pieces) != 2 || pieces == 0 || piece == 0 || piece > pieces) {
      std::fprintf(stderr, "ORVO_SMOKE_PIECE is K/N with 1 <= K <= N, not %s\n", p);
      return 2;
    }
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (int a = 1; a < argc; ++a) {
    if (argv[a][0] == '-') continue;
    DIR* d = opendir(argv[a]);
    if (!d) {
      std::fprintf(stderr, "cannot open corpus %s\n", argv[a]);
      return 2;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (size_t k = piece - 1; k < names.size(); k += pieces) {
      std::ifstream f(std::string(argv[a]) + "/" + names[k], std::ios::binary);
      std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), {});
      ++files;
      LLVMFuzzerTestOneInput(in.data(), in.size());
      ++runs;
      size_t step = in.size() / 512 + 1;
      for (size_t n = 0; n < in.size(); n += step, ++runs) LLVMFuzzerTestOneInput(in.data(), n);
      static const uint8_t kFlips[] = {0x00, 0xFF, 0x80, 0x7F, 0x01};
      for (size_t i = 0; i < in.size(); i += step) {
        std::vector<uint8_t> m = in;
        for (uint8_t v : kFlips) {
          m[i] = v;
          LLVMFuzzerTestOneInput(m.data(), m.size());
          ++runs;
        }
      }
    }
  }
  std::printf("%zu files, %zu runs\n", files, runs);
  return files ? 0 : 1;
}
