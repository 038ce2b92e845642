#!/usr/bin/env python3
"""The dashboard's reads of a big records file: the real `hollowstave run
--web` over DIR/records.sqlite holding a million runs, asked for
/api/units and /api/yield since 1970 by one client and by 16 at once.
Prints each request's latency, how many were answered 200 or 503, the
station's peak resident memory (VmHWM) and what it keeps afterwards, for
this build and for a baseline build (another tree's build/bin) in the same
run, a fresh station for every case. Not a test: figures for
docs/benchmarks.md.

  python3 bench/dashboard_records_bench.py --baseline-bin OTHER/build/bin \\
      [--bin build/bin] [--runs 1000000]

The baseline reads every run into memory per request: its 16-at-once case
runs only when the 1-request case says it fits in --max-baseline-gib.
"""
import argparse
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
HERE_BIN = os.path.join(os.path.dirname(__file__), "..", "build", "bin")
os.environ.setdefault("HS_BIN_DIR", HERE_BIN)

from harness import Workspace, wait_for  # noqa: E402
from station_cases import one_package  # noqa: E402

DAY_MS = 86400000
START_MS = 1797292800000 - 30 * DAY_MS  # 30 days before 2026-12-15


def iso(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


def fill(path, count):
    """`count` runs as a station records them: most terminals done at once,
    some failing first, some with a boot-loader update before; 64 ports,
    two packages each, a run every 2.6 s."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    runs, packages, run_id, terminal = [], [], 0, 0
    outcomes = [["done"]] * 85 + [["failed"]] * 5 + [["failed", "done"]] * 7 + \
        [["bootloader_updated", "done"]] * 3
    while run_id < count:
        terminal += 1
        serial = "T%07d" % terminal
        for result in outcomes[(terminal * 37) % len(outcomes)]:
            if run_id >= count:
                break
            run_id += 1
            started = START_MS + run_id * 2600
            runs.append((run_id, run_id % 64 + 1, "usb-1-%d" % (run_id % 64 + 1),
                         "\\\\?\\usb#vid_18d1&pid_4ee0#%s#{guid}" % serial, serial,
                         "product:M50|serialno:%s|secure:yes" % serial, "M50*V2.10", result,
                         "remote: partition locked" if result == "failed" else "", 0, None, 0,
                         iso(started), iso(started + 42000), started, 42000,
                         "log/runs/20261215/%s.txt" % serial, "Line 3", "bench-host", 1))
            packages += [(run_id, 0, "M50*V2.10", "V2.10"),
                         (run_id, 1, "M50*V1", "V7" if run_id % 3 else "V8")]
        if len(runs) >= 50000 or run_id >= count:
            db.executemany(
                "INSERT INTO runs (id, port, physical_id, interface_path, serial, identity, "
                "boot_version, result, failure_text, exit_code, signal, left_during_run, "
                "started_at, ended_at, started_ms, duration_ms, log_path, station, host, sent) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", runs)
            db.executemany("INSERT INTO run_packages VALUES (?,?,?,?)", packages)
            runs, packages = [], []
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


class Station:
    """`hollowstave run DIR --web 127.0.0.1:0` of one build."""

    def __init__(self, ws, bin_dir):
        self.process = subprocess.Popen(
            [os.path.join(bin_dir, "hollowstave"), "run", ws.base, "--json", "--web", "127.0.0.1:0"],
            env=ws.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.process.stdout:
            event = json.loads(line)
            if event["event"] == "ready":
                self.port = int(event["web"].rstrip("/").rsplit(":", 1)[1])
                break
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def memory_kib(self, key):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.terminate()
        self.process.wait(60)


def request(port, path, retry):
    """(status, seconds) of one GET; with `retry`, again after Retry-After
    until it is answered 200."""
    start = time.monotonic()
    while True:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1200)
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        after = r.getheader("Retry-After")
        c.close()
        if r.status == 503 and retry and after:
            time.sleep(int(after))
            continue
        return r.status, time.monotonic() - start


def case(ws, bin_dir, path, clients, retry=False):
    station = Station(ws, bin_dir)
    try:
        before = station.memory_kib("VmRSS")
        results = [None] * clients
        go = threading.Barrier(clients)

        def client(i):
            go.wait()
            results[i] = request(station.port, path, retry)
        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = station.memory_kib("VmHWM")
        after = station.memory_kib("VmRSS")
    finally:
        station.stop()
    times = sorted(s for _, s in results)
    statuses = {}
    for status, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    return {"statuses": statuses, "min_s": times[0], "max_s": times[-1],
            "median_s": times[len(times) // 2], "before_mib": before / 1024,
            "peak_mib": peak / 1024, "after_mib": after / 1024}


def show(name, path, clients, r, note=""):
    print("%-9s %-42s %2d client(s)%s: %s; latency min %.2f s, median %.2f s, max %.2f s; "
          "station RSS %.0f MiB before, peak %.0f MiB, %.0f MiB after"
          % (name, path, clients, note, ", ".join("%d x %d" % (n, s) for s, n in sorted(r["statuses"].items())),
             r["min_s"], r["median_s"], r["max_s"], r["before_mib"], r["peak_mib"], r["after_mib"]))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.environ["HS_BIN_DIR"])
    parser.add_argument("--baseline-bin", required=True)
    parser.add_argument("--runs", type=int, default=1000000)
    parser.add_argument("--max-baseline-gib", type=float, default=12.0)
    args = parser.parse_args()
    ws = Workspace()
    try:
        ws.para("Line 3")
        one_package(ws)
        # The station makes the records file; the runs go in beside it.
        Station(ws, args.bin).stop()
        start = time.monotonic()
        fill(os.path.join(ws.base, "records.sqlite"), args.runs)
        print("%d runs in records.sqlite (%.0f MiB), filled in %.0f s" % (
            args.runs, os.path.getsize(os.path.join(ws.base, "records.sqlite")) / 2**20,
            time.monotonic() - start))
        paths = ["/api/units?since=1970-01-01&limit=1", "/api/yield?since=1970-01-01",
                 "/api/yield?since=1970-01-01&by=package", "/api/yield"]
        for name, bin_dir in (("baseline", args.baseline_bin), ("this", args.bin)):
            for path in paths:
                one = case(ws, bin_dir, path, 1)
                show(name, path, 1, one)
                need_gib = 16 * max(one["peak_mib"] - one["before_mib"], 0) / 1024
                if name == "baseline" and need_gib > args.max_baseline_gib:
                    print("%-9s %-42s 16 clients: skipped, would need about %.1f GiB" % (name, path, need_gib))
                    continue
                show(name, path, 16, case(ws, bin_dir, path, 16))
                if name == "this":
                    show(name, path, 16, case(ws, bin_dir, path, 16, retry=True),
                         " retrying after Retry-After")
    finally:
        ws.close()


if __name__ == "__main__":
    main()
