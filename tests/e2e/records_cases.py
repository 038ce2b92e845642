"""A unit's record is never lost, end to end: the real `hollowstave run`
while another program holds records.sqlite's write lock (a Python sqlite3
process the test starts and releases), while the station's disk is full
(a small tmpfs), across a kill of the station, and run as a user who
cannot write the run-log folder an earlier run as root made. The runs
wait, the loop goes on, and each record lands once, in order. Every
fault is in place before the run it concerns starts."""
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest
import urllib.request

from harness import BIN, Workspace
from station_cases import CAPTION, RUN_TIMEOUT, StationProcess, one_package, records

NOBODY = 65534  # nobody and nogroup
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


class OtherWriter:
    """Another program's write transaction on DIR/records.sqlite, held
    from the start until release()."""
    SCRIPT = ("import sqlite3, sys\n"
              "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "db.execute('BEGIN IMMEDIATE')\n"
              "print('locked', flush=True)\n"
              "sys.stdin.readline()\n"
              "db.execute('COMMIT')\n")

    def __init__(self, ws):
        self.process = subprocess.Popen(
            [sys.executable, "-c", self.SCRIPT, os.path.join(ws.base, "records.sqlite")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ws.processes.append(self.process)
        if self.process.stdout.readline() != "locked\n":
            raise RuntimeError("the other writer did not take the lock")

    def release(self):
        self.process.stdin.write("\n")
        self.process.stdin.close()
        if self.process.wait(RUN_TIMEOUT) != 0:
            raise RuntimeError("the other writer could not commit")


def journal_lines(ws):
    path = os.path.join(ws.base, "records.pending")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


def mounting_works():
    return os.geteuid() == 0 and shutil.which("mount") is not None


class RecordsTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(lambda: self.assertEqual([], self.ws.sanitizer_failures))
        self.addCleanup(self.ws.close)

    def prepare(self):
        self.ws.para(CAPTION)
        one_package(self.ws)

    def terminal(self, serial, prefix=()):
        return self.ws.start_device(serial, variables={"version": "M50*V1.0", "product": "M50"},
                                    prefix=prefix)

    def pending(self, station, count):
        return station.wait(lambda e: e["event"] == "records_pending" and e["pending"] == count,
                            what="%d records pending" % count)[-1]

    def recorded(self, station, count):
        return station.wait(lambda e: e["event"] == "recorded", count, what="%d recorded" % count)

    def test_a_locked_file_holds_no_run_and_the_loop_goes_on(self):
        self.prepare()
        station = StationProcess(self.ws, "--web", "127.0.0.1:0")
        web = station.matching(lambda e: e["event"] == "ready")[0]["web"]
        other = OtherWriter(self.ws)
        first = self.terminal("LOCKED1")
        ended = station.ended(1)[0]
        self.assertEqual((None, True), (ended["record"], ended.get("pending")))
        text = self.pending(station, 1)["text"]
        self.assertEqual("1 record pending: %s/records.sqlite: database is locked"
                         % os.path.realpath(self.ws.base.rstrip("/")), text)
        self.assertEqual(["LOCKED1"], [j["run"]["serial"] for j in journal_lines(self.ws)])

        # The loop still serves: a second terminal is run to its end, and
        # the dashboard answers with what waits.
        second = self.terminal("LOCKED2")
        station.ended(2)
        self.pending(station, 2)
        with urllib.request.urlopen(web + "api/status", timeout=RUN_TIMEOUT) as r:
            status = json.load(r)
        self.assertEqual(2, status["records_pending"])
        self.assertTrue(status["records_pending_text"].startswith("2 records pending: "))

        other.release()
        recorded = self.recorded(station, 2)
        self.pending(station, 0)
        self.assertEqual(0, station.stop())
        runs = records(self.ws)
        self.assertEqual(["LOCKED1", "LOCKED2"], [r["serial"] for r in runs])
        self.assertEqual([(r["serial"], r["id"]) for r in runs],
                         [(e["serial"], e["record"]) for e in recorded])
        self.assertEqual({"done"}, {r["result"] for r in runs})
        self.assertEqual([], journal_lines(self.ws))
        self.assertEqual([], station.matching(lambda e: e["event"] == "error"))
        for device in (first, second):
            device.stop()

    def test_the_journal_outlives_a_killed_station(self):
        self.prepare()
        station = StationProcess(self.ws)
        other = OtherWriter(self.ws)
        device = self.terminal("KILLED1")
        station.ended(1)
        self.pending(station, 1)
        station.process.send_signal(signal.SIGKILL)
        station.process.wait(RUN_TIMEOUT)
        device.stop()  # the next station sees no terminal to run again
        self.assertEqual(1, len(journal_lines(self.ws)))

        # Started while the file is still locked: the run waits again.
        station = StationProcess(self.ws)
        self.assertIn("database is locked", self.pending(station, 1)["text"])
        other.release()
        self.assertEqual(["KILLED1"], [e["serial"] for e in self.recorded(station, 1)])
        self.pending(station, 0)
        self.assertEqual(0, station.stop())
        self.assertEqual(["KILLED1"], [r["serial"] for r in records(self.ws)])
        self.assertFalse(os.path.exists(os.path.join(self.ws.base, "records.pending")))

    @unittest.skipUnless(mounting_works(), "needs root to mount a small tmpfs")
    def test_a_full_disk_holds_the_run_in_memory_until_there_is_room(self):
        # The whole station directory on a small file system of its own.
        base = self.ws.base
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", base], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", base])
        os.makedirs(os.path.join(base, "log"))
        os.symlink(os.path.realpath(os.path.join(BIN, "Hollowstave_2")),
                   os.path.join(base, "Hollowstave_2"))
        self.prepare()
        filler = os.path.join(base, "filler")

        def fill():
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
            for size in (65536, 4096, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * size)
                except OSError:
                    pass
            os.close(fd)

        def run_on_full_disk(serial):
            station = StationProcess(self.ws)
            fill()
            device = self.terminal(serial)
            ended = station.ended(1)[0]
            self.assertEqual((None, True), (ended["record"], ended.get("pending")))
            text = self.pending(station, 1)["text"]
            self.assertIn("records.sqlite: database or disk is full", text)
            self.assertIn("journal: cannot append to %srecords.pending: No space left on device "
                          "(held in memory only)" % base, text)
            device.stop()
            # A stop waits for the run held in memory only.
            station.process.send_signal(signal.SIGTERM)
            station.wait(lambda e: e["event"] == "warning" and e["reason"].startswith(
                "waiting for 1 records held in memory only"), what="the wait for the run")
            self.assertIsNone(station.process.poll())
            return station

        station = run_on_full_disk("FULL1")
        os.unlink(filler)  # room again: the run is written and the station ends
        self.assertEqual(0, station.process.wait(RUN_TIMEOUT))
        station.reader.join(5)
        self.assertEqual(["FULL1"], [e["serial"] for e in station.matching(
            lambda e: e["event"] == "recorded")])
        [run] = records(self.ws)
        # The worker could not write its result on the full disk either:
        # the record says so rather than standing silently empty.
        self.assertTrue(run["failure_text"].startswith("the worker's result file is missing: "),
                        run)

        # Stopped again before there is room: the run is not kept, but its
        # journal line is handed over, and kept once added to the journal.
        station = run_on_full_disk("FULL2")
        station.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, station.process.wait(RUN_TIMEOUT))
        station.reader.join(5)
        [error] = station.matching(lambda e: e["event"] == "error")
        self.assertIn("1 of them only in memory: their journal lines are on standard error",
                      error["reason"])
        lines = [line for line in station.process.stderr.read().splitlines()
                 if line.startswith("{")]
        self.assertEqual(["FULL2"], [json.loads(line)["run"]["serial"] for line in lines])
        os.unlink(filler)
        with open(os.path.join(base, "records.pending"), "a") as f:
            f.write(lines[0] + "\n")
        station = StationProcess(self.ws)
        self.recorded(station, 1)
        self.assertEqual(0, station.stop())
        self.assertEqual(["FULL1", "FULL2"], [r["serial"] for r in records(self.ws)])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to run the station as another user")
    def test_a_run_log_folder_made_by_root_keeps_nothing_from_the_record(self):
        self.prepare()
        # The day's folder (today's and tomorrow's, UTC: a run may start
        # after midnight) was made by an earlier `sudo hollowstave run`;
        # everything else belongs to the station's user, nobody.
        today = datetime.datetime.now(datetime.timezone.utc).date()
        days = [os.path.join(self.ws.base, "log", "runs", d.strftime("%Y%m%d"))
                for d in (today, today + datetime.timedelta(days=1))]
        for path, folders, files in os.walk(self.ws.root):
            for name in [path] + [os.path.join(path, f) for f in folders + files]:
                os.lchown(name, NOBODY, NOBODY)
        for day in days:
            os.makedirs(day)
        station = StationProcess(self.ws, prefix=AS_NOBODY)
        device = self.terminal("ROOTLOG1", prefix=AS_NOBODY)
        ended = station.ended(1)[0]
        self.assertEqual(0, station.stop())

        elsewhere = os.path.join(self.ws.env["HOLLOWSTAVE_STATION_DIR"], "run-logs")
        warnings = [w for w in station.matching(lambda e: e["event"] == "warning")]
        self.assertEqual([ended["port"]], [w["port"] for w in warnings])
        reason = warnings[0]["reason"]
        self.assertTrue(reason.startswith("the run's log and result are kept in %s instead: "
                                          "cannot open " % elsewhere), reason)
        self.assertIn("Permission denied (hollowstave doctor says how to mend it)", reason)
        [run] = records(self.ws)
        self.assertEqual(("done", ""), (run["result"], run["failure_text"]))
        self.assertEqual([{"slot": 1, "group": "M50*V1.0", "version": "V2.1"}], run["packages"])
        self.assertIn("product:M50", run["identity"])
        self.assertTrue(run["log"].startswith(elsewhere + "/"), run["log"])
        with open(run["log"]) as f:
            self.assertIn("-- done", f.read())
        device.stop()


if __name__ == "__main__":
    unittest.main()
