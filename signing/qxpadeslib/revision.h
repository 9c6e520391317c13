// The signature revision: one incremental update appended to a copy of a
// PDF, with a signature field that is also its widget, the appearance, and a
// signature dictionary (ETSI.CAdES.detached) whose /Contents is a placeholder
// of 5,000 zero bytes. The bytes of the input are never changed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qx {

struct RevisionRequest {
  std::string input, revised;
  std::string signer, contact, reason, location;  // texts as the PDF takes them
  std::string image;                              // JPEG path, or empty
  int64_t page = 0;
  bool visible = true, showDate = true;
  double x = -1, y = -1;
  std::time_t now = 0;  // the signing time
};

// The /ByteRange and where /Contents starts.
struct RevisionResult {
  int64_t range[4] = {0, 0, 0, 0};  // start 1, length 1, start 2, length 2
  int64_t contentsOffset = 0;       // offset of the "<" that opens /Contents
  int64_t fileSize = 0;             // size of the revised file
};

// Placeholder /Contents: 5,000 bytes written as 10,000 upper-case digits.
inline constexpr int64_t kContentsBytes = 5000;
inline constexpr const char* kContentsMark = "FFAB1A1E4512133551D0E04160414999";

// Writes the revised file (atomically: nothing is left on failure). Returns 0
// or a negative error number (qx_pades.h): -1 damaged or repaired input (and
// a page tree that is not a tree), -2, -3, -9 no such page, -10 encrypted.
int createRevision(const RevisionRequest& req, RevisionResult& result);

class PdfDoc;
// The revision of an open document whose file is `inputSize` bytes long:
// `tail` gets the bytes to append (the byte range already in place). Same
// results as createRevision; nothing is written.
int buildRevision(const PdfDoc& pdf, const RevisionRequest& req, int64_t inputSize,
                  std::string& tail, RevisionResult& result);

// Number of signature fields (-1 when the file does not open or its form is
// broken); `indices` receives their places in /Fields.
int64_t signatureFieldIndices(const std::string& path, std::vector<int64_t>* indices);

}  // namespace qx
