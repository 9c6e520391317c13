// PDF-signature interface: a PDF is signed in three stages through one
// context.
//   1. qx_pades_prepare appends a signature revision to a copy of the PDF
//      (the revised file) and copies the bytes its /ByteRange covers into
//      the to-sign file.
//   2. The caller signs the to-sign file with a detached CMS signature into
//      the signature (p7s) file.
//   3. qx_pades_finish writes the signed file: the revised file with the
//      signature in /Contents, as upper-case hexadecimal.
// Every operation returns 0 (or 1 where said) or a negative number whose text
// qx_pades_get_error_message gives:
//   -1 damaged PDF (also one MuPDF had to repair, or a page tree with loops)
//   -2 out of memory         -3 a file cannot be opened or written
//   -4 (not used)            -5 byte range outside the file
//   -6 no placeholder where the prepared revision put it
//   -7 bad input (missing names, a signature over 5,000 bytes, a signed file
//      that is the input)
//   -8 no signature field at that index      -9 no such page
//   -10 the PDF is encrypted (an owner password alone counts too)
// Paths are UTF-8 and taken as they are; the texts (signer, reason, location,
// contact) are stored in NFC as ISO-8859-1, '?' for what it cannot hold.
// Files are written whole or not at all: a failure leaves no partial file.
#pragma once

#include <cstdint>

struct qx_pades_context;

int qx_pades_get_major_version();
int qx_pades_get_minor_version();
int qx_pades_get_patch_version();
void qx_pades_get_build_date(char* buffer, int size);
// Copies the text of `number`, NUL-terminated, into at most `size` bytes.
void qx_pades_get_error_message(int number, char* buffer, int size);

qx_pades_context* qx_pades_new_context();
void qx_pades_free_context(qx_pades_context* ctx);

// Sets the input and derives the other names from it (".revised",
// ".tosign", ".tosign.p7s", ".signed.pdf"); clears signer, reason, location
// and contact.
int qx_pades_set_input_file(qx_pades_context* ctx, const char* path);
int qx_pades_set_revised_file(qx_pades_context* ctx, const char* path);
int qx_pades_set_tosign_file(qx_pades_context* ctx, const char* path);
int qx_pades_set_p7s_file(qx_pades_context* ctx, const char* path);
int qx_pades_set_signed_file(qx_pades_context* ctx, const char* path);
int qx_pades_set_signer_name(qx_pades_context* ctx, const char* text);
int qx_pades_set_contact_info(qx_pades_context* ctx, const char* text);
int qx_pades_set_reason(qx_pades_context* ctx, const char* text);
int qx_pades_set_location(qx_pades_context* ctx, const char* text);
int qx_pades_set_image(qx_pades_context* ctx, const char* path);
int qx_pades_set_page(qx_pades_context* ctx, int32_t page);
int qx_pades_set_visible(qx_pades_context* ctx, int32_t visible);
int qx_pades_set_show_date(qx_pades_context* ctx, int32_t show);
// With clean on (the default) a PDF without signatures is first rewritten as
// one revision, in a private work folder removed before prepare returns.
int qx_pades_set_clean(qx_pades_context* ctx, int32_t clean);
int qx_pades_set_position(qx_pades_context* ctx, double x, double y);

// Stage 1. Writes the revised and the to-sign files.
int qx_pades_prepare(qx_pades_context* ctx);
// Stage 3. Writes the signed file; the signature file must hold 1 to 5,000
// bytes and the revised file the placeholder where stage 1 put it. On -3
// errno tells why the signed file could not be written.
int qx_pades_finish(qx_pades_context* ctx);

// Copy the name, NUL-terminated, into at most `size` bytes; -7 when it does
// not fit (nothing copied).
int qx_pades_get_tosign_file(qx_pades_context* ctx, char* buffer, int size);
int qx_pades_get_p7s_file(qx_pades_context* ctx, char* buffer, int size);
// The file the last qx_pades_prepare could not write ("" when none), valid
// until the next call on the context; errno told why right after it.
const char* qx_pades_failed_file(const qx_pades_context* ctx);

// 1 when the PDF is not encrypted (or cannot be opened), else 0.
int qx_pades_is_unprotected(const char* path);
// 1 unless a certification signature allows no change (DocMDP /P 1, as
// the verifier reads it), then 0. FieldMDP locks name existing fields: a
// new signature field is never one of them.
int qx_pades_is_unlocked(const char* path);

// Pages of the context's input, counted by walking the page tree.
int qx_pades_get_num_pages(qx_pades_context* ctx, int64_t* count);
// Elements 2 and 3 of the page's /CropBox, else its /MediaBox (inherited
// ones included); -1 without a box, -9 without the page.
int qx_pades_get_page_size(qx_pades_context* ctx, int64_t page, double* width, double* height);
int qx_pades_get_first_page_size(qx_pades_context* ctx, double* width, double* height);
// The page's /Rotate (inherited ones included) as 0, 90, 180 or 270; -9
// without the page.
int qx_pades_get_page_rotate(qx_pades_context* ctx, int64_t page, int* rotate);

// Writes the /Contents of the signature field at `index` of /AcroForm
// /Fields to `p7sPath` and, when `signedBytesPath` is given, the bytes its
// /ByteRange covers (-5 when the range leaves the file; -7 when an output is
// the PDF itself).
int qx_pades_extract_cms(const char* pdfPath, const char* signedBytesPath, const char* p7sPath,
                         int index);

// Rewrites the PDF as one clean revision; 0 on success, 1 on failure.
int qx_pades_clean_file(const char* source, const char* destination);

// Number of signature fields of the PDF (0 when it does not open, -1 for a
// broken form); `indices` (capacity entries) gets their places in /Fields,
// -1 when there are more than it holds.
int64_t get_sigfields_indexes(const char* path, int64_t* indices, int64_t capacity);
