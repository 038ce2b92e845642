#!/usr/bin/env python3
"""A line's database under the load of many stations: one real PostgreSQL
server (tests/e2e/pg_server.py, its test settings unless HS_PG_DURABLE=1)
and build/bin/line_load_bench, which runs N simulated stations as threads of
one process: each with its own records.sqlite, the station's own record
keeper and sender to PostgreSQL, and its heartbeat writer. Workers and
terminals are left out: 800 real workers would not fit a 2-core machine, and
they never reach the database.

Phases, each on the same server with the runs table emptied before it:
  - each --unit-seconds rate in turn (a unit every X s on every port) for
    --seconds: records written per second, and whether the server kept up
    (runs left waiting at the end);
  - a push: --backlog runs waiting in every station's file when the senders
    start, until all are in: the server's ceiling through the real sender.
Each prints the heartbeat lag, the server's CPU per run and the driver's.

Usage: python3 bench/line_load_bench.py [--build build] [--stations 50] [--ports 16]
           [--unit-seconds 60 0.5] [--seconds 30] [--backlog 1000]"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import pg_server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--stations", type=int, default=50)
    parser.add_argument("--ports", type=int, default=16)
    parser.add_argument("--unit-seconds", type=float, nargs="*", default=[60, 0.5])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--backlog", type=int, default=1000)
    args = parser.parse_args()
    driver = os.path.join(args.build, "bin", "line_load_bench")
    if not os.path.exists(driver):
        sys.exit("%s is missing: build with -DHS_BENCHMARKS=ON" % driver)
    pg = pg_server.PostgresServer()
    try:
        # Each station holds two connections (its sender and its heartbeat);
        # the server's default of 100 is too few for 50 stations.
        pg.query("ALTER SYSTEM SET max_connections = %d" % (2 * args.stations + 20))
        pg.stop()
        pg.start()
        with open(os.path.join(pg.data, "postmaster.pid")) as f:
            postmaster = f.readline().strip()
        print("server: PostgreSQL %s, %s" % (
            pg.query("SHOW server_version")[0][0],
            "durable defaults" if os.environ.get("HS_PG_DURABLE") == "1"
            else "fsync=off, synchronous_commit=off (the tests' settings)"))
        common = ["--uri", pg.uri(), "--server-pid", postmaster, "--stations", str(args.stations),
                  "--ports", str(args.ports)]
        phases = [["--unit-seconds", str(u), "--seconds", str(args.seconds)]
                  for u in args.unit_seconds]
        if args.backlog:
            phases.append(["--unit-seconds", "0", "--backlog", str(args.backlog),
                           "--seconds", "600"])
        for phase in phases:
            print("\n$ line_load_bench " + " ".join(phase), flush=True)
            subprocess.run([driver] + common + phase, check=True, timeout=900)
            pg.query("TRUNCATE runs CASCADE")
    finally:
        pg.close()


if __name__ == "__main__":
    main()
