# Sourced by a test script of orvo-cli's tool commands (CLI and ROOT set):
# a private WORK folder removed at exit, the test PKI in $PKI, the SoftHSM2
# tokens in $WORK/hsm (SOFTHSM2_CONF the DS0 one), the test PDFs in
# $WORK/pdfs, a HOME, TMPDIR and verifier folder of its own, the service
# account in the environment, and the test time-stamp service at $URL.
# NAME is the folder's word.
tool_env() {  # NAME
  ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-$1.XXXXXX")"
  chmod 700 "$WORK"
  TSA_PID=
  trap '[ -n "$TSA_PID" ] && kill "$TSA_PID" 2>/dev/null; rm -rf "$WORK"' EXIT
  PKI="$WORK/pki"
  "$ROOT/testing/pki/make-pki.sh" "$PKI" >/dev/null &&
    "$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$PKI" >/dev/null &&
    "$ROOT/testing/pdf/make-pdfs.sh" "$WORK/pdfs" >/dev/null || exit 1
  export SOFTHSM2_CONF="$WORK/hsm/softhsm2-ds0.conf"
  export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
  export HOME="$WORK/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
  export ORVO_TSA_USER=mario ORVO_TSA_PASSWORD='p&+%=è ok'
  export SSL_CERT_FILE="$PKI/root.pem"
  mkdir -m 700 "$HOME" "$WORK/tmp" "$WORK/tsa-tmp" "$WORK/verify" || exit 1
  export TMPDIR="$WORK/tmp" ORVO_VERIFY_DIR="$WORK/verify"
  unset XDG_DATA_HOME
  env -u LD_PRELOAD TMPDIR="$WORK/tsa-tmp" "$ORVO_PYTHON" "$ROOT/testing/tsa/tsa_server.py" \
    --pki "$PKI" --log "$WORK/tsa.log" > "$WORK/tsa.url" &
  TSA_PID=$!
  local _
  for _ in $(seq 100); do grep -q TSA_URL "$WORK/tsa.url" 2>/dev/null && break; sleep 0.1; done
  URL=$(sed -n 's/^TSA_URL=//p' "$WORK/tsa.url")
  [ -n "$URL" ] || { echo "the time-stamp service did not start"; exit 1; }
}
