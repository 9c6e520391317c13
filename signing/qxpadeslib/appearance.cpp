/*
 * Builds the bodies of the PDF objects that show a signature on a page: the widget annotation, the
 * form XObjects it draws, a font and a JPEG image. The drawing is nested: the widget's appearance
 * draws FRM, FRM draws n0 and then n2, and the text and image sit in n2. Object numbers come in as
 * arguments, so the caller must settle them before building the bodies that refer to each other.
 * Page rotation is split between frmBody and n2Body, which must get the same rectangle, angle, w
 * and h. An image is decoded once as a check, then embedded with its original bytes.
 */
#include "appearance.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csetjmp>

#include <sys/stat.h>

#include <jpeglib.h>

#include "pdfutils.h"
#include "vtFileIO.h"
#include "vtLayer.h"

namespace qx {
namespace {

constexpr const char* kProcSet = "/ProcSet[/PDF/Text/ImageB/ImageC/ImageI]";
constexpr int64_t kLineChars = 27;              // characters of a text line
constexpr uint64_t kMaxImageBytes = 32u << 20;  // larger images are left out
// The limit itself is accepted: 8192 x 8192 is exactly 67108864 pixels and passes, one more row
// does not.
constexpr uint64_t kMaxImagePixels = 64u << 20;  // and those with more pixels

// The attribute lets the compiler check the arguments against the format. Results are cut at 511
// characters: vsnprintf returns the length it wanted to write, so that count is clamped to what
// the buffer holds, and a negative one gives an empty string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

// The generation is written as 0, so this suits only objects of generation 0.
std::string ref(int64_t num) { return dec(num) + " 0 R"; }

// dictOpen is a dictionary still lacking its closing ">>", which is added here after /Length. The
// length counts the data alone, not the newline put before "endstream", and the data may hold zero
// bytes.
std::string streamBody(std::string dictOpen, const std::string& data) {
  dictOpen += "/Length " + dec(static_cast<int64_t>(data.size())) + ">>\nstream\n";
  dictOpen += data;
  dictOpen += "\nendstream";
  return dictOpen;
}

std::string fontName(int64_t fieldNumber) { return "qxpdfsign_font_" + dec(fieldNumber); }
std::string fieldName(int64_t fieldNumber) { return "qxpades sig " + dec(fieldNumber); }

// /DR names the FRM object even for an invisible field, so refs.frm must be set in both cases,
// while refs.n is used only for a visible one.
std::string widgetBody(const WidgetRefs& refs, int64_t fieldNumber, const Rect& rect,
                       const std::string& pdfDate, bool visible) {
  std::string s = "<</Type/Annot/Subtype/Widget/FT/Sig/F 132/Rect" + rectText(rect);
  s += "/DR<</XObject<</FRM " + ref(refs.frm) + ">>>>";
  s += "/V " + ref(refs.sig);
  if (visible) s += "/AP<</N " + ref(refs.n) + ">>";
  if (visible && refs.framed) s += "/MK<</BC[0 0 0]>>/BS<</W 1/S/S>>";
  // The page belongs to the document being signed and may have a generation other than 0, so ref()
  // does not fit here.
  s += "/P " + dec(refs.pageNum) + " " + dec(refs.pageGen) + " R";
  s += "/M" + pdfLiteral(pdfDate);
  s += "/T" + pdfLiteral(fieldName(fieldNumber));
  return s + ">>";
}

// The BBox equals the widget's /Rect, so a viewer places the form without scaling or shifting it.
std::string appearanceNBody(const Rect& rect, int64_t frm) {
  std::string data;
  deflateBytes("q 1 0 0 1 0 0 cm /FRM Do Q\n", data);
  return streamBody("<</Type/XObject/Subtype/Form/BBox" + rectText(rect) +
                        "/Resources<</XObject<</FRM " + ref(frm) + ">>" + kProcSet +
                        ">>/Filter/FlateDecode",
                    data);
}

// The matrices turn n0 and n2 back from the upright coordinates of n2Body to page coordinates. The
// content stays uncompressed, hence no /Filter here. An angle other than 90, 180 or 270 is drawn
// unturned.
std::string frmBody(const Rect& rect, int64_t n0, int64_t n2, int rotate, double w, double h) {
  std::string content;
  switch (rotate) {
    case 90:
      content =
          fmt("q 0.00 1.00 -1.00 0.00 %.02f 0.00 cm /n0 Do Q\nq 0.00 1.00 -1.00 0.00 %.02f 0.00 cm "
              "/n2 Do Q",
              w, w);
      break;
    case 180:
      content =
          fmt("q -1.00 0.00 0.00 -1.00 %.02f %.02f cm /n0 Do Q\nq -1.00 0.00 0.00 -1.00 %.02f "
              "%.02f cm /n2 Do Q",
              w, h, w, h);
      break;
    case 270:
      content =
          fmt("q 0.00 -1.00 1.00 0.00 0.00 %.02f cm /n0 Do Q\nq 0.00 -1.00 1.00 0.00 0.00 %.02f cm "
              "/n2 Do Q",
              h, h);
      break;
    default: content = "q 1 0 0 1 0 0 cm /n0 Do Q\nq 1 0 0 1 0 0 cm /n2 Do Q";
  }
  return streamBody("<</Type/XObject/Subtype/Form/Matrix[1 0 0 1 0 0]/FormType 1/BBox" +
                        rectText(rect) + "/Resources<</XObject<</n0 " + ref(n0) + "/n2 " + ref(n2) +
                        ">>" + kProcSet + ">>",
                    content);
}

// A layer that paints nothing: its content is a lone PDF comment.
std::string n0Body(int64_t font, const std::string& name) {
  std::string data;
  deflateBytes("% DSBlank\n", data);
  return streamBody(
      "<</Type/XObject/Subtype/Form/BBox[0 0 100 100]/Matrix[1 0 0 1 0 0]/FormType 1"
      "/Resources<</Font<</" +
          name + " " + ref(font) + ">>" + kProcSet + ">>/Filter/FlateDecode",
      data);
}

// False when the content cannot be compressed; out is then left as it was. An image number of 0
// means no image.
bool n2Body(const Rect& rect, int64_t font, const std::string& name, const LayerTexts& t,
            int64_t image, int rotate, double w, double h, std::string& out) {
  const double a0 = static_cast<double>(rect.x1), a1 = static_cast<double>(rect.y1);
  const double a2 = static_cast<double>(rect.x2), a3 = static_cast<double>(rect.y2);
  double b[4];
  // b is the box as seen on the turned page, the inverse of the matrix in frmBody. With rotate 90,
  // w 595 and a rectangle of 400 50 500 150, b is 50 95 150 195; frmBody then sends the point (50,
  // 95) to (595 - 95, 50), the rectangle's corner (500, 50).
  switch (rotate) {
    case 90:
      b[0] = a1;
      b[1] = w - a2;
      b[2] = a3;
      b[3] = w - a0;
      break;
    case 180:
      b[0] = w - a2;
      b[1] = h - a3;
      b[2] = w - a0;
      b[3] = h - a1;
      break;
    case 270:
      b[0] = h - a3;
      b[1] = a0;
      b[2] = h - a1;
      b[3] = a2;
      break;
    default:
      b[0] = a0;
      b[1] = a1;
      b[2] = a2;
      b[3] = a3;
  }
  // Texts are cut before pdfLiteral makes strings of them, so a cut cannot fall inside the
  // finished literal. substr counts bytes. A reason of 60 bytes fills two lines of 27 and loses
  // its last 6.
  const std::string signer = t.signer.substr(0, kLineChars);
  const std::string reason1 = t.reason.substr(0, kLineChars);
  const std::string reason2 = t.reason.size() > static_cast<size_t>(kLineChars)
                                  ? t.reason.substr(kLineChars, kLineChars)
                                  : "";
  // A box smaller than kBoxWidth x kBoxHeight (a small page) shows the
  // same drawing scaled down about its bottom-left corner.
  const double scale = std::min({1.0, (b[2] - b[0]) / kBoxWidth, (b[3] - b[1]) / kBoxHeight});
  // When scaled, the drawing is laid out at full box width and the matrix shrinks it, so the right
  // edge is the unscaled one.
  const double right = scale < 1 ? b[0] + kBoxWidth : b[2];
  std::string c;
  // The shift keeps the corner in place: with b[0] 100 and scale 0.5, x = 100 becomes 50 + 50 =
  // 100. The "q" opened here is closed by the "Q" after the text.
  if (scale < 1)
    c += fmt("q\n%f 0 0 %f %f %f cm\n", scale, scale, b[0] * (1 - scale), b[1] * (1 - scale));
  // The image fills a 73 x 73 square, 3 units from the right and bottom edges, whatever its
  // proportions.
  if (image) c += fmt("q\n%f 0 0 %f %f %f cm\n/Im1 Do\nQ\n", 73.0, 73.0, right - 73 - 3, b[1] + 3);
  c += "BT\n/" + name + " 9.00 Tf\n";
  // An absent location or date is written as an empty string, not left out, so the lines after it
  // keep their height.
  const std::string lines[] = {
      "(Firmato da:)Tj",
      pdfLiteral(signer) + "Tj",
      "(Motivo:)Tj",
      pdfLiteral(reason1) + "Tj",
      pdfLiteral(reason2) + "Tj",
      t.location.empty() ? "()Tj" : "(Luogo:)Tj",
      t.location.empty() ? "()Tj" : pdfLiteral(t.location) + "Tj",
      t.showDate ? pdfLiteral("Data: " + t.displayDate) + "Tj" : "()Tj",
  };
  // Eight baselines, 9 units apart, run from b[1] + 70 down to b[1] + 7. Tm sets an absolute
  // position, so the lines do not depend on each other.
  double y = b[1] + 70;
  for (const auto& line : lines) {
    c += fmt("1 0 0 1 %f %f Tm\n", b[0] + 2, y) + line + "\n";
    y -= 9;
  }
  c += "ET";
  if (scale < 1) c += "\nQ";
  std::string data;
  if (!deflateBytes(c, data)) return false;
  char bbox[160];
  std::snprintf(bbox, sizeof bbox, "[%.2f %.2f %.2f %.2f]", b[0], b[1], b[2], b[3]);
  std::string dict = std::string("<</Type/XObject/Subtype/Form/BBox") + bbox +
                     "/Matrix[1 0 0 1 0 0]/FormType 1/Resources<<" + kProcSet + "/Font<</" + name +
                     " " + ref(font) + ">>";
  if (image) dict += "/XObject<</Im1 " + ref(image) + ">>";
  dict += ">>/Filter/FlateDecode";
  out = streamBody(dict, data);
  return true;
}

std::string fontBody(const std::string& name) {
  return "<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Encoding/WinAnsiEncoding/Name/" + name +
         ">>";
}

namespace {

// mgr must stay the first member: the callbacks get a pointer to it and cast that to the whole
// struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char first[JMSG_LENGTH_MAX];  // libjpeg's first warning or error
};

// libjpeg requires that error_exit does not return, hence the jump back to jpegDecode. An earlier
// warning keeps its place in first, since it usually explains the error.
void jpegFail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  vt::diag("jpeg: %s", text);
  if (!err->first[0]) std::memcpy(err->first, text, sizeof text);
  std::longjmp(err->jump, 1);
}

// Warnings (a file cut short, corrupt data) are counted, and refuse the image.
void jpegNote(j_common_ptr cinfo, int level) {
  // Levels of 0 and above are trace messages; warnings come as -1.
  if (level >= 0) return;
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (cinfo->err->num_warnings++ == 0) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    vt::diag("jpeg: %s", text);
    if (!err->first[0]) std::memcpy(err->first, text, sizeof text);
  }
}

enum class JpegVerdict { Whole, CutOrCorrupt, Refused, TooLarge };

struct JpegInfo {
  unsigned width = 0, height = 0;
  int components = 0;
  bool adobe = false;
  char message[JMSG_LENGTH_MAX] = {};  // libjpeg's words, when not whole
};

// A JPEG in memory, decoded whole; its header in info. libjpeg's errors
// return here instead of ending the process. Nothing with a destructor lives
// in this function.
JpegVerdict jpegDecode(const unsigned char* data, size_t size, JpegInfo* info) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  err.first[0] = '\0';
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegNote;
  // Set before jpeg_create_decompress, which can itself fail through jpegFail.
  if (setjmp(err.jump)) {
    // An error after a warning (the data ended early) is the cut it caused.
    const bool cut = err.mgr.num_warnings > 0;
    std::memcpy(info->message, err.first, sizeof err.first);
    jpeg_destroy_decompress(&cinfo);
    return cut ? JpegVerdict::CutOrCorrupt : JpegVerdict::Refused;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 14, 0xFFFF);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    std::memcpy(info->message, err.first, sizeof err.first);
    jpeg_destroy_decompress(&cinfo);
    return JpegVerdict::CutOrCorrupt;
  }
  info->width = cinfo.image_width;
  info->height = cinfo.image_height;
  info->components = cinfo.num_components;
  info->adobe = cinfo.saw_Adobe_marker;
  // Checked on the header alone, before any pixel is decoded. No message is set; the caller
  // reports width and height instead.
  if (static_cast<uint64_t>(cinfo.image_width) * cinfo.image_height > kMaxImagePixels) {
    jpeg_destroy_decompress(&cinfo);
    return JpegVerdict::TooLarge;
  }
  // The decoded pixels are thrown away, so the fast, less exact transform is enough.
  cinfo.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * cinfo.output_components, 1);
  while (cinfo.output_scanline < cinfo.output_height && err.mgr.num_warnings == 0)
    jpeg_read_scanlines(&cinfo, row, 1);
  // After a warning the loop may have stopped early, and finishing with rows unread is itself an
  // error in libjpeg; destroying is allowed at any point. Finishing can also raise warnings, so ok
  // is worked out after it.
  if (err.mgr.num_warnings == 0) jpeg_finish_decompress(&cinfo);
  const bool ok = err.mgr.num_warnings == 0;
  std::memcpy(info->message, err.first, sizeof err.first);
  jpeg_destroy_decompress(&cinfo);
  return ok ? JpegVerdict::Whole : JpegVerdict::CutOrCorrupt;
}

}  // namespace

// On refusal out is untouched and why, when not null, gets the reason.
bool imageBody(const std::string& path, std::string& out, std::string* why) {
  auto refuse = [&](std::string text) {
    vt::diag("Immagine non usata: %s: %s", path.c_str(), text.c_str());
    if (why) *why = std::move(text);
    return false;
  };
  std::string data;
  if (!vt::io::readFile(path, data, kMaxImageBytes)) {
    // errno is read straight after readFile, before another call can change it. A file over the
    // limit was not read, so its size comes from stat, or shows as 0 if that fails.
    if (errno != EFBIG) return refuse(std::string("cannot be read (") + std::strerror(errno) + ")");
    struct stat st {};
    const unsigned long long bytes =
        ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    return refuse(fmt("%llu bytes, more than the %llu bytes an image may have", bytes,
                      static_cast<unsigned long long>(kMaxImageBytes)));
  }
  // A JPEG starts with its SOI marker: without it the file is no JPEG at all.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0xFF ||
      static_cast<unsigned char>(data[1]) != 0xD8)
    return refuse("not a JPEG");
  JpegInfo info;
  switch (jpegDecode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &info)) {
    case JpegVerdict::Whole: break;
    case JpegVerdict::TooLarge:
      return refuse(fmt("%u x %u pixels, more than the %llu pixels an image may have", info.width,
                        info.height, static_cast<unsigned long long>(kMaxImagePixels)));
    case JpegVerdict::CutOrCorrupt:
      return refuse(std::string("not a whole JPEG image that can be placed (cut short or corrupt: ") +
                    info.message + ")");
    case JpegVerdict::Refused:
      return refuse(std::string("a JPEG image that cannot be placed (") + info.message + ")");
  }
  if (info.width == 0 || info.height == 0) return refuse("a JPEG image without pixels");
  const char* space = nullptr;
  std::string decode;
  switch (info.components) {
    case 1: space = "/DeviceGray"; break;
    case 3: space = "/DeviceRGB"; break;
    case 4:
      space = "/DeviceCMYK";
      // Adobe's CMYK JPEGs hold inverted samples.
      if (info.adobe) decode = "/Decode[1 0 1 0 1 0 1 0]";
      break;
    default:
      return refuse(fmt("a JPEG image of %d colour components (1, 3 or 4 can be placed)",
                        info.components));
  }
  // DCTDecode takes the JPEG file as it is, so data goes in whole and the dictionary only repeats
  // what the header said.
  out = streamBody("<</Type/XObject/Subtype/Image/Width " + dec(info.width) + "/Height " +
                       dec(info.height) + "/ColorSpace" + space + decode +
                       "/BitsPerComponent 8/Filter/DCTDecode",
                   data);
  return true;
}

}  // namespace qx
