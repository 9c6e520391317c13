// The application's images by name ("checkGreen.png", "crossRed.png",
// "sign1.png", "sign1.icns", "mark.icns", "signAndMark.png", "save.icns";
// the main window's "sfondo780x290.png", "3_1.png", "3_1B.png" ...), built
// into the program; a null pixmap for any other name.
#pragma once

#include <QPixmap>
#include <QString>

QPixmap appImage(const QString& name);
