#!/usr/bin/env bash
# ./run.sh demo   install, build what the demo runs, sign a sample document end to end
# ./run.sh test   install, build with sanitizers, run every test; then the
#                 application's tests in the demo's RelWithDebInfo build
# (JOBS=N sets the parallel build and test jobs; default: the processors)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BASE_PACKAGES="build-essential cmake pkg-config git ca-certificates openssl libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libp11-kit-dev
  softhsm2 opensc pcscd libpcsclite-dev vsmartcard-vpcd
  libiniparser-dev libhidapi-dev libudev-dev libxml2-dev libxslt1-dev zlib1g-dev libjpeg-dev
  clang libclang-rt-14-dev time xxd procps"

install_packages() {
  local wanted missing=()
  wanted="$BASE_PACKAGES $(grep -v '^\s*#' "$ROOT/packages.txt" 2>/dev/null || true)"
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# ccache, when installed, keeps compiled objects between builds (a caller's
# own CMAKE_*_COMPILER_LAUNCHER is kept).
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
fi

# The application's test programs (with what they run: orvo-cli, the
# PKCS#11 module, the card simulator).
APP_TEST_TARGETS="app_tests app_document_tests app_document_window_tests app_revocation_tests
  app_card_tests app_card_road_tests"

build() {  # build TYPE DIR [TARGET...]: the whole tree unless targets are named
  local type="$1" dir="$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$JOBS" --target "$@"
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

case "${1:-}" in
  test)
    install_packages
    build Asan "$ROOT/build-asan"
    cd "$ROOT/build-asan"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    ctest --output-on-failure -j "$JOBS" --timeout 600
    # The application's windows again in the build users and the demo run:
    # their dialogs meet other timings there. Only the application's tests
    # are built in it.
    # shellcheck disable=SC2086  # the target names are words
    build RelWithDebInfo "$ROOT/build" $APP_TEST_TARGETS
    cd "$ROOT/build"
    ctest --output-on-failure -j "$JOBS" --timeout 600 -R '^app' -E '^app[.]desktop_install$'
    ;;
  demo)
    install_packages
    # Only what the demo runs (testing/demo.sh --targets), not the tests
    # and fuzz drivers: ./run.sh test builds those.
    started=$SECONDS
    # shellcheck disable=SC2046  # the target names are words
    build RelWithDebInfo "$ROOT/build" $("$ROOT/testing/demo.sh" --targets)
    echo "== built the demo's targets in $((SECONDS - started)) s"
    "$ROOT/testing/demo.sh" "$ROOT/build"
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
