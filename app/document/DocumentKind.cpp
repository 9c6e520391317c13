// The kind of a document window's file: by its name, by the verifier's
// judgement, by its first bytes; the document a detached signature signs.
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include "DocumentKind.h"
#include "MyDocument.h"
#include "OwnedFile.h"

using namespace documentkind;

QString MyDocument::typeForPath(const QString& path) {
  const QString ext = QFileInfo(path).suffix();
  const QString lower = ext.toLower();
  if (kPdfType.contains(lower)) return QStringLiteral("PdfType");
  if (kImageType.contains(lower)) return QStringLiteral("ImageType");
  if (kTextType.contains(lower)) return QStringLiteral("TextType");
  if (kHtmlType.contains(lower)) return QStringLiteral("HtmlType");
  if (kCryptType.contains(ext) || lower == QLatin1String("p7m")) return QStringLiteral("p7m");
  if (kMarkedType.contains(ext) || lower == QLatin1String("m7m")) return QStringLiteral("m7m");
  return QStringLiteral("otherType");
}

QString MyDocument::typeForKind(const QString& kind, const QString& path) {
  if (kind == QLatin1String("PDF file")) return QStringLiteral("PdfType");
  // What an XML signature signs is its text.
  if (kind == QLatin1String("XML file")) return QStringLiteral("TextType");
  if (kind == QLatin1String("PKCS7 file") || kind == QLatin1String("CMS file"))
    return QStringLiteral("p7m");
  if (kind == QLatin1String("M7M file")) return QStringLiteral("m7m");
  if (!kind.isEmpty()) return QStringLiteral("otherType");
  const QString byName = typeForPath(path);
  // Nothing verified: a "PDF" whose first bytes are markup is shown as the
  // text it is, never as the page a PDF reader would find further on.
  if (byName == QLatin1String("PdfType") && startsAsMarkup(path)) return QStringLiteral("TextType");
  return byName;
}

bool MyDocument::startsAsMarkup(const QString& path) {
  // A FIFO or a device by that name is not read, never waited on.
  const int fd = foundation::openRegularFile(QFile::encodeName(path).constData(), O_RDONLY);
  if (fd < 0) return false;
  QFile f;
  if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  const QByteArray head = f.read(1024);
  qsizetype i = head.startsWith("\xEF\xBB\xBF") ? 3 : 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  return i < head.size() && head[i] == '<';
}

bool MyDocument::stampsTheDocumentBeside(const QString& path) {
  const QString suffix = QFileInfo(path).suffix();
  return suffix.compare(QLatin1String("tsr"), Qt::CaseInsensitive) == 0 ||
         suffix.compare(QLatin1String("tst"), Qt::CaseInsensitive) == 0;
}

QString MyDocument::detachedDocumentFor(const QString& path) {
  if (QFileInfo(path).suffix().compare(QLatin1String("p7s"), Qt::CaseInsensitive) != 0 &&
      !stampsTheDocumentBeside(path))
    return {};
  return path.left(path.size() - 4);
}
