"""The station's USB path: `hollowstave run` finds terminals through libusb
hot-plug while they are plugged into and pulled from a umockdev testbed
(hs-usbhub), and starts for each the real worker, which reaches the
terminal over libusb. Runs under umockdev-wrapper: the station and its
workers get the preload from this process and the testbed from hs-usbhub.
No loopback terminal exists, so every run here went over USB."""
import os
import subprocess
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

from harness import BIN, START_TIMEOUT, Device, Workspace, check_sanitizers, wait_for  # noqa: E402
from station_cases import (BOOT, CAPTION, RUN_TIMEOUT, StationProcess, flashes,  # noqa: E402
                           one_package, reached, records)

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test


class Hub:
    """hs-usbhub: one testbed, terminals plugged and pulled on command. The
    lines it prints unasked (a port's power switched by a host) go to
    `power`, apart from the answers."""

    def __init__(self, ws, *options):
        self.ws = ws
        self.power = []
        self.process = subprocess.Popen(
            [os.path.join(BIN, "hs-usbhub"), *options], env=ws.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ws.processes.append(self.process)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self._next(0, "the hub's testbed")
        self.testbed = first.split(" ", 1)[1]

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                line = line.rstrip("\n")
                (self.power if line.startswith("power ") else self.lines).append(line)

    def _next(self, index, what):
        def line():
            if self.process.poll() is not None and len(self.lines) <= index:
                self.reader.join(5)
                if len(self.lines) <= index:
                    raise AssertionError("hs-usbhub ended (%s): %s" % (
                        self.process.returncode, self.process.stderr.read()))
            with self.lock:
                return self.lines[index] if len(self.lines) > index else None
        return wait_for(line, START_TIMEOUT, what)

    def _command(self, *fields):
        with self.lock:
            index = len(self.lines)
        self.process.stdin.write("\t".join(fields) + "\n")
        self.process.stdin.flush()
        answer = self._next(index, " ".join(fields[:2]))
        if answer.startswith("error"):
            raise AssertionError("hs-usbhub: " + answer)
        return answer

    def plug(self, port, serial, version="M50*V1.0", faults=(), extra=(), name=None,
             hub_options=()):
        """`serial` as bytes: any bytes, handed over percent-escaped; its
        files are then named by `name`. `hub_options`: the hub's own, ahead
        of hs-devsim's."""
        name = name or serial
        # A terminal of the hub has no process of its own.
        terminal = Device(None, name, os.path.join(self.ws.root, "partitions-" + name),
                          os.path.join(self.ws.root, "transcript-" + name + ".txt"))
        serial_args = (["--serial-bytes", urllib.parse.quote(serial, safe="")]
                       if isinstance(serial, bytes) else ["--serial", serial])
        args = serial_args + ["--partitions", terminal.partitions,
                "--transcript", terminal.transcript_path,
                "--var", "version=" + version, "--var", "product=M50"]
        for spec in faults:
            args += ["--fault", spec]
        args += list(extra)
        answer = self._command("plug", str(port), *hub_options, *args)
        terminal.usb_path = answer.split(" ", 2)[2]
        return terminal

    def unplug(self, port):
        self._command("unplug", str(port))

    def detach(self, port):
        """The terminal leaves the bus; its host's transfers wait for
        release()."""
        self._command("detach", str(port))

    def release(self, port):
        self._command("release", str(port))

    def vanish(self, port):
        """The terminal drops off the bus; its port's power cycle brings it
        back."""
        self._command("vanish", str(port))

    def close(self):
        self.process.stdin.close()
        self.process.wait(START_TIMEOUT)
        check_sanitizers(self.process.returncode, self.process.stderr.read())


class StationOverUsbTest(unittest.TestCase):
    def setUp(self):
        self.start_hub()

    def start_hub(self, *options):
        """A workspace of its own and a hub with `options`."""
        self.ws = Workspace()
        ws = self.ws
        self.addCleanup(lambda: self.assertEqual([], ws.sanitizer_failures))
        self.addCleanup(ws.close)
        # ASan must accept the preload ahead of its own runtime.
        ws.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        # No loopback terminal may answer for a path: USB must.
        os.makedirs(ws.env["HOLLOWSTAVE_DEVICE_DIR"], mode=0o700)
        ws.para(CAPTION)
        self.hub = Hub(ws, *options)
        # The station and every worker it starts see the hub's testbed.
        ws.env["UMOCKDEV_DIR"] = self.hub.testbed

    def test_terminals_plugged_and_pulled_while_the_station_runs(self):
        one_package(self.ws)
        station = StationProcess(self.ws)
        ready = station.matching(lambda e: e["event"] == "ready")[0]
        self.assertEqual("on", ready["usb"])

        # Two at once: one flashed (it restarts and leaves the bus), one
        # whose partition is locked (it stays attached and is not run again).
        good = self.hub.plug(1, "GOOD1")
        self.hub.plug(2, "BAD1", faults=["fail flash:boot value=partition locked"])
        station.ended(2)
        station.wait(lambda e: e["event"] == "left" and e["serial"] == "GOOD1",
                     what="GOOD1 to leave after its restart")
        # Unplugged and plugged in again, the failed unit gets a new run.
        self.hub.unplug(2)
        station.wait(lambda e: e["event"] == "left" and e["serial"] == "BAD1",
                     what="BAD1 to leave")
        again = self.hub.plug(2, "BAD1")
        station.ended(3)
        # Pulled while its worker waits for the terminal's answer.
        pulled = self.hub.plug(3, "PULL1", faults=["silence flash:boot"])
        reached(pulled, "flash:boot")
        self.hub.unplug(3)
        station.ended(4)
        self.assertEqual(0, station.stop())

        runs = records(self.ws)
        self.assertEqual([("GOOD1", "done"), ("BAD1", "failed"), ("BAD1", "done"),
                          ("PULL1", "failed")], [(r["serial"], r["result"]) for r in runs])
        g, b, b2, p = runs
        self.assertEqual([{"slot": 1, "group": "M50*V1.0", "version": "V2.1"}], g["packages"])
        self.assertIn("product:M50", g["identity"])
        self.assertEqual("remote: partition locked", b["failure_text"])
        # Pulling the cable fails the worker's transfer and tells the
        # station's hot-plug in the same moment: the record says the
        # terminal left during the run when the station heard of it before
        # the worker ended, which the bus does not order.
        self.assertTrue(p["failure_text"])
        self.assertEqual(1, len(station.matching(
            lambda e: e["event"] == "left" and e["serial"] == "PULL1")))
        for r in runs:
            self.assertTrue(r["physical_id"].startswith("usb-3-"), r)
        # One port per place on the bus, the same one for the unit put back.
        self.assertEqual([1, 2, 2, 3], [r["port"] for r in runs])
        self.assertEqual(["usb-3-1", "usb-3-2", "usb-3-2", "usb-3-3"],
                         [r["physical_id"] for r in runs])
        for r in runs:
            with open(os.path.join(self.ws.base, r["log"])) as f:
                self.assertIn("@%s,0,1,%d" % (r["interface_path"], r["port"]), f.read())
        self.assertEqual(BOOT, good.partition("boot"))
        self.assertEqual(BOOT, again.partition("boot"))
        self.assertIsNone(pulled.partition("boot"))
        self.hub.close()

    def test_a_terminal_plugged_where_a_pulled_one_still_runs_waits_for_its_run(self):
        """Pulled mid-flash, and another plugged into the same socket before
        the pulled one's worker ends: each run is recorded as its own
        terminal's. The pulled terminal's transfers stay pending until the
        newcomer has arrived, so that the arrival lands at one defined point
        of the old run. (Stopping the old worker instead is no hold: stopped
        in the middle of a request, it holds umockdev's one thread that
        answers every device node, and the newcomer cannot be opened.)"""
        one_package(self.ws)
        station = StationProcess(self.ws)
        pulled = self.hub.plug(3, "PULLA", faults=["silence flash:boot"])
        reached(pulled, "flash:boot")
        self.hub.detach(3)
        station.wait(lambda e: e["event"] == "left" and e["serial"] == "PULLA",
                     what="PULLA to leave")
        self.hub.plug(3, "NEXTB")
        station.wait(lambda e: e["event"] == "arrived" and e["serial"] == "NEXTB",
                     what="NEXTB to arrive")
        self.assertEqual(1, len(station.matching(lambda e: e["event"] == "started")))
        self.assertEqual([], station.matching(lambda e: e["event"] == "ended"))
        self.hub.release(3)
        station.ended(2)
        self.assertEqual(0, station.stop())

        events = [e for e in station.matching(lambda e: e["event"] in ("started", "ended"))]
        self.assertEqual([("started", "PULLA"), ("ended", "PULLA"), ("started", "NEXTB"),
                          ("ended", "NEXTB")], [(e["event"], e["serial"]) for e in events])
        runs = records(self.ws)
        # (A flashed terminal restarts: NEXTB may leave before its run ends.)
        self.assertEqual([("PULLA", "failed"), ("NEXTB", "done")],
                         [(r["serial"], r["result"]) for r in runs])
        self.assertTrue(runs[0]["left_during_run"])
        self.assertEqual({"usb-3-3"}, {r["physical_id"] for r in runs})
        self.assertEqual(1, len({r["port"] for r in runs}))
        self.assertIn("#PULLA#", runs[0]["interface_path"])
        self.assertIn("#NEXTB#", runs[1]["interface_path"])
        self.hub.close()

    def test_a_terminal_whose_serial_is_not_read_at_first_is_taken_all_the_same(self):
        # The station's first two reads of its serial number stall: the
        # terminal is looked at again until its serial is read.
        one_package(self.ws)
        station = StationProcess(self.ws)
        late = self.hub.plug(1, "LATE1", hub_options=["--failed-serial-reads", "2"])
        station.ended(1)
        self.assertEqual(0, station.stop())
        self.assertEqual([("LATE1", "done")],
                         [(r["serial"], r["result"]) for r in records(self.ws)])
        self.assertEqual(BOOT, late.partition("boot"))
        self.hub.close()

    def test_only_the_listed_usb_ids_are_taken(self):
        one_package(self.ws)
        self.ws.write("station.ini", "[STATION]\r\nvidpid=18d1:4ee0, 2b4c:1001\r\n")
        station = StationProcess(self.ws)
        self.hub.plug(1, "OTHER1", extra=["--vid", "1234"])
        self.hub.plug(2, "LISTED1", extra=["--vid", "2b4c", "--pid", "1001"])
        station.ended(1)
        # Hot-plug reports the bus in order: the unlisted terminal was
        # looked at before the listed one arrived.
        self.assertEqual(["LISTED1"], [e["serial"] for e in station.matching(
            lambda e: e["event"] in ("arrived", "started"))][:1])
        self.assertEqual(0, station.stop())
        runs = records(self.ws)
        self.assertEqual([("LISTED1", "done", "usb-3-2")],
                         [(r["serial"], r["result"], r["physical_id"]) for r in runs])
        self.assertIn("vid_2b4c&pid_1001#LISTED1#", runs[0]["interface_path"])
        self.hub.close()

    def test_two_terminals_with_one_serial_are_each_flashed_once(self):
        # Factory-default serials: the station names each terminal by its
        # place on the bus, and each worker opens exactly that one.
        one_package(self.ws)
        station = StationProcess(self.ws)
        terminals = {1: self.hub.plug(1, "SAME0001", name="first"),
                     2: self.hub.plug(2, "SAME0001", name="second")}
        station.ended(2)
        station.wait(lambda e: e["event"] == "left", count=2, what="both terminals to restart")
        self.assertEqual(0, station.stop())
        runs = records(self.ws)
        self.assertEqual([("SAME0001", "done")] * 2, [(r["serial"], r["result"]) for r in runs])
        self.assertEqual(["usb-3-1", "usb-3-2"], sorted(r["physical_id"] for r in runs))
        self.assertEqual(2, len({r["port"] for r in runs}))
        for r in runs:
            place = r["physical_id"][len("usb-"):]
            self.assertIn("#SAME0001#loc_%s#" % place, r["interface_path"])
        for terminal in terminals.values():
            self.assertEqual(1, flashes(terminal))
            self.assertEqual(BOOT, terminal.partition("boot"))
        self.hub.close()

    def test_serials_of_any_text_are_each_flashed_once(self):
        # What the terminal reports is what the station records; a string
        # descriptor is UTF-16, so a byte that is not UTF-8 arrives as the
        # Latin-1 character of its value.
        serials = [(b"VICTIM,0,1,9", "VICTIM,0,1,9"), (b"VICTIM", "VICTIM"),
                   (b"TERM=X", "TERM=X"), (b"A#B&mi_01", "A#B&mi_01"), (b"me@host", "me@host"),
                   (b"with blank", "with blank"), (b"ctl\x01\x1b[2J\tx", "ctl\x01\x1b[2J\tx"),
                   ("caf\u00e9 \u20ac".encode(), "caf\u00e9 \u20ac"), (b"\xff\xfe", "\u00ff\u00fe"),
                   (b"50%25\\y", "50%25\\y"), (b"U" * 126, "U" * 126)]
        one_package(self.ws)
        self.ws.write("station.ini", "[STATION]\r\nports=16\r\n")
        station = StationProcess(self.ws)
        terminals = [self.hub.plug(i + 1, serial, name="t%d" % i)
                     for i, (serial, _) in enumerate(serials)]
        station.ended(len(serials))
        self.assertEqual(0, station.stop())
        runs = records(self.ws)
        self.assertEqual(sorted(text for _, text in serials), sorted(r["serial"] for r in runs))
        self.assertEqual(["done"] * len(serials), [r["result"] for r in runs],
                         [(r["serial"], r["failure_text"]) for r in runs if r["result"] != "done"])
        for r in runs:
            self.assertNotIn(",", r["interface_path"])
        self.assertEqual([1] * len(serials), [flashes(t) for t in terminals])
        # A string descriptor holds 126 UTF-16 units: a longer serial cannot
        # exist on USB.
        with self.assertRaisesRegex(AssertionError, "126 UTF-16 units"):
            self.hub.plug(20, b"U" * 127, name="too-long")
        self.hub.close()

    def test_a_hung_or_vanished_terminal_is_power_cycled_through_a_switching_hub_only(self):
        # The hub's switching; how the unit hangs: silent from flash:boot on
        # (until its port's power is cycled), or off the bus at that point
        # as well; then what the station does and the runs it records
        # (serial, result, power_cycled).
        cases = [("per-port", "silent", "stuck", True,
                  [("HUNG1", "failed", True), ("HUNG1", "done", True)]),
                 ("per-port", "vanished", "vanished", True,
                  [("HUNG1", "failed", False), ("HUNG1", "done", True)]),
                 ("ganged", "silent", "stuck", False, [("HUNG1", "stuck", False)])]
        for index, (switching, hang, cause, cycled, runs) in enumerate(cases):
            with self.subTest(switching=switching, hang=hang):
                if index > 0:
                    self.hub.close()
                    self.start_hub("--power-switching", switching)
                one_package(self.ws)
                # kill_stuck ends the hung run that is not power-cycled. A
                # vanished unit is waited for as long as a silent one: long
                # enough here that its run has ended well before.
                self.ws.write("station.ini", "[STATION]\r\npower_cycle=1\r\nstuck_seconds=%d\r\n"
                              "kill_stuck=%d\r\n" % (8 if hang == "vanished" else 4, not cycled))
                station = StationProcess(self.ws)
                hung = self.hub.plug(1, "HUNG1", hub_options=["--hang", "flash:boot"])
                if hang == "vanished":
                    reached(hung, "flash:boot")
                    self.hub.vanish(1)
                station.ended(len(runs))
                self.assertEqual(0, station.stop())

                power = station.matching(lambda e: e["event"] == "power_cycle")
                self.assertEqual((1, "HUNG1", cause, cycled, "port 1 of bus 3's root hub"),
                                 tuple(power[0][k] for k in
                                       ("port", "serial", "cause", "cycled", "hub")))
                # Once per unit: a slow second run that looks stuck is not
                # cycled again.
                for again in power[1:]:
                    self.assertIn("already power-cycled once", again["reason"])
                self.assertEqual(runs, [(r["serial"], r["result"], r["power_cycled"])
                                        for r in records(self.ws)])
                if cycled:
                    self.assertNotIn("reason", power[0])
                    self.assertEqual(1, len(station.matching(
                        lambda e: e["event"] == "power_on" and e["port"] == 1)))
                    # The unit came back by itself, in fastboot, and was flashed.
                    self.assertEqual(["power 1 off", "power 1 on " + hung.usb_path],
                                     self.hub.power)
                    self.assertEqual(BOOT, hung.partition("boot"))
                else:
                    self.assertIn("ganged", power[0]["reason"])
                    self.assertEqual([], self.hub.power)
                    self.assertIsNone(hung.partition("boot"))
                self.hub.close()

if __name__ == "__main__":
    if "umockdev" not in os.environ.get("LD_PRELOAD", ""):
        print("umockdev's preload is not active: run under umockdev-wrapper", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
