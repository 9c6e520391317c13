// The certificate store's file loaders: the first byte picks the file (even:
// "caCertsList", or with bit 1 set concatenated DER certificates for the
// CA list; odd: "crlCache"), the rest is its content. A load that fails
// changes nothing in the store; what a load accepts saves, loads back and
// saves again to the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CertificateStore.h"
#include "scratch_folder.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

struct Folder {
  // In memory where there is a tmpfs (every save syncs its file), and gone
  // when the process ends, however it ends.
  Folder() : dir(fuzzscratch::makeFolder("orvo-fuzz-store")) {}
  std::string path(const char* name) const { return dir + "/" + name; }
  std::string dir;
};

void writeInput(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0);
  require(::fchmod(fd, 0600) == 0);
  require(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);
}

// What the CA list or the CRL cache holds, as its file.
std::string tableBytes(CertificateStore& store, bool crls) {
  Buffer b;
  if (crls)
    store.encodeCrlCache(&b);
  else
    store.encodeCaList(&b);
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

uint8_t load(CertificateStore& store, bool crls, const std::string& path) {
  return crls ? store.loadCrlCache(path.c_str()) : store.loadCaList(path.c_str());
}

// Concatenated DER certificates; each note names a certificate left out
// or why the file was refused.
uint8_t loadDerList(CertificateStore& store, const std::string& path) {
  std::vector<std::string> notes;
  const uint8_t r = store.initCaListFromDer(path.c_str(), &notes);
  for (const std::string& n : notes) require(!n.empty());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  static CertificateStore* store = new CertificateStore(nullptr);
  if (size == 0) return 0;
  const bool crls = (data[0] & 1) != 0;
  const std::string in = folder.path("in"), a = folder.path("a");
  writeInput(in, data + 1, size - 1);
  // The tables as the last accepted inputs left them.
  static std::string* held[2] = {new std::string(tableBytes(*store, false)),
                                 new std::string(tableBytes(*store, true))};
  const bool derList = !crls && (data[0] & 2) != 0;
  if (!(derList ? loadDerList(*store, in) : load(*store, crls, in))) {
    require(tableBytes(*store, crls) == *held[crls]);
    return 0;
  }
  const std::string first = tableBytes(*store, crls);
  *held[crls] = first;
  // The save itself (a synced temporary renamed over the file) is the
  // store's tests' business: here its bytes are written plainly.
  writeInput(a, reinterpret_cast<const uint8_t*>(first.data()), first.size());
  require(load(*store, crls, a) == 255);
  require(tableBytes(*store, crls) == first);
  return 0;
}
