#!/usr/bin/env bash
# ./run.sh demo   install, build what the demo runs, sign a sample document end to end
# ./run.sh test   install, build with sanitizers, run every test; the
#                 application's tests also in a RelWithDebInfo build, beside
# (JOBS=N sets the parallel build and test jobs; default: the processors)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
SHELL_SELF="$ROOT/run.sh"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BASE_PACKAGES="build-essential cmake pkg-config git ca-certificates openssl libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libp11-kit-dev
  softhsm2 opensc pcscd libpcsclite-dev vsmartcard-vpcd
  libiniparser-dev libhidapi-dev libudev-dev libxml2-dev libxslt1-dev zlib1g-dev libjpeg-dev
  clang libclang-rt-14-dev time xxd procps ninja-build"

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
  # Paths under the checkout are hashed relative to it, so a clone in
  # another folder finds the objects of an earlier one.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
fi

# The tests judge with the tools the packages above install: Debian's own
# folders come first, before a user's version managers (a pyenv shim, for
# one, is a shell script that starts several processes and another Python
# before each python3 the tests run).
export PATH="/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}"

# The application's test programs (with what they run: orvo-cli, the
# PKCS#11 module, the card simulator) and the maker of the fixtures they need.
APP_TEST_TARGETS="app_tests app_document_tests app_document_window_tests app_revocation_tests make-fixture
  app_card_tests app_card_road_tests"

# How long each phase took, printed as it ends and again as a table at the
# end of the run (and kept in the log).
PHASES=()
phase() {  # phase NAME COMMAND...: runs the command, notes its time, keeps its status
  local name="$1" started=$SECONDS rc=0
  shift
  "$@" || rc=$?
  PHASES+=("$(printf '%-34s %6d s%s' "$name" $((SECONDS - started)) "$([ $rc -eq 0 ] || echo "  (exit $rc)")")")
  echo "== $name: $((SECONDS - started)) s"
  return $rc
}
phase_table() {
  echo "== phases"
  local line
  for line in "${PHASES[@]}"; do echo "   $line"; done
}

# ctest with its output kept in LOG; then the N slowest tests of that run.
run_ctest() {  # run_ctest LOG N CTEST-ARGS...
  local log="$1" n="$2" rc=0
  shift 2
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  echo "== the $n slowest tests of this run (seconds)"
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$log" |
    sort -rn | head -n "$n" | awk '{ printf "   %8.1f  %s\n", $1, $2 }'
  return $rc
}

# configure DIR CMAKE-ARGS...: a new build folder is made for Ninja where it
# is installed (make starts several processes of its own for each target,
# which a build whose objects all come from the compiler cache mostly
# waits on); a folder made before keeps the generator it was made with.
configure() {
  local dir="$1" generator=()
  shift
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  cmake "${generator[@]}" -S "$ROOT" -B "$dir" "${TEST_BUILD_ARGS[@]}" "$@" >/dev/null
}

# The test builds compile each folder's sources eight to a compiler run
# (CMake's unity build): the headers each source includes, most of a
# compile's time, are read once per eight. That cut CI's build phase by a
# third (the build beside it by half). A source that must be compiled alone
# says so in its folder's CMakeLists.txt. The demo's build, like a
# developer's, compiles each source on its own (and testing/clang-build.sh
# the whole tree), so a source that only compiles beside its neighbours is
# still found.
TEST_BUILD_ARGS=()
test_builds_batched() {
  TEST_BUILD_ARGS=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
}

build() {  # build TYPE DIR [TARGET...]: the whole tree unless targets are named
  local type="$1" dir="$2"
  shift 2
  configure "$dir" -DCMAKE_BUILD_TYPE="$type"
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$JOBS" --target "$@"
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

case "${1:-}" in
  test)
    trap phase_table EXIT
    test_builds_batched
    phase "packages" install_packages
    # The application's windows run again in the build users and the demo
    # run (the same compiler flags; no debug information, which changes no
    # code): their dialogs meet other timings there. Only the application's
    # tests are built in it, beside the first build and at the same priority
    # (a build left at the lowest priority waits behind whatever else the
    # machine runs, for as long as that lasts; each build alone leaves
    # processors idle while it links); they run beside the tests of the
    # first build. (Built beside the ASan tests instead, in what processor
    # time those seem to leave idle, it slowed them by 300 s: the whole run
    # took 150 s longer.)
    app_dir="$ROOT/build-app"
    app_log="$ROOT/build-asan/app-tests.log"
    mkdir -p "$ROOT/build-asan"
    (
      started=$SECONDS
      rc=0
      # shellcheck disable=SC2086  # the target names are words
      "$SHELL_SELF" app-build "$app_dir" $APP_TEST_TARGETS >"$app_log" 2>&1 || rc=$?
      echo "$((SECONDS - started))" >"$app_log.build-time"
      exit $rc
    ) &
    app_builder=$!
    asan_build_rc=0
    phase "build (ASan, whole tree)" build Asan "$ROOT/build-asan" || asan_build_rc=$?
    app_build_rc=0
    phase "wait for the application's build" wait "$app_builder" || app_build_rc=$?
    PHASES+=("$(printf '%-34s %6s s' "  (that build, beside the first)" "$(cat "$app_log.build-time" 2>/dev/null || echo '?')")")
    # A failed first build ends the run once the one beside it has ended too.
    [ $asan_build_rc -eq 0 ] || exit $asan_build_rc
    cd "$ROOT/build-asan"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    # The test PKI that the scripted tests each make is made once per run
    # (testing/pki/make-pki.sh) and copied to each.
    export ORVO_PKI_CACHE="${ORVO_PKI_CACHE:-$ROOT/build-asan/testing/pki-cache}"
    (
      [ $app_build_rc -eq 0 ] || { echo "== the build of the application's tests failed"; exit $app_build_rc; }
      started=$SECONDS
      rc=0
      cd "$app_dir"
      # The corpora the fixtures make (scripts and outside tools, keyed by
      # their scripts and the seed) are the first build's: made once, by
      # whichever of the two runs reaches them first, under their locks.
      export ORVO_TESTING_CACHE_DIR="$ROOT/build-asan/testing/fixture-cache"
      run_ctest "$app_dir/ctest.log" 5 \
        --output-on-failure -j "$JOBS" --timeout 600 -R '^app' -E '^app[.]desktop_install$' || rc=$?
      echo "$((SECONDS - started))" >"$app_log.test-time"
      exit $rc
    ) >>"$app_log" 2>&1 &
    app_tests=$!
    ctest_rc=0
    phase "ctest (ASan, every test)" run_ctest "$ROOT/build-asan/ctest.log" 20 \
      --output-on-failure -j "$JOBS" --timeout 600 || ctest_rc=$?
    app_rc=0
    phase "wait for the application's tests" wait "$app_tests" || app_rc=$?
    PHASES+=("$(printf '%-34s %6s s' "  (their ctest, beside the first)" "$(cat "$app_log.test-time" 2>/dev/null || echo '?')")")
    echo "== the application's tests in the RelWithDebInfo build (exit $app_rc):"
    if [ $app_rc -eq 0 ]; then sed -n '/tests passed/,$p' "$app_log"; else tail -n 200 "$app_log"; fi
    [ $ctest_rc -eq 0 ] || exit $ctest_rc
    exit $app_rc
    ;;
  app-build)  # app-build DIR TARGET...: the RelWithDebInfo build of those targets, without debug information
    # (the test programs' own sources without optimization, as in the first build)
    dir="$2"
    shift 2
    test_builds_batched
    configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_TEST_SOURCES_O0=ON \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
    cmake --build "$dir" -j "$JOBS" --target "$@"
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
