#!/usr/bin/env bash
# The whole tree (libraries, app, tests, benchmarks and the libFuzzer
# targets) configured and built with Debian's clang, in build-clang/ by
# default. Compiles through ccache when it is installed.
#
#   testing/clang-build.sh [BUILD_DIR] [BUILD_TYPE]    (default RelWithDebInfo)
#
# JOBS sets the parallel jobs (default: the number of processors). The
# warnings clang gave in our code are counted at the end; the script fails
# when the build fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-clang}"
TYPE="${2:-RelWithDebInfo}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
fi
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DBUILD_FUZZERS=ON -DCMAKE_BUILD_TYPE="$TYPE" >/dev/null
log="$BUILD/clang-build.log"
started=$SECONDS
set +e
cmake --build "$BUILD" -j "$JOBS" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
warnings=$(grep -E '^/.*: warning: ' "$log" | grep -c -E "^$ROOT/" || true)
echo "== clang build of the whole tree: exit $status, $warnings warnings in our code," \
  "$((SECONDS - started)) s (log: $log)"
exit "$status"
