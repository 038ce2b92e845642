"""A station's lifetime against its directory and its workers, end to end:
one station per directory, a hang-up, and workers that outlive a killed
station. The real `hollowstave run`, the real worker and hs-devsim.

A run is held "in the middle" by stopping its worker (SIGSTOP) once the
station has started it: whatever the worker had done by then, the run
cannot end until the test continues it, and every check below holds for
each point it may have reached."""
import ctypes
import os
import signal
import subprocess
import unittest

from harness import BIN, wait_for
from station_cases import (BOOT, RUN_TIMEOUT, StationFixture, StationProcess, one_package,
                           records)


def gone(pid):
    """True once `pid` has ended: no such process, or a zombie nobody reaps
    (the worker of a killed station is no child of the test)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


PR_SET_CHILD_SUBREAPER = 36


def hollowstave(ws, *args):
    return subprocess.run([os.path.join(BIN, "hollowstave")] + list(args), env=ws.env,
                          capture_output=True, text=True, timeout=RUN_TIMEOUT)


def reap(pid):
    """Waits for a worker the test adopted (as child subreaper)."""
    wait_for(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, RUN_TIMEOUT,
             "the orphaned worker to end")


class StationLifetimeTest(StationFixture):
    def held_run(self, station, serial):
        """Plugs a terminal and stops its worker as soon as it is started;
        returns (device, worker pid)."""
        device = self.terminal(serial)
        pid = station.wait(lambda e: e["event"] == "started")[0]["pid"]
        os.kill(pid, signal.SIGSTOP)
        return device, pid

    def test_a_second_station_on_one_directory_exits_naming_the_first(self):
        one_package(self.ws)
        first = StationProcess(self.ws)
        # As a service and a login shell would: the same directory, links
        # published in different folders.
        env = dict(self.ws.env, HOLLOWSTAVE_STATION_DIR=os.path.join(self.ws.root, "other"))
        second = subprocess.run([os.path.join(BIN, "hollowstave"), "run", self.ws.base, "--json"],
                                env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(1, second.returncode)
        self.assertEqual("", second.stdout)
        self.assertEqual("hollowstave run: another station runs in %s (pid %d)\n"
                         % (os.path.realpath(self.ws.base), first.process.pid), second.stderr)
        device = self.terminal("ONCE1")
        first.ended(1)
        self.assertEqual(0, first.stop())
        self.assertEqual(1, device.commands().count("flash:boot"))
        self.assertEqual([("ONCE1", "done")], [(r["serial"], r["result"]) for r in records(self.ws)])
        # The lock goes with its station: the directory takes the next one.
        StationProcess(self.ws).stop()

    def test_a_hang_up_stops_the_station_after_its_runs_as_sigterm_does(self):
        one_package(self.ws)
        station = StationProcess(self.ws)
        device, pid = self.held_run(station, "HUP1")
        station.process.send_signal(signal.SIGHUP)
        station.wait(lambda e: e["event"] == "stopping", what="the station to stop taking terminals")
        self.assertIsNone(station.process.poll())
        os.kill(pid, signal.SIGCONT)
        self.assertEqual(0, station.process.wait(RUN_TIMEOUT))
        station.reader.join(5)
        self.assertEqual([("HUP1", "done")], [(r["serial"], r["result"]) for r in records(self.ws)])
        self.assertEqual(BOOT, device.partition("boot"))

    def test_a_worker_whose_station_was_killed_finishes_its_terminal(self):
        one_package(self.ws)
        station = StationProcess(self.ws)
        device, pid = self.held_run(station, "ORPHAN1")
        # Its output pipe's reader goes, and its process group is orphaned
        # while stopped (the kernel then sends it SIGHUP and SIGCONT).
        station.process.kill()
        station.process.wait(RUN_TIMEOUT)
        os.kill(pid, signal.SIGCONT)
        wait_for(lambda: gone(pid), RUN_TIMEOUT, "the orphaned worker to end")
        self.assertEqual(BOOT, device.partition("boot"))
        self.assertEqual(1, device.commands().count("flash:boot"))

    def test_orphaned_worker_keeps_its_port_and_packages_and_the_next_station_records_it(self):
        # The test adopts the orphans: their process group is then not
        # orphaned, so the kernel does not continue a stopped one, and the
        # worker stays held while the next station starts.
        self.assertEqual(0, ctypes.CDLL(None, use_errno=True).prctl(
            PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0))
        one_package(self.ws)
        for ended_before_restart in (False, True):
            with self.subTest(ended_before_restart=ended_before_restart):
                serial = "ORPHAN%d" % (2 + ended_before_restart)
                first = StationProcess(self.ws)
                device, pid = self.held_run(first, serial)
                first.process.kill()
                first.process.wait(RUN_TIMEOUT)
                removed = hollowstave(self.ws, "package", "remove", self.ws.base, "1")
                self.assertEqual(1, removed.returncode, removed.stdout)
                self.assertIn("a worker is running", removed.stderr)
                if ended_before_restart:
                    os.kill(pid, signal.SIGCONT)
                    reap(pid)
                second = StationProcess(self.ws)
                if not ended_before_restart:
                    second.wait(lambda e: e["event"] == "deferred", what="the port to wait")
                    os.kill(pid, signal.SIGCONT)
                    reap(pid)
                ended = second.ended(1)[0]
                self.assertEqual(0, second.stop())
                self.assertEqual([], second.matching(lambda e: e["event"] == "started"))
                runs = [(r["serial"], r["result"], r["failure_text"], r["port"])
                        for r in records(self.ws) if r["serial"] == serial]
                self.assertEqual([(serial, "done", "started by the previous station (pid %d)"
                                   % first.process.pid, ended["port"])], runs)
                self.assertEqual(1, device.commands().count("flash:boot"))
                self.assertEqual(BOOT, device.partition("boot"))


if __name__ == "__main__":
    unittest.main()
