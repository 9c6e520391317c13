#!/usr/bin/env bash
# orvo-cli's tool commands with files another local user may have put in
# their way, in a folder everyone may write (no sticky bit):
# - an input that is a FIFO, a link to one, or a folder is refused at once,
#   named, never waited on (a bounded wait tells a hang: status 124), and
#   nothing is written;
# - at --out a symbolic link, a FIFO or a file of another user is replaced,
#   never followed, written through or waited on; a folder there is refused;
# - a TMPDIR other users may write without the sticky bit holds no work
#   folder of ours: the run says so, naming it.
# As root the files of another user are made (chown); else those rows are
# skipped, saying why. (GUARD, default 120, bounds each run in seconds: only a
# failure guard.)
#   shared_folders_test.sh ORVO_CLI SOURCE_DIR
set -uo pipefail
CLI="$1"
ROOT="$2"
PIN=12345678
. "$(dirname "${BASH_SOURCE[0]}")/tool_env.sh"
tool_env shared

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# The shared folder: everyone may write it, no sticky bit.
S="$WORK/shared"
mkdir "$S" && chmod 0777 "$S" || exit 1
printf 'documento\n' > "$WORK/doc.txt"
openssl cms -sign -cades -binary -nodetach -md sha256 -outform DER -in "$WORK/doc.txt" \
  -signer "$PKI/far.pem" -inkey "$PKI/far.key" -out "$WORK/s.p7m" || exit 1
openssl cms -encrypt -binary -aes256 -outform DER -in "$WORK/doc.txt" -out "$WORK/e.p7e" \
  "$PKI/enc.pem" || exit 1
cp "$WORK/pdfs/base.pdf" "$WORK/d.pdf" &&
  pdftoppm -jpeg -r 30 -singlefile "$WORK/pdfs/base.pdf" "$WORK/page" || exit 1

# ROAD INPUT OUT: the command line of each road reading INPUT (the one file
# of the row) and writing OUT.
road_args() {
  local in="$2" out="$3"
  case "$1" in
    sign) echo "sign --pin-fd 3 --out $out $in" ;;
    sign-detached) echo "sign --detached --pin-fd 3 --out $out $in" ;;
    sign-ts) echo "sign --timestamp $URL --pin-fd 3 --out $out $in" ;;
    sign-pdf) echo "sign --pdf --pin-fd 3 --out $out $in" ;;
    sign-pdf-image) echo "sign --pdf --image $in --pin-fd 3 --out $out $WORK/d.pdf" ;;
    encrypt) echo "encrypt --pin-fd 3 --out $out $in" ;;
    decrypt) echo "decrypt --pin-fd 3 --out $out $in" ;;
    timestamp) echo "timestamp $URL --out $out $in" ;;
    timestamp-m7m) echo "timestamp $URL --m7m --out $out $in" ;;
    countersign) echo "countersign --key-id DS0 --pin-fd 3 --signer $PKI/far.pem --out $out $in" ;;
    countersign-signer) echo "countersign --key-id DS0 --pin-fd 3 --signer $in --out $out $WORK/s.p7m" ;;
  esac
}
# The good input of each road.
road_input() {
  case "$1" in
    sign | sign-detached | sign-ts | encrypt) echo "$WORK/doc.txt" ;;
    sign-pdf) echo "$WORK/d.pdf" ;; sign-pdf-image) echo "$WORK/page.jpg" ;;
    decrypt) echo "$WORK/e.p7e" ;;
    timestamp | timestamp-m7m | countersign) echo "$WORK/s.p7m" ;;
    countersign-signer) echo "$PKI/far.pem" ;;
  esac
}
ROADS="sign sign-detached sign-ts sign-pdf sign-pdf-image encrypt decrypt timestamp timestamp-m7m
  countersign countersign-signer"
# The road once, bounded; its status in $status, its standard error in $WORK/err.
# (encrypt and decrypt on the token holding the ENC key). PREFIX... runs
# the command (strace, to see the folders it makes).
bounded() {  # ROAD INPUT OUT [PREFIX...]
  local conf="$SOFTHSM2_CONF" args
  [ "$1" = encrypt ] || [ "$1" = decrypt ] && conf="$WORK/hsm/softhsm2.conf"
  args=$(road_args "$1" "$2" "$3")
  shift 3
  # shellcheck disable=SC2086
  SOFTHSM2_CONF="$conf" timeout -k 5 "${GUARD:-120}" "$@" "$CLI" $args 3<<<"$PIN" \
    >"$WORK/out" 2>"$WORK/err"
  status=$?
}

# ---- inputs that are no regular file
mkfifo "$S/fifo" && ln -s "$S/fifo" "$S/fifo-link" && mkdir "$S/folder" || exit 1
refused_input() {  # ROAD INPUT
  rm -f "$S/result"
  bounded "$1" "$2" "$S/result"
  [ "$status" -ne 124 ] || { echo "  waited on $2"; return 1; }
  [ "$status" -ne 0 ] || { echo "  taken as an input"; return 1; }
  grep -qF "$2" "$WORK/err" || { echo "  the file not named:"; cat "$WORK/err"; return 1; }
  [ ! -e "$S/result" ] || { echo "  something written"; return 1; }
}
for road in $ROADS; do
  [ -e "$(road_input "$road")" ] || { check "$road: its input is there" false; continue; }
  for kind in fifo fifo-link folder; do
    check "$road, the input a $kind: refused at once, named, nothing written" \
      refused_input "$road" "$S/$kind"
  done
done

# ---- what is at --out in the shared folder
OTHER=
if [ "$(id -u)" -eq 0 ]; then
  OTHER=$(getent passwd nobody | cut -d: -f3)
fi
# A planted OUT: "link" (to a file of the planter's choice), "fifo",
# "other" (a file of another user, 0666), "folder".
plant() {  # KIND
  rm -rf "$S/out" "$S/target" && printf 'bersaglio\n' > "$S/target" || return 1
  case "$1" in
    link) ln -s "$S/target" "$S/out" ;;
    fifo) mkfifo "$S/out" ;;
    other) printf 'altro\n' > "$S/out" && chown "$OTHER" "$S/out" && chmod 0666 "$S/out" ;;
    folder) mkdir "$S/out" ;;
  esac
}
out_row() {  # ROAD KIND
  plant "$2" || return 1
  bounded "$1" "$(road_input "$1")" "$S/out"
  [ "$status" -ne 124 ] || { echo "  waited on the FIFO"; return 1; }
  [ "$(cat "$S/target")" = bersaglio ] || { echo "  written through the link"; return 1; }
  if [ "$2" = folder ]; then
    [ "$status" -ne 0 ] && [ -d "$S/out" ] && grep -qF "$S/out" "$WORK/err" ||
      { echo "  status $status"; cat "$WORK/err"; return 1; }
    return 0
  fi
  [ "$status" -eq 0 ] || { echo "  status $status"; cat "$WORK/err"; return 1; }
  [ -f "$S/out" ] && [ ! -L "$S/out" ] && [ "$(stat -c %u "$S/out")" = "$(id -u)" ] ||
    { echo "  not a new file of ours:"; ls -l "$S/out"; return 1; }
}
for road in sign encrypt decrypt timestamp sign-pdf; do
  for kind in link fifo other folder; do
    if [ "$kind" = other ] && [ -z "$OTHER" ]; then
      echo "skipped: $road, --out a file of another user: not root, no file of another user can be made"
      continue
    fi
    check "$road, --out a planted $kind: never followed or waited on, replaced by our own file" \
      out_row "$road" "$kind"
  done
done

# ---- --xml at a file of another user in a sticky folder, which the run
# cannot remove: left whole, never emptied. (orvo-cli runs as nobody, the
# file is root's, 0666.)
if [ -n "$OTHER" ]; then
  STICKY="$(mktemp -d /tmp/orvo-cli-sticky.XXXXXX)"
  trap '[ -n "$TSA_PID" ] && kill "$TSA_PID" 2>/dev/null; rm -rf "$WORK" "$STICKY"' EXIT
  chmod 0755 "$STICKY" && mkdir -m 1777 "$STICKY/s" && chmod 1777 "$STICKY/s" &&
    cp "$WORK/s.p7m" "$STICKY/s/s.p7m" && chmod 0644 "$STICKY/s/s.p7m" || exit 1
  others_result() {
    printf 'di root\n' > "$STICKY/s/victim.xml" && chmod 0666 "$STICKY/s/victim.xml" || return 1
    (cd "$STICKY/s" && ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
      setpriv --reuid="$OTHER" --regid="$OTHER" --clear-groups \
      env HOME="$STICKY/s" TMPDIR="$STICKY/s" ORVO_VERIFY_DIR="$STICKY/s/verify" \
      timeout -k 5 "${GUARD:-120}" "$CLI" verify --no-crl --xml "$STICKY/s/victim.xml" "$STICKY/s/s.p7m" \
      >"$WORK/out" 2>"$WORK/err")
    [ "$(cat "$STICKY/s/victim.xml")" = "di root" ] || { echo "  emptied or written:"; cat "$WORK/err"; return 1; }
  }
  check "verify --xml at another user's file it cannot remove: left whole" others_result
else
  echo "skipped: --xml at another user's file: not root, no run as another user can be made"
fi

# ---- a TMPDIR everyone may write, without the sticky bit: another user
# could put a folder of theirs in the place of one of ours there. No folder
# is made in it (strace sees each mkdir); a run that needed one fails,
# naming it.
mkdir "$WORK/open-tmp" && chmod 0777 "$WORK/open-tmp" || exit 1
open_tmpdir() {  # ROAD
  rm -f "$WORK/o"
  TMPDIR="$WORK/open-tmp" bounded "$1" "$(road_input "$1")" "$WORK/o" \
    env ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -o "$WORK/mkdir.log" \
    -e trace=mkdir,mkdirat
  if grep -F "$WORK/open-tmp/" "$WORK/mkdir.log" | grep -v ' = -1 '; then
    echo "  a folder made there"; cat "$WORK/err"; return 1
  fi
  if [ "$status" -ne 0 ]; then
    grep -qF "$WORK/open-tmp" "$WORK/err" || { echo "  the folder not named:"; cat "$WORK/err"; return 1; }
  fi
}
if command -v strace >/dev/null; then
  for road in sign sign-ts sign-pdf timestamp timestamp-m7m decrypt; do
    check "$road, TMPDIR writable by all without the sticky bit: no work folder made there" \
      open_tmpdir "$road"
  done
else
  echo "skipped: a TMPDIR writable by all: no strace to see the folders made"
fi

finish
