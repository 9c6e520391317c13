// A PDF opened read-only through MuPDF, and the reads the signature layer
// makes of it. MuPDF reports failures with setjmp/longjmp: every call into it
// goes through `guard`, whose body must hold no object with a destructor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "placement.h"

namespace qx {

// Results shared by the whole interface (qx_pades.h gives their texts).
inline constexpr int kOk = 0;
inline constexpr int kDamaged = -1;
inline constexpr int kNoMemory = -2;
inline constexpr int kFileError = -3;
inline constexpr int kRepository = -4;
inline constexpr int kByteRangeOffset = -5;
inline constexpr int kContentsOffset = -6;
inline constexpr int kBadInput = -7;
inline constexpr int kNoSignatureField = -8;
inline constexpr int kNoSuchPage = -9;
inline constexpr int kPasswordProtected = -10;

// Runs f() under MuPDF's error handling: false when MuPDF raised an error.
template <typename F>
bool guard(fz_context* ctx, F&& f) {
  bool ok = true;
  fz_try(ctx) { f(); }
  fz_catch(ctx) { ok = false; }
  return ok;
}

// A page found by the page-tree walk, with what it inherits.
struct PageInfo {
  pdf_obj* page = nullptr;           // the page dictionary (borrowed)
  int num = 0, gen = 0;              // its object number and generation
  int rotate = 0;                    // /Rotate, inherited, as 0, 90, 180 or 270
  double width = 240, height = 180;  // elements 2 and 3 of the page box
  bool hasBox = false;               // false: no box on the page or above it
  // The visible page: the CropBox within the MediaBox (each the page's or
  // inherited), corners in order; [0 0 240 180] without either.
  PageArea area{0, 0, 240, 180, 0};
};

class PdfDoc {
 public:
  PdfDoc();
  ~PdfDoc();
  PdfDoc(const PdfDoc&) = delete;
  PdfDoc& operator=(const PdfDoc&) = delete;

  // Opens the file. kOk; kDamaged when it does not open or MuPDF had to
  // repair it; kPasswordProtected when its trailer has /Encrypt (the revision
  // would be written without encryption) or it needs a password; kNoMemory.
  int open(const std::string& path);
  // The same over bytes in memory (kept by the caller while the document is
  // open).
  int openMemory(const unsigned char* data, size_t size);

  fz_context* ctx() const { return ctx_; }
  pdf_document* doc() const { return doc_; }
  // True when MuPDF repaired the file, at opening or since (objects are loaded
  // lazily): a revision over such a file would point at a broken table.
  bool repaired() const;

  pdf_obj* trailer() const;
  pdf_obj* root() const;  // /Root, resolved, or null
  // Offset of the last cross-reference section.
  int64_t startxref() const;
  // Highest object number in use + 1 (the larger of /Size and the table).
  int64_t size() const;
  bool lastSectionIsStream() const;
  // The file's last byte, or -1 when it does not read.
  int lastByte() const;

  // Looks up a key (resolved; null when missing).
  pdf_obj* get(pdf_obj* dict, const char* key) const;
  // The value as written (a reference stays a reference; null when missing).
  pdf_obj* raw(pdf_obj* dict, const char* key) const;
  // Object number of a reference, 0 for anything else.
  int refNum(pdf_obj* obj) const;
  int refGen(pdf_obj* obj) const;
  bool isName(pdf_obj* obj, const char* name) const;

  // The object in compact syntax; false when MuPDF fails.
  bool print(pdf_obj* obj, std::string& out) const;
  // The raw (undecoded) data of a stream object.
  bool rawStream(int num, std::string& out) const;

  // The page at `index` in document order: one walk of the page tree with a
  // visited set and a depth bound. kOk, kNoSuchPage, or kDamaged for a tree
  // that is not a tree (loops, shared nodes, non-page objects, no /Pages).
  int findPage(int64_t index, PageInfo& out) const;
  // The /Rect of each annotation of the page that has one, corners in
  // order (at most kMaxPageAnnots of them).
  std::vector<Rect> annotationRects(const PageInfo& page) const;
  static constexpr int kMaxPageAnnots = 100000;
  // Number of pages by the same walk (-1 for a broken tree).
  int64_t countPages() const;

  // Indices in /AcroForm /Fields of the signature fields (/FT beginning with
  // "Sig"), counted only when /SigFlags has bit 1 set. False on a broken form.
  bool signatureFields(std::vector<int64_t>& indices) const;
  // The field at that index of /Fields (null when there is none).
  pdf_obj* field(int64_t index) const;

 private:
  int finishOpen();
  int walk(int64_t index, PageInfo* out, int64_t* count) const;

  fz_context* ctx_ = nullptr;
  pdf_document* doc_ = nullptr;
  fz_stream* stream_ = nullptr;
};

}  // namespace qx
