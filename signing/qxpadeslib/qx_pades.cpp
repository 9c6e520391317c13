/*
 * Signs a PDF in two steps around a signature made elsewhere. A context collects paths, texts and
 * placement; prepare writes a revision with a placeholder and a second file with the bytes to
 * sign; finish puts the signature from the p7s file into that placeholder. In between, the context
 * keeps the revision's offsets, and finish refuses to run without them. Setting the input file
 * comes first, since it resets the other working paths and the texts. Other functions answer
 * questions about a PDF, clean one, or extract a signature from it.
 */
#include "qx_pades.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "earlierSignatures.h"
#include "OwnedFile.h"
#include "pdfclean.h"
#include "pdfdoc.h"
#include "pdfutils.h"
#include "revision.h"
#include "vtFileIO.h"
#include "vtLayer.h"

struct qx_pades_context {
  std::string input, revised, tosign, p7s, signedFile;
  std::string signer, contact, reason, location, image;
  int32_t page = 0, visible = 1, showDate = 1, clean = 1;
  double x = -1.0, y = -1.0;
  // What the last prepare wrote, for finish.
  qx::RevisionResult prepared;
  bool havePrepared = false;
  // The file the last prepare could not write (errno then tells why).
  std::string failedFile;
};

namespace {

using namespace qx;

struct NumberText {
  int number;
  const char* text;
};
constexpr NumberText kTexts[] = {
    {1, "Nessun errore"},
    {0, "Nessun errore"},
    {-1, "Il PDF e' danneggiato o ha un formato non valido"},
    {-2, "Problemi di allocazione dinamica della memoria"},
    {-3, "Errore nell'apertura/creazione del file"},
    {-4, "Problema nel caricamento del repository di oggetti"},
    {-5,
     "Non e' stato possibile individuare l'offset nel file revisionato per l'aggiornamento del "
     "byterange"},
    {-6,
     "Non e' stato possibile individuare l'offset nel file revisionato per l'aggiornamento del "
     "signcontent"},
    {-7, "Errore nell'input della funzione"},
    {-8, "Il PDF non ha oggetti firma all'indice fornito"},
    {-9, "Non esiste la pagina passata in input"},
    {-10, "Il file e' protetto da password"},
};

// Copies text and a NUL into buffer when they fit in size bytes.
bool copyOut(const std::string& text, char* buffer, int size) {
  // Equality is refused too, because the NUL needs a place: "abc" needs size 4. On failure the
  // buffer is left untouched.
  if (!buffer || size <= 0 || text.size() >= static_cast<size_t>(size)) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// Texts of the PDF are stored converted; a text that is not UTF-8 as it is.
int setText(std::string& slot, const char* text) {
  if (!text) return kBadInput;
  toPdfText(text, slot);
  return kOk;
}

int setPath(std::string& slot, const char* path) {
  if (!path) return kBadInput;
  slot = path;
  return kOk;
}

// Turns a failed allocation into kNoMemory, so std::bad_alloc does not leave the wrapped call. No
// other exception is caught.
template <typename F>
int noThrow(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// Copies [start, start + length) of the open file `fd` for each range into
// `path`, atomically.
int copyRanges(int fd, const int64_t (&range)[4], const std::string& path, mode_t limit) {
  vt::io::Output out(path);
  if (!out.open()) return kFileError;
  for (int i = 0; i < 4; i += 2)
    if (!out.copyFrom(fd, static_cast<uint64_t>(range[i]), static_cast<uint64_t>(range[i + 1])))
      return kFileError;
  return out.commit(limit) ? kOk : kFileError;
}

// An open regular file with its status, closed on destruction; `fd` is -1 when the open or the
// check fails. Size and mode come from the descriptor, so they belong to the file being read even
// if the path is replaced meanwhile.
struct Fd {
  int fd = -1;
  struct stat st {};
  explicit Fd(const std::string& path) {
    fd = foundation::openRegularFile(path.c_str(), O_RDONLY);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

int qx_pades_get_major_version() { return 1; }
int qx_pades_get_minor_version() { return 1; }
int qx_pades_get_patch_version() { return 2; }

void qx_pades_get_build_date(char* buffer, int size) {
  if (!buffer || size <= 0) return;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", "10/11/2014");
}

void qx_pades_get_error_message(int number, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  const char* text = "Errore non riconosciuto";
  for (const auto& t : kTexts)
    if (t.number == number) text = t.text;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

qx_pades_context* qx_pades_new_context() { return new (std::nothrow) qx_pades_context(); }

void qx_pades_free_context(qx_pades_context* ctx) { delete ctx; }

int qx_pades_set_input_file(qx_pades_context* ctx, const char* path) {
  // For a.pdf this gives a.pdf.revised, a.pdf.tosign, a.pdf.tosign.p7s and a.pdf.signed.pdf. Call
  // it before setting those paths or the texts, which it overwrites or clears; image, page,
  // position and the switches are kept. A revision prepared earlier no longer counts for finish.
  if (!ctx || !path || !*path) return kBadInput;
  return noThrow([&] {
    ctx->input = path;
    ctx->revised = ctx->input + ".revised";
    ctx->tosign = ctx->input + ".tosign";
    ctx->p7s = ctx->tosign + ".p7s";
    ctx->signedFile = ctx->input + ".signed.pdf";
    ctx->signer.clear();
    ctx->reason.clear();
    ctx->location.clear();
    ctx->contact.clear();
    ctx->havePrepared = false;
    return kOk;
  });
}

// Each setter refuses a null context or value with kBadInput and leaves the field as it was.
// Storing the text may allocate, hence noThrow.
#define QX_SETTER(name, field, how)                         \
  int name(qx_pades_context* ctx, const char* value) {      \
    if (!ctx) return kBadInput;                             \
    return noThrow([&] { return how(ctx->field, value); }); \
  }
QX_SETTER(qx_pades_set_revised_file, revised, setPath)
QX_SETTER(qx_pades_set_tosign_file, tosign, setPath)
QX_SETTER(qx_pades_set_p7s_file, p7s, setPath)
QX_SETTER(qx_pades_set_signed_file, signedFile, setPath)
QX_SETTER(qx_pades_set_image, image, setPath)
QX_SETTER(qx_pades_set_signer_name, signer, setText)
QX_SETTER(qx_pades_set_contact_info, contact, setText)
QX_SETTER(qx_pades_set_reason, reason, setText)
QX_SETTER(qx_pades_set_location, location, setText)
#undef QX_SETTER

int qx_pades_set_page(qx_pades_context* ctx, int32_t page) {
  if (!ctx) return kBadInput;
  ctx->page = page;
  return kOk;
}
int qx_pades_set_visible(qx_pades_context* ctx, int32_t visible) {
  if (!ctx) return kBadInput;
  ctx->visible = visible;
  return kOk;
}
int qx_pades_set_show_date(qx_pades_context* ctx, int32_t show) {
  if (!ctx) return kBadInput;
  ctx->showDate = show;
  return kOk;
}
int qx_pades_set_clean(qx_pades_context* ctx, int32_t clean) {
  if (!ctx) return kBadInput;
  ctx->clean = clean ? 1 : 0;
  return kOk;
}
int qx_pades_set_position(qx_pades_context* ctx, double x, double y) {
  if (!ctx) return kBadInput;
  ctx->x = x;
  ctx->y = y;
  return kOk;
}

// Writes the revision, checks it, then copies its two signed ranges to the to-sign file. After a
// kFileError, failedFile names the file concerned and errno the cause, so errno is saved around
// calls that could change it.
int qx_pades_prepare(qx_pades_context* ctx) {
  if (!ctx || ctx->input.empty() || ctx->revised.empty() || ctx->tosign.empty()) return kBadInput;
  return noThrow([&] {
    // Cleared before the work starts, so after a failure finish cannot use offsets left by an
    // earlier prepare.
    ctx->havePrepared = false;
    // The to-sign copy never replaces the document.
    if (vt::io::sameFile(ctx->input, ctx->tosign)) {
      vt::diag("qx_pades_prepare: %s: è il file da firmare", ctx->tosign.c_str());
      return kBadInput;
    }
    RevisionRequest req;
    req.input = ctx->input;
    // The clean copy is a work file of this call: private, and gone with it.
    std::unique_ptr<vt::io::PrivateFolder> work;
    // Only a document with no signature fields is cleaned, because rewriting its bytes would break
    // existing signatures; a negative count skips cleaning too. If the folder or pdfclean fails,
    // the original is used. `work` is declared outside the block so that the cleaned file still
    // exists when createRevision reads it.
    if (ctx->clean && signatureFieldIndices(ctx->input, nullptr) == 0) {
      work = std::make_unique<vt::io::PrivateFolder>("orvo-clean");
      const std::string cleaned = work->path() + "/cleaned.pdf";
      if (!work->path().empty() && pdfclean(ctx->input, cleaned) == 0) req.input = cleaned;
    }
    req.revised = ctx->revised;
    req.signer = ctx->signer;
    req.contact = ctx->contact;
    req.reason = ctx->reason;
    req.location = ctx->location;
    req.image = ctx->image;
    req.page = ctx->page;
    req.visible = ctx->visible != 0;
    req.showDate = ctx->showDate != 0;
    req.x = ctx->x;
    req.y = ctx->y;
    req.now = std::time(nullptr);
    RevisionResult result;
    ctx->failedFile.clear();
    int r = createRevision(req, result);
    if (r == kFileError) {  // the document could not be read, or the revision written
      // Opening the input again tells which side failed: if it does not open, the input is named,
      // otherwise the revision. That attempt may change errno, so it is put back.
      const int e = errno;
      const Fd in(req.input);
      ctx->failedFile = in.fd < 0 ? req.input : ctx->revised;
      errno = e;
    }
    if (r != kOk) return r;
    Fd revised(ctx->revised);
    // The size must match what createRevision reported, or its offsets would not fit this file. A
    // mismatch sets no errno of its own, so EIO is used.
    if (revised.fd < 0 || revised.st.st_size != result.fileSize) {
      const int e = revised.fd < 0 ? errno : EIO;
      ::unlink(ctx->revised.c_str());
      ctx->failedFile = ctx->revised;
      errno = e;
      return kFileError;
    }
    r = copyRanges(revised.fd, result.range, ctx->tosign, revised.st.st_mode & 07777);
    if (r != kOk) {
      const int e = errno;  // the cause, for the caller too
      vt::diag("qx_pades_prepare: %s: %s", ctx->tosign.c_str(), std::strerror(e));
      ::unlink(ctx->revised.c_str());
      ctx->failedFile = ctx->tosign;
      errno = e;
      return r;
    }
    ctx->prepared = result;
    ctx->havePrepared = true;
    return kOk;
  });
}

// Copies the revision to the signed file with the signature, in hexadecimal, over the placeholder.
// It needs a successful prepare on the same context and the p7s file in place.
int qx_pades_finish(qx_pades_context* ctx) {
  if (!ctx || ctx->revised.empty()) return kBadInput;
  return noThrow([&] {
    if (ctx->signedFile.empty()) ctx->signedFile = ctx->revised + ".signed.pdf";
    if (!ctx->havePrepared) return kContentsOffset;
    // The signed file never replaces the document it signs.
    if (vt::io::sameFile(ctx->input, ctx->signedFile)) {
      vt::diag("qx_pades_finish: %s: è il file da firmare", ctx->signedFile.c_str());
      return kBadInput;
    }
    const RevisionResult& p = ctx->prepared;
    Fd revised(ctx->revised);
    if (revised.fd < 0) return kFileError;
    // The placeholder must be where the revision put it.
    std::string expect = std::string("<") + kContentsMark;
    // The opening bracket, the mark, and zeros up to 52 characters make 53 bytes to compare. The
    // mark must not be longer than 52, or the unsigned subtraction wraps.
    expect.append(52 - std::strlen(kContentsMark), '0');
    std::string seen(expect.size(), '\0');
    if (revised.st.st_size != p.fileSize ||
        ::pread(revised.fd, seen.data(), seen.size(), static_cast<off_t>(p.contentsOffset)) !=
            static_cast<ssize_t>(seen.size()) ||
        seen != expect)
      return kContentsOffset;
    std::string signature;
    // EFBIG means the signature is over kContentsBytes, which is bad input; another failure means
    // the file could not be read, which is kFileError.
    const bool read = vt::io::readFile(ctx->p7s, signature, static_cast<size_t>(kContentsBytes));
    if (!read && errno != EFBIG) {
      vt::diag("qx_pades_finish: %s: %s", ctx->p7s.c_str(), std::strerror(errno));
      return kFileError;
    }
    if (!read || signature.empty()) {  // a larger signature is not even read
      vt::diag("qx_pades_finish: %s: firma vuota o oltre %lld byte", ctx->p7s.c_str(),
               static_cast<long long>(kContentsBytes));
      return kBadInput;
    }
    std::string hex;
    appendHex(hex, reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    // Starts after the '<'. With contentsOffset 1000 and a 2000-byte signature, head is 1001, hex
    // has 4000 characters and rest is 5001. As many bytes are replaced as written, so the file
    // keeps its size and the offsets around the placeholder still hold; the unused part of the
    // placeholder stays as it was.
    const uint64_t head = static_cast<uint64_t>(p.contentsOffset) + 1;
    const uint64_t rest = head + hex.size();
    vt::io::Output out(ctx->signedFile);
    if (!out.open() || !out.copyFrom(revised.fd, 0, head) || !out.write(hex) ||
        !out.copyFrom(revised.fd, rest, static_cast<uint64_t>(p.fileSize) - rest) ||
        !out.commit(revised.st.st_mode & 07777)) {
      const int e = errno;  // the reason, for the caller too
      vt::diag("qx_pades_finish: %s: %s", ctx->signedFile.c_str(), std::strerror(e));
      errno = e;
      return kFileError;
    }
    return kOk;
  });
}

int qx_pades_get_tosign_file(qx_pades_context* ctx, char* buffer, int size) {
  if (!ctx || size <= 0) return kBadInput;
  return copyOut(ctx->tosign, buffer, size) ? kOk : kBadInput;
}

// The pointer belongs to the context: the next prepare may invalidate it, and freeing the context
// does.
const char* qx_pades_failed_file(const qx_pades_context* ctx) {
  return ctx ? ctx->failedFile.c_str() : "";
}

int qx_pades_get_p7s_file(qx_pades_context* ctx, char* buffer, int size) {
  if (!ctx || size <= 0) return kBadInput;
  return copyOut(ctx->p7s, buffer, size) ? kOk : kBadInput;
}

// 0 means encrypted or needing a password. A null path, or a file that fails to open for another
// reason, gives 1, so 1 does not prove that the file is readable.
int qx_pades_is_unprotected(const char* path) {
  if (!path) return 1;
  return noThrow([&] {
    PdfDoc pdf;
    int r = pdf.open(path);
    if (r == kPasswordProtected) return 0;
    if (r != kOk) vt::diag("is_pdf_protected: Errore qxpdfs_open_xref");
    return 1;
  });
}

int qx_pades_is_unlocked(const char* path) {
  if (!path) return 1;
  return noThrow([&] { return qx::certificationRefusal(path).empty() ? 1 : 0; });
}

int qx_pades_get_num_pages(qx_pades_context* ctx, int64_t* count) {
  if (!ctx || !count) return kBadInput;
  return noThrow([&] {
    PdfDoc pdf;
    // Any failure to open, a password included, is reported as kDamaged, and `count` is written
    // only on success.
    if (pdf.open(ctx->input) != kOk) {
      vt::diag("qx_pades_get_num_pages: Errore qxpdfs_open_xref");
      return kDamaged;
    }
    const int64_t n = pdf.countPages();
    if (n < 0) return kDamaged;
    *count = n;
    return kOk;
  });
}

int qx_pades_get_page_size(qx_pades_context* ctx, int64_t page, double* width, double* height) {
  if (!ctx || !width || !height) return kBadInput;
  return noThrow([&] {
    PdfDoc pdf;
    if (pdf.open(ctx->input) != kOk) {
      vt::diag("qx_pades_get_page_size: Errore qxpdfs_open_xref");
      return kDamaged;
    }
    PageInfo info;
    int r = pdf.findPage(page, info);
    if (r != kOk) return r;
    // PageInfo starts at 240 x 180; without this test a page with no box would report that as its
    // size.
    if (!info.hasBox) return kDamaged;
    *width = info.width;
    *height = info.height;
    return kOk;
  });
}

int qx_pades_get_page_rotate(qx_pades_context* ctx, int64_t page, int* rotate) {
  if (!ctx || !rotate) return kBadInput;
  return noThrow([&] {
    PdfDoc pdf;
    if (pdf.open(ctx->input) != kOk) return kDamaged;
    PageInfo info;
    const int r = pdf.findPage(page, info);
    if (r != kOk) return r;
    *rotate = info.rotate;
    return kOk;
  });
}

int qx_pades_get_first_page_size(qx_pades_context* ctx, double* width, double* height) {
  return qx_pades_get_page_size(ctx, 0, width, height);
}

// Writes the /Contents of one signature field to p7sPath and, when signedBytesPath is given, the
// bytes its /ByteRange covers. `index` is a position in /AcroForm /Fields, not a count of
// signatures. kOk does not mean that both files exist: a field without a string /Contents ends
// early with nothing written, and a missing /ByteRange skips the second file.
int qx_pades_extract_cms(const char* pdfPath, const char* signedBytesPath, const char* p7sPath,
                         int index) {
  if (index < 0 || !pdfPath || !p7sPath) {
    vt::diag("qx_pades_extract_cms: Errore input");
    return kBadInput;
  }
  return noThrow([&] {
    Fd file(pdfPath);
    if (file.fd < 0) return kDamaged;
    // Neither output is ever written over the signed PDF itself.
    for (const char* out : {p7sPath, signedBytesPath}) {
      if (out && (std::strcmp(out, pdfPath) == 0 || vt::io::isOpenFile(out, file.fd))) {
        vt::diag("qx_pades_extract_cms: %s: è il PDF firmato", out);
        return kBadInput;
      }
    }
    PdfDoc pdf;
    // Opening through the descriptor makes MuPDF parse the same file that copyRanges reads later,
    // even if pdfPath is replaced meanwhile. It needs /proc to be mounted.
    if (pdf.open("/proc/self/fd/" + std::to_string(file.fd)) != kOk) return kDamaged;
    pdf_obj* field = pdf.field(index);
    if (!field) {
      vt::diag("qx_pades_extract_cms: Errore getSignatureValue");
      return kNoSignatureField;
    }
    fz_context* c = pdf.ctx();
    pdf_obj* v = pdf.get(field, "V");
    pdf_obj* contents = pdf.get(v, "Contents");
    if (!contents || !pdf_is_string(c, contents)) return kOk;
    // Taken with its explicit length, since the signature is binary and may hold NUL bytes. Any
    // padding inside the string is written along.
    std::string bytes(pdf_to_str_buf(c, contents), pdf_to_str_len(c, contents));
    if (!vt::io::writeFileAtomically(p7sPath, {bytes})) return kFileError;
    pdf_obj* br = pdf.get(v, "ByteRange");
    if (!signedBytesPath || !br || !pdf_is_array(c, br)) return kOk;
    int64_t range[4];
    const int64_t size = file.st.st_size;
    if (pdf_array_len(c, br) != 4) return kByteRangeOffset;
    for (int i = 0; i < 4; ++i) {
      pdf_obj* e = pdf_resolve_indirect(c, pdf_array_get(c, br, i));
      if (!pdf_is_int(c, e)) return kByteRangeOffset;
      range[i] = pdf_to_int64(c, e);
      if (range[i] < 0 || range[i] > size) return kByteRangeOffset;
    }
    // Each value is already between 0 and size, so the differences are not negative. With size
    // 1000, start 600 and length 500, 500 > 400 is refused.
    if (range[1] > size - range[0] || range[3] > size - range[2]) return kByteRangeOffset;
    // A failed copy is reported as kByteRangeOffset too; the p7s file written above stays.
    return copyRanges(file.fd, range, signedBytesPath, file.st.st_mode & 07777) == kOk
               ? kOk
               : kByteRangeOffset;
  });
}

int qx_pades_clean_file(const char* source, const char* destination) {
  if (!source || !destination) return 1;
  // The result is 0 or 1, not one of the shared numbers: the outer test turns kNoMemory into 1 as
  // well.
  return noThrow([&] { return pdfclean(source, destination) == 0 ? 0 : 1; }) == 0 ? 0 : 1;
}

// Call with null `indices` to learn the count, then with an array of at least that capacity. Zero
// and negative results of signatureFieldIndices are passed on as they are.
int64_t get_sigfields_indexes(const char* path, int64_t* indices, int64_t capacity) {
  if (!path) return -1;
  try {
    std::vector<int64_t> found;
    int64_t n = signatureFieldIndices(path, &found);
    if (n <= 0) return n;
    if (indices) {
      // Checked before the first store, so a short array is left untouched: 3 fields and capacity
      // 2 give -1.
      if (n > capacity) {
        vt::diag("Not enought place to store indexes");
        return -1;
      }
      for (int64_t i = 0; i < n; ++i) indices[i] = found[static_cast<size_t>(i)];
    }
    return n;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
