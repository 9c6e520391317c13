# Sourced by the test and fixture scripts that run programs built without
# the sanitizers (openssl, python3, xmllint) next to our own.
# drop_sanitizer_preloads: LD_PRELOAD without the sanitizer runtimes
# (libasan, libubsan, ...) a caller preloaded for a host of an instrumented
# module, which must not reach those programs; every other preload stays,
# such as the libfaketime of testing/seed-sweep.sh's date runs, so that a
# moved clock reaches every program the script starts. Unset when nothing
# is left.
drop_sanitizer_preloads() {
  local kept="" lib
  local IFS=$' \t\n:'
  for lib in ${LD_PRELOAD:-}; do
    case ${lib##*/} in
      libasan.* | libubsan.* | liblsan.* | libtsan.* | libhwasan.* | libclang_rt.*san*) ;;
      *) kept+="${kept:+ }$lib" ;;
    esac
  done
  if [[ -n $kept ]]; then
    export LD_PRELOAD="$kept"
  else
    unset LD_PRELOAD
  fi
}
