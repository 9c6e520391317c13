# Sourced by the benchmark scripts: a command timed, the figures they
# print and the verifier's CA list they set up.
# measure_ok COMMAND...: prints "wall_seconds maxrss_kb"; the command must
# succeed, else its error is told.
measure_ok() {
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" || {
    echo "failed: $*" >&2
    cat "$WORK/err" >&2
    exit 1
  }
  cat "$WORK/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib_of() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# trust_cas CLI PKI: the verifier's CA list in $WORK/trust holds the test
# PKI's root and intermediate CA.
trust_cas() {
  export ORVO_VERIFY_DIR="$WORK/trust"
  openssl x509 -in "$2/inter.pem" -outform DER | cat "$2/root.der" - > "$WORK/cas.der"
  "$1" verify --load-ca "$WORK/cas.der" >/dev/null
}
# floor_of FILE: seconds for `cat FILE | sha256sum`, the least any verifier
# reading and digesting the file once can take.
floor_of() {
  /usr/bin/time -f '%e' -o "$WORK/floor" bash -c 'cat "$1" | sha256sum >/dev/null' _ "$1"
  cat "$WORK/floor"
}
# sparse_doc FILE GIB: a document of GIB GiB made of holes but for a few
# bytes at its start and end (no disk cost), for the rows past 4 GiB.
sparse_doc() {
  truncate -s "$2G" "$1"
  printf 'start' | dd of="$1" conv=notrunc status=none
  printf 'end' | dd of="$1" bs=1 seek=$(($2 * 1073741824 - 3)) conv=notrunc status=none
}
# pki_and_nss: the test PKI in $WORK/pki, and an NSS database DB ($WORK/nss)
# that trusts its root, for pdfsig.
pki_and_nss() {
  "$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null
  DB="sql:$WORK/nss"
  mkdir -p "$WORK/nss"
  certutil -N -d "$DB" --empty-password
  certutil -A -d "$DB" -n root -t C,C,C -i "$WORK/pki/root.pem"
}
