// X.509 AlgorithmIdentifier: an OID, an optional typed parameter object and
// a flag that says whether the parameters field is encoded at all.
#pragma once

#include <cstdint>

class Buffer;
class ObjectIdentifier;
class AlgorithmParameter;

// Why the last decode of an AlgorithmIdentifier failed; kNone after a
// success and before any decode.
enum class AlgorithmIdentifierError : uint8_t {
  kNone = 0,
  kMalformed,              // not the expected SEQUENCE, or bytes left inside it
  kBadAlgorithmOid,        // the algorithm OID does not decode
  kUnsupportedParameters,  // parameters other than NULL for an algorithm without a parameter class
  kBadParameters,          // the parameters do not decode as the algorithm's parameter class
  kTooDeep,                // identifiers nested in parameters beyond the bound
};

class AlgorithmIdentifier {
 public:
  AlgorithmIdentifier();
  explicit AlgorithmIdentifier(const char* text);
  AlgorithmIdentifier(const char* text, uint8_t flag);
  explicit AlgorithmIdentifier(const ObjectIdentifier* oid);
  AlgorithmIdentifier(const ObjectIdentifier* oid, uint8_t flag);
  ~AlgorithmIdentifier();
  AlgorithmIdentifier(const AlgorithmIdentifier&) = delete;
  AlgorithmIdentifier& operator=(const AlgorithmIdentifier&) = delete;

  AlgorithmIdentifier* clone() const;

  void setAlgorithm(const char* text);
  void setAlgorithmWithFlag(const char* text, uint8_t flag);
  void setAlgorithmOid(const ObjectIdentifier* oid);
  void setAlgorithmOidWithFlag(const ObjectIdentifier* oid, uint8_t flag);
  char* getAlgorithm() const;
  ObjectIdentifier* getAlgorithmOid() const;
  const ObjectIdentifier* getAlgorithmOidRef() const { return algorithm_; }
  void setParameters(const AlgorithmParameter* param);
  AlgorithmParameter* getParameters() const;
  const AlgorithmParameter* getParametersRef() const { return parameters_; }
  void setParametersFlag(uint8_t flag) { parametersFlag_ = flag; }
  uint8_t getParametersFlag() const { return parametersFlag_; }
  uint8_t isAlgorithm(const char* text) const;
  uint8_t isAlgorithmOid(const ObjectIdentifier* oid) const;
  uint8_t isAlgorithmOid(const ObjectIdentifier* const* oid) const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  void encodeTagged(uint8_t tag, Buffer* b) const;
  // False on a malformed element, an OID that does not decode, parameters
  // that do not decode, and parameters other than NULL for an algorithm
  // without a parameter class (an EC key's curve, for one): such an
  // identifier is refused, not kept half understood. getDecodeError()
  // tells which; getAlgorithm() names the OID once it decoded.
  bool decode(Buffer* b);
  bool decodeTagged(uint8_t tag, Buffer* b);
  // decode, except that parameters of an algorithm without a parameter
  // class are kept unread (an UnreadParameter) when they are one whole
  // element ending the identifier: a signer's RSA-PSS parameters, say,
  // which its reader must see in order to refuse them by name.
  bool decodeKeepingParameters(Buffer* b);
  // Whether the parameters were kept unread by decodeKeepingParameters.
  bool hasUnreadParameters() const;
  AlgorithmIdentifierError getDecodeError() const { return decodeError_; }
  // English text of an error, for logs and reports.
  static const char* decodeErrorText(AlgorithmIdentifierError e);

 private:
  uint32_t contentSize(Buffer* b) const;
  bool decodeWith(uint8_t tag, Buffer* b, bool keepUnread);
  void encodeContent(Buffer* b) const;

  ObjectIdentifier* algorithm_ = nullptr;
  AlgorithmParameter* parameters_ = nullptr;
  uint8_t parametersFlag_ = 255;
  AlgorithmIdentifierError decodeError_ = AlgorithmIdentifierError::kNone;
};
