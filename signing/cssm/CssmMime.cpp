// m7m files (layout in vtM7m.h): packed in pieces, split in-process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "CssmLayer.h"
#include "CssmLog.h"
#include "OwnedFile.h"
#include "SignerVerification.h"
#include "Wipe.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtM7m.h"
#include "vtTsReply.h"

int CssmLayer::MIMEPack(const QString& p7m, const QString& m7m, const QString& name) {
  qCInfo(lcCssm, "MIMEPack: %s m7m: %s", qUtf8Printable(p7m), qUtf8Printable(m7m));
  // The parts are named by file name alone (UTF-8, verbatim), never by path.
  const std::string p = vt::m7m::partName(name.isEmpty() ? p7m.toStdString() : name.toStdString());
  const std::string s = vt::m7m::stampName(p);
  if (temporalMark_.isNull() || !vt::m7m::quotable(p) || !vt::m7m::quotable(s)) {
    qCWarning(lcCssm,
              "MIMEPack: m7m file not written (no time-stamp, or a name that cannot be "
              "quoted)");
    return 19;
  }
  const std::string envelope = QFile::encodeName(p7m).toStdString();
  const int fd = foundation::openRegularFile(envelope.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      vt::io::isOpenFile(QFile::encodeName(m7m).toStdString(), fd)) {
    if (fd >= 0) ::close(fd);
    qCWarning(lcCssm, "MIMEPack: m7m file not written (the envelope cannot be read)");
    return 19;
  }
  // A boundary found in no part: the envelope is looked through mapped.
  const std::string t = temporalMark_.toStdString();
  std::string boundary;
  {
    vt::io::MappedFile map;
    if (map.map(fd)) boundary = vt::m7m::chooseBoundary(p + "\n" + s, t, map.view());
  }
  if (boundary.empty()) {
    ::close(fd);
    qCWarning(lcCssm, "MIMEPack: m7m file not written (no boundary for the parts)");
    return 19;
  }
  vt::io::Output out(QFile::encodeName(m7m).toStdString());
  bool ok = out.open() && out.write(vt::m7m::header(p, boundary)) && vt::io::copyInto(fd, out);
  ::close(fd);
  ok = ok && out.write(vt::m7m::trailer(s, t, boundary)) &&
       out.commit((st.st_mode & 07777) | S_IWUSR);
  qCInfo(lcCssm, "MARCA TEMPORALE: %s", qUtf8Printable(temporalMark_));
  if (!ok) {
    const int e = errno;
    writeFault_ = QFile::decodeName(QByteArray::fromStdString(out.path())) + QStringLiteral(": ") +
                  QString::fromStdString(vt::systemErrorText(e));
    qCWarning(lcCssm, "MIMEPack: m7m file not written");
    return 19;
  }
  return 0;
}

int CssmLayer::MIMEUnpack(const QString& m7m, const QString& p7m) {
  const std::string path = QFile::encodeName(m7m).toStdString();
  const std::string envelope = QFile::encodeName(p7m).toStdString();
  const int fd = foundation::openRegularFile(path.c_str(), O_RDONLY);
  vt::io::MappedFile map;
  struct stat st {};
  if (fd < 0 || !map.map(fd) || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return 5;
  }
  // The envelope never replaces the m7m it comes from.
  const bool same = envelope == path || vt::io::isOpenFile(envelope, fd);
  ::close(fd);
  if (same) {
    qCWarning(lcCssm, "MIMEUnpack: %s: the envelope would replace the m7m file",
              qUtf8Printable(p7m));
    return 20;
  }
  vt::m7m::Parts parts;
  if (!vt::m7m::split(map.view(), parts)) return 21;
  const std::string_view text = parts.text;
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString mark = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (utf8.hasError()) return 21;
  if (!vt::io::writeFileAtomically(envelope, {parts.envelope}, (st.st_mode & 07777) | S_IWUSR))
    return 20;
  temporalMark_ = mark;
  qCInfo(lcCssm, "temporalMark %s", qUtf8Printable(temporalMark_));
  return 0;
}

QString CssmLayer::tempFilep7mOfFile(const QString& file) {
  const QString folder = privateFolder();
  if (folder.isEmpty()) return {};
  const QString path =
      QStringLiteral("%1/orvoTempMarca.%2.p7m").arg(folder, QFileInfo(file).suffix());
  qCInfo(lcCssm, "tempFilep7m :%s", qUtf8Printable(path));
  return path;
}

namespace {

// What the signers of the envelope at `path` claim of their signing time,
// as the verifier reads it from the m7m: none when nothing is claimed or the
// file cannot be read (then nothing is packed either).
std::optional<time_t> envelopeClaim(const QString& path) {
  const int fd = foundation::openRegularFile(QFile::encodeName(path).constData(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  vt::io::MappedFile map;
  const bool mapped = map.map(fd);
  ::close(fd);
  const std::string_view bytes = map.view();
  if (!mapped || bytes.size() > UINT32_MAX) return std::nullopt;
  return verify::latestClaimedSigningTime(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          static_cast<uint32_t>(bytes.size()));
}

}  // namespace

int CssmLayer::marcaturaTemporaleFile(const QString& file, const QString& out, const QString& user,
                                      const QString& password, bool soloMarca) {
  return marcaturaTemporaleFile(file, out, user, cssm::Utf8Secret(password), soloMarca);
}

int CssmLayer::marcaturaTemporaleFile(const QString& file, const QString& out, const QString& user,
                                      const vt::Secret& password, bool soloMarca) {
  markFault_.clear();
  markFaultCode_ = 0;
  writeFault_.clear();
  // The stamp covers the envelope packed, so the signatures in it.
  const QString envelope = soloMarca ? file : tempFilep7mOfFile(file);
  if (envelope.isEmpty()) return 28;
  if (digest(envelope) != 0) return 26;
  if (writeTemporalMark(serviceUrl_, user, password) != 0) return 27;
  // The stamp must be over the digest sent, by a trusted authority, and
  // date every signer of the envelope as the verifier will read them.
  vt::ts::Token token;
  const QByteArray text = temporalMark_.toUtf8();
  const auto fault = vt::ts::checkBase64Reply(
      std::string_view(text.constData(), static_cast<size_t>(text.size())), "SHA1",
      std::string_view(digest_.constData(), static_cast<size_t>(digest_.size())), token, {},
      envelopeClaim(envelope));
  if (fault != vt::ts::ReplyFault::None) {
    // Told once, by the caller that shows markFault().
    markFault_ = QString::fromStdString(vt::ts::faultMessage(fault, token));
    markFaultCode_ = vt::ts::faultCode(fault);
    return 27;
  }
  // A signed copy is named after the file it signs, as the envelope
  // written beside it would be.
  if (MIMEPack(envelope, out, soloMarca ? QString() : QFileInfo(file).fileName() + QStringLiteral(".p7m")) != 0)
    return 28;
  if (temporalMark_.isEmpty()) return 27;
  return 0;
}
