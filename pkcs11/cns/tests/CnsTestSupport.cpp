#include "CnsTestSupport.h"

#include "testsupport.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

namespace cnstest {

LONG SimTransport::Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* card,
                           DWORD* proto) {
  if (!present) return SCARD_E_NO_SMARTCARD;
  const unsigned char on = cardsim::vpcd::kPowerOn;
  sim.onFrame(&on, 1);
  *card = kHandle;
  *proto = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}

LONG SimTransport::Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* proto) {
  if (!present) return SCARD_W_REMOVED_CARD;
  *proto = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}

LONG SimTransport::Status(SCARDHANDLE, char*, DWORD*, DWORD* state, DWORD* proto,
                          unsigned char* atr, DWORD* atrLen) {
  if (!present) return SCARD_W_REMOVED_CARD;
  if (state) *state = SCARD_SPECIFIC;
  if (proto) *proto = SCARD_PROTOCOL_T1;
  if (atrLen) {
    const Bytes& a = sim.card().atr();
    if (atr && *atrLen < a.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    if (atr) std::memcpy(atr, a.data(), a.size());
    *atrLen = a.size();
  }
  return SCARD_S_SUCCESS;
}

LONG SimTransport::Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char* cmd,
                            DWORD len, SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) {
  if (!present) return SCARD_W_REMOVED_CARD;
  commands.emplace_back(cmd, cmd + len);
  cardsim::Simulator::FrameResult r = sim.onFrame(cmd, len);
  if (!r.reply) return SCARD_E_NOT_TRANSACTED;
  if (r.reply->size() > *replyLen) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(reply, r.reply->data(), r.reply->size());
  *replyLen = r.reply->size();
  if (r.disconnect) present = false;
  return SCARD_S_SUCCESS;
}

std::size_t SimTransport::Count(std::size_t mark, unsigned char ins) const {
  std::size_t n = 0;
  for (std::size_t i = mark; i < commands.size(); ++i)
    if (ins == 0 || (commands[i].size() > 1 && commands[i][1] == ins)) ++n;
  return n;
}

namespace {

void WritePem(const std::string& path, EVP_PKEY* key, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (cert) PEM_write_X509(f, cert);
  std::fclose(f);
}

void MakePair(const std::string& dir, const std::string& name, int bits, const char* cn,
              std::string& keyPath, std::string& certPath) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) throw std::runtime_error("RSA key generation failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), bits + static_cast<long>(name.size()));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("IT"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  keyPath = dir + "/" + name + ".key";
  certPath = dir + "/" + name + ".pem";
  WritePem(keyPath, key, nullptr);
  WritePem(certPath, nullptr, x);
  X509_free(x);
  EVP_PKEY_free(key);
}

X509* LoadCert(const std::string& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

}  // namespace

const TestPki& TestPki::Get() {
  // Kept for the whole run (the files are removed at exit).
  static TestPki* pki = [] {
    auto* q = new TestPki;
    TestPki& p = *q;
    p.dir = orvo::testing::makePrivateTempDir("cns-test");  // removed at exit
    MakePair(p.dir, "ds1024", 1024, "ROSSI MARIO DS0", p.ds1024Key, p.ds1024Cert);
    MakePair(p.dir, "ds2048", 2048, "ROSSI MARIO DS3", p.ds2048Key, p.ds2048Cert);
    MakePair(p.dir, "cns1024", 1024, "ROSSI MARIO CNS", p.cnsKey, p.cnsCert);
    return q;
  }();
  return *pki;
}

CnsCardSpec DefaultSpec() {
  const TestPki& p = TestPki::Get();
  CnsCardSpec s;
  s.dsSlots[0] = {p.ds1024Key, p.ds1024Cert};
  s.dsSlots[3] = {p.ds2048Key, p.ds2048Cert};
  s.cns = {p.cnsKey, p.cnsCert};
  return s;
}

TokenOnCard MakeToken(const CnsCardSpec& spec) {
  TokenOnCard t;
  t.transport =
      std::make_unique<SimTransport>(cardsim::parseProfile(cardsim::cnsCardProfileJson(spec), "/"));
  t.token = std::make_unique<CSCCnsFs>("Virtual PCD 00 00", t.transport.get());
  t.token->SetSCContext(1);
  static const unsigned short kInCns[2] = {0x1400, 0x8110};
  static const unsigned short kUnderMf[2] = {0x3F00, 0x8110};
  t.token->SetDSApp(spec.dsUnderMf ? DSApp_UnderMF : DSApp_InCNS);
  t.token->SetCNSAppPresent(1);
  t.token->SetDS_DfRoot(spec.dsUnderMf ? kUnderMf : kInCns, 2, 1);
  if (!t.token->Create(nullptr)) throw std::runtime_error("token not created");
  return t;
}

bool VerifyPkcs1(const std::string& certPem, const Bytes& data, const Bytes& signature, bool raw) {
  X509* x = LoadCert(certPem);
  if (!x) return false;
  EVP_PKEY* key = X509_get_pubkey(x);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = false;
  if (raw) {
    // Raw RSA: recover the block and compare.
    Bytes out(signature.size());
    std::size_t n = out.size();
    ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
         EVP_PKEY_verify_recover(ctx, out.data(), &n, signature.data(), signature.size()) == 1;
    ok = ok && n >= data.size() &&
         std::memcmp(out.data() + n - data.size(), data.data(), data.size()) == 0;
  } else {
    ok = EVP_PKEY_verify_init(ctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(x);
  return ok;
}

Bytes EncryptPkcs1(const std::string& certPem, const Bytes& plain) {
  X509* x = LoadCert(certPem);
  EVP_PKEY* key = X509_get_pubkey(x);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  std::size_t n = out.size();
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size());
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(x);
  return out;
}

Bytes ReadCertDer(const std::string& certPem) {
  X509* x = LoadCert(certPem);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return b;
}

}  // namespace cnstest
