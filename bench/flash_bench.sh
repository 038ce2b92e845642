#!/usr/bin/env bash
# Image flashing against the device simulator on its Unix socket, in one
# run: the raw socket throughput (BM_RawSocketFraming), a 1 GiB plain image
# (BM_FlashPlainImage) and a 1 GiB raw image, a third of it zeros, sent as
# sparse pieces under a 256 MiB limit (BM_FlashSparseImage); each flash as a
# share of the raw rate. The three run REPS times in random order, so that
# a busy machine slows each of them alike, and the medians are compared.
# Then the peak heap of the flashing process for each flash, measured with
# heaptrack (pages of the mapped image file are not heap: the kernel can
# drop them).
# Usage: bench/flash_bench.sh [build dir, default build]  (REPS=5 by default)
# Needs the fastboot_bench and hs-devsim targets; about 2 GiB in $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$(realpath "$build/bin/fastboot_bench")
[ -x "$bench" ] || { echo "bench: $build/bin/fastboot_bench is missing; build the 'fastboot_bench' target" >&2; exit 1; }
for t in heaptrack heaptrack_print python3; do
  command -v "$t" >/dev/null || { echo "bench: $t is missing" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/flash_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== throughput (${REPS:-5} interleaved repetitions, medians)"
"$bench" --benchmark_filter='^BM_(RawSocketFraming|FlashPlainImage|FlashSparseImage)' \
  --benchmark_repetitions="${REPS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/times.json" --benchmark_out_format=json 2>/dev/null \
  | grep -E '^(BM_.*_median|Benchmark|-)' || true

echo "== peak heap of the flashing process (heaptrack)"
for name in BM_FlashPlainImage BM_FlashSparseImage; do
  heaptrack -o "$work/$name" "$bench" --benchmark_filter="^$name" >/dev/null 2>&1
  peak=$(heaptrack_print "$work/$name".* 2>/dev/null | sed -n 's/^peak heap memory consumption: //p')
  echo "$name $peak" >>"$work/heap.txt"
done

python3 - "$work/times.json" "$work/heap.txt" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
heap = dict(line.split(None, 1) for line in open(sys.argv[2]).read().splitlines())
raw = runs["BM_RawSocketFraming"]["bytes_per_second"]
print("%-22s %12s %10s %14s" % ("", "MiB/s", "% of raw", "peak heap"))
print("%-22s %12.0f %10s %14s" % ("raw socket", raw / 2**20, "100%", "-"))
for name, label in (("BM_FlashPlainImage", "plain 1 GiB"), ("BM_FlashSparseImage", "sparse 1 GiB")):
    rate = runs[name]["bytes_per_second"]
    print("%-22s %12.0f %9.0f%% %14s" % (label, rate / 2**20, 100.0 * rate / raw, heap.get(name, "?").strip()))
sparse = runs["BM_FlashSparseImage"]
print("sparse pieces carried %.0f MiB on the wire (%.0f MiB/s)"
      % (sparse["wire_bytes"] / 2**20, sparse["wire_rate"] / 2**20))
PY
