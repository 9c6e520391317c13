#!/usr/bin/env bash
# Runs tests over many seeds of the generated test data and over the clock
# moved to future dates, to find the tests whose result depends on the data
# or the day. Run by hand; it takes long.
#
#   testing/seed-sweep.sh [-b BUILD] [-n SEEDS] [-s FIRST] [-d DATES] [-R REGEX]
#                         [-E REGEX] [-j JOBS] [-o OUTDIR]
#
#   -b BUILD   build folder (default: build-asan beside this script's tree)
#   -n SEEDS   number of seeds (default 50); 0: no seed runs
#   -s FIRST   first seed (default 1): seeds FIRST .. FIRST+SEEDS-1
#   -d DATES   space-separated UTC dates to move the clock to with libfaketime
#              (default "2027-12-31 2031-06-01"); "": no date runs
#   -R, -E     ctest's test selection (default: every test)
#   -j JOBS    ctest's parallel jobs (default 4)
#   -o OUTDIR  where the logs go (default: a new folder under /tmp)
#
# Each run is `ctest` with ORVO_TEST_SEED set (the date runs use the seed of
# that day, as an ordinary run on that day would). A date run preloads
# libfaketime (package libfaketime) into the tests and, through wrappers put
# first on PATH, into the openssl, date and python3 that the fixture scripts
# run (ORVO_PYTHON names the python3 one), since those scripts drop the
# preloads of the caller. The fixture
# cache is kept per seed and day, so runs never share data.
#
# Prints one line per run ("seed 17: 2 failed: name name") and a summary;
# exits 1 when any run had a failing test. A failure is replayed with
#   ORVO_TEST_SEED=17 ctest -R NAME            (seed runs)
#   testing/seed-sweep.sh -n 0 -d 2031-06-01 -R NAME   (date runs)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(dirname "$here")/build-asan
seeds=50 first=1 dates="2027-12-31 2031-06-01" include="" exclude="" jobs=4 out=""
while getopts "b:n:s:d:R:E:j:o:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) seeds=$OPTARG ;;
    s) first=$OPTARG ;;
    d) dates=$OPTARG ;;
    R) include=$OPTARG ;;
    E) exclude=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
done
[[ $seeds =~ ^[0-9]+$ && $first =~ ^[0-9]+$ && $jobs =~ ^[1-9][0-9]*$ ]] ||
  { echo "seed-sweep: -n, -s and -j take numbers" >&2; exit 2; }
[[ -f $build/CTestTestfile.cmake ]] || { echo "seed-sweep: $build is not a build folder" >&2; exit 2; }
if [[ -z $out ]]; then out=$(mktemp -d "${TMPDIR:-/tmp}/orvo-seed-sweep.XXXXXX"); fi
mkdir -p "$out"

faketime_lib=""
for f in /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 /usr/lib/*/faketime/libfaketime.so.1; do
  [[ -f $f ]] && { faketime_lib=$f; break; }
done
if [[ -n $dates && -z $faketime_lib ]]; then
  echo "seed-sweep: libfaketime is missing (apt-get install libfaketime); no date runs" >&2
  dates=""
fi

select_args=()
[[ -n $include ]] && select_args+=(-R "$include")
[[ -n $exclude ]] && select_args+=(-E "$exclude")
asan=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}

runs=0 bad=0
# run LABEL LOG ENV...: one ctest run with the given environment.
run() {
  local label=$1 log=$2
  shift 2
  (cd "$build" && env "$@" ctest -j "$jobs" "${select_args[@]}" --timeout 600 --output-on-failure \
    >"$log" 2>&1)
  local failed
  # The list under "FAILED" (failed, timed out, not run for a failed set-up);
  # a test that skipped itself is listed apart, as one that did not run.
  failed=$(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$log" |
    tr '\n' ' ')
  runs=$((runs + 1))
  if ! grep -q "tests passed" "$log"; then
    bad=$((bad + 1))
    echo "$label: ctest did not finish (see $log)"
  elif [[ -n $failed ]]; then
    bad=$((bad + 1))
    echo "$label: $(wc -w <<<"$failed") failed: $failed"
  else
    echo "$label: all passed ($(grep -o '[0-9]* tests passed\|out of [0-9]*' "$log" | tail -1))"
  fi
}

for ((s = first; s < first + seeds; s++)); do
  run "seed $s" "$out/seed-$s.log" ORVO_TEST_SEED="$s" ASAN_OPTIONS="$asan"
done

if [[ -n $dates ]]; then
  # openssl, date and python3 under the moved clock, for the scripts that
  # drop the caller's preloads.
  wrappers=$out/faketime-bin
  mkdir -p "$wrappers"
  for tool in openssl date python3; do
    real=$(command -v "$tool") || continue
    monotonic=""
    # Python's time.sleep fails (EINVAL) under libfaketime with the
    # monotonic clock left alone; moved with the rest, differences hold.
    # (libfaketime then mends the timed waits on that clock itself; Python's
    # timed waits on a lock or event may still outlast their time-out.)
    [[ $tool == python3 ]] && real=${ORVO_PYTHON:-/usr/bin/python3} \
      monotonic="FAKETIME_DONT_FAKE_MONOTONIC=0 FAKETIME_FORCE_MONOTONIC_FIX=1 "
    # Before any sanitizer runtime a caller preloads (after it, libfaketime
    # hangs a program built without it), so that runtime may not check its
    # place.
    printf '#!/bin/sh\n%sASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="%s${LD_PRELOAD:+ $LD_PRELOAD}" exec %s "$@"\n' \
      "$monotonic" "$faketime_lib" "$real" \
      >"$wrappers/$tool"
    chmod +x "$wrappers/$tool"
  done
  for d in $dates; do
    day=$(date -u -d "$d" +%Y%m%d) || { echo "seed-sweep: bad date $d" >&2; exit 2; }
    # The clock is moved by one offset, so that it stands at noon UTC of
    # that day when the run starts and runs on alike in every process,
    # whenever it starts and whatever part of the environment its parent
    # passed on (a start time, "@...", holds across processes only through
    # libfaketime's shared memory named in FAKETIME_SHARED; a process
    # without it starts its clock anew, so that a reply made "a minute
    # ago" by one is ahead of the next). The monotonic clock, which
    # time-outs use, is left alone, and so are the timed waits on it
    # (FAKETIME_FORCE_MONOTONIC_FIX=0: libfaketime would otherwise move
    # their deadlines as if that clock were moved, and a wait such as Qt's
    # for its network thread would end at once).
    offset=$(($(date -u -d "$d 12:00:00" +%s) - $(date -u +%s)))
    run "date $d" "$out/date-$day.log" ORVO_TEST_SEED="$day" FAKETIME="$(printf '%+d' "$offset")" \
      FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_FORCE_MONOTONIC_FIX=0 PATH="$wrappers:$PATH" \
      ORVO_PYTHON="$wrappers/python3" \
      LD_PRELOAD="$faketime_lib" ASAN_OPTIONS="$asan:verify_asan_link_order=0"
  done
fi

echo "seed-sweep: $runs runs, $bad with failures; logs in $out"
((bad == 0))
