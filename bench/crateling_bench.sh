#!/usr/bin/env bash
# Crateling against the command-line tools, same run, same files: GzipFile
# against `pigz -6 -p 2` and `gzip -6` (sizes as ours / theirs and their
# quotient), and against pigz once more with both started at the same
# moment, so that both meet the same load on a busy machine; UnGzipFile against `gzip -d`, CreateTarFile against
# `tar -cf`, as best-of-N wall times (the two sides run in turn), their ratio and each side's peak memory
# (maximum resident set of the process). Inputs: a file of mixed
# firmware-like content and one of random bytes. Then the peak memory of the
# three functions on one large file, to show that it does not grow with the
# file size.
# Usage: bench/crateling_bench.sh [build dir, default build]
# Environment: BENCH_MIB (input size, default 256), BENCH_RUNS (default 3),
#   BENCH_BIG_GIB (large-file check, default 2, 0 skips it), BENCH_ONLY_GZIP
#   (1: only the GzipFile rows),
#   BENCH_DIR (scratch folder, default a new one under /tmp; needs about
#   BENCH_MIB * 7 MiB plus BENCH_BIG_GIB * 2 GiB of free space).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$(realpath "$build/bin/crateling")
[ -x "$tool" ] || { echo "bench: $build/bin/crateling is missing; build the 'crateling' target" >&2; exit 1; }
for t in gzip pigz tar python3 /usr/bin/time; do command -v "$t" >/dev/null || { echo "bench: $t is missing" >&2; exit 1; }; done
mib=${BENCH_MIB:-256}
runs=${BENCH_RUNS:-3}
big_gib=${BENCH_BIG_GIB:-2}
work=${BENCH_DIR:-$(mktemp -d /tmp/crateling_bench_XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

python3 - "$tool" "$work" "$mib" "$runs" "$big_gib" <<'PY'
import os, random, subprocess, sys, threading, time

tool, work, mib, runs, big_gib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
only_gzip = os.environ.get("BENCH_ONLY_GZIP") == "1"

def mixed(path, size, seed=1750):
    """Firmware-like content: compressed parts (random), zero padding, erased
    flash (0xFF), string tables and code-like word streams, in blocks of
    64 KiB to 4 MiB."""
    rng = random.Random(seed)
    words = [rng.randbytes(4) for _ in range(200)]
    code = b"".join(rng.choices(words, [1.0 / (i + 1) for i in range(200)], k=1 << 18))
    vocab = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 10)))
             for _ in range(500)]
    text = b" ".join(rng.choices(vocab, k=1 << 18))[: 1 << 20]
    left = size
    with open(path, "wb") as f:
        while left > 0:
            n = min(left, rng.choice([64, 256, 1024, 4096]) << 10)
            r = rng.random()
            if r < 0.30:
                block = rng.randbytes(n)
            elif r < 0.45:
                block = bytes(n)
            elif r < 0.55:
                block = b"\xff" * n
            else:
                pool = text if r < 0.65 else code
                o = rng.randrange(len(pool))
                block = (pool[o:] + pool * (n // len(pool) + 1))[:n]
            f.write(block)
            left -= n

def run(args, stdout=None, report=None):
    """Wall seconds, CPU seconds (user + system) and peak resident KiB of one
    process. GNU time reports the peak: a child of this Python process would
    inherit its high-water mark."""
    report = report or p("time.txt")
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    start = time.monotonic()
    status = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report] + args,
                            stdout=out).returncode
    elapsed = time.monotonic() - start
    if stdout:
        out.close()
    if status != 0:
        sys.exit("bench: %s failed with status %d" % (" ".join(args), status))
    with open(report) as f:
        user, system, peak = f.read().split()[-3:]
    return elapsed, float(user) + float(system), int(peak)

def compare_many(ours_args, ours_out, tools):
    """Best wall and CPU time and highest peak of our side and of each tool
    (args, output, writes to stdout). All run in turn, so that load from
    elsewhere on the machine falls on each alike, and each writes a new file
    (an old one is removed first), so that none pays for replacing
    another's output."""
    ours, bases = [], [[] for _ in tools]
    for _ in range(runs):
        for path in [ours_out] + [t[1] for t in tools]:
            if os.path.exists(path):
                os.remove(path)
        ours.append(run(ours_args))
        for results, (args, out, to_stdout) in zip(bases, tools):
            results.append(run(args, out if to_stdout else None))
    pick = lambda rs: (min(r[0] for r in rs), min(r[1] for r in rs), max(r[2] for r in rs))
    return pick(ours), [pick(b) for b in bases]

def side_by_side(ours_args, ours_out, tool_args, tool_out):
    """Best wall and CPU time and highest peak of each side when both run at
    the same moment: on a machine busy with other work, the two then meet
    the same load, which running in turn cannot promise."""
    ours, tool = [], []
    for _ in range(runs):
        for path in (ours_out, tool_out):
            if os.path.exists(path):
                os.remove(path)
        results = [None, None]
        def go(i, args, out):
            results[i] = run(args, out, report=p("time%d.txt" % i))
        threads = [threading.Thread(target=go, args=(0, ours_args, None)),
                   threading.Thread(target=go, args=(1, tool_args, tool_out))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ours.append(results[0])
        tool.append(results[1])
    pick = lambda rs: (min(r[0] for r in rs), min(r[1] for r in rs), max(r[2] for r in rs))
    return pick(ours), pick(tool)

def compare(ours_args, ours_out, tool_args, tool_out, tool_stdout=False):
    ours, (tool,) = compare_many(ours_args, ours_out, [(tool_args, tool_out, tool_stdout)])
    return ours, tool

def same(a, b):
    if subprocess.run(["cmp", "-s", a, b]).returncode != 0:
        sys.exit("bench: %s and %s differ" % (a, b))

def p(name):
    return os.path.join(work, name)

size = mib << 20
inputs = {"mixed": p("mixed.bin"), "random": p("random.bin")}
mixed(inputs["mixed"], size)
with open(inputs["random"], "wb") as f:
    for _ in range(mib):
        f.write(os.urandom(1 << 20))

rows = []
for label, src in inputs.items():
    os.makedirs(p(label), exist_ok=True)
    ours_gz, gzip_gz, pigz_gz = p(label + "/ours.gz"), p(label + "/gzip.gz"), p(label + "/pigz.gz")
    ours, (pigz, base) = compare_many([tool, "gzip", src, ours_gz], ours_gz,
                                      [(["pigz", "-6", "-p", "2", "-n", "-c", src], pigz_gz, True),
                                       (["gzip", "-6", "-n", "-c", src], gzip_gz, True)])
    sizes = lambda other: "%.2f%% / %.2f%% (%.4f)" % (
        100.0 * os.path.getsize(ours_gz) / size, 100.0 * os.path.getsize(other) / size,
        os.path.getsize(ours_gz) / os.path.getsize(other))
    rows.append((label, "GzipFile / pigz -6 -p 2", ours, pigz, sizes(pigz_gz)))
    rows.append((label, "GzipFile / gzip -6", ours, base, sizes(gzip_gz)))
    ours, pigz = side_by_side([tool, "gzip", src, ours_gz], ours_gz,
                              ["pigz", "-6", "-p", "2", "-n", "-c", src], pigz_gz)
    rows.append((label, "GzipFile / pigz -6 -p 2, side by side", ours, pigz, sizes(pigz_gz)))
    subprocess.run(["gzip", "-t", ours_gz], check=True)
    subprocess.run(["pigz", "-t", ours_gz], check=True)
    if only_gzip:
        continue
    # Both decompress the member gzip wrote.
    ours_out, gzip_out = p(label + "/ours.out"), p(label + "/gzip.out")
    ours, base = compare([tool, "gunzip", gzip_gz, ours_out], ours_out,
                         ["gzip", "-d", "-c", gzip_gz], gzip_out, tool_stdout=True)
    same(ours_out, src)
    same(gzip_out, src)
    rows.append((label, "UnGzipFile / gzip -d", ours, base, ""))
    os.remove(ours_out); os.remove(gzip_out)
    ours_tar, gnu_tar = p(label + "/ours.tar"), p(label + "/gnu.tar")
    ours, base = compare([tool, "tar", src, ours_tar], ours_tar,
                         ["tar", "-cf", gnu_tar, "-C", work, os.path.basename(src)], gnu_tar)
    rows.append((label, "CreateTarFile / tar -cf", ours, base, ""))
    subprocess.run(["tar", "-tf", ours_tar], check=True, stdout=subprocess.DEVNULL)
    for name in os.listdir(p(label)):
        os.remove(p(label + "/" + name))

print("inputs: %d MiB each; best of %d runs per side; CPU = user + system;"
      " peak = maximum resident set" % (mib, runs))
print()
print("| input | operation | wall s (ours / tool) | wall ratio | CPU s (ours / tool) | CPU ratio"
      " | peak MiB (ours / tool) | compressed (ours / tool, quotient) |")
print("|---|---|---|---|---|---|---|---|")
ratio = lambda a, b: "%.2f" % (a / b) if b > 0 else "n/a"
for label, op, ours, base, extra in rows:
    print("| %s | %s | %.2f / %.2f | %s | %.2f / %.2f | %s | %.1f / %.1f | %s |"
          % (label, op, ours[0], base[0], ratio(ours[0], base[0]), ours[1], base[1],
             ratio(ours[1], base[1]), ours[2] / 1024, base[2] / 1024, extra))

if big_gib > 0:
    for src in inputs.values():
        os.remove(src)
    big = p("big.bin")
    with open(big, "wb") as f:  # mixed content, repeated: the size is what matters here
        block = os.urandom(1 << 20) + bytes(3 << 20)
        for _ in range((big_gib << 10) // 4):
            f.write(block)
    print()
    print("peak memory on a %d GiB file:" % big_gib)
    for op, args in (("GzipFile", [tool, "gzip", big, p("big.gz")]),
                     ("UnGzipFile", [tool, "gunzip", p("big.gz"), p("big.out")]),
                     ("CreateTarFile", [tool, "tar", big, p("big.tar")])):
        elapsed, _, peak = run(args)
        print("- %s: %.1f MiB peak, %.1f s" % (op, peak / 1024, elapsed))
        if op == "UnGzipFile":
            same(p("big.out"), big)
            os.remove(p("big.out"))
PY
