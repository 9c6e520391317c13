#!/bin/bash
# Makes the SoftHSM2 test tokens from the test PKI.
#
#   make-token.sh OUTDIR PKIDIR
#
# OUTDIR is made private (0700) and gets OUTDIR/softhsm2.conf; use the tokens
# with SOFTHSM2_CONF=OUTDIR/softhsm2.conf and the module
# /usr/lib/softhsm/libsofthsm2.so. PKIDIR is an output of make-pki.sh.
#
# Token "Orvo Test" (user PIN 12345678, SO PIN 87654321): key pair and
# certificate for each of, as LABEL (PKI file): DS0 (ds0), CNS0 (cns0), ENC (enc),
# EXP (expired), FAR (far), S16 (serial16), NKU (nokeyusage), R1024 (rsa1024),
# R3072 (rsa3072).
# Token "Orvo Second" (same PINs): DS1 (ds1). "Orvo Test" is in the first
# listed slot.
# Token "Orvo Firma" (same PINs), alone in its own configuration
# OUTDIR/softhsm2-ds0.conf (token folder OUTDIR/tokens-ds0): DS0 (ds0) only,
# so "the last non-repudiation certificate listed" is DS0.
# Every object's CKA_LABEL is LABEL and its CKA_ID the ASCII bytes of LABEL
# ("DS0" = 44 53 30).
#
# Idempotent: does nothing when OUTDIR/done exists. With ORVO_PKI_CACHE set,
# the tokens are made once in that folder and copied (see below).
set -euo pipefail
export LC_ALL=C

if [ $# -ne 2 ]; then
    echo "usage: $0 OUTDIR PKIDIR" >&2
    exit 2
fi
OUT=$1
PKI=$2
MODULE=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
USER_PIN=12345678
SO_PIN=87654321

umask 077
mkdir -p "$OUT"
chmod 0700 "$OUT"
OUT=$(cd "$OUT" && pwd)
PKI=$(cd "$PKI" && pwd)
if [ ! -e "$PKI/done" ]; then
    echo "make-token: $PKI is not a finished test PKI" >&2
    exit 1
fi

exec 9>"$OUT/.lock"
flock 9
if [ -e "$OUT/done" ]; then
    exit 0
fi

# With ORVO_PKI_CACHE set (as for the PKI: a folder a run shares), the
# tokens of this script and of the PKI's keys and certificates are made once
# there, under their own lock, and copied into OUTDIR with the paths of its
# configurations rewritten: each test gets its own tokens, which it may
# change, without making them again.
if [ -n "${ORVO_PKI_CACHE:-}" ] && [ -z "${_ORVO_TOKEN_CACHE_FILL:-}" ]; then
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    key=$( { cat "$here/make-token.sh"
             (cd "$PKI" && cat ./*.key ./*.pem)
             printf '%s\0' "$MODULE" "$(softhsm2-util --version 2>&1)"; } | sha256sum | cut -c1-16)
    cached="$ORVO_PKI_CACHE/tokens-$key"
    mkdir -p "$ORVO_PKI_CACHE"
    _ORVO_TOKEN_CACHE_FILL=1 "$here/make-token.sh" "$cached" "$PKI" >/dev/null
    exec 8<"$cached/.lock"
    flock -s 8
    rm -rf "$OUT/tokens" "$OUT/tokens-ds0"
    cp -R "$cached/tokens" "$cached/tokens-ds0" "$OUT/"
    for conf in softhsm2.conf softhsm2-ds0.conf; do
        sed "s|$cached/|$OUT/|g" "$cached/$conf" > "$OUT/$conf"
    done
    touch "$OUT/done"
    exit 0
fi

rm -rf "$OUT/tokens" "$OUT/tokens-ds0" "$OUT/work"
mkdir -p "$OUT/tokens" "$OUT/tokens-ds0" "$OUT/work"
cat > "$OUT/softhsm2.conf" <<EOF
directories.tokendir = $OUT/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
export SOFTHSM2_CONF="$OUT/softhsm2.conf"
# Keep sanitizer runtimes of the caller away from these non-instrumented tools.
unset LD_PRELOAD

hexid() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# add TOKEN LABEL PKINAME
add() {
    local token=$1 label=$2 name=$3 id
    id=$(hexid "$label")
    softhsm2-util --import "$PKI/$name.key" --token "$token" --label "$label" \
        --id "$id" --pin "$USER_PIN" > "$OUT/work/log" 2>&1 || {
            cat "$OUT/work/log" >&2
            echo "make-token: could not import key $name" >&2
            exit 1
        }
    openssl x509 -in "$PKI/$name.pem" -outform DER -out "$OUT/work/$name.der"
    pkcs11-tool --module "$MODULE" --token-label "$token" --login --pin "$USER_PIN" \
        --write-object "$OUT/work/$name.der" --type cert --id "$id" --label "$label" \
        > "$OUT/work/log" 2>&1 || {
            cat "$OUT/work/log" >&2
            echo "make-token: could not store certificate $name" >&2
            exit 1
        }
}

init() { # LABEL
    softhsm2-util --init-token --free --label "$1" --pin "$USER_PIN" --so-pin "$SO_PIN" \
        > "$OUT/work/log" 2>&1 || {
            cat "$OUT/work/log" >&2
            echo "make-token: could not initialise token $1" >&2
            exit 1
        }
}

# Label of the token in the first listed slot.
first_label() {
    pkcs11-tool --module "$MODULE" -L 2>/dev/null |
        awk -F': ' '/token label/ { sub(/ +$/, "", $2); print $2; exit }'
}

# SoftHSM2 lists its slots by slot id, which comes from the random token
# serial; callers that take the first present token must find "Orvo Test"
# there. Both tokens are made anew on each try: keeping the first one would
# keep its serial, and one with a high serial could lose every try.
ordered=no
for _ in $(seq 1 40); do
    init "Orvo Test"
    init "Orvo Second"
    if [ "$(first_label)" = "Orvo Test" ]; then ordered=yes; break; fi
    softhsm2-util --delete-token --token "Orvo Second" > "$OUT/work/log" 2>&1
    softhsm2-util --delete-token --token "Orvo Test" > "$OUT/work/log" 2>&1
done
if [ $ordered != yes ]; then
    echo "make-token: could not put \"Orvo Test\" in the first slot" >&2
    exit 1
fi
for spec in DS0:ds0 CNS0:cns0 ENC:enc EXP:expired FAR:far S16:serial16 NKU:nokeyusage \
            R1024:rsa1024 R3072:rsa3072; do
    add "Orvo Test" "${spec%%:*}" "${spec##*:}"
done
add "Orvo Second" DS1 ds1

printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$OUT/tokens-ds0" > "$OUT/softhsm2-ds0.conf"
export SOFTHSM2_CONF="$OUT/softhsm2-ds0.conf"
init "Orvo Firma"
add "Orvo Firma" DS0 ds0

rm -rf "$OUT/work"
touch "$OUT/done"
