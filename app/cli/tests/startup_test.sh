#!/usr/bin/env bash
# `orvo-cli verify` loads only what verification needs: neither Qt (nor its
# network and D-Bus modules), the keychain, Kerberos, D-Bus nor the PDF
# layer's libraries, whether the CRL checks are on or off, read from what
# the dynamic loader reports loading (LD_DEBUG=files also names the
# libraries opened later with dlopen) and from the program's NEEDED list.
# A CMS envelope maps no XML library either (libxml2, libxslt, nor ICU and
# LZMA, which come with libxml2) and no zlib; an XML signature still
# verifies, with libxml2 opened for it. The other commands are handed to orvo-cli-tools
# and still run.
#   startup_test.sh ORVO_CLI SOURCE_DIR
set -uo pipefail
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-startup.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/testing/preloads.sh"
drop_sanitizer_preloads
export ORVO_VERIFY_DIR="$WORK/trust"
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
PKI="$WORK/pki"
openssl x509 -in "$PKI/inter.pem" -outform DER | cat "$PKI/root.der" - > "$WORK/cas.der" || exit 1
"$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1
printf 'documento\n' > "$WORK/doc.txt"
openssl cms -sign -binary -md sha256 -cades -nodetach -outform DER -in "$WORK/doc.txt" \
  -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$WORK/s.p7m" || exit 1
openssl cms -sign -binary -md sha256 -cades -outform DER -in "$WORK/doc.txt" \
  -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$WORK/d.p7s" || exit 1

"$ROOT/testing/verify/make-xades.sh" --signer "$PKI" "$PKI/ds0.pem" "$PKI/ds0.key" "$WORK/s.xml" || exit 1

# What a verification must not load (a basename pattern for grep -E).
FORBIDDEN='lib(Qt6[A-Za-z]*|qt6keychain|dbus-1|gssapi_krb5|krb5|proxy|glib-2\.0|mupdf[a-z-]*|freetype|harfbuzz|jpeg|openjp2|jbig2dec|mujs|gumbo)\.so'
# What only an XML file needs, and zlib (a PDF's).
XML_LIBS='lib(xml2|xslt|exslt|icu[a-z0-9]*|lzma|z)\.so'

# loads_nothing_forbidden STATUS ARGS...: `orvo-cli verify ARGS` exits with
# STATUS, and no library it loaded matches FORBIDDEN.
loads_nothing_forbidden() {
  local want="$1"; shift
  rm -f "$WORK"/ld.*
  LD_DEBUG=files LD_DEBUG_OUTPUT="$WORK/ld" "$CLI" verify "$@" >"$WORK/out" 2>"$WORK/err"
  local status=$?
  [ "$status" = "$want" ] || { echo "  exit $status"; cat "$WORK/out" "$WORK/err"; return 1; }
  local loaded
  loaded="$(grep -ho 'file=[^ ]*' "$WORK"/ld.* | sort -u)"
  [ -n "$loaded" ] || { echo "  the loader reported nothing"; return 1; }
  if grep -E "$FORBIDDEN" <<<"$loaded"; then echo "  loaded the above"; return 1; fi
  echo "$loaded" > "$WORK/loaded"
}
# maps_no_xml: the last verification loaded no XML library.
maps_no_xml() {
  if grep -E "$XML_LIBS" "$WORK/loaded"; then echo "  loaded the above"; return 1; fi
}
check "verify --no-crl: valid, nothing of Qt, D-Bus, keychain or PDF layer loaded" \
  loads_nothing_forbidden 0 --no-crl "$WORK/s.p7m"
check "  its verdict" grep -qx 'valid (revocation not checked)' "$WORK/out"
check "  no XML library (libxml2, libxslt, ICU, LZMA) nor zlib loaded" maps_no_xml
check "verify with the CRL checks on (the CRL cannot be fetched, so: could not verify): the same" \
  loads_nothing_forbidden 2 "$WORK/s.p7m"
check "  no XML library loaded" maps_no_xml
check "verify --content, --xml: the same" \
  loads_nothing_forbidden 0 --no-crl --xml "$WORK/r.xml" --content "$WORK/doc.txt" "$WORK/d.p7s"
check "  no XML library loaded" maps_no_xml
check "  the result document written, well-formed" xmllint --noout --nonet "$WORK/r.xml"
check "  in its schema" xmllint --noout --nonet --relaxng "$ROOT/testing/verify/result.rng" "$WORK/r.xml"
check "an XML signature still verifies: valid" loads_nothing_forbidden 0 --no-crl "$WORK/s.xml"
check "  its verdict" grep -qx 'valid (revocation not checked)' "$WORK/out"
check "  libxml2 opened for it" grep -q 'libxml2\.so' "$WORK/loaded"

# The system calls of a p7m verification (strace, when installed): no
# connection (the system log is reached only by a message), no folder made
# (the verifier's is there), no locale file read, no look into $TMPDIR for
# work folders (verify makes none).
calls_only_needed() {
  command -v strace >/dev/null || { echo "  (strace is not installed: not checked)"; return 0; }
  local tmp="${TMPDIR:-/tmp}"
  LANG=C.UTF-8 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f --seccomp-bpf -e trace=connect,socket,mkdir,mkdirat,openat -o "$WORK/calls" \
    "$CLI" verify --no-crl "$WORK/s.p7m" >/dev/null 2>&1 || { echo "  not valid under strace"; return 1; }
  if grep -E 'connect\(|socket\(|mkdir|/locale|gconv' "$WORK/calls" || grep -F "\"${tmp%/}\"" "$WORK/calls"; then
    echo "  the calls above"; return 1
  fi
}
check "a p7m verification connects nowhere, makes no folder, reads no locale file, scans no TMPDIR" \
  calls_only_needed

needed() { readelf -d "$CLI" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
check "the program needs none of them either" bash -c "! grep -E '$FORBIDDEN' <<<'$(needed)'"
check "  nor an XML library" bash -c "! grep -E '$XML_LIBS' <<<'$(needed)'"

# The other commands run in orvo-cli-tools: a module that is not there is
# reported by it (exit 1, the layer's text), the bad command line still by
# orvo-cli, and an unknown command is never handed on.
hands_on() {
  local err status
  err="$(ORVO_PKCS11_MODULE="$WORK/no-module.so" "$CLI" certs 2>&1 >/dev/null)"; status=$?
  [ "$status" = 1 ] && [[ "$err" == "orvo-cli: "*"codice 0x"* ]] || { echo "  exit $status: $err"; return 1; }
}
check "certs is run by orvo-cli-tools" hands_on
check "an unknown command: exit 2, told by orvo-cli" \
  bash -c "'$CLI' frobnicate 2>&1 >/dev/null | grep '^orvo-cli: frobnicate: unknown command' >/dev/null; test \${PIPESTATUS[0]} = 2"
finish
