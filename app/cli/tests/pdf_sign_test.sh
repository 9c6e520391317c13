#!/usr/bin/env bash
# orvo-cli sign --pdf on a SoftHSM token holding DS0 alone, judged by pdfsig,
# qpdf and cmp; signatures of pdfsig before and after ours stay valid.
#   pdf_sign_test.sh ORVO_CLI SOURCE_DIR
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-pdf.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/pdf/make-pdfs.sh" "$WORK/pdfs" >/dev/null || exit 1
export SOFTHSM2_CONF="$WORK/hsm/softhsm2-ds0.conf"
export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
PIN=12345678
DB="sql:$WORK/nss"
mkdir -p "$WORK/nss"
certutil -N -d "$DB" --empty-password &&
  certutil -A -d "$DB" -n root -t C,C,C -i "$WORK/pki/root.pem" &&
  openssl pkcs12 -export -in "$WORK/pki/ds0.pem" -inkey "$WORK/pki/ds0.key" -name ds0 \
    -passout pass:x -out "$WORK/ds0.p12" &&
  pk12util -i "$WORK/ds0.p12" -d "$DB" -W x -K "" >/dev/null || exit 1

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
signpdf() { "$CLI" sign --pdf --pin-fd 3 "$@" 3<<<"$PIN"; }
# pdfsig's report of signature N (1-based) of FILE. Debian's pdfsig reports
# every certificate as "Unknown issue" under -no-ocsp; the test certificates
# name no responder, so nothing leaves the machine without it.
report() { pdfsig -nssdir "$DB" "$1" 2>/dev/null | awk -v n="$2" '/^Signature #/ { s++ } s == n'; }
valid() {  # valid FILE N total|partial
  local r; r="$(report "$1" "$2")"
  grep -q "Signature is Valid." <<<"$r" && grep -q "Certificate is Trusted." <<<"$r" &&
    if [ "$3" = total ]; then grep -q "Total document signed" <<<"$r"
    else grep -q "Not total document signed" <<<"$r"; fi || { echo "$r"; return 1; }
}
clean() { local out; out="$(qpdf --check "$1" 2>&1)" && ! grep -q WARNING <<<"$out" || { echo "$out"; return 1; }; }
keeps() { cmp -s -n "$(stat -c%s "$1")" "$1" "$2"; }

for shape in base xrefstream rot90 form-indirect; do
  in="$WORK/pdfs/$shape.pdf"
  case_shape() {
    signpdf --reason "Approvazione" --location "Roma" "$in" >/dev/null || return 1
    local out="$WORK/pdfs/$shape-firmato.pdf"
    valid "$out" 1 total && clean "$out" && keeps "$in" "$out" &&
      report "$out" 1 | grep "ETSI.CAdES.detached" >/dev/null || return 1
    signpdf --out "$WORK/$shape-2.pdf" "$out" >/dev/null &&
      valid "$WORK/$shape-2.pdf" 1 partial && valid "$WORK/$shape-2.pdf" 2 total &&
      report "$WORK/$shape-2.pdf" 2 | grep "qxpades sig 2" >/dev/null && clean "$WORK/$shape-2.pdf" &&
      keeps "$out" "$WORK/$shape-2.pdf"
  }
  check "$shape: signed, then signed again" case_shape
done

ours_then_pdfsig() {
  pdfsig -nssdir "$DB" -add-signature -nick ds0 "$WORK/pdfs/base-firmato.pdf" "$WORK/both1.pdf" \
    >/dev/null 2>&1 && valid "$WORK/both1.pdf" 1 partial && valid "$WORK/both1.pdf" 2 total
}
check "pdfsig signs after us" ours_then_pdfsig
pdfsig_then_ours() {
  pdfsig -nssdir "$DB" -add-signature -nick ds0 "$WORK/pdfs/classic.pdf" "$WORK/theirs.pdf" \
    >/dev/null 2>&1 && signpdf --out "$WORK/both2.pdf" "$WORK/theirs.pdf" >/dev/null &&
    valid "$WORK/both2.pdf" 1 partial && valid "$WORK/both2.pdf" 2 total && clean "$WORK/both2.pdf"
}
check "we sign after pdfsig" pdfsig_then_ours

# The /Rect of each signature widget of FILE, one "x1 y1 x2 y2" a line.
widgets() {
  qpdf --qdf --object-streams=disable "$1" - 2>/dev/null | "$ORVO_PYTHON" -c '
import re, sys
text = sys.stdin.buffer.read().decode("latin-1")
for chunk in text.split("endobj"):
    if "/Widget" in chunk and "/FT /Sig" in chunk:
        m = re.search(r"/Rect\s*\[([^\]]*)\]", chunk)
        if m:
            print(" ".join(str(int(float(v))) for v in m.group(1).split()))'
}
# Without --x/--y the box goes where the desktop first lays it: centred 120
# points from the right edge and 75 below the top of the page as shown
# (/Rotate turns that corner), and orvo-cli says where; a second signature
# goes below the first, 10 points apart. The pages are 595 x 842 points.
default_box() {  # default_box SHAPE RECT
  local err
  err="$(signpdf --out "$WORK/$1-box.pdf" "$WORK/pdfs/$1.pdf" 2>&1 >/dev/null)" || { echo "$err"; return 1; }
  grep -qxF "orvo-cli: riquadro della firma: pagina 1, [$2] (punti; --x/--y ne danno il centro)" <<<"$err" &&
    [ "$(widgets "$WORK/$1-box.pdf")" = "$2" ] || { echo "$err"; widgets "$WORK/$1-box.pdf"; return 1; }
}
check "no --x/--y: the box at the top right" default_box base "375 727 575 807"
check "no --x/--y on a page turned by 90: the corner as shown" default_box rot90 "35 622 115 822"
second_box() {
  local err
  err="$(signpdf --out "$WORK/second-box.pdf" "$WORK/base-box.pdf" 2>&1 >/dev/null)" &&
    grep -qxF "orvo-cli: riquadro della firma: pagina 1, [375 637 575 717] (punti; --x/--y ne danno il centro)" <<<"$err" &&
    [ "$(widgets "$WORK/second-box.pdf" | tail -1)" = "375 637 575 717" ] || { echo "$err"; return 1; }
}
check "no --x/--y on a signed PDF: below the first box" second_box
# Standard error says where the box went for every signature, the third
# and a given centre too.
third_box() {
  local err
  err="$(signpdf --out "$WORK/third-box.pdf" "$WORK/second-box.pdf" 2>&1 >/dev/null)" &&
    grep -qxF "orvo-cli: riquadro della firma: pagina 1, [375 547 575 627] (punti; --x/--y ne danno il centro)" <<<"$err" &&
    err="$(signpdf --x 300 --y 400 --out "$WORK/given-box.pdf" "$WORK/pdfs/base.pdf" 2>&1 >/dev/null)" &&
    grep -qxF "orvo-cli: riquadro della firma: pagina 1, [200 360 400 440] (punti; --x/--y ne danno il centro)" <<<"$err" ||
    { echo "$err"; return 1; }
}
check "the third box and a given centre: where each went" third_box
# A 300 x 100 page takes the box within 10 points of its edges.
small_page() {
  local err
  err="$(signpdf --out "$WORK/small-box.pdf" "$WORK/pdfs/small.pdf" 2>&1 >/dev/null)" &&
    grep -qxF "orvo-cli: riquadro della firma: pagina 1, [90 10 290 90] (punti; --x/--y ne danno il centro)" <<<"$err" &&
    clean "$WORK/small-box.pdf" || { echo "$err"; return 1; }
}
check "a 300 x 100 page: the box on it" small_page
# No page is refused for where the box goes: a page tiled by 140 links, a
# 300 x 144 page with a field over it, a 200 x 200 page signed three times
# (no room for the margins), a 100 x 30 page (the box scaled down to fit).
# Standard error tells it before the PIN; every signature stays valid for
# pdfsig and orvo-cli verify, and qpdf finds the file clean.
export ORVO_VERIFY_DIR="$WORK/trust"
cat <(openssl x509 -in "$WORK/pki/root.pem" -outform DER) <(openssl x509 -in "$WORK/pki/inter.pem" -outform DER) \
  > "$WORK/cas.der" && "$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1
anyway() {  # anyway SHAPE TIMES TEXT: TEXT on standard error each time
  local in="$WORK/pdfs/$1.pdf" err k j out
  for k in $(seq 1 "$2"); do
    out="$WORK/$1-$k.pdf"
    err="$(signpdf --out "$out" "$in" 2>&1 >/dev/null)" && grep -qF "$3" <<<"$err" || { echo "$err"; return 1; }
    for j in $(seq 1 $((k - 1))); do valid "$out" "$j" partial || return 1; done
    valid "$out" "$k" total && clean "$out" && keeps "$in" "$out" || return 1
    "$CLI" verify --no-crl "$out" >"$WORK/verify.out" 2>&1 || { cat "$WORK/verify.out"; return 1; }
    in="$out"
  done
}
check "a page tiled by links: the box over them" anyway covered 1 "$WORK/pdfs/covered.pdf: nessun posto libero nella pagina 1 (595 x 842): il riquadro della firma va al suo posto predefinito, sopra quanto c'e' gia'"
check "a 300 x 144 page with a field: the box over it" anyway receipt 1 "nessun posto libero nella pagina 1 (300 x 144)"
check "a 200 x 200 page signed three times" anyway square 3 "orvo-cli: riquadro della firma: pagina 1, [0 85 200 165]"
check "a 100 x 30 page: the box scaled down" anyway tiny 1 "$WORK/pdfs/tiny.pdf: il riquadro della firma e' ridotto a 75 x 30 per stare nella pagina 1 (100 x 30)"
# PDFs signed twice whose every revision keeps its objects in object streams
# and its section in a cross-reference stream (testing/pdf/make-objstm-signed.py):
# a third signature, the two before it still valid for pdfsig and orvo-cli
# verify, the file clean for qpdf.
"$ORVO_PYTHON" "$ROOT/testing/pdf/make-objstm-signed.py" "$WORK/objstm" "$WORK/pki/ds0.pem" \
  "$WORK/pki/ds0.key" || exit 1
third_signature() {
  local in="$WORK/objstm/$1" out="$WORK/objstm/ours-$1" err
  err="$(signpdf --out "$out" "$in" 2>&1 >/dev/null)" || { echo "$err"; return 1; }
  valid "$out" 1 partial && valid "$out" 2 partial && valid "$out" 3 total && clean "$out" &&
    keeps "$in" "$out" || return 1
  "$CLI" verify --no-crl "$out" >"$WORK/verify.out" 2>&1 || { cat "$WORK/verify.out"; return 1; }
}
for f in objstm-both-created objstm-second-created objstm-two-fields; do
  check "$f.pdf: a third signature" third_signature "$f.pdf"
done
# PDFs Adobe Reader signed twice (testing/pdf/third-party: a linearized first
# revision, lines ended by a lone CR): a third signature; pdfsig finds the two
# before it valid as before, orvo-cli verify says of them what it said of the
# input (their certificates chain to no CA here) and finds ours valid, qpdf
# finds the file clean.
third_party() {
  local in="$ROOT/testing/pdf/third-party/$1" out="$WORK/ours-$1" err
  err="$(signpdf --out "$out" "$in" 2>&1 >/dev/null)" || { echo "$err"; return 1; }
  report "$out" 1 | grep -q "Signature is Valid." && report "$out" 2 | grep -q "Signature is Valid." &&
    valid "$out" 3 total && clean "$out" && keeps "$in" "$out" || return 1
  "$CLI" verify --no-crl "$in" >"$WORK/verify-in.out" 2>&1
  "$CLI" verify --no-crl "$out" >"$WORK/verify.out" 2>&1
  [ "$(sed 1d "$WORK/verify-in.out")" = "$(sed '1,2d' "$WORK/verify.out")" ] &&
    sed -n 2p "$WORK/verify.out" | grep -qxF 'signer "ROSSI MARIO": OK' ||
    { cat "$WORK/verify-in.out" "$WORK/verify.out"; return 1; }
}
for f in minimal-signed-twice-both-created minimal-signed-twice-second-created minimal-two-fields-signed-twice; do
  check "$f.pdf: a third signature" third_party "$f.pdf"
done
# A FieldMDP lock of the field "Comment" does not stop a new signature.
check "a FieldMDP lock of another field" eval 'signpdf --out "$WORK/fieldmdp.pdf" "$WORK/pdfs/fieldmdp-comment.pdf" >/dev/null 2>&1 && clean "$WORK/fieldmdp.pdf"'
# Refused before the PIN is asked (no PIN is given): the file and the reason named.
before_pin() {  # before_pin TEXT CLI-ARGS...
  local text="$1"; shift
  local err
  err="$("$CLI" sign --pdf --pin-fd 3 --out "$WORK/refused.pdf" "$@" 3</dev/null 2>&1 >/dev/null)" &&
    { echo "signed"; return 1; }
  grep -qF "$text" <<<"$err" && ! grep -q "PIN" <<<"$err" && [ ! -e "$WORK/refused.pdf" ] ||
    { echo "$err"; return 1; }
}
check "DocMDP /P 1" before_pin "$WORK/pdfs/cert-p1.pdf: Il PDF e' certificato senza modifiche consentite (DocMDP /P 1)" "$WORK/pdfs/cert-p1.pdf"
check "a box below the CropBox" before_pin "$WORK/pdfs/cropbox.pdf: --x 200 --y 60: il riquadro della firma (200 x 80) centrato li' non sta nella pagina 1 (300 x 400, da (50, 100) a (350, 500))" --x 200 --y 60 "$WORK/pdfs/cropbox.pdf"
# A JPEG of page 1 by pdftoppm, whole and cut after 300 bytes.
pdftoppm -jpeg -r 30 -singlefile "$WORK/pdfs/base.pdf" "$WORK/page" && head -c 300 "$WORK/page.jpg" >"$WORK/cut.jpg"
check "a whole JPEG" eval 'signpdf --image "$WORK/page.jpg" --out "$WORK/image.pdf" "$WORK/pdfs/base.pdf" >/dev/null 2>&1 && clean "$WORK/image.pdf"'
check "a JPEG cut short" before_pin "$WORK/pdfs/base.pdf: --image $WORK/cut.jpg: not a whole JPEG" --image "$WORK/cut.jpg" "$WORK/pdfs/base.pdf"
# A JPEG whose header says 10,000 x 10,000 pixels: its size and the bound.
"$ORVO_PYTHON" -c '
import sys
b = bytearray(open(sys.argv[1], "rb").read())
at = b.index(b"\xff\xc0")
b[at + 5:at + 9] = (10000).to_bytes(2, "big") * 2
open(sys.argv[2], "wb").write(b)' "$WORK/page.jpg" "$WORK/huge.jpg"
check "a JPEG of 10000 x 10000 pixels" before_pin "$WORK/pdfs/base.pdf: --image $WORK/huge.jpg: 10000 x 10000 pixels, more than the 67108864 pixels an image may have" --image "$WORK/huge.jpg" "$WORK/pdfs/base.pdf"
# The box lies where no word of the page is (pdftotext's word boxes, top-down).
clear_of_text() {
  pdftotext -bbox "$WORK/pdfs/base.pdf" - | "$ORVO_PYTHON" -c '
import re, sys
x1, y1, x2, y2 = 375, 842 - 807, 575, 842 - 727
for m in re.finditer(r"xMin=\"([\d.]+)\" yMin=\"([\d.]+)\" xMax=\"([\d.]+)\" yMax=\"([\d.]+)\">([^<]*)<", sys.stdin.read()):
    a, b, c, d = map(float, m.groups()[:4])
    if a < x2 and c > x1 and b < y2 and d > y1:
        sys.exit("over the word " + m.group(5))'
}
check "the default box covers no text of the page" clear_of_text

refused() {  # refused TEXT PIN CLI-ARGS...: the text, a failure, no output
  local text="$1" pin="$2"; shift 2
  local err
  err="$("$CLI" sign --pdf --pin-fd 3 --out "$WORK/refused.pdf" "$@" 3<<<"$pin" 2>&1 >/dev/null)" &&
    { echo "signed"; return 1; }
  grep -qF "$text" <<<"$err" && [ ! -e "$WORK/refused.pdf" ] || { echo "$err"; return 1; }
}
check "page past the end" refused "Non esiste la pagina passata in input" $PIN --page 4 "$WORK/pdfs/base.pdf"
check "user password" refused "Il file e' protetto da password" $PIN "$WORK/pdfs/enc-user.pdf"
check "owner password only" refused "Il file e' protetto da password" $PIN "$WORK/pdfs/enc-owner.pdf"
check "wrong PIN" refused "ERRORE: PIN errato" 00000000 "$WORK/pdfs/base.pdf"
check "damaged file" refused "Il PDF e' danneggiato" $PIN "$WORK/pdfs/badxref.pdf"

finish
