// MimeReader over a 64 MiB m7m (a 64 MiB envelope and a time-stamp text)
// beside Buffer::loadFile of the same file: reading both parts against
// reading the file whole. Best of several runs, page cache warm; prints the
// time ratio ours / loadFile.
#include "BestOf.h"
#include "Buffer.h"
#include "MimeReader.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main() {
  char dirTemplate[] = "/tmp/orvo-bench-mime-XXXXXX";
  // mkdtemp replaces the X's in the array itself, so the path may be copied from it only after
  // this call.
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate, path = dir + "/big.m7m";
  {
    // The enclosing block frees this 64 MiB string before any timing starts.
    std::string envelope(64u << 20, '\0');
    uint32_t x = 99;
    for (size_t i = 0; i < envelope.size(); ++i) {
      // The top byte of each step fills the envelope, so any value can occur in it, line breaks
      // and dashes included, and the reader has to look for the boundary in binary data.
      x = x * 1103515245u + 12345u;
      envelope[i] = static_cast<char>(x >> 24);
    }
    const std::string head =
        "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"Orvo\"\r\n\r\n--Orvo\r\n"
        "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"/tmp/a.p7m\"\r\n"
        "Content-Transfer-Encoding: binary\r\nContent-Disposition: attachment; "
        "filename=\"/tmp/a.p7m\"\r\n"
        "Content-Description: Signed envelope\r\n\r\n";
    // The leading CRLF belongs to the boundary in MIME, not to the envelope, so the part read back
    // should have exactly the 64 MiB written.
    const std::string tail =
        "\r\n--Orvo\r\nContent-Type: application/timestamp; name=\"/tmp/a.p7m\"\r\n"
        "Content-Transfer-Encoding: binary\r\nContent-Disposition: attachment; "
        "filename=\"/tmp/a.p7m\"\r\n"
        "Content-Description: Timestamp\r\n\r\nMIIstamp\r\n--Orvo--\r\n\r\n";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(head.data(), 1, head.size(), f);
    std::fwrite(envelope.data(), 1, envelope.size(), f);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
  uint32_t envelopeLength = 0, loaded = 0;
  const double ours = bestOf(7, [&] {
    // Reader and buffers are new in each run, so their allocation is timed, as it is for the
    // Buffer in the loadFile runs.
    MimeReader r;
    Buffer envelope, stamp;
    r.open(path.c_str());
    // Each readPart follows the nextPart that moves to its part; the || chain keeps that order and
    // stops at the first failure.
    if (!r.nextPart() || !r.readPart(&envelope) || !r.nextPart() || !r.readPart(&stamp))
      std::abort();
    envelopeLength = envelope.getLength();
  });
  const double whole = bestOf(7, [&] {
    Buffer b;
    if (!b.loadFile(path.c_str())) std::abort();
    loaded = b.getLength();
  });
  std::printf(
      "MimeReader over a %u-byte m7m (envelope %u bytes): %.3f s; Buffer::loadFile %.3f s; ratio "
      "%.2f\n",
      loaded, envelopeLength, ours, whole, ours / whole);
  unlink(path.c_str());
  rmdir(dir.c_str());
  // The exit status also checks the parsing: an envelope of other than 67108864 bytes, say two
  // more for a CRLF kept from the boundary, gives 1.
  return envelopeLength == (64u << 20) ? 0 : 1;
}
