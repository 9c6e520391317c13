/*
 * Gives read access to a PDF through MuPDF: trailer, catalog, pages, annotations and signature
 * fields. open or openMemory comes first, and both end in finishOpen, which refuses encrypted and
 * repaired files. The accessors run MuPDF calls inside guard and turn its failure into a null,
 * zero or error result. The objects they return are borrowed from the document and must not be
 * dropped or used after it closes. All instances share one context, and findPage and countPages
 * share one walk over the page tree.
 */
#include "pdfdoc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>

#include "OwnedFile.h"
#include "vtLayer.h"

namespace qx {
namespace {

// Page trees deeper than this are refused (a real one has a handful of levels).
constexpr size_t kMaxTreeDepth = 64;

void onWarning(void*, const char* message) { vt::diag("pdf: %s", message); }
void onError(void*, const char* message) { vt::diag("pdf: errore: %s", message); }

// MuPDF's context is costly to make (colour management, caches): the layer
// keeps one for the process. The layer runs on one thread.
constexpr size_t kStoreBytes = 16u << 20;

// The static is set on the first call and kept. If creation fails the null is kept too, and every
// later open returns kNoMemory. The store limit, 16 shifted left by 20, is 16 MiB.
fz_context* sharedContext() {
  static fz_context* ctx = [] {
    fz_context* c = fz_new_context(nullptr, nullptr, kStoreBytes);
    if (c) {
      fz_set_warning_callback(c, onWarning, nullptr);
      fz_set_error_callback(c, onError, nullptr);
    }
    return c;
  }();
  return ctx;
}

}  // namespace

PdfDoc::PdfDoc() : ctx_(sharedContext()) {}

// The document goes before the stream it reads from. The context is shared with other instances,
// so it is left alone.
PdfDoc::~PdfDoc() {
  if (!ctx_) return;
  if (doc_) pdf_drop_document(ctx_, doc_);
  if (stream_) fz_drop_stream(ctx_, stream_);
}

int PdfDoc::open(const std::string& path) {
  if (!ctx_) return kNoMemory;
  // MuPDF opens the file it is given again: the one opened here, known to
  // be a regular file (a FIFO at the name would hold MuPDF's open).
  const int fd = foundation::openRegularFile(path.c_str(), O_RDONLY);
  if (fd < 0) {
    vt::diag("pdf: %s: %s", path.c_str(), std::strerror(errno));
    return kDamaged;
  }
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  const char* p = opened.c_str();
  pdf_document* d = nullptr;
  fz_context* ctx = ctx_;
  const bool read = guard(ctx, [&] { d = pdf_open_document(ctx, p); });
  ::close(fd);
  if (!read || !d) return kDamaged;
  doc_ = d;
  return finishOpen();
}

// MuPDF reads the caller's bytes in place, so the buffer must outlive this object. The stream is
// stored in stream_ before the document is opened, so the destructor releases it even when that
// fails.
int PdfDoc::openMemory(const unsigned char* data, size_t size) {
  if (!ctx_) return kNoMemory;
  fz_context* ctx = ctx_;
  fz_stream* s = nullptr;
  pdf_document* d = nullptr;
  if (!guard(ctx, [&] { s = fz_open_memory(ctx, data, size); }) || !s) return kNoMemory;
  stream_ = s;
  if (!guard(ctx, [&] { d = pdf_open_document_with_stream(ctx, s); }) || !d) return kDamaged;
  doc_ = d;
  return finishOpen();
}

int PdfDoc::finishOpen() {
  fz_context* ctx = ctx_;
  pdf_document* d = doc_;
  int needs = 0;
  if (!guard(ctx, [&] { needs = pdf_needs_password(ctx, d); })) return kDamaged;
  // needs alone is not enough: an encrypted file may open without asking for a password. The crypt
  // state and the trailer's /Encrypt catch that case.
  if (needs || d->crypt || get(trailer(), "Encrypt")) return kPasswordProtected;
  // A repaired file has a table that MuPDF rebuilt, so its offsets no longer describe the one
  // stored in the file.
  if (repaired() || !root()) return kDamaged;
  return kOk;
}

bool PdfDoc::repaired() const { return doc_ && pdf_was_repaired(ctx_, doc_); }

pdf_obj* PdfDoc::trailer() const {
  pdf_obj* t = nullptr;
  fz_context* ctx = ctx_;
  pdf_document* d = doc_;
  if (!guard(ctx, [&] { t = pdf_trailer(ctx, d); })) return nullptr;
  return t;
}

pdf_obj* PdfDoc::root() const {
  pdf_obj* r = get(trailer(), "Root");
  return r && pdf_is_dict(ctx_, r) ? r : nullptr;
}

int64_t PdfDoc::startxref() const { return doc_ ? doc_->startxref : 0; }

// Takes the larger of the table's length and the trailer's /Size, so that a number at or past the
// result is claimed by neither: length 120 with /Size 125 gives 125.
int64_t PdfDoc::size() const {
  int64_t n = 0;
  fz_context* ctx = ctx_;
  pdf_document* d = doc_;
  if (!guard(ctx, [&] { n = pdf_xref_len(ctx, d); })) n = 0;
  pdf_obj* s = get(trailer(), "Size");
  if (s && pdf_is_int(ctx_, s) && pdf_to_int64(ctx_, s) > n) n = pdf_to_int64(ctx_, s);
  return n;
}

// A cross-reference stream's dictionary serves as the trailer and carries /Type /XRef; a classic
// trailer has no such type.
bool PdfDoc::lastSectionIsStream() const { return isName(get(trailer(), "Type"), "XRef"); }

// Gives 0 to 255, or -1 when there is no file, it is empty or the read fails.
int PdfDoc::lastByte() const {
  if (!doc_ || !doc_->file || doc_->file_size <= 0) return -1;
  int c = -1;
  fz_context* ctx = ctx_;
  pdf_document* d = doc_;
  // MuPDF seeks before each read of an object: moving the stream here
  // leaves no later read astray.
  if (!guard(ctx, [&] {
        fz_seek(ctx, d->file, d->file_size - 1, SEEK_SET);
        c = fz_read_byte(ctx, d->file);
      }))
    return -1;
  return c == EOF ? -1 : c;
}

// Follows a reference to the object it names, where raw returns the reference itself. A null
// dictionary gives null, so lookups can be chained without a test at each step.
pdf_obj* PdfDoc::get(pdf_obj* dict, const char* key) const {
  if (!dict) return nullptr;
  pdf_obj* v = nullptr;
  fz_context* ctx = ctx_;
  if (!guard(ctx, [&] { v = pdf_resolve_indirect(ctx, pdf_dict_gets(ctx, dict, key)); }))
    return nullptr;
  return v;
}

pdf_obj* PdfDoc::raw(pdf_obj* dict, const char* key) const {
  if (!dict) return nullptr;
  pdf_obj* v = nullptr;
  fz_context* ctx = ctx_;
  if (!guard(ctx, [&] { v = pdf_dict_gets(ctx, dict, key); })) return nullptr;
  return v;
}

// 0 means a direct object or null. It is unambiguous because object 0 heads the free list. refGen
// also gives 0 there, but 0 is a common generation too, so only refNum tells a reference apart.
int PdfDoc::refNum(pdf_obj* obj) const {
  return obj && pdf_is_indirect(ctx_, obj) ? pdf_to_num(ctx_, obj) : 0;
}

int PdfDoc::refGen(pdf_obj* obj) const {
  return obj && pdf_is_indirect(ctx_, obj) ? pdf_to_gen(ctx_, obj) : 0;
}

bool PdfDoc::isName(pdf_obj* obj, const char* name) const {
  return obj && pdf_is_name(ctx_, obj) && std::strcmp(pdf_to_name(ctx_, obj), name) == 0;
}

// MuPDF prints into the small buffer when the text fits and allocates otherwise, so only a pointer
// other than small is freed. The two flags ask for compact, ASCII-only output.
bool PdfDoc::print(pdf_obj* obj, std::string& out) const {
  char small[512];
  char* p = nullptr;
  size_t len = 0;
  fz_context* ctx = ctx_;
  if (!guard(ctx, [&] { p = pdf_sprint_obj(ctx, small, sizeof small, &len, obj, 1, 1); }) || !p)
    return false;
  out.assign(p, len);
  if (p != small) fz_free(ctx_, p);
  return true;
}

// The bytes are still encoded as in the file, so they match the /Filter of the stream's
// dictionary. They are copied before the buffer is dropped.
bool PdfDoc::rawStream(int num, std::string& out) const {
  fz_buffer* b = nullptr;
  fz_context* ctx = ctx_;
  pdf_document* d = doc_;
  if (!guard(ctx, [&] { b = pdf_load_raw_stream_number(ctx, d, num); }) || !b) return false;
  unsigned char* data = nullptr;
  size_t n = fz_buffer_storage(ctx_, b, &data);
  out.assign(reinterpret_cast<const char*>(data), n);
  fz_drop_buffer(ctx_, b);
  return true;
}

namespace {

// One open level of the page tree: its kids, the next one to visit, and the attributes a page
// below inherits when it has none of its own.
struct Frame {
  pdf_obj* kids;
  int next, count;
  pdf_obj* rotate;  // nearest /Rotate, /CropBox and /MediaBox on the path
  pdf_obj* crop;
  pdf_obj* media;
};

// On false w and h keep their values, which lets walk try one box after another.
bool boxSize(fz_context* ctx, pdf_obj* box, double& w, double& h) {
  if (!box || !pdf_is_array(ctx, box) || pdf_array_len(ctx, box) < 4) return false;
  pdf_obj* a = pdf_resolve_indirect(ctx, pdf_array_get(ctx, box, 2));
  pdf_obj* b = pdf_resolve_indirect(ctx, pdf_array_get(ctx, box, 3));
  if (!pdf_is_number(ctx, a) || !pdf_is_number(ctx, b)) return false;
  w = pdf_to_real(ctx, a);
  h = pdf_to_real(ctx, b);
  return true;
}

// The four numbers of a box, corners in order.
bool boxCorners(fz_context* ctx, pdf_obj* box, double v[4]) {
  if (!box || !pdf_is_array(ctx, box) || pdf_array_len(ctx, box) < 4) return false;
  for (int i = 0; i < 4; ++i) {
    pdf_obj* e = pdf_resolve_indirect(ctx, pdf_array_get(ctx, box, i));
    if (!pdf_is_number(ctx, e)) return false;
    v[i] = pdf_to_real(ctx, e);
  }
  // A box may name any two opposite corners: [595 842 0 0] becomes [0 0 595 842]. The order is
  // needed by the overlap and clipping tests that use the result.
  if (v[0] > v[2]) std::swap(v[0], v[2]);
  if (v[1] > v[3]) std::swap(v[1], v[3]);
  return true;
}

// The CropBox within the MediaBox (either alone when the other is missing).
PageArea visibleArea(fz_context* ctx, pdf_obj* media, pdf_obj* crop, int rotate) {
  double m[4], c[4];
  const bool hasMedia = boxCorners(ctx, media, m), hasCrop = boxCorners(ctx, crop, c);
  PageArea a{0, 0, 240, 180, rotate};
  if (hasMedia) a = PageArea{m[0], m[1], m[2], m[3], rotate};
  if (hasCrop) {
    PageArea cut{c[0], c[1], c[2], c[3], rotate};
    if (hasMedia) {
      cut.x1 = std::max(cut.x1, a.x1), cut.y1 = std::max(cut.y1, a.y1);
      cut.x2 = std::min(cut.x2, a.x2), cut.y2 = std::min(cut.y2, a.y2);
    }
    // A crop [50 50 700 800] in a media box [0 0 595 842] is cut to [50 50 595 800]. One that lies
    // wholly outside leaves nothing, and then the media box stands.
    if (cut.x1 < cut.x2 && cut.y1 < cut.y2) a = cut;
  }
  return a;
}

}  // namespace

std::vector<Rect> PdfDoc::annotationRects(const PageInfo& page) const {
  std::vector<Rect> out;
  fz_context* ctx = ctx_;
  pdf_obj* annots = get(page.page, "Annots");
  if (!annots || !pdf_is_array(ctx, annots)) return out;
  // The cap bounds the work on a page with a huge list; annotations past it are not reported.
  const int n = std::min(pdf_array_len(ctx, annots), kMaxPageAnnots);
  for (int i = 0; i < n; ++i) {
    double v[4];
    bool ok = false;
    if (!guard(ctx, [&] {
          pdf_obj* a = pdf_resolve_indirect(ctx, pdf_array_get(ctx, annots, i));
          ok = pdf_is_dict(ctx, a) &&
               boxCorners(ctx, pdf_resolve_indirect(ctx, pdf_dict_gets(ctx, a, "Rect")), v);
        }) ||
        !ok)
      continue;
    // Rounds outward, so the whole-point rectangle covers the real one: 10.2 to 50.7 becomes 10 to
    // 51. Empty rectangles, as invisible signatures have, take no place and are left out below.
    Rect r{static_cast<int64_t>(std::floor(v[0])), static_cast<int64_t>(std::floor(v[1])),
           static_cast<int64_t>(std::ceil(v[2])), static_cast<int64_t>(std::ceil(v[3]))};
    if (r.x1 < r.x2 && r.y1 < r.y2) out.push_back(r);
  }
  return out;
}

// Goes through the tree depth first with its own stack. With out set it stops at the page whose
// position equals index; with out null it visits everything and ignores index. Structural damage
// met on the way ends it with kDamaged, but damage after the wanted page goes unseen.
int PdfDoc::walk(int64_t index, PageInfo* out, int64_t* count) const {
  fz_context* ctx = ctx_;
  pdf_obj* top = get(root(), "Pages");
  if (!top || !pdf_is_dict(ctx, top)) {
    vt::diag("pdf: Albero delle pagine non trovato");
    return kDamaged;
  }
  // Holds the object numbers met so far, starting with the top node, so a loop back to any of them
  // is caught. A page listed twice is refused as well.
  std::unordered_set<int> visited;
  if (pdf_obj* ref = pdf_dict_gets(ctx, root(), "Pages"); pdf_is_indirect(ctx, ref))
    visited.insert(pdf_to_num(ctx, ref));
  std::vector<Frame> stack;
  auto push = [&](pdf_obj* node, const Frame* parent) {
    pdf_obj* kids = get(node, "Kids");
    if (!kids || !pdf_is_array(ctx, kids) || stack.size() >= kMaxTreeDepth) return false;
    Frame f{kids, 0, pdf_array_len(ctx, kids), nullptr, nullptr, nullptr};
    if (parent) {
      f.rotate = parent->rotate;
      f.crop = parent->crop;
      f.media = parent->media;
    }
    // A node's own value replaces the one copied from its parent, so the nearest ancestor wins.
    if (pdf_obj* r = get(node, "Rotate")) f.rotate = r;
    if (pdf_obj* c = get(node, "CropBox")) f.crop = c;
    if (pdf_obj* m = get(node, "MediaBox")) f.media = m;
    stack.push_back(f);
    return true;
  };
  if (!push(top, nullptr)) return kDamaged;
  int64_t seen = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.count) {
      stack.pop_back();
      continue;
    }
    pdf_obj* ref = nullptr;
    if (!guard(ctx, [&] { ref = pdf_array_get(ctx, f.kids, f.next); })) return kDamaged;
    // Advanced before going down, so that on return to this level the next sibling follows.
    ++f.next;
    if (!pdf_is_indirect(ctx, ref)) return kDamaged;  // kids are references
    const int num = pdf_to_num(ctx, ref);
    if (!visited.insert(num).second) {
      vt::diag("pdf: l'albero delle pagine contiene un ciclo (oggetto %d)", num);
      return kDamaged;
    }
    pdf_obj* kid = nullptr;
    if (!guard(ctx, [&] { kid = pdf_resolve_indirect(ctx, ref); }) || !kid ||
        !pdf_is_dict(ctx, kid))
      return kDamaged;
    pdf_obj* type = get(kid, "Type");
    if (isName(type, "Page")) {
      if (out && seen == index) {
        out->page = kid;
        out->num = num;
        out->gen = pdf_to_gen(ctx, ref);
        pdf_obj* rot = get(kid, "Rotate");
        if (!rot) rot = f.rotate;
        // Brings the angle into 0 to 359: -90 becomes 270 and 450 becomes 90. An angle that is no
        // quarter turn, such as 45, counts as 0.
        int64_t r = rot && pdf_is_int(ctx, rot) ? pdf_to_int64(ctx, rot) % 360 : 0;
        if (r < 0) r += 360;
        out->rotate = (r % 90 == 0) ? static_cast<int>(r) : 0;
        double w = 240, h = 180;
        // The page's own boxes are tried before the inherited ones, and the first with usable
        // numbers wins. hasBox tells a real size from the 240 x 180 fallback.
        bool found = boxSize(ctx, get(kid, "CropBox"), w, h) ||
                     boxSize(ctx, get(kid, "MediaBox"), w, h) || boxSize(ctx, f.crop, w, h) ||
                     boxSize(ctx, f.media, w, h);
        out->width = found ? w : 240;
        out->height = found ? h : 180;
        out->hasBox = found;
        pdf_obj* media = get(kid, "MediaBox");
        pdf_obj* crop = get(kid, "CropBox");
        out->area = visibleArea(ctx, media ? media : f.media, crop ? crop : f.crop, out->rotate);
        return kOk;
      }
      ++seen;
    } else if (isName(type, "Pages") || (!type && get(kid, "Kids"))) {
      Frame parent = f;  // push may move the stack
      if (!push(kid, &parent)) return kDamaged;
    } else {
      vt::diag("pdf: non-page object in page tree");
      return kDamaged;
    }
  }
  if (count) *count = seen;
  // Reached with out set only when the tree ended before index, so the page does not exist.
  if (out) {
    vt::diag("pdf: La pagina non e' stata trovata nell'albero");
    return kNoSuchPage;
  }
  return kOk;
}

int PdfDoc::findPage(int64_t index, PageInfo& out) const {
  // A negative index would never match, and the whole tree would be walked for nothing.
  if (index < 0) return kNoSuchPage;
  return walk(index, &out, nullptr);
}

// Counts the pages actually reached, not the tree's /Count, which may be wrong. -1 means a damaged
// tree.
int64_t PdfDoc::countPages() const {
  int64_t n = 0;
  return walk(0, nullptr, &n) == kOk ? n : -1;
}

// Collects positions in the form's /Fields array, not object numbers; field takes the same
// positions. Only top-level entries are looked at. True with an empty list means no signatures,
// false a malformed form.
bool PdfDoc::signatureFields(std::vector<int64_t>& indices) const {
  indices.clear();
  fz_context* ctx = ctx_;
  pdf_obj* form = get(root(), "AcroForm");
  if (!form) return true;
  if (!pdf_is_dict(ctx, form)) return false;
  pdf_obj* flags = get(form, "SigFlags");
  pdf_obj* fields = get(form, "Fields");
  // Only the lowest bit of /SigFlags matters here: 1 and 3 go on, 2 counts as having no
  // signatures.
  if (!flags || !pdf_is_int(ctx, flags) || !(pdf_to_int64(ctx, flags) & 1)) return true;
  if (!fields) return true;
  if (!pdf_is_array(ctx, fields)) return false;
  const int n = pdf_array_len(ctx, fields);
  for (int i = 0; i < n; ++i) {
    pdf_obj* f = nullptr;
    if (!guard(ctx, [&] { f = pdf_resolve_indirect(ctx, pdf_array_get(ctx, fields, i)); }))
      return false;
    pdf_obj* ft = get(f, "FT");
    if (ft && pdf_is_name(ctx, ft) && std::strncmp(pdf_to_name(ctx, ft), "Sig", 3) == 0)
      indices.push_back(i);
  }
  return true;
}

// Needs no separate test for a missing form: get on null gives null, and the flags test then
// returns. The index is checked as int64_t before it is narrowed to int.
pdf_obj* PdfDoc::field(int64_t index) const {
  fz_context* ctx = ctx_;
  pdf_obj* form = get(root(), "AcroForm");
  pdf_obj* flags = get(form, "SigFlags");
  pdf_obj* fields = get(form, "Fields");
  if (!flags || !pdf_is_int(ctx, flags) || !(pdf_to_int64(ctx, flags) & 1)) return nullptr;
  if (!fields || !pdf_is_array(ctx, fields)) return nullptr;
  if (index < 0 || index >= pdf_array_len(ctx, fields)) {
    vt::diag("getSignatureValue: Non eisite la firma cercata");
    return nullptr;
  }
  pdf_obj* f = nullptr;
  if (!guard(ctx, [&] {
        f = pdf_resolve_indirect(ctx, pdf_array_get(ctx, fields, static_cast<int>(index)));
      }))
    return nullptr;
  return f && pdf_is_dict(ctx, f) ? f : nullptr;
}

}  // namespace qx
