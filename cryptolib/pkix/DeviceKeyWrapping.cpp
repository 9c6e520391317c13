/*
 * Adapts the device's byte-level key wrapping to EncryptedPrivateKeyInfo containers. Going out,
 * the device returns a wrapped buffer and containerOf packs it together with the algorithm; coming
 * in, the unwrap functions take the algorithm and the encrypted bytes out of the container and
 * hand them to the device. The password wraps build on one another: an id is resolved to a handle,
 * wide text is turned into BMP bytes, and the byte overload makes the device call. Password
 * buffers owned here sit in a WipedPassword, so early returns clear them too.
 */
#include "DeviceKeyWrapping.h"

#include <openssl/crypto.h>

#include <memory>

#include "AlgorithmIdentifier.h"
#include "CryptoDevice.h"
#include "PrivateKeyInfo.h"

namespace devicekeys {

namespace {

// Owns a password copy and wipes it when it goes.
struct WipedPassword {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  ~WipedPassword() {
    // Wiping has to precede the delete, while the bytes are still owned. A plain memset just
    // before a free may be optimised away; OPENSSL_cleanse is not.
    if (bytes) OPENSSL_cleanse(bytes, length);
    delete[] bytes;
  }
};

// Takes over wrapped and frees it once the container is filled, so setEncryptedData must have
// copied the bytes by then. A null buffer means the device produced nothing: no container is made
// and the device's lastError stays as it was.
EncryptedPrivateKeyInfo* containerOf(uint8_t* wrapped, size_t n,
                                     const AlgorithmIdentifier& algorithm) {
  if (!wrapped) return nullptr;
  auto* container = new EncryptedPrivateKeyInfo();
  container->setEncryptionAlgorithm(&algorithm);
  container->setEncryptedData(wrapped, n);
  delete[] wrapped;
  return container;
}

}  // namespace

// The other password wraps end in this overload. It just reads bmpPassword; wiping and freeing
// stay with the owner of the buffer.
EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device,
                                                    const uint8_t* bmpPassword, size_t length,
                                                    CK_OBJECT_HANDLE key,
                                                    const AlgorithmIdentifier& algorithm) {
  size_t n = 0;
  uint8_t* wrapped =
      device.wrapPrivateKeyBytesWithPassword(bmpPassword, length, key, algorithm, &n);
  return containerOf(wrapped, n, algorithm);
}

EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device, const wchar_t* password,
                                                    CK_OBJECT_HANDLE key,
                                                    const AlgorithmIdentifier& algorithm) {
  // Destroyed after the call below has produced its result, so the bytes stay valid during the
  // wrap and are wiped straight afterwards. A password of three characters takes 2 x 3 + 2 = 8
  // bytes.
  WipedPassword bmp;
  bmp.bytes = CryptoDevice::bmpPassword(password, &bmp.length);
  return wrapPrivateKeyWithPassword(device, bmp.bytes, bmp.length, key, algorithm);
}

EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device, const wchar_t* password,
                                                    const uint8_t* id, unsigned idLength,
                                                    const AlgorithmIdentifier& algorithm) {
  // Looked up before the password is converted, so an unknown id returns without a BMP copy having
  // been made.
  CK_OBJECT_HANDLE key = device.privateKeyForWrap(id, idLength);
  if (!key) return nullptr;
  return wrapPrivateKeyWithPassword(device, password, key, algorithm);
}

EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(CryptoDevice& device, uint8_t* bmpPassword,
                                                    size_t length, const uint8_t* id,
                                                    unsigned idLength,
                                                    const AlgorithmIdentifier& algorithm) {
  // The buffer is taken over before the key lookup, so the early return below wipes and frees it
  // as well. The caller must not use it again, whatever the result.
  WipedPassword bmp;
  bmp.bytes = bmpPassword;
  bmp.length = length;
  CK_OBJECT_HANDLE key = device.privateKeyForWrap(id, idLength);
  if (!key) return nullptr;
  // Five arguments select the overload that leaves the buffer alone. The six-argument one would
  // take it over too, and it would be freed twice.
  return wrapPrivateKeyWithPassword(device, bmp.bytes, bmp.length, key, algorithm);
}

int unwrapPrivateKeyWithPassword(CryptoDevice& device, const uint8_t* id, unsigned idLength,
                                 const char* label, const wchar_t* password,
                                 const EncryptedPrivateKeyInfo& container, bool token,
                                 bool extractable, const uint8_t* keyUsage) {
  const AlgorithmIdentifier* algorithm = container.getEncryptionAlgorithmRef();
  // Passed when the container names no algorithm, because the device takes a reference and cannot
  // be given null. It must live until the device call returns.
  const AlgorithmIdentifier none;
  WipedPassword bmp;
  bmp.bytes = CryptoDevice::bmpPassword(password, &bmp.length);
  // The device answers with the new key's handle; a nonzero one becomes 255 and 0 stays 0.
  return device.unwrapPrivateKeyBytesWithPassword(
             container.getEncryptedDataRef(), container.getEncryptedDataLength(),
             algorithm ? *algorithm : none, bmp.bytes, bmp.length, id, idLength, label, token,
             extractable, keyUsage)
             ? 255
             : 0;
}

// Unlike the overload above, it passes the caller's password bytes straight on without wiping
// them, and returns the handle itself.
CK_OBJECT_HANDLE unwrapPrivateKeyWithPassword(CryptoDevice& device,
                                              const EncryptedPrivateKeyInfo& container,
                                              const uint8_t* bmpPassword, size_t length,
                                              const uint8_t* id, unsigned idLength, bool token,
                                              bool extractable) {
  const AlgorithmIdentifier* algorithm = container.getEncryptionAlgorithmRef();
  const AlgorithmIdentifier none;
  return device.unwrapPrivateKeyBytesWithPassword(
      container.getEncryptedDataRef(), container.getEncryptedDataLength(),
      algorithm ? *algorithm : none, bmpPassword, length, id, idLength, token, extractable);
}

EncryptedPrivateKeyInfo* wrapPrivateKey(CryptoDevice& device, const uint8_t* id, unsigned idLength,
                                        const AlgorithmIdentifier& algorithm) {
  size_t n = 0;
  uint8_t* wrapped = device.wrapPrivateKeyBytes(id, idLength, algorithm, &n);
  return containerOf(wrapped, n, algorithm);
}

int unwrapPrivateKey(CryptoDevice& device, const uint8_t* id, unsigned idLength, const char* label,
                     const EncryptedPrivateKeyInfo& container, bool token, bool extractable,
                     const uint8_t* keyUsage) {
  const AlgorithmIdentifier* algorithm = container.getEncryptionAlgorithmRef();
  const AlgorithmIdentifier none;
  // The device's result is returned as it comes, without the mapping to 255 or 0 that the password
  // version needs.
  return device.unwrapPrivateKeyBytes(id, idLength, label, container.getEncryptedDataRef(),
                                      container.getEncryptedDataLength(),
                                      algorithm ? *algorithm : none, token, extractable, keyUsage);
}

}  // namespace devicekeys
