// pdfclean: a whole PDF rewritten as one revision with a classic
// cross-reference table. Objects that lay in object streams are written as
// plain objects; object and cross-reference streams are dropped.
#include "pdfclean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "OwnedFile.h"
#include "pdfdoc.h"
#include "pdfutils.h"
#include "vtFileIO.h"
#include "vtLayer.h"

namespace qx {

// Copies the objects one by one in number order, noting the byte offset of each, then writes the
// table and trailer from those notes. Any object that fails to load or print ends the whole copy
// with -1; none is skipped for being unreadable. The output is committed only at the very end.
int pdfclean(const std::string& input, const std::string& output) {
  try {
    if (input == output) return -1;
    const int fd = foundation::openRegularFile(input.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      vt::diag("pdfclean: cannot open input file '%s': %s", input.c_str(),
               std::strerror(fd < 0 ? errno : EINVAL));
      if (fd >= 0) ::close(fd);
      return -1;
    }
    // Declared before the PdfDoc, so it is destroyed after it, and the descriptor stays open
    // through every early return.
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    // The clean copy never replaces its source, whatever name reaches it.
    if (vt::io::isOpenFile(output, fd)) {
      vt::diag("pdfclean: output file '%s' is the input file", output.c_str());
      return -1;
    }
    PdfDoc pdf;
    // Opening by descriptor makes MuPDF read the very file checked above, even if the name has
    // since been given to another.
    int r = pdf.open("/proc/self/fd/" + std::to_string(fd));
    if (r == kPasswordProtected) {
      vt::diag("pdfclean: file is password protected!");
      return -1;
    }
    if (r != kOk) {
      vt::diag("pdfclean: cannot open input file '%s'", input.c_str());
      return -1;
    }
    fz_context* ctx = pdf.ctx();
    pdf_document* doc = pdf.doc();
    vt::io::Output out(output);
    if (!out.open()) {
      vt::diag("pdfclean: cannot open output file '%s'", output.c_str());
      return -1;
    }
    const int version = pdf_version(ctx, doc);
    // A version of 17 becomes "%PDF-1.7". The comment line with bytes above 127 marks the file as
    // binary for tools that would otherwise treat it as text.
    std::string head =
        "%PDF-" + dec(version / 10) + "." + dec(version % 10) + "\n%\xCE\xBC\xE1\xBF\xA6\n\n";
    int64_t offset = static_cast<int64_t>(head.size());
    if (!out.write(head)) return -1;

    int count = 0;
    if (!guard(ctx, [&] { count = pdf_xref_len(ctx, doc); }) || count < 1) return -1;
    // An offset of -1 means not written. Free entries and dropped streams keep it, and the table
    // below lists them as free.
    std::vector<int64_t> offsets(static_cast<size_t>(count), -1);
    std::vector<int> gens(static_cast<size_t>(count), 0);
    for (int num = 1; num < count; ++num) {
      pdf_xref_entry* e = nullptr;
      if (!guard(ctx, [&] { e = pdf_get_xref_entry(ctx, doc, num); }) || !e) return -1;
      if (e->type != 'n' && e->type != 'o') continue;
      // An object from an object stream has generation 0 by the PDF format; MuPDF uses the gen
      // field of such an entry for its index in the stream.
      const int gen = e->type == 'o' ? 0 : e->gen;
      pdf_obj* obj = nullptr;
      if (!guard(ctx, [&] { obj = pdf_load_object(ctx, doc, num); }) || !obj) return -1;
      // Releases the loaded object at the end of each turn, on continue and return as well.
      struct Drop {
        fz_context* c;
        pdf_obj* o;
        ~Drop() { pdf_drop_obj(c, o); }
      } drop{ctx, obj};
      pdf_obj* type = pdf.get(obj, "Type");
      if (pdf.isName(type, "ObjStm") || pdf.isName(type, "XRef")) continue;
      std::string text;
      const bool stream = pdf_obj_num_is_stream(ctx, doc, num);
      std::string data;
      if (stream) {
        if (!pdf.rawStream(num, data)) return -1;
        // The dictionary with /Length as the data's own length.
        std::string dict;
        int n = pdf_dict_len(ctx, obj);
        dict = "<<";
        for (int i = 0; i < n; ++i) {
          pdf_obj* key = pdf_dict_get_key(ctx, obj, i);
          // The old /Length may be a reference to another object or differ from the bytes read, so
          // it is left out and a direct number is added after the loop.
          if (pdf.isName(key, "Length")) continue;
          std::string k, v;
          if (!pdf.print(key, k) || !pdf.print(pdf_dict_get_val(ctx, obj, i), v)) return -1;
          // A space is needed only where key and value would run together: "/Rotate 90" needs it,
          // "/Kids[" does not.
          dict += k + (v.empty() || std::strchr("/<[(", v[0]) ? "" : " ") + v;
        }
        text = dict + "/Length " + dec(static_cast<int64_t>(data.size())) + ">>";
      } else if (!pdf.print(obj, text)) {
        return -1;
      }
      std::string piece = dec(num) + " " + dec(gen) + " obj\n" + text + "\n";
      if (stream) piece += "stream\n" + data + "\nendstream\n";
      piece += "endobj\n\n";
      // The offset is noted before the piece is added to it, so it points at the object's first
      // digit. Every byte written must be counted, or all later entries are wrong.
      offsets[static_cast<size_t>(num)] = offset;
      gens[static_cast<size_t>(num)] = gen;
      offset += static_cast<int64_t>(piece.size());
      if (!out.write(piece)) return -1;
    }
    // MuPDF loads objects lazily and may repair the file during the loop. Objects written before
    // and after such a repair could come from different tables, so the copy is given up.
    if (pdf.repaired()) return -1;
    // Free entries chained from entry 0, generations of the freed raised.
    std::string xref = "xref\n0 " + dec(count) + "\n";
    std::vector<int> freed;
    for (int num = 1; num < count; ++num)
      if (offsets[static_cast<size_t>(num)] < 0) freed.push_back(num);
    char line[32];
    size_t nextFree = 0;
    // With count 6 and objects 2 and 4 not written, entry 0 points to 2, entry 2 to 4, and entry 4
    // back to 0. Each line must be exactly 20 bytes, as readers find entries by multiplication.
    for (int num = 0; num < count; ++num) {
      if (num == 0 || offsets[static_cast<size_t>(num)] < 0) {
        const int next = nextFree < freed.size() ? freed[nextFree] : 0;
        ++nextFree;
        const int gen = num == 0 ? 65535 : std::min(gens[static_cast<size_t>(num)] + 1, 65535);
        std::snprintf(line, sizeof line, "%010d %05d f \n", next, gen);
      } else {
        std::snprintf(line, sizeof line, "%010lld %05d n \n",
                      static_cast<long long>(offsets[static_cast<size_t>(num)]),
                      gens[static_cast<size_t>(num)]);
      }
      xref += line;
    }
    std::string trailer = "\ntrailer\n<</Size " + dec(count);
    // Only these keys are carried over; an old /Prev would point into the input's layout. raw
    // keeps /Root and /Info as references instead of expanding them.
    for (const char* key : {"Info", "Root", "ID"}) {
      pdf_obj* v = pdf.raw(pdf.trailer(), key);
      std::string t;
      if (v && pdf.print(v, t))
        trailer += std::string("/") + key + (std::strchr("/<[(", t[0]) ? "" : " ") + t;
    }
    // No object is written after the loop, so offset now stands where the table starts.
    trailer += ">>\nstartxref\n" + dec(offset) + "\n%%EOF\n";
    // The owner's write bit is added to the input's mode: 0440 becomes 0640.
    if (!out.write(xref) || !out.write(trailer) ||
        !out.commit((st.st_mode & 07777) | S_IWUSR)) {  // no more readable than the input
      vt::diag("pdfclean: cannot close output file '%s'", output.c_str());
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace qx
