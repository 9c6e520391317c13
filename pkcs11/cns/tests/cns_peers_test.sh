#!/usr/bin/env bash
# Other PKCS#11 callers over the module and the simulated CNS card (pcscd +
# vpcd): pkcs11-tool's own test run, NSS (modutil, certutil), GnuTLS
# (p11tool) and OpenSSL's pkcs11 engine. Signatures are checked with plain
# openssl against the card's certificates.
#
#   cns_peers_test.sh MODULE
#
# CARDSIM must name the simulator. Run under flock /tmp/orvo-vpcd.lock.
set -euo pipefail
MODULE=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
# The seed of the generated test data, told first so that a failure's
# output names it; exported, so that every script below makes the same data.
. "$ROOT/testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
PIN=12345678
source "$HERE/cns_card_lib.sh"
card_up cns
# Label on the card -> certificate of the test PKI.
declare -A CERT=([DS0]=$PKI/rsa1024.pem [DS3]=$PKI/ds0.pem [CNS0]=$PKI/cns1024.pem)
for o in "${!CERT[@]}"; do openssl x509 -in "${CERT[$o]}" -pubkey -noout > "$WORK/$o.pub"; done

# The first call may come while pcscd still settles the new card.
for try in 1 2 3; do
  if caller pkcs11-tool --module "$MODULE" -L > "$WORK/L.txt" 2>&1 &&
    grep -q 'token label *: Kessa' "$WORK/L.txt"; then break; fi
  [ $try = 3 ] && { cat "$WORK/L.txt"; fail "pkcs11-tool -L"; }
  sleep 1
done

# ---- pkcs11-tool --test --login ------------------------------------------------
# Signs with every key and mechanism (in one part and in several, and raw
# RSA), compares C_Sign with C_SignUpdate/C_SignFinal and checks each
# signature with OpenSSL; decrypts with the CNS key.
caller pkcs11-tool --module "$MODULE" --test --login --pin $PIN > "$WORK/test.txt" 2>&1 ||
  { cat "$WORK/test.txt"; fail "pkcs11-tool --test --login"; }
grep -q '^No errors' "$WORK/test.txt" || { cat "$WORK/test.txt"; fail "pkcs11-tool --test: errors"; }
grep -q 'all 4 signature functions seem to work' "$WORK/test.txt" ||
  { cat "$WORK/test.txt"; fail "pkcs11-tool --test: multi-part signature"; }
for m in RSA-X-509 RSA-PKCS SHA1-RSA-PKCS MD5-RSA-PKCS; do
  grep -q "^ *$m: OK" "$WORK/test.txt" || { cat "$WORK/test.txt"; fail "pkcs11-tool --test: $m"; }
done
grep -q 'testing key 2 (CNS0)' "$WORK/test.txt" || fail "pkcs11-tool --test: every key"
ok "pkcs11-tool --test --login"

# ---- NSS -----------------------------------------------------------------------------
NSSDB=sql:$WORK/nssdb
mkdir "$WORK/nssdb"
certutil -N -d "$NSSDB" --empty-password
caller modutil -dbdir "$NSSDB" -add oqPKCS11 -libfile "$MODULE" -force > "$WORK/modutil.txt" 2>&1 ||
  { cat "$WORK/modutil.txt"; fail "modutil -add"; }
# (modutil -list ends with an error for the second, empty virtual reader.)
caller modutil -dbdir "$NSSDB" -list oqPKCS11 > "$WORK/modlist.txt" 2>&1 || true
grep -q 'Token Name: Kessa' "$WORK/modlist.txt" || { cat "$WORK/modlist.txt"; fail "NSS: the token"; }
caller certutil -L -h all -d "$NSSDB" < /dev/null > "$WORK/certs.txt" 2>&1 ||
  { cat "$WORK/certs.txt"; fail "certutil -L -h all"; }
for o in DS0 DS3 CNS0; do
  grep -q "^Kessa:$o " "$WORK/certs.txt" || { cat "$WORK/certs.txt"; fail "NSS lists Kessa:$o"; }
done
# Logged in (the token wants a login), NSS reads each certificate and sees
# the private keys beside them.
printf '%s\n' "$PIN" > "$WORK/pinfile"
for o in DS0 DS3 CNS0; do
  caller certutil -L -d "$NSSDB" -h Kessa -n "Kessa:$o" -a -f "$WORK/pinfile" < /dev/null \
    > "$WORK/nss-$o.pem" 2>/dev/null || fail "certutil -L -n Kessa:$o"
  cmp <(openssl x509 -in "$WORK/nss-$o.pem" -outform DER) <(openssl x509 -in "${CERT[$o]}" -outform DER) ||
    fail "NSS: certificate $o"
done
caller certutil -K -h Kessa -d "$NSSDB" -f "$WORK/pinfile" < /dev/null > "$WORK/keys.txt" 2>&1 ||
  { cat "$WORK/keys.txt"; fail "certutil -K"; }
for o in DS0 DS3 CNS0; do
  grep -q "rsa .*\"$o\"" "$WORK/keys.txt" || { cat "$WORK/keys.txt"; fail "NSS: key $o"; }
done
rm -f "$WORK/pinfile"
ok "NSS: modutil -add, certutil -L -h all, certutil -K"

# ---- GnuTLS --------------------------------------------------------------------------
caller p11tool --provider "$MODULE" --list-all-certs > "$WORK/gnutls.txt" 2>&1 ||
  { cat "$WORK/gnutls.txt"; fail "p11tool --list-all-certs"; }
for o in DS0 DS3 CNS0; do
  grep -q "token=Kessa;.*object=$o;type=cert" "$WORK/gnutls.txt" ||
    { cat "$WORK/gnutls.txt"; fail "p11tool lists $o"; }
  caller p11tool --provider "$MODULE" --export "pkcs11:token=Kessa;object=$o;type=cert" \
    > "$WORK/gnutls-$o.pem" 2>/dev/null || fail "p11tool --export $o"
  cmp <(openssl x509 -in "$WORK/gnutls-$o.pem" -outform DER) \
    <(openssl x509 -in "${CERT[$o]}" -outform DER) || fail "GnuTLS: certificate $o"
done
for o in DS0 DS3 CNS0; do
  GNUTLS_PIN=$PIN caller p11tool --provider "$MODULE" --login \
    --test-sign "pkcs11:token=Kessa;object=$o;type=private" > "$WORK/ts-$o.txt" 2>&1 ||
    { cat "$WORK/ts-$o.txt"; fail "p11tool --test-sign $o"; }
  grep -q 'Verifying against public key in the token... ok' "$WORK/ts-$o.txt" ||
    { cat "$WORK/ts-$o.txt"; fail "p11tool --test-sign $o: verification"; }
done
ok "GnuTLS: p11tool --list-all-certs, --export, --test-sign"

# ---- OpenSSL's pkcs11 engine ------------------------------------------------------------
ENGINE=$(find /usr/lib -path '*engines-3/pkcs11.so' -print -quit)
[ -n "$ENGINE" ] || fail "OpenSSL's pkcs11 engine is not installed (libengine-pkcs11-openssl)"
cat > "$WORK/openssl.cnf" <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $ENGINE
MODULE_PATH = $MODULE
init = 0
EOF
printf 'Contratto firmato con il motore pkcs11\n' > "$WORK/doc.txt"
openssl dgst -sha256 -binary "$WORK/doc.txt" > "$WORK/doc.sha256"
for o in DS0 DS3 CNS0; do
  OPENSSL_CONF=$WORK/openssl.cnf caller openssl pkeyutl -engine pkcs11 -keyform engine \
    -inkey "pkcs11:token=Kessa;object=$o;type=private;pin-value=$PIN" -sign -in "$WORK/doc.sha256" \
    -pkeyopt digest:sha256 -out "$WORK/sig-$o" > "$WORK/engine-$o.txt" 2>&1 ||
    { cat "$WORK/engine-$o.txt"; fail "openssl pkeyutl -engine pkcs11 -sign with $o"; }
  openssl pkeyutl -verify -pubin -inkey "$WORK/$o.pub" -in "$WORK/doc.sha256" -sigfile "$WORK/sig-$o" \
    -pkeyopt digest:sha256 > /dev/null || fail "engine signature with $o does not verify"
done
# A signature over other data must not verify (the judge is not lenient).
openssl dgst -sha256 -binary "$WORK/openssl.cnf" > "$WORK/other.sha256"
if openssl pkeyutl -verify -pubin -inkey "$WORK/DS3.pub" -in "$WORK/other.sha256" -sigfile "$WORK/sig-DS3" \
  -pkeyopt digest:sha256 > /dev/null 2>&1; then fail "a signature verifies over other data"; fi
ok "OpenSSL pkcs11 engine: signatures with DS0, DS3, CNS0 verified by openssl"

# ---- the other card layouts ----------------------------------------------------------
# pkcs11-tool's test run, and p11tool --test-sign with every private key, on
# the FS_2FFF store and on the FS_1111 card. The FS_1111 keys tell no
# CKA_SIGN or CKA_DECRYPT, so pkcs11-tool passes them over; p11tool signs.
for profile in fs2fff fs1111; do
  "$CARD_ENV" down >/dev/null 2>&1 || true
  "$CARD_ENV" up "$profile" > "$WORK/env.txt"
  for try in 1 2 3; do
    caller pkcs11-tool --module "$MODULE" -L > "$WORK/L.txt" 2>&1 &&
      grep -q 'token label' "$WORK/L.txt" && break
    [ $try = 3 ] && { cat "$WORK/L.txt"; fail "$profile: pkcs11-tool -L"; }
    sleep 1
  done
  caller pkcs11-tool --module "$MODULE" --test --login --pin $PIN > "$WORK/test-$profile.txt" 2>&1 ||
    { cat "$WORK/test-$profile.txt"; fail "$profile: pkcs11-tool --test --login"; }
  grep -q '^No errors' "$WORK/test-$profile.txt" ||
    { cat "$WORK/test-$profile.txt"; fail "$profile: pkcs11-tool --test: errors"; }
  if [ $profile = fs2fff ]; then
    grep -q 'all 4 signature functions seem to work' "$WORK/test-$profile.txt" ||
      { cat "$WORK/test-$profile.txt"; fail "$profile: pkcs11-tool --test: multi-part signature"; }
  fi
  GNUTLS_PIN=$PIN caller p11tool --provider "$MODULE" --login --list-privkeys > "$WORK/keys-$profile.txt" 2>&1 ||
    { cat "$WORK/keys-$profile.txt"; fail "$profile: p11tool --list-privkeys"; }
  urls=$(awk '/URL:/ {print $2}' "$WORK/keys-$profile.txt")
  [ -n "$urls" ] || { cat "$WORK/keys-$profile.txt"; fail "$profile: no private key listed"; }
  for url in $urls; do
    GNUTLS_PIN=$PIN caller p11tool --provider "$MODULE" --login --test-sign "$url" > "$WORK/ts.txt" 2>&1 ||
      { cat "$WORK/ts.txt"; fail "$profile: p11tool --test-sign $url"; }
    grep -q 'Verifying against public key in the token... ok' "$WORK/ts.txt" ||
      { cat "$WORK/ts.txt"; fail "$profile: p11tool --test-sign $url: verification"; }
  done
  ok "$profile: pkcs11-tool --test --login, p11tool --test-sign with every private key"
done
echo "all peer caller checks passed"
