// Plain driver for the fuzz entry points (no libFuzzer): feeds every file
// of the corpus folders given on the command line, then every prefix and a
// set of single-byte mutations of each, to the entry point. Arguments
// starting with '-' are libFuzzer's flags (a target may add some) and are
// passed over.
#include <cstdint>
#include <cstdio>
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
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (int a = 1; a < argc; ++a) {
    if (argv[a][0] == '-') continue;
    DIR* d = opendir(argv[a]);
    if (!d) {
      std::fprintf(stderr, "cannot open corpus %s\n", argv[a]);
      return 2;
    }
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string(argv[a]) + "/" + e->d_name, std::ios::binary);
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
    closedir(d);
  }
  std::printf("%zu files, %zu runs\n", files, runs);
  return files ? 0 : 1;
}
