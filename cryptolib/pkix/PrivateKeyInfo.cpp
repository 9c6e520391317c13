/*
 * Turns private keys into DER or PEM and back, in plain PKCS#8 form and in password-encrypted
 * form. Encoding takes two passes, sizes first and bytes second, so the size and write methods
 * must cover the same fields in the same way. Decoding reads the algorithm, makes an empty key
 * object from it and lets that object read the OCTET STRING. Encryption writes a PrivateKeyInfo
 * into the scratch buffer and encrypts it there under the stored algorithm, which must be set
 * beforehand; decryption goes the other way and ends in the plain decoder.
 */
#include "PrivateKeyInfo.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Attributes.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "Key.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"
#include "SecureBuffer.h"

namespace {

constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kPemLabel = "RSA PRIVATE KEY";
constexpr uint32_t kMaxPemLabel = 64;

// An empty key of the class that an algorithm names, null for any other.
Key* keyFor(const AlgorithmIdentifier* algorithm) {
  if (!algorithm) return nullptr;
  // Two identifiers lead to the same RSA class. The identifier stays in the container as read, so
  // a 2.5.8.1.1 key is encoded again under 2.5.8.1.1.
  if (algorithm->isAlgorithm(kRsaEncryption) || algorithm->isAlgorithm("2.5.8.1.1"))
    return new RSAPrivateKey();
  if (algorithm->isAlgorithm("1.3.14.3.2.7")) return new DESKey();
  if (algorithm->isAlgorithm("1.2.840.113549.3.7")) return new DES3Key();
  return nullptr;
}

// Deletes a key the container made: key classes wipe their material.
void discard(Key*& key) {
  delete key;
  key = nullptr;
}

// The text of a PEM file read into the buffer: the armour must be closed by
// an END line, and a traditional encrypted key (Proc-Type / DEK-Info headers)
// is not a plain RSAPrivateKey.
bool pemTextAcceptable(const Buffer& text) {
  const char* t = reinterpret_cast<const char*>(text.getData());
  const size_t n = text.getLength();
  if (!t || n == 0) return false;
  const std::string_view view(t, n);
  if (view.find("Proc-Type:") != std::string_view::npos ||
      view.find("DEK-Info:") != std::string_view::npos)
    return false;
  const size_t begin = view.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  // The BEGIN marker is 11 characters long, so with begin at 0 the search starts at 11. An END
  // line that stands before the BEGIN line does not count.
  return view.find("-----END ", begin + 11) != std::string_view::npos;
}

// Reads the PEM file into scratch and decodes it; label receives the armour
// label.
bool loadPemChecked(int fd, Buffer* scratch, char* label) {
  // A false result can leave the file's text in scratch, so callers wipe it on both outcomes.
  if (fd < 0 || !scratch) return false;
  scratch->wipe();
  if (!scratch->loadFd(fd)) return false;
  if (!pemTextAcceptable(*scratch)) return false;
  return scratch->loadPemText(label, kMaxPemLabel) != 0;
}

// Reads a DER header of the given tag; end receives the end of its content.
bool readElement(Buffer* b, uint8_t tag, uint32_t* length) {
  uint8_t t = 0;
  return b->readHeader(&t, length) && t == tag;
}

}  // namespace

// ------------------------------------------------------------- PrivateKeyInfo

PrivateKeyInfo::~PrivateKeyInfo() {
  delete algorithm_;
  delete attributes_;
}

PrivateKeyInfo* PrivateKeyInfo::clone() const {
  auto* c = new PrivateKeyInfo();
  c->version_ = version_;
  c->algorithm_ = algorithm_ ? algorithm_->clone() : nullptr;
  c->attributes_ = attributes_ ? attributes_->clone() : nullptr;
  c->key_ = key_ ? key_->clone() : nullptr;
  return c;
}

void PrivateKeyInfo::setPrivateKeyAlgorithm(const char* oid) {
  delete algorithm_;
  algorithm_ = oid ? new AlgorithmIdentifier(oid) : nullptr;
}

char* PrivateKeyInfo::getPrivateKeyAlgorithm() const {
  return algorithm_ ? algorithm_->getAlgorithm() : nullptr;
}

void PrivateKeyInfo::setAttributes(const AttributeSet* attributes) {
  pkix::replaceWithCopy(attributes_, attributes);
}

AttributeSet* PrivateKeyInfo::getAttributes() const { return pkix::copyOf(attributes_); }

uint32_t PrivateKeyInfo::contentSize(Buffer* b) const {
  uint32_t n = b->sizeOfInteger(static_cast<int32_t>(version_));
  if (algorithm_) n += algorithm_->getEncodedSize(b);
  const uint32_t keySize = key_ ? key_->getEncodedSize(b) : 0;
  // The OCTET STRING is counted even without a key, as an empty one, because encode writes its
  // header regardless. The header grows with the content: in DER a 100-byte key adds 2 + 100
  // bytes, a 200-byte key 3 + 200.
  n += b->sizeOfHeader(4, keySize) + keySize;
  if (attributes_) n += attributes_->getEncodedSize(b);
  return n;
}

uint32_t PrivateKeyInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void PrivateKeyInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeInteger(static_cast<int32_t>(version_));
  if (algorithm_) algorithm_->encode(b);
  const uint32_t keySize = key_ ? key_->getEncodedSize(b) : 0;
  b->writeHeader(4, keySize);
  if (key_) key_->encode(b);
  if (attributes_) attributes_->encodeTagged(0xA0, b);
}

// The key reads its encoding from the OCTET STRING's content alone and must
// fill it exactly.
uint8_t PrivateKeyInfo::decodeKey(Buffer* b, Key* key) {
  uint32_t length = 0;
  if (!readElement(b, 4, &length) || length > b->remaining()) return 0;
  Buffer content;
  // A separate buffer over these bytes gives the key its own end, so it cannot read on into the
  // attributes. With length 8, a key that stops at position 6 is refused.
  content.attach(b->getData() + b->getPosition(), length);
  const bool ok = key->decode(&content) && content.getPosition() == length;
  b->setPosition(b->getPosition() + length);
  return ok ? 1 : 0;
}

// Fields are replaced as they are read, so a failed decode can leave version, algorithm and
// attributes changed. key_ is assigned last and keeps its former pointer on failure.
uint8_t PrivateKeyInfo::decode(Buffer* b) {
  uint32_t end = 0;
  int32_t version = -1;
  if (!pkix::readHeaderOf(b, 0x30, &end)) return 0;
  if (!b->readInteger(&version) || (version != 0 && version != 1)) return 0;
  version_ = static_cast<uint32_t>(version);
  // Attributes are those of the container read now, none when it has none.
  delete attributes_;
  attributes_ = nullptr;
  delete algorithm_;
  algorithm_ = new AlgorithmIdentifier();
  if (!algorithm_->decode(b)) return 0;
  Key* key = keyFor(algorithm_);
  if (!key) return 0;
  // The position is compared with end because b may hold more data after this SEQUENCE, and a
  // nested element could run into it.
  if (!decodeKey(b, key) || b->getPosition() > end) {
    discard(key);
    return 0;
  }
  uint8_t tag = 0;
  // Testing the position first keeps a tag that follows the SEQUENCE from being taken for its
  // attributes.
  if (b->getPosition() < end && pkix::peekTag(b, &tag) && tag == 0xA0) {
    delete attributes_;
    attributes_ = new AttributeSet();
    if (!attributes_->decodeTagged(0xA0, b) || b->getPosition() > end) {
      discard(key);
      return 0;
    }
  }
  // The [1] field is skipped for version 1 only; in a version 0 container it stays unread and the
  // final position test refuses it.
  if (b->getPosition() < end && version_ == 1 && pkix::peekTag(b, &tag) && tag == 0x81) {
    uint32_t length = 0;
    if (!b->readHeader(&tag, &length) || length > end - b->getPosition()) {
      discard(key);
      return 0;
    }
    b->setPosition(b->getPosition() + length);
  }
  if (b->getPosition() != end) {
    discard(key);
    return 0;
  }
  // The former pointer is overwritten without a delete, since the container does not own it. A
  // caller that must still free that key needs its own pointer to it.
  key_ = key;
  return 1;
}

uint8_t PrivateKeyInfo::savePem(int fd, Buffer* scratch) const {
  if (fd < 0 || !scratch || !key_ || key_->getKeyKind() != kKeyRsaPrivate) return 0;
  scratch->wipe();
  // PKCS#1 RSAPrivateKey: version 0 always (two primes), whatever the
  // container's own version. The storage is sized first: growing it would
  // leave key bytes behind in the memory it drops.
  const uint32_t content = scratch->sizeOfInteger(0) + key_->getComponentsSize(scratch);
  // In DER the zero version takes 3 bytes (02 01 00), so components of 600 bytes give a content of
  // 603; the SEQUENCE header comes on top of that in the reserved size.
  scratch->reserve(scratch->sizeOfSequence(content));
  scratch->writeSequenceHeader(content);
  scratch->writeInteger(0);
  key_->encodeComponents(scratch);
  const uint8_t r = scratch->writePemFd(fd, kPemLabel);
  scratch->wipe();
  return r ? 255 : 0;
}

uint8_t PrivateKeyInfo::loadPem(int fd, Buffer* scratch) {
  char label[kMaxPemLabel] = {};
  if (!loadPemChecked(fd, scratch, label)) {
    if (scratch) scratch->wipe();
    return 0;
  }
  const bool rsa = std::strstr(label, "RSA") != nullptr;
  // Without "RSA" in the label the key already set is the target, so one must be set before the
  // call. It belongs to the caller, which is why the failure path below discards the key only when
  // rsa is true.
  Key* key = rsa ? new RSAPrivateKey() : key_;
  uint32_t end = 0;
  int32_t version = -1;
  // The order matters: a null key stops the chain before it is used, and version is read before it
  // is compared. The last two tests demand that the components fill the SEQUENCE and that the
  // SEQUENCE fills the decoded file.
  bool ok = key && pkix::readHeaderOf(scratch, 0x30, &end) && scratch->readInteger(&version) &&
            version == 0 && key->decodeComponents(scratch) && scratch->getPosition() == end &&
            end == scratch->getLength();
  scratch->wipe();
  if (!ok) {
    if (rsa) discard(key);
    return 0;
  }
  version_ = 0;
  if (rsa) {
    setPrivateKeyAlgorithm(kRsaEncryption);
    key_ = key;
  }
  return 255;
}

// ---------------------------------------------------- EncryptedPrivateKeyInfo

EncryptedPrivateKeyInfo::~EncryptedPrivateKeyInfo() {
  delete algorithm_;
  delete[] data_;
}

EncryptedPrivateKeyInfo* EncryptedPrivateKeyInfo::clone() const {
  auto* c = new EncryptedPrivateKeyInfo();
  c->algorithm_ = algorithm_ ? algorithm_->clone() : nullptr;
  c->setEncryptedData(data_, dataLength_);
  return c;
}

// Replaces the whole identifier, so parameters must be set after the algorithm, not before it.
void EncryptedPrivateKeyInfo::setEncryptionAlgorithm(const char* oid) {
  delete algorithm_;
  algorithm_ = oid ? new AlgorithmIdentifier(oid) : nullptr;
}

void EncryptedPrivateKeyInfo::setEncryptionAlgorithm(const AlgorithmIdentifier* algorithm) {
  pkix::replaceWithCopy(algorithm_, algorithm);
}

AlgorithmIdentifier* EncryptedPrivateKeyInfo::getEncryptionAlgorithm() const {
  return pkix::copyOf(algorithm_);
}

char* EncryptedPrivateKeyInfo::getEncryptionAlgorithmOid() const {
  return algorithm_ ? algorithm_->getAlgorithm() : nullptr;
}

void EncryptedPrivateKeyInfo::setEncryptionParameters(const AlgorithmParameter* parameters) {
  if (!algorithm_) algorithm_ = new AlgorithmIdentifier();
  algorithm_->setParameters(parameters);
}

AlgorithmParameter* EncryptedPrivateKeyInfo::getEncryptionParameters() const {
  return algorithm_ ? algorithm_->getParameters() : nullptr;
}

void EncryptedPrivateKeyInfo::setEncryptedData(const uint8_t* bytes, size_t n) {
  uint8_t* fresh = nullptr;
  if (bytes) {
    // An empty input that is not null still gets one byte of storage, so data_ is non-null with
    // length 0. The copy is finished before the old array is freed, so bytes may point into data_
    // itself.
    fresh = new uint8_t[n ? n : 1];
    if (n) std::memcpy(fresh, bytes, n);
  }
  delete[] data_;
  data_ = fresh;
  dataLength_ = bytes ? n : 0;
}

uint8_t* EncryptedPrivateKeyInfo::getEncryptedData() const {
  if (!data_ || dataLength_ == 0) return nullptr;
  auto* out = new uint8_t[dataLength_];
  std::memcpy(out, data_, dataLength_);
  return out;
}

uint32_t EncryptedPrivateKeyInfo::contentSize(Buffer* b) const {
  const uint32_t n = static_cast<uint32_t>(dataLength_);
  return (algorithm_ ? algorithm_->getEncodedSize(b) : 0) + b->sizeOfHeader(4, n) + n;
}

uint32_t EncryptedPrivateKeyInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void EncryptedPrivateKeyInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (algorithm_) algorithm_->encode(b);
  b->writeHeader(4, static_cast<uint32_t>(dataLength_));
  if (dataLength_) b->putBytes(data_, static_cast<uint32_t>(dataLength_));
}

uint8_t EncryptedPrivateKeyInfo::decode(Buffer* b) {
  uint32_t end = 0;
  if (!pkix::readHeaderOf(b, 0x30, &end)) return 0;
  delete algorithm_;
  algorithm_ = new AlgorithmIdentifier();
  if (!algorithm_->decode(b)) return 0;
  uint8_t tag = 0;
  uint32_t length = 0;
  if (!b->readHeader(&tag, &length) || length > b->remaining()) return 0;
  const uint8_t* content = b->getData() + b->getPosition();
  if (tag == 3) {
    // A BIT STRING of whole bytes only.
    if (length == 0 || content[0] != 0) return 0;
    // The first content byte of a BIT STRING counts its unused bits and is not data: a length of
    // 129 yields 128 encrypted bytes.
    ++content;
    --length;
    b->setPosition(b->getPosition() + 1);
  } else if (tag != 4) {
    return 0;
  }
  setEncryptedData(content, length);
  b->setPosition(b->getPosition() + length);
  return b->getPosition() == end ? 1 : 0;
}

uint8_t* EncryptedPrivateKeyInfo::encrypt(const PrivateKeyInfo* info, SecureBuffer* scratch,
                                          const uint8_t* password, uint32_t passwordLength) {
  // Dropped before the arguments are checked, so a failed call cannot leave earlier data that
  // looks like its result.
  setEncryptedData(nullptr, 0);
  if (!info || !scratch || !algorithm_) return nullptr;
  scratch->wipe();
  scratch->reserve(info->getEncodedSize(scratch));  // no growth: no copies left behind
  info->encode(scratch);
  size_t n = 0;
  uint8_t* out = scratch->setCipherAlgorithm(algorithm_) == 255
                     ? scratch->pbeEncrypt(password, passwordLength, &n)
                     : nullptr;
  scratch->wipe();
  if (out) setEncryptedData(out, n);
  return out;
}

PrivateKeyInfo* EncryptedPrivateKeyInfo::decrypt(SecureBuffer* scratch, const Unicode* password) {
  if (!password) return nullptr;
  uint16_t* units = password->toBmpString();
  if (!units) return nullptr;
  // Two bytes per character plus the two-byte terminator: a password of 3 characters gives 8
  // bytes. The cleanse below uses the same count.
  const uint32_t n = 2 * password->length() + 2;
  PrivateKeyInfo* info = decryptBytes(scratch, reinterpret_cast<const uint8_t*>(units), n);
  // A plain memset just before delete[] could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(units, n);
  delete[] units;
  return info;
}

PrivateKeyInfo* EncryptedPrivateKeyInfo::decryptBytes(SecureBuffer* scratch,
                                                      const uint8_t* password,
                                                      uint32_t passwordLength) {
  if (!scratch || !algorithm_ || !data_ || dataLength_ == 0) return nullptr;
  if (scratch->setCipherAlgorithm(algorithm_) != 255 ||
      !scratch->pbeDecrypt(password, passwordLength, data_, dataLength_)) {
    scratch->wipe();
    return nullptr;
  }
  auto info = std::make_unique<PrivateKeyInfo>();
  // The plaintext is now in scratch, where the decoder reads it. Bytes left over after the
  // SEQUENCE fail the call.
  const bool ok = info->decode(scratch) && scratch->getPosition() == scratch->getLength();
  scratch->wipe();
  if (!ok) {
    // If decode itself failed, the key is null and this does nothing. If it succeeded but bytes
    // were left over, the new key has no other owner and would leak.
    delete info->getPrivateKey();
    return nullptr;
  }
  return info.release();
}

uint8_t EncryptedPrivateKeyInfo::savePem(int fd, Buffer* scratch) const {
  if (fd < 0 || !scratch) return 0;
  scratch->wipe();
  encode(scratch);
  const uint8_t r = scratch->writePemFd(fd, kPemLabel);
  scratch->wipe();
  return r ? 255 : 0;
}

uint8_t EncryptedPrivateKeyInfo::loadPem(int fd, Buffer* scratch) {
  // loadPemChecked refuses a null scratch, so decode and the position test are not reached with
  // one.
  const bool ok = loadPemChecked(fd, scratch, nullptr) && decode(scratch) &&
                  scratch->getPosition() == scratch->getLength();
  if (scratch) scratch->wipe();
  return ok ? 255 : 0;
}
