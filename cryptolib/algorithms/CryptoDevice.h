// CryptoDevice: the library's cryptographic provider over one PKCS#11 token,
// reached through a PKCS11Module that the device borrows.
//
// Results: 255 (or true) for success and 0 for failure, null for a missing
// result. The device keeps the PKCS#11 answer of its last call, or a code it
// sets itself, in lastError: CKR_USER_NOT_LOGGED_IN (0x101) when no session
// has loaded the object tables, CKR_ARGUMENTS_BAD (0x7) when a lookup finds
// nothing, CKR_SLOT_ID_INVALID for a slot index beyond the slot list,
// CKR_KEY_TYPE_INCONSISTENT for a SubjectPublicKeyInfo without an RSA key.
//
// The device kind is decided once from the module's manufacturer text:
// "Chrysalis" 1 (read-only sessions, logins without PIN), "Eracom" 3, "AEP" 2
// (digests apart from signatures, data objects without CKA_OBJECT_ID),
// "Brindle" 4 (a refused read-write session is retried read-only), else 0.
// Kind 1 checks a signature one byte longer than the modulus without its
// leading zero byte.
//
// The object tables list the token's private, public and secret keys,
// certificates and data objects; they are read when a session opens and again
// after every creation or removal through the device. Labels match exactly.
// One thread at a time.
//
// The operations that need the PKIX records (certificates decoded or
// imported with their subject, the pairing of certificates with key pairs,
// private keys in PKCS#8 containers) are built over this class in
// cryptolib/pkix: DeviceCertificates.h and DeviceKeyWrapping.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "PKCS11Module.h"
#include "Pkcs11Params.h"

class AlgorithmIdentifier;
class BitString;
class DESParameter;
class DigestInfo;
class Key;
class PBEParameter;
class SubjectPublicKeyInfo;
namespace pbe {
struct Row;
}

class CryptoDevice {
 public:
  struct KeyEntry {
    CK_KEY_TYPE keyType = ~CK_KEY_TYPE{0};
    std::string id;
    std::string label;
    // CKA_START_DATE and CKA_END_DATE at 00:00 GMT; none when absent or
    // when one is not a date (then datesUnreadable).
    std::optional<int64_t> startSeconds, endSeconds;
    bool datesUnreadable = false;
    uint32_t modulusBits = 0;  // 8 x the length of CKA_MODULUS
    bool hasCertificate = false;
    CK_OBJECT_HANDLE handle = 0;
  };
  struct CertificateEntry {
    CK_CERTIFICATE_TYPE certificateType = ~CK_CERTIFICATE_TYPE{0};
    std::string id;
    std::string label;
    std::string subject;
    std::string value;
    CK_OBJECT_HANDLE handle = 0;
  };
  struct DataEntry {
    std::string label;
    std::string value;
    std::string objectId;  // empty when not read
    CK_OBJECT_HANDLE handle = 0;
  };

  // A null module gives a device without slots that fails every token call.
  explicit CryptoDevice(PKCS11Module* module);
  virtual ~CryptoDevice();
  CryptoDevice(const CryptoDevice&) = delete;
  CryptoDevice& operator=(const CryptoDevice&) = delete;

  // Opens a session on the slot, logs in when the token asks for it, and
  // loads the object tables. A session already open is closed first.
  int openSession(int slotIndex, const char* pin, unsigned pinLength);
  int closeSession();
  // Initialises the token, its user PIN set to the security officer's, in a
  // read-write session of its own. Labels longer than 32 bytes: 0x7.
  int initToken(int slotIndex, const char* label, const char* pin, unsigned pinLength);
  int changePin(int slotIndex, const char* oldPin, unsigned oldLength, const char* newPin,
                unsigned newLength);

  void setObjectCacheEnabled(bool enabled) { objectCacheEnabled = enabled ? 255 : 0; }
  void setSeparateDigest(bool on) { separateDigest = on ? 255 : 0; }
  void setThreeKeyDes() { threeKeyDes = 255; }
  void setTwoKeyDes() { threeKeyDes = 0; }
  int setDeviceMode(uint8_t mode, uint8_t flag);
  uint8_t getDeviceOption() const { return deviceOption; }
  uint8_t getKind() const { return kind; }
  CK_FLAGS getSessionFlags() const { return sessionFlags; }
  bool usesSeparateDigest() const { return separateDigest != 0; }
  bool readsDataObjectIds() const { return readDataObjectIds != 0; }
  bool usesNoPin() const { return noPin != 0; }
  CK_SESSION_HANDLE getSession() const { return session; }

  PKCS11Module* getModule() const { return module; }
  CK_INFO getModuleInfo() const { return moduleInfo; }
  uint32_t getSlotCount() const { return static_cast<uint32_t>(slots.size()); }
  CK_SLOT_INFO* getSlotInfo(int i);
  CK_TOKEN_INFO* getTokenInfo(int i);
  CK_MECHANISM_TYPE* getMechanismList(int i, CK_ULONG* count);
  CK_MECHANISM_INFO* getMechanismInfo(int i, CK_MECHANISM_TYPE type);
  CK_SESSION_INFO* getSessionInfo();
  int isLoggedIn();
  uint32_t getLastError() const { return static_cast<uint32_t>(lastError); }
  char* getLastErrorText() const { return PKCS11Module::ckrText(lastError); }
  char* getLastErrorHex() const;  // "%.8lX", new array
  char* getSlotFlagsText(const CK_SLOT_INFO* info) const {
    return PKCS11Module::slotFlagsText(info);
  }
  char* getTokenFlagsText(const CK_TOKEN_INFO* info) const {
    return PKCS11Module::tokenFlagsText(info);
  }
  char* getMechanismName(CK_MECHANISM_TYPE t) const { return PKCS11Module::mechanismName(t); }
  char* getMechanismFlagsText(const CK_MECHANISM_INFO* info) const {
    return PKCS11Module::mechanismFlagsText(info);
  }
  char* getSessionStateText(const CK_SESSION_INFO* info) const {
    return PKCS11Module::sessionStateText(info);
  }
  char* getSessionFlagsText(const CK_SESSION_INFO* info) const {
    return PKCS11Module::sessionFlagsText(info);
  }
  char* getKeyTypeName(CK_KEY_TYPE t) const { return PKCS11Module::keyTypeName(t); }

  // Random numbers from the token, seeded with the time first.
  virtual uint8_t* randomBytes();                    // new 8 bytes, null on failure
  virtual uint32_t randomWord();                     // 0 on failure
  virtual int fillRandom(uint8_t* bytes, size_t n);  // 255, or 0 with n zeros

  // Digests on the token, by the digest OID set first (0 when it is known).
  // A digest is a new DigestInfo, null on failure.
  virtual int setDigestAlgorithm(const char* oid);
  // The same from an identifier: 255 when known, else 0.
  virtual int setDigestAlgorithm(const AlgorithmIdentifier& algorithm);
  virtual DigestInfo* digest(const uint8_t* data, size_t n);
  virtual CK_RV digestInit();
  virtual CK_RV digestUpdate(const uint8_t* data, size_t n);
  virtual DigestInfo* digestFinal();
  virtual size_t getDigestLength();

  // A digest beside the device's own session, so that several algorithms
  // take the same data in one pass: it runs on a session of its own on the
  // device's slot (no login of its own, the token's state is shared) and
  // closes it when the stream goes. Results as digest() gives them.
  class DigestStream {
   public:
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    CK_RV update(const uint8_t* data, size_t n);
    // The digest, null on failure; the stream is spent either way.
    DigestInfo* finish();

   private:
    friend class CryptoDevice;
    DigestStream(PKCS11Module* module, CK_SESSION_HANDLE session, const char* oid);
    PKCS11Module* module_;  // borrowed from the device
    CK_SESSION_HANDLE session_;
    const char* oid_;  // static text
    bool failed_ = false;
  };
  // Null when the OID is unknown (CKR_MECHANISM_INVALID), the device has
  // no session, or the token opens or starts no further digest (its answer
  // in lastError).
  virtual std::unique_ptr<DigestStream> startDigestStream(const char* oid);

  // Signatures with the selected private key. The algorithm setters take an
  // OID text and give 0 when it is known; the signature OID also sets the
  // digest and key mechanisms. A signature is a new BitString, null on
  // failure. After a failed signInit or signUpdate, signFinal gives null.
  virtual int setKeyAlgorithm(const char* oid);
  virtual int setSignatureAlgorithm(const char* oid);
  virtual int setKeyAlgorithm(const AlgorithmIdentifier& algorithm);        // 255 when known
  virtual int setSignatureAlgorithm(const AlgorithmIdentifier& algorithm);  // 255 when known
  virtual BitString* sign(const uint8_t* data, size_t n);
  virtual BitString* signPrehashed(const uint8_t* data, size_t n);
  virtual CK_RV signInit();
  virtual CK_RV signUpdate(const uint8_t* data, size_t n);
  virtual BitString* signFinal();
  // A CKM_RSA_X_509 signature of the block formatRawBlock makes of the data,
  // for this one call. Without a block: null, CKR_FUNCTION_NOT_SUPPORTED, and
  // no token call.
  virtual BitString* signRawBlock(const uint8_t* data, size_t n);
  // Hook for signRawBlock: a new block (delete[]) with its length in *n (the
  // data length on entry). This device formats nothing: null.
  virtual uint8_t* formatRawBlock(const uint8_t* data, size_t* n);
  // Later signatures and checks on the token path use CKM_RSA_X_509. 0.
  virtual int useRawSignature();

  // Signature checks: 255 valid, 0 otherwise. lastError tells an invalid
  // signature (CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE) from a check
  // that could not run (any other code). An empty or all-zero signature is
  // refused with CKR_SIGNATURE_INVALID before any token call.
  // Over a digest, with the key mechanism: the DigestInfo is tried with NULL
  // parameters, then without; the caller's stays as it is.
  virtual int verifyDigest(const uint8_t* signature, size_t n, const DigestInfo& digest,
                           CK_OBJECT_HANDLE key);
  virtual int verifyDigest(const BitString& signature, const DigestInfo& digest);
  // An RSA key only (else CKR_KEY_TYPE_INCONSISTENT), put on the token as a
  // session object for the call: log in first where private objects need it.
  virtual int verifyDigest(const BitString& signature, const DigestInfo& digest,
                           const SubjectPublicKeyInfo& key);
  // Over data, with the signature mechanism (or a token digest and the key
  // mechanism on the separate-digest path).
  virtual int verify(const uint8_t* signature, size_t n, const uint8_t* data, size_t m,
                     CK_OBJECT_HANDLE key);
  virtual int verify(const BitString& signature, const uint8_t* data, size_t n);
  virtual int verify(const BitString& signature, const uint8_t* data, size_t n,
                     const SubjectPublicKeyInfo& key);
  // While one lasts, the two checks above keep the session object of each
  // key, by the key's whole SubjectPublicKeyInfo encoding, for later checks
  // with the same key (up to kMaxReusedKeys keys; past them a key lives for
  // its call); each signature is still checked in full. The objects are
  // destroyed when the outermost scope ends or the session closes. One
  // scope per file verified: building an RSA key object costs more than
  // the check it makes.
  class KeyReuse {
   public:
    explicit KeyReuse(CryptoDevice& device);
    ~KeyReuse();
    KeyReuse(const KeyReuse&) = delete;
    KeyReuse& operator=(const KeyReuse&) = delete;

   private:
    CryptoDevice& device_;
  };
  static constexpr size_t kMaxReusedKeys = 64;

  // RSA key pairs on the token (key generation mechanism
  // CKM_RSA_PKCS_KEY_PAIR_GEN). keyUsage points at the first byte of an
  // X.509 KeyUsage (null: none): 0x10 gives encrypt/decrypt, 0xC6
  // sign/verify with and without recovery, 0x20 wrap/unwrap. The new pair
  // is selected; the result is its public key as a new
  // SubjectPublicKeyInfo, null on failure (an ID that a private key already
  // has: CKR_ATTRIBUTE_VALUE_INVALID).
  virtual SubjectPublicKeyInfo* generateKeyPair(const uint8_t* id, unsigned idLength,
                                                const char* label, const uint8_t* exponent,
                                                size_t exponentLength, CK_ULONG modulusBits,
                                                bool token, bool extractable,
                                                const uint8_t* keyUsage);
  virtual SubjectPublicKeyInfo* generateKeyPair(const uint8_t* id, unsigned idLength,
                                                const uint8_t* exponent, size_t exponentLength,
                                                CK_ULONG modulusBits, bool token, bool extractable,
                                                const uint8_t* keyUsage);  // "RSA Key"
  virtual SubjectPublicKeyInfo* generateKeyPair(const uint8_t* id, unsigned idLength,
                                                CK_ULONG modulusBits, bool token, bool extractable,
                                                const uint8_t* keyUsage);  // exponent 65537
  // The new private key's handle, 0 on failure.
  CK_OBJECT_HANDLE generateKeyPairHandle(const uint8_t* id, unsigned idLength, CK_ULONG modulusBits,
                                         bool token, bool extractable, const uint8_t* keyUsage);
  // An RSA public key stored on the token and selected: 255/0. An ID that a
  // private key has: CKR_USER_NOT_LOGGED_IN. Without an ID: 01 on the
  // token, 02 in the session; without a label: "RSA Key".
  virtual int importPublicKey(const uint8_t* id, unsigned idLength, const char* label,
                              const SubjectPublicKeyInfo& key, bool token);
  virtual int importPublicKey(const uint8_t* id, unsigned idLength, const SubjectPublicKeyInfo& key,
                              bool token);
  virtual int importPublicKey(const SubjectPublicKeyInfo& key, bool token);
  // A public key of the tables as a new SubjectPublicKeyInfo, null when none.
  virtual SubjectPublicKeyInfo* getPublicKeyById(const uint8_t* id, size_t n);
  virtual SubjectPublicKeyInfo* getPublicKeyByLabel(const char* label);

  // RSA with the key mechanism (CKM_RSA_PKCS or CKM_RSA_X_509); *length is
  // the input length on entry and the output length on return. Results are
  // new arrays (delete[]), null on failure; decrypted bytes are wiped from
  // the device's own memory. An all-zero ciphertext is refused with
  // CKR_ENCRYPTED_DATA_INVALID before any token call.
  virtual uint8_t* publicEncrypt(const uint8_t* data, size_t* length, CK_OBJECT_HANDLE key);
  virtual uint8_t* publicEncrypt(const uint8_t* data, size_t* length);  // selected key
  virtual uint8_t* publicEncrypt(const uint8_t* data, size_t* length,
                                 const SubjectPublicKeyInfo& key);
  virtual uint8_t* privateDecrypt(const uint8_t* data, size_t* length, CK_OBJECT_HANDLE key);
  virtual uint8_t* privateDecrypt(const uint8_t* data, size_t* length);  // selected key
  // The same without padding (CKM_RSA_X_509) for this one call; the key
  // mechanism stays as it was. A public key cannot decrypt:
  // CKR_KEY_FUNCTION_NOT_PERMITTED.
  virtual uint8_t* rawPublicEncrypt(const uint8_t* data, size_t* length, CK_OBJECT_HANDLE key);
  virtual uint8_t* rawPublicEncrypt(const uint8_t* data, size_t* length);
  virtual uint8_t* rawPublicEncrypt(const uint8_t* data, size_t* length,
                                    const SubjectPublicKeyInfo& key);
  virtual uint8_t* rawPrivateDecrypt(const uint8_t* data, size_t* length, CK_OBJECT_HANDLE key);
  virtual uint8_t* rawPrivateDecrypt(const uint8_t* data, size_t* length);
  virtual uint8_t* rawPrivateDecrypt(const uint8_t* data, size_t* length,
                                     const SubjectPublicKeyInfo& key);

  // Decryption with a key object given in memory: this device has none
  // (null, CKR_FUNCTION_NOT_SUPPORTED).
  virtual uint8_t* decryptWithKey(const uint8_t* data, size_t* length, const Key& key);

  // Symmetric ciphers by OID: DES-CBC 1.3.14.3.2.7, DES-ECB 1.3.14.3.2.6,
  // DES-EDE3-CBC 1.2.840.113549.3.7 and DES-EDE3-ECB 1.3.36.3.1.3.1 (CBC
  // with padding on the token). The cipher also sets the key-generation
  // mechanism (three- or two-key for EDE, see setTwoKeyDes), from which the
  // secret-key lookups take their key type: set the cipher after the key or
  // signature algorithm, which clear it. Text form: 0 when known; the
  // identifier form: 255 when known, and the IV of its DESParameter.
  virtual int setCipherAlgorithm(const char* oid);
  virtual int setCipherAlgorithm(const AlgorithmIdentifier& algorithm);
  // The IV of the CBC ciphers (kept until the next cipher or IV).
  virtual void setCipherIv(const DESParameter& parameter);
  // A DES key of the current type generated on the token and selected:
  // 255/0. An ID that a key of that type has: CKR_USER_NOT_LOGGED_IN. The
  // default label: "DES Key", "DES2 Key" or "DES3 Key".
  virtual int generateSecretKey(const uint8_t* id, unsigned idLength, const char* label,
                                bool token);
  virtual int generateSecretKey(const uint8_t* id, unsigned idLength, bool token);
  // The cipher with a secret key (the selected one when no handle is given).
  // New arrays, null on failure; the output length in *outLength when given.
  virtual uint8_t* secretEncrypt(const uint8_t* data, size_t n, size_t* outLength,
                                 CK_OBJECT_HANDLE key);
  virtual uint8_t* secretDecrypt(const uint8_t* data, size_t n, size_t* outLength,
                                 CK_OBJECT_HANDLE key);
  virtual uint8_t* secretEncrypt(const uint8_t* data, size_t n, CK_OBJECT_HANDLE key);
  virtual uint8_t* secretDecrypt(const uint8_t* data, size_t n, CK_OBJECT_HANDLE key);
  virtual uint8_t* secretEncrypt(const uint8_t* data, size_t n, size_t* outLength);
  virtual uint8_t* secretDecrypt(const uint8_t* data, size_t n, size_t* outLength);
  virtual uint8_t* secretEncrypt(const uint8_t* data, size_t n);
  virtual uint8_t* secretDecrypt(const uint8_t* data, size_t n);
  // The secret key of the current type with that ID, wrapped with the key
  // mechanism under the selected or a given RSA public key; the result is
  // as long as that key's modulus (in *outLength when given).
  virtual uint8_t* wrapSecretKey(const uint8_t* id, unsigned idLength, size_t* outLength = nullptr);
  virtual uint8_t* wrapSecretKey(const uint8_t* id, unsigned idLength,
                                 const SubjectPublicKeyInfo& key, size_t* outLength = nullptr);
  // A wrapped secret key of the current type unwrapped with the selected
  // private key into a new key, selected: 255/0.
  virtual int unwrapSecretKey(const uint8_t* id, unsigned idLength, const char* label,
                              const uint8_t* wrapped, size_t wrappedLength, bool token,
                              bool extractable);
  virtual int unwrapSecretKey(const uint8_t* id, unsigned idLength, const char* label,
                              const uint8_t* wrapped, size_t wrappedLength, bool token);

  // Password-based operations. The token derives each key from the password
  // (C_GenerateKey, a session object destroyed before the call returns); the
  // password is lent to the token for the call and kept nowhere. Salt and
  // iteration count come from setPbeParameters, or from the parameters of
  // the algorithm given to setCipherAlgorithm, setSignatureAlgorithm or the
  // PKCS#12 operations. Refused before any token call: a count of 0 or over
  // 2^31 - 1 (CKR_MECHANISM_PARAM_INVALID), an algorithm outside the
  // operation's table (CKR_MECHANISM_INVALID), a missing key
  // (CKR_ARGUMENTS_BAD). Passwords are taken as the bytes given; the PKCS#12
  // algorithms expect the BMP form of bmpPassword.
  virtual void setPbeParameters(const PBEParameter& parameters);
  // HMAC-SHA1 under the key CKM_PBA_SHA1_WITH_SHA1_HMAC derives, after
  // setSignatureAlgorithm 1.3.6.1.5.5.8.1.2. A new BitString, or null.
  virtual BitString* macSign(const uint8_t* data, size_t n, const uint8_t* password,
                             size_t passwordLength);
  // 255 when the MAC is the data's; lastError CKR_SIGNATURE_INVALID or
  // CKR_SIGNATURE_LEN_RANGE for a wrong one, another code when the check
  // could not run. The digest form takes the digest bytes as the data.
  virtual int macVerify(const BitString& mac, const uint8_t* data, size_t n,
                        const uint8_t* password, size_t passwordLength);
  virtual int macVerifyDigest(const BitString& mac, const DigestInfo& digest,
                              const uint8_t* password, size_t passwordLength);
  // The cipher of setCipherAlgorithm with a password-based OID (PKCS#5
  // pbeWithMD5AndDES-CBC or a PKCS#12 algorithm). *length: the input length
  // on entry, the output length on return. A new array or null. The cipher
  // keeps no IV afterwards: set it again before a CBC operation.
  virtual uint8_t* pbeEncrypt(const uint8_t* data, size_t* length, const uint8_t* password,
                              size_t passwordLength);
  virtual uint8_t* pbeDecrypt(const uint8_t* data, size_t* length, const uint8_t* password,
                              size_t passwordLength);
  // The same with a PKCS#12 algorithm (1.2.840.113549.1.12.1.3 to .6) and
  // its PBEParameter given with the call.
  uint8_t* pkcs12Encrypt(const AlgorithmIdentifier& algorithm, const uint8_t* password,
                         size_t passwordLength, const uint8_t* data, size_t* length);
  uint8_t* pkcs12Decrypt(const AlgorithmIdentifier& algorithm, const uint8_t* password,
                         size_t passwordLength, const uint8_t* data, size_t* length);
  // An RSA private key wrapped (C_WrapKey, padded CBC) under a key derived
  // from the password by a PKCS#12 algorithm: the encrypted PKCS#8
  // PrivateKeyInfo, a new array with its length in *outLength, or null.
  uint8_t* wrapPrivateKeyBytesWithPassword(const uint8_t* password, size_t passwordLength,
                                           CK_OBJECT_HANDLE key,
                                           const AlgorithmIdentifier& algorithm, size_t* outLength);
  // The reverse, into a new RSA private key with the ID (null: the byte FF),
  // label and usage (keyUsage as for generateKeyPair); the tables are
  // reloaded. An RSA private key with that ID already:
  // CKR_ATTRIBUTE_VALUE_INVALID. The new handle, or 0. The short form labels
  // the key "RSA Private Key" and allows every use.
  CK_OBJECT_HANDLE unwrapPrivateKeyBytesWithPassword(const uint8_t* wrapped, size_t wrappedLength,
                                                     const AlgorithmIdentifier& algorithm,
                                                     const uint8_t* password, size_t passwordLength,
                                                     const uint8_t* id, unsigned idLength,
                                                     const char* label, bool token,
                                                     bool extractable, const uint8_t* keyUsage);
  CK_OBJECT_HANDLE unwrapPrivateKeyBytesWithPassword(const uint8_t* wrapped, size_t wrappedLength,
                                                     const AlgorithmIdentifier& algorithm,
                                                     const uint8_t* password, size_t passwordLength,
                                                     const uint8_t* id, unsigned idLength,
                                                     bool token, bool extractable);
  // The RSA private key with that ID (the tables' first) wrapped under the
  // selected secret key with the cipher of a CBC algorithm identifier (its
  // IV from the DESParameter). A new array, or null.
  uint8_t* wrapPrivateKeyBytes(const uint8_t* id, unsigned idLength,
                               const AlgorithmIdentifier& algorithm, size_t* outLength);
  // The reverse, into a new sensitive RSA private key; the tables are
  // reloaded. An RSA private key with that ID already:
  // CKR_USER_NOT_LOGGED_IN. 255/0.
  int unwrapPrivateKeyBytes(const uint8_t* id, unsigned idLength, const char* label,
                            const uint8_t* wrapped, size_t wrappedLength,
                            const AlgorithmIdentifier& algorithm, bool token, bool extractable,
                            const uint8_t* keyUsage);
  // The RSA private key of the tables with that ID, as the wrap forms with
  // an ID take it; 0 (CKR_ARGUMENTS_BAD) when there is none.
  CK_OBJECT_HANDLE privateKeyForWrap(const uint8_t* id, unsigned idLength);
  // A password as PKCS#12 forms it: 16-bit big-endian units of the wide
  // characters (their low 16 bits) and a zero unit, 2 x characters + 2 bytes.
  // The caller wipes and frees it (delete[]). Null for a null password.
  static uint8_t* bmpPassword(const wchar_t* password, size_t* length);
  // What the token receives, for checks: the password-based parameters and
  // the cipher mechanism.
  const CkPbeParams& pbeParameters() const { return pbeParams; }
  const CK_MECHANISM& cipherMechanismRef() const { return cipherMechanism; }

  // Storage transformation of SecureBuffer's save and load: a new array
  // (delete[]) with its length in *n (the data length on entry). This device
  // transforms nothing: null.
  virtual uint8_t* protectForStorage(const uint8_t* data, size_t* n, int option);
  virtual uint8_t* unprotectFromStorage(const uint8_t* data, size_t* n, int option);

  // Certificates and data objects. Every operation needs the object tables
  // (else CKR_USER_NOT_LOGGED_IN). Lookups take the first match in table
  // order: certificates by CKA_ID (same length and bytes) or by the whole
  // label among X.509 certificates, by handle among all; data objects by
  // CKA_OBJECT_ID, whole label or handle. Values are new copies (delete[])
  // with their length in *length; nothing found gives null and leaves
  // lastError as it was.
  //
  // A certificate object (class, type, label, CKA_ID, token, CKA_SUBJECT,
  // private, modifiable, value) with the subject Name's DER the caller takes
  // from the decoded certificate; the tables are reloaded. A missing value or
  // subject: CKR_ATTRIBUTE_VALUE_INVALID without a token call. An X.509
  // certificate with that CKA_ID already: CKR_USER_NOT_LOGGED_IN. Label null:
  // "X.509 Certificate". The new handle, or 0.
  CK_OBJECT_HANDLE createCertificateObject(const uint8_t* id, unsigned idLength, const char* label,
                                           const uint8_t* der, size_t derLength,
                                           const uint8_t* subject, size_t subjectLength,
                                           bool token);
  virtual uint8_t* getCertificateValueById(const uint8_t* id, unsigned idLength, size_t* length);
  virtual uint8_t* getCertificateValueByLabel(const char* label, size_t* length);
  virtual uint8_t* getCertificateValueByHandle(CK_OBJECT_HANDLE handle, size_t* length);
  // A private data object on the token, label "Generic Data" by default;
  // the tables are not reloaded, so it shows after the next load. 255/0.
  virtual int createDataObject(const uint8_t* objectId, unsigned objectIdLength, const char* label,
                               const uint8_t* value, size_t valueLength);
  virtual int createDataObject(const uint8_t* objectId, unsigned objectIdLength,
                               const uint8_t* value, size_t valueLength);
  // A "Generic Data" object, on the token or in the session; CKA_OBJECT_ID
  // only on devices that read it (then a "Generic Data" object with that ID
  // already gives CKR_USER_NOT_LOGGED_IN). The tables are reloaded; the new
  // handle, or 0.
  CK_OBJECT_HANDLE createDataObjectHandle(const uint8_t* objectId, unsigned objectIdLength,
                                          const uint8_t* value, size_t valueLength, bool token);
  virtual uint8_t* getDataValueByObjectId(const uint8_t* objectId, unsigned objectIdLength,
                                          size_t* length);
  virtual uint8_t* getDataValueByLabel(const char* label, size_t* length);
  virtual uint8_t* getDataValueByHandle(CK_OBJECT_HANDLE handle, size_t* length);
  // Replace the value kept in the device's table only (the token object is
  // not written; the next load brings its value back). 255, 0 when none.
  virtual int setDataValueByObjectId(const uint8_t* objectId, unsigned objectIdLength,
                                     const uint8_t* value, size_t valueLength);
  virtual int setDataValueByHandle(CK_OBJECT_HANDLE handle, const uint8_t* value,
                                   size_t valueLength);
  // 255 when the object tables are loaded, else 0 with CKR_USER_NOT_LOGGED_IN.
  int requireObjectTables();

  // Object tables, lookups and removal.
  int loadObjectTables();
  const std::vector<KeyEntry>* privateKeyTable() const {
    return tablesPresent ? &privateKeys : nullptr;
  }
  const std::vector<KeyEntry>* publicKeyTable() const {
    return tablesPresent ? &publicKeys : nullptr;
  }
  const std::vector<KeyEntry>* secretKeyTable() const {
    return tablesPresent ? &secretKeys : nullptr;
  }
  const std::vector<CertificateEntry>* certificateTable() const {
    return tablesPresent ? &certificates : nullptr;
  }
  const std::vector<DataEntry>* dataTable() const { return tablesPresent ? &dataObjects : nullptr; }
  CK_OBJECT_HANDLE selectedPrivateKey() const { return privateKeyHandle; }
  CK_OBJECT_HANDLE selectedPublicKey() const { return publicKeyHandle; }
  CK_OBJECT_HANDLE selectedSecretKey() const { return secretKeyHandle; }

  virtual int selectPublicKeyByLabel(const char* label);
  virtual int selectPublicKeyById(const uint8_t* id, size_t n);
  virtual int selectPrivateKeyByHandle(CK_OBJECT_HANDLE handle);
  virtual int selectPrivateKeyByLabel(const char* label);
  virtual int selectPrivateKeyById(const uint8_t* id, size_t n);
  virtual int selectSecretKeyById(const uint8_t* id, size_t n);
  virtual int selectSecretKeyByLabel(const char* label);
  CK_OBJECT_HANDLE findObjectById(const uint8_t* id, size_t n, CK_OBJECT_CLASS objectClass);
  CK_OBJECT_HANDLE findPrivateKeyById(const uint8_t* id, size_t n);

  // Removals give 255 only when the key is gone from the token.
  virtual int removePublicKeyById(const uint8_t* id, size_t n);
  virtual int removePublicKeyByLabel(const char* label);
  virtual int removePrivateKeyById(const uint8_t* id, size_t n);
  virtual int removePrivateKeyByLabel(const char* label);
  virtual int removeSecretKeyById(const uint8_t* id, size_t n);
  virtual int removeSecretKeyByLabel(const char* label);
  CK_RV destroyObject(CK_OBJECT_HANDLE handle);

  // The PKCS#11 calls on the device's session, each answer kept as the last
  // error; C_CreateObject and C_CopyObject (like destroyObject) reload the
  // object tables afterwards.
#define P11_SESSION(name, params, args) CK_RV name params;
#define P11_SESSION_RELOAD(name, params, args) CK_RV name params;
#include "CryptoDevicePassThroughs.def"
#undef P11_SESSION
#undef P11_SESSION_RELOAD
  void destroyAllKeysAndCertificates();

  // Console routines: list the tables on standard output; the removals ask
  // on standard input which entry to destroy (0 or end of input stops).
  void printObjects();
  void removePrivateKeysInteractively();
  void removePublicKeysInteractively();
  void removeSecretKeysInteractively();
  void removeCertificatesInteractively();
  void removeDataObjectsInteractively();

  // The device's key-generation mechanism; the secret-key lookups take their
  // key type from it.
  void setKeyGenMechanism(CK_MECHANISM_TYPE type) { keyGenMechanism.mechanism = type; }

 protected:
  // RSA values of a public key in minimal big-endian bytes.
  struct RsaValues {
    std::vector<CK_BYTE> modulus, exponent;
  };
  enum class SessionKeyUse { Verify, Encrypt, Wrap };

  CK_RV record(CK_RV rv) { return lastError = rv; }
  static CK_BBOOL flag(bool on) { return on ? CK_TRUE : CK_FALSE; }
  // Whether a table's bytes are the caller's n bytes (none when bytes is
  // null and n is not 0).
  static bool sameBytes(const std::string& have, const uint8_t* bytes, size_t n);
  bool rsaValuesOf(const SubjectPublicKeyInfo& key, RsaValues& out);
  CK_OBJECT_HANDLE createSessionKey(RsaValues& values, SessionKeyUse use);
  void destroySessionKey(CK_OBJECT_HANDLE handle);  // lastError stays
  // The session object checking signatures with key (values: its RSA
  // values): the one a KeyReuse scope keeps for the same encoding, else a
  // new one (*owned: the caller destroys it). 0 when it cannot be made.
  CK_OBJECT_HANDLE verificationKey(const SubjectPublicKeyInfo& key, RsaValues& values, bool* owned);
  void dropReusedKeys();  // lastError stays
  uint32_t modulusLengthOf(CK_OBJECT_HANDLE key);
  std::vector<uint8_t> signatureBytes(const BitString& signature, uint32_t modulusLength) const;
  static std::vector<CK_BYTE> encodeDigestInfo(const DigestInfo& digest);
  bool rsaMechanism(const CK_MECHANISM& mechanism);  // CKR_MECHANISM_INVALID when not
  // The two-call output convention: the length (null buffer), then the
  // bytes. A length over max, or an answer longer than announced, gives
  // CKR_DEVICE_ERROR. Each answer is recorded.
  bool outputOf(const std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>& call, CK_ULONG max,
                std::vector<CK_BYTE>& out);
  SubjectPublicKeyInfo* publicKeyOf(CK_OBJECT_HANDLE handle);
  uint8_t* cipherOperation(CK_MECHANISM* mechanism, const uint8_t* data, size_t n,
                           size_t* outLength, CK_OBJECT_HANDLE key, bool decrypt, CK_ULONG max);
  uint8_t* secretOperation(const uint8_t* data, size_t n, size_t* outLength, CK_OBJECT_HANDLE key,
                           bool decrypt);
  bool secretKeyTypeOr(CK_RV code, CK_KEY_TYPE& type);
  const KeyEntry* secretKeyWithId(CK_KEY_TYPE type, const uint8_t* id, size_t n);
  uint8_t* wrapWith(CK_OBJECT_HANDLE wrappingKey, const uint8_t* id, unsigned idLength,
                    size_t* outLength);
  uint8_t* rsaOperation(const CK_MECHANISM& mechanism, const uint8_t* data, size_t* length,
                        CK_OBJECT_HANDLE key, bool decrypt);
  uint8_t* encryptWith(const CK_MECHANISM& mechanism, const uint8_t* data, size_t* length,
                       CK_OBJECT_HANDLE key);
  uint8_t* decryptWith(const CK_MECHANISM& mechanism, const uint8_t* data, size_t* length,
                       CK_OBJECT_HANDLE key);
  uint8_t* encryptWithInfo(const CK_MECHANISM& mechanism, const uint8_t* data, size_t* length,
                           const SubjectPublicKeyInfo& key);
  DigestInfo* digestResult(const CK_BYTE* bytes, CK_ULONG length);
  BitString* signWith(CK_MECHANISM* mechanism, const uint8_t* data, size_t n);
  BitString* signDigestInfo(const DigestInfo& digest);
  BitString* signatureOf(const std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>& call);
  bool separateDigestFor(CK_MECHANISM_TYPE signature) const;
  bool slotIndexValid(int slotIndex);
  void closeOpenSession();
  CK_RV readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& value);
  bool readUlong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG& value);
  int loadKeys(CK_OBJECT_CLASS cls, std::vector<KeyEntry>& table);
  int loadCertificates();
  int loadDataObjects();
  bool secretKeyType(CK_KEY_TYPE& type);
  const KeyEntry* findKey(const std::vector<KeyEntry>& table, CK_KEY_TYPE type, const char* label,
                          const uint8_t* id, size_t idLength, bool byLabel);
  int removeKey(const KeyEntry* entry);
  int removePrivateKey(const KeyEntry* entry);
  void removeInteractively(int which);
  enum { kById, kByLabel, kByHandle };
  class PasswordScope;
  bool passwordCallReady(const uint8_t* data, size_t n, const uint8_t* password,
                         size_t passwordLength);
  CK_OBJECT_HANDLE generateMacKey();
  CK_OBJECT_HANDLE generatePbeKey(CK_MECHANISM_TYPE keyGen, CK_KEY_TYPE type, bool full);
  CK_MECHANISM pbeCipher(const pbe::Row& row, CK_MECHANISM_TYPE cipher, const CK_BYTE* iv);
  void clearPbeCipher();
  uint8_t* pbeOperation(const uint8_t* data, size_t* length, const uint8_t* password,
                        size_t passwordLength, bool decrypt);
  const pbe::Row* pkcs12Prepare(const AlgorithmIdentifier& algorithm, const uint8_t* data, size_t n,
                                const uint8_t* password, size_t passwordLength);
  uint8_t* pkcs12Operation(const AlgorithmIdentifier& algorithm, const uint8_t* password,
                           size_t passwordLength, const uint8_t* data, size_t* length,
                           bool decrypt);
  const KeyEntry* rsaPrivateKeyWithId(const uint8_t* id, size_t n);
  const CertificateEntry* certificateWith(const uint8_t* id, size_t idLength, const char* label,
                                          CK_OBJECT_HANDLE handle, int by);
  DataEntry* dataWith(const uint8_t* objectId, size_t objectIdLength, const char* label,
                      CK_OBJECT_HANDLE handle, int by);

  CK_OBJECT_HANDLE privateKeyHandle = 0;
  CK_OBJECT_HANDLE publicKeyHandle = 0;
  CK_OBJECT_HANDLE secretKeyHandle = 0;
  // The verification keys a KeyReuse scope keeps, by encoding.
  int keyReuseScopes = 0;
  std::map<std::string, CK_OBJECT_HANDLE> reusedKeys;
  CK_INFO moduleInfo{};
  uint8_t kind = 0;
  uint8_t deviceOption = 0;
  uint8_t deviceMode = 1;
  uint8_t deviceModeFlag = 0;
  uint8_t threeKeyDes = 255;
  uint8_t separateDigest = 0;
  uint8_t noPin = 0;
  uint8_t readDataObjectIds = 255;
  uint8_t objectCacheEnabled = 255;
  bool tablesPresent = false;
  std::vector<KeyEntry> privateKeys, publicKeys, secretKeys;
  std::vector<CertificateEntry> certificates;
  std::vector<DataEntry> dataObjects;
  PKCS11Module* module = nullptr;  // borrowed
  CK_SESSION_HANDLE session = 0;
  CK_FLAGS sessionFlags = CKF_SERIAL_SESSION;
  std::vector<CK_SLOT_ID> slots;
  CK_RV lastError = CKR_OK;
  CK_MECHANISM digestMechanism{};
  CK_MECHANISM keyMechanism{};
  CK_MECHANISM signatureMechanism{};
  bool signStreamFailed = false;
  CK_MECHANISM keyGenMechanism{};
  std::vector<CK_BYTE> cipherIv;  // cipherMechanism's parameter
  CK_MECHANISM cipherMechanism{};
  // Password-based parameters: the salt is the device's copy, the password
  // and IV pointers are set for one call only.
  CkPbeParams pbeParams{};
  std::vector<CK_BYTE> pbeSalt;
  std::vector<CK_BYTE> pbeIv;  // IV of the running password-based cipher
  CkRc2CbcParams rc2Params{};
};
