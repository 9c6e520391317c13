// Token objects kept in disk-token files.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "Cipher.h"
#include "Key.h"
#include "ObjectRecords.h"
#include "SoftTokenModule.h"

namespace softtoken {

namespace {
// Moves token objects between the in-memory object table and the token file of a slot.
// loadDiskObjects fills table entries from the slot's image, and storeObject and eraseObject
// change the file. Both of these hold the file lock, read the file afresh, edit a copy of the
// image, write it and only then adopt the copy as the slot's image. A stamp kept with the object
// shows whether its record is still the one the caller knows. Private records pass through
// tokenCipher, which needs the slot's token key.
constexpr uint8_t kThreePasses = 10;  // DES mode: three CFB-8 passes, K1 K2 K3
}  // namespace

// A handle is good only in sessions on the object's own slot; elsewhere the result is null, as for
// an unknown handle.
ObjectEntry* SoftTokenModule::entryFor(const Session& s, CK_OBJECT_HANDLE h) {
  ObjectEntry* e = entry(h);
  return e && e->slot == s.slot ? e : nullptr;
}

// CFB-8 works byte by byte, so n bytes in give n bytes out and no padding is stored. The IV is the
// salt from the slot's current image, which must therefore be loaded first.
bool SoftTokenModule::tokenCipher(CK_SLOT_ID slot, bool encrypt, const uint8_t* in, size_t n,
                                  WipedBytes* out) {
  const SlotRecord& sr = slots_[slot];
  if (sr.tokenKey.size() != kTokenKeySize || n == 0 || n > kTokenBlock) return false;
  const std::array<uint8_t, 8> salt = recordSalt(sr.image.record.data());
  DES3Key key(sr.tokenKey.data(), salt.data());
  DES des;
  if (!des.initEncrypt(&key, kThreePasses)) return false;
  std::unique_ptr<uint8_t[]> r(encrypt ? des.encrypt(in, static_cast<uint32_t>(n))
                                       : des.decrypt(in, static_cast<uint32_t>(n)));
  if (!r) return false;
  out->assign(r.get(), n);
  OPENSSL_cleanse(r.get(), n);
  return true;
}

// Session objects have directory index 0 and stay. With privateOnly set, public disk objects stay
// too.
void SoftTokenModule::dropDiskObjects(CK_SLOT_ID slot, bool privateOnly) {
  for (CK_OBJECT_HANDLE o = 1; o <= kMaxObjects; ++o) {
    const ObjectEntry& e = objects_[o];
    if (e.object && e.slot == slot && e.directoryIndex != 0 && (e.isPrivate || !privateOnly))
      destroyEntry(o);
  }
}

CK_RV SoftTokenModule::loadDiskObjects(CK_SLOT_ID slot, CK_SESSION_HANDLE owner) {
  const TokenImage& image = slots_[slot].image;
  const bool withPrivate = !slots_[slot].tokenKey.empty();
  std::vector<std::pair<uint16_t, std::unique_ptr<PKCS11Object>>> loaded;
  // Entry 0 is never used for an object, because index 0 means that an object is not on disk.
  for (size_t i = 1; i < image.directory.size(); ++i) {
    const DirectoryEntry& d = image.directory[i];
    if (!d.length || (d.isPrivate && !withPrivate)) continue;
    // Objects already in the table are skipped, so a second load, for instance once the token key
    // is there, adds just what was left out before.
    bool present = false;
    for (CK_OBJECT_HANDLE o = 1; o <= kMaxObjects; ++o)
      present |= objects_[o].object && objects_[o].slot == slot && objects_[o].directoryIndex == i;
    if (present) continue;
    WipedBytes plain;
    const uint8_t* bytes = image.objectRecord(i);
    if (d.isPrivate) {
      // A record that cannot be decrypted or decoded is passed over, so one bad record does not
      // keep the others from loading.
      if (!tokenCipher(slot, false, bytes, d.length, &plain)) continue;
      bytes = plain.data();
    }
    std::unique_ptr<PKCS11Object> object;
    if (decodeRecord(d.objectClass, d.subtype, bytes, d.length, &object) != CKR_OK) continue;
    bool isPrivate = false;
    object->boolValue(CKA_PRIVATE, &isPrivate);
    if (isPrivate != d.isPrivate) continue;  // a public record in a private entry, or the reverse
    loaded.emplace_back(static_cast<uint16_t>(i), std::move(object));
  }
  // Handles are gathered before anything is placed: with three objects loaded and two free entries
  // the call fails and the table is unchanged.
  std::vector<CK_OBJECT_HANDLE> free;
  for (CK_OBJECT_HANDLE o = 1; o <= kMaxObjects && free.size() < loaded.size(); ++o)
    if (!objects_[o].object) free.push_back(o);
  if (free.size() < loaded.size()) return CKR_DEVICE_MEMORY;
  for (size_t k = 0; k < loaded.size(); ++k) {
    ObjectEntry& e = objects_[free[k]];
    const DirectoryEntry& d = image.directory[loaded[k].first];
    e.object = std::move(loaded[k].second);
    e.owner = owner;
    e.slot = slot;
    e.isPrivate = d.isPrivate;
    e.modifiable = d.modifiable;
    e.directoryIndex = loaded[k].first;
    e.stamp = stampOf(image, loaded[k].first);
  }
  return CKR_OK;
}

// The file as it is now, under the lock: another process may have stored
// or erased objects.
CK_RV SoftTokenModule::freshImage(CK_SLOT_ID slot, const TokenLock& lock, TokenImage* image) {
  if (!lock.held()) return CKR_DEVICE_ERROR;
  CK_RV rv = loadToken(slot);
  if (rv != CKR_OK) return rv;
  *image = slots_[slot].image;
  return CKR_OK;
}

// An *index of 0 asks for the first free directory entry; any other value rewrites that entry,
// provided its stamp still matches. Index and stamp are updated only after the file has been
// written.
CK_RV SoftTokenModule::storeObject(CK_SLOT_ID slot, const PKCS11Object& object, bool isPrivate,
                                   bool modifiable, uint16_t* index, RecordStamp* stamp) {
  SlotRecord& sr = slots_[slot];
  // Held until return, so that no other process using the lock can change the file between the
  // read and the write.
  TokenLock lock(sr.path);
  TokenImage image;
  CK_RV rv = freshImage(slot, lock, &image);
  if (rv != CKR_OK) return rv;
  size_t i = *index;
  if (i == 0) {
    for (i = 1; i < image.directory.size() && image.directory[i].length; ++i) {
    }
    if (i >= image.directory.size()) return CKR_DEVICE_MEMORY;
  } else if (!holdsRecord(image, i, *stamp)) {
    return CKR_OBJECT_HANDLE_INVALID;  // another process changed or erased it
  }
  WipedBytes record, stored;
  if (!encodeRecord(object, &record)) return CKR_DEVICE_MEMORY;
  if (record.size() > kTokenBlock || record.empty()) return CKR_DEVICE_MEMORY;
  if (isPrivate) {
    if (!tokenCipher(slot, true, record.data(), record.size(), &stored))
      return CKR_USER_NOT_LOGGED_IN;
  } else {
    stored = record;
  }
  const size_t offset = kTokenBlock * i;
  // The file may end before this entry's block, so the image grows to hold it in full.
  if (image.bytes.size() < offset + kTokenBlock) image.bytes.resize(offset + kTokenBlock, 0);
  // Clearing the whole block first leaves no tail of a longer earlier record behind the new one.
  std::memset(image.bytes.data() + offset, 0, kTokenBlock);
  std::memcpy(image.bytes.data() + offset, stored.data(), stored.size());
  DirectoryEntry& d = image.directory[i];
  d.objectClass = object.objectClass();
  d.subtype = object.objectClass() == CKO_DATA ? 0xFFFFFFFF : object.subtype();
  d.modifiable = modifiable;
  d.isPrivate = isPrivate;
  d.offset = offset;
  d.length = static_cast<uint16_t>(stored.size());
  renewEntry(&image, i);
  rv = writeTokenFile(sr.path, image.bytes);
  if (rv != CKR_OK) return rv;
  *stamp = stampOf(image, i);
  // The slot takes the new image only after the write succeeded; a failed write leaves it with the
  // image as read from the file.
  adoptImage(slot, std::move(image));
  *index = static_cast<uint16_t>(i);
  return CKR_OK;
}

CK_RV SoftTokenModule::eraseObject(CK_SLOT_ID slot, uint16_t index, const RecordStamp& stamp) {
  SlotRecord& sr = slots_[slot];
  TokenLock lock(sr.path);
  TokenImage image;
  CK_RV rv = freshImage(slot, lock, &image);
  if (rv != CKR_OK) return rv;
  if (!holdsRecord(image, index, stamp)) return CKR_OBJECT_HANDLE_INVALID;
  image.directory[index] = DirectoryEntry();
  storeEntry(&image, index);
  const size_t offset = kTokenBlock * index;
  // An image that ends before this block has no record bytes there to clear.
  if (image.bytes.size() >= offset + kTokenBlock)
    std::memset(image.bytes.data() + offset, 0, kTokenBlock);
  rv = writeTokenFile(sr.path, image.bytes);
  if (rv != CKR_OK) return rv;
  adoptImage(slot, std::move(image));
  return CKR_OK;
}

}  // namespace softtoken
