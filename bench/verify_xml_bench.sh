#!/usr/bin/env bash
# XML signature (XAdES) verification time and peak memory: an enveloped
# invoice of 110,000 lines (about 8 MiB) and one of 14,000 lines (about 1 MiB)
# signed by xmlsec1, each verified in one run by orvo-cli verify --no-crl
# and by xmlsec1 --verify --pubkey-cert-pem; times, ratios and peak RSS
# (/usr/bin/time). Then orvo-cli alone on a file of 2,000 Signatures and
# one of 1,000 References (both refused beyond their bounds). Then the 8 MiB
# invoice signed by nobody: its SignedInfo 8 or 62 References URI="" (every
# DigestValue and the SignatureValue zero), beside xmlsec1 and beside the
# same file with no Signature at all (what reading it costs).
# Targets: at most 1.5 times xmlsec1's time and peak RSS; the 8 MiB time
# within 10 times the 1 MiB one; each bounded file under a second; the
# unsigned files within 1.5 times the reading, whatever their References.
#   Usage: bench/verify_xml_bench.sh [BUILD_DIR]   (a Release build is best)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
CLI="$BUILD/app/cli/orvo-cli"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-verify-xml-bench.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
unset LD_PRELOAD

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
"$ROOT/testing/verify/make-xades.sh" "$WORK/pki" "$WORK/xades" >/dev/null
XADES="$ROOT/testing/verify/xades.py"
export ORVO_VERIFY_DIR="$WORK/trust"
"$CLI" verify --load-ca "$WORK/pki/root.der" >/dev/null
DSIG=http://www.w3.org/2000/09/xmldsig#
IDS=(--id-attr:Id "http://uri.etsi.org/01903/v1.3.2#:SignedProperties" --id-attr:Id "$DSIG:KeyInfo"
     --id-attr:Id "$DSIG:Signature" --id-attr:Id urn:orvo:doc:Doc)

measure() {  # measure COMMAND... ; prints "wall_seconds maxrss_kb"
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$WORK/time"
}

printf '%-8s %7s %9s %6s %9s %11s %6s\n' size ours_s xmlsec1_s ratio ours_MiB xmlsec1_MiB ratio
for lines in 14000 110000; do
  python3 "$XADES" large "$WORK/pki" "$WORK/big.tmpl.xml" "$lines"
  xmlsec1 --sign --privkey-pem "$WORK/pki/ds0.key,$WORK/pki/ds0.pem" "${IDS[@]}" --node-id sig \
    --output "$WORK/big.xml" "$WORK/big.tmpl.xml" >/dev/null 2>&1
  cat "$WORK/big.xml" > /dev/null  # both read it from the page cache
  "$CLI" verify --no-crl "$WORK/big.xml" | tail -n 1 | grep -qx 'valid (revocation not checked)' ||
    { echo "orvo-cli: $lines lines not valid" >&2; exit 1; }
  xmlsec1 --verify --pubkey-cert-pem "$WORK/pki/ds0.pem" "${IDS[@]}" "$WORK/big.xml" >/dev/null 2>&1 ||
    { echo "xmlsec1: $lines lines not valid" >&2; exit 1; }
  read -r ours ours_rss < <(measure "$CLI" verify --no-crl "$WORK/big.xml")
  read -r theirs theirs_rss < <(measure xmlsec1 --verify --pubkey-cert-pem "$WORK/pki/ds0.pem" "${IDS[@]}" "$WORK/big.xml")
  size=$(awk -v b="$(stat -c %s "$WORK/big.xml")" 'BEGIN { printf "%.1fMiB", b / 1048576 }')
  printf '%-8s %7s %9s %6s %9s %11s %6s\n' "$size" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
    "$(mib_of "$ours_rss")" "$(mib_of "$theirs_rss")" "$(ratio "$ours_rss" "$theirs_rss")"
done

python3 "$XADES" many "$WORK/pki" "$WORK/xades/internal-bare.xml" "$WORK/many.xml" 2000
python3 "$XADES" wide "$WORK/pki" "$WORK/wide.xml" 1000
for f in many wide; do
  read -r ours ours_rss < <(measure "$CLI" verify --no-crl "$WORK/$f.xml")
  printf '%-8s %7s s, %s MiB (not valid: %s)\n' "$f" "$ours" "$(mib_of "$ours_rss")" \
    "$("$CLI" verify --no-crl "$WORK/$f.xml" | tail -n 1)"
done

# The last invoice (8 MiB) signed by nobody, and the same without a
# Signature.
python3 - "$WORK/big.xml" "$WORK" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
zero = "A" * 43 + "="
for n in (8, 62):
    refs = "".join('<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm='
                   '"http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms>'
                   '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
                   '<ds:DigestValue>%s</ds:DigestValue></ds:Reference>' % zero for _ in range(n))
    t = re.sub(r'(<ds:SignatureMethod[^>]*/>).*(</ds:SignedInfo>)', lambda m: m.group(1) + refs + m.group(2),
               text, count=1, flags=re.S)
    t = re.sub(r'(<ds:SignatureValue[^>]*>)[^<]*', lambda m: m.group(1) + "A" * 344, t, count=1)
    open("%s/stranger-%d.xml" % (sys.argv[2], n), "w").write(t)
open(sys.argv[2] + "/bare.xml", "w").write(re.sub(r'<ds:Signature\b.*</ds:Signature>', '', text, count=1, flags=re.S))
PY
read -r bare bare_rss < <(measure "$CLI" verify --no-crl "$WORK/bare.xml")
printf '%-12s %7s %9s %6s %7s %9s\n' file ours_s xmlsec1_s ratio read_s /read
for n in 8 62; do
  f="$WORK/stranger-$n.xml"
  verdict="$("$CLI" verify --no-crl "$f" || true)"  # "not valid" exits 1
  [ "${verdict##*$'\n'}" = "not valid" ] || { echo "orvo-cli: stranger-$n not refused" >&2; exit 1; }
  read -r ours ours_rss < <(measure "$CLI" verify --no-crl "$f")
  read -r theirs theirs_rss < <(measure xmlsec1 --verify --pubkey-cert-pem "$WORK/pki/ds0.pem" "${IDS[@]}" "$f")
  printf '%-12s %7s %9s %6s %7s %9s\n' "stranger-$n" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$bare" \
    "$(ratio "$ours" "$bare")"
done
