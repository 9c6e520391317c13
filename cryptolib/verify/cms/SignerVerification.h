// The signer walk: the verdict on one signer of a PKCS#7 or CMS signed
// data, written as its "signer" (or "countersigner") element under the
// current element. It finds the signer's certificate in the engine's
// table, renders it, checks the signed attributes, the SHA-1 and envelope
// rules, the certificate's state and CA path, the message digest and the
// signature, the state at the reference time, and walks the
// countersignatures.
//
// Results: 255 when the signature and all its countersignatures verified
// and every element written is "OK"; 0 otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

class DigestInfo;
class PKCS7SignerInfo;
class SignerInfo;

namespace verify {

struct CertificateEntry;
class VerificationEngine;

// Bounds: countersigners nest at most eight deep, a signer carries at most
// 64 countersignatures, 8 signature time-stamps and 64 signed attributes;
// beyond them a "countersigner", a "signatureTimeStamp" or the signer ends
// in "KO".

// The bytes a countersigner signed: its parent's signature value.
struct Countersigned {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

// A signer of a PKCS#7 (version 1) layer, looked up in the engine's
// certificate table. countersigned is null for a signer. cadesFlag: the
// signer may be reported CAdES-compliant; envelopeRule: the envelope rule
// applies when it is not. contentType: the dotted content type of the
// layer (null: data), which a signer's contentType attribute must name.
uint8_t verifySigner(VerificationEngine& engine, const PKCS7SignerInfo& signer,
                     const Countersigned* countersigned, bool cadesFlag, bool envelopeRule,
                     const char* contentType = nullptr);

// A signer of a CMS (version 3 or 4) layer, looked up in the engine's CMS
// certificate table by issuer and serial or by key identifier.
uint8_t verifyCmsSigner(VerificationEngine& engine, const SignerInfo& signer,
                        const Countersigned* countersigned, const char* contentType = nullptr);

// The signature of a CMS signer over the digest it signed, with the
// certificate's key: 255 verified, else 0 (nothing written).
uint8_t verifyCmsSignatureValue(VerificationEngine& engine, const SignerInfo& signer,
                                const DigestInfo& digest, const CertificateEntry& entry);

// The countersigners of a CMS signer, each a "countersigner" element under
// the current element: 255 when all verified (also when there are none).
uint8_t verifyCmsCounterSignatures(VerificationEngine& engine, const SignerInfo& signer);

// What a signer claims of the time it signed, as the walk reads it: the
// latest of its signingTime attributes, and with countersigners also theirs,
// as deep as the walk goes. A stamp dates the signer only when it was made
// no earlier than that claim, give or take the clocks' tolerance
// (stampDatesSigner). None when nothing is claimed; a signingTime that does
// not decode claims nothing here (the walk refuses that signer itself).

// One signer of a signed file (its DER bytes, DER or BER), by its place in
// the signerInfos of the outermost layer.
std::optional<time_t> claimedSigningTime(const uint8_t* envelope, uint32_t n, size_t signer);
// Every signer of the outermost layer, countersigners included: what a
// stamp over the whole file (an m7m's) must date. Base64 text (first byte
// 'M') is decoded first, as the m7m's envelope is read.
std::optional<time_t> latestClaimedSigningTime(const uint8_t* envelope, uint32_t n);

}  // namespace verify
