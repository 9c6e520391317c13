// The object file-system token on the card simulator run in this process
// (no pcscd: the APDUs and the token's own work, not the transport):
//
//   sign1024 / sign2048: a warm signature (session logged in, key used
//       before): the APDUs must be MSE RESTORE + SET and one PSO, the main
//       file coming from the cache;
//   cbc1k: DES3-CBC encryption of 1 KB: one PSO per block;
//   cert: a certificate creation: DF 2FFF selected at most once.
//
//   bench_fs2fff_ops [--rounds N]
//
// Each line gives the APDUs by instruction, the time per operation and the
// ratio to OpenSSL doing the same cryptography in software (RSA signature,
// DES-EDE3-CBC), one run each.
#include "Fs2fffTestSupport.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using fstest::Bytes;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The APDUs sent since mark, by instruction: "A4x1 2Ax1 ...".
std::string ByIns(const fstest::FsCard& c, std::size_t mark, std::size_t* total,
                  std::size_t* dfSelects) {
  std::map<unsigned, std::size_t> n;
  *total = 0;
  *dfSelects = 0;
  for (std::size_t i = mark; i < c.transport->commands.size(); ++i) {
    const Bytes& a = c.transport->commands[i];
    if (a.size() < 4) continue;
    ++n[a[1]];
    ++*total;
    const bool selectsFolder =
        a[1] == 0xA4 && a.size() >= 7 && a[a.size() - 2] == 0x2F && a[a.size() - 1] == 0xFF;
    if (selectsFolder) ++*dfSelects;
  }
  std::string out;
  for (const auto& [ins, k] : n) {
    char t[24];
    std::snprintf(t, sizeof t, "%s%02Xx%zu", out.empty() ? "" : " ", ins, k);
    out += t;
  }
  return out;
}

double Time(int rounds, const std::function<void()>& f) {
  const auto a = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return Seconds(a, Clock::now()) / rounds;
}

void Report(const char* what, const std::string& apdus, std::size_t total, std::size_t df,
            double token, double openssl) {
  std::printf(
      "%-9s apdus=%zu (%s) folder-selects=%zu  %.3f ms/op  openssl %.3f ms/op  ratio %.1f\n", what,
      total, apdus.c_str(), df, token * 1e3, openssl * 1e3, openssl > 0 ? token / openssl : 0.0);
}

CK_OBJECT_HANDLE FindKey(fstest::FsCard& c, const Bytes& id) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  std::vector<CK_ATTRIBUTE> q = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
  const auto h = fstest::FindAll(*c.token, q);
  if (h.size() != 1) throw std::runtime_error("no key");
  return h[0];
}

double OpensslSign(const std::string& pem, int rounds) {
  std::FILE* f = std::fopen(pem.c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!k) return 0;
  const Bytes msg(35, 0x5A);
  unsigned char sig[512];
  const double t = Time(rounds, [&] {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    std::size_t n = sizeof sig;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_sign(ctx, sig, &n, msg.data(), msg.size());
    EVP_PKEY_CTX_free(ctx);
  });
  EVP_PKEY_free(k);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));
  try {
    fstest::FsCard c = fstest::MakeCard();
    if (c.Login() != CKR_OK) throw std::runtime_error("login");
    const cnstest::TestPki& pki = cnstest::TestPki::Get();

    // Warm signatures with the profile's keys (IDs 01 02 and 20 48).
    struct Key {
      const char* what;
      Bytes id;
      std::string pem;
    } keys[] = {{"sign1024", {0x01, 0x02}, pki.ds1024Key},
                {"sign2048", {0x20, 0x48}, pki.ds2048Key}};
    for (const Key& k : keys) {
      const CK_OBJECT_HANDLE h = FindKey(c, k.id);
      CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
      Bytes di(35, 0x5A), sig(256);
      auto sign = [&] {
        CK_ULONG n = sig.size();
        if (c.token->Sign(&m, h, di.data(), di.size(), sig.data(), &n) != CKR_OK)
          throw std::runtime_error("sign");
      };
      sign();
      const std::size_t mark = c.Mark();
      sign();
      std::size_t total = 0, df = 0;
      const std::string apdus = ByIns(c, mark, &total, &df);
      Report(k.what, apdus, total, df, Time(rounds, sign), OpensslSign(k.pem, rounds));
    }

    // DES3-CBC over 1 KB with the profile's DES3 key.
    {
      CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
      std::vector<CK_ATTRIBUTE> q = {{CKA_CLASS, &cls, sizeof cls}};
      const auto h = fstest::FindAll(*c.token, q);
      if (h.empty()) throw std::runtime_error("no DES key");
      unsigned char iv[8] = {};
      CK_MECHANISM m = {CKM_DES3_CBC, iv, 8};
      Bytes in(1024, 0x33), out(1024 + 8);
      auto enc = [&] {
        CK_ULONG n = out.size();
        if (c.token->Encrypt(&m, h[0], in.data(), in.size(), out.data(), &n) != CKR_OK)
          throw std::runtime_error("encrypt");
      };
      const std::size_t mark = c.Mark();
      enc();
      std::size_t total = 0, df = 0;
      const std::string apdus = ByIns(c, mark, &total, &df);
      const Bytes key(24, 0x42);
      const double soft = Time(rounds, [&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CIPHER_CTX_free(ctx);
      });
      Report("cbc1k", apdus, total, df, Time(rounds, enc), soft);
    }

    // Certificate creations (each a new object, deleted again).
    {
      Bytes cert = fstest::CertDer(pki.ds1024Cert);
      CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
      const char label[] = "bench";
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_VALUE, cert.data(), cert.size()},
                          {CKA_LABEL, const_cast<char*>(label), sizeof label - 1}};
      CK_OBJECT_HANDLE h = 0;
      auto create = [&] {
        if (c.token->CreateObject(t, 3, &h) != CKR_OK) throw std::runtime_error("create");
      };
      const std::size_t mark = c.Mark();
      create();
      std::size_t total = 0, df = 0;
      const std::string apdus = ByIns(c, mark, &total, &df);
      c.token->DestroyObject(h);
      const double each = Time(std::min(rounds, 10), [&] {
        create();
        c.token->DestroyObject(h);
      });
      Report("cert", apdus, total, df, each, 0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fs2fff_ops: %s\n", e.what());
    return 1;
  }
  return 0;
}
