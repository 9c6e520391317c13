// The kinds of file the document window tells apart by name: the
// extension lists of its viewers and envelopes. The kind the verifier
// judged takes their place when it judged one (MyDocument::typeForKind).
#pragma once

#include <QString>
#include <QStringList>

namespace documentkind {

inline const QStringList kTextType = {"txt", "sql", "rtf", "rtfd", "log"};
inline const QStringList kPdfType = {"pdf"};
inline const QStringList kImageType = {"tiff", "tif", "jpeg", "jpg", "gif", "png"};
inline const QStringList kHtmlType = {"html", "htm"};
inline const QStringList kCryptType = {"p7m", "P7M"};
inline const QStringList kMarkedType = {"m7m", "M7M"};
inline const QStringList kEncryptType = {"p7e"};

// A lower-case extension one of the viewers shows (PDF, image, text, HTML).
inline bool hasViewer(const QString& ext) {
  return kImageType.contains(ext) || kPdfType.contains(ext) || kTextType.contains(ext) ||
         kHtmlType.contains(ext);
}

}  // namespace documentkind
