#include "WeakAlgorithms.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "AlgorithmIdentifier.h"
#include "BigInteger.h"
#include "Buffer.h"
#include "Key.h"
#include "SubjectPublicKeyInfo.h"

namespace verify {

namespace {

constexpr const char* kRefusedDigests[] = {
    "1.2.840.113549.2.2",  // md2
    "1.2.840.113549.2.4",  // md4
    "1.2.840.113549.2.5",  // md5
};
constexpr const char* kRefusedSignatures[] = {
    "1.2.840.113549.1.1.2",  // md2WithRSAEncryption
    "1.2.840.113549.1.1.3",  // md4WithRSAEncryption
    "1.2.840.113549.1.1.4",  // md5WithRSAEncryption
    "1.3.14.3.2.3",          // md5WithRSA (OIW)
};

std::string oidOf(const AlgorithmIdentifier* a) {
  std::unique_ptr<char[]> t(a ? a->getAlgorithm() : nullptr);
  return t ? t.get() : "";
}

}  // namespace

bool isRefusedDigest(const std::string& oid) {
  for (const char* r : kRefusedDigests)
    if (oid == r) return true;
  return false;
}

bool isRefusedDigest(const AlgorithmIdentifier* algorithm) { return isRefusedDigest(oidOf(algorithm)); }

bool isRefusedSignatureAlgorithm(const std::string& oid) {
  for (const char* r : kRefusedSignatures)
    if (oid == r) return true;
  return isRefusedDigest(oid);
}

bool isRefusedSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
  return isRefusedSignatureAlgorithm(oidOf(algorithm));
}

std::string digestAlgorithmName(const std::string& oid) {
  const int nid = OBJ_txt2nid(oid.c_str());
  switch (nid) {
    case NID_sha1: return "SHA-1";
    case NID_sha224: return "SHA-224";
    case NID_sha256: return "SHA-256";
    case NID_sha384: return "SHA-384";
    case NID_sha512: return "SHA-512";
    case NID_sha512_224: return "SHA-512/224";
    case NID_sha512_256: return "SHA-512/256";
    case NID_undef: return oid;
    default: return OBJ_nid2sn(nid);
  }
}

std::string signatureAlgorithmName(const std::string& oid) {
  int nid = OBJ_txt2nid(oid.c_str());
  int digest = NID_undef, key = NID_undef;
  if (nid != NID_undef && OBJ_find_sigid_algs(nid, &digest, &key) && key != NID_undef) nid = key;
  switch (nid) {
    case NID_rsaEncryption: return "RSA";
    case NID_rsassaPss: return "RSA-PSS";
    case NID_ED25519: return "Ed25519";
    case NID_ED448: return "Ed448";
    case NID_X9_62_id_ecPublicKey: return "ECDSA";
    case NID_dsa:
    case NID_dsa_2: return "DSA";
    case NID_undef: return oid;
    default: return OBJ_nid2sn(nid);
  }
}

bool isWeakKey(const SubjectPublicKeyInfo* key) {
  if (!key) return false;
  // An RSA key was read with the record: its modulus tells the size (and
  // openssl's decoders, costly to set up, are not needed).
  if (const auto* rsa = dynamic_cast<const RSAPublicKey*>(key->getKeyRef())) {
    const BIGNUM* n = rsa->modulusRef().bignum();
    return !n || BN_num_bits(n) < kMinimumKeyBits;
  }
  Buffer b;
  key->encode(&b);
  const unsigned char* p = b.getData();
  EVP_PKEY* pkey = p ? d2i_PUBKEY(nullptr, &p, static_cast<long>(b.getLength())) : nullptr;
  if (!pkey) return false;
  const int type = EVP_PKEY_get_base_id(pkey);
  const bool weak = (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS || type == EVP_PKEY_DSA) &&
                    EVP_PKEY_get_bits(pkey) < kMinimumKeyBits;
  EVP_PKEY_free(pkey);
  return weak;
}

}  // namespace verify
