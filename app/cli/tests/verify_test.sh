#!/usr/bin/env bash
# orvo-cli verify over the CMS corpus (testing/cms/make-corpus.sh) and its
# tampered copies (der.py tamper): exit status, the line per signer and the
# verdict; the result document judged by xmllint (grammar, and the verdict
# read again with --xpath); the CA list made with --load-ca.
#   verify_test.sh ORVO_CLI SOURCE_DIR CORPUS_DIR
# CORPUS_DIR: the corpus's folder for the seed of the generated test data
# (the link its fixture made; made there unless complete).
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-verify.XXXXXX")"
chmod 700 "$WORK"
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
CMS="$3"
"$ROOT/testing/cms/make-corpus.sh" "$CMS" "$CLI" >/dev/null || exit 1
PKI="$CMS/pki"
RNG="$ROOT/testing/verify/result.rng"
export ORVO_VERIFY_DIR="$WORK/trust"
. "$ROOT/testing/preloads.sh"
drop_sanitizer_preloads
XMLLINT() { env -u LD_PRELOAD xmllint "$@"; }

# run ARGS...: standard output in $WORK/out, standard error in $WORK/err,
# the exit status in $status.
run() { "$CLI" verify "$@" >"$WORK/out" 2>"$WORK/err"; status=$?; }
# exits STATUS LAST-LINE ARGS...
exits() {
  local want="$1" last="$2"; shift 2
  run "$@"
  [ "$status" = "$want" ] && [ "$(tail -n 1 "$WORK/out")" = "$last" ] ||
    { echo "  status $status, output:"; cat "$WORK/out" "$WORK/err"; return 1; }
}
# holds TEXT: a line of the last output holds TEXT.
holds() { grep -qF -- "$1" "$WORK/out" || { echo "  no line holds: $1"; cat "$WORK/out"; return 1; }; }
tamper() {  # tamper CASE [ARG]: $WORK/t-CASE.p7m
  "$ORVO_PYTHON" "$ROOT/testing/cms/der.py" tamper "$CMS/cades-sha256.p7m" "$1" "$WORK/t-$1.p7m" ${2:+"$2"} >/dev/null
}

# ---- the CA list
openssl x509 -in "$PKI/inter.pem" -outform DER | cat "$PKI/root.der" - > "$WORK/cas.der" || exit 1
seeded_bytes garbage.der 300 "$WORK/garbage.der"
check "--load-ca: concatenated DER, exit 0" \
  bash -c "'$CLI' verify --load-ca '$WORK/cas.der' >/dev/null && test -s '$ORVO_VERIFY_DIR/caCertsList'"
check "  the folder is made 0700" test "$(stat -c %a "$ORVO_VERIFY_DIR")" = 700
cp "$ORVO_VERIFY_DIR/caCertsList" "$WORK/list.before"
check "--load-ca: not certificates, exit 2" \
  bash -c "'$CLI' verify --load-ca '$WORK/garbage.der' >/dev/null 2>&1; test \$? = 2"
check "  the list as it was" cmp -s "$ORVO_VERIFY_DIR/caCertsList" "$WORK/list.before"
# An EC CA in the middle is named and left out, the others are taken.
. "$ROOT/testing/pki/seed.sh"
seeded_key ec-ca ec:P-256 "$WORK/ec-ca.key" &&
  openssl req -x509 -new -key "$WORK/ec-ca.key" -subj "/O=Orvo Path/CN=Orvo EC CA" -days 30 -outform DER \
    -out "$WORK/ec-ca.der" 2>/dev/null &&
  cat "$PKI/root.der" "$WORK/ec-ca.der" > "$WORK/cas-ec.der" || exit 1
check "--load-ca: an EC CA is named and left out, exit 0" \
  bash -c "'$CLI' verify --load-ca '$WORK/cas-ec.der' 2>'$WORK/err' >/dev/null &&
    grep -q 'certificate 2 (byte .*Orvo EC CA: not taken: its public key is id-ecPublicKey' '$WORK/err'"
check "--load-ca: the list back as it was" \
  bash -c "'$CLI' verify --load-ca '$WORK/cas.der' >/dev/null && cmp -s '$ORVO_VERIFY_DIR/caCertsList' '$WORK/list.before'"
# A CA file that cannot be read is named with the system's reason, exit 2,
# the list as it was. Root reads any file: the unreadable one is read by
# another user (setpriv), with a verify folder of that user's.
cp "$WORK/cas.der" "$WORK/locked.der" && chmod 000 "$WORK/locked.der" && mkdir "$WORK/folder.der" || exit 1
other=()
if [ "$(id -u)" = 0 ]; then
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  OTHER_DIR="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-other.XXXXXX")" && chown 65534:65534 "$OTHER_DIR" || exit 1
  chmod 711 "$WORK"
  trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK" "$OTHER_DIR"' EXIT
fi
while IFS='|' read -r what file reason; do
  check "--load-ca: $what: '$reason', exit 2" bash -c "
    ${other[*]:+${other[*]} env ORVO_VERIFY_DIR='${OTHER_DIR:-}/trust'} '$CLI' verify --load-ca '$file' >/dev/null 2>'$WORK/err'
    test \$? = 2 && grep -qF -- '$file: cannot be read: $reason' '$WORK/err' || { cat '$WORK/err'; exit 1; }"
done <<EOF_ROWS
missing|$WORK/absent.der|No such file or directory
unreadable|$WORK/locked.der|Permission denied
a folder|$WORK/folder.der|Is a directory
EOF_ROWS
[ "$(id -u)" = 0 ] && chmod 700 "$WORK"
check "  the list as it was" cmp -s "$ORVO_VERIFY_DIR/caCertsList" "$WORK/list.before"

# ---- valid files (--no-crl)
for f in cades-sha256 keyid reversed long-form countersigned cades-pem; do
  check "$f: valid (revocation not checked), exit 0" exits 0 "valid (revocation not checked)" --no-crl "$CMS/$f.p7m"
  check "  its signer line" holds 'signer "ROSSI MARIO": OK'
  [ "$f" != countersigned ] || check "  the countersigner's line" holds 'countersigner "FAR SIGNER": OK'
done
check "detached with --content: valid" \
  exits 0 "valid (revocation not checked)" --no-crl --content "$CMS/doc.txt" "$CMS/detached-v1.p7m"
printf 'another document\n' > "$WORK/other.txt"
check "detached with another document: not valid" \
  exits 1 "not valid" --no-crl --content "$WORK/other.txt" "$CMS/detached-v1.p7m"

# ---- a check that could not be made is "could not verify" (exit 2), never
# "not valid": the verifier's text stays, and the line names what was not
# had and why. A check that ran and failed stays "not valid" (exit 1).
while IFS='|' read -r what file text why; do
  check "$what: could not verify, exit 2" exits 2 "could not verify" --no-crl "$file"
  check "  $text" holds "KO - $text ("
  check "  why: $why" holds "$why)"
done <<EOF_ROWS
a detached signature alone|$CMS/detached-v1.p7m|Documento originale non trovato|nessun documento e' indicato
a detached TSD alone|$CMS/tsd-detached.tsd|Documento originale non trovato|nessun documento e' indicato
EOF_ROWS
# The trust list not read: the chain could not be checked, the list named
# with why; one read that lacks the issuer stays not valid (below).
mkdir -p "$WORK/ca-folder/caCertsList" "$WORK/ca-garbage" "$WORK/ca-cut" "$WORK/ca-locked" || exit 1
seeded_bytes ca-garbage 400 "$WORK/ca-garbage/caCertsList"
head -c 300 "$ORVO_VERIFY_DIR/caCertsList" > "$WORK/ca-cut/caCertsList"
cp "$ORVO_VERIFY_DIR/caCertsList" "$WORK/ca-locked/caCertsList" && chmod 000 "$WORK/ca-locked/caCertsList"
chmod 700 "$WORK/ca-folder" "$WORK/ca-garbage" "$WORK/ca-cut" "$WORK/ca-locked"
while IFS='|' read -r what dir why; do
  [ "$what" = "an unreadable list" ] && [ "$(id -u)" = 0 ] && continue  # root reads it
  check "CA list $what: could not verify, exit 2" \
    bash -c "ORVO_VERIFY_DIR='$dir' '$CLI' verify --no-crl '$CMS/cades-sha256.p7m' >'$WORK/out' 2>'$WORK/err'; test \$? = 2"
  check "  could not verify" test "$(tail -n 1 "$WORK/out")" = "could not verify"
  check "  Certificato di CA non trovato, the list named: $why" \
    holds "KO - Certificato di CA non trovato ($dir/caCertsList: Impossibile leggere la lista dei Certificati: $why)"
done <<EOF_ROWS
a folder|$WORK/ca-folder|Is a directory
of garbage|$WORK/ca-garbage|not a CA list of this verifier (cut short or another form)
cut short|$WORK/ca-cut|not a CA list of this verifier (cut short or another form)
an unreadable list|$WORK/ca-locked|Permission denied
in a verify folder that is missing|$WORK/ca-absent|No such file or directory
EOF_ROWS

# ---- CAdES files openssl makes: the verdict openssl cms -verify gives
cat "$PKI/root.pem" "$PKI/inter.pem" > "$WORK/cas.pem"
seeded_bytes big.bin 1500000 "$WORK/big.bin"
DS0=(-signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key")
DS1=(-signer "$PKI/ds1.pem" -inkey "$PKI/ds1.key")
outside() {  # outside NAME INPUT openssl-cms-sign-options...: $WORK/o-NAME.p7m
  local name="$1" in="$2"; shift 2
  openssl cms -sign -binary -cades -md sha256 -in "$in" -out "$WORK/o-$name.p7m" "$@"
}
outside stream "$WORK/big.bin" -nodetach -stream -outform DER "${DS0[@]}"
outside stream-detached "$WORK/big.bin" -stream -outform DER "${DS0[@]}"
outside pem-chain "$CMS/doc.txt" -nodetach -outform PEM -certfile "$PKI/chain.pem" "${DS0[@]}"
outside two-signers "$CMS/doc.txt" -nodetach -outform DER "${DS0[@]}" "${DS1[@]}"
outside keyid "$CMS/doc.txt" -nodetach -keyid -outform DER "${DS1[@]}"
outside empty /dev/null -nodetach -outform DER "${DS0[@]}"
outside inner "$CMS/doc.txt" -nodetach -outform DER "${DS0[@]}"
outside nested "$WORK/o-inner.p7m" -nodetach -outform DER "${DS1[@]}"
while IFS='|' read -r name content want; do
  form=DER; head -c 5 "$WORK/o-$name.p7m" | grep -q -- '-----' && form=PEM
  openssl cms -verify -binary -purpose any -inform "$form" -in "$WORK/o-$name.p7m" ${content:+-content "$content"} \
    -CAfile "$WORK/cas.pem" -out /dev/null 2>/dev/null
  check "openssl $name: openssl says $want" test "$?" = "$([ "$want" = valid ] && echo 0 || echo 4)"
  if [ "$want" = valid ]; then
    check "  orvo-cli agrees" exits 0 "valid (revocation not checked)" --no-crl ${content:+--content "$content"} "$WORK/o-$name.p7m"
  else
    check "  orvo-cli agrees" exits 1 "not valid" --no-crl ${content:+--content "$content"} "$WORK/o-$name.p7m"
  fi
done <<EOF
stream||valid
stream-detached|$WORK/big.bin|valid
stream-detached|$CMS/doc.txt|not valid
pem-chain||valid
two-signers||valid
keyid||valid
empty||valid
nested||valid
EOF

# ---- tampered copies and failures: exit 1, the line with the reason
tamper content-byte; tamper md-value; tamper signature-byte
tamper cert-swap "$PKI/ds1.pem"; tamper scv2-other "$PKI/ds0.key:$PKI/ds1.pem"
while IFS='|' read -r name text; do
  check "tampered $name: not valid, exit 1" exits 1 "not valid" --no-crl "$WORK/t-$name.p7m"
  check "  $text" holds "$text"
done <<'EOF'
content-byte|signer "ROSSI MARIO": KO - Digest in authenticatedAttrs non corretto
md-value|signer "ROSSI MARIO": KO - Firma non verificata
signature-byte|signer "ROSSI MARIO": KO - Firma non verificata
cert-swap|KO - Certificato del Firmatario non trovato
scv2-other|signer "ROSSI MARIO": KO - L'attributo SigningCertificateV2 non identifica il firmatario
EOF
NAME="$WORK/f$(printf '\xc3\xaf')l$(printf '\xc3\xa9').p7m"
head -c 127 "$CMS/keyid.p7m" > "$NAME"
check "127 bytes: not valid, the file named" exits 1 "not valid" --no-crl "$NAME"
check "  File di input con formato non conosciuto" \
  holds "signedData \"$NAME\": KO - File di input con formato non conosciuto"
check "data content: not valid" exits 1 "not valid" --no-crl "$CMS/enveloped.p7m"
check "  File di input con formato non conosciuto" holds "KO - File di input con formato non conosciuto"

# ---- an unknown root
mkdir -p "$WORK/trust-other"
seeded_key other-root rsa:2048 "$WORK/o.key" &&
  openssl req -x509 -key "$WORK/o.key" -set_serial 0x0A1 -out "$WORK/o.pem" -subj /CN=Other \
  -days 2 2>/dev/null && openssl x509 -in "$WORK/o.pem" -outform DER -out "$WORK/o.der" || exit 1
ORVO_VERIFY_DIR="$WORK/trust-other" "$CLI" verify --load-ca "$WORK/o.der" >/dev/null
check "signer of a CA not in the list: not valid" \
  bash -c "ORVO_VERIFY_DIR='$WORK/trust-other' '$CLI' verify --no-crl '$CMS/cades-sha256.p7m' >'$WORK/out'; test \$? = 1"
check "  Certificato di CA non trovato" holds "KO - Certificato di CA non trovato"

# ---- what --content is follows from the signed file: a stamp beside an
# envelope that carries its content (of either version), the signed
# document beside a detached one, whatever its first bytes (a DER
# certificate opens with two SEQUENCEs, as a time-stamp reply does)
(cd "$WORK" && openssl ts -query -data "$WORK/o-keyid.p7m" -sha256 -cert -no_nonce -out keyid.tsq &&
  openssl ts -reply -config "$PKI/tsa.cnf" -queryfile keyid.tsq -out keyid.tsr 2>/dev/null) || exit 1
openssl x509 -in "$PKI/ds1.pem" -outform DER -out "$WORK/cert-doc.der" || exit 1
openssl cms -sign -binary -cades -md sha256 -in "$WORK/cert-doc.der" -outform DER \
  -out "$WORK/cert-doc.p7m" "${DS0[@]}" || exit 1
openssl cms -sign -binary -cades -md sha256 -keyid -in "$WORK/cert-doc.der" -outform DER \
  -out "$WORK/cert-doc-v3.p7m" "${DS0[@]}" || exit 1
check "openssl: the reply stamps the version-3 envelope" \
  bash -c "openssl ts -verify -data '$WORK/o-keyid.p7m' -in '$WORK/keyid.tsr' -CAfile '$PKI/root.pem' 2>&1 | grep -q 'Verification: OK'"
for f in cert-doc cert-doc-v3; do
  check "openssl: $f.p7m signs the certificate" openssl cms -verify -binary -inform DER -in "$WORK/$f.p7m" \
    -content "$WORK/cert-doc.der" -CAfile "$WORK/cas.pem" -out /dev/null
done
check "version-3 envelope with its time-stamp reply: valid" \
  exits 0 "valid (revocation not checked)" --no-crl --content "$WORK/keyid.tsr" "$WORK/o-keyid.p7m"
check "  the stamp's line" holds 'timeStamp "'
# A token whose authority left its certificate out (certReq false, RFC
# 3161 2.4.1): the authority could not be checked.
(cd "$WORK" && openssl ts -query -data "$CMS/doc.txt" -sha256 -no_nonce -out nocert.tsq &&
  openssl ts -reply -config "$PKI/tsa.cnf" -queryfile nocert.tsq -out nocert.tsr 2>/dev/null) || exit 1
check "a stamp without its authority's certificate: could not verify, exit 2" \
  exits 2 "could not verify" --no-crl --content "$CMS/doc.txt" "$WORK/nocert.tsr"
check "  Certificato del Firmatario non trovato, and why" \
  holds "KO - Certificato del Firmatario non trovato (il certificato dell'autorita' di marcatura non e' nella marca)"
for f in cert-doc cert-doc-v3; do
  check "detached $f.p7m over a DER certificate: valid" \
    exits 0 "valid (revocation not checked)" --no-crl --content "$WORK/cert-doc.der" "$WORK/$f.p7m"
done

# ---- inputs that are no regular file: refused at once, named, never
# waited on (a bounded wait tells a hang: status 124)
mkfifo "$WORK/fifo" && ln -s "$WORK/fifo" "$WORK/fifo-link" || exit 1
bounded() { timeout -k 5 120 "$CLI" verify "$@" >"$WORK/out" 2>"$WORK/err"; status=$?; }
while IFS='|' read -r what content named; do
  bounded --no-crl --content "$content" "$CMS/detached-v1.p7m"
  check "$what: ends, could not verify, exit 2" test "$status" = 2
  check "  could not verify" test "$(tail -n 1 "$WORK/out")" = "could not verify"
  check "  names it: Non e' possibile leggere il file" \
    holds "\"$named\": KO - Non e' possibile leggere il file"
done <<LIST
--content /dev/zero|/dev/zero|/dev/zero
--content a FIFO without a writer|$WORK/fifo|$WORK/fifo
--content a link to a FIFO|$WORK/fifo-link|$WORK/fifo-link
LIST
for f in "$WORK/fifo" "$WORK/fifo-link"; do
  bounded --no-crl "$f"
  check "input $(basename "$f"): ends, could not verify, exit 2" test "$status" = 2
done
mkdir -p "$WORK/trust-fifo" && mkfifo "$WORK/trust-fifo/caCertsList" || exit 1
ORVO_VERIFY_DIR="$WORK/trust-fifo" timeout -k 5 120 "$CLI" verify --no-crl "$CMS/cades-sha256.p7m" \
  >"$WORK/out" 2>"$WORK/err"
status=$?
check "a CA list that is a FIFO: ends, could not verify (the list not read)" test "$status" = 2

# ---- the result document
for f in "$CMS/cades-sha256.p7m" "$WORK/t-signature-byte.p7m" "$NAME"; do
  run --no-crl --xml "$WORK/r.xml" "$f"
  check "--xml $(basename "$f"): the grammar" XMLLINT --noout --relaxng "$RNG" "$WORK/r.xml"
  v=$(XMLLINT --xpath 'count(//status[.="KO"]) = 0 and count(//signer) > 0' "$WORK/r.xml")
  check "  the verdict agrees with the document" \
    test "$v/$status" = "true/0" -o "$v/$status" = "false/1"
done
run --no-crl --xml - "$CMS/cades-sha256.p7m"
check "--xml -: the document on standard output" XMLLINT --noout --relaxng "$RNG" "$WORK/out"
check "  the lines on standard error" test "$(tail -n 1 "$WORK/err")" = "valid (revocation not checked)"
check "  exit 0" test "$status" = 0

# ---- failures of output, set-up and usage: exit 2
run --no-crl --xml "$WORK/missing/r.xml" "$CMS/cades-sha256.p7m"
check "--xml in a missing folder: exit 2" test "$status" = 2
check "  no verdict printed" test ! -s "$WORK/out"
check "  the reason named" grep -q "could not be written to $WORK/missing/r.xml: file o cartella inesistente" "$WORK/err"
cp "$WORK/r.xml" "$WORK/earlier.xml"
(ulimit -f 1; "$CLI" verify --no-crl --xml "$WORK/earlier.xml" "$CMS/cades-sha256.p7m" >/dev/null 2>&1; echo $? > "$WORK/st")
check "--xml that cannot be written: exit 2" test "$(cat "$WORK/st")" = 2
check "  no earlier document left there" test ! -e "$WORK/earlier.xml"
cp "$CMS/cades-sha256.p7m" "$WORK/in.p7m"
run --no-crl --xml "$WORK/in.p7m" "$WORK/in.p7m"
check "--xml naming the file verified: exit 2" test "$status" = 2
check "  the file as it was" cmp -s "$WORK/in.p7m" "$CMS/cades-sha256.p7m"
check "no file: exit 2" bash -c "'$CLI' verify --no-crl >/dev/null 2>&1; test \$? = 2"
check "unknown option: exit 2" bash -c "'$CLI' verify --bogus '$WORK/in.p7m' >/dev/null 2>&1; test \$? = 2"
check "--load-ca with a file: exit 2" \
  bash -c "'$CLI' verify --load-ca '$WORK/cas.der' '$WORK/in.p7m' >/dev/null 2>&1; test \$? = 2"
touch "$WORK/not-a-folder"
check "a trust folder that is a file: exit 2" \
  bash -c "ORVO_VERIFY_DIR='$WORK/not-a-folder' '$CLI' verify --no-crl '$WORK/in.p7m' >/dev/null 2>&1; test \$? = 2"

finish
