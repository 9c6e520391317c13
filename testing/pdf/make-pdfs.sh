#!/bin/bash
# Makes every test PDF of the signature layer in OUTDIR: the hand-written ones
# of make-pdfs.py, and with qpdf:
#   classic.pdf     base.pdf rewritten with a classic table
#   xrefstream.pdf  object streams and a cross-reference stream
#   rot90/180/270   xrefstream.pdf with page 1 rotated
#   enc-user.pdf    AES-256, user and owner password
#   enc-owner.pdf   AES-256, owner password only (opens without one)
#   big.pdf         over 16 MiB, cross-reference stream (new offsets need 4 bytes)
#   truncated.pdf, badxref.pdf, hugecount.pdf, selfref.pdf: hostile files
#
#   make-pdfs.sh OUTDIR
#
# Idempotent: OUTDIR/done, written last, holds a digest of these scripts and
# the seed, and an OUTDIR whose done matches is left as it is (one made by
# other scripts or another seed is made again from empty). Calls on one
# OUTDIR side by side are serialised with the lock file OUTDIR/.lock.
# With ORVO_PKI_CACHE set, they are made once in that folder and copied.
set -euo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
OUT=$1
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unset LD_PRELOAD
# The seed of the generated test data (the large image's bytes).
. "$HERE/../pki/seed.sh"
mkdir -p "$OUT"
cd "$OUT"
exec 9>.lock
flock 9
stamp=$({ cat "$HERE/make-pdfs.sh" "$HERE/make-pdfs.py" "$HERE/../pki/seed.sh"
          printf '\0%s' "$ORVO_TEST_SEED"; } | sha256sum | cut -d' ' -f1)
if [ -e done ]; then
  [ "$(cat done)" = "$stamp" ] && exit 0
  # Made by other scripts or for another seed: nothing of it is kept.
  find . -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
fi
# With ORVO_PKI_CACHE set (the folder a run's fixtures share, as for the
# PKI), the PDFs of this stamp are made once there, under their own lock,
# and copied into OUTDIR.
if [ -n "${ORVO_PKI_CACHE:-}" ] && [ -z "${_ORVO_PDF_CACHE_FILL:-}" ]; then
  cached="$ORVO_PKI_CACHE/pdfs-$(printf %s "$stamp" | cut -c1-16)"
  mkdir -p "$ORVO_PKI_CACHE"
  _ORVO_PDF_CACHE_FILL=1 "$HERE/make-pdfs.sh" "$cached" >/dev/null
  exec 8<"$cached/.lock"
  flock -s 8
  (cd "$cached" && tar cf - --exclude=./.lock --exclude=./done .) | tar xf -
  echo "$stamp" > done
  exit 0
fi
"$ORVO_PYTHON" "$HERE/make-pdfs.py" .
qpdf --object-streams=disable base.pdf classic.pdf
qpdf --object-streams=generate base.pdf xrefstream.pdf
qpdf --object-streams=generate --rotate=+90:1 base.pdf rot90.pdf
qpdf --object-streams=generate --rotate=+180:1 base.pdf rot180.pdf
qpdf --object-streams=generate --rotate=+270:1 base.pdf rot270.pdf
qpdf --encrypt U O 256 -- base.pdf enc-user.pdf
qpdf --encrypt "" O 256 -- base.pdf enc-owner.pdf
seeded_bytes big-pdf-image $((17 << 20)) big-image.bin
"$ORVO_PYTHON" - <<'PY'
import os, re
base = open("base.pdf", "rb").read()
# A page with a large incompressible image pushes new offsets past 16 MiB.
data = open("big-image.bin", "rb").read()
img = b"12 0 obj\n<< /Type /XObject /Subtype /Image /Width 4096 /Height 4352 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length %d >>\nstream\n" % len(data) + data + b"\nendstream\nendobj\n"
xref = base.rindex(b"xref\n")
body = base[:xref]
body = body.replace(b"/Resources << /Font << /F1 10 0 R >> >> >>", b"/Resources << /Font << /F1 10 0 R >> /XObject << /Im 12 0 R >> >> >>", 1)
offsets = {}
for m in re.finditer(rb"(\d+) 0 obj\n", body):
    offsets[int(m.group(1))] = m.start()
offsets[12] = len(body)
body += img
x = len(body)
t = b"xref\n0 13\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % offsets[i] for i in range(1, 13))
t += b"trailer\n<< /Size 13 /Root 1 0 R /Info 11 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
open("big-classic.pdf", "wb").write(body + t)
full = open("base.pdf", "rb").read()
open("truncated.pdf", "wb").write(full[: len(full) * 2 // 3])
i = full.rindex(b"startxref\n") + len(b"startxref\n")
open("badxref.pdf", "wb").write(full[:i] + b"17" + full[full.index(b"\n", i):])
open("hugecount.pdf", "wb").write(full.replace(b"/Size 12", b"/Size 2147483647").replace(b"/Count 3", b"/Count 2000000000"))
open("selfref.pdf", "wb").write(full.replace(b"/Contents 7 0 R", b"/Contents 13 0 R").replace(b"trailer", b"13 0 obj 13 0 R endobj\ntrailer"))
PY
qpdf --object-streams=generate --compress-streams=n big-classic.pdf big.pdf
rm -f big-classic.pdf big-image.bin
echo "$stamp" > done
