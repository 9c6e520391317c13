#!/usr/bin/env bash
# orvo-cli refuses a bad command line with one line that names the argument
# and why, then a short hint, and never asks for the PIN first: a table of
# cases, each with its exit status and the text its first line must hold.
#   args_test.sh ORVO_CLI SOURCE_DIR
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-args.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
env -u LD_PRELOAD "$ORVO_PYTHON" "$ROOT/testing/pdf/make-pdfs.py" "$WORK" >/dev/null || exit 1
PDF="$WORK/base.pdf"  # 3 pages of 595 x 842
printf 'not a picture\n' > "$WORK/text.jpg"
printf 'documento\n' > "$WORK/doc.txt"
# A module is named but never loaded: every case fails before.
export ORVO_PKCS11_MODULE=/nonexistent/module.so
export TMPDIR="$WORK"

passed=0 failed=0
# case STATUS TEXT ARGS...: the first line of standard error holds TEXT, the
# second is the hint (for status 2), nothing is written and no PIN is asked
# (there is no terminal to ask on: that would say "no PIN given").
case_() {
  local want="$1" text="$2"; shift 2
  local before after err status
  before="$(ls -A "$WORK")"
  err="$(setsid "$CLI" "$@" </dev/null 2>&1 >/dev/null)"
  status=$?
  after="$(ls -A "$WORK")"
  local first="${err%%$'\n'*}"
  if [ "$status" -eq "$want" ] && [[ "$first" == "orvo-cli: "*"$text"* ]] &&
     { [ "$want" -ne 2 ] || [ "$(sed -n 2p <<<"$err")" = "Run orvo-cli --help for the usage." ]; } &&
     [ "$(wc -l <<<"$err")" -le 2 ] && [ "$before" = "$after" ]; then
    passed=$((passed + 1)); echo "ok: $*"
  else
    failed=$((failed + 1)); echo "FAILED: $* (exit $status)"; echo "$err"
  fi
}

case_ 2 "--page 0: not a page number"            sign --pdf --page 0 "$PDF"
case_ 2 "--page abc: not a page number"          sign --pdf --page abc "$PDF"
case_ 2 "--page -3: not a page number"           sign --pdf --page -3 "$PDF"
case_ 2 "--x 1e: not a position"                 sign --pdf --x 1e --y 3 "$PDF"
case_ 2 "--y -5: not a position"                 sign --pdf --x 100 --y -5 "$PDF"
case_ 2 "--x: --x and --y go together"           sign --pdf --x 100 "$PDF"
# A place on the page is told with the file it is for, wherever it stands.
case_ 2 "$PDF: --x -10: not a position on the page" sign --pdf --x -10 --y 400 "$PDF"
case_ 2 "$PDF: --y -10: not a position on the page" sign --pdf "$PDF" --x 100 --y -10
case_ 2 "$PDF: --page 0: not a page number"      sign --pdf "$PDF" --page 0
case_ 2 "--frobnicate: unknown option"           sign --frobnicate "$PDF"
case_ 2 "--out: needs a value"                   sign "$PDF" --out
case_ 2 "--pin-fd x: not a file descriptor"      sign --pin-fd x "$PDF"
case_ 2 "other.pdf: one file at a time"          sign "$PDF" other.pdf
case_ 2 "sign: no FILE to sign given"            sign --pdf
case_ 2 "timestamp: no URL"                      timestamp
case_ 2 "timestamp: no signed FILE"              timestamp http://127.0.0.1:9/cdie/DtsService
case_ 2 "countersign: --signer CERT is needed"   countersign "$PDF"
case_ 2 "frob: unknown command"                  frob "$PDF"
case_ 2 "--image: only for a PDF signature"      sign --image "$WORK/text.jpg" "$WORK/doc.txt"
case_ 2 "--page: only for a PDF signature"       sign --page 2 "$WORK/doc.txt"
# Refused before the PIN is asked: the image and the place of the box.
case_ 1 "--image $WORK/missing.jpg: cannot be read" sign --pdf --image "$WORK/missing.jpg" "$PDF"
case_ 1 "--image $WORK/text.jpg: not a JPEG"     sign --pdf --image "$WORK/text.jpg" "$PDF"
case_ 1 "--x 900 --y 400: il riquadro della firma" sign --pdf --x 900 --y 400 "$PDF"
case_ 1 "--x 20 --y 400: il riquadro della firma" sign --pdf --x 20 --y 400 "$PDF"
case_ 1 "--x 300 --y 830: il riquadro della firma" sign --pdf --x 300 --y 830 --page 2 "$PDF"
case_ 1 "--page 4: Non esiste la pagina"         sign --pdf --page 4 "$PDF"
# The output may not be the input, and is told as what it is.
case_ 1 "is the signed file to be time-stamped"  timestamp http://127.0.0.1:9/cdie/DtsService --out "$WORK/doc.txt" "$WORK/doc.txt"
case_ 1 "is the file to be signed"               sign --out "$PDF" "$PDF"
# A box that lies on the page passes on to the PIN (here: none to be had).
err="$(setsid "$CLI" sign --pdf --x 300 --y 400 "$PDF" </dev/null 2>&1 >/dev/null)"
if [ $? -eq 2 ] && [ "$err" = "orvo-cli: no PIN given" ]; then
  passed=$((passed + 1)); echo "ok: a box on the page goes on to the PIN"
else
  failed=$((failed + 1)); echo "FAILED: a box on the page goes on to the PIN"; echo "$err"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
