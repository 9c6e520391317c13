// The object file-system token over the card simulator run in the test
// process: the card, a token bound to it, a power cut that takes the card
// away, and the key material of the test PKI.
#pragma once

#include "CSCCardOSM4.h"
#include "CnsTestSupport.h"
#include "fs2fff_card.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fstest {

using cnstest::Bytes;

// Answers as the simulator does; after a power cut the card is gone until
// Insert().
class TearTransport : public cnstest::SimTransport {
 public:
  using SimTransport::SimTransport;
  LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST* s, const unsigned char* cmd, DWORD len,
                SCARD_IO_REQUEST* r, unsigned char* reply, DWORD* replyLen) override {
    const LONG rv = SimTransport::Transmit(h, s, cmd, len, r, reply, replyLen);
    if (rv == SCARD_E_NOT_TRANSACTED && !sim.inserted()) present = false;
    if (rv == SCARD_S_SUCCESS && tamper && tamper(cmd, len, reply, replyLen)) tamper = nullptr;
    return rv;
  }
  // Spoils one answer: called with each command and its answer until it
  // returns true (the answer it changed).
  std::function<bool(const unsigned char* cmd, DWORD len, unsigned char* reply, DWORD* replyLen)>
      tamper;
};

inline CK_BYTE* U(const char* s) { return reinterpret_cast<CK_BYTE*>(const_cast<char*>(s)); }

struct FsCard {
  std::unique_ptr<TearTransport> transport;
  std::unique_ptr<CSCCardOSM4> token;

  std::string Control(const std::string& line) { return transport->sim.onControl(line); }
  std::string Check() { return Control("fs2fff-check"); }
  std::size_t Mark() const { return transport->commands.size(); }
  std::size_t Count(std::size_t mark, unsigned char ins) const {
    return transport->Count(mark, ins);
  }
  // A token bound to the card as a new C_Initialize makes it.
  void Bind() {
    token = std::make_unique<CSCCardOSM4>("Virtual PCD 00 00");
    token->SetupInstance();
    token->UseTransport(transport.get());
    token->SetSCContext(1);
    if (!token->Create(nullptr)) throw std::runtime_error("token not created");
  }
  // The card back in the reader after a power cut, and a new token.
  void Insert() {
    Control("clear-faults");
    Control("insert");
    transport->present = true;
    Bind();
  }
  CK_RV Login(const char* pin = "12345678") {
    return token->Login(CKU_USER, U(pin), std::char_traits<char>::length(pin));
  }
};

inline cardsim::Fs2fffCardLayout Layout() {
  const cnstest::TestPki& p = cnstest::TestPki::Get();
  cardsim::Fs2fffCardLayout l;
  l.key1024 = p.ds1024Key;
  l.cert1024 = p.ds1024Cert;
  l.key2048 = p.ds2048Key;
  l.trustedCert = p.cnsCert;
  return l;
}

inline FsCard MakeCard(const cardsim::Fs2fffCardLayout& layout = Layout()) {
  FsCard c;
  c.transport = std::make_unique<TearTransport>(
      cardsim::parseProfile(cardsim::fs2fffCardProfileJson(layout), "/"));
  c.Bind();
  return c;
}

// The RSA numbers of a PEM private key.
struct RsaNumbers {
  Bytes n, e, d, p, q, dp, dq, qinv;
};

inline Bytes BnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &v) != 1) throw std::runtime_error("no RSA number");
  Bytes out(static_cast<std::size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, out.data());
  BN_clear_free(v);
  return out;
}

inline RsaNumbers LoadRsa(const std::string& pem) {
  std::FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + pem);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) throw std::runtime_error("no key in " + pem);
  RsaNumbers r{
      BnParam(k, OSSL_PKEY_PARAM_RSA_N),         BnParam(k, OSSL_PKEY_PARAM_RSA_E),
      BnParam(k, OSSL_PKEY_PARAM_RSA_D),         BnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
      BnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2),   BnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
      BnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2), BnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  EVP_PKEY_free(k);
  return r;
}

// A public key of n and e.
inline EVP_PKEY* PublicKey(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  BN_free(be);
  return key;
}

// A PKCS#1 v1.5 signature over an encoded DigestInfo (or any block), as
// openssl pkeyutl -verify checks it.
inline bool VerifyBlock(const Bytes& n, const Bytes& e, const Bytes& block, const Bytes& sig) {
  EVP_PKEY* key = PublicKey(n, e);
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

inline Bytes EncryptTo(const Bytes& n, const Bytes& e, const Bytes& plain) {
  EVP_PKEY* key = PublicKey(n, e);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(n.size());
  std::size_t len = out.size();
  if (EVP_PKEY_encrypt_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) != 1)
    out.clear();
  else
    out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

using cnstest::Attr;

// The DER of a PEM certificate file (empty when unreadable).
inline Bytes CertDer(const std::string& pem) {
  std::FILE* f = std::fopen(pem.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  unsigned char* der = nullptr;
  const int n = x ? i2d_X509(x, &der) : 0;
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

inline bool BoolAttr(CSCCardOSM4& t, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  const Bytes v = Attr(t, h, type);
  return v.size() == 1 && v[0] != 0;
}

// Every object the token lists: handle -> (class, label).
inline std::vector<CK_OBJECT_HANDLE> FindAll(CSCCardOSM4& t, std::vector<CK_ATTRIBUTE> tmpl = {}) {
  CGenericCookie cookie;
  t.FindInit();
  std::vector<CK_OBJECT_HANDLE> out;
  CK_OBJECT_HANDLE h[64];
  CK_ULONG n = 64;
  if (t.GetObjs(tmpl.empty() ? nullptr : tmpl.data(), tmpl.size(), h, &n, cookie) == CKR_OK)
    out.assign(h, h + n);
  return out;
}

// What the token shows: class and label of every object, in listing order.
inline std::vector<std::string> Listing(CSCCardOSM4& t) {
  std::vector<std::string> out;
  for (CK_OBJECT_HANDLE h : FindAll(t)) {
    const Bytes c = Attr(t, h, CKA_CLASS), l = Attr(t, h, CKA_LABEL), id = Attr(t, h, CKA_ID);
    out.push_back(cardsim::toHex(c) + "/" + std::string(l.begin(), l.end()) + "/" +
                  cardsim::toHex(id));
  }
  return out;
}

}  // namespace fstest
