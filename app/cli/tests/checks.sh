# Sourced by the command line's test scripts: each check counted and told
# by its title, the count told at the end.
# The seed of the generated test data is told first, so that a failure's
# output names it, and exported, so that every script below makes the same data.
. "$(dirname "${BASH_SOURCE[0]}")/../../../testing/pki/seed.sh"
echo "The generated test data come from ORVO_TEST_SEED=$ORVO_TEST_SEED (set it to replay)."
passed=0 failed=0
check() {  # check TITLE COMMAND...
  local title="$1"; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $title"
  else failed=$((failed + 1)); echo "FAILED: $title"; fi
}
# The count; the script's status: 0 when no check failed.
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
