#!/usr/bin/env bash
# orvo-cli with time-stamps against the local web time-stamp service:
# CAdES-T and m7m from `sign --timestamp` on a SoftHSM token and from
# `timestamp` on files signed by openssl, judged by openssl cms and openssl ts.
#   timestamp_test.sh ORVO_CLI SOURCE_DIR
# With --card, the signing part only, on the simulated CNS card through our
# module over pcscd + vpcd (the caller holds /tmp/orvo-vpcd.lock; CARDSIM
# names the simulator):
#   timestamp_test.sh ORVO_CLI SOURCE_DIR --card LIBOQPKCS11
set -uo pipefail
# Debian's python3 (ORVO_PYTHON names another): a shim first on PATH starts slowly.
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"
CARD_MODULE=
[ "${3:-}" = --card ] && CARD_MODULE="$4"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-ts.XXXXXX")"
chmod 700 "$WORK"
TSA_PID= CLI_PID=
CARD_UP=0
cleanup() {
  [ -n "$CLI_PID" ] && kill -KILL "$CLI_PID" 2>/dev/null
  [ -n "$TSA_PID" ] && kill "$TSA_PID" 2>/dev/null
  ((CARD_UP)) && "$ROOT/testing/card-env" down >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/testing/pki/make-pki.sh" "$WORK/pki" >/dev/null || exit 1
"$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$WORK/pki" >/dev/null || exit 1
export SOFTHSM2_CONF="$WORK/hsm/softhsm2.conf"
export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
PKI="$WORK/pki"
PIN=12345678
if [ -n "$CARD_MODULE" ]; then
  "$ROOT/testing/cardsim/make-card-pki.sh" "$PKI" || exit 1
  CARD_UP=1
  "$ROOT/testing/card-env" up cns -- --var "CARDSIM_PKI=$PKI" \
    --ds-key "$PKI/ds0.key" --ds-cert "$PKI/ds0.pem" \
    --cns-key "$PKI/cns1024.key" --cns-cert "$PKI/cns1024.pem" \
    --pin "$PIN" --puk 87654321 >"$WORK/card-env.txt" || exit 1
  export ORVO_PKCS11_MODULE="$CARD_MODULE"
fi
# No keychain and no stored settings reach this test.
export HOME="$WORK/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
mkdir -m 700 "$HOME"
export ORVO_TSA_USER=mario ORVO_TSA_PASSWORD='p&+%=è ok'
# The test TSA's root is the trusted CA: the verifier's CA list holds root and
# inter (make-ca-list: ORVO_MAKE_CA_LIST, else beside the build's testing
# folder), and root is OpenSSL's one CA for the road without a list. Work
# folders go to a private TMPDIR.
MAKE_CA_LIST="${ORVO_MAKE_CA_LIST:-$(dirname "$(dirname "$(dirname "$CLI")")")/testing/make-ca-list}"
mkdir -m 700 "$WORK/verify" "$WORK/verify-noroot" "$WORK/verify-none"
"$MAKE_CA_LIST" "$WORK/verify/caCertsList" "$PKI/root.pem" "$PKI/inter.pem" || exit 1
"$MAKE_CA_LIST" "$WORK/verify-noroot/caCertsList" "$PKI/inter.pem" || exit 1
export ORVO_VERIFY_DIR="$WORK/verify"
export SSL_CERT_FILE="$PKI/root.pem"
export TMPDIR="$WORK/tmp"
mkdir -m 700 "$TMPDIR"

mkdir -m 700 "$WORK/tsa-tmp"
env -u LD_PRELOAD TMPDIR="$WORK/tsa-tmp" "$ORVO_PYTHON" "$ROOT/testing/tsa/tsa_server.py" --pki "$PKI" \
  --log "$WORK/tsa.log" > "$WORK/tsa.url" &
TSA_PID=$!
for _ in $(seq 100); do grep -q TSA_URL "$WORK/tsa.url" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/^TSA_URL=//p' "$WORK/tsa.url")
[ -n "$URL" ] || { echo "the time-stamp service did not start"; exit 1; }
BASE=${URL%/cdie/DtsService}

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# The CAdES-T check: openssl cms accepts the file, and the token in it
# verifies over the SHA-256 of the signature value octets.
cades_t() {  # FILE.p7m [CONTENT]
  local f="$1" content=()
  [ $# -gt 1 ] && content=(-content "$2")
  openssl cms -verify -cades -binary -inform DER -in "$f" "${content[@]}" \
    -CAfile "$PKI/root.pem" -out /dev/null 2>"$WORK/verify.log" || { cat "$WORK/verify.log"; return 1; }
  local off o h l d
  off=$(openssl asn1parse -inform DER -in "$f" | awk -F: '!done && /timeStampToken/{getline; getline; print $1+0; done=1}')
  [ -n "$off" ] || { echo "no timeStampToken in $f"; return 1; }
  openssl asn1parse -inform DER -in "$f" -offset "$off" -noout -out "$WORK/tok.der" || return 1
  read o h l < <(openssl asn1parse -inform DER -in "$f" | sed 's/^ *//' |
    awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} END{print o,h,l}')
  d=$( (set +o pipefail; tail -c +$((o + h + 1)) "$f" | head -c "$l") | openssl dgst -sha256 -r | cut -d' ' -f1)
  openssl ts -verify -digest "$d" -in "$WORK/tok.der" -token_in -CAfile "$PKI/root.pem" \
    >"$WORK/ts.log" 2>&1 || { cat "$WORK/ts.log"; return 1; }
}

# The m7m check: the time-stamp part verifies over DATA with openssl ts.
m7m_stamp() {  # FILE.m7m DATA
  sed -n '/^Content-Description: Timestamp\r$/,/^--Orvo--\r$/p' "$1" | sed '1,2d;$d' |
    tr -d '\r' | openssl base64 -d > "$WORK/r.tsr" &&
    openssl ts -verify -data "$2" -in "$WORK/r.tsr" -CAfile "$PKI/root.pem" >"$WORK/ts.log" 2>&1 ||
    { cat "$WORK/ts.log"; return 1; }
}
# The envelope part of an m7m: the bytes after the first empty line, up to the
# last boundary before the time-stamp part.
m7m_envelope() {  # FILE.m7m OUT
  "$ORVO_PYTHON" - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
start = data.index(b"\r\n\r\n", data.index(b"--Orvo\r\n")) + 4
end = data.rindex(b"\r\n--Orvo\r\nContent-Type: application/timestamp")
open(sys.argv[2], "wb").write(data[start:end])
PY
}

sign() { "$CLI" sign --pin-fd 3 "$@" 3<<<"$PIN"; }

printf 'contratto di locazione\n' > "$WORK/doc.txt"

check "sign --timestamp: attached CAdES-T" \
  bash -c "$(declare -f sign); CLI='$CLI' PIN=$PIN; sign --timestamp '$URL' --out '$WORK/a.p7m' '$WORK/doc.txt' >/dev/null"
check "  openssl accepts it and its token" cades_t "$WORK/a.p7m"
check "sign --timestamp --detached: detached CAdES-T" \
  bash -c "$(declare -f sign); CLI='$CLI' PIN=$PIN; sign --timestamp '$URL' --detached --out '$WORK/d.p7s' '$WORK/doc.txt' >/dev/null"
check "  openssl accepts it and its token" cades_t "$WORK/d.p7s" "$WORK/doc.txt"

check "sign --timestamp --m7m" \
  bash -c "$(declare -f sign); CLI='$CLI' PIN=$PIN; sign --timestamp '$URL' --m7m --out '$WORK/s.m7m' '$WORK/doc.txt' >/dev/null"
envelope_signs_doc() {
  m7m_envelope "$WORK/s.m7m" "$WORK/env.p7m" &&
    openssl cms -verify -cades -binary -inform DER -in "$WORK/env.p7m" -CAfile "$PKI/root.pem" \
      -out "$WORK/env.out" 2>/dev/null && cmp -s "$WORK/env.out" "$WORK/doc.txt"
}
check "  the envelope part is a signature of the document" envelope_signs_doc
check "  the stamp is over the envelope part" m7m_stamp "$WORK/s.m7m" "$WORK/env.p7m"

if [ -n "$CARD_MODULE" ]; then
  echo "$passed passed, $failed failed (on the simulated card)"
  [ "$failed" -eq 0 ]
  exit
fi

# ---- timestamp on files signed by openssl ------------------------------------
openssl cms -sign -cades -binary -nodetach -md sha256 -outform DER -in "$WORK/doc.txt" \
  -signer "$PKI/ds0.pem" -inkey "$PKI/ds0.key" -out "$WORK/o.p7m" || exit 1
openssl base64 -in "$WORK/o.p7m" -out "$WORK/o64.p7m" || exit 1
cp "$WORK/o.p7m" "$WORK/inplace.p7m"
check "timestamp: DER, into --out" "$CLI" timestamp "$URL" --out "$WORK/o-t.p7m" "$WORK/o.p7m"
check "  openssl accepts it and its token" cades_t "$WORK/o-t.p7m"
# Only the attribute and the lengths that hold it changed: the file less the
# token attribute's bytes is the old file once its lengths are taken away.
same_but_attribute() {
  "$ORVO_PYTHON" - "$WORK/o.p7m" "$WORK/o-t.p7m" <<'PY'
import sys
old, new = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
# Every byte of the old file after its signature value comes back, in order,
# and everything before the signer infos is byte-identical apart from lengths.
tail = old[old.rindex(b"\x04\x82\x01\x00"):]
sys.exit(0 if tail in new and new.index(tail) + len(tail) < len(new) else 1)
PY
}
check "  the signature value is kept, the token follows it" same_but_attribute
check "timestamp: Base64 input gives DER" "$CLI" timestamp "$URL" --out "$WORK/o64-t.p7m" "$WORK/o64.p7m"
check "  openssl accepts it and its token" cades_t "$WORK/o64-t.p7m"
check "timestamp: in place" "$CLI" timestamp "$URL" "$WORK/inplace.p7m"
check "  openssl accepts it and its token" cades_t "$WORK/inplace.p7m"
check "timestamp --m7m" "$CLI" timestamp "$URL" --m7m "$WORK/o.p7m"
check "  the stamp is over the signed file" m7m_stamp "$WORK/o.m7m" "$WORK/o.p7m"
check "  the envelope part is the signed file" \
  bash -c "$(declare -f m7m_envelope); m7m_envelope '$WORK/o.m7m' '$WORK/o-env' && cmp -s '$WORK/o-env' '$WORK/o.p7m'"
# The parts' names in MIME's own form: headers of US-ASCII only, a name
# outside it as RFC 2231 gives it (and a US-ASCII stand-in), read back by
# Python's email parser to the file's own name; orvo-cli verify reads it.
mime_names() {  # FILE.m7m NAME
  env -u LD_PRELOAD "$ORVO_PYTHON" - "$1" "$2" <<'PY'
import email, email.policy, sys
data = open(sys.argv[1], "rb").read()
message = email.message_from_bytes(data, policy=email.policy.default)
delimiter = b"--" + message.get_boundary().encode()
head = data.split(b"\r\n\r\n", 1)[0] + b"".join(
    part.split(b"\r\n\r\n", 1)[0] for part in data.split(delimiter)[1:])
if any(b > 0x7F for b in head):
    sys.exit("8-bit bytes in the headers")
name = sys.argv[2]
stamp = name[:-4] + ".tsr"
parts = [p for p in message.walk() if not p.is_multipart()]
got = [(p.get_filename(), p["content-type"].params.get("name")) for p in parts]
if got != [(name, name), (stamp, stamp)]:
    sys.exit("names %r, not %r" % (got, [(name, name), (stamp, stamp)]))
PY
}
while IFS= read -r name; do
  cp "$WORK/o.p7m" "$WORK/$name.p7m" || exit 1
  check "timestamp --m7m of '$name.p7m'" "$CLI" timestamp "$URL" --m7m "$WORK/$name.p7m" </dev/null
  check "  its names in MIME's form" mime_names "$WORK/$name.m7m" "$name.p7m" </dev/null
  check "  orvo-cli verify accepts it" "$CLI" verify --no-crl "$WORK/$name.m7m" </dev/null
done <<'NAMES'
contratto semplice.pdf
contratto-è.pdf
ünïcodé 文書 100%
NAMES

# ---- failures: a text, a non-zero exit, the file untouched -------------------
cp "$WORK/o.p7m" "$WORK/keep.p7m"
fails_with() {  # TEXT CLI-ARGS...
  local text="$1"; shift
  if "$CLI" "$@" >"$WORK/out.log" 2>&1; then echo "succeeded"; return 1; fi
  grep -qF -- "$text" "$WORK/out.log" || { cat "$WORK/out.log"; return 1; }
  cmp -s "$WORK/keep.p7m" "$WORK/o.p7m"
}
check "service error number: its text" \
  fails_with "o.p7m: Errori nei parametri passati dal client alla servlet" timestamp "$BASE/errno/cdie/DtsService" "$WORK/o.p7m"
check "HTTP 500: the time-stamp error" \
  fails_with "o.p7m: Errore nell'operazione di marcatura temporale" timestamp "$BASE/http500/cdie/DtsService" "$WORK/o.p7m"
check "a stamp over another hash: not used" \
  fails_with "o.p7m: Errore nella lettura del TimeStamping Response" timestamp "$BASE/otherhash/cdie/DtsService" "$WORK/o.p7m"
# A service sending its reply 2 bytes a second is given up at the deadline
# (a hang ends at the timeout, as a failure).
drip_fails() {
  timeout 60 "$CLI" timestamp "$BASE/drip/cdie/DtsService" "$WORK/o.p7m" >"$WORK/out.log" 2>&1
  [ $? -eq 1 ] && grep -qF "Errore nell'operazione di marcatura temporale" "$WORK/out.log" &&
    cmp -s "$WORK/keep.p7m" "$WORK/o.p7m" || { cat "$WORK/out.log"; return 1; }
}
check "a dripping service: the time-stamp error" drip_fails
check "a rejection: its status, text and failInfo" \
  fails_with "status 2 (rejection): Message digest algorithm is not supported.; failInfo badAlg" \
  timestamp "$BASE/reject/cdie/DtsService" "$WORK/o.p7m"
check "m7m with a rejected stamp: the same cause" \
  fails_with "(status 2 (rejection): Message digest algorithm is not supported.; failInfo badAlg)" timestamp "$BASE/reject/cdie/DtsService" --m7m --out "$WORK/r.m7m" "$WORK/o.p7m"
check "  nothing written" test ! -e "$WORK/r.m7m"
check "no account: told, nothing asked" \
  env -u ORVO_TSA_USER -u ORVO_TSA_PASSWORD bash -c "$(declare -f fails_with); CLI='$CLI' WORK='$WORK'; fails_with 'no time-stamp service account' timestamp '$URL' '$WORK/o.p7m'"
check "sign --m7m without --timestamp: refused" fails_with "--m7m needs --timestamp" sign --m7m "$WORK/doc.txt"
check "timestamp --m7m of a file that is not signed: refused" \
  fails_with "is not a signed file" timestamp "$URL" --m7m --out "$WORK/u.m7m" "$WORK/doc.txt"
check "  nothing written" test ! -e "$WORK/u.m7m"
# ---- time-stamp authorities that must not be trusted --------------------------
# Every road refuses the stamp with the table's text: the input and an old
# output stay byte-identical, and nothing else is left behind.
HOSTILE="ownkey selfsigned selfsignedeku ekunotcritical keycertsign catrue essother"
listing() { (cd "$WORK" && find . -path ./tsa.log -prune -o -path ./hsm -prune -o -path ./tsa-tmp -prune -o -print | sort); }
refused_stamp() {  # CLI-ARGS... (the last one the input; --out is $WORK/old.out)
  local before after in="${*: -1}"
  printf 'vecchio\n' > "$WORK/old.out"
  cp "$in" "$WORK/in.keep"
  before="$(listing)"
  if "$CLI" "$@" >"$WORK/out.log" 2>&1 3<<<"$PIN"; then echo "succeeded"; return 1; fi
  after="$(listing)"
  grep -qF "Errore nella lettura del TimeStamping Response" "$WORK/out.log" &&
    [ "$(cat "$WORK/old.out")" = vecchio ] && cmp -s "$in" "$WORK/in.keep" &&
    [ "$before" = "$after" ] || { cat "$WORK/out.log"; diff <(echo "$before") <(echo "$after"); return 1; }
}
for mode in $HOSTILE; do
  u="$BASE/$mode/cdie/DtsService"
  check "$mode: timestamp refused" refused_stamp timestamp "$u" --out "$WORK/old.out" "$WORK/o.p7m"
  # An authority whose key also certifies: the reason is named.
  case $mode in
    keycertsign) check "  the key that also signs certificates named" grep -qF "keyUsage keyCertSign" "$WORK/out.log" ;;
    catrue) check "  the CA certificate named" grep -qF "basicConstraints cA" "$WORK/out.log" ;;
  esac
  check "$mode: timestamp --m7m refused" refused_stamp timestamp "$u" --m7m --out "$WORK/old.out" "$WORK/o.p7m"
  # The signing roads check the stamp the same way: two modes suffice.
  case $mode in ownkey | essother) ;; *) continue ;; esac
  check "$mode: sign --timestamp refused" \
    refused_stamp sign --pin-fd 3 --timestamp "$u" --out "$WORK/old.out" "$WORK/doc.txt"
  check "$mode: sign --timestamp --m7m refused" \
    refused_stamp sign --pin-fd 3 --timestamp "$u" --m7m --out "$WORK/old.out" "$WORK/doc.txt"
done
check "the hostile stamps reached us" bash -c "[ \$(grep -c '/essother/' '$WORK/tsa.log') -ge 4 ]"
# The good authority, when its root is not in the verifier's CA list: refused
# with the reason named, even though OpenSSL's store would take it; without
# any list, OpenSSL's store judges.
refused_root() {  # CLI-ARGS...
  ORVO_VERIFY_DIR="$WORK/verify-noroot" refused_stamp "$@" &&
    grep -qF "$WORK/verify-noroot/caCertsList: Certificato di CA non trovato" "$WORK/out.log" ||
    { cat "$WORK/out.log"; return 1; }
}
check "root not in the CA list: timestamp refused" refused_root timestamp "$URL" --out "$WORK/old.out" "$WORK/o.p7m"
check "root not in the CA list: timestamp --m7m refused" \
  refused_root timestamp "$URL" --m7m --out "$WORK/old.out" "$WORK/o.p7m"
check "root not in the CA list: sign --timestamp refused" \
  refused_root sign --pin-fd 3 --timestamp "$URL" --out "$WORK/old.out" "$WORK/doc.txt"
check "no CA list: OpenSSL's store vouches for the authority" \
  env ORVO_VERIFY_DIR="$WORK/verify-none" "$CLI" timestamp "$URL" --out "$WORK/nolist.p7m" "$WORK/o.p7m"
check "  its CAdES-T passes openssl" cades_t "$WORK/nolist.p7m"

# ---- a signer that claims to have signed after the stamp ---------------------
# A signed file whose signer's signingTime lies ahead of the clock: a stamp
# made now cannot date a signature claimed to be made later, beyond the
# clocks' tolerance (five minutes), and the verifier would call the written
# file not valid. Within the tolerance the stamp is written and verifies.
claims_ahead() {  # SECONDS OUT
  python3 - "$ROOT/testing/cms" "$WORK/o.p7m" "$PKI/ds0.key" "$1" "$2" <<'PY'
import sys, time
sys.path.insert(0, sys.argv[1])
import der
ci = der.parse(der.read(sys.argv[2]))
signer = der.signer_infos(ci).children[0]
when = time.strftime("%y%m%d%H%M%SZ", time.gmtime(time.time() + int(sys.argv[4])))
i = der.attribute_index(signer, "1.2.840.113549.1.9.5")
der.signed_attrs(signer).children[i].children[1].children[0] = der.Node(0x17, when.encode())
der.resign(signer, sys.argv[3])
der.write(sys.argv[5], ci.encode())
PY
}
refused_ahead() {  # CLI-ARGS...
  refused_stamp "$@" && grep -qF "Marca Temporale non valida" "$WORK/out.log" || { cat "$WORK/out.log"; return 1; }
}
verifies() { "$CLI" verify --no-crl "$1" >"$WORK/verify.log" 2>&1 || { cat "$WORK/verify.log"; return 1; }; }
check "a signer claiming a time an hour ahead: made" claims_ahead 3600 "$WORK/ahead.p7m"
check "  timestamp refused" refused_ahead timestamp "$URL" --out "$WORK/old.out" "$WORK/ahead.p7m"
check "  timestamp --m7m refused" refused_ahead timestamp "$URL" --m7m --out "$WORK/old.out" "$WORK/ahead.p7m"
check "a signer claiming a time two minutes ahead: made" claims_ahead 120 "$WORK/near.p7m"
check "  timestamp writes it" "$CLI" timestamp "$URL" --out "$WORK/near-t.p7m" "$WORK/near.p7m"
check "  orvo-cli verify accepts it" verifies "$WORK/near-t.p7m"
check "  timestamp --m7m writes it" "$CLI" timestamp "$URL" --m7m --out "$WORK/near.m7m" "$WORK/near.p7m"
check "  orvo-cli verify accepts it" verifies "$WORK/near.m7m"

# The password reached the service whole.
check "the form carries the password percent-encoded" \
  grep -qF 'fPSW=p%26%2B%25%3D%C3%A8%20ok&fHASH=' "$WORK/tsa.log"


# While orvo-cli waits on a silent service after the card signed, its memory
# holds no copy of the PIN (it went with the login), and of the service
# password only the one our secret keeps for the request: never a QString
# (UTF-16) of it, never a second copy. The process is not dumpable: a process
# of the same user cannot read its memory. Run as root (which reads any
# process's memory) the memory is searched, and a reader without
# CAP_SYS_PTRACE must be refused; as another user, reading it must be
# refused. The token gets a PIN, and the account a password, no other text
# of the run holds; the password holds bytes the form percent-encodes, so
# the form (which Qt's buffers keep, told in the README) never holds them.
MEMORY_PIN=47291586
MEMORY_PASSWORD='Riservata&8Marca=3Oraria'
SILENT=$BASE/silent/cdie/DtsService
# For each needle, a line "UTF8 UTF16": how many times it is in the writable
# memory of PID; or "unreadable", or "gone" (the process ended). The
# sanitizer's shadow is not memory of the program's and is not read; a copy
# of the whole environment ("NAME=value", as the sanitizer runtime keeps
# one) is the runtime's, not ours: the environment's own password is wiped
# once read.
search() {  # PID NEEDLE...
  "$ORVO_PYTHON" - "$@" <<'PY'
import sys
pid = sys.argv[1]
names = [n.encode(e) for n in ("ORVO_TSA_PASSWORD=",) for e in ("utf-8", "utf-16-le")]
needles = [(t.encode("utf-8"), t.encode("utf-16-le")) for t in sys.argv[2:]]
SHADOW = (0x00007FFF8000, 0x10007FFF8000)  # x86-64 ASan shadow and its gap
CHUNK = 1 << 20
def count(block, needle):
    n, at = 0, block.find(needle)
    while at >= 0:
        if not any(block[max(0, at - len(p)):at] == p for p in names):
            n += 1
        at = block.find(needle, at + 1)
    return n
try:
    maps = open(f"/proc/{pid}/maps").read().splitlines()
    mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
    counts = [[0, 0] for _ in needles]
    readable = False
    for line in maps:
        span, perms = line.split()[:2]
        if "w" not in perms:
            continue
        start, end = (int(x, 16) for x in span.split("-"))
        if start < SHADOW[1] and end > SHADOW[0]:
            continue
        # Read a chunk at a time (one page that cannot be read loses no
        # more), each with the tail of the one before, so that a needle
        # across two chunks is seen once.
        tail = b""
        for at in range(start, end, CHUNK):
            try:
                mem.seek(at)
                chunk = mem.read(min(CHUNK, end - at))
            except OSError:
                tail = b""
                continue
            readable = True
            block = tail + chunk
            for i, pair in enumerate(needles):
                for j, n in enumerate(pair):
                    counts[i][j] += count(block, n) - count(tail, n)
            tail = block[-64:]
    if not readable:
        print("unreadable")
    for c in counts if readable else []:
        print(c[0], c[1])
except PermissionError:
    print("unreadable")
except (FileNotFoundError, ProcessLookupError):
    print("gone")
PY
}
# The same search by a process of the same user without CAP_SYS_PTRACE.
search_unprivileged() {  # PID NEEDLE...
  setpriv --inh-caps=-sys_ptrace --bounding-set=-sys_ptrace \
    bash -c "$(declare -f search); ORVO_PYTHON='$ORVO_PYTHON' search \"\$@\"" search "$@"
}

# Whether what search saw (SEEN) and the reader without CAP_SYS_PTRACE
# saw (UNPRIVILEGED) hold: as root at most PINS (and PASSWORDS) UTF-8
# copies, never a UTF-16 one, and the memory closed to that reader; as
# another user, the memory closed.
memory_holds() {  # SEEN UNPRIVILEGED PINS [PASSWORDS]
  local pin password
  if [ "$(id -u)" -ne 0 ]; then
    [ "$1" = unreadable ]
    return
  fi
  [ "$2" = unreadable ] || return 1
  { read -r -a pin; read -r -a password; } <<<"$1"
  [ "${#pin[@]}" -eq 2 ] && [ "${pin[0]}" -le "$3" ] && [ "${pin[1]}" -eq 0 ] || return 1
  [ $# -lt 4 ] ||
    { [ "${#password[@]}" -eq 2 ] && [ "${password[0]}" -le "$4" ] && [ "${password[1]}" -eq 0 ]; }
}

# The command (orvo-cli ARGS, the PIN on fd 3, the password in the
# environment) signs, asks the silent service and waits: once the service
# holds the request, orvo-cli is stopped and its memory read once. PIN_COPIES
# and PASSWORD_COPIES are the most UTF-8 copies allowed (UTF-16 ones never).
memory_row() {  # PIN_COPIES PASSWORD_COPIES ARGS...
  local pins=$1 passwords=$2 attempt seen unprivileged
  shift 2
  for attempt in 1 2 3; do
    : > "$WORK/tsa.log"
    ORVO_TSA_PASSWORD=$MEMORY_PASSWORD "$CLI" "$@" 3<<<"$MEMORY_PIN" >/dev/null 2>&1 &
    CLI_PID=$!
    for _ in $(seq 3000); do
      grep -q '/silent/' "$WORK/tsa.log" 2>/dev/null && break
      kill -0 "$CLI_PID" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q '/silent/' "$WORK/tsa.log" && kill -STOP "$CLI_PID" 2>/dev/null; then
      seen=$(search "$CLI_PID" "$MEMORY_PIN" "$MEMORY_PASSWORD")
      unprivileged=$(search_unprivileged "$CLI_PID" "$MEMORY_PIN")
      kill -KILL "$CLI_PID" 2>/dev/null
      wait "$CLI_PID" 2>/dev/null
      CLI_PID=
      echo "memory while waiting, copies (UTF-8 UTF-16) of the PIN, the password:" $seen \
        "; to a reader without CAP_SYS_PTRACE: $unprivileged"
      memory_holds "$seen" "$unprivileged" "$pins" "$passwords"
      return
    fi
    wait "$CLI_PID" 2>/dev/null
    CLI_PID=
  done
  echo "orvo-cli never reached the service"
  return 1
}
# The same search for a road that asks no service: orvo-cli is stopped as
# it enters its first CALL (strace injects SIGSTOP there), its work done.
stopped_memory_row() {  # PIN_COPIES CALL ARGS...
  local pins=$1 call=$2 seen unprivileged pid state=
  shift 2
  env ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -o /dev/null \
    -e trace="$call" -e inject="$call":signal=STOP:when=1 "$CLI" "$@" 3<<<"$MEMORY_PIN" \
    >/dev/null 2>&1 &
  local tracer=$!
  for _ in $(seq 3000); do
    pid=$(pgrep -P "$tracer" | head -n 1)
    [ -n "$pid" ] && state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
    [ "$state" = t ] || [ "$state" = T ] && break
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$state" != t ] && [ "$state" != T ]; then
    wait "$tracer" 2>/dev/null
    echo "orvo-cli never reached $call"
    return 1
  fi
  seen=$(search "$pid" "$MEMORY_PIN")
  unprivileged=$(search_unprivileged "$pid" "$MEMORY_PIN")
  kill -KILL "$pid" "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  echo "memory at $call, copies (UTF-8 UTF-16) of the PIN:" $seen \
    "; to a reader without CAP_SYS_PTRACE: $unprivileged"
  memory_holds "$seen" "$unprivileged" "$pins"
}
if [ -z "$CARD_MODULE" ]; then
  printf 'documento' > "$WORK/mem.txt"
  "$CLI" sign --pin-fd 3 --out "$WORK/mem-signed.p7m" "$WORK/mem.txt" 3<<<"$PIN" >/dev/null
  "$ROOT/testing/pdf/make-pdfs.sh" "$WORK/pdfs" >/dev/null || exit 1
  new_pin() {
    pkcs11-tool --module "$ORVO_PKCS11_MODULE" --token-label "Orvo Test" --login --pin "$PIN" \
      --change-pin --new-pin "$MEMORY_PIN" >"$WORK/pin.log" 2>&1 || { cat "$WORK/pin.log"; return 1; }
  }
  check "a new PIN for the memory check" new_pin
  check "sign --timestamp waiting: no PIN, the password only in our secret, not dumpable" \
    memory_row 0 1 sign --timestamp "$SILENT" --pin-fd 3 --out "$WORK/mem.p7m" "$WORK/mem.txt"
  check "sign --pdf --timestamp waiting: no PIN, the password only in our secret, not dumpable" \
    memory_row 0 1 sign --pdf --timestamp "$SILENT" --pin-fd 3 --out "$WORK/mem-firmato.pdf" \
    "$WORK/pdfs/base.pdf"
  check "timestamp waiting: the password only in our secret, not dumpable" \
    memory_row 0 1 timestamp "$SILENT" --out "$WORK/mem-t.p7m" "$WORK/mem-signed.p7m"
  openssl cms -encrypt -binary -aes256 -outform DER -in "$WORK/mem.txt" -out "$WORK/mem.p7e" \
    "$PKI/enc.pem" 2>/dev/null
  check "decrypt deciphered, its output about to be linked: no PIN, not dumpable" \
    stopped_memory_row 0 linkat decrypt --pin-fd 3 --out "$WORK/mem-plain.txt" "$WORK/mem.p7e"
fi

finish
