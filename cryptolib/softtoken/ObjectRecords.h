// Object records: the stored form of a token object in a disk-token file.
//
// The class's own attributes come first, then its bases' up to the
// storage attributes (token, private, modifiable, label); the class and
// the key or certificate type of the directory entry are not repeated
// except as the type attribute of certificates and keys. Byte values and
// dates are a 32-bit big-endian length and the bytes, booleans one byte
// (0 or 1), CK_ULONG values 8 bytes big-endian.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>

#include "SoftObjects.h"

namespace softtoken {

// The record of an object; false for a value over 4 GiB.
bool encodeRecord(const PKCS11Object& object, WipedBytes* out);
// A sealed object of the class and subtype from exactly n bytes:
// CKR_ATTRIBUTE_VALUE_INVALID for a class or subtype not stored, and
// CKR_DEVICE_ERROR for a record that ends early, has bytes left over, a
// boolean other than 0 or 1, a date of other than 0 or 8 bytes, a type
// attribute that differs from the subtype, or values the class refuses.
CK_RV decodeRecord(CK_OBJECT_CLASS cls, CK_ULONG subtype, const uint8_t* data, size_t n,
                   std::unique_ptr<PKCS11Object>* out);

}  // namespace softtoken
