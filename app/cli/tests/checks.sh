# Sourced by the command line's test scripts: each check counted and told
# by its title, the count told at the end.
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
