// The worker of a CMS file (signed data of version 3 or 4, nested
// envelopes of either kind): a "signedData" element ("filename",
// "filetype" "CMS file") holding the layers and their signers.
//
// Results: 255 when the worker ran to its end (the verdict is in the
// document), 0 when the input was refused.
#pragma once

#include <cstdint>
#include <string>

namespace verify {

class VerificationEngine;

// detachedPath and extractName may be empty.
uint8_t verifyCmsFile(VerificationEngine& engine, const std::string& path, const std::string& detachedPath,
                      const std::string& extractName);

}  // namespace verify
