// PKCS#1 v1.5 padding in the module's calling convention, over the one
// PKCS#1 core of the crypto library.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>

extern "C" {

// ---- PKCS#1 v1.5 ------------------------------------------------------------
// Padding into a block of blockSize bytes. dataLen == blockSize copies the
// data unchanged. Type 1: dataLen <= blockSize - 3. Type 2: at least 8
// random non-zero bytes, dataLen <= blockSize - 11.
// CKR_OK, CKR_DATA_LEN_RANGE, CKR_ARGUMENTS_BAD, CKR_FUNCTION_FAILED (random source).
CK_RV SignaturePKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                            CK_ULONG blockSize);
CK_RV EncryptionPKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                             CK_ULONG blockSize);
// Extracts the data of a block of type 1 or type 2 (type 2 checked in
// constant time). out null: *inOutLen = data length, CKR_OK. Out too small:
// *inOutLen = data length, CKR_BUFFER_TOO_SMALL. Malformed block:
// CKR_ENCRYPTED_DATA_INVALID. Null block or length pointer: CKR_ARGUMENTS_BAD.
CK_RV PKCS1UnPad(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen);
// The same without checking the two leading bytes (data after the first
// zero byte from offset 2).
CK_RV PKCS1UnPad2K48(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen);
CK_ULONG GetLengthUnpadded(const unsigned char* buffer, CK_ULONG length, unsigned char padByte);

}  // extern "C"

// True when `signature` is the raw RSA signature of exactly `block` under the
// public key (modulus, exponent): an integer below the modulus whose public
// operation gives `block`. Signature and block are as long as the modulus
// without its leading zero bytes; a value at or above the modulus, a zero
// or one-byte exponent, or any other length is no signature.
bool RsaSignatureIsOf(const unsigned char* modulus, CK_ULONG modulusLen,
                      const unsigned char* exponent, CK_ULONG exponentLen,
                      const unsigned char* signature, CK_ULONG signatureLen,
                      const unsigned char* block, CK_ULONG blockLen);

// What a card answered to a signature, checked before it is handed back:
// true when `signature` is the RSA signature of `signed_`, padded with
// PKCS#1 type 1 to the modulus' length (a block of that length as it is), by
// the key whose CKA_MODULUS and CKA_PUBLIC_EXPONENT `readPublic` gives as
// C_GetAttributeValue does (a null pValue asks for the length). A public
// part that cannot be read, or of more than 4096 bits, checks nothing.
bool CardSignatureIsOf(const std::function<CK_RV(CK_ATTRIBUTE*, CK_ULONG)>& readPublic,
                       const unsigned char* signed_, CK_ULONG signedLen,
                       const unsigned char* signature, CK_ULONG signatureLen);
