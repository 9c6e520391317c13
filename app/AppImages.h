// The application's images by name ("checkGreen.png", "crossRed.png",
// "sign1.png", "sign1.icns", "mark.icns", "signAndMark.png", "save.icns"),
// built into the program; a null pixmap for any other name.
#pragma once

#include <QPixmap>
#include <QString>

QPixmap appImage(const QString& name);
