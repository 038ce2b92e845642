#!/usr/bin/env python3
"""The time from `hollowstave line publish` to every station running the new
package, against `hollowstave package add` of the same zip into one station
directory in the same run (the baseline: what a technician's copy and add
costs at one station, without the line).

A real PostgreSQL server (tests/e2e/pg_server.py, its test settings unless
HS_PG_DURABLE=1), N real stations with line_sync=1 in workspaces of their
own, a signed zip holding one image of --image-mib random MiB. Measured:
the publish command (check + store), and publish start to the last
station's slot holding the package (download + check + install at each
station, the stations in parallel on one machine), when each station's
download ended, and the peak memory of each program (the stations' while
they downloaded, checked and installed it) and the stations' CPU time.

Usage: HS_BIN_DIR=build/bin python3 bench/line_rollout_bench.py [--stations N] [--image-mib M]"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import BIN, Workspace, wait_for  # noqa: E402
import pg_server  # noqa: E402
from station_cases import StationProcess  # noqa: E402


def hollowstave(env, *args):
    """Runs the station program to its end; its peak RSS in MiB."""
    with tempfile.TemporaryFile() as err:
        child = subprocess.Popen([os.path.join(BIN, "hollowstave")] + list(args), env=env,
                                 stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            err.seek(0)
            raise RuntimeError("hollowstave %s: exit %d: %s" % (
                args[0], child.returncode, err.read().decode(errors="replace")))
    return usage.ru_maxrss / 1024


def cpu_seconds(pid):
    """The process's CPU time so far (user + system)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    """The process's peak resident size so far (VmHWM), in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stations", type=int, default=3)
    parser.add_argument("--image-mib", type=int, default=256)
    args = parser.parse_args()
    pg = pg_server.PostgresServer()
    spaces = []
    try:
        tools = Workspace()
        spaces.append(tools)
        key = os.path.join(tools.root, "publisher")
        hollowstave(tools.env, "key", "new", key, "--no-passphrase")
        with open(key + ".pub") as f:
            pub = f.read().splitlines()[1]
        zip_path = os.path.join(tools.root, "FW_M50_V9.zip")
        with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_STORED) as z:
            z.writestr("newconfig.ini", "".join(line + "\r\n" for line in [
                "[GROUPCOUNT]", "count=1", "[GROUP0]", "ver=M50*V1.0", "count=1", "boot=0",
                "FILE0=boot.img", "[FILECOUNT]", "count=1", "[FILE0]", "sector=boot",
                "fullname=boot.img", "ver=1.0", "[VERSION]", "PACKNAME=FW_M50_V9.zip"]))
            with z.open("boot.img", "w", force_zip64=True) as image:
                for _ in range(args.image_mib):
                    image.write(os.urandom(1 << 20))
        hollowstave(tools.env, "package", "sign", zip_path, "--key", key + ".key")
        settings = "[STATION]\r\ndb=%s\r\nline_sync=1\r\nrequire_signed=1\r\n" \
                   "[TRUSTED_KEYS]\r\npublisher=%s\r\n" % (pg.uri(), pub)

        baseline = Workspace()
        spaces.append(baseline)
        baseline.para("Baseline")
        baseline.write("station.ini", settings.replace("line_sync=1", "line_sync=0"))
        os.makedirs(os.path.join(baseline.base, "unzip"), exist_ok=True)
        start = time.monotonic()
        add_rss = hollowstave(baseline.env, "package", "add", baseline.base, zip_path)
        add_s = time.monotonic() - start

        stations = []
        for i in range(args.stations):
            ws = Workspace()
            spaces.append(ws)
            ws.para("Line %d" % i)
            ws.write("station.ini", settings)
            os.makedirs(os.path.join(ws.base, "unzip"), exist_ok=True)
            stations.append((ws, StationProcess(ws)))

        def installed(ws):
            path = os.path.join(ws.base, "unzip", "1", "newconfig.ini")
            return os.path.exists(path) and re.search("V9", open(path).read())

        start = time.monotonic()
        publish_rss = hollowstave(tools.env, "line", "publish", zip_path, "--db", pg.uri(),
                                  "--slot", "1", "--key", key + ".pub")
        publish_s = time.monotonic() - start
        # Each station's download ends when its staging file takes its name
        # (it is removed once installed): polled, so a figure is late by the poll at most.
        downloaded = {}
        done = {}

        def progress():
            now = time.monotonic() - start
            for i, (ws, _) in enumerate(stations):
                staging = os.path.join(ws.base, "line-staging")
                if i not in downloaded and os.path.isdir(staging) and any(
                        n.endswith(".zip") for n in os.listdir(staging)):
                    downloaded[i] = now
                if i not in done and installed(ws):
                    done[i] = now
                    downloaded.setdefault(i, now)
            return len(done) == len(stations)
        wait_for(progress, 3600, "every station")
        rollout_s = time.monotonic() - start
        # Before the stations stop: the peak of each station process while it
        # downloaded, checked and unpacked the package.
        station_rss = [peak_rss_mib(station.process.pid) for _, station in stations]
        station_cpu = [cpu_seconds(station.process.pid) for _, station in stations]
        for _, station in stations:
            station.stop()
        print("package: %d MiB image; %d stations; load average %.1f" % (
            args.image_mib, args.stations, os.getloadavg()[0]))
        print("baseline package add at one station: %.2f s (peak RSS %.1f MiB)" % (add_s, add_rss))
        print("line publish (check + store): %.2f s (peak RSS %.1f MiB)" % (
            publish_s, publish_rss))
        print("each station, from the publish's start: downloaded at %s s, running it at %s s" % (
            ", ".join("%.1f" % downloaded[i] for i in range(len(stations))),
            ", ".join("%.1f" % done[i] for i in range(len(stations)))))
        print("stations' peak RSS (download, check, install): %s MiB; CPU %s s" % (
            ", ".join("%.1f" % r for r in station_rss),
            ", ".join("%.2f" % c for c in station_cpu)))
        print("publish to every station running it: %.2f s (%.2f x the baseline)" % (
            rollout_s, rollout_s / add_s))
    finally:
        for ws in spaces:
            ws.close()
        pg.close()


if __name__ == "__main__":
    main()
