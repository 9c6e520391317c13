#!/usr/bin/env bash
# The program installed as a Linux desktop program: `cmake --install` into a
# DESTDIR puts orvo, orvo-cli, the PKCS#11 module, the kelpie daemon, the
# Pref.ini naming the installed module, the .desktop entry, the icon and the
# MIME types in place; desktop-file-validate accepts the entry, the MIME
# database built from our types knows every extension, and the entry's
# MimeType line names each of them; `orvo --help` and `--version` print and
# end without opening a window; an unknown option is refused in Italian with
# status 2, display or not.
#   desktop-install.sh BUILD_DIR
set -uo pipefail
BUILD="$1"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-install.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../cli/tests/checks.sh"

DEST="$WORK/root"
check "cmake --install into a DESTDIR" \
  env DESTDIR="$DEST" cmake --install "$BUILD" --prefix /usr
LIBDIR=$(cd "$DEST/usr" && ls -d lib/*/orvo lib/orvo 2>/dev/null | head -1)
for f in bin/orvo bin/orvo-cli sbin/kelpie "$LIBDIR/liboqPKCS11.so" share/orvo/Pref.ini \
         share/applications/orvo.desktop share/icons/hicolor/scalable/apps/orvo.svg \
         share/mime/packages/orvo.xml; do
  check "installed: $f" test -s "$DEST/usr/$f"
done
check "Pref.ini names the installed module" \
  grep -qx "liboqPKCS11=/usr/$LIBDIR/liboqPKCS11.so" "$DEST/usr/share/orvo/Pref.ini"
check "desktop-file-validate accepts the entry" \
  desktop-file-validate "$DEST/usr/share/applications/orvo.desktop"
check "the icon is well-formed SVG" xmllint --noout "$DEST/usr/share/icons/hicolor/scalable/apps/orvo.svg"

# The MIME database of our types alone: each extension is one of ours, and
# the entry opens each type.
mkdir -p "$WORK/mime/packages"
cp "$DEST/usr/share/mime/packages/orvo.xml" "$WORK/mime/packages/"
check "update-mime-database takes the types" sh -c 'update-mime-database "$1" >/dev/null 2>&1' _ "$WORK/mime"
MIMETYPES=$(sed -n 's/^MimeType=//p' "$DEST/usr/share/applications/orvo.desktop")
for ext in p7m p7s m7m tsd tsr p7e; do
  type=$(awk -F: -v e="*.$ext" '$3 == e { print $2 }' "$WORK/mime/globs2")
  check "*.$ext has a type ($type)" test -n "$type"
  check "the entry opens $type" grep -q "\\(^\\|;\\)$type;" <<<"$MIMETYPES"
done

ORVO="$DEST/usr/bin/orvo"
help_out=$(QT_QPA_PLATFORM=offscreen timeout 60 "$ORVO" --help 2>&1); help_rc=$?
check "orvo --help ends at once with 0" test "$help_rc" -eq 0
check "orvo --help prints the usage" grep -q -- "--version" <<<"$help_out"
check "orvo --help names the files it opens" grep -q "file" <<<"$help_out"
version_out=$(QT_QPA_PLATFORM=offscreen timeout 60 "$ORVO" --version 2>&1); version_rc=$?
check "orvo --version ends at once with 0" test "$version_rc" -eq 0
check "orvo --version prints the version" grep -qE "OrvoX [0-9]+\.[0-9]+" <<<"$version_out"
# Every line of the help in Italian, Qt's own too.
check "orvo --help speaks Italian" bash -c '! grep -qiE "displays|usage|options:" <<<"$1"' _ "$help_out"
check "orvo --help says what -h does" grep -qE -- "-h, --help +Mostra" <<<"$help_out"
# Without any display: printed all the same.
for opt in --help --version; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 "$ORVO" $opt 2>&1); rc=$?
  check "orvo $opt without a display ends with 0" test "$rc" -eq 0
  check "orvo $opt without a display prints" grep -qE -- "--version|OrvoX [0-9]" <<<"$out"
done
bad_out=$(QT_QPA_PLATFORM=offscreen timeout 60 "$ORVO" --no-such-option 2>&1); bad_rc=$?
check "an unknown option is refused, not opened" test "$bad_rc" -ne 0
check "the refusal names the option" grep -q "no-such-option" <<<"$bad_out"
# An unknown option is told in Italian and ends with 2, with a display or
# without any (never the toolkit's abort).
for display in "QT_QPA_PLATFORM=offscreen" "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"; do
  out=$(env $display timeout 60 "$ORVO" --bogus 2>&1); rc=$?
  check "orvo --bogus ($display) ends with 2" test "$rc" -eq 2
  check "orvo --bogus ($display) says so in Italian" grep -qxF "Opzione sconosciuta 'bogus'." <<<"$out"
done
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 "$ORVO" a.pdf 2>&1); rc=$?
check "orvo without a display says why it cannot open windows" \
  test "$rc" -eq 1 -a "$out" = "Nessuno schermo disponibile: impostare DISPLAY o WAYLAND_DISPLAY."
finish
