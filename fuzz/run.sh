#!/usr/bin/env bash
# Runs one fuzz target for a bounded time:  fuzz/run.sh NAME EXE WORK
#   NAME  the target; its seeds are fuzz/corpus/NAME, its dictionary
#         fuzz/NAME.dict and extra libFuzzer flags fuzz/NAME.options, if any
#   EXE   the built target
#   WORK  a folder for the inputs found so far (WORK/corpus, kept between
#         runs) and for the reproducer of a failure (WORK/artifacts)
# VANTREL_FUZZ_SECONDS (default 25) bounds the run. A crash, a failed check,
# a leak, a sanitizer report, an input taking over 10 s or over 2 GiB fails it.
# To replay a reproducer, with its messages: EXE WORK/artifacts/crash-...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
name=$1 exe=$2 work=$3
seeds="$here/corpus/$name"
mkdir -p "$work/corpus" "$work/artifacts" "$seeds"
args=(-max_total_time="${VANTREL_FUZZ_SECONDS:-25}" -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix="$work/artifacts/")
[[ -f "$here/$name.dict" ]] && args+=(-dict="$here/$name.dict")
if [[ -f "$here/$name.options" ]]; then
  read -r -a extra < "$here/$name.options"
  args+=("${extra[@]}")
fi
echo "$exe ${args[*]} $work/corpus $seeds"
exec "$exe" "${args[@]}" "$work/corpus" "$seeds"
