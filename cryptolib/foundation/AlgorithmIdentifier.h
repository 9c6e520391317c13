// X.509 AlgorithmIdentifier: an OID, an optional typed parameter object and
// a flag that says whether the parameters field is encoded at all.
#pragma once

#include <cstdint>

class Buffer;
class ObjectIdentifier;
class AlgorithmParameter;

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
    bool decode(Buffer* b);
    bool decodeTagged(uint8_t tag, Buffer* b);

private:
    uint32_t contentSize(Buffer* b) const;
    void encodeContent(Buffer* b) const;

    ObjectIdentifier* algorithm_ = nullptr;
    AlgorithmParameter* parameters_ = nullptr;
    uint8_t parametersFlag_ = 255;
};
