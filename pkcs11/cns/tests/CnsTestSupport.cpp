/*
 * Runs the CNS token against a simulated card in the same process and checks the results with
 * OpenSSL. MakeToken turns a card spec into a simulator behind SimTransport, optionally puts a
 * BoundedTransport in front of it, and creates the token on top. An APDU from the token then
 * arrives in Transmit, which logs it, lets the test's hooks act and passes it to the simulator.
 * The present flag links the hooks to the transport: once it is false, connecting, status and
 * transmitting fail. The checking functions work from the PEM files that TestPki::Get writes on
 * first use.
 */
#include "CnsTestSupport.h"

#include "testsupport.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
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

// Unlike Connect, this sends no power-on frame, so nothing reaches the simulator here.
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
    // A null atr asks for the length alone. With a buffer that is too small, *atrLen stays as it
    // was, though state and proto are already filled in.
    if (atr && *atrLen < a.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    if (atr) std::memcpy(atr, a.data(), a.size());
    *atrLen = a.size();
  }
  return SCARD_S_SUCCESS;
}

LONG SimTransport::Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char* cmd,
                            DWORD len, SCARD_IO_REQUEST*, unsigned char* reply, DWORD* replyLen) {
  if (!present) return SCARD_W_REMOVED_CARD;
  // Logged before the hook and the second presence check, so Count includes a command that never
  // reached the card.
  commands.emplace_back(cmd, cmd + len);
  if (beforeCommand) beforeCommand(commands.back());
  // The hook may just have taken the card out; the simulator must not see the command then.
  if (!present) return SCARD_W_REMOVED_CARD;
  cardsim::Simulator::FrameResult r = sim.onFrame(cmd, len);
  if (!r.reply) return SCARD_E_NOT_TRANSACTED;
  if (rewriteAnswer) rewriteAnswer(commands.back(), *r.reply);
  // Measured after rewriteAnswer, which may have changed the length. The card has already carried
  // out the command by now.
  if (r.reply->size() > *replyLen) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(reply, r.reply->data(), r.reply->size());
  *replyLen = r.reply->size();
  // The answer that comes with a disconnect is still delivered; the next call finds the card gone.
  if (r.disconnect) present = false;
  return SCARD_S_SUCCESS;
}

// The mark is an earlier commands.size(): with mark 5 and 8 commands logged, entries 5 to 7 are
// looked at. An ins of 0 also counts commands too short to have an INS byte.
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
  // No cipher is given, so the key is written unencrypted and can be read back without a
  // passphrase.
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (cert) PEM_write_X509(f, cert);
  std::fclose(f);
}

void MakePair(const std::string& dir, const std::string& name, int bits, const char* cn,
              std::string& keyPath, std::string& certPath) {
  // Keys from the run's seed: a failure seen with them can be replayed.
  const std::string seeded =
      orvo::testing::seededKey(dir, name + "-seeded", "rsa:" + std::to_string(bits));
  FILE* in = std::fopen(seeded.c_str(), "r");
  EVP_PKEY* key = in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  if (in) std::fclose(in);
  if (!key) throw std::runtime_error("cannot read the key " + seeded);
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  // Gives the three pairs distinct serials: 1030 for ds1024, 2054 for ds2048 and 1031 for cns1024.
  ASN1_INTEGER_set(X509_get_serialNumber(x), bits + static_cast<long>(name.size()));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("IT"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  // Issuer equals subject, making the certificate self-signed. Signing has to come after every
  // field is set, since the signature covers them.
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

// The caller frees the result, which is null when the file can't be opened or parsed.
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
    // If MakePair throws, the static stays uninitialised and the next Get starts again.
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

// The token and the bound keep raw access to the objects below them. Moving TokenOnCard leaves
// those objects in place, and its members are destroyed in reverse order, token first, so their
// order in the struct matters.
TokenOnCard MakeToken(const CnsCardSpec& spec, unsigned boundMillis) {
  TokenOnCard t;
  t.transport =
      std::make_unique<SimTransport>(cardsim::parseProfile(cardsim::cnsCardProfileJson(spec), "/"));
  oqp11::IPcscTransport* seam = t.transport.get();
  if (boundMillis) {
    t.bounded = std::make_unique<oqp11::BoundedTransport>(*t.transport, boundMillis);
    seam = t.bounded.get();
  }
  t.token = std::make_unique<CSCCnsFs>("Virtual PCD 00 00", seam);
  t.token->SetSCContext(1);
  static const unsigned short kInCns[2] = {0x1400, 0x8110};
  static const unsigned short kUnderMf[2] = {0x3F00, 0x8110};
  // The application kind and the DF path below must follow the same flag: 3F00/8110 under the MF,
  // 1400/8110 in the CNS.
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
    // The recovered block is as long as the modulus, so data is compared with its end: 35 bytes
    // against a 128-byte block start at offset 93.
    ok = ok && n >= data.size() &&
         std::memcmp(out.data() + n - data.size(), data.data(), data.size()) == 0;
  } else {
    // No digest is set on the context, so data must be the complete DigestInfo, not the message.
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
  // Room for keys of up to 4096 bits; n then shrinks it to the real length, 128 for a 1024-bit
  // key.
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
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free.
  int n = i2d_X509(x, &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return b;
}

static const unsigned char kSha1Oid[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                           0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

CK_RV LoginUser(CSCCnsFs& t, const std::string& pin) {
  return t.Login(CKU_USER, reinterpret_cast<CK_BYTE*>(const_cast<char*>(pin.data())), pin.size());
}

std::vector<CK_OBJECT_HANDLE> Find(CSCCnsFs& t, std::vector<CK_ATTRIBUTE> tmpl) {
  CGenericCookie cookie;
  std::vector<CK_OBJECT_HANDLE> out;
  for (;;) {
    CK_OBJECT_HANDLE h[2];
    // Reset on each round because GetObjs overwrites it with the number returned. The cookie
    // carries the position between calls, so five matches in full batches come as 2, 2, 1 and a
    // final 0.
    CK_ULONG n = 2;
    if (t.GetObjs(tmpl.empty() ? nullptr : tmpl.data(), tmpl.size(), h, &n, cookie) != CKR_OK)
      throw std::runtime_error("GetObjs failed");
    if (n == 0) break;
    out.insert(out.end(), h, h + n);
  }
  return out;
}

CK_OBJECT_HANDLE FindOne(CSCCnsFs& t, CK_OBJECT_CLASS cls, const std::string& id) {
  std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_ID, const_cast<char*>(id.data()), id.size()}};
  auto v = Find(t, tmpl);
  // Several matches give 0 just as none does, so a duplicate CKA_ID is not silently resolved to
  // the first object.
  return v.size() == 1 ? v[0] : 0;
}

Bytes Attr(CToken& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  // With a null pValue the first call only asks for the length; the second fetches the value into
  // a buffer of that size.
  CK_RV r = t.GetAttributeValue(h, &a, 1);
  Bytes v;
  if (r == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
    v.resize(a.ulValueLen);
    a.pValue = v.data();
    r = t.GetAttributeValue(h, &a, 1);
  }
  if (rv) *rv = r;
  return v;
}

CK_RV SignWith(CSCCnsFs& t, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes& data,
               Bytes& sig, CK_ULONG room) {
  CK_MECHANISM m{mech, nullptr, 0};
  sig.assign(room, 0);
  // Passed in as the buffer's capacity and returned as the signature's length, so a small room
  // lets a test try a short buffer.
  CK_ULONG n = room;
  CK_RV rv = t.Sign(&m, key, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &n);
  sig.resize(rv == CKR_OK ? n : 0);
  return rv;
}

Bytes Sha1DigestInfo(const Bytes& data) {
  // The 15-byte prefix and the 20-byte hash make 35 bytes, the form VerifyPkcs1 expects when raw
  // is false.
  Bytes d(kSha1Oid, kSha1Oid + sizeof kSha1Oid);
  unsigned char h[20];
  SHA1(data.data(), data.size(), h);
  d.insert(d.end(), h, h + 20);
  return d;
}

}  // namespace cnstest
