#!/usr/bin/env bash
# orvo-cli's writing roads under faults. Each road is killed (strace's
# SIGKILL injection) as it enters each of its link, rename and fsync calls:
# the input stays as it was, the output is absent, old or a complete good
# file, and after the next run nothing of the killed one is left (no hidden
# copy beside the output, no temporary in the verifier's folder, no work
# folder in TMPDIR). Two in-place time-stamps of one file at once make two
# stamps, or the second says the file is in use. A full disk (a small tmpfs,
# in a private mount namespace) is told by every road as the disk's cause
# with the path written; a time-stamp in place through a symbolic link
# stamps the link's target and keeps the link.
#   write_faults_test.sh ORVO_CLI SOURCE_DIR
# (PARTS="kill stamps disk", the default, names the parts a hand run tries;
# KILL_JOBS, default 6, how many kill-point series run side by side.)
set -uo pipefail
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
CLI="$1"
ROOT="$2"

if [ "${3:-}" != --full-disk ]; then
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvo-cli-wf.XXXXXX")"
  chmod 700 "$WORK"
  TSA_PID=
  cleanup() {
    [ -n "$TSA_PID" ] && kill "$TSA_PID" 2>/dev/null
    rm -rf "$WORK"
  }
  trap cleanup EXIT
  PKI="$WORK/pki"
  "$ROOT/testing/pki/make-pki.sh" "$PKI" >/dev/null || exit 1
  "$ROOT/testing/softhsm/make-token.sh" "$WORK/hsm" "$PKI" >/dev/null || exit 1
  "$ROOT/testing/pdf/make-pdfs.sh" "$WORK/pdfs" >/dev/null || exit 1
  HSM="$WORK/hsm"
  export WORK PKI HSM
  export SOFTHSM2_CONF="$HSM/softhsm2-ds0.conf"
  export ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
  export HOME="$WORK/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
  mkdir -m 700 "$HOME" "$WORK/tsa-tmp" "$WORK/tmp" "$WORK/verify" "$WORK/d"
  export ORVO_TSA_USER=mario ORVO_TSA_PASSWORD='p&+%=è ok'
  export SSL_CERT_FILE="$PKI/root.pem"
  export TMPDIR="$WORK/tmp" ORVO_VERIFY_DIR="$WORK/verify"
  unset XDG_DATA_HOME
  env -u LD_PRELOAD TMPDIR="$WORK/tsa-tmp" "$ORVO_PYTHON" "$ROOT/testing/tsa/tsa_server.py" \
    --pki "$PKI" --log "$WORK/tsa.log" > "$WORK/tsa.url" &
  TSA_PID=$!
  for _ in $(seq 100); do grep -q TSA_URL "$WORK/tsa.url" 2>/dev/null && break; sleep 0.1; done
  URL=$(sed -n 's/^TSA_URL=//p' "$WORK/tsa.url")
  [ -n "$URL" ] || { echo "the time-stamp service did not start"; exit 1; }
  export URL
  # The CA lists: the one in place (root) and the one loaded (root + inter).
  openssl x509 -in "$PKI/root.pem" -outform DER > "$WORK/root.der" &&
    cat "$WORK/root.der" <(openssl x509 -in "$PKI/inter.pem" -outform DER) > "$WORK/cas.der" || exit 1
  "$CLI" verify --load-ca "$WORK/cas.der" >/dev/null || exit 1
  printf 'documento da firmare\n' > "$WORK/doc.txt"
  openssl cms -sign -cades -binary -nodetach -md sha256 -outform DER -in "$WORK/doc.txt" \
    -signer "$PKI/far.pem" -inkey "$PKI/far.key" -out "$WORK/s.p7m" || exit 1
  openssl cms -encrypt -binary -des3 -outform DER -in "$WORK/doc.txt" -out "$WORK/e.p7e" \
    "$PKI/enc.pem" || exit 1
fi
PIN=12345678
PARTS=${PARTS:-kill stamps disk}
part() { [[ " $PARTS " == *" $1 "* ]]; }

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# ---- the roads ---------------------------------------------------------------
# Each road: ROAD-NAME → the command (run in $D), the file it writes, the
# input it reads (unchanged, whatever happens) and whether it writes in place.
D="$WORK/d"
RUNLOG="$WORK/run.log"
road_setup() {  # ROAD: fresh inputs in $D
  rm -rf "$D" && mkdir -m 700 "$D" || return 1
  cp "$WORK/doc.txt" "$D/doc.txt" && cp "$WORK/s.p7m" "$D/s.p7m" && cp "$WORK/e.p7e" "$D/e.p7e" &&
    cp "$WORK/pdfs/base.pdf" "$D/d.pdf" && cp "$WORK/root.der" "$WORK/ca1-list.der" || return 1
  if [ "$1" = load-ca ]; then  # the list in place is the root alone
    rm -rf "$ORVO_VERIFY_DIR" && mkdir -m 700 "$ORVO_VERIFY_DIR" &&
      "$CLI" verify --load-ca "$WORK/root.der" >/dev/null || return 1
  fi
}
road_output() {
  case "$1" in
    sign) echo "$D/out.p7m" ;; sign-ts) echo "$D/out-ts.p7m" ;; sign-pdf) echo "$D/out.pdf" ;;
    sign-detached) echo "$D/out.p7s" ;; sign-pdf-ts) echo "$D/out-ts.pdf" ;;
    sign-m7m) echo "$D/out.m7m" ;;
    ts-in-place | countersign) echo "$D/s.p7m" ;; ts-out) echo "$D/t.p7m" ;; ts-m7m) echo "$D/s.m7m" ;;
    encrypt) echo "$D/doc.txt.p7e" ;; decrypt) echo "$D/plain.txt" ;;
    load-ca) echo "$ORVO_VERIFY_DIR/caCertsList" ;; xml) echo "$D/result.xml" ;;
  esac
}
road_input() {
  case "$1" in
    sign | sign-detached | sign-ts | sign-m7m | encrypt) echo "$D/doc.txt" ;;
    sign-pdf | sign-pdf-ts) echo "$D/d.pdf" ;;
    ts-in-place | countersign | ts-out | ts-m7m | xml) echo "$D/s.p7m" ;; decrypt) echo "$D/e.p7e" ;;
    load-ca) echo "$WORK/cas.der" ;;
  esac
}
in_place() { [ "$1" = ts-in-place ] || [ "$1" = countersign ] || [ "$1" = load-ca ]; }
road_run() {  # ROAD [PREFIX...]: the road's command under the prefix
  local road="$1"; shift
  case "$road" in
    sign) "$@" "$CLI" sign --pin-fd 3 --out "$D/out.p7m" "$D/doc.txt" ;;
    sign-detached) "$@" "$CLI" sign --detached --pin-fd 3 --out "$D/out.p7s" "$D/doc.txt" ;;
    sign-pdf-ts) "$@" "$CLI" sign --pdf --timestamp "$URL" --pin-fd 3 --out "$D/out-ts.pdf" "$D/d.pdf" ;;
    sign-ts) "$@" "$CLI" sign --pin-fd 3 --timestamp "$URL" --out "$D/out-ts.p7m" "$D/doc.txt" ;;
    sign-m7m) "$@" "$CLI" sign --pin-fd 3 --timestamp "$URL" --m7m --out "$D/out.m7m" "$D/doc.txt" ;;
    sign-pdf) "$@" "$CLI" sign --pdf --pin-fd 3 --out "$D/out.pdf" "$D/d.pdf" ;;
    ts-in-place) "$@" "$CLI" timestamp "$URL" "$D/s.p7m" ;;
    ts-out) "$@" "$CLI" timestamp "$URL" --out "$D/t.p7m" "$D/s.p7m" ;;
    ts-m7m) "$@" "$CLI" timestamp "$URL" --m7m "$D/s.p7m" ;;
    countersign) "$@" "$CLI" countersign --key-id DS0 --pin-fd 3 --signer "$PKI/far.pem" "$D/s.p7m" ;;
    encrypt) SOFTHSM2_CONF="$HSM/softhsm2.conf" "$@" "$CLI" encrypt --pin-fd 3 "$D/doc.txt" ;;
    decrypt) SOFTHSM2_CONF="$HSM/softhsm2.conf" "$@" "$CLI" decrypt --pin-fd 3 --out "$D/plain.txt" "$D/e.p7e" ;;
    load-ca) "$@" "$CLI" verify --load-ca "$WORK/cas.der" ;;
    xml) "$@" "$CLI" verify --no-crl --xml "$D/result.xml" "$D/s.p7m" ;;
  esac 3<<<"$PIN"
}
# The output is a complete good file.
road_good() {  # ROAD
  local out; out=$(road_output "$1")
  case "$1" in
    sign | sign-ts | sign-m7m | ts-in-place | ts-out | ts-m7m | countersign | sign-pdf | sign-pdf-ts)
      "$CLI" verify --no-crl "$out" >/dev/null 2>&1 ;;
    sign-detached) "$CLI" verify --no-crl --content "$WORK/doc.txt" "$out" >/dev/null 2>&1 ;;
    encrypt)
      openssl cms -decrypt -binary -inform DER -in "$out" -recip "$PKI/enc.pem" -inkey "$PKI/enc.key" \
        2>/dev/null | cmp -s - "$WORK/doc.txt" ;;
    decrypt) cmp -s "$out" "$WORK/doc.txt" ;;
    load-ca) "$CLI" verify --no-crl "$WORK/s.p7m" >/dev/null 2>&1 && [ -s "$out" ] ;;
    xml) xmllint --noout "$out" 2>/dev/null ;;
  esac
}
# What may be in the folders once a road is done: the inputs, the output and
# the verifier's own files.
leftovers() {
  { find "$D" "$ORVO_VERIFY_DIR" -mindepth 1 -maxdepth 1 -printf '%p\n'
    find "$TMPDIR" -mindepth 1 -maxdepth 1 -printf '%p\n'; } | sort |
    grep -vxF -e "$D/doc.txt" -e "$D/s.p7m" -e "$D/e.p7e" -e "$D/d.pdf" -e "$(road_output "$1")" \
      -e "$ORVO_VERIFY_DIR/caCertsList" -e "$ORVO_VERIFY_DIR/crlCache" -e "$ORVO_VERIFY_DIR/log"
}

# Kills ROAD as it enters the Nth call of CALLS, for N = 1, 2, ... until a
# run is not killed, each run on what the killed one before it left (but its
# output, so that each writes a new file): the input as it was, the output
# absent, old or good. The run not killed (the next run after the last kill)
# leaves the output good and nothing else.
killed_at() {  # ROAD CALLS
  local road="$1" calls="$2" n status in out
  out=$(road_output "$road")
  in=$(road_input "$road")
  road_setup "$road" || return 1
  # The input as it was (compared byte for byte after each run) when it is
  # not the output; an output written in place, as it was before each run.
  local kept="$RUNLOG.in" old="$RUNLOG.old"
  if [ "$in" != "$out" ]; then cp "$in" "$kept" || return 1; fi
  for ((n = 1; n <= 16; n++)); do
    if in_place "$road"; then
      rm -f "$old" && { [ ! -e "$out" ] || cp "$out" "$old"; } || return 1
    else
      rm -f "$out"
    fi
    # (No leak check under strace: the sanitizer cannot stop a traced process.
    # The filter stops the program only at the calls traced, not at each of
    # the thousands a sanitized run makes.)
    # A run the time-stamp service left waiting past the client's deadline
    # (5 s: a busy machine, the service's openssl beside the traced runs)
    # ended before its Nth call: it is made again, up to 4 more times.
    local tries
    for ((tries = 0; ; tries++)); do
      road_run "$road" env ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq --seccomp-bpf -o /dev/null \
        -e trace="$calls" -e inject="$calls":signal=KILL:when="$n" >"$RUNLOG" 2>&1
      status=$?
      [ "$status" -ne 0 ] && [ "$status" -ne 137 ] && [ "$tries" -lt 4 ] &&
        grep -q 'no whole reply within the time-out' "$RUNLOG" || break
    done
    [ "$in" = "$out" ] || cmp -s "$in" "$kept" ||
      { echo "  $road, $calls #$n: the input changed"; return 1; }
    if [ "$status" -eq 0 ]; then  # not killed: past its last such call
      road_good "$road" && [ -z "$(leftovers "$road")" ] ||
        { echo "  $road, $calls #$n: after the run not killed"; cat "$RUNLOG"; leftovers "$road"; return 1; }
      return 0
    fi
    [ "$status" -eq 137 ] || { echo "  $road, $calls #$n: exit $status"; cat "$RUNLOG"; return 1; }
    # A new output (each run but an in-place one starts without it) is good.
    if [ -e "$out" ] && { ! in_place "$road" || ! cmp -s "$out" "$old"; } && ! road_good "$road"; then
      echo "  $road, $calls #$n: a broken output"; return 1
    fi
  done
  echo "  $road: still killed after 16 calls of $calls"
  return 1
}

# The kill points of ROAD in the Nth call set of KILL_CALLS, in folders of
# their own (D, TMPDIR, the verifier's), so that the roads and their call
# sets run side by side; the lines and status go to
# $WORK/kill-ROAD-N.{log,status}.
kill_road() {  # ROAD N
  local road="$1" i="$2" sets
  read -ra sets <<<"$KILL_CALLS"
  local calls="${sets[i - 1]}"
  D="$WORK/d-$road-$i" RUNLOG="$WORK/run-$road-$i.log"
  export TMPDIR="$WORK/tmp-$road-$i" ORVO_VERIFY_DIR="$WORK/verify-$road-$i"
  mkdir -m 700 "$TMPDIR" && cp -a "$WORK/verify" "$ORVO_VERIFY_DIR" || return 1
  # Tokens of its own: a run killed at a call of the token's own writes
  # (SoftHSM2 saves its files too) must not be read half saved by another.
  HSM="$WORK/hsm-$road-$i"
  cp -a "$WORK/hsm" "$HSM" || return 1
  local conf
  for conf in softhsm2.conf softhsm2-ds0.conf; do
    sed "s|$WORK/hsm/|$HSM/|g" "$WORK/hsm/$conf" >"$HSM/$conf" || return 1
  done
  export SOFTHSM2_CONF="$HSM/softhsm2-ds0.conf"
  killed_at "$road" "$calls" >"$WORK/kill-$road-$i.log" 2>&1
  echo $? >"$WORK/kill-$road-$i.status"
}
KILL_ROADS="${KILL_ROADS:-sign sign-detached sign-ts sign-m7m sign-pdf sign-pdf-ts ts-in-place ts-out ts-m7m
  countersign encrypt decrypt load-ca xml}"
KILL_CALLS="linkat rename,renameat,renameat2 fsync,fdatasync"

if [ "${3:-}" != --full-disk ]; then
  if ! part kill; then :
  elif command -v strace >/dev/null && touch "$WORK/a" &&
    ! (strace -qq -o /dev/null -e trace=rename,renameat,renameat2 \
      -e inject=rename,renameat,renameat2:signal=KILL mv "$WORK/a" "$WORK/b") 2>/dev/null &&
    [ -e "$WORK/a" ]; then
    # Each road's call sets, KILL_JOBS at a time (waited for by their ids:
    # the service runs too).
    jobs_=()
    for road in $KILL_ROADS; do
      i=0
      for calls in $KILL_CALLS; do
        i=$((i + 1))
        kill_road "$road" "$i" &
        jobs_+=($!)
        if [ "${#jobs_[@]}" -ge "${KILL_JOBS:-6}" ]; then wait "${jobs_[0]}"; jobs_=("${jobs_[@]:1}"); fi
      done
    done
    for pid in "${jobs_[@]}"; do wait "$pid"; done
    for road in $KILL_ROADS; do
      i=0
      for calls in $KILL_CALLS; do
        i=$((i + 1))
        cat "$WORK/kill-$road-$i.log" 2>/dev/null
        check "$road killed at $calls: input kept, output whole, nothing left after the next run" \
          test "$(cat "$WORK/kill-$road-$i.status" 2>/dev/null)" = 0
      done
    done
  else
    echo "strace cannot inject faults here: the kill points are not tried"
  fi

  # Two in-place stamps of one file at once: two stamps, or one and the
  # second run saying the file is in use. Never a success whose stamp is lost.
  stamps() { openssl cms -cmsout -print -inform DER -in "$1" 2>/dev/null | grep -c 'id-smime-aa-timeStampToken'; }
  two_stamps_at_once() {
    local try a b ok n
    for try in 1 2 3; do
      road_setup ts-in-place || return 1
      "$CLI" timestamp "$URL" "$D/s.p7m" >"$WORK/a.log" 2>&1 & a=$!
      "$CLI" timestamp "$URL" "$D/s.p7m" >"$WORK/b.log" 2>&1 & b=$!
      ok=0
      wait "$a" && ok=$((ok + 1))
      wait "$b" && ok=$((ok + 1))
      n=$(stamps "$D/s.p7m")
      "$CLI" verify --no-crl "$D/s.p7m" >/dev/null 2>&1 || { echo "  try $try: not valid"; return 1; }
      [ "$n" -eq "$ok" ] || { echo "  try $try: $ok runs said done, $n stamps"; cat "$WORK/a.log" "$WORK/b.log"; return 1; }
      if [ "$ok" -lt 2 ]; then grep -q "in uso\|blocca" "$WORK/a.log" "$WORK/b.log" || return 1; fi
      [ -z "$(leftovers ts-in-place)" ] || { leftovers ts-in-place; return 1; }
    done
  }
  part stamps && check "two in-place stamps at once: each success is a stamp in the file" two_stamps_at_once

  # In place through a symbolic link: the target is stamped, the link kept.
  through_a_link() {
    road_setup ts-in-place || return 1
    mkdir -p "$D/real" && mv "$D/s.p7m" "$D/real/s.p7m" && ln -s real/s.p7m "$D/link.p7m" || return 1
    "$CLI" timestamp "$URL" "$D/link.p7m" >/dev/null 2>"$WORK/run.log" || { cat "$WORK/run.log"; return 1; }
    [ -L "$D/link.p7m" ] && [ "$(readlink "$D/link.p7m")" = real/s.p7m ] &&
      [ "$(stamps "$D/real/s.p7m")" = 1 ] && "$CLI" verify --no-crl "$D/real/s.p7m" >/dev/null 2>&1
  }
  part stamps && check "in place through a symbolic link: the target stamped, the link kept" through_a_link

  if ! part disk; then :
  elif [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private "$0" "$CLI" "$ROOT" --full-disk
    status=$?
    check "the full-disk table" test "$status" -eq 0
  else
    echo "not root, or no private mount namespace: the full-disk table is not tried"
  fi
  finish
  exit $?
fi

# ---- a full disk (in a private mount namespace) --------------------------------
# Every road with its output on a full tmpfs, then with TMPDIR or the
# verifier's folder there: the disk's cause and the path written are told,
# the exit is not 0 and nothing is left on the disk.
FULL="$WORK/full"
mkdir -p "$FULL" && mount -t tmpfs -o size=512k,mode=0700 tmpfs "$FULL" || { echo "no tmpfs"; exit 1; }
fill() {  # the disk's last byte taken
  dd if=/dev/zero of="$FULL/filler" bs=4k >/dev/null 2>&1
  dd if=/dev/zero of="$FULL/filler" bs=1 oflag=append conv=notrunc >/dev/null 2>&1
  return 0
}
full_disk() {  # ROAD WHERE(out|tmp|verify) WORDS
  local road="$1" where="$2" words="$3" status env=(env) saved="$D"
  road_setup "$road" || return 1
  rm -rf "${FULL:?}"/*
  case "$where" in
    out) mkdir -m 700 "$FULL/d" && cp -a "$D"/. "$FULL/d"/ || return 1; D="$FULL/d" ;;
    tmp) mkdir -m 700 "$FULL/tmp" || return 1; env+=(TMPDIR="$FULL/tmp") ;;
    verify) cp -a "$WORK/verify" "$FULL/verify" || return 1; env+=(ORVO_VERIFY_DIR="$FULL/verify") ;;
  esac
  fill
  local before; before=$(cd "$FULL" && find . -mindepth 1 | sort)
  road_run "$road" "${env[@]}" >"$WORK/run.log" 2>&1
  status=$?
  D="$saved"
  local said left
  said=$(cat "$WORK/run.log")
  left=$(cd "$FULL" && find . -mindepth 1 | sort | grep -vxF "$before")
  if [ "$status" -eq 0 ]; then echo "  $road ($where full): exit 0"; return 1; fi
  grep -q "$words" <<<"$said" && grep -q "$FULL/" <<<"$said" ||
    { echo "  $road ($where full) said: $said"; return 1; }
  [ -z "$left" ] || { echo "  $road ($where full) left: $left"; return 1; }
  if [ "$where" = verify ]; then
    cmp -s "$FULL/verify/caCertsList" "$WORK/verify/caCertsList" || { echo "  the CA list changed"; return 1; }
  fi
}
for road in sign sign-ts sign-m7m sign-pdf ts-in-place ts-out ts-m7m countersign encrypt decrypt xml; do
  check "$road, output folder full: the disk's cause and the path" full_disk "$road" out "spazio esaurito sul disco"
done
for road in sign-pdf sign-m7m; do
  check "$road, TMPDIR full: the disk's cause and the path" full_disk "$road" tmp "spazio esaurito sul disco"
done
check "load-ca, the verifier's folder full: the disk's cause and the path" \
  full_disk load-ca verify "spazio esaurito sul disco"
umount "$FULL"
finish
