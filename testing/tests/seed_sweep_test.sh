#!/usr/bin/env bash
# testing/seed-sweep.sh over a build folder of five small tests: it lists the
# failing and the not-run tests of each seed, never a skipped one (a run
# whose only other test is skipped has all passed), and exits 1.
set -euo pipefail
sweep=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-sweep-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/CTestTestfile.cmake" <<'CTEST'
add_test(passes sh -c "exit 0")
add_test(skips sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(odd_seeds_fail sh -c "[ $((ORVO_TEST_SEED % 2)) -eq 0 ]")
add_test(setup sh -c "[ $ORVO_TEST_SEED != 2 ]")
set_tests_properties(setup PROPERTIES FIXTURES_SETUP made)
add_test(needs_setup sh -c "exit 0")
set_tests_properties(needs_setup PROPERTIES FIXTURES_REQUIRED made)
CTEST
status=0
"$sweep" -b "$work" -n 4 -d "" -j 2 -o "$work/logs" >"$work/out" 2>&1 || status=$?
fail() { echo "seed_sweep_test: $1"; cat "$work/out"; exit 1; }
[[ $status -eq 1 ]] || fail "exit status $status, not 1"
# The names of each run's line, sorted.
names() { sed -n "s/^seed $1: [0-9]* failed: //p" "$work/out" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }
[[ $(names 1) == "odd_seeds_fail " ]] || fail "seed 1 lists '$(names 1)'"
[[ $(names 2) == "needs_setup setup " ]] || fail "seed 2 lists '$(names 2)'"
[[ $(names 3) == "odd_seeds_fail " ]] || fail "seed 3 lists '$(names 3)'"
grep -q '^seed 4: all passed' "$work/out" || fail "seed 4, a skip only, not all passed"
grep -q '^seed-sweep: 4 runs, 3 with failures' "$work/out" || fail "no summary"
echo "seed_sweep_test: passed"
