// The crypto device over SoftHSM2 beside openssl doing the same work in the
// same run, as ratios:
//   - SHA-256 of 64 MiB: SecureBuffer::digest of the content it holds (on
//     the token, in pieces of 512 KiB) beside `openssl dgst -sha256` of the
//     same bytes in a file. Target <= 1.2. The time to load the file into
//     the buffer is shown apart.
//   - RSA-2048 signature checks: verifyDigest with a SubjectPublicKeyInfo
//     (a session key made and destroyed per check) beside the verifications
//     per second of `openssl speed rsa2048`. No target.
//
//   bench_cryptodevice [MODULE]   (default /usr/lib/softhsm/libsofthsm2.so)
//
// It makes its own SoftHSM2 token in a temporary folder.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BestOf.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PKCS11Module.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(("unset LD_PRELOAD; " + cmd).c_str(), "r");
  if (!p) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
    if (out) out->append(chunk, n);
  return pclose(p) == 0;
}

std::string slurp(const std::string& path) {
  std::string out;
  sh("cat " + quote(path), &out);
  return out;
}

int fail(const char* what) {
  std::fprintf(stderr, "bench_cryptodevice: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string softhsm = argc > 1 ? argv[1] : "/usr/lib/softhsm/libsofthsm2.so";
  char dirTemplate[] = "/tmp/orvo-bench-device.XXXXXX";
  if (!mkdtemp(dirTemplate)) return fail("no temporary folder");
  const std::string dir = dirTemplate;
  const std::string conf = dir + "/softhsm2.conf";
  mkdir((dir + "/tokens").c_str(), 0700);
  if (!sh("printf 'directories.tokendir = %s\\nobjectstore.backend = file\\n' " +
          quote(dir + "/tokens") + " > " + quote(conf)))
    return fail("cannot write the SoftHSM2 configuration");
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  if (!sh("softhsm2-util --init-token --free --label Bench --pin 12345678 --so-pin 87654321 "
          ">/dev/null"))
    return fail("softhsm2-util --init-token failed");

  // 64 MiB of random bytes, and an RSA-2048 key with a signature over a digest.
  const std::string file = dir + "/data";
  if (!sh("head -c 67108864 /dev/urandom > " + quote(file))) return fail("no data file");
  if (!sh("openssl genrsa -out " + quote(dir + "/key.pem") + " 2048 2>/dev/null && " +
          "openssl pkey -in " + quote(dir + "/key.pem") + " -pubout -outform DER -out " +
          quote(dir + "/spki.der") + " && printf abc | openssl dgst -sha256 -sign " +
          quote(dir + "/key.pem") + " -out " + quote(dir + "/sig")))
    return fail("openssl could not make the key");

  PKCS11Module module(softhsm.c_str());
  if (module.C_Initialize() != CKR_OK) return fail("C_Initialize failed");
  CryptoDevice device(&module);
  int slot = -1;
  for (uint32_t i = 0; i < device.getSlotCount() && slot < 0; ++i) {
    std::unique_ptr<CK_TOKEN_INFO> info(device.getTokenInfo(static_cast<int>(i)));
    if (info && std::memcmp(info->label, "Bench ", 6) == 0) slot = static_cast<int>(i);
  }
  if (slot < 0 || device.openSession(slot, "12345678", 8) != 255) return fail("no session");

  // SHA-256 of the file.
  if (device.setDigestAlgorithm("2.16.840.1.101.3.4.2.1") != 0) return fail("no SHA-256");
  // The content is loaded once (Buffer's work); the digest is timed.
  SecureBuffer held(&device, 4096);
  const double loadSeconds = bestOf(1, [&] { held.loadFile(file.c_str()); });
  if (held.getLength() != 64u << 20) return fail("cannot load the data file");
  std::string ours, theirs;
  const double oursSeconds = bestOf(3, [&] {
    std::unique_ptr<DigestInfo> d(held.digest());
    ours.clear();
    if (!d) return;
    char h[3];
    for (uint32_t i = 0; i < d->getDigestLength(); ++i) {
      std::snprintf(h, sizeof h, "%02x", d->getDigestRef()[i]);
      ours += h;
    }
  });
  const double theirSeconds = bestOf(3, [&] {
    theirs.clear();
    sh("openssl dgst -sha256 -r " + quote(file), &theirs);
  });
  if (ours.empty() || theirs.compare(0, ours.size(), ours) != 0) return fail("the digests differ");
  std::printf("%-46s %9.3f s\n", "  loading the file into the buffer (not compared)", loadSeconds);
  std::printf("%-46s %9.3f s %9.3f s %6.2f  (target <= 1.2)%s\n",
              "SHA-256 of 64 MiB: SecureBuffer / openssl dgst", oursSeconds, theirSeconds,
              oursSeconds / theirSeconds, oursSeconds / theirSeconds > 1.2 ? "  ABOVE TARGET" : "");

  // RSA-2048 checks.
  const std::string spkiDer = slurp(dir + "/spki.der");
  const std::string sig = slurp(dir + "/sig");
  Buffer b;
  b.setData(reinterpret_cast<const uint8_t*>(spkiDer.data()),
            static_cast<uint32_t>(spkiDer.size()));
  SubjectPublicKeyInfo spki;
  if (!spki.decode(&b)) return fail("cannot decode the key");
  device.setSignatureAlgorithm("1.2.840.113549.1.1.11");
  std::unique_ptr<DigestInfo> digest(device.digest(reinterpret_cast<const uint8_t*>("abc"), 3));
  BitString signature(reinterpret_cast<const uint8_t*>(sig.data()),
                      static_cast<uint32_t>(sig.size()));
  if (!digest || device.verifyDigest(signature, *digest, spki) != 255)
    return fail("the signature does not verify");
  const int checks = 2000;
  const double verifySeconds = bestOf(3, [&] {
    for (int i = 0; i < checks; ++i) device.verifyDigest(signature, *digest, spki);
  });
  const double oursPerSecond = checks / verifySeconds;
  std::string speed;
  sh("openssl speed -seconds 2 -mr rsa2048 2>/dev/null", &speed);
  // "+F2:<n>:2048:<signatures per second>:<verifications per second>"
  double theirsPerSecond = 0;
  const size_t at = speed.find("+F2:");
  if (at != std::string::npos) {
    unsigned n = 0, bits = 0;
    double signs = 0, checksPerSecond = 0;
    if (std::sscanf(speed.c_str() + at, "+F2:%u:%u:%lf:%lf", &n, &bits, &signs, &checksPerSecond) ==
        4)
      theirsPerSecond = checksPerSecond;
  }
  if (theirsPerSecond <= 0) return fail("cannot read openssl speed rsa2048");
  std::printf("%-46s %9.0f/s %9.0f/s %6.2f  (no target; 4 PKCS#11 calls per check)\n",
              "RSA-2048 verifyDigest / openssl speed", oursPerSecond, theirsPerSecond,
              theirsPerSecond / oursPerSecond);
  sh("rm -rf " + quote(dir));
  return 0;
}
