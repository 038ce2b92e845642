#!/usr/bin/env python3
"""A line's units per hour: the real station (`hollowstave run`) with N
simulated terminals on one modelled hub (hs-devsim --hub, sharing one link
rate and per-transfer latency, each with its own flash-write rate), in a
continuous flow: when a port's unit ends, the operator takes it off, and the
port's next unit arrives after the swap time, for a given number of units a
port.

The package is a realistic mix scaled by --scale (at 1: a 16 MiB boot image
and a 64 MiB vendor image, plain; a 320 MiB system image, every other MiB
zeros, sent as sparse pieces under a 64 MiB download limit); the swap time
is scaled with it, so a small scale keeps the proportions of a full one.

Prints units per hour and the bound, the smaller of
  - the hub: its rate over the bus time one unit needs, and
  - the ports: their count over one unit's own cycle (its bus time, its
    flash writes at the flash rate, the swap),
their ratio, the share of time the bus sat idle while a unit was on the
line (at least one worker running), the units' cycle times (arrival to
the port's next arrival), and the host's CPU (user + system) per GiB sent,
of the station and of all its workers (the children it waited for, from
/proc/PID/stat), with the machine's figures. The rate counts from
the first arrival to the end of the last unit's swap.

With --hub-runs K and --hub-stagger-ms G the station paces the hub
(`hub_runs=K`, `hub_stagger_ms=G` in station.ini): at most K of its units
run at once, and a unit starts no sooner than G after the hub's last start;
held units wait in the order they came. 0, the default of each, is the
station's own default: no pacing.

A unit's bus time is its bytes on the link at the link rate plus the
latency of its transfers: each command and its reply, and each data packet
(counted as 1 MiB writes). With --discard a flash writes its download's
bytes, so those are the written bytes too.

  python3 bench/line_bench.py [--build build] [--ports 4 16] [--units 3] [--scale 0.1]
      [--no-hub] [--hub-runs K] [--hub-stagger-ms G]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import crlf  # noqa: E402
import station_bench  # noqa: E402

MIB = 1 << 20
VERSION = "M50*V1"


def rate(text):
    units = {"k": 1e3, "M": 1e6, "G": 1e9}
    return float(text[:-1]) * units[text[-1]] if text[-1] in units else float(text)


def half_zeros(size):
    data = bytearray()
    for m in range(0, size, MIB):
        n = min(MIB, size - m)
        data += bytes(n) if (m // MIB) % 2 else os.urandom(n)
    return bytes(data)


def station_dir(root, bin_dir, scale, hub_runs, hub_stagger_ms):
    base = os.path.join(root, "station")
    os.makedirs(os.path.join(base, "log"))
    os.makedirs(os.path.join(base, "unzip", "1"))
    with open(os.path.join(base, "station.ini"), "w", newline="") as f:
        f.write(crlf("[STATION]", "hub_runs=%d" % hub_runs, "hub_stagger_ms=%d" % hub_stagger_ms))
    with open(os.path.join(base, "para.ini"), "w", newline="") as f:
        f.write(crlf("[PARA]", "caption=line bench %d" % os.getpid(), "QVRTLOG=0"))
    sizes = [("boot.img", "boot", 16), ("vendor.img", "vendor", 64), ("system.img", "system", 320)]
    lines = ["[GROUPCOUNT]", "count=1", "[GROUP0]", "ver=" + VERSION, "count=%d" % len(sizes),
             "boot=0"] + ["FILE%d=%s" % (i, name) for i, (name, _, _) in enumerate(sizes)]
    lines += ["[FILECOUNT]", "count=%d" % len(sizes)]
    for i, (name, sector, _) in enumerate(sizes):
        lines += ["[FILE%d]" % i, "sector=" + sector, "fullname=" + name, "ver=1.0",
                  "isupdate=0"]
    lines += ["[VERSION]", "PACKNAME=FW_LINE.zip"]
    with open(os.path.join(base, "unzip", "1", "newconfig.ini"), "w", newline="") as f:
        f.write(crlf(*lines))
    for name, _, mib in sizes:
        size = int(mib * scale * MIB) // 4096 * 4096
        data = half_zeros(size) if name == "system.img" else os.urandom(size)
        with open(os.path.join(base, "unzip", "1", name), "wb") as f:
            f.write(data)
    os.symlink(os.path.join(bin_dir, "Hollowstave_2"), os.path.join(base, "Hollowstave_2"))
    return base


def find(station, name, serial):
    with station.cond:
        return next((e for e in station.events
                     if e["event"] == name and e.get("serial") == serial), None)


def port_flow(args, bin_dir, station, port, units, out, errors):
    """One port: a unit arrives, the station flashes it, the operator swaps it."""
    try:
        for u in range(units):
            serial = "L%02dU%03d" % (port, u)
            p = subprocess.Popen(
                [os.path.join(bin_dir, "hs-devsim"), "--serial", serial, "--discard",
                 "--var", "version=" + VERSION, "--max-download", hex(args.limit),
                 "--link-rate", args.rate, "--link-latency", str(args.latency),
                 "--flash-rate", args.flash_rate] + (["--hub", args.hub] if args.hub else []),
                env=station.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            while True:
                line = p.stdout.readline()
                if not line:
                    raise RuntimeError("hs-devsim ended: " + p.stderr.read())
                if line.startswith("ready"):
                    break
            arrived = time.time()
            station.wait(lambda: find(station, "ended", serial) is not None, timeout=900)
            ended = find(station, "ended", serial)
            started = find(station, "started", serial)
            p.terminate()
            _, err = p.communicate(timeout=60)
            m = re.search(r"(\d+) commands, (\d+) bytes", err)
            out.append({"port": port, "serial": serial, "arrived": arrived,
                        "started": started["time"], "ended": ended["time"],
                        "result": ended["result"], "commands": int(m.group(1)),
                        "bytes": int(m.group(2))})
            time.sleep(args.swap)  # the operator's swap: the unit is gone, the next not yet there
    except Exception as e:  # reported by the main thread
        errors.append(e)


def bus_seconds(args, unit):
    transfers = 2 * unit["commands"] + -(-unit["bytes"] // MIB)
    return unit["bytes"] / rate(args.rate) + transfers * args.latency / 1e6


def union_length(intervals):
    total, end = 0.0, None
    for a, b in sorted(intervals):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total


def most_at_once(intervals):
    edges = sorted([(a, 1) for a, _ in intervals] + [(b, -1) for _, b in intervals])
    most = now = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%d cores, %s, load average %.1f" % (os.cpu_count(), model, os.getloadavg()[0])


def cpu_times(pid):
    """User and system seconds of `pid` itself and of the children it has
    waited for (/proc/PID/stat utime, stime, cutime, cstime)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return [int(v) / tick for v in fields[11:15]]


def run(args, bin_dir, ports):
    root = tempfile.mkdtemp(prefix="hs_line_bench_")
    try:
        base = station_dir(root, bin_dir, args.scale, args.hub_runs, args.hub_stagger_ms)
        station_bench.BIN = bin_dir
        station = station_bench.Station(root, base, ports)
        cpu_before = cpu_times(station.p.pid)
        units, errors = [], []
        threads = [threading.Thread(target=port_flow,
                                    args=(args, bin_dir, station, i, args.units, units, errors))
                   for i in range(ports)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The workers are the station's children, each waited for once its
        # unit ended: their CPU is the station's children's.
        cpu = [b - a for a, b in zip(cpu_before, cpu_times(station.p.pid))]
        station.stop()
        if errors:
            raise errors[0]
        return units, cpu
    finally:
        shutil.rmtree(root, ignore_errors=True)


def report(args, ports, units, cpu):
    failed = [u for u in units if u["result"] != "done"]
    first = min(u["arrived"] for u in units)
    # The last unit's cycle ends with its swap, as every other one does:
    # without it a short run with few ports would beat its own bound.
    span = max(u["ended"] for u in units) + args.swap - first
    per_hour = len(units) / span * 3600
    bus = statistics.mean(bus_seconds(args, u) for u in units)
    flash = statistics.mean(u["bytes"] for u in units) / rate(args.flash_rate)
    hub_bound = 3600 / bus if args.hub else float("inf")
    port_bound = ports * 3600 / (bus + flash + args.swap)
    bound = min(hub_bound, port_bound)
    busy = sum(bus_seconds(args, u) for u in units)
    waiting = union_length([(u["started"], u["ended"]) for u in units])
    by_port = {}
    for u in sorted(units, key=lambda u: u["arrived"]):
        by_port.setdefault(u["port"], []).append(u)
    cycles = []
    for seq in by_port.values():
        for a, b in zip(seq, seq[1:] + [None]):
            cycles.append((b["arrived"] if b else a["ended"] + args.swap) - a["arrived"])
    cycles.sort()
    print("%d ports, %d units (%d not done) in %.1f s, %.1f MiB on the bus a unit, swap %.2f s" % (
        ports, len(units), len(failed), span, statistics.mean(u["bytes"] for u in units) / MIB,
        args.swap))
    print("  units per hour %.0f; bound %.0f (%s: hub %s, ports %.0f); ratio %.3f" % (
        per_hour, bound, "hub" if hub_bound <= port_bound else "ports",
        "%.0f" % hub_bound if args.hub else "none", port_bound,
        per_hour / bound))
    idle = ("bus idle %.1f%% of the %.1f s a unit was on the line" % (
        100 * max(0.0, 1 - busy / waiting), waiting) if args.hub else "no shared bus")
    print("  %s; cycle median %.2f s, p90 %.2f s (own cycle %.2f s: bus %.2f + flash %.2f + "
          "swap %.2f)" % (idle, statistics.median(cycles), cycles[int(len(cycles) * 0.9)],
                          bus + flash + args.swap, bus, flash, args.swap))
    station_cpu, workers_cpu = cpu[0] + cpu[1], cpu[2] + cpu[3]
    gib = sum(u["bytes"] for u in units) / (1 << 30)
    print("  most units running at once %d; station CPU %.2f s (%.1f ms a unit)" % (
        most_at_once([(u["started"], u["ended"]) for u in units]), station_cpu,
        1000 * station_cpu / len(units)))
    print("  host CPU per GiB sent (%.2f GiB): station %.3f s (user %.3f, sys %.3f), workers "
          "%.3f s (user %.3f, sys %.3f; the station's waited-for children)" % (
              gib, station_cpu / gib, cpu[0] / gib, cpu[1] / gib, workers_cpu / gib,
              cpu[2] / gib, cpu[3] / gib))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--ports", type=int, nargs="+", default=[4, 16])
    parser.add_argument("--units", type=int, default=3, help="units a port")
    parser.add_argument("--scale", type=float, default=0.1, help="of images and swap")
    parser.add_argument("--swap", type=float, default=8.0, help="seconds at scale 1")
    parser.add_argument("--rate", default="40M")
    parser.add_argument("--latency", type=float, default=125)
    parser.add_argument("--flash-rate", default="30M")
    parser.add_argument("--no-hub", action="store_true",
                        help="every terminal on a link of its own (the ports bound alone)")
    parser.add_argument("--hub-runs", type=int, default=0,
                        help="the station's hub_runs=: most units of the hub running at once")
    parser.add_argument("--hub-stagger-ms", type=int, default=0,
                        help="the station's hub_stagger_ms=: least time between two starts")
    args = parser.parse_args()
    args.swap *= args.scale
    args.limit = max(4096, int(64 * MIB * args.scale) // 4096 * 4096)
    args.hub = None if args.no_hub else "line-bench-%d" % os.getpid()
    bin_dir = os.path.abspath(os.path.join(args.build, "bin"))
    print("machine: " + machine())
    print("%s at %s, %g us a transfer; flash %s; scale %g; hub_runs=%d, hub_stagger_ms=%d" % (
        "hub " + args.hub if args.hub else "a link for each terminal", args.rate, args.latency,
        args.flash_rate, args.scale, args.hub_runs, args.hub_stagger_ms))
    for ports in args.ports:
        units, cpu = run(args, bin_dir, ports)
        report(args, ports, units, cpu)
    print("machine after: " + machine())


if __name__ == "__main__":
    main()
