#!/usr/bin/env python3
"""The line view's reading of a busy day: the real `hollowstave line status
--json` (what `line serve` reads after each notification: the package set,
every station's heartbeat and today's runs, then the yields per station,
per hour and for the line) over a line database holding STATIONS stations
and RUNS runs today, against `hollowstave yield --db URI --by hour` (today's
runs read whole, one yield) in the same run, on the same server; and, through
a real `hollowstave line serve`, the time from a heartbeat and from a new
run written to the database to the page's event stream carrying it (the
view reads only the new runs after a new run). Prints the median
of 5 of each. Not a test: figures for docs/benchmarks.md.

  python3 bench/line_view_bench.py [--bin build/bin] [--stations 50] [--runs 40000]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import pg_server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--stations", type=int, default=50)
    parser.add_argument("--runs", type=int, default=40000)
    args = parser.parse_args()
    hollowstave = os.path.join(args.bin, "hollowstave")
    # A zone in which it is about noon: every run of the last hours is today.
    env = dict(os.environ, TZ="HSV%+d" % -(12 - time.gmtime().tm_hour))
    pg = pg_server.PostgresServer()
    try:
        uri = pg.uri()
        subprocess.run([hollowstave, "line", "status", "--db", uri], env=env, check=True,
                       capture_output=True)
        pg.query(
            "INSERT INTO line_stations (station, host, version, set_digest, ports, busy_ports, "
            "pending_records) SELECT 'Line ' || s, 'bench-' || s, '1.0', '', 16, s %% 16, 0 "
            "FROM generate_series(1, %d) AS s" % args.stations)
        # Units of 6 serials in 7 runs: a retry now and then, a failure text of 20.
        pg.query(
            "INSERT INTO runs (station, host, local_id, port, physical_id, interface_path, serial, "
            "identity, boot_version, result, failure_text, left_during_run, started_at, "
            "ended_at, started_ms, duration_ms, log_path) SELECT 'Line ' || (i %% %d + 1), "
            "'bench-' || (i %% %d + 1), i, i %% 16 + 1, 'p', 'i', 'SN' || (i * 6 / 7), '', '', "
            "CASE WHEN i %% 9 = 0 THEN 'failed' ELSE 'done' END, "
            "CASE WHEN i %% 9 = 0 THEN 'remote: fault ' || (i %% 20) ELSE '' END, 0, '', '', "
            "(extract(epoch FROM now()) * 1000)::bigint - (%d - i) * 100, 60000, '' "
            "FROM generate_series(1, %d) AS i" % (args.stations, args.stations, args.runs,
                                                   args.runs))
        pg.query("ANALYZE")
        cases = {
            "line status --json": [hollowstave, "line", "status", "--db", uri, "--json"],
            # From midnight, as the view reads.
            "yield --db --by hour (baseline)": [hollowstave, "yield", "--db", uri, "--since",
                                                midnight(env), "--by", "hour"],
        }
        times = {name: [] for name in cases}
        for _ in range(5):
            for name, command in cases.items():
                start = time.monotonic()
                out = subprocess.run(command, env=env, capture_output=True, text=True)
                times[name].append(time.monotonic() - start)
                if out.returncode != 0:
                    raise SystemExit("%s: %s" % (name, out.stderr))
        times.update(live(hollowstave, uri, env, pg, args.runs))
        print("%d stations, %d runs today" % (args.stations, args.runs))
        for name, t in times.items():
            print("  %-34s median %.3f s (min %.3f, max %.3f)" % (
                name, statistics.median(t), min(t), max(t)))
    finally:
        pg.close()


def live(hollowstave, uri, env, pg, runs):
    """Seconds from a heartbeat and from a new run to the event stream."""
    import urllib.request
    view = subprocess.Popen([hollowstave, "line", "serve", "--db", uri, "--web", "127.0.0.1:0"],
                            env=env, stdout=subprocess.PIPE, text=True)
    try:
        base = view.stdout.readline().split()[-1].replace("localhost", "127.0.0.1")
        stream = urllib.request.urlopen(base + "api/events", timeout=120)

        def until(check):
            start = time.monotonic()
            for line in stream:
                if line.startswith(b"data: ") and check(json.loads(line[6:])["figures"]):
                    return time.monotonic() - start
            raise SystemExit("the stream ended")

        until(lambda f: f is not None and f["line"]["runs"] >= runs)
        out = {"heartbeat to the page": [], "new run to the page": []}
        for i in range(5):
            pg.query("UPDATE line_stations SET busy_ports = %d WHERE station = 'Line 1'"
                     % (100 + i))
            out["heartbeat to the page"].append(until(
                lambda f: f["stations"][0]["busy_ports"] == 100 + i))
            pg.query(
                "INSERT INTO runs (station, host, local_id, port, physical_id, interface_path, "
                "serial, identity, boot_version, result, failure_text, left_during_run, "
                "started_at, ended_at, started_ms, duration_ms, log_path) VALUES ('Line 1', "
                "'bench-1', %d, 1, 'p', 'i', 'NEW%d', '', '', 'done', '', 0, '', '', "
                "(extract(epoch FROM now()) * 1000)::bigint, 1, '')" % (10**9 + i, i))
            out["new run to the page"].append(until(
                lambda f: f["line"]["runs"] == runs + i + 1))
        return out
    finally:
        view.terminate()
        view.wait(60)


def midnight(env):
    """Today's date in the bench's zone, as --since takes it."""
    out = subprocess.run(["date", "+%Y-%m-%d"], env=env, capture_output=True, text=True)
    return out.stdout.strip()


if __name__ == "__main__":
    main()
