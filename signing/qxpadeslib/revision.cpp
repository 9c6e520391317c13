/*
 * Builds the bytes that turn a PDF into its revised file: an incremental update holding a
 * signature field, its widget and a signature dictionary with room for the signature.
 * createRevision opens the input, has buildRevision make the update in memory, then writes the
 * input's bytes followed by that tail. Inside, build passes one Writer through the steps; it hands
 * out object numbers and records file offsets, from which writeXref makes the closing
 * cross-reference section. The byte range comes last, once the final size is known, and overwrites
 * a placeholder of equal length so that no recorded offset moves. signatureFieldIndices stands
 * apart and only reads a PDF.
 */
#include "revision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "appearance.h"
#include "OwnedFile.h"
#include "pdfdoc.h"
#include "pdfutils.h"
#include "vtFileIO.h"
#include "vtLayer.h"

namespace qx {
namespace {

// The /ByteRange placeholder: 92 characters, 94 bytes with its parentheses.
constexpr const char* kRangeMark =
    "fdnfiudierhgidghiugdnhihreideghiunheingchcinbhircibhrinhtirchgcinirnvihituhtuihtuighirtghtut";
// Must match the placeholder with its parentheses: build compares and replaces this many bytes,
// and a mismatch ends in kByteRangeOffset.
constexpr size_t kRangeBytes = 94;
// Appended at each revision without looking for an earlier copy, so a file revised twice carries
// it twice.
constexpr const char* kOrvoSuffix = ", modified using Ventor Orvo";
// Resources for a document that had no form. The /DA written with them selects /Helv, so that name
// must stay in here.
constexpr const char* kFormFonts =
    "/Font<</Helv<</BaseFont/Helvetica/Type/Font/Subtype/Type1/Encoding/WinAnsiEncoding/Name/Helv>>"
    "/ZaDb<</BaseFont/ZapfDingbats/Type/Font/Subtype/Type1/Name/ZaDb>>>>";

// One cross-reference entry; the offset counts from the start of the revised file, not from the
// start of the tail.
struct Written {
  int64_t num, gen, offset;
};

// Collects the new revision as text. Objects may refer to each other before they are written,
// since a number is fixed by the first num call for its name. Text may only be appended while
// objects are being added: inserting or removing some would make the recorded offsets wrong.
class Writer {
 public:
  // base is the length of the input, which precedes the tail in the revised file. New numbers
  // start at pdf.size(), so with a size of 20 the first new object is 20; they never start below
  // 1, as object 0 heads the free list.
  Writer(const PdfDoc& pdf, int64_t base) : pdf_(pdf), base_(base), next_(pdf.size()) {
    if (next_ < 1) next_ = 1;
  }

  // The number of a new object, taken at its first mention.
  int64_t num(const std::string& what) {
    // Asking again for the same name gives the same number; this is how writeForm, writePage and
    // build agree on "widget".
    auto it = numbers_.find(what);
    if (it != numbers_.end()) return it->second;
    numbers_[what] = next_;
    return next_++;
  }
  int64_t highest() const { return next_ - 1; }

  // Given the number and generation of an existing object, this replaces it for readers of the new
  // revision, while the old bytes stay in place.
  void object(int64_t num, int64_t gen, const std::string& body) {
    begin(num, gen);
    tail_ += body;
    tail_ += "\nendobj\n\n";
  }
  void begin(int64_t num, int64_t gen) {
    // Recorded before the header is appended, because a cross-reference entry must point at the
    // object number itself.
    written_.push_back({num, gen, offset()});
    tail_ += dec(num) + " " + dec(gen) + " obj\n";
  }
  // File offset of the next byte appended: with an input of 1000 bytes and a tail of one LF it is
  // 1001.
  int64_t offset() const { return base_ + static_cast<int64_t>(tail_.size()); }
  std::string& tail() { return tail_; }
  std::vector<Written>& written() { return written_; }

  // Prints a value as written in the file; throws on a MuPDF failure.
  std::string print(pdf_obj* obj) const {
    std::string s;
    if (!pdf_.print(obj, s)) throw Broken();
    return s;
  }

  // The dictionary without the keys in `drop`, then `extra`.
  std::string dict(pdf_obj* d, const std::vector<std::string>& drop,
                   const std::string& extra) const {
    fz_context* ctx = pdf_.ctx();
    std::string s = "<<";
    int n = 0;
    if (!guard(ctx, [&] { n = pdf_dict_len(ctx, d); })) throw Broken();
    for (int i = 0; i < n; ++i) {
      pdf_obj* key = nullptr;
      pdf_obj* val = nullptr;
      if (!guard(ctx,
                 [&] {
                   // Values are taken unresolved, so an indirect entry is copied as a reference
                   // and not expanded.
                   key = pdf_dict_get_key(ctx, d, i);
                   val = pdf_dict_get_val(ctx, d, i);
                 }) ||
          !key || !pdf_is_name(ctx, key))
        throw Broken();
      // MuPDF gives the name without its slash, so the names in drop are written without one too.
      const char* name = pdf_to_name(ctx, key);
      if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
      s += keyValue(print(key), print(val));
    }
    return s + extra + ">>";
  }

  // An array's entries as written, then `extra`.
  std::string array(pdf_obj* a, const std::string& extra) const {
    fz_context* ctx = pdf_.ctx();
    std::string s = "[";
    // A null array counts as empty: the result then holds just extra, as in [20 0 R]. With entries
    // 5 0 R and 6 0 R it becomes [5 0 R 6 0 R 20 0 R].
    int n = a ? pdf_array_len(ctx, a) : 0;
    for (int i = 0; i < n; ++i) {
      pdf_obj* v = nullptr;
      if (!guard(ctx, [&] { v = pdf_array_get(ctx, a, i); })) throw Broken();
      std::string t = print(v);
      if (s.size() > 1 && !startsDelimited(t)) s += " ";
      s += t;
    }
    if (s.size() > 1) s += " ";
    return s + extra + "]";
  }

  // A space is needed only where key and value would run together: /Root and 1 0 R give "/Root 1 0
  // R", while /ID and an array need none.
  static std::string keyValue(const std::string& key, const std::string& value) {
    return key + (startsDelimited(value) ? "" : " ") + value;
  }

  // Thrown when an object cannot be read or printed; buildRevision turns it into kDamaged, so it
  // does not leave this file.
  struct Broken {};

 private:
  static bool startsDelimited(const std::string& v) {
    return !v.empty() && (v[0] == '/' || v[0] == '<' || v[0] == '[' || v[0] == '(');
  }

  const PdfDoc& pdf_;
  int64_t base_;
  int64_t next_;
  std::map<std::string, int64_t> numbers_;
  std::string tail_;
  std::vector<Written> written_;
};

// A new value of /Producer: the old one (a UTF-16BE text stays one) and
// our suffix.
std::string producer(const PdfDoc& pdf, pdf_obj* info) {
  pdf_obj* old = pdf.get(info, "Producer");
  fz_context* ctx = pdf.ctx();
  if (!old || !pdf_is_string(ctx, old)) return pdfLiteral("Modified using Ventor Orvo");
  std::string bytes(pdf_to_str_buf(ctx, old), pdf_to_str_len(ctx, old));
  // The bytes FE FF mark UTF-16BE. There each ASCII character of the suffix needs a zero byte
  // before it, the comma becoming 00 2C; single bytes would garble the text.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    for (const char* p = kOrvoSuffix; *p; ++p) {
      bytes.push_back('\0');
      bytes.push_back(*p);
    }
  } else {
    bytes += kOrvoSuffix;
  }
  return pdfLiteral(bytes);
}

// Rewrites the information dictionary under its own number. A document whose /Info is missing,
// direct or not a dictionary is left as it is.
void writeInfo(const PdfDoc& pdf, Writer& w, const std::string& pdfDate) {
  pdf_obj* ref = pdf.raw(pdf.trailer(), "Info");
  if (!pdf.refNum(ref)) return;
  pdf_obj* info = pdf.get(pdf.trailer(), "Info");
  if (!info || !pdf_is_dict(pdf.ctx(), info)) return;
  std::string extra = "/Producer" + producer(pdf, info);
  // These keys are dropped from the copied dictionary and written anew, so none appears twice; a
  // missing one gets the text ---.
  for (const char* key : {"Creator", "Title", "Author", "Subject", "CreationDate"}) {
    pdf_obj* v = pdf.get(info, key);
    extra += Writer::keyValue(std::string("/") + key, v ? w.print(v) : "(---)");
  }
  extra += "/ModDate" + pdfLiteral(pdfDate);
  w.object(
      pdf.refNum(ref), pdf.refGen(ref),
      w.dict(info, {"Producer", "Creator", "Title", "Author", "Subject", "CreationDate", "ModDate"},
             extra));
}

// The form: the new field added to /Fields and /SigFlags 3; every other
// entry (/DA, /DR, /NeedAppearances, ...) stays as it is written, but a form
// without /DR gets one naming our font. A document without a form gets one.
int writeForm(const PdfDoc& pdf, Writer& w, const std::string& fontName) {
  fz_context* ctx = pdf.ctx();
  pdf_obj* rootRef = pdf.raw(pdf.trailer(), "Root");
  pdf_obj* catalog = pdf.root();
  if (!pdf.refNum(rootRef) || !catalog) return kDamaged;
  // raw gives the entry as written, so refNum can tell a reference from an inline value; get gives
  // the dictionary itself.
  pdf_obj* formRef = pdf.raw(catalog, "AcroForm");
  pdf_obj* form = pdf.get(catalog, "AcroForm");
  if (form && !pdf_is_dict(ctx, form)) return kDamaged;
  const std::string widget = ref(w.num("widget"));
  const std::string ourResources = "/DR<</Font<</" + fontName + " " + ref(w.num("font")) + ">>>>";

  if (!pdf.refNum(formRef)) {
    // Inline or missing form: the catalog is written again with it.
    std::string formText;
    if (!form) {
      formText = "<</DA(/Helv 0 Tf 0 g )/DR<<" + std::string(kFormFonts) + ">>/Fields[" + widget +
                 "]/SigFlags 3>>";
    } else {
      pdf_obj* fields = pdf.get(form, "Fields");
      if (fields && !pdf_is_array(ctx, fields)) return kDamaged;
      // /DR is added only when the form has none, which is why it need not be in the list of
      // dropped keys.
      std::string extra = pdf.raw(form, "DR") ? "" : ourResources;
      extra += "/Fields" + w.array(fields, widget) + "/SigFlags 3";
      formText = w.dict(form, {"Fields", "SigFlags"}, extra);
    }
    w.object(pdf.refNum(rootRef), pdf.refGen(rootRef),
             w.dict(catalog, {"AcroForm"}, "/AcroForm" + formText));
    return kOk;
  }

  // A form object of its own.
  std::string extra = pdf.raw(form, "DR") ? "" : ourResources;
  // Value 3 sets both flags: signatures exist, and the file should only be changed by appending.
  extra += "/SigFlags 3";
  pdf_obj* fieldsRef = pdf.raw(form, "Fields");
  pdf_obj* fields = pdf.get(form, "Fields");
  if (fields && !pdf_is_array(ctx, fields)) return kDamaged;
  std::string fieldsObject;
  // With an indirect /Fields the form keeps the reference and the array is rewritten under its own
  // number. Otherwise the array goes into the form and fieldsObject stays empty, which the last
  // test relies on.
  if (pdf.refNum(fieldsRef)) {
    extra += Writer::keyValue("/Fields", w.print(fieldsRef));
    fieldsObject = w.array(fields, widget);
  } else {
    extra += "/Fields" + w.array(fields, widget);
  }
  const std::string formText = w.dict(form, {"SigFlags", "Fields"}, extra);
  w.object(pdf.refNum(formRef), pdf.refGen(formRef), formText);
  if (!fieldsObject.empty()) w.object(pdf.refNum(fieldsRef), pdf.refGen(fieldsRef), fieldsObject);
  return kOk;
}

// Adds the widget to the page's annotations. If /Annots is an indirect array only that array is
// rewritten; otherwise the page object is written again with an inline one.
int writePage(const PdfDoc& pdf, Writer& w, const PageInfo& page) {
  fz_context* ctx = pdf.ctx();
  const std::string widget = ref(w.num("widget"));
  pdf_obj* annotsRef = pdf.raw(page.page, "Annots");
  pdf_obj* annots = pdf.get(page.page, "Annots");
  if (pdf.refNum(annotsRef) && annots && pdf_is_array(ctx, annots)) {
    w.object(pdf.refNum(annotsRef), pdf.refGen(annotsRef), w.array(annots, widget));
    return kOk;
  }
  if (!annotsRef) vt::diag("No annotation key");
  // An /Annots that is not an array is treated as empty and replaced.
  pdf_obj* old = annots && pdf_is_array(ctx, annots) ? annots : nullptr;
  w.object(page.num, page.gen, w.dict(page.page, {"Annots"}, "/Annots" + w.array(old, widget)));
  return kOk;
}

// The signature dictionary; `rangeAt` gets the offset of the /ByteRange
// placeholder in the tail.
void writeSignature(Writer& w, const RevisionRequest& req, const std::string& pdfDate,
                    size_t& rangeAt) {
  const int64_t sig = w.num("sig");
  w.begin(sig, 0);
  std::string& t = w.tail();
  // build finds /Contents by counting the bytes from the object number to this "<", so it must
  // stay the first key and the text before it must keep its length.
  t += "<</Contents<";
  t += kContentsMark;
  // The mark and the zeros together fill two hexadecimal digits for each of kContentsBytes bytes.
  t.append(static_cast<size_t>(kContentsBytes * 2) - std::strlen(kContentsMark), '0');
  t += ">/SubFilter/ETSI.CAdES.detached/Filter/Adobe.PPKLite/Type/Sig";
  t += "/M" + pdfLiteral(pdfDate);
  t += "/Name" + pdfLiteral(req.signer);
  t += "/Reason" + pdfLiteral(req.reason);
  if (!req.location.empty()) t += "/Location" + pdfLiteral(req.location);
  if (!req.contact.empty()) t += "/ContactInfo" + pdfLiteral(req.contact);
  t += "/ByteRange";
  rangeAt = t.size();
  t += "(";
  t += kRangeMark;
  t += ")>>\nendobj\n\n";
}

// Offsets of 3 bytes unless a larger one needs more.
int offsetWidth(int64_t maxOffset) {
  // Offsets up to 16,777,215 fit in 3 bytes; 16,777,216 needs a fourth.
  int width = 3;
  while (width < 8 && (maxOffset >> (8 * width)) != 0) ++width;
  return width;
}

// Ends the revision with a table or a stream, the trailer entries and startxref. Nothing may be
// appended to the tail afterwards. Returns false when an offset does not fit the table or
// compression fails.
bool writeXref(const PdfDoc& pdf, Writer& w, bool asStream, int64_t oldStart) {
  auto& list = w.written();
  std::sort(list.begin(), list.end(),
            [](const Written& a, const Written& b) { return a.num < b.num; });
  // An object written twice keeps its last copy.
  std::vector<Written> unique;
  for (const auto& e : list) {
    if (!unique.empty() && unique.back().num == e.num)
      unique.back() = e;
    else
      unique.push_back(e);
  }
  const int64_t xrefAt = w.offset();
  // A stream lists itself too, as the highest object.
  if (asStream) unique.push_back({w.highest() + 1, 0, xrefAt});
  std::vector<int64_t> nums;
  for (const auto& e : unique) nums.push_back(e.num);
  // Runs of consecutive numbers as first number and count: 3, 7, 20, 21 become (3,1), (7,1),
  // (20,2).
  const auto runs = numberRuns(nums);

  std::string keep;
  for (const char* key : {"Info", "Root", "ID"})
    if (pdf_obj* v = pdf.raw(pdf.trailer(), key))
      keep += Writer::keyValue(std::string("/") + key, w.print(v));
  // Links to the previous section, where readers find the objects this revision does not rewrite.
  keep += "/Prev " + dec(oldStart);

  std::string& t = w.tail();
  if (!asStream) {
    if (xrefAt > 9999999999LL) return false;  // beyond ten digits
    size_t r = 0;
    // The table opens with the free entry of object 0. A run that starts at 1 joins that
    // subsection: objects 1 to 3 give "0 4", otherwise it is "0 1" and the runs follow on their
    // own.
    const int64_t firstRun = !runs.empty() && runs[0].first == 1 ? runs[0].second : 0;
    t += "xref\n0 " + dec(1 + firstRun) + "\n0000000000 65535 f \n";
    size_t i = 0;
    char line[32];
    // i moves on through unique across calls, so the runs must be written in order.
    auto entries = [&](int64_t count) {
      for (int64_t c = 0; c < count; ++c, ++i) {
        // An entry must be exactly 20 bytes, as readers compute its position; the space before the
        // LF makes up the length.
        std::snprintf(line, sizeof line, "%010lld %05lld n \n",
                      static_cast<long long>(unique[i].offset),
                      static_cast<long long>(unique[i].gen));
        t += line;
      }
    };
    if (firstRun) {
      entries(firstRun);
      r = 1;
    }
    for (; r < runs.size(); ++r) {
      t += dec(runs[r].first) + " " + dec(runs[r].second) + "\n";
      entries(runs[r].second);
    }
    t += "trailer\n<</Size " + dec(w.highest() + 1) + keep + ">>\n";
  } else {
    // The same number the stream's own entry got above; it holds because num is not called in
    // between.
    const int64_t xrefNum = w.highest() + 1;
    int64_t maxOffset = 0;
    for (const auto& e : unique) maxOffset = std::max(maxOffset, e.offset);
    const int width = offsetWidth(maxOffset);
    std::string data;
    for (const auto& e : unique) {
      // Type 1 (an object in use), then the offset and a two-byte generation, high byte first.
      // Offset 70000 in 3 bytes with generation 0 gives 01 01 11 70 00 00, matching /W[1 3 2].
      data.push_back(1);
      for (int b = width - 1; b >= 0; --b)
        data.push_back(static_cast<char>((e.offset >> (8 * b)) & 0xFF));
      data.push_back(static_cast<char>((e.gen >> 8) & 0xFF));
      data.push_back(static_cast<char>(e.gen & 0xFF));
    }
    std::string packed;
    if (!deflateBytes(data, packed)) return false;
    std::string index = "[";
    for (const auto& run : runs)
      index += (index.size() > 1 ? " " : "") + dec(run.first) + " " + dec(run.second);
    index += "]";
    t += dec(xrefNum) + " 0 obj\n";
    t += streamBody("<</Type/XRef/Size " + dec(xrefNum + 1) + "/Index" + index + "/W[1 " +
                        dec(width) + " 2]" + keep + "/Filter/FlateDecode",
                    packed);
    t += "\nendobj\n";
  }
  t += "startxref\n" + dec(xrefAt) + "\n%%EOF\n";
  return true;
}

// The widget's place: centred on the request's (x, y), or without them the
// first free default place, else the default place over what is there;
// either whole on the visible page.
int placeBox(const PdfDoc& pdf, const PageInfo& page, const RevisionRequest& req, Rect& out) {
  // A coordinate of -1 or less means no position was given, and one such coordinate is enough. The
  // messages add 1 to the page, so page 0 is reported as page 1.
  if (req.x <= -1 || req.y <= -1) {
    bool free = false;
    if (placeDefault(page.area, pdf.annotationRects(page), out, free)) {
      if (!free)
        vt::diag("create_revision: no free place on page %lld (%s): the signature box %s "
                 "goes over what is there",
                 static_cast<long long>(req.page + 1), areaText(page.area).c_str(),
                 rectText(out).c_str());
      return kOk;
    }
    vt::diag("create_revision: page %lld (%s) is too small for a signature box",
             static_cast<long long>(req.page + 1), areaText(page.area).c_str());
    return kBadInput;
  }
  out = boxAround(page.area, req.x, req.y);
  if (liesOn(page.area, out)) return kOk;
  vt::diag("create_revision: the signature box %s does not lie on page %lld (%s)",
           rectText(out).c_str(), static_cast<long long>(req.page + 1),
           areaText(page.area).c_str());
  return kBadInput;
}

// Builds the tail in memory and fills result just before returning kOk. inputSize must be the
// length of the input exactly as it will be copied, since every offset is counted from it.
int build(const PdfDoc& pdf, const RevisionRequest& req, int64_t inputSize, std::string& tail,
          RevisionResult& result) {
  std::vector<int64_t> sigFields;
  if (!pdf.signatureFields(sigFields)) return kDamaged;
  const int64_t k = static_cast<int64_t>(sigFields.size());
  // The new section takes the form of the input's last one, table or stream.
  const bool asStream = pdf.lastSectionIsStream();
  const int64_t oldStart = pdf.startxref();
  // This offset becomes /Prev, so it has to lie inside the input.
  if (oldStart <= 0 || oldStart >= inputSize) return kDamaged;

  PageInfo page;
  int r = pdf.findPage(req.page, page);
  if (r == kNoSuchPage) vt::diag("Pagina non trovata!");
  if (r != kOk) return r;

  Writer w(pdf, inputSize);
  // The first object on a line of its own. After a file that ends in a
  // lone CR (as some writers end each line) it already is: an LF there
  // would join that CR into one end of line, and the end of the last
  // revision, where the ranges of its signature stop, would lie inside
  // the new one.
  if (pdf.lastByte() != '\r') w.tail() = "\n";
  const PdfDates dates = pdfDates(req.now);
  writeInfo(pdf, w, dates.pdf);
  Rect rect;
  // Only a visible signature needs a place; an invisible one keeps the default rectangle.
  if (req.visible && (r = placeBox(pdf, page, req, rect)) != kOk) return r;
  const std::string font = fontName(k + 1);
  if ((r = writeForm(pdf, w, font)) != kOk) return r;
  if ((r = writePage(pdf, w, page)) != kOk) return r;

  int64_t image = 0;
  if (req.visible && !req.image.empty()) {
    std::string body;
    // An image that cannot be used is not an error: image stays 0 and signing goes on.
    if (imageBody(req.image, body)) {
      image = w.num("image");
      w.object(image, 0, body);
    }
  }
  WidgetRefs refs;
  refs.pageNum = page.num;
  refs.pageGen = page.gen;
  {
    // Read from the input's form, not from the one just written.
    pdf_obj* need = pdf.get(pdf.get(pdf.root(), "AcroForm"), "NeedAppearances");
    bool framed = false;
    guard(pdf.ctx(), [&] { framed = need && pdf_is_bool(pdf.ctx(), need) && pdf_to_bool(pdf.ctx(), need); });
    refs.framed = framed;
  }
  const int64_t widget = w.num("widget");
  // Numbers are taken before the widget is written because its body refers to these objects.
  refs.frm = w.num("frm");
  refs.sig = w.num("sig");
  if (req.visible) refs.n = w.num("n");
  w.object(widget, 0, widgetBody(refs, k + 1, rect, dates.pdf, req.visible));
  // Written even without an appearance: a form's new /DR names it.
  const int64_t fontNum = w.num("font");
  w.object(fontNum, 0, fontBody(font));
  if (req.visible) {
    const int64_t n2 = w.num("n2"), n0 = w.num("n0");
    LayerTexts texts{req.signer, req.reason, req.location, req.showDate, dates.display};
    std::string body;
    if (!n2Body(rect, fontNum, font, texts, image, page.rotate, page.width, page.height, body))
      return kNoMemory;
    w.object(n2, 0, body);
    w.object(n0, 0, n0Body(fontNum, font));
    w.object(refs.frm, 0, frmBody(rect, n0, n2, page.rotate, page.width, page.height));
    w.object(refs.n, 0, appearanceNBody(rect, refs.frm));
  }
  size_t rangeAt = 0;
  // Must be read directly before writeSignature, as the start of /Contents is worked out from it.
  const int64_t sigAt = w.offset();
  writeSignature(w, req, dates.pdf, rangeAt);
  if (!writeXref(pdf, w, asStream, oldStart)) return kDamaged;

  // The byte range, written over its placeholder.
  const int64_t size = w.offset();
  // 18 bytes follow the object number: 7 for " 0 obj" and its LF, 11 for "<</Contents". With
  // object 23 at offset 1500, length1 is 1520, the place of "<". The second part starts after ">":
  // with kContentsBytes at 5000 that is 1520 + 10000 + 2 = 11522. The range thus leaves out the
  // whole hexadecimal string with its brackets.
  const int64_t length1 = sigAt + static_cast<int64_t>(dec(refs.sig).size()) + 1 + 17;
  const int64_t start2 = length1 + kContentsBytes * 2 + 2;
  tail = std::move(w.tail());
  // length1 is a file offset while rangeAt counts within the tail, hence the subtraction. Both
  // places are checked before anything is overwritten.
  if (tail.compare(static_cast<size_t>(length1 - inputSize), 1, "<") != 0 ||
      tail.compare(rangeAt, kRangeBytes, std::string("(") + kRangeMark + ")") != 0)
    return kByteRangeOffset;
  char range[kRangeBytes + 1];
  std::memset(range, ' ', sizeof range);
  int n = std::snprintf(range, sizeof range, " [%lld %lld %lld %lld ]", 0LL,
                        static_cast<long long>(length1), static_cast<long long>(start2),
                        static_cast<long long>(size - start2));
  if (n < 0 || static_cast<size_t>(n) >= kRangeBytes) return kByteRangeOffset;
  range[n] = '\0';
  // Padding keeps the length at kRangeBytes; the NUL left at n also counts as white space in PDF.
  for (size_t i = static_cast<size_t>(n) + 1; i < kRangeBytes; ++i) range[i] = ' ';
  tail.replace(rangeAt, kRangeBytes, range, kRangeBytes);

  result.range[0] = 0;
  result.range[1] = length1;
  result.range[2] = start2;
  result.range[3] = size - start2;
  result.contentsOffset = length1;
  result.fileSize = size;
  return kOk;
}

}  // namespace

// Writes the revised file from the input. The tail is complete before the output is opened, so a
// PDF that cannot be revised causes no write.
int createRevision(const RevisionRequest& req, RevisionResult& result) {
  try {
    // Without waiting: a FIFO or device put in the file's place is refused.
    int fd = foundation::openRegularFile(req.input.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Saved first, because the message and close may change errno; it is put back for the
      // caller.
      const int e = fd < 0 ? errno : EINVAL;
      vt::diag("Errore qxpdfs_open_xref: %s: %s", req.input.c_str(), std::strerror(e));
      if (fd >= 0) ::close(fd);
      errno = e;
      return fd < 0 ? kFileError : kDamaged;
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    // Names can differ and still lead to the same file, so the open descriptor is compared as
    // well.
    if (req.revised.empty() || req.revised == req.input || vt::io::isOpenFile(req.revised, fd)) {
      vt::diag("create_revision: il file revisionato coincide con l'input");
      return kBadInput;
    }
    PdfDoc pdf;
    // Parsing goes through the open descriptor, so the PDF read is the file that is copied below,
    // even if the name is given to another file meanwhile.
    int r = pdf.open("/proc/self/fd/" + std::to_string(fd));
    if (r == kPasswordProtected)
      vt::diag("Errore qxpdfs_open_xref - password needed!");
    else if (r != kOk)
      vt::diag("Errore qxpdfs_open_xref");
    if (r != kOk) return r;

    std::string tail;
    r = buildRevision(pdf, req, static_cast<int64_t>(st.st_size), tail, result);
    if (r != kOk) return r;

    vt::io::Output out(req.revised);
    struct stat now {};
    // The order matters: input, tail, then a second look at the input. If its size or modification
    // time changed since it was opened, the offsets in the tail may no longer fit, so commit is
    // not reached. The new file gets the input's permission bits plus write access for the owner.
    if (!out.open() || !out.copyFrom(fd, 0, static_cast<uint64_t>(st.st_size)) ||
        !out.write(tail) || fstat(fd, &now) != 0 || now.st_size != st.st_size ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        !out.commit((st.st_mode & 07777) | S_IWUSR)) {
      const int e = errno;  // the cause, for the caller too
      vt::diag("Errore qxpdf_copy_file: %s: %s", req.revised.c_str(), std::strerror(e));
      errno = e;
      return kFileError;
    }
    return kOk;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// Runs build and turns its exceptions into return codes. tail and result are meaningful only with
// kOk.
int buildRevision(const PdfDoc& pdf, const RevisionRequest& req, int64_t inputSize,
                  std::string& tail, RevisionResult& result) {
  try {
    int r = build(pdf, req, inputSize, tail, result);
    // Objects are read lazily: a repair on the way makes the file unusable.
    if (r == kOk && pdf.repaired()) r = kDamaged;
    return r;
  } catch (const Writer::Broken&) {
    return kDamaged;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// Returns the number of signature fields: 0 when the PDF does not open, -1 for a broken form or
// lack of memory. indices may be null and is set only once the fields have been read.
int64_t signatureFieldIndices(const std::string& path, std::vector<int64_t>* indices) {
  try {
    PdfDoc pdf;
    if (pdf.open(path) != kOk) return 0;
    std::vector<int64_t> found;
    if (!pdf.signatureFields(found)) return -1;
    if (indices) *indices = found;
    return static_cast<int64_t>(found.size());
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace qx
