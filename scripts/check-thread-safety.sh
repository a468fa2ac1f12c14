#!/usr/bin/env bash
# Builds the whole tree (server, library, tests, tools, benchmarks; not the
# fuzz targets) with clang and its thread-safety analysis in build-tsa/
# (BUILD): a member that a mutex guards (GUARDED_BY) touched without that
# mutex held, or a function that needs the lock (REQUIRES) called without it,
# fails the build. Nothing runs.
#   JOBS=N   build parallelism
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build-tsa}
jobs=${JOBS:-$(nproc)}
cxx=
for c in clang++-16 clang++-17 clang++-18 clang++-19 clang++-15 clang++; do
  if command -v "$c" >/dev/null; then cxx=$(command -v "$c"); break; fi
done
if [[ -z $cxx ]]; then
  echo "no clang++ (Debian: clang-16, see scripts/install-deps.sh --test)" >&2
  exit 1
fi
echo "== thread safety: $cxx in $build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DVANTREL_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" >/dev/null
cmake --build "$build" -j "$jobs"
echo "== thread safety: passed"
