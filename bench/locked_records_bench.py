#!/usr/bin/env python3
"""The station while another program holds records.sqlite's write lock:
the real `hollowstave run --json`, one terminal after another, each run
ending while a Python sqlite3 process holds the lock, which it lets go
`--hold` seconds after it took it. Prints how long each run's end waited
for its `ended` event (the terminal's last notification to the event: the
loop stalled that long), how long the lock was held, and how many runs the
records file holds at the end. Not a test: figures for docs/benchmarks.md;
run it against two builds (HS_BIN_DIR) to compare.

  python3 bench/locked_records_bench.py [--runs 3] [--hold 8]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
os.environ.setdefault("HS_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))

from harness import Workspace  # noqa: E402
from records_cases import OtherWriter  # noqa: E402
from station_cases import CAPTION, StationProcess, one_package, records  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--hold", type=float, default=8.0)
    args = parser.parse_args()
    ws = Workspace()
    try:
        ws.para(CAPTION)
        one_package(ws)
        station = StationProcess(ws)
        stalls = []
        for i in range(args.runs):
            other = OtherWriter(ws)
            locked = time.monotonic()
            serial = "LOCK%02d" % i
            device = ws.start_device(serial, variables={"version": "M50*V1.0", "product": "M50"})
            [ended] = station.wait(lambda e: e["event"] == "ended" and e["serial"] == serial)
            port = ended["port"]
            before = station.matching(lambda e: e.get("port") == port and e["event"] in (
                "status", "image", "progress") and e["time"] <= ended["time"])
            stalls.append((ended["time"] - max(e["time"] for e in before)) * 1000)
            time.sleep(max(0.0, args.hold - (time.monotonic() - locked)))
            other.release()
            device.stop()
        station.stop()  # a stopping station tries its waiting runs once more
        kept = len(records(ws))
        errors = [e["reason"] for e in station.matching(lambda e: e["event"] == "error")]
        print("lock held %.1f s per run; the run's end to its ended event: median %.0f ms, "
              "most %.0f ms" % (args.hold, statistics.median(stalls), max(stalls)))
        print("records kept: %d of %d" % (kept, args.runs))
        for reason in errors:
            print("error: " + reason)
    finally:
        ws.close()


if __name__ == "__main__":
    main()
