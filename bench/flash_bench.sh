#!/usr/bin/env bash
# Image flashing against the device simulator on its Unix socket, in one
# run: the raw socket throughput (BM_RawSocketFraming: 1 MiB packets from
# memory already in the process), the same framing of the plain image read
# from its file into one reused buffer (BM_RawFileFraming), a 1 GiB plain
# image (BM_FlashPlainImage) and a 1 GiB raw image, a third of it zeros,
# sent as sparse pieces under a 256 MiB limit (BM_FlashSparseImage); each
# flash as a share of both baselines' rates. The four run REPS times in
# random order, so that a busy machine slows each of them alike, and the
# medians are compared. Beside them: the machine (cores, model, load,
# kernel, the file system of $TMPDIR) and, per GiB, the sender's user and
# system CPU and minor page faults and the receiver's CPU: where the page
# cache holds small pages (tmpfs, or ext4 on kernels without large folios)
# reading a file's pages costs more, and the flash, reading its mapped
# image, pays it where the raw socket does not.
# Then the peak heap of the flashing process for each flash, measured with
# heaptrack (pages of the mapped image file are not heap: the kernel can
# drop them); HEAP=0 leaves it out.
# Usage: bench/flash_bench.sh [build dir, default build]  (REPS=5 by default)
# Needs the fastboot_bench and hs-devsim targets; about 2 GiB in $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$(realpath "$build/bin/fastboot_bench")
[ -x "$bench" ] || { echo "bench: $build/bin/fastboot_bench is missing; build the 'fastboot_bench' target" >&2; exit 1; }
tools="python3"
[ "${HEAP:-1}" = 0 ] || tools="$tools heaptrack heaptrack_print"
for t in $tools; do
  command -v "$t" >/dev/null || { echo "bench: $t is missing" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/flash_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

machine() {
  echo "$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "load average $(cut -d' ' -f1 /proc/loadavg), kernel $(uname -r)," \
    "\$TMPDIR on $(stat -f -c %T "${TMPDIR:-/tmp}")"
}
echo "machine: $(machine)"
echo "== throughput (${REPS:-5} interleaved repetitions, medians)"
"$bench" --benchmark_filter='^BM_(RawSocketFraming|RawFileFraming|FlashPlainImage|FlashSparseImage)' \
  --benchmark_repetitions="${REPS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/times.json" --benchmark_out_format=json 2>/dev/null \
  | grep -E '^(BM_.*_median|Benchmark|-)' || true

echo "machine after: $(machine)"
: >"$work/heap.txt"
[ "${HEAP:-1}" = 0 ] || echo "== peak heap of the flashing process (heaptrack)"
for name in BM_FlashPlainImage BM_FlashSparseImage; do
  [ "${HEAP:-1}" = 0 ] && break
  heaptrack -o "$work/$name" "$bench" --benchmark_filter="^$name" >/dev/null 2>&1
  peak=$(heaptrack_print "$work/$name".* 2>/dev/null | sed -n 's/^peak heap memory consumption: //p')
  echo "$name $peak" >>"$work/heap.txt"
done

python3 - "$work/times.json" "$work/heap.txt" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
heap = dict(line.split(None, 1) for line in open(sys.argv[2]).read().splitlines() if line)
raw = runs["BM_RawSocketFraming"]["bytes_per_second"]
from_file = runs["BM_RawFileFraming"]["bytes_per_second"]
print("%-22s %9s %9s %10s %12s | per GiB: %9s %8s %8s %9s" % (
    "", "MiB/s", "% of raw", "% of file", "peak heap", "send usr", "sys", "faults", "recv CPU"))
rows = (("BM_RawSocketFraming", "raw socket"), ("BM_RawFileFraming", "raw from the file"),
        ("BM_FlashPlainImage", "plain 1 GiB"), ("BM_FlashSparseImage", "sparse 1 GiB"))
for name, label in rows:
    r = runs[name]
    rate = r["bytes_per_second"]
    print("%-22s %9.0f %8.0f%% %9.0f%% %12s | %6.0f ms %5.0f ms %8.0f %6.0f ms" % (
        label, rate / 2**20, 100.0 * rate / raw, 100.0 * rate / from_file,
        heap.get(name, "-").strip(), r["send_user_ms_gib"], r["send_sys_ms_gib"],
        r["send_faults_gib"], r["recv_cpu_ms_gib"]))
sparse = runs["BM_FlashSparseImage"]
print("sparse pieces carried %.0f MiB on the wire (%.0f MiB/s)"
      % (sparse["wire_bytes"] / 2**20, sparse["wire_rate"] / 2**20))
PY
