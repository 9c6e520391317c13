// The CMS file worker: the PKCS#7 frame with CMS layers let through.
#include "CmsEnvelope.h"

#include <memory>

#include "ContentDigests.h"
#include "ContentInfo.h"
#include "EnvelopeCertificates.h"
#include "SignerInfo.h"
#include "SignerVerification.h"
#include "VerificationEngine.h"

namespace verify {

namespace {

// Verifies envelopes whose layers may be PKCS#7 or CMS. The public entry points build a frame here
// and give it the input, and the frame is handed a callback that sends a CMS layer to
// verifyCmsSignedData. That function fills the engine's content digests and certificate table,
// checks the signers against them and empties both. Results are 255 for success and 0 for failure,
// and an empty walk means the built-in signer check.
Pkcs7Frame cmsFrame(VerificationEngine& engine, SignerWalk pkcs7Walk, CmsSignerWalk cmsWalk) {
  Pkcs7Frame frame = pkcs7Walk ? Pkcs7Frame(&engine, std::move(pkcs7Walk)) : Pkcs7Frame(&engine);
  // The callback owns the walk but holds the engine by reference, so the engine must outlive the
  // frame.
  frame.acceptCmsLayers([&engine, walk = std::move(cmsWalk)](const uint8_t* contentInfo, uint32_t n,
                                                              const CMSSignedData& layer, const OctetRuns& content) {
    return verifyCmsSignedData(engine, contentInfo, n, layer, content, walk);
  });
  return frame;
}

}  // namespace

uint8_t verifyCmsSignedData(VerificationEngine& engine, const uint8_t* contentInfo, uint32_t n,
                            const CMSSignedData& layer, const OctetRuns& content, const CmsSignerWalk& walk) {
  // The digests come first because the signer checks depend on them; without them no certificate
  // is loaded and no signer is run.
  if (!digestLayerContent(engine, layer, content)) return 0;
  uint8_t result = 255;
  if (!loadEnvelopeCertificates(contentInfo, n, &engine.cmsCertificates())) {
    result = failEnvelopeCertificates(engine, engine.cmsCertificates());
  } else if (const SignerInfos* signers = layer.getSignerInfosRef()) {
    // The content type the signers' contentType attributes must name.
    const EncapsulatedContentInfo* encapsulated = layer.getEncapContentInfoRef();
    // The text is owned here and outlives the loop; a layer without it passes an empty string to
    // the signer check.
    std::unique_ptr<char[]> type(encapsulated ? encapsulated->getContentType() : nullptr);
    for (int32_t i = 0; i < signers->getCount(); ++i) {
      const SignerInfo* signer = signers->getRef(i);
      const uint8_t r = walk ? walk(layer, *signer) : verifyCmsSigner(engine, *signer, nullptr, type ? type.get() : "");
      // A failure is remembered without leaving the loop, so later signers are still checked: 255,
      // 0, 255 gives 0.
      if (r != 255) result = 0;
    }
  }
  // Both belong to the engine and would otherwise carry over into the next layer checked with it.
  engine.contentDigests().clear();
  engine.cmsCertificates().clear();
  return result;
}

uint8_t verifyEnvelopeChain(VerificationEngine& engine, const uint8_t* envelope, uint32_t n,
                            const uint8_t* detached, size_t detachedLength, const std::string& extractName,
                            const std::string& inputPath) {
  // Two empty walks select the built-in checks for both kinds of layer.
  return cmsFrame(engine, {}, {}).verifyEnvelope(envelope, n, detached, detachedLength, extractName, inputPath);
}

uint8_t verifyCmsFile(VerificationEngine& engine, const std::string& path, const std::string& detachedPath,
                      const std::string& extractName) {
  return verifyCmsFile(engine, path, detachedPath, extractName, {}, {});
}

uint8_t verifyCmsFile(VerificationEngine& engine, const OpenedInput& file, const OpenedInput& detached,
                      const std::string& extractName) {
  return cmsFrame(engine, {}, {}).verifyFile(file, detached, extractName);
}

uint8_t verifyCmsFile(VerificationEngine& engine, const std::string& path, const std::string& detachedPath,
                      const std::string& extractName, SignerWalk pkcs7Walk, CmsSignerWalk cmsWalk) {
  // The walks are moved into a temporary frame, which lives until verifyFile returns.
  return cmsFrame(engine, std::move(pkcs7Walk), std::move(cmsWalk)).verifyFile(path, detachedPath, extractName);
}

}  // namespace verify
