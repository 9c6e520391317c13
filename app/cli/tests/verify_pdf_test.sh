#!/usr/bin/env bash
# orvo-cli verify over the PDF corpus (testing/verify/make-pdf-corpus.py):
# the signatures pdfsig, orvo-cli and openssl made exit 0 with "valid
# (revocation not checked)"; every attack and unsupported form of the
# corpus exits 1 with "not valid"; every result document passes
# result.rng, and the verdict read again from one of each with xmllint
# --xpath agrees with the exit status. --content DIR writes
# NAME-EXTRACTED.pdf, cmp-equal to the file before its newest signature's
# revision and named by "content" on the root.
#   verify_pdf_test.sh ORVO_CLI SOURCE_DIR CORPUS_DIR
# CORPUS_DIR: the corpus's folder (made there unless complete).
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
PDFS="$3"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-verify-pdf.XXXXXX")"
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT
"$ORVO_PYTHON" "$ROOT/testing/verify/make-pdf-corpus.py" "$PDFS" "$CLI" >/dev/null || exit 1
RNG="$ROOT/testing/verify/result.rng"
export ORVO_VERIFY_DIR="$WORK/trust"
. "$ROOT/testing/preloads.sh"
drop_sanitizer_preloads
XMLLINT() { env -u LD_PRELOAD xmllint "$@"; }

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# verdict STATUS LAST-LINE FILE [ARGS...]: exit status and last line; the
# document is kept as $WORK/docs/N.xml ($WORK/r.xml the last one).
docs=0
verdict() {
  local want="$1" last="$2" file="$3"; shift 3
  docs=$((docs + 1))
  "$CLI" verify --no-crl --xml "$WORK/docs/$docs.xml" "$@" "$file" >"$WORK/out" 2>"$WORK/err"
  local status=$?
  ln -sf "$WORK/docs/$docs.xml" "$WORK/r.xml"
  [ "$status" = "$want" ] && [ "$(tail -n 1 "$WORK/out")" = "$last" ] ||
    { echo "  status $status, output:"; cat "$WORK/out" "$WORK/err"; return 1; }
}
# says DOC VERDICT: the document's verdict by xmllint --xpath.
says() {
  [ "$(XMLLINT --xpath 'count(//status[.="KO"]) = 0 and count(//signer) > 0' "$1")" = "$2" ]
}
mkdir "$WORK/docs"

openssl x509 -in "$PDFS/pki/inter.pem" -outform DER | cat "$PDFS/pki/root.der" - > "$WORK/cas.der" || exit 1
"$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1

# ---- valid: one signature or two, of every maker and form
# (adbe.pkcs7.sha1 binds the document by SHA-1: the SHA-1 rule refuses it);
# white space after the last "%%EOF", a later section listing every object
# again, certifications whose permissions the later revisions keep
for f in sig-etsi-cades-detached sig-cades-keyid sig-adbe-pkcs7-detached sig-two sig-pades-t \
         pdfsig-1 pdfsig-2 ours-classic-1 ours-classic-2 ours-xrefstream-2 ours-after-pdfsig pdfsig-after-ours \
         good-eof-lf good-eof-crlf good-eof-white good-eof-bare good-relisted mdp-p1-alone mdp-p2 mdp-p2-annots \
         mdp-p2-pdfsig mdp-p2-ours; do
  check "$f.pdf: valid, exit 0" verdict 0 "valid (revocation not checked)" "$PDFS/$f.pdf"
done
# MD5 on every form; a 00 after the last "%%EOF"; certifications a later
# revision breaks
for f in weak-md5-adbe-pkcs7-detached weak-md5-etsi-cades-detached weak-md5-adbe-pkcs7-sha1 \
         weak-md5-adbe-x509-rsa_sha1 attack-eof-nul mdp-p1 mdp-p1-indirect mdp-p2-text mdp-p2-shadow mdp-p2-font mdp-p3-text; do
  check "$f.pdf: not valid, exit 1" verdict 1 "not valid" "$PDFS/$f.pdf"
done

# ---- not valid: the corpus's attacks and unsupported forms (verify.txt:
# valid=0, or a signature whose own check must fail)
mapfile -t refused < <(awk '$1 == "pdf" && ($3 == "valid=0" || $4 ~ /(=|;)fail(;|$)/) {print $2}' \
                         "$PDFS/verify.txt")
[ "${#refused[@]}" -gt 20 ] || { echo "FAILED: verify.txt lists ${#refused[@]} attacks"; exit 1; }
for f in "${refused[@]}"; do
  check "$f: not valid, exit 1" verdict 1 "not valid" "$PDFS/$f"
done

# ---- --content DIR: the document before the newest signature
mkdir "$WORK/out-dir"
before=$(awk '$1 == "extract" && $2 == "sig-two.pdf" {sub("before=", "", $3); print $3}' "$PDFS/verify.txt")
check "--content DIR on sig-two.pdf: valid" \
  verdict 0 "valid (revocation not checked)" "$PDFS/sig-two.pdf" --content "$WORK/out-dir"
check "  sig-two-EXTRACTED.pdf is the file before the newest signature" \
  bash -c "head -c '$before' '$PDFS/sig-two.pdf' | cmp -s - '$WORK/out-dir/sig-two-EXTRACTED.pdf'"
check "  named by content on the root" \
  test "$(XMLLINT --xpath 'string(/aubade/@content)' "$WORK/r.xml")" = "$WORK/out-dir/sig-two-EXTRACTED.pdf"

# ---- the /M a signature claims as its signing time is read as a PDF date
# (ISO 32000-1 7.9.4): one it cannot read fails the signer, the form named
# (adbe.x509.rsa_sha1, which the SHA-1 rule refuses here first, is judged
# so by the verifier's own tests). pdfsig judges no signature by its /M: it
# finds each valid.
m_cases=("D:20261213101500+01'00'" "D:20261213101500+01'00'x" "D:20261213091500z" "D:20261213101560Z"
         "D:20250229" "20261213091500Z" "")
for sub in adbe.pkcs7.detached ETSI.CAdES.detached; do
  for n in "${!m_cases[@]}"; do
    m="${m_cases[$n]}"
    f="$WORK/m-$sub-$n.pdf"
    "$ORVO_PYTHON" "$ROOT/testing/verify/make-pdf-corpus.py" --sign "$PDFS/pdfs/classic.pdf" "$f" \
      "$PDFS/pki/ds0.pem" "$PDFS/pki/ds0.key" "$sub" "--m=$m" || exit 1
    if [ "$n" = 0 ]; then
      check "/M ($m), $sub: valid, exit 0" verdict 0 "valid (revocation not checked)" "$f"
      continue
    fi
    check "/M ($m), $sub: not valid, exit 1" verdict 1 "not valid" "$f"
    check "  the reason named" grep -qF "KO - Data firma con formato non corretto" "$WORK/out"
    check "  pdfsig finds the signature valid" \
      bash -c "pdfsig -nssdir 'sql:$PDFS/nss' '$f' 2>&1 | grep -q 'Signature is Valid.'"
  done
done

check "every document of the grammar" XMLLINT --noout --relaxng "$RNG" "$WORK"/docs/*.xml
check "  a valid one says so" says "$WORK/docs/1.xml" true
check "  an attack's says not" says "$WORK/docs/$((docs - 1)).xml" false

finish
