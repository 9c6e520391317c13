#!/bin/bash
# Runs a command with its standard error joined to its standard output,
# passed through as it comes, and fails when one of the secrets appears in
# what the command (or any child of it) wrote:
#
#   secrets-absent.sh 'SECRET...' COMMAND [ARGS...]
#
# The secrets are blank-separated. Exit: the command's status; 1 when it
# succeeded but a secret was seen (named by its position, not its text).
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 'SECRET...' COMMAND [ARGS...]" >&2
    exit 2
fi
read -r -a secrets <<< "$1"
shift
if [ ${#secrets[@]} -eq 0 ]; then
    echo "secrets-absent: no secret given" >&2
    exit 2
fi
out=$(mktemp "${TMPDIR:-/tmp}/orvo-secrets-XXXXXX") || exit 2
trap 'rm -f "$out"' EXIT

"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
seen=0
for i in "${!secrets[@]}"; do
    if grep -qF -e "${secrets[$i]}" "$out"; then
        echo "secrets-absent: secret $((i + 1)) appears in the output" >&2
        seen=1
    fi
done
exit "$seen"
