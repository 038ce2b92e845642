#!/usr/bin/env python3
"""Many ports at once: N simulated terminals and N workers against one
station directory and one station, a mix of good runs, terminals that fail
an image and terminals no package fits. Checks that every worker ended the
way its terminal dictated, that the station got every worker's messages in
order and complete, that the run log holds exactly one whole line per
flashed package, that boot.txt holds one whole text and that no worker
outgrew its memory bound. Prints the throughput and each worker's CPU time.

  HS_BIN_DIR=build/bin python3 tests/e2e/soak.py --workers 16 --image-mib 16

Exit code 0 when every check held, 1 otherwise.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Workspace, check_sanitizers, without_transfer  # noqa: E402

CAPTION = "Soak Station"
GROUP = "M50*V2"
PACK_VERSION = "V1.0"
# Paths a terminal dictates.
DONE, FAILED, NO_MATCH = "done", "failed", "no match"
FAULT_TEXT = "soak refused"


def image(size, seed):
    """Deterministic bytes that do not compress to nothing."""
    block = bytes((i * (seed * 2 + 1) + seed) % 251 for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


def terminal_plan(index):
    """What terminal `index` does: its path, its boot version and faults."""
    kind = index % 4
    if kind == 2:
        fault = (["fail flash:boot value=" + FAULT_TEXT] if index % 8 == 2
                 else ["drop flash:userdata"])
        return FAILED, "M50*V1.0", fault
    if kind == 3:
        return NO_MATCH, "M7%d*V1" % (index % 10), []
    return DONE, "M50*V1.0", []


def expected_messages(path, port, fault, pieces, plain=False):
    """The station's view of one worker, percentages left out."""
    def bar(text):
        return "74:Hollowstave|%d|%s" % (port, text)
    boot = ["1138:0", "1138:1002", "1138:1008", "1138:1000"]
    piece = ["1138:0", "1138:1007", "1138:1000", "1138:0", "1138:1007"]
    if path == NO_MATCH:
        return ["1138:0", "1135:39", "1154:39"]
    if path == FAILED and fault.startswith("fail"):
        return ["1138:0"] + boot + ["1138:0", bar("remote: " + FAULT_TEXT)]
    out = ["1138:0"] + boot + ["1138:0", "1138:1002", "1138:0", "1138:1002"]
    if plain:  # the userdata image fits the terminal's download buffer
        piece = ["1138:1008"] + piece
        pieces = 1
    if path == FAILED:  # the first userdata flash command lost the terminal
        return out + piece + ["1138:0", re.compile(re.escape(bar("status read failed (")) + ".+\\)")]
    return out + piece * pieces + ["1138:0", "1138:1002", "1138:1003"]


def matches(expected, actual):
    if len(expected) != len(actual):
        return False
    for e, a in zip(expected, actual):
        if isinstance(e, re.Pattern):
            if not e.fullmatch(a):
                return False
        elif e != a:
            return False
    return True


class Soak:
    def __init__(self, workers, image_bytes, limit, memory_limit_mib, timeout):
        self.n = workers
        self.image_bytes = image_bytes
        self.limit = limit
        self.memory_limit = memory_limit_mib
        self.timeout = timeout
        self.problems = []

    def problem(self, text):
        self.problems.append(text)

    def run(self):
        ws = Workspace()
        try:
            return self._run(ws)
        finally:
            ws.close()
            for cmd in ws.sanitizer_failures:
                self.problem("sanitizer report from %s" % cmd)

    def _run(self, ws):
        ws.para(CAPTION)
        station = ws.start_station(CAPTION)
        boot = image(max(self.image_bytes // 8, 1), 1)
        user = image(self.image_bytes, 2)
        ws.package(1, [("M40*V1", 0, ["boot.img"]), (GROUP, 0, ["boot.img", "user.img"])],
                   [("boot.img", "boot"), ("user.img", "userdata")],
                   packname="D:\\fw\\FW_M50_%s.zip" % PACK_VERSION,
                   images={"boot.img": boot, "user.img": user})

        terminals = []
        for i in range(self.n):
            path, version, faults = terminal_plan(i)
            serial = "SOAK%04d" % i
            device = ws.start_device(serial=serial, faults=faults,
                                     variables={"version": version, "product": "M50",
                                                "secure": "yes"},
                                     extra=["--max-download", str(self.limit)])
            terminals.append((i, path, version, faults, device))

        commands = [[os.path.join(ws.base, "Hollowstave_2"), "@%s,0,1,%d" % (device.path, i)]
                    for i, _, _, _, device in terminals]
        launched = launch_workers(commands, ws.env, ws.root, self.timeout)
        if launched["timed_out"]:
            self.problem("workers still running after %ds" % self.timeout)
        wall = launched["wall_s"]
        usage = {w["index"]: w for w in launched["workers"]}
        try:
            station.wait_disconnected(self.n, timeout=30)
        except TimeoutError:
            self.problem("the station saw %d of %d workers go"
                         % (len(station.events("disconnected")), self.n))

        self.check_workers(ws, station, terminals, usage)
        self.check_files(ws, terminals)
        return self.figures(terminals, usage, wall)

    def check_workers(self, ws, station, terminals, usage):
        lines = station.lines()
        conn_of_pid = {l["pid"]: l["conn"] for l in lines if l.get("event") == "connected"}
        by_conn = {}
        for l in lines:
            if "msg" in l:
                text = ("74:" + l["text"]) if l["msg"] == 74 else "%d:%d" % (l["msg"], l["lparam"])
                by_conn.setdefault(l["conn"], []).append((l["wparam"], text))
        for i, worker in sorted(usage.items()):
            _, path, version, faults, device = terminals[i]
            pid, returncode = worker["pid"], worker["returncode"]
            with open(worker["stderr"], "rb") as f:
                stderr = f.read()
            try:
                check_sanitizers(returncode, stderr)
            except AssertionError as e:
                self.problem("worker %d: %s" % (i, e))
            if returncode != 0:
                self.problem("worker %d ended with %s: %s" % (i, returncode,
                                                             stderr.decode(errors="replace")[-300:]))
            commands = device.commands()
            pieces = commands.count("flash:userdata")
            received = by_conn.get(conn_of_pid.get(pid), [])
            if path != NO_MATCH:
                # A message of a 74 carries the process id, all others the port.
                wrong = [w for w, t in received if not t.startswith("74:") and w != i]
                if wrong:
                    self.problem("worker %d: messages with port %s" % (i, wrong[:3]))
            view = without_transfer([t for _, t in received])
            want = expected_messages(path, i, (faults or [""])[0], pieces,
                                     plain=self.image_bytes <= self.limit)
            if not matches(want, view):
                self.problem("worker %d (%s): station got %s, expected %s" % (i, path, view, want))
            restarted = commands[-1:] == ["reboot"]
            if restarted != (path != FAILED):
                self.problem("worker %d (%s): terminal commands end %s" % (i, path, commands[-3:]))
            if path == DONE and not self.same_image(device.partition("userdata")):
                self.problem("worker %d: userdata partition differs from the image" % i)
            if self.memory_limit:
                peak_mib = worker["maxrss_kib"] / 1024
                if peak_mib > self.memory_limit:
                    self.problem("worker %d peaked at %.1f MiB (bound %d MiB)"
                                 % (i, peak_mib, self.memory_limit))

    def same_image(self, partition):
        """Sparse pieces rebuild the image padded with zeros to whole blocks."""
        want = image(self.image_bytes, 2)
        return (partition is not None and partition[:len(want)] == want
                and not partition[len(want):].strip(b"\0")
                and len(partition) - len(want) < 4096)

    def check_files(self, ws, terminals):
        text = ws.run_log_text()
        want = sorted("product:M50|serialno:SOAK%04d|secure:yes%s->%s:%s"
                      % (i, version, GROUP, PACK_VERSION)
                      for i, path, version, _, _ in terminals if path == DONE)
        if text and not text.endswith("\r\n"):
            self.problem("run log ends in the middle of a line")
        stamp = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)")
        got = []
        for line in text.split("\r\n")[:-1] if text else []:
            m = stamp.fullmatch(line)
            if not m:
                self.problem("run log line not whole: %r" % line[:120])
                continue
            got.append(m.group(1))
        if sorted(got) != want:
            self.problem("run log lines %s, expected %s" % (sorted(got), want))

        texts = {"PosInfo:%s\nCfgInfo:\nM40*V1\n%s\n\r\n" % (version, GROUP)
                 for _, path, version, _, _ in terminals if path == NO_MATCH}
        if texts:
            boot = ws.read("boot.txt") if os.path.exists(os.path.join(ws.base, "boot.txt")) else None
            if boot not in texts:
                self.problem("boot.txt is %r, expected one of %s" % (boot, sorted(texts)))

    def figures(self, terminals, usage, wall):
        flashed = 0
        for i, path, _, _, _ in terminals:
            if path == DONE:
                flashed += self.image_bytes + max(self.image_bytes // 8, 1)
        cpu = [w["cpu_s"] for w in usage.values()]
        rss = [w["maxrss_kib"] / 1024 for w in usage.values()]
        return {
            "workers": self.n,
            "wall_s": round(wall, 3),
            "bytes_flashed": flashed,
            "throughput_mib_s": round(flashed / wall / 2**20, 2) if wall else 0,
            "worker_cpu_s": {"min": round(min(cpu), 3), "median": round(sorted(cpu)[len(cpu) // 2], 3),
                             "max": round(max(cpu), 3)} if cpu else {},
            "worker_peak_rss_mib": round(max(rss), 1) if rss else 0,
        }


def launch_workers(commands, env, folder, timeout):
    """Runs the workers from a small helper process and returns what it
    measured. A child's peak resident size starts at its parent's peak (it
    is carried over at exec), so the workers are started by a process that
    never held the images."""
    spec = json.dumps({"commands": commands, "folder": folder, "timeout": timeout})
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--launch"], input=spec,
                          env=env, capture_output=True, text=True, timeout=timeout + 30)
    if done.returncode != 0:
        raise RuntimeError("worker launcher failed: " + done.stderr)
    return json.loads(done.stdout)


def launch_main():
    """The helper: starts every command at once, reaps each by its id and
    reports its exit, peak resident size and CPU time."""
    spec = json.load(sys.stdin)
    procs = {}
    start = time.monotonic()
    for i, argv in enumerate(spec["commands"]):
        err = os.path.join(spec["folder"], "worker-%d.err" % i)
        with open(err, "wb") as e:
            p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=e)
        # Kept alive: a Popen that is dropped while running gets reaped by
        # the subprocess module, and its resource use with it.
        procs[p.pid] = (i, err, p)
    workers, timed_out = [], False
    deadline = start + spec["timeout"]
    while len(workers) < len(procs):
        if time.monotonic() > deadline:
            timed_out = True
            for pid in procs:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = float("inf")
        for pid, (i, err, p) in procs.items():
            if p.returncode is not None:
                continue
            reaped, status, ru = os.wait4(pid, os.WNOHANG)
            if reaped == pid:
                p.returncode = os.waitstatus_to_exitcode(status)
                workers.append({"index": i, "pid": pid, "stderr": err,
                                "returncode": os.waitstatus_to_exitcode(status),
                                "maxrss_kib": ru.ru_maxrss, "cpu_s": ru.ru_utime + ru.ru_stime})
        time.sleep(0.005)
    json.dump({"workers": workers, "wall_s": time.monotonic() - start,
               "timed_out": timed_out}, sys.stdout)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--image-mib", type=float, default=1.5,
                    help="size of the userdata image (the boot image is 1/8 of it)")
    ap.add_argument("--limit", type=lambda t: int(t, 0), default=0x100000,
                    help="the terminals' download limit; larger images go sparse")
    ap.add_argument("--memory-limit-mib", type=int, default=64,
                    help="a worker's peak RSS bound; 0 checks nothing (sanitizer builds)")
    ap.add_argument("--timeout", type=int, default=120, help="bound for the whole run, seconds")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    if args.workers < 4:
        ap.error("--workers must be at least 4 to mix every path")

    soak = Soak(args.workers, int(args.image_mib * 2**20), args.limit, args.memory_limit_mib,
                args.timeout)
    figures = soak.run()
    print(json.dumps(figures, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f)
    for p in soak.problems:
        print("soak: " + p, file=sys.stderr)
    print("soak: %s" % ("ok" if not soak.problems else "%d problems" % len(soak.problems)),
          file=sys.stderr)
    return 1 if soak.problems else 0


if __name__ == "__main__":
    sys.exit(launch_main() if sys.argv[1:] == ["--launch"] else main())
