#!/usr/bin/env bash
# Runs libFuzzer targets from their seeds for a while each and prints a
# table: target, inputs per second of the run and per second of processor
# time it had (what a quiet machine would give when others share this one),
# the coverage reached (libFuzzer's cov: at its end), and whether the run
# was clean (no crash, leak or time-out, and no file left behind in the
# target's scratch folders).
#
#   fuzz/measure.sh BUILD_DIR [SECONDS] [AT_ONCE] [TARGET...]
#
# BUILD_DIR is a build with -DBUILD_FUZZERS=ON (testing/clang-build.sh);
# SECONDS per target (default 60), AT_ONCE targets side by side (default 3),
# all targets unless some are named. Each run's log and artifacts are kept
# in a temporary folder when it was not clean, and named in the table.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "$1" && pwd)"
SECONDS_EACH="${2:-60}"
AT_ONCE="${3:-3}"
shift $(($# < 3 ? $# : 3))
if [ $# -eq 0 ]; then
  set -- $(cd "$BUILD/fuzz" && ls fuzz_* | grep -v '\.' | sort)
fi

one() {
  local target="$1" what="${1#fuzz_}" work seeds
  work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-measure.XXXXXX")"
  seeds="$ROOT/fuzz/corpus/$what"
  mkdir "$work/new"
  [ -d "$seeds" ] || seeds="$work/new"
  local rc=0
  (cd "$work" && /usr/bin/time -f '%U %S' -o "$work/cpu" timeout -k 10 $((SECONDS_EACH + 120)) "$BUILD/fuzz/$target" \
    -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=25 -rss_limit_mb=2560 \
    -artifact_prefix="$work/" "$work/new" "$seeds" >"$work/log" 2>&1) || rc=$?
  local n
  n="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)"
  local cov
  cov="$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$work/log" | tail -1)"
  local cpu
  cpu="$(awk 'END { printf "%d", ($1 + $2) * 100 }' "$work/cpu" 2>/dev/null || echo 0)"
  local verdict="clean"
  if [ "$rc" -ne 0 ] || compgen -G "$work/crash-*" >/dev/null || compgen -G "$work/leak-*" >/dev/null ||
     compgen -G "$work/timeout-*" >/dev/null || compgen -G "$work/oom-*" >/dev/null; then
    verdict="NOT CLEAN (exit $rc, $work)"
  else
    rm -rf "$work"
  fi
  printf '| %s | %s | %s | %s | %s |\n' "$target" "$(( ${n:-0} / SECONDS_EACH ))" \
    "$(( cpu > 0 ? ${n:-0} * 100 / cpu : 0 ))" "${cov:-?}" "$verdict"
}
export -f one
export BUILD ROOT SECONDS_EACH

scratch() {
  ls -d /dev/shm/fuzz-verify-ts.* /dev/shm/orvo-fuzz-store.* /dev/shm/kelpie-fuzz.* \
    /tmp/fuzz-verify-ts.* /tmp/orvo-fuzz-store.* /tmp/kelpie-fuzz.* 2>/dev/null | sort || true
}
before="$(scratch)"

echo "| target | inputs/s | inputs per CPU s | cov | run of ${SECONDS_EACH} s |"
echo "|---|---|---|---|---|"
printf '%s\n' "$@" | xargs -P "$AT_ONCE" -I{} bash -c 'one "$@"' _ {}
# A scratch folder goes when its target's watcher sees the target gone.
left=
for _ in $(seq 100); do
  left="$(comm -13 <(echo "$before") <(scratch) | grep . || true)"
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -n "$left" ]; then
  echo "left behind:" $left
  exit 1
fi
