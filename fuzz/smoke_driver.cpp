// Plain driver for the fuzz entry points (no libFuzzer): feeds every file
// of the corpus folders given on the command line, then every prefix and a
// set of single-byte mutations of each, to the entry point. Arguments
// starting with '-' are libFuzzer's flags (a target may add some) and are
// passed over.
//
// ORVO_SMOKE_PIECE=K/N feeds only the K-th of N pieces of the files (the
// files of each folder in name order, every N-th from the K-th), so that a
// slow corpus runs as N tests side by side.
//
// Each file gets prefixes and mutations at up to kDefaultPositions evenly
// spread offsets. A slow target's test may ask for fewer with the argument
// -orvo_positions=N; ORVO_SMOKE_POSITIONS=N in the environment overrides
// both (a run by hand with more inputs).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Called once before the first input when the target has one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr size_t kDefaultPositions = 512;

// A count of positions from text: 1 or more, or 0 when it is not one.
size_t parsePositions(const char* text) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || n == 0 || n > (1ull << 32)) return 0;
  return static_cast<size_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 0, runs = 0;
  size_t positions = kDefaultPositions;
  for (int a = 1; a < argc; ++a) {
    static const char kFlag[] = "-orvo_positions=";
    if (std::strncmp(argv[a], kFlag, sizeof kFlag - 1) != 0) continue;
    positions = parsePositions(argv[a] + sizeof kFlag - 1);
    if (!positions) {
      std::fprintf(stderr, "%s: the positions are a count of 1 or more\n", argv[a]);
      return 2;
    }
  }
  if (const char* p = std::getenv("ORVO_SMOKE_POSITIONS")) {
    positions = parsePositions(p);
    if (!positions) {
      std::fprintf(stderr, "ORVO_SMOKE_POSITIONS is a count of 1 or more, not %s\n", p);
      return 2;
    }
  }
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
      size_t step = in.size() / positions + 1;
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
