// RSA private keys moved in and out of the token as PKCS#8
// EncryptedPrivateKeyInfo containers: under a password (a PKCS#12 algorithm,
// 1.2.840.113549.1.12.1.3 to .6, with its PBEParameter) or under the device's
// selected secret key (a CBC algorithm identifier with its IV). They sit over
// the device's byte-level operations (CryptoDevice.h), which know nothing of
// the container records.
//
// Results as the device's: a new container (delete) or null, 255/0 or a
// handle/0, with the code in the device's lastError. Wide passwords go to the
// token in their PKCS#12 BMP form (2 x characters + 2 bytes); every copy of a
// password made here is wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

class AlgorithmIdentifier;
class CryptoDevice;
class EncryptedPrivateKeyInfo;

namespace devicekeys {

// The key by handle, or the RSA private key of the tables with that CKA_ID
// (none: null with CKR_ARGUMENTS_BAD, no token call).
EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device,
                                                    const uint8_t* bmpPassword, size_t length,
                                                    CK_OBJECT_HANDLE key,
                                                    const AlgorithmIdentifier& algorithm);
EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device, const wchar_t* password,
                                                    CK_OBJECT_HANDLE key,
                                                    const AlgorithmIdentifier& algorithm);
EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device, const wchar_t* password,
                                                    const uint8_t* id, unsigned idLength,
                                                    const AlgorithmIdentifier& algorithm);
// Takes the password buffer (new[]): wiped and freed before the call returns.
EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device, uint8_t* bmpPassword,
                                                    size_t length, const uint8_t* id,
                                                    unsigned idLength,
                                                    const AlgorithmIdentifier& algorithm);

// Into a new RSA private key (ID null: the byte FF) with the label and the
// usage of keyUsage's first byte; 255/0. An RSA private key with that ID
// already: CKR_ATTRIBUTE_VALUE_INVALID.
int unwrapPrivateKeyWithPassword(CryptoDevice& device, const uint8_t* id, unsigned idLength,
                                 const char* label, const wchar_t* password,
                                 const EncryptedPrivateKeyInfo& container, bool token,
                                 bool extractable, const uint8_t* keyUsage);
// The password bytes as given, label "RSA Private Key", every use; the new
// key's handle or 0.
CK_OBJECT_HANDLE unwrapPrivateKeyWithPassword(CryptoDevice& device,
                                              const EncryptedPrivateKeyInfo& container,
                                              const uint8_t* bmpPassword, size_t length,
                                              const uint8_t* id, unsigned idLength, bool token,
                                              bool extractable);

// Under the selected secret key; the container names the algorithm.
EncryptedPrivateKeyInfo* wrapPrivateKey(CryptoDevice& device, const uint8_t* id, unsigned idLength,
                                        const AlgorithmIdentifier& algorithm);
// An RSA private key with that ID already: CKR_USER_NOT_LOGGED_IN. 255/0.
int unwrapPrivateKey(CryptoDevice& device, const uint8_t* id, unsigned idLength, const char* label,
                     const EncryptedPrivateKeyInfo& container, bool token, bool extractable,
                     const uint8_t* keyUsage);

}  // namespace devicekeys
