#!/usr/bin/env python3
"""The whole worker against a terminal that behaves like one on USB 2.0:
hs-devsim with a link model (40 MB/s, 125 us per transfer, 30 MB/s flash
writes) and a raw image, half of it zeros (1 MiB of data, 1 MiB of zeros,
in turn), sent as sparse pieces under the terminal's download limit. The
baseline is the physical bound of the same run: the bytes the worker put on
the link at the link rate plus the bytes the terminal wrote at the write
rate. Prints the run's wall time (the worker's 200 ms pause after "all
done" left out), the bound, and the overhead as a share of the bound.

  HS_BIN_DIR=build/bin python3 bench/link_bench.py [--image-mib 256 --limit 0x4000000]

With --against WORKER (an earlier build's Hollowstave_2), every run is
made with both workers in turn, so that the two are compared under the same
load: the difference of the medians is what the later build costs.

The defaults scale the 1 GiB image and 256 MiB limit down by four, which
keeps a run at about 13 s; --image-mib 1024 --limit 0x10000000 takes about
50 s. Needs the Hollowstave_2, hs-devsim and hs-station targets.
"""
import argparse
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Workspace  # noqa: E402

CAPTION = "Link Bench"
ALL_DONE_PAUSE = 0.2
MIB = 1 << 20


def rate(text):
    units = {"k": 1e3, "M": 1e6, "G": 1e9}
    return float(text[:-1]) * units[text[-1]] if text[-1] in units else float(text)


def half_zeros(mib):
    data = bytearray()
    block = bytes((i * 7 + 13) % 251 for i in range(MIB))
    for m in range(mib):
        if m % 2:
            data += bytes(MIB)
        else:
            # Differs from MiB to MiB and from block to block.
            data += bytes(b ^ (m & 0xff) for b in block[:64]) + block[64:]
    return bytes(data)


def one_run(args, image, worker=None):
    ws = Workspace()
    try:
        if worker:
            link = os.path.join(ws.base, "Hollowstave_2")
            os.unlink(link)
            os.symlink(os.path.realpath(worker), link)
        ws.para(CAPTION)
        station = ws.start_station(CAPTION)
        ws.package(1, [("M50*V2", 0, ["system.img"])], [("system.img", "system")],
                   images={"system.img": image})
        device = ws.start_device(
            variables={"version": "M50*V1.0"},
            extra=["--max-download", args.limit, "--link-rate", args.rate,
                   "--link-latency", str(args.latency), "--flash-rate", args.flash_rate])
        start = time.monotonic()
        result = ws.run_worker("%s,0,1,1" % device.path, timeout=600)
        wall = time.monotonic() - start - ALL_DONE_PAUSE
        if os.environ.get("LINK_BENCH_LOG"):
            open(os.environ["LINK_BENCH_LOG"], "wb").write(result.stderr)
        station.wait_disconnected()
        if result.returncode != 0 or not any(m == "1138:1003" for m in station.messages()):
            raise RuntimeError("the worker did not finish: " + result.stderr.decode()[-2000:])
        device.stop()
        stats = device.process.stderr.read()
        data = int(re.search(r"commands, (\d+) bytes", stats).group(1))
        wire = data
        written = 0
        with open(device.transcript_path) as f:
            for line in f:
                command, events = line.rstrip("\n").split("\t", 1)
                wire += len(command)
                m = re.search(r"wrote (?:plain (\d+)|sparse \d+ chunks (\d+) bytes)", events)
                if m:
                    written += int(m.group(1) or m.group(2))
        if device.partition("system") != image:
            raise RuntimeError("the partition differs from the image")
        bound = wire / rate(args.rate) + written / rate(args.flash_rate)
        return wall, bound, wire, written
    finally:
        ws.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image-mib", type=int, default=256)
    parser.add_argument("--limit", default="0x4000000")
    parser.add_argument("--rate", default="40M")
    parser.add_argument("--latency", type=float, default=125)
    parser.add_argument("--flash-rate", default="30M")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--against", help="an earlier worker program to compare with")
    args = parser.parse_args()
    image = half_zeros(args.image_mib)
    workers = [("this", None)] + ([("against", args.against)] if args.against else [])
    print("%-8s %-6s %10s %10s %12s %12s %10s" % ("worker", "run", "wall s", "bound s",
                                                  "wire MiB", "written MiB", "overhead"))
    shares = {name: [] for name, _ in workers}
    walls = {name: [] for name, _ in workers}
    for i in range(args.runs):
        for name, worker in workers:
            wall, bound, wire, written = one_run(args, image, worker)
            shares[name].append((wall - bound) / bound)
            walls[name].append(wall)
            print("%-8s %-6d %10.3f %10.3f %12.1f %12.1f %9.2f%%" % (
                name, i + 1, wall, bound, wire / MIB, written / MIB, 100 * shares[name][-1]))
    for name, _ in workers:
        print("%s: median overhead %.2f%% of the bound, median wall %.3f s" % (
            name, 100 * statistics.median(shares[name]), statistics.median(walls[name])))
    if args.against:
        this, other = statistics.median(walls["this"]), statistics.median(walls["against"])
        print("this worker's median wall differs by %+.2f%% from the other's" % (
            100 * (this - other) / other))


if __name__ == "__main__":
    main()
