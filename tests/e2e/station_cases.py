"""The station end to end: the real `hollowstave run` over a station
directory, simulated terminals (hs-devsim) plugged and unplugged while it
runs, and the real worker it starts for each. Every wait is bounded; a
fault "in the middle" is a silent device, which holds the run at one
defined command until the test acts."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
import unittest
import urllib.parse

from harness import BIN, START_TIMEOUT, Device, Workspace, check_sanitizers, wait_for

CAPTION = "E2E Station program"
RUN_TIMEOUT = 60
BOOT = bytes(range(256)) * 40


class StationProcess:
    """`hollowstave run DIR --json`, its events collected as they come;
    prefix: what runs it (setpriv to another user, say)."""

    def __init__(self, ws, *extra, prefix=()):
        self.ws = ws
        self.process = subprocess.Popen(
            list(prefix) + [os.path.join(BIN, "hollowstave"), "run", ws.base, "--json"]
            + list(extra),
            env=ws.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ws.processes.append(self.process)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait(lambda e: e["event"] == "ready", what="the station to be ready")

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def matching(self, predicate):
        with self.lock:
            return [e for e in self.events if predicate(e)]

    def wait(self, predicate, count=1, timeout=RUN_TIMEOUT, what="a station event"):
        def ready():
            if self.process.poll() is not None and len(self.matching(predicate)) < count:
                self.reader.join(5)
                if len(self.matching(predicate)) < count:
                    raise AssertionError("station ended (%s) waiting for %s: %s" % (
                        self.process.returncode, what, self.process.stderr.read()))
            return len(self.matching(predicate)) >= count
        wait_for(ready, timeout, what)
        return self.matching(predicate)

    def ended(self, count=1, port=None):
        return self.wait(lambda e: e["event"] == "ended" and port in (None, e["port"]),
                         count, what="%d ended run(s)" % count)

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait(RUN_TIMEOUT)
        self.reader.join(5)
        check_sanitizers(self.process.returncode, self.process.stderr.read())
        return self.process.returncode


def records(ws, *extra):
    out = subprocess.run([os.path.join(BIN, "hollowstave"), "records", ws.base, "--format", "json"]
                         + list(extra), env=ws.env, capture_output=True, text=True, timeout=30)
    check_sanitizers(out.returncode, out.stderr)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return json.loads(out.stdout)


def reached(device, command):
    """Waits until the terminal has received `command` (its transcript says
    so); with a silence fault on it, the run is held there."""
    def seen():
        if not os.path.exists(device.transcript_path):
            return False
        with open(device.transcript_path) as f:
            return any(line.startswith(command + "\t") for line in f)
    wait_for(seen, RUN_TIMEOUT, "the worker to send " + command)


def serial_terminal(ws, serial, name, device_dir=None):
    """A simulated terminal whose serial is any bytes (handed to hs-devsim
    percent-escaped); its files in the workspace are named by `name`."""
    parts = os.path.join(ws.root, "partitions-" + name)
    transcript = os.path.join(ws.root, "transcript-" + name + ".txt")
    extra = ["--device-dir", device_dir] if device_dir else []
    p = subprocess.Popen(
        [os.path.join(BIN, "hs-devsim"), "--serial-bytes", urllib.parse.quote(serial, safe=""),
         "--partitions", parts, "--transcript", transcript,
         "--var", "version=M50*V1.0", "--var", "product=M50"] + extra,
        env=ws.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ws.processes.append(p)
    deadline = time.monotonic() + START_TIMEOUT
    while not p.stdout.readline().startswith(b"ready"):
        if p.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("hs-devsim did not start: %r" % p.stderr.read())
    return Device(p, name, parts, transcript)


def flashes(device, partition="boot"):
    """How often the terminal was told to flash `partition` so far."""
    if not os.path.exists(device.transcript_path):
        return 0
    with open(device.transcript_path, "rb") as f:
        return sum(1 for line in f.read().splitlines()
                   if line.split(b"\t", 1)[0] == b"flash:" + partition.encode())


def stored_runs(ws):
    """(serial bytes, port, result, failure text) of every record, as the
    records file holds them: device text byte for byte."""
    db = sqlite3.connect(os.path.join(ws.base, "records.sqlite"))
    db.text_factory = bytes
    try:
        return db.execute("SELECT serial, port, result, failure_text FROM runs ORDER BY id").fetchall()
    finally:
        db.close()


def one_package(ws, version="M50*V1.0"):
    ws.package(1, [(version, 0, ["boot.img"])], [("boot.img", "boot")],
               packname="D:\\fw\\FW_M50_V2.1.zip", images={"boot.img": BOOT})


class StationFixture(unittest.TestCase):
    """A workspace with para.ini, cleaned up after the test; no tests."""

    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(lambda: self.assertEqual([], self.ws.sanitizer_failures))
        self.addCleanup(self.ws.close)
        self.ws.para(CAPTION)

    def terminal(self, serial, version="M50*V1.0", faults=(), extra=()):
        return self.ws.start_device(serial, variables={"version": version, "product": "M50"},
                                    faults=faults, extra=extra)


class StationTest(StationFixture):
    def test_ports_at_once_success_image_failure_and_no_match(self):
        one_package(self.ws)
        station = StationProcess(self.ws)
        good = self.terminal("GOOD1")
        bad = self.terminal("BAD1", faults=["fail flash:boot value=partition locked"])
        alien = self.terminal("ALIEN1", version="X90*V1.0")
        station.ended(3)
        # A run that failed, or that stays attached, is not started again:
        # a restart would begin before the stop is taken.
        self.assertEqual(0, station.stop())

        by_serial = {r["serial"]: r for r in records(self.ws)}
        self.assertEqual({"GOOD1", "BAD1", "ALIEN1"}, set(by_serial))
        self.assertEqual(3, len(station.matching(lambda e: e["event"] == "started")))
        self.assertEqual(3, len({r["port"] for r in by_serial.values()}))
        g, b, a = by_serial["GOOD1"], by_serial["BAD1"], by_serial["ALIEN1"]
        self.assertEqual(("done", ""), (g["result"], g["failure_text"]))
        self.assertEqual([{"slot": 1, "group": "M50*V1.0", "version": "V2.1"}],
                         g["packages"])
        self.assertEqual("M50*V1.0", g["boot_version"])
        self.assertIn("product:M50", g["identity"])
        self.assertEqual(BOOT, good.partition("boot"))
        self.assertEqual(("failed", "remote: partition locked"), (b["result"], b["failure_text"]))
        self.assertEqual([], b["packages"])
        self.assertEqual("no_match", a["result"])
        for r in (g, b, a):
            self.assertEqual(0, r["exit_code"])
            with open(os.path.join(self.ws.base, r["log"])) as f:
                self.assertIn("@" + r["interface_path"] + ",0,1,%d" % r["port"], f.read())
        # The ports are remembered for the next start.
        with open(os.path.join(self.ws.base, "station.ini")) as f:
            settings = f.read()
        for r in (g, b, a):
            self.assertIn("sim-%s=%d" % (r["serial"], r["port"]), settings)
        self.assertIsNone(bad.partition("boot"))
        alien.stop()

    def test_bootloader_update_then_second_run_and_no_record_lost_when_killed(self):
        self.ws.package(0, [("M50*V2.10", 1, ["aboot.img", "boot.img"])],
                        [("aboot.img", "aboot"), ("boot.img", "boot")],
                        packname="D:\\fw\\BOOT_V2.10.zip",
                        images={"aboot.img": BOOT[:1000], "boot.img": BOOT})
        station = StationProcess(self.ws)
        device = self.terminal("BL1", version="M50*V2.09",
                               extra=["--bus", "--bootloader-version", "M50*V2.10"])
        station.ended(2)
        station.process.send_signal(signal.SIGKILL)
        station.process.wait(RUN_TIMEOUT)

        runs = records(self.ws)
        self.assertEqual(["bootloader_updated", "done"], [r["result"] for r in runs])
        self.assertEqual(runs[0]["port"], runs[1]["port"])
        self.assertEqual("M50*V2.10", runs[1]["boot_version"])
        package = {"slot": 0, "group": "M50*V2.10", "version": "V2.10"}
        self.assertEqual([[package], [package]], [r["packages"] for r in runs])
        self.assertEqual(BOOT[:1000], device.partition("aboot"))
        self.assertEqual(BOOT, device.partition("boot"))
        out = subprocess.run([os.path.join(BIN, "hollowstave"), "yield", self.ws.base],
                             env=self.ws.env, capture_output=True, text=True, timeout=30)
        self.assertIn("first-pass yield: 1 of 1 terminals (100.0%), 2 runs", out.stdout)

    def test_a_unit_that_leaves_after_its_run_and_comes_back_is_run_again(self):
        one_package(self.ws)
        station = StationProcess(self.ws)
        self.terminal("SWAP1", extra=["--bus", "--return-after", "0"])
        station.ended(2)
        self.assertEqual(0, station.stop())
        runs = [r for r in records(self.ws) if r["serial"] == "SWAP1"]
        self.assertGreaterEqual(len(runs), 2)
        self.assertEqual({"done"}, {r["result"] for r in runs})
        self.assertEqual(1, len({r["port"] for r in runs}))

    def test_a_run_that_flashed_nothing_is_failed(self):
        """The first package's only group is marked for a boot-loader step the
        worker does not take: it asks the terminal for its version, flashes
        nothing and restarts it."""
        self.ws.package(0, [("M50*V2.10", 2, ["aboot.img"])], [("aboot.img", "aboot")],
                        packname="D:\\fw\\BOOT_V2.10.zip", images={"aboot.img": BOOT})
        station = StationProcess(self.ws)
        device = self.terminal("NOTHING1", version="M50*V2.09")
        self.assertEqual("failed", station.ended(1)[0]["result"])
        self.assertEqual(0, station.stop())
        self.assertEqual([("NOTHING1", "failed", [],
                           "nothing was flashed: the worker flashed no package to the terminal")],
                         [(r["serial"], r["result"], r["packages"], r["failure_text"])
                          for r in records(self.ws)])
        self.assertIsNone(device.partition("aboot"))
        self.assertIn("reboot", device.commands())

    def test_terminal_pulled_mid_run_and_worker_crash(self):
        one_package(self.ws)
        station = StationProcess(self.ws)
        pulled = self.terminal("PULL1", faults=["silence flash:boot"])
        crash = self.terminal("CRASH1", faults=["silence flash:boot"])
        for device in (pulled, crash):
            reached(device, "flash:boot")
        started = {e["serial"]: e for e in station.matching(lambda e: e["event"] == "started")}
        os.kill(started["CRASH1"]["pid"], signal.SIGABRT)
        # Pulled: first gone from the bus, then its link to the worker drops.
        os.unlink(os.path.join(self.ws.env["HOLLOWSTAVE_DEVICE_DIR"], "18d1_4ee0_PULL1"))
        station.wait(lambda e: e["event"] == "left" and e["serial"] == "PULL1")
        pulled.stop()
        station.ended(2)
        self.assertEqual(0, station.stop())

        by_serial = {r["serial"]: r for r in records(self.ws)}
        p, c = by_serial["PULL1"], by_serial["CRASH1"]
        self.assertEqual(("failed", True), (p["result"], p["left_during_run"]))
        self.assertTrue(p["failure_text"])
        self.assertEqual(("crashed", signal.SIGABRT), (c["result"], c["signal"]))
        crash.stop()

    def test_stop_waits_for_running_workers_and_second_stop_ends_them(self):
        one_package(self.ws)
        # Ctrl-C, and systemd's stop (a restart on upgrade) alike.
        for stop, second_signal in ((signal.SIGINT, False), (signal.SIGTERM, False),
                                    (signal.SIGINT, True)):
            with self.subTest(stop=stop.name, second_signal=second_signal):
                station = StationProcess(self.ws)
                serial = "HOLD%s%d" % (stop.name, second_signal)
                device = self.terminal(serial, faults=["silence flash:boot"])
                reached(device, "flash:boot")
                port = station.matching(lambda e: e["event"] == "started")[0]["port"]
                station.process.send_signal(stop)
                stopping = station.wait(lambda e: e["event"] == "stopping")[0]
                # The stop says what the station waits for and how not to,
                # in the words of whoever stopped it.
                self.assertEqual([port], stopping["ports"])
                again = "Ctrl-C" if stop == signal.SIGINT else "stop signal"
                self.assertEqual("waiting for the run on port %d to end; a second %s "
                                 "ends it" % (port, again), stopping["text"])
                # The worker is held by its silent terminal: the station waits.
                self.assertIsNone(station.process.poll())
                # A terminal that arrives now is not taken.
                late = self.terminal("LATE%s%d" % (stop.name, second_signal))
                if second_signal:
                    station.process.send_signal(signal.SIGINT)
                else:
                    device.stop()
                self.assertEqual(0, station.process.wait(RUN_TIMEOUT))
                station.reader.join(5)
                run = [r for r in records(self.ws) if r["serial"] == serial]
                self.assertEqual(1, len(run))
                if second_signal:
                    self.assertEqual("ended by the station's second stop signal",
                                     run[0]["failure_text"])
                self.assertFalse([e for e in station.events if e.get("serial") == late.serial
                                  and e["event"] == "started"])
                device.stop()
                late.stop()

    def test_serials_of_any_bytes_are_each_flashed_once_and_keep_their_ports(self):
        # Device text that splits a worker's command line (","), a path
        # ("#"), an INI line ("=", ";") or a display line, and serials as
        # long as the device directory can name (a socket name is at most
        # NAME_MAX bytes: 245 after "18d1_4ee0_").
        serials = [b"VICTIM,0,1,9", b"VICTIM", b"TERM=X", b"A#B&mi_01", b"me@host",
                   b"with blank", b"ctl\x01\x1b[2J\r\nx", b"\xff\xfe\xc3(", b"50%25;[PORTS]",
                   b"back\\slash", b"L" * 245]
        one_package(self.ws)
        ports = {}
        for attempt in (1, 2):
            # Again after a restart: every terminal keeps its port.
            station = StationProcess(self.ws)
            devices = [serial_terminal(self.ws, s, "t%d-%d" % (i, attempt))
                       for i, s in enumerate(serials)]
            station.ended(len(serials))
            self.assertEqual(0, station.stop())
            for d in devices:
                d.stop()
            runs = stored_runs(self.ws)[-len(serials):]
            self.assertEqual(sorted(serials), sorted(r[0] for r in runs))
            self.assertEqual([(b"done", b"")] * len(serials), [(r[2], r[3]) for r in runs])
            for serial, port, _, _ in runs:
                self.assertEqual(ports.setdefault(serial, port), port, serial)
            self.assertEqual(len(serials), len(set(ports.values())))
            # Exactly once each: the comma did not send VICTIM,0,1,9's
            # worker to VICTIM.
            self.assertEqual([1] * len(serials), [flashes(d) for d in devices])
            for d in devices:
                self.assertEqual(BOOT, d.partition("boot"))
        # Three commas: the path holds none of its own.
        for e in station.matching(lambda e: e["event"] == "started"):
            self.assertEqual(3, e["argument"].count(","), e["argument"])
        doctor = subprocess.run([os.path.join(BIN, "hollowstave"), "doctor", self.ws.base],
                                env=self.ws.env, capture_output=True, text=True, timeout=60)
        self.assertIn("station.ini is in place", doctor.stdout)

    def test_more_distinct_terminals_than_ports_take_the_ports_of_those_gone(self):
        # Five serials through two ports: a port whose terminal is attached
        # is never given away; one whose terminal left is.
        one_package(self.ws)
        hollowstave = os.path.join(BIN, "hollowstave")
        self.ws.write("station.ini", "[STATION]\r\nports=2\r\n")
        station = StationProcess(self.ws)
        a = self.terminal("REUSE-A")
        station.ended(1)
        b = self.terminal("REUSE-B")
        station.ended(2)
        refused = self.terminal("REUSE-C")
        reason = station.wait(lambda e: e["event"] == "refused")[0]["reason"]
        self.assertIn("hollowstave ports %s forget ID" % self.ws.base.rstrip("/"), reason)
        refused.stop()
        port_of = {e["serial"]: e["port"] for e in station.matching(lambda e: e["event"] == "ended")}
        a.stop()
        station.wait(lambda e: e["event"] == "left" and e["serial"] == "REUSE-A")
        d = self.terminal("REUSE-D")
        station.ended(3)
        b.stop()
        station.wait(lambda e: e["event"] == "left" and e["serial"] == "REUSE-B")
        e = self.terminal("REUSE-E")
        station.ended(4)
        self.assertEqual(0, station.stop())
        for device in (d, e):
            device.stop()
        runs = {r["serial"]: (r["port"], r["result"]) for r in records(self.ws)}
        self.assertEqual({"REUSE-A": (port_of["REUSE-A"], "done"),
                          "REUSE-B": (port_of["REUSE-B"], "done"),
                          "REUSE-D": (port_of["REUSE-A"], "done"),
                          "REUSE-E": (port_of["REUSE-B"], "done")}, runs)
        # The map a person reads: the two last terminals, assigned.
        listed = subprocess.run([hollowstave, "ports", self.ws.base], env=self.ws.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(0, listed.returncode, listed.stderr)
        lines = listed.stdout.splitlines()
        self.assertEqual("2 ports, 2 in the map", lines[0])
        self.assertEqual(["sim-REUSE-D  assigned", "sim-REUSE-E  assigned"],
                         sorted(line[6:].split(",")[0] for line in lines[1:]))
        forget = [hollowstave, "ports", self.ws.base, "forget", "sim-REUSE-D"]
        r = subprocess.run(forget, env=self.ws.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(0, r.returncode, r.stderr)
        with open(os.path.join(self.ws.base, "station.ini")) as f:
            self.assertNotIn("REUSE-D", f.read())
        r = subprocess.run(forget, env=self.ws.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(1, r.returncode)
        self.assertIn('"sim-REUSE-D" has no port', r.stderr)

    def test_a_worker_that_flashed_another_terminal_is_recorded_failed(self):
        # A worker that is handed the path cut at its first escaped comma
        # (as a comma-split command line would do) and finds a terminal
        # named by what is left, where the station does not look.
        one_package(self.ws)
        decoys = os.path.join(self.ws.root, "decoys")
        os.makedirs(decoys, mode=0o700)
        worker = os.path.join(self.ws.base, "Hollowstave_2")
        os.rename(worker, worker + ".real")
        with open(worker, "w") as f:
            f.write('#!/bin/sh\n'
                    'HOLLOWSTAVE_DEVICE_DIR="%s" exec "$0.real" "$(printf %%s "$1" | '
                    'sed "s/%%2C[^#]*#/#/")"\n' % decoys)
        os.chmod(worker, 0o755)
        station = StationProcess(self.ws)
        decoy = serial_terminal(self.ws, b"VICTIM", "decoy", device_dir=decoys)
        victim = serial_terminal(self.ws, b"VICTIM,0,1,9", "victim")
        station.ended(1)
        self.assertEqual(0, station.stop())
        self.assertEqual([(b"VICTIM,0,1,9", b"failed",
                           b'flashed a different terminal: expected serial "VICTIM,0,1,9" '
                           b'(no USB place), found serial "VICTIM" (no USB place)')],
                         [(r[0], r[2], r[3]) for r in stored_runs(self.ws)])
        self.assertEqual((1, 0), (flashes(decoy), flashes(victim)))

    def test_a_run_whose_log_folder_cannot_be_made_keeps_its_log_and_result_elsewhere(self):
        one_package(self.ws)
        # The day's folder cannot be made: a file stands where its parent
        # folder belongs. The station's own folder takes the log and the
        # worker's result instead; where it cannot either, the run goes
        # ahead without a log and its record says why it has no result.
        self.ws.write("log/runs", "not a folder")
        elsewhere = os.path.join(self.ws.env["HOLLOWSTAVE_STATION_DIR"], "run-logs")
        base = os.path.realpath(self.ws.base.rstrip("/"))
        for serial, blocked in (("NOLOG1", False), ("NOLOG2", True)):
            with self.subTest(elsewhere_blocked=blocked):
                if blocked:
                    shutil.rmtree(elsewhere, ignore_errors=True)
                    self.ws.write(elsewhere, "not a folder either")
                station = StationProcess(self.ws)
                device = self.terminal(serial)
                ended = station.ended(1)[0]
                self.assertEqual("done", ended["result"])
                warnings = [(w.get("port"), w["reason"])
                            for w in station.matching(lambda e: e["event"] == "warning")]
                why = "cannot create folder %s/log/runs: File exists" % base
                self.assertEqual(0, station.stop())
                run = records(self.ws)[-1]
                self.assertEqual(serial, run["serial"])
                if blocked:
                    missing = "the worker's result file is missing: " + base
                    self.assertEqual(2, len(warnings), warnings)
                    self.assertEqual((ended["port"], "the run's log is not kept: %s; nor in %s: "
                                      "cannot create folder %s: File exists"
                                      % (why, elsewhere, elsewhere)), warnings[0])
                    self.assertTrue(warnings[1][1].startswith(missing), warnings)
                    self.assertEqual(("done", "", []), (run["result"], run["log"], run["packages"]))
                    self.assertEqual(warnings[1][1], run["failure_text"])
                else:
                    self.assertEqual([(ended["port"], "the run's log and result are kept in %s "
                                       "instead: %s (hollowstave doctor says how to mend it)"
                                       % (elsewhere, why))], warnings)
                    self.assertEqual(("done", ""), (run["result"], run["failure_text"]))
                    self.assertEqual([{"slot": 1, "group": "M50*V1.0", "version": "V2.1"}],
                                     run["packages"])
                    self.assertTrue(run["log"].startswith(elsewhere + "/log/runs/"), run["log"])
                    with open(run["log"]) as f:
                        self.assertIn(",0,1,%d" % run["port"], f.readline())
                device.stop()

    def test_a_result_file_of_the_wrong_types_is_no_result_and_the_station_goes_on(self):
        """A stand-in worker (a script in the worker's place: the real one
        writes only well-formed results) leaves a result of the wrong JSON
        types and ends."""
        one_package(self.ws)
        worker = os.path.join(self.ws.base, "Hollowstave_2")
        os.unlink(worker)
        with open(worker, "w") as f:
            f.write("#!/bin/sh\n"
                    "printf '%s' '{\"end\":\"done\",\"identity\":5,\"packages\":\"x\"}' "
                    "> \"$HOLLOWSTAVE_RESULT_FILE\"\n")
        os.chmod(worker, 0o755)
        station = StationProcess(self.ws)
        first = self.terminal("BADRESULT1")
        station.ended(1)
        second = self.terminal("BADRESULT2")
        station.ended(2)
        self.assertEqual(0, station.stop())

        warnings = station.matching(lambda e: e["event"] == "warning")
        self.assertEqual(["the worker's result file is unusable: identity is not a text"] * 2,
                         [w["reason"] for w in warnings])
        runs = records(self.ws)
        why = ("the worker ended without a result (the worker's result file is unusable: "
               "identity is not a text)")
        self.assertEqual([("BADRESULT1", "failed", why, ""), ("BADRESULT2", "failed", why, "")],
                         [(r["serial"], r["result"], r["failure_text"], r["identity"])
                          for r in runs])
        for device in (first, second):
            device.stop()

    def test_64_ports_every_record_present(self):
        one_package(self.ws)
        station = StationProcess(self.ws, "--ports", "64")
        devices = [self.terminal("P%02d" % i) for i in range(64)]
        station.wait(lambda e: e["event"] == "ended", 64, timeout=300, what="64 runs")
        self.assertEqual(0, station.stop())
        runs = records(self.ws)
        self.assertEqual(64, len(runs))
        self.assertEqual(["done"] * 64, [r["result"] for r in runs])
        self.assertEqual(list(range(1, 65)), sorted(r["port"] for r in runs))
        self.assertEqual({d.serial for d in devices}, {r["serial"] for r in runs})


if __name__ == "__main__":
    unittest.main()
