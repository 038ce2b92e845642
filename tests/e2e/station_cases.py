"""The station end to end: the real `hollowstave run` over a station
directory, simulated terminals (hs-devsim) plugged and unplugged while it
runs, and the real worker it starts for each. Every wait is bounded; a
fault "in the middle" is a silent device, which holds the run at one
defined command until the test acts."""
import json
import os
import signal
import subprocess
import threading
import time
import unittest

from harness import BIN, START_TIMEOUT, Workspace, check_sanitizers, wait_for

CAPTION = "E2E Station program"
RUN_TIMEOUT = 60
BOOT = bytes(range(256)) * 40


class StationProcess:
    """`hollowstave run DIR --json`, its events collected as they come."""

    def __init__(self, ws, *extra):
        self.ws = ws
        self.process = subprocess.Popen(
            [os.path.join(BIN, "hollowstave"), "run", ws.base, "--json"] + list(extra),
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


def one_package(ws, version="M50*V1.0"):
    ws.package(1, [(version, 0, ["boot.img"])], [("boot.img", "boot")],
               packname="D:\\fw\\FW_M50_V2.1.zip", images={"boot.img": BOOT})


class StationTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(lambda: self.assertEqual([], self.ws.sanitizer_failures))
        self.addCleanup(self.ws.close)
        self.ws.para(CAPTION)

    def terminal(self, serial, version="M50*V1.0", faults=(), extra=()):
        return self.ws.start_device(serial, variables={"version": version, "product": "M50"},
                                    faults=faults, extra=extra)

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
        for second_signal in (False, True):
            with self.subTest(second_signal=second_signal):
                station = StationProcess(self.ws)
                serial = "HOLD%d" % second_signal
                device = self.terminal(serial, faults=["silence flash:boot"])
                reached(device, "flash:boot")
                station.process.send_signal(signal.SIGINT)
                station.wait(lambda e: e["event"] == "stopping")
                # The worker is held by its silent terminal: the station waits.
                self.assertIsNone(station.process.poll())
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
                device.stop()

    def test_a_run_without_its_log_still_runs_and_says_why(self):
        one_package(self.ws)
        # The day's folder cannot be made: a file stands where its parent
        # folder belongs.
        self.ws.write("log/runs", "not a folder")
        station = StationProcess(self.ws)
        self.terminal("NOLOG1")
        ended = station.ended(1)[0]
        self.assertEqual("done", ended["result"])
        warnings = station.matching(lambda e: e["event"] == "warning")
        self.assertEqual(1, len(warnings), warnings)
        self.assertEqual(ended["port"], warnings[0]["port"])
        self.assertEqual("the run's log is not kept: cannot create folder %s/log/runs: "
                         "File exists" % os.path.realpath(self.ws.base.rstrip("/")),
                         warnings[0]["reason"])
        self.assertEqual(0, station.stop())
        # The record names no log that is not there.
        self.assertEqual([("NOLOG1", "done", "")],
                         [(r["serial"], r["result"], r["log"]) for r in records(self.ws)])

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
        self.assertEqual([("BADRESULT1", "failed", "the worker ended without a result", ""),
                          ("BADRESULT2", "failed", "the worker ended without a result", "")],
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
