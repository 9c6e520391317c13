// Pref.ini read by what it holds: its bytes read whole and parsed at every
// call, never a copy kept by the file's size and modification time (two
// writes within one tick of the file system's clock leave both alike).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// The most a Pref.ini may hold: a larger file holds no setting (it is told
// in the log).
inline constexpr qsizetype kMaxPrefBytes = 64 * 1024;

// The settings of the file at `path`, read now: none when it is missing,
// not a regular file, larger than kMaxPrefBytes or unreadable (each told in
// the log but a missing file).
QVariantMap readPrefFile(const QString& path);

// The settings of Pref.ini's text (UTF-8), as QSettings names them: "key"
// for a line "key=value" before any section or in "[General]", and
// "Section/key" in any other section. Names and values are trimmed, a value
// wholly in double quotes loses them, a later line of a name takes the
// place of an earlier one; empty lines, lines starting with ';' and lines
// without '=' or without a name hold nothing.
QVariantMap parsePrefText(const QByteArray& text);
