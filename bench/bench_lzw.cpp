// LZW coding of 16 MiB of text against libtiff's LZW codec on the same
// bytes, both in memory: our compressBuffer / expandBuffer beside
// TIFFWriteEncodedStrip / TIFFReadEncodedStrip of one 4096 x 4096 8-bit
// strip through a memory-backed TIFF. Each side runs several times, the
// best run counts; both outputs are checked to decode back to the input.
// Prints the time ratio ours / libtiff for encoding and decoding.
#include "BestOf.h"
#include "Compressor.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <tiffio.h>
#include <vector>

namespace {

constexpr uint32_t kSide = 4096;
constexpr size_t kSize = size_t(kSide) * kSide;
constexpr int kRuns = 5;

// A linear congruential generator with a fixed seed picks the words, so every run codes the same
// text. The last word may overshoot n by up to 11 bytes, as the longest words have 12; the reserve
// of n + 16 covers that without reallocation, and the resize cuts it off.
std::vector<uint8_t> textBytes(size_t n) {
  static const char* words[] = {"firma ",     "qualificata ", "certificato ", "marca ",
                                "temporale ", "del ",         "documento\n",  "busta ",
                                "verifica ",  "CRL ",         "2024-01-01 ",  "Roma "};
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  uint32_t x = 12345;
  while (out.size() < n) {
    // Unsigned arithmetic wraps at 2^32 by definition. The word is taken from bits 16 and up
    // because the low bits of such a generator repeat after short cycles.
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 12];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

// A growable in-memory file for libtiff.
struct MemFile {
  std::vector<uint8_t> bytes;
  toff_t pos = 0;
};
tsize_t memRead(thandle_t h, tdata_t p, tsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  // A seek may leave pos beyond the end. Returning 0 here reports end of file and also keeps the
  // unsigned subtraction below from wrapping.
  if (f->pos >= f->bytes.size()) return 0;
  size_t m = std::min<size_t>(static_cast<size_t>(n), f->bytes.size() - f->pos);
  std::memcpy(p, f->bytes.data() + f->pos, m);
  f->pos += m;
  return static_cast<tsize_t>(m);
}
tsize_t memWrite(thandle_t h, tdata_t p, tsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  // Grows the file only when the write ends past it, so rewriting a header in place keeps the
  // length. A gap left by an earlier seek is filled with zeros.
  if (f->pos + n > f->bytes.size()) f->bytes.resize(f->pos + n);
  std::memcpy(f->bytes.data() + f->pos, p, static_cast<size_t>(n));
  f->pos += n;
  return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  // toff_t is unsigned, so a negative offset arrives as a huge value and the addition wraps round
  // to the right place: 100 + (2^64 - 8) gives 92. Seeking never changes the file's size; only
  // memWrite does.
  f->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->pos + off : f->bytes.size() + off;
  return f->pos;
}
// Nothing to release: the MemFile belongs to the caller, and its bytes must outlive TIFFClose to
// be read back.
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
// Returning 0 declines memory mapping, so libtiff fetches its data through memRead.
int memMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void memUnmap(thandle_t, tdata_t, toff_t) {}

// Rewinds but keeps the bytes, which the read pass needs; a writer has to clear them first. The
// MemFile must outlive the returned handle.
TIFF* openMem(MemFile* f, const char* mode) {
  f->pos = 0;
  return TIFFClientOpen("mem", mode, f, memRead, memWrite, memSeek, memClose, memSize, memMap,
                        memUnmap);
}

}  // namespace

int main() {
  TIFFSetWarningHandler(nullptr);
  const std::vector<uint8_t> text = textBytes(kSize);

  // Ours.
  LZW lzw;
  std::vector<uint8_t> packed(kSize * 2), back(kSize);
  uint32_t packedLength = 0, backLength = 0;
  const double oursEncode = bestOf(kRuns, [&] {
    // The length goes in as the room available and comes back as the bytes produced, so it is set
    // again before each run. Otherwise the second run would be offered only the first one's output
    // size.
    packedLength = static_cast<uint32_t>(packed.size());
    if (lzw.compressBuffer(packed.data(), &packedLength, text.data(), kSize) != 0) std::abort();
  });
  const double oursDecode = bestOf(kRuns, [&] {
    backLength = kSize;
    if (lzw.expandBuffer(back.data(), &backLength, packed.data(), packedLength) != 0) std::abort();
  });
  if (backLength != kSize || back != text) {
    std::fprintf(stderr, "our round trip differs\n");
    return 1;
  }

  // libtiff.
  MemFile file;
  const double tiffEncode = bestOf(kRuns, [&] {
    // clear() keeps the vector's capacity, so runs after the first write into memory already
    // allocated and the best run is free of the cost of growing.
    file.bytes.clear();
    TIFF* t = openMem(&file, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // With as many rows per strip as the image has, strip 0 holds all 16 MiB and one call codes
    // everything.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kSide);
    if (TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(text.data()), kSize) < 0) std::abort();
    // Closing writes out the directory, so the encode time includes opening, tags and closing. The
    // decode below times only the strip read, on a handle opened once.
    TIFFClose(t);
  });
  std::vector<uint8_t> tiffBack(kSize);
  TIFF* r = openMem(&file, "r");
  if (!r) std::abort();
  const double tiffDecode = bestOf(kRuns, [&] {
    if (TIFFReadEncodedStrip(r, 0, tiffBack.data(), kSize) != static_cast<tsize_t>(kSize))
      std::abort();
  });
  // libtiff hands back a pointer to its own array, so the count is copied out before TIFFClose
  // frees it. It covers the coded strip alone, without header or directory, and so compares with
  // packedLength.
  uint64_t* counts = nullptr;
  TIFFGetField(r, TIFFTAG_STRIPBYTECOUNTS, &counts);
  const uint64_t tiffLength = counts ? counts[0] : 0;
  TIFFClose(r);
  if (tiffBack != text) {
    std::fprintf(stderr, "libtiff round trip differs\n");
    return 1;
  }

  std::printf("LZW over %zu MiB of text (best of %d)\n", kSize >> 20, kRuns);
  std::printf("  encode: ours %.3f s (%u bytes), libtiff %.3f s (%llu bytes), ratio %.2f\n",
              oursEncode, packedLength, tiffEncode, static_cast<unsigned long long>(tiffLength),
              oursEncode / tiffEncode);
  std::printf("  decode: ours %.3f s, libtiff %.3f s, ratio %.2f\n", oursDecode, tiffDecode,
              oursDecode / tiffDecode);
  return 0;
}
