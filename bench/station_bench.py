#!/usr/bin/env python3
"""Station figures with the real binaries and simulated terminals:

1. arrival to worker start: from starting a simulated terminal (hs-devsim,
   whose socket appears once it listens) to the station's "started" event
   for it (the worker process exists); the baseline in the same run is the
   same span for a busy-polling Python launcher in this script. Both include
   the simulator's own start-up, so the difference is the station's part;
2. the station's CPU while 16 and 64 ports flash at once: its time on a
   core (/proc/PID/schedstat, in nanoseconds, rather than the 10 ms ticks
   of its user and system times) over the busy period (first start to last
   end) per 16 busy ports, as a share of one core; and per GiB the workers
   sent. The share scales with how fast the workers flash over loopback,
   which depends on the machine (its page cache, its kernel); the CPU per
   GiB does not.

The machine's figures (cores, model, load, kernel) are printed before and
after. Usage: bench/station_bench.py [build dir, default build] [--runs N]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ARGS = [a for a in sys.argv[1:] if not a.startswith("--runs")]
RUNS = int(next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--runs=")), "1"))
BUILD = ARGS[0] if ARGS else "build"
BIN = os.path.abspath(os.path.join(BUILD, "bin"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import crlf  # noqa: E402


def station_dir(root, image_size):
    base = os.path.join(root, "station")
    os.makedirs(os.path.join(base, "log"))
    os.makedirs(os.path.join(base, "unzip", "1"))
    with open(os.path.join(base, "para.ini"), "w", newline="") as f:
        f.write(crlf("[PARA]", "caption=station bench %d" % os.getpid(), "QVRTLOG=0"))
    with open(os.path.join(base, "unzip", "1", "newconfig.ini"), "w", newline="") as f:
        f.write(crlf("[GROUPCOUNT]", "count=1", "[GROUP0]", "ver=M50*V1", "count=1", "boot=0",
                     "FILE0=boot.img", "[FILECOUNT]", "count=1", "[FILE0]", "sector=boot",
                     "fullname=boot.img", "ver=1.0", "isupdate=0", "[VERSION]",
                     "PACKNAME=FW_V1.zip"))
    with open(os.path.join(base, "unzip", "1", "boot.img"), "wb") as f:
        f.truncate(image_size)  # zeros: the transfer costs the same
    os.symlink(os.path.join(BIN, "Hollowstave_2"), os.path.join(base, "Hollowstave_2"))
    return base


class Station:
    def __init__(self, root, base, ports, json_events=True):
        self.env = dict(os.environ, HOLLOWSTAVE_DEVICE_DIR=os.path.join(root, "devices"),
                        HOLLOWSTAVE_STATION_DIR=os.path.join(root, "stations"))
        self.p = subprocess.Popen([os.path.join(BIN, "hollowstave"), "run", base, "--ports",
                                   str(ports)] + (["--json"] if json_events else []), env=self.env,
                                  stdout=subprocess.PIPE, text=True)
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.wait(lambda: any(e["event"] == "ready" for e in self.events))

    def read(self):
        for line in self.p.stdout:
            if line.startswith("{"):
                e = json.loads(line)
            else:  # a plain line: "HH:MM:SS <event> key=value ..."
                words = line.split()
                e = {"event": words[1]}
                e.update(w.split("=", 1) for w in words[2:] if "=" in w)
            with self.cond:
                self.events.append(e)
                self.cond.notify_all()

    def wait(self, predicate, timeout=600):
        with self.cond:
            if not self.cond.wait_for(predicate, timeout):
                raise TimeoutError("station bench timed out")

    def count(self, name):
        return sum(e["event"] == name for e in self.events)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_exact(self):
        """Seconds on a core, all threads, to the nanosecond."""
        total = 0
        for tid in os.listdir("/proc/%d/task" % self.p.pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (self.p.pid, tid)) as f:
                    total += int(f.read().split()[0])
            except OSError:  # a thread that ended meanwhile
                pass
        return total / 1e9

    def stop(self):
        self.p.terminate()
        self.p.wait(60)


def devsim(station, serial, extra=()):
    before = time.time()
    p = subprocess.Popen([os.path.join(BIN, "hs-devsim"), "--serial", serial, "--discard",
                          "--var", "version=M50*V1"] + list(extra), env=station.env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    while not p.stdout.readline().startswith("ready"):
        pass
    return p, before


def arrival_latency(samples=40):
    root = tempfile.mkdtemp(prefix="hs_station_bench_")
    try:
        station = Station(root, station_dir(root, 4096), samples)
        latencies = []
        sims = []
        for i in range(samples):
            p, ready = devsim(station, "LAT%03d" % i)
            sims.append(p)
            station.wait(lambda: station.count("started") > i)
            started = [e for e in station.events if e["event"] == "started"][i]["time"]
            latencies.append((started - ready) * 1000)
            station.wait(lambda: station.count("ended") > i)
        station.stop()
        for p in sims:
            p.terminate()
            p.wait()
        return latencies
    finally:
        shutil.rmtree(root, ignore_errors=True)


def launcher_baseline(samples=40):
    """The same wait for the simplest launcher this script can be: a thread
    busy-polling the device directory that starts the worker with
    subprocess.Popen the moment the socket is there."""
    root = tempfile.mkdtemp(prefix="hs_station_bench_")
    base = station_dir(root, 4096)
    env = dict(os.environ, HOLLOWSTAVE_DEVICE_DIR=os.path.join(root, "devices"))
    out = []
    try:
        for i in range(samples):
            serial = "B%03d" % i
            socket = os.path.join(root, "devices", "18d1_4ee0_" + serial)
            spawned = {}

            def watch():
                while not os.path.exists(socket):
                    pass
                path = "\\\\?\\usb#vid_18d1&pid_4ee0#%s#{a5dcbf10-6530-11d2-901f-00c04fb951ed}" % serial
                w = subprocess.Popen([os.path.join(base, "Hollowstave_2"), "@%s,0,1,1" % path],
                                     cwd=base, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                spawned["time"] = time.time()
                w.wait()
            t = threading.Thread(target=watch)
            t.start()
            before = time.time()
            p = subprocess.Popen([os.path.join(BIN, "hs-devsim"), "--serial", serial,
                                  "--discard", "--var", "version=M50*V1"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            while not p.stdout.readline().startswith("ready"):
                pass
            t.join()
            out.append((spawned["time"] - before) * 1000)
            p.terminate()
            p.wait()
        return out
    finally:
        shutil.rmtree(root, ignore_errors=True)


def cpu_per_16_ports(ports, image_size, json_events):
    root = tempfile.mkdtemp(prefix="hs_station_bench_")
    try:
        station = Station(root, station_dir(root, image_size), ports, json_events)
        before = station.cpu_exact()
        start = time.monotonic()
        sims = [devsim(station, "CPU%03d" % i)[0] for i in range(ports)]
        station.wait(lambda: station.count("ended") >= ports)
        wall = time.monotonic() - start
        cpu = station.cpu_exact() - before
        results = [e["result"] for e in station.events if e["event"] == "ended"]
        station.stop()
        for p in sims:
            p.terminate()
            p.wait()
        return cpu, wall, results.count("done")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f
                      if line.startswith("model name")), model)
    return "%d cores, %s, load average %.1f, kernel %s" % (
        os.cpu_count(), model, os.getloadavg()[0], os.uname().release)


def main():
    print("machine: " + machine())
    lat = arrival_latency()
    print("simulator start to worker start, station: median %.2f ms, p90 %.2f ms, max %.2f ms "
          "(%d terminals)" % (statistics.median(lat), sorted(lat)[int(len(lat) * 0.9)], max(lat),
                              len(lat)))
    base = launcher_baseline()
    print("baseline, a busy-polling Python launcher in this script: median %.2f ms, "
          "p90 %.2f ms" % (statistics.median(base), sorted(base)[int(len(base) * 0.9)]))
    for _ in range(RUNS):
        for (ports, size), json_events in [(p, j) for p in ((16, 384 << 20), (64, 96 << 20))
                                           for j in (False, True)]:
            cpu, wall, done = cpu_per_16_ports(ports, size, json_events)
            share = cpu / wall * 100
            gib = ports * size / (1 << 30)
            print("%s, %d ports flashing %d MiB each: %.1f s busy (%.2f GiB/s in all), station "
                  "CPU %.3f s = %.2f%% of a core, %.2f%% per 16 busy ports, %.1f ms per GiB "
                  "(%d done)" % (
                      "--json" if json_events else "plain", ports, size >> 20, wall, gib / wall,
                      cpu, share, share * 16 / ports, 1000 * cpu / gib, done))
    print("machine after: " + machine())


if __name__ == "__main__":
    main()
