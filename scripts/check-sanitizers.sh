#!/usr/bin/env bash
# Builds the whole tree twice more with g++ and runs its tests under the
# sanitizers, each against a throw-away MariaDB (scripts/test.sh):
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer (+ leak checks,
#                libstdc++ assertions); every report aborts the process
#   build-tsan/  ThreadSanitizer; the first report aborts the process
# Reports are written to BUILD/sanitizer-reports/, so that one from a server
# process started by an end-to-end test is seen too; any report fails the run.
#
#   SANITIZERS="asan tsan"   which builds to run
#   SAN_EXCLUDE=REGEX        test names left out (default: the browser test, and
#                            the fault tests with 1,000 and 5,000 connections,
#                            whose thread counts the sanitizers make too heavy,
#                            the Galera cluster test, and the package test,
#                            which checks the sizes of a stripped release build)
#   JOBS=N                   build parallelism
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
exclude=${SAN_EXCLUDE:-browser|fault_churn|fault_idle|cluster|deb_test}

run() {
  local kind=$1 flags
  case $kind in
    asan) flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
          flags+=" -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "unknown sanitizer build: $kind" >&2; return 2 ;;
  esac
  local build="$root/build-$kind" reports="$root/build-$kind/sanitizer-reports"
  echo "== $kind: building in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -rf "$reports"
  mkdir -p "$reports"
  # verify_asan_link_order=0: the midnight test preloads libfaketime ahead of
  # the ASan runtime, which is harmless but refused by default.
  export ASAN_OPTIONS="log_path=$reports/asan:verify_asan_link_order=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1"
  local status=0 start=$SECONDS
  echo "== $kind: tests (excluding: $exclude)"
  # Without address-space randomisation: some kernels' mmap layout is one that
  # ThreadSanitizer's shadow memory cannot live with.
  CTEST_ARGS="-E $exclude ${CTEST_ARGS:-}" setarch "$(uname -m)" -R "$root/scripts/test.sh" "$build" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "== $kind: sanitizer reports:"
    for f in "$reports"/*; do echo "--- $f"; cat "$f"; done
    status=1
  fi
  echo "== $kind: $( ((status == 0)) && echo passed || echo FAILED ) in $((SECONDS - start)) s of testing"
  return $status
}

overall=0
for kind in ${SANITIZERS:-asan tsan}; do run "$kind" || overall=1; done
exit $overall
