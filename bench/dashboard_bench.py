#!/usr/bin/env python3
"""The dashboard's event stream under load: the real `hollowstave run --web`
with simulated terminals flashing, followed by 1 and then 50 viewers.
Prints events per second to each viewer and the delay from the station
publishing an event to a viewer reading it (the event's `time` against the
viewer's clock; same machine). Not a test: figures for docs/benchmarks.md.

  python3 bench/dashboard_bench.py [--terminals 16] [--image-mib 8]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
os.environ.setdefault("HS_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))

from dashboard_cases import EventStream, WebStation, web_workspace  # noqa: E402
from harness import wait_for  # noqa: E402


def run(viewer_count, terminals, image_mib):
    ws = web_workspace()
    try:
        ws.package(1, [("M50*V1.0", 0, ["boot.img"])], [("boot.img", "boot")],
                   packname="D:\\fw\\FW_M50_V2.1.zip",
                   images={"boot.img": os.urandom(image_mib << 20)})
        station = WebStation(ws, "127.0.0.1", "--ports", str(terminals))
        # The measuring viewer is this process; the others are curl
        # processes of their own, so that no Python lock sits in the delays.
        viewers = [EventStream(station.host, station.port)]
        others = [subprocess.Popen(["curl", "-sN", "-o", "/dev/null",
                                    "http://%s:%d/api/events" % (station.host, station.port)])
                  for _ in range(viewer_count - 1)]
        wait_for(lambda: station.json("/api/status")["viewers"] == viewer_count, 30, "viewers")
        start = time.monotonic()
        for i in range(terminals):
            ws.start_device("B%03d" % i, variables={"version": "M50*V1.0", "product": "M50"},
                            extra=["--discard"])
        station.wait(lambda e: e["event"] == "ended", terminals, timeout=600, what="the runs")
        first = viewers[0]
        wait_for(lambda: len(first.matching(lambda e: e["event"] == "ended")) == terminals, 60,
                 "the first viewer")
        # A viewer that had been dropped would be missing here.
        open_streams = station.json("/api/status")["viewers"]
        events = first.matching(lambda e: "time" in e and e["event"] != "snapshot")
        span = (events[-1]["time"] - events[0]["time"]) / 1000.0 or 1e-3
        delays = sorted(e["received"] - e["time"] for e in events)
        dropped = viewer_count - open_streams
        station.stop()
        for v in viewers:
            v.close()
        for p in others:
            p.wait(30)
        return {
            "viewers": viewer_count, "events": len(events), "span_s": span,
            "per_viewer_per_s": len(events) / span, "all_viewers_per_s": len(events) * (viewer_count - dropped) / span,
            "median_ms": statistics.median(delays), "p90_ms": delays[int(len(delays) * 0.9)],
            "max_ms": delays[-1], "dropped": dropped, "wall_s": time.monotonic() - start,
        }
    finally:
        ws.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--terminals", type=int, default=16)
    parser.add_argument("--image-mib", type=int, default=8)
    args = parser.parse_args()
    for n in (1, 50):
        r = run(n, args.terminals, args.image_mib)
        print("%2d viewer(s): %d events in %.2f s: %.0f events/s to each viewer, %.0f/s in all; "
              "station->viewer delay median %.1f ms, p90 %.1f ms, max %.1f ms; dropped %d"
              % (r["viewers"], r["events"], r["span_s"], r["per_viewer_per_s"],
                 r["all_viewers_per_s"], r["median_ms"], r["p90_ms"], r["max_ms"], r["dropped"]))


if __name__ == "__main__":
    main()
