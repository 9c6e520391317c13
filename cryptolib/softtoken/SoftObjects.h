// The object family of the software token: data objects, certificates, RSA
// public and private keys and secret keys.
//
// Every class declares the attributes it owns, with their kind (boolean,
// CK_ULONG, bytes), default and rules, and the chain of bases declares the
// rest; an attribute no class of the chain declares is unknown to the
// object. Values are held in memory; secret ones are wiped when replaced
// and when the object goes.
//
// Templates are applied all or nothing: a failing entry leaves the object
// as it was. Lengths given by the caller are checked against the kind
// (booleans 1 byte, CK_ULONG values 8 bytes, dates 0 or 8 bytes).
//
// Rules kept by the family (PKCS#11 v2.40):
// - CKA_CLASS, the type attributes, CKA_TOKEN, CKA_PRIVATE and
//   CKA_MODIFIABLE are set only at creation (a copy may set the last three,
//   but never turns a private object public);
// - CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_AUTH_PIN_FLAGS,
//   CKA_MODULUS_BITS and CKA_VALUE_LEN are never set by a caller;
// - CKA_SENSITIVE only turns on, CKA_EXTRACTABLE only off, after creation;
// - CKA_SIGN_RECOVER follows CKA_SIGN and CKA_VERIFY_RECOVER follows
//   CKA_VERIFY unless the template names them: a key that may not sign
//   may not sign with recovery either;
// - the private components of RSA keys and the value of secret keys are
//   not revealed while CKA_SENSITIVE is true or CKA_EXTRACTABLE false;
// - DES, DES2 and DES3 values are exactly 8, 16 and 24 bytes; CKA_VALUE_LEN
//   is always the value's length; secret keys need CKA_VALUE and RSA keys
//   their modulus and exponents (CKR_TEMPLATE_INCOMPLETE).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class RSAPrivateKey;
class RSAPublicKey;

namespace softtoken {

// Bytes wiped when they are dropped.
class WipedBytes {
 public:
  WipedBytes() = default;
  WipedBytes(const uint8_t* p, size_t n) : v_(p, p + n) {}
  WipedBytes(const WipedBytes& o) : v_(o.v_) {}
  WipedBytes& operator=(const WipedBytes& o);
  ~WipedBytes() { clear(); }
  void clear();
  void assign(const uint8_t* p, size_t n);
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const std::vector<uint8_t>& vec() const { return v_; }

 private:
  std::vector<uint8_t> v_;
};

// How a template is applied.
enum class ApplyMode { kCreate, kCopy, kSet };

enum class AttributeKind : uint8_t { kBool, kUlong, kBytes, kDate };
struct AttributeRule {
  AttributeKind kind = AttributeKind::kBytes;
  bool creationOnly = false;  // set only by C_CreateObject
  bool neverSet = false;      // never set by a caller
  bool secret = false;        // hidden when sensitive or not extractable
};

class PKCS11Object {
 public:
  using Kind = AttributeKind;
  using Rule = AttributeRule;

  virtual ~PKCS11Object();
  PKCS11Object(const PKCS11Object&) = delete;
  PKCS11Object& operator=(const PKCS11Object&) = delete;

  // A new object of the class that CKA_CLASS and the type attribute of the
  // template choose, with its defaults; CKR_TEMPLATE_INCOMPLETE when either
  // is missing, CKR_ATTRIBUTE_VALUE_INVALID for a class or type not served.
  // RC2 keys are made only by the token itself (key generation, unwrapping,
  // stored records) when `withRc2` is set; C_CreateObject refuses them.
  static CK_RV make(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::unique_ptr<PKCS11Object>* out,
                    bool withRc2 = false);

  // C_GetAttributeValue over the template; CKR_ATTRIBUTE_TYPE_INVALID,
  // CKR_ATTRIBUTE_SENSITIVE, CKR_BUFFER_TOO_SMALL or CKR_OK.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // Applies the template to a copy and returns the copy (the object itself
  // is left untouched); the result is complete and consistent.
  CK_RV applied(const CK_ATTRIBUTE* tmpl, CK_ULONG count, ApplyMode mode,
                std::unique_ptr<PKCS11Object>* out) const;
  // True when every entry of the template equals the stored value, with
  // exactly its length. An empty template matches.
  bool matches(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // Size of the object's record: 4 + length per byte value, 1 per boolean,
  // 8 per CK_ULONG value.
  CK_ULONG recordSize() const;

  std::unique_ptr<PKCS11Object> clone() const;

  CK_OBJECT_CLASS objectClass() const { return objectClass_; }
  CK_ULONG subtype() const { return subtype_; }  // key or certificate type
  bool sealed() const { return sealed_; }

  // Marks a key made by the token itself (CKA_LOCAL true).
  void markLocal();
  // Sets a boolean the caller may not set (CKA_LOCAL, CKA_ALWAYS_SENSITIVE,
  // CKA_NEVER_EXTRACTABLE); nothing for an attribute the class lacks.
  void setFlag(CK_ATTRIBUTE_TYPE type, bool value);
  // A key that never left the token: CKA_ALWAYS_SENSITIVE follows
  // CKA_SENSITIVE and CKA_NEVER_EXTRACTABLE the opposite of CKA_EXTRACTABLE.
  void markNeverRevealed();

  // Internal reads for the token's own use, ignoring sensitivity.
  bool has(CK_ATTRIBUTE_TYPE type) const;
  bool boolValue(CK_ATTRIBUTE_TYPE type, bool* value) const;  // false when unknown
  const WipedBytes* bytes(CK_ATTRIBUTE_TYPE type) const;      // null when unknown

  // The RSA key of an RSA key object, built once and kept with the object;
  // null for other objects or a key that cannot be built.
  const RSAPrivateKey* rsaPrivateKey() const;
  const RSAPublicKey* rsaPublicKey() const;

 protected:
  PKCS11Object(CK_OBJECT_CLASS cls, CK_ULONG subtype);
  void declare(CK_ATTRIBUTE_TYPE type, Rule rule, const uint8_t* def = nullptr, size_t n = 0);
  void declareBool(CK_ATTRIBUTE_TYPE type, bool def, Rule rule = {});
  void declareBytes(CK_ATTRIBUTE_TYPE type, Rule rule = {});
  void declareUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG def, Rule rule = {});
  // Class checks after a template: completeness and lengths.
  virtual CK_RV checkComplete() const { return CKR_OK; }
  // The recover form of a use (CKA_SIGN_RECOVER of CKA_SIGN,
  // CKA_VERIFY_RECOVER of CKA_VERIFY) when the template does not name it:
  // at creation it takes the use's value; a template that turns the use
  // off turns it off too.
  void followUse(const CK_ATTRIBUTE* tmpl, CK_ULONG count, ApplyMode mode, CK_ATTRIBUTE_TYPE use,
                 CK_ATTRIBUTE_TYPE recoverUse);
  // Values that follow others (CKA_MODULUS_BITS, CKA_VALUE_LEN).
  virtual void refreshDerived() {}
  void setUlongValue(CK_ATTRIBUTE_TYPE type, CK_ULONG v);
  bool hasValue(CK_ATTRIBUTE_TYPE type) const;

 private:
  friend struct RecordAccess;
  struct Attribute {
    Rule rule;
    WipedBytes value;
  };
  CK_RV setOne(const CK_ATTRIBUTE& a, ApplyMode mode);
  bool hidden(const Attribute& a) const;
  virtual PKCS11Object* blank() const = 0;

  CK_OBJECT_CLASS objectClass_;
  CK_ULONG subtype_;
  bool sealed_ = false;
  std::map<CK_ATTRIBUTE_TYPE, Attribute> attributes_;
  mutable std::shared_ptr<RSAPrivateKey> privateKey_;
  mutable std::shared_ptr<RSAPublicKey> publicKey_;
  mutable bool keyTried_ = false;
};

class PKCS11Storage : public PKCS11Object {
 protected:
  PKCS11Storage(CK_OBJECT_CLASS cls, CK_ULONG subtype);
};

class PKCS11Data : public PKCS11Storage {
 public:
  PKCS11Data();

 private:
  PKCS11Object* blank() const override { return new PKCS11Data(); }
};

class PKCS11Certificate : public PKCS11Storage {
 protected:
  explicit PKCS11Certificate(CK_CERTIFICATE_TYPE type);
};

class PKCS11PublicKeyCertificate : public PKCS11Certificate {
 public:
  PKCS11PublicKeyCertificate();

 private:
  PKCS11Object* blank() const override { return new PKCS11PublicKeyCertificate(); }
};

class PKCS11VendorDefinedCertificate : public PKCS11Certificate {
 public:
  PKCS11VendorDefinedCertificate();

 private:
  PKCS11Object* blank() const override { return new PKCS11VendorDefinedCertificate(); }
};

class PKCS11Key : public PKCS11Storage {
 protected:
  PKCS11Key(CK_OBJECT_CLASS cls, CK_KEY_TYPE type);
};

class PKCS11PublicKey : public PKCS11Key {
 protected:
  explicit PKCS11PublicKey(CK_KEY_TYPE type);
};

class PKCS11RSAPublicKey : public PKCS11PublicKey {
 public:
  PKCS11RSAPublicKey();

 private:
  PKCS11Object* blank() const override { return new PKCS11RSAPublicKey(); }
  CK_RV checkComplete() const override;
  void refreshDerived() override;
};

class PKCS11PrivateKey : public PKCS11Key {
 protected:
  explicit PKCS11PrivateKey(CK_KEY_TYPE type);
};

class PKCS11RSAPrivateKey : public PKCS11PrivateKey {
 public:
  PKCS11RSAPrivateKey();

 private:
  PKCS11Object* blank() const override { return new PKCS11RSAPrivateKey(); }
  CK_RV checkComplete() const override;
};

class PKCS11SecretKey : public PKCS11Key {
 protected:
  explicit PKCS11SecretKey(CK_KEY_TYPE type);
  CK_RV checkComplete() const override;
  void refreshDerived() override;
};

// Secret keys of one type. DES, DES2 and DES3 values are exactly 8, 16 and
// 24 bytes; generic secret and RC2 values at least 1 byte.
class PKCS11TypedSecretKey : public PKCS11SecretKey {
 public:
  // Fixed value length of the type, 0 for any.
  static size_t valueLengthFor(CK_KEY_TYPE type);

 protected:
  explicit PKCS11TypedSecretKey(CK_KEY_TYPE type) : PKCS11SecretKey(type) {}
};

#define SOFTTOKEN_SECRET_KEY(Name, type)                        \
  class Name : public PKCS11TypedSecretKey {                    \
   public:                                                      \
    Name() : PKCS11TypedSecretKey(type) {}                      \
                                                                \
   private:                                                     \
    PKCS11Object* blank() const override { return new Name(); } \
  };
SOFTTOKEN_SECRET_KEY(PKCS11GenericSecretKey, CKK_GENERIC_SECRET)
SOFTTOKEN_SECRET_KEY(PKCS11DESSecretKey, CKK_DES)
SOFTTOKEN_SECRET_KEY(PKCS11DES2SecretKey, CKK_DES2)
SOFTTOKEN_SECRET_KEY(PKCS11DES3SecretKey, CKK_DES3)
SOFTTOKEN_SECRET_KEY(PKCS11RC2SecretKey, CKK_RC2)
#undef SOFTTOKEN_SECRET_KEY

}  // namespace softtoken
