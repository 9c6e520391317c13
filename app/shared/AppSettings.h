// The application's settings (organisation and application "Orvo", as the
// stored time-stamp account).
#pragma once

#include <QSettings>

inline QSettings appSettings() { return QSettings(QStringLiteral("Orvo"), QStringLiteral("Orvo")); }
