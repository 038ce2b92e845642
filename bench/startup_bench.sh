#!/usr/bin/env bash
# Start-up figures: the Google Benchmark timings of loading a package
# description at the tables' limits and of a start-up over 49 typical
# packages, then the real Hollowstave_2 starting up over a station directory
# holding one package at the limits (no terminal attached), timed beside
# /bin/true in the same run, with its peak memory.
# Usage: bench/startup_bench.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
"$build/bin/startup_bench" --benchmark_min_time=1

station=$(mktemp -d /tmp/hs_startup_mem_XXXXXX)
trap 'rm -rf "$station"' EXIT
python3 - "$station" <<'PY'
import os, sys
station = sys.argv[1]
groups, per_group, records = 1000, 20, 20000
parts = ["[GROUPCOUNT]\r\ncount=%d\r\n" % groups]
for g in range(groups):
    parts.append("[GROUP%d]\r\nver=M50.HD*V%d\r\ncount=%d\r\nboot=0\r\n" % (g, g, per_group))
    parts += ["FILE%d=image_%d.img\r\n" % (f, g * per_group + f) for f in range(per_group)]
parts.append("[FILECOUNT]\r\ncount=%d\r\n" % records)
for i in range(records):
    parts.append("[FILE%d]\r\nsector=part%d\r\nfullname=image_%d.img\r\nver=1.0\r\nisupdate=1\r\n"
                 % (i, i % 40, i))
parts.append("[VERSION]\r\nPACKNAME=D:\\fw\\FW_M50_V1.0.0.zip\r\n")
os.makedirs(os.path.join(station, "unzip", "1"))
with open(os.path.join(station, "unzip", "1", "newconfig.ini"), "w", newline="") as f:
    f.write("".join(parts))
with open(os.path.join(station, "para.ini"), "w", newline="") as f:
    f.write("[PARA]\r\ncaption=bench\r\nQVRTLOG=0\r\n")
PY
ln -s "$(realpath "$build/bin/Hollowstave_2")" "$station/Hollowstave_2"
python3 - "$station" <<'PY'
# The real worker against /bin/true, interleaved so that both see the same
# machine: the difference is what the start-up itself costs.
import os, statistics, sys, time
station = sys.argv[1]
device = r"\\?\usb#vid_18d1&pid_4ee0#nodevice#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
env = {"HOLLOWSTAVE_DEVICE_DIR": station + "/devices"}
runs = {
    "/bin/true": ["/bin/true"],
    "worker, no package": [station + "/Hollowstave_2", "@" + device + ",0,0,1"],
    "worker, one package at the limits": [station + "/Hollowstave_2", "@" + device + ",0,1,1"],
}
wall = {name: [] for name in runs}
cpu = {name: [] for name in runs}
peak_kib = 0
for _ in range(21):
    for name, argv in runs.items():
        start = time.monotonic()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
        _, status, usage = os.wait4(pid, 0)
        wall[name].append(time.monotonic() - start)
        if status != 0:
            sys.exit("%s ended with status %d" % (name, status))
        cpu[name].append(usage.ru_utime + usage.ru_stime)
        if name.endswith("limits"):
            peak_kib = max(peak_kib, usage.ru_maxrss)
base = statistics.median(wall["/bin/true"])
print("%-34s %9s %9s %8s" % ("median of 21 runs", "wall ms", "CPU ms", "wall / true"))
for name in runs:
    w = statistics.median(wall[name])
    print("%-34s %9.1f %9.1f %8.1f" % (name, w * 1000, statistics.median(cpu[name]) * 1000, w / base))
limits = statistics.median(wall["worker, one package at the limits"])
print("start-up over one package at the limits, beyond /bin/true: %.1f ms; peak RSS %.1f MiB"
      % ((limits - base) * 1000, peak_kib / 1024))
PY
