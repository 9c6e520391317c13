// The application's images by name ("checkGreen.png", "crossRed.png", "inVerifica.png",
// "sign1.png", "sign1.icns", "mark.icns", "signAndMark.png", "save.icns";
// the main window's "sfondo780x290.png", "3_1.png", "3_1B.png" ...), built
// into the program; a null pixmap for any other name.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// The standard style's warning sign, by this name: the mark of a verdict
// that could not be given (a signer not verified).
inline constexpr const char* kWarningImage = "avviso";

QPixmap appImage(const QString& name);
// The same drawn `size` large in the window, smoothly scaled, sharp on a
// scaled screen.
QPixmap appImage(const QString& name, const QSize& size);

// A signer's icon in a list: its kind's picture (`signImage`) with its
// verdict's check or cross (`checkImage`) as a badge at the lower right.
QIcon signerIcon(const QString& signImage, const QString& checkImage);
