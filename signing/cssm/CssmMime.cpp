// m7m files: a signed envelope and its time-stamp text in one MIME
// multipart/mixed message with the boundary "Orvo", CRLF throughout, nothing
// encoded. Split from the end: the envelope may hold the boundary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "CssmLayer.h"
#include "CssmLog.h"
#include "vtFileIO.h"
#include "vtTsReply.h"

namespace {

constexpr std::string_view kHeadBefore =
    "Mime-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"Orvo\"\r\n"
    "\r\n"
    "--Orvo\r\n"
    "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"";
constexpr std::string_view kHeadMiddle =
    "\"\r\n"
    "Content-Transfer-Encoding: binary\r\n"
    "Content-Disposition: attachment; filename=\"";
constexpr std::string_view kHeadAfter =
    "\"\r\n"
    "Content-Description: Signed envelope\r\n"
    "\r\n";
constexpr std::string_view kStampBefore =
    "\r\n"
    "--Orvo\r\n"
    "Content-Type: application/timestamp; name=\"";
constexpr std::string_view kStampAfter =
    "\"\r\n"
    "Content-Description: Timestamp\r\n"
    "\r\n";
constexpr std::string_view kEnd = "\r\n--Orvo--\r\n\r\n";

std::string header(const std::string& p) {
  std::string h(kHeadBefore);
  h += p;
  h += kHeadMiddle;
  h += p;
  h += kHeadAfter;
  return h;
}

std::string trailer(const std::string& p, const std::string& t) {
  std::string h(kStampBefore);
  h += p;
  h += kHeadMiddle;
  h += p;
  h += kStampAfter;
  h += t;
  h += kEnd;
  return h;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The quoted name of a part header: P between `before` and the closing quote
// (no quote, CR or LF in it).
bool quotedName(std::string_view s, std::string_view before, std::string& name) {
  if (!startsWith(s, before)) return false;
  s.remove_prefix(before.size());
  const size_t end = s.find_first_of("\"\r\n");
  if (end == std::string_view::npos || s[end] != '"') return false;
  name.assign(s.substr(0, end));
  return true;
}

}  // namespace

int CssmLayer::MIMEPack(const QString& p7m, const QString& m7m) {
  qCInfo(lcCssm) << "MIMEPack:" << p7m << "m7m:" << m7m;
  const std::string p = p7m.toStdString();  // UTF-8, verbatim
  if (temporalMark_.isNull() || p.find_first_of("\"\r\n") != std::string::npos) {
    qCWarning(lcCssm, "MIMEPack: m7m file not written (no time-stamp, or a name that cannot be "
                      "quoted)");
    return 19;
  }
  const std::string envelope = QFile::encodeName(p7m).toStdString();
  const int fd = ::open(envelope.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      vt::io::isOpenFile(QFile::encodeName(m7m).toStdString(), fd)) {
    if (fd >= 0) ::close(fd);
    qCWarning(lcCssm, "MIMEPack: m7m file not written (the envelope cannot be read)");
    return 19;
  }
  vt::io::Output out(QFile::encodeName(m7m).toStdString());
  bool ok = out.open() && out.write(header(p)) && vt::io::copyInto(fd, out);
  ::close(fd);
  const std::string t = temporalMark_.toStdString();
  ok = ok && out.write(trailer(p, t)) && out.commit((st.st_mode & 07777) | S_IWUSR);
  qCInfo(lcCssm) << "MARCA TEMPORALE:" << temporalMark_;
  if (!ok) {
    qCWarning(lcCssm, "MIMEPack: m7m file not written");
    return 19;
  }
  return 0;
}

int CssmLayer::MIMEUnpack(const QString& m7m, const QString& p7m) {
  const std::string path = QFile::encodeName(m7m).toStdString();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  vt::io::MappedFile map;
  if (fd < 0 || !map.map(fd)) {
    if (fd >= 0) ::close(fd);
    return 5;
  }
  ::close(fd);
  const std::string_view file = map.view();
  std::string p, again;
  if (!quotedName(file, kHeadBefore, p)) return 21;
  const std::string head = header(p);
  if (!startsWith(file, head)) return 21;
  // The time-stamp part is the last one: found from the end.
  if (file.size() < head.size() + kEnd.size() || file.substr(file.size() - kEnd.size()) != kEnd)
    return 21;
  const std::string_view body = file.substr(head.size(), file.size() - head.size() - kEnd.size());
  const size_t stampAt = body.rfind(kStampBefore);
  if (stampAt == std::string_view::npos) return 21;
  const std::string_view stamp = body.substr(stampAt);
  if (!quotedName(stamp, kStampBefore, again)) return 21;
  std::string stampHead(kStampBefore);
  stampHead += again;
  stampHead += kHeadMiddle;
  stampHead += again;
  stampHead += kStampAfter;
  if (!startsWith(stamp, stampHead)) return 21;
  const std::string_view text = stamp.substr(stampHead.size());
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString mark = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (utf8.hasError()) return 21;
  struct stat st{};
  ::stat(path.c_str(), &st);
  if (!vt::io::writeFileAtomically(QFile::encodeName(p7m).toStdString(),
                                   {body.substr(0, stampAt)}, (st.st_mode & 07777) | S_IWUSR))
    return 20;
  temporalMark_ = mark;
  qCInfo(lcCssm) << "temporalMark" << temporalMark_;
  return 0;
}

QString CssmLayer::tempFilep7mOfFile(const QString& file) {
  const QString folder = privateFolder();
  if (folder.isEmpty()) return {};
  const QString path =
      QStringLiteral("%1/orvoTempMarca.%2.p7m").arg(folder, QFileInfo(file).suffix());
  qCInfo(lcCssm) << "tempFilep7m :" << path;
  return path;
}

int CssmLayer::marcaturaTemporaleFile(const QString& file, const QString& out,
                                      const QString& user, const QString& password,
                                      bool soloMarca) {
  if (digest(file) != 0) return 26;
  if (writeTemporalMark(serviceUrl_, user, password) != 0) return 27;
  // The stamp must be over the digest sent.
  vt::ts::Token token;
  const QByteArray text = temporalMark_.toUtf8();
  const auto fault = vt::ts::checkBase64Reply(
      std::string_view(text.constData(), static_cast<size_t>(text.size())), "SHA1",
      std::string_view(digest_.constData(), static_cast<size_t>(digest_.size())), token);
  if (fault != vt::ts::ReplyFault::None) {
    qCWarning(lcCssm) << "marca temporale non valida:" << vt::ts::faultText(fault);
    return 27;
  }
  const QString envelope = soloMarca ? file : tempFilep7mOfFile(file);
  if (envelope.isEmpty() || MIMEPack(envelope, out) != 0) return 28;
  if (temporalMark_.isEmpty()) return 27;
  return 0;
}
