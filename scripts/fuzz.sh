#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz for a bounded time (seconds, default
# 300) on a copy of its seed corpus in fuzz/corpus/<target>. A crash stops
# the run with the reproducer in build-fuzz/findings/. HS_FUZZ_SEED fixes
# the random seed (CI does, so that its short runs repeat); unset, every
# run explores afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
bin=build-fuzz/bin
[ -d "$bin" ] || { echo "fuzz: build-fuzz/bin is missing; build with -DHS_FUZZ=ON --target fuzz_all" >&2; exit 1; }
mkdir -p build-fuzz/findings
found=0
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  echo "fuzz: $name for ${seconds}s"
  seed_option=()
  if [ -n "${HS_FUZZ_SEED:-}" ]; then seed_option=(-seed="$HS_FUZZ_SEED"); fi
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${seed_option[@]}" \
       -artifact_prefix=build-fuzz/findings/"$name"- -print_final_stats=0 \
       "$work" >build-fuzz/"$name".log 2>&1; then
    echo "fuzz: $name found a fault; see build-fuzz/$name.log" >&2
    tail -40 build-fuzz/"$name".log >&2
    found=1
  fi
done
exit $found
