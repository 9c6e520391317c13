// Algorithms and keys the verifier never accepts, whatever signed them:
// MD2, MD4 and MD5 as digests (of content, attributes, time-stamp
// imprints) and the RSA signature algorithms built on them; RSA and DSA
// keys under 1024 bits (1024 itself stays: national service cards use it).
//
// Every place that reads a digest or signature algorithm, or verifies
// with a certificate's key, asks here first.
#pragma once

#include <string>

class AlgorithmIdentifier;
class SubjectPublicKeyInfo;

namespace verify {

constexpr int kMinimumKeyBits = 1024;

// By dotted OID; an absent algorithm is not "refused" here (the caller
// fails on it anyway).
bool isRefusedDigest(const std::string& oid);
bool isRefusedDigest(const AlgorithmIdentifier* algorithm);
bool isRefusedSignatureAlgorithm(const std::string& oid);
bool isRefusedSignatureAlgorithm(const AlgorithmIdentifier* algorithm);

// The name a refusal gives an algorithm, by dotted OID: a digest as
// "SHA-224", a key or signature algorithm by the key family it signs with
// ("Ed448", "Ed25519", "ECDSA", "DSA", "RSA-PSS", "RSA"); an OID openssl
// does not know as itself.
std::string digestAlgorithmName(const std::string& oid);
std::string signatureAlgorithmName(const std::string& oid);

// An RSA or DSA key whose size is under kMinimumKeyBits. A key that does
// not decode is not judged here.
bool isWeakKey(const SubjectPublicKeyInfo* key);

}  // namespace verify
