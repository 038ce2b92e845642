#!/usr/bin/env python3
"""`hollowstave package add` of a package at the entry limit (65,536 zip
entries: the description, one image and 65,534 small files in 256 folders),
for two builds of the station in the same run, one after the other:

- the wall time of the whole add;
- how long the package lock was held exclusively, that is how long every
  worker start was deferred: a prober takes the lock shared (as a worker's
  start does) every 5 ms and sums the spans in which it was refused.

Each add goes into a fresh station directory on the same file system,
replacing a package already in slot 1, so that the swap and the removal of
the old package are measured too.

Usage: bench/package_add_bench.py --before OLD/hollowstave --after NEW/hollowstave
       [--entries N] [--file-bytes B] [--work DIR]"""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

DESCRIPTION = "".join(line + "\r\n" for line in [
    "[GROUPCOUNT]", "count=1", "[GROUP0]", "ver=M50*V2.1", "count=1", "boot=0",
    "FILE0=boot.img", "[FILECOUNT]", "count=1", "[FILE0]", "sector=boot",
    "fullname=boot.img", "ver=1.0", "[VERSION]", "PACKNAME=FW_M50_V2.1.zip"])


def make_zip(path, entries, file_bytes):
    filler = os.urandom(file_bytes)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("newconfig.ini", DESCRIPTION)
        z.writestr("boot.img", os.urandom(1 << 20))
        for i in range(entries - 2):
            z.writestr("data/%02x/%05d.bin" % (i % 256, i), filler)


class LockProber:
    """Sums the time a shared lock on packages.lock is refused."""

    def __init__(self, lock_path):
        self.lock_path = lock_path
        self.refused = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        with open(self.lock_path, "a") as f:
            while not self.stop.is_set():
                start = time.monotonic()
                try:
                    fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
                    fcntl.flock(f, fcntl.LOCK_UN)
                    refused = False
                except BlockingIOError:
                    refused = True
                self.stop.wait(0.005)
                if refused:
                    self.refused += time.monotonic() - start

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.refused


def add_once(binary, work, zip_path, small_zip, name):
    station = os.path.join(work, name)
    run = lambda *a: subprocess.run([binary] + list(a), capture_output=True, text=True)
    r = run("init", station, "--caption", "bench")
    if r.returncode != 0:
        sys.exit("%s: init failed: %s" % (binary, r.stderr))
    r = run("package", "add", station, small_zip, "--slot", "1")
    if r.returncode != 0:
        sys.exit("%s: first add failed: %s" % (binary, r.stderr))
    subprocess.run(["sync"], check=True)
    prober = LockProber(os.path.join(station, "packages.lock"))
    start = time.monotonic()
    r = run("package", "add", station, zip_path, "--slot", "1")
    wall = time.monotonic() - start
    held = prober.finish()
    if r.returncode != 0:
        sys.exit("%s: add failed: %s" % (binary, r.stderr))
    count = sum(len(files) for _, _, files in os.walk(os.path.join(station, "unzip", "1")))
    shutil.rmtree(station)
    return wall, held, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--entries", type=int, default=65536)
    parser.add_argument("--file-bytes", type=int, default=512)
    parser.add_argument("--work", default=None, help="folder on the file system to measure")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="hs_package_bench_", dir=args.work)
    try:
        zip_path = os.path.join(work, "big.zip")
        small_zip = os.path.join(work, "small.zip")
        make_zip(zip_path, args.entries, args.file_bytes)
        make_zip(small_zip, 2, 0)
        print("zip: %d entries, %.1f MiB" % (args.entries, os.path.getsize(zip_path) / 2**20))
        with open("/proc/loadavg") as f:
            print("load average at start: " + f.read().split()[0])
        for label, binary in (("before", args.before), ("after", args.after)):
            wall, held, count = add_once(os.path.abspath(binary), work, zip_path, small_zip,
                                         label)
            print("%-6s %s: %.1f s in all, lock held exclusively %.2f s, %d files in the slot"
                  % (label, binary, wall, held, count))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
