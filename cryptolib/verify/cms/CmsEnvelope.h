// The worker of a CMS file (signed data of version 3 or 4, nested
// envelopes of either kind): a "signedData" element ("filename",
// "filetype" "CMS file") holding the layers and their signers.
//
// It is the PKCS#7 file frame (Pkcs7Frame.h: file read as DER or PEM,
// detached document, nesting modes, extraction, limits, the refusal of a
// file without signers or with bytes after its envelope) with layers of
// version 3 or 4 let through: each such layer has its content digests,
// its certificates in the engine's CMS table as received, and one CMS
// signer walk per signer; version-1 layers are the frame's own.
//
// Results: 255 when the worker ran to its end (the verdict is in the
// document), 0 when the input was refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Pkcs7Frame.h"

class CMSSignedData;
class SignerInfo;

namespace verify {

class VerificationEngine;

// Verifies one signer of a CMS layer and writes its "signer" element under
// the current element: 255 valid, 0 not. Content digests and the layer's
// certificates are in the engine's tables while it runs.
using CmsSignerWalk = std::function<uint8_t(const CMSSignedData& layer, const SignerInfo& signer)>;

// The signers of one CMS layer (contentInfo: its bytes as received) over
// the content they signed: the digests, the CMS certificate table, walk
// (verifyCmsSigner without one) per signer; both tables are emptied
// afterwards. 255 when every signer is valid.
uint8_t verifyCmsSignedData(VerificationEngine& engine, const uint8_t* contentInfo, uint32_t n,
                            const CMSSignedData& layer, const OctetRuns& content,
                            const CmsSignerWalk& walk = {});

// The layers of an envelope of either kind under the current element (as
// Pkcs7Frame::verifyEnvelope, CMS layers let through); for containers
// whose content is a CMS envelope. detached is null without a detached
// document.
uint8_t verifyEnvelopeChain(VerificationEngine& engine, const uint8_t* envelope, uint32_t n,
                            const uint8_t* detached, size_t detachedLength, const std::string& extractName,
                            const std::string& inputPath);

// detachedPath and extractName may be empty. The engine's result document
// must be set.
uint8_t verifyCmsFile(VerificationEngine& engine, const std::string& path, const std::string& detachedPath,
                      const std::string& extractName);

// The same over files opened once (detached not given: none).
uint8_t verifyCmsFile(VerificationEngine& engine, const OpenedInput& file, const OpenedInput& detached,
                      const std::string& extractName);

// The same with other signer walks (empty: the engine's own), for tests.
uint8_t verifyCmsFile(VerificationEngine& engine, const std::string& path, const std::string& detachedPath,
                      const std::string& extractName, SignerWalk pkcs7Walk, CmsSignerWalk cmsWalk);

}  // namespace verify
