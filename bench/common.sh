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
