#!/usr/bin/env bash
# The same CNS card answers the same APDUs with the same bytes through
# kelpie (kelpie-env, a simulated token) and through pcscd (card-env,
# opensc-tool). Run under flock /tmp/orvo-vpcd.lock.
#
#   same_bytes_as_pcscd.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
export ORVO_BUILD_DIR=$build
work=$(mktemp -d /tmp/kelpie-same-bytes-XXXXXX)
export KELPIE_ENV_STATE=$work/kelpie-env
cleanup() {
  "$repo/testing/card-env" down >/dev/null 2>&1 || true
  "$repo/testing/kelpie-env" down >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT

apdus=(00A404000CA00000009501004D00000001 00A4000C023F00 00A4000C021100 00A4000C021101 00B0000000 00B0010000)

"$repo/testing/card-env" up cns >"$work/card-env.out"
args=()
for a in "${apdus[@]}"; do args+=(-s "$a"); done
opensc-tool -r "Virtual PCD 00 00" "${args[@]}" >"$work/opensc.out"
"$repo/testing/card-env" down >/dev/null
# opensc-tool's dump: "Received (SW1=0xAA, SW2=0xBB)" then rows of 16 hex
# bytes; one line per answer, data then status word.
awk '
  /^Sending:/ { if (started) print answer; started = 1; answer = ""; sw = ""; next }
  /^Received/ { i = index($0, "SW1=0x"); j = index($0, "SW2=0x"); sw = substr($0, i + 6, 2) substr($0, j + 6, 2); answer = sw; next }
  /^([0-9A-F][0-9A-F] )+/ { row = substr($0, 1, 48); gsub(/ /, "", row); answer = substr(answer, 1, length(answer) - 4) row sw }
  END { print answer }
' "$work/opensc.out" >"$work/pcscd.answers"

# The same test PKI, so the same certificates.
CARDSIM_PKI=${CARD_ENV_STATE:-/tmp/orvo-card-env-$(id -u)}/pki
export CARDSIM_PKI
eval "$("$repo/testing/kelpie-env" up token-cns)"
"$build/testing/kelpie-client/kelpie-client" -p "$KELPIE_SOCKET" transmit "Quorix Torvel 00" "${apdus[@]}" \
  >"$work/kelpie.answers"

if ! diff -u "$work/pcscd.answers" "$work/kelpie.answers"; then
  echo "kelpie and pcscd answered differently" >&2
  exit 1
fi
[[ $(wc -l <"$work/kelpie.answers") -eq ${#apdus[@]} ]] || { echo "answers missing" >&2; exit 1; }
echo "same bytes for ${#apdus[@]} APDUs"
