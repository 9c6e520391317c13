// The worker of an XML file signed with XML signatures (enveloped,
// enveloping, detached or internally detached, with the XAdES properties
// SigningTime, SigningCertificate, SignatureTimeStamp and
// CounterSignature): every ds:Signature of the file, each written as one
// "signer" element (each counter-signature a "countersigner" inside it).
//
// A signer is "OK" only when its References digest as they claim, what
// they cover is what the file shows (no unsigned text, attribute, element
// or processing instruction outside the signatures; inside a signature
// only what its References cover is its document: other Objects, the
// KeyInfo and unsigned properties are never the document), its signature value verifies with the certificate in its KeyInfo,
// and that certificate stood at the reference time (the verified
// signature time-stamp, else the verification date, else now). Only
// elements of the XML-Signature and XAdES namespaces in their schema
// places are read; a Reference names a node of the file ("", "#Id",
// "#xpointer(...)") or a regular file inside the input's folder (a
// relative reference or "file:"); any other URI is refused and never
// fetched or opened.
//
// Results: 255 when the file held a signature (the verdicts are in the
// document; *allVerified 255 only when every one is "OK"), 0 when it could
// not be read or held none ("errorMessage" and "status" under the current
// element).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OpenedInput.h"

class CryptoDevice;

namespace verify {

class VerificationEngine;

// A "signedData" element ("filename", "filetype" "XML file") under the
// current element.
uint8_t verifyXmlFile(VerificationEngine& engine, const std::string& path, uint8_t* allVerified = nullptr);
// The same, then each document the signatures sign (what their References
// cover: canonical XML of a node set, the octets a Base64 transform
// decoded) written to "<extractName>.<kind>" ("<extractName>-2.<kind>" and
// on for further ones), the kind judged from its octets ("pdf", "png",
// "jpg", "gif", "tif", "xml", "txt" or "bin"); the first file named by the
// "content" attribute of "signedData", each by a "documentPart" element in
// it. Only signatures whose References hold and cover the file give one.
uint8_t verifyXmlFile(VerificationEngine& engine, const std::string& path, const std::string& extractName,
                      uint8_t* allVerified = nullptr);
// The same over a file opened once: it is read through that descriptor.
uint8_t verifyXmlFile(VerificationEngine& engine, const OpenedInput& file, const std::string& extractName,
                      uint8_t* allVerified = nullptr);

// The signatures of XML text straight under the current element; no file
// may be referenced.
// documents: set to what the signatures whose References hold cover, as
// verifyXmlFile writes them.
uint8_t verifyXmlBuffer(VerificationEngine& engine, const uint8_t* bytes, uint32_t n,
                        uint8_t* allVerified = nullptr, std::vector<std::string>* documents = nullptr);

// The kind of a signed document judged from its octets, as the extension
// its file gets ("pdf", "png", "jpg", "gif", "tif", "xml", "txt", "bin"):
// what it is, never what a MimeType around it says.
const char* signedDocumentKind(const std::string& document);

// Whether every signature of the XML file verifies ("OK") with the given
// certificate (DER) as its signer; that certificate is the only one
// trusted, nothing else is checked of its state. For a trusted list, whose
// signer the user names; it is read through the descriptor its importer
// reads it through next.
bool xmlSignedOnlyBy(CryptoDevice* device, const OpenedInput& file, const uint8_t* der, uint32_t n);

}  // namespace verify
