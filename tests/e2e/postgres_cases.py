"""The station's records in a line's PostgreSQL database: a real server
started by the test, the real station and workers with simulated
terminals. The server goes down while a run is held at one command (a
silent terminal) and comes back; the runs that ended meanwhile wait in the
station's file and are sent once, none lost, none twice.

Exit code 77 (skipped) only when the postgresql binaries are missing and
the CI variable is unset: in CI a missing server is a failure."""
import json
import os
import sqlite3
import subprocess
import unittest

from harness import BIN, Workspace, check_sanitizers, wait_for
import pg_server
from station_cases import CAPTION, RUN_TIMEOUT, StationProcess, one_package, reached

PASSWORD = "s3cret-never-shown"


def hollowstave(ws, *args):
    out = subprocess.run([os.path.join(BIN, "hollowstave")] + list(args), env=ws.env,
                         capture_output=True, text=True, timeout=RUN_TIMEOUT)
    check_sanitizers(out.returncode, out.stderr)
    return out


class PostgresRecordsTest(unittest.TestCase):
    def setUp(self):
        self.pg = pg_server.PostgresServer()
        self.addCleanup(self.pg.close)
        self.ws = Workspace()
        self.addCleanup(lambda: self.assertEqual([], self.ws.sanitizer_failures))
        self.addCleanup(self.ws.close)
        self.ws.para(CAPTION)
        one_package(self.ws)
        # A password in the URI (trust ignores it) must appear nowhere.
        self.uri = self.pg.uri(PASSWORD)

    def terminal(self, serial, faults=()):
        return self.ws.start_device(serial, variables={"version": "M50*V1.0", "product": "M50"},
                                    faults=faults)

    def count(self, sql="SELECT count(*) FROM runs"):
        return int(self.pg.query(sql)[0][0])

    def records_status(self, station, reachable, text):
        """The records event that says `text`, and while the database is
        away why: "PostgreSQL unreachable, 2 runs queued locally: REASON"."""
        def says(e):
            return e["text"] == text if reachable else e["text"].startswith(text + ": ")
        try:
            return station.wait(lambda e: e["event"] == "records" and e["reachable"] == reachable
                                and says(e), what="records: " + text)
        except TimeoutError:
            raise AssertionError("no '%s' in %s" % (
                text, station.matching(lambda e: e["event"] in ("records", "error", "warning"))))

    def test_server_down_mid_run_queues_locally_and_sends_once_when_back(self):
        station = StationProcess(self.ws, "--db", self.uri)
        self.records_status(station, True, "PostgreSQL connected, 0 runs sent")
        first = self.terminal("PG1")
        station.ended(1)
        wait_for(lambda: self.count() == 1, RUN_TIMEOUT, "the first run in PostgreSQL")

        held = self.terminal("PG2", faults=["silence flash:boot"])
        reached(held, "flash:boot")
        self.pg.stop()
        held.stop()  # the held run ends (failed) while the server is down
        station.ended(2)
        third = self.terminal("PG3")
        station.ended(3)
        self.records_status(station, False, "PostgreSQL unreachable, 2 runs queued locally")
        local = json.loads(hollowstave(self.ws, "records", self.ws.base, "--format", "json").stdout)
        self.assertEqual(["PG1", "PG2", "PG3"], [r["serial"] for r in local])

        self.pg.start()
        self.records_status(station, True, "PostgreSQL back, 2 runs sent")
        self.assertEqual(0, station.stop())
        for device in (first, third):  # not run again by the next station
            device.stop()
        output = json.dumps(station.events)
        self.assertNotIn(PASSWORD, output)
        self.assertIn("postgres:***@", station.matching(lambda e: e["event"] == "ready")[0]["db"])

        self.assertEqual(3, self.count())
        self.assertEqual(3, self.count("SELECT count(DISTINCT (station, host, local_id)) FROM runs"))
        line = json.loads(hollowstave(self.ws, "records", "--db", self.uri, "--format", "json").stdout)
        self.assertEqual(["PG1", "PG2", "PG3"], [r["serial"] for r in line])
        self.assertEqual({CAPTION}, {r["station"] for r in line})
        self.assertEqual({os.uname().nodename}, {r["host"] for r in line})
        by_serial = {r["serial"]: r for r in line}
        for r in local:  # the same runs as the station's file, field for field
            got = by_serial[r["serial"]]
            for key in ("result", "failure_text", "packages", "started_at", "ended_at",
                        "duration_ms", "exit_code", "signal", "port", "identity", "log"):
                self.assertEqual(r[key], got[key], key)
        self.assertEqual("failed", by_serial["PG2"]["result"])
        out = hollowstave(self.ws, "yield", "--db", self.uri)
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertIn("first-pass yield: 2 of 3 terminals (66.7%), 3 runs", out.stdout)
        self.assertNotIn(PASSWORD, out.stdout + out.stderr)

        # A station that lost its marks (killed between the database's
        # commit and its own) sends everything again, with the server down
        # at its start: the database still holds each run once.
        db = sqlite3.connect(os.path.join(self.ws.base, "records.sqlite"))
        db.execute("UPDATE runs SET sent = 0")
        db.commit()
        db.close()
        self.pg.stop()
        station = StationProcess(self.ws, "--db", self.uri)
        self.records_status(station, False, "PostgreSQL unreachable, 3 runs queued locally")
        self.pg.start()
        self.records_status(station, True, "PostgreSQL back, 3 runs sent")
        self.assertEqual(0, station.stop())
        self.assertEqual(3, self.count())
        self.assertEqual(2, self.count("SELECT count(*) FROM run_packages"))
        with open(os.path.join(self.ws.base, "records.sqlite"), "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())

    def test_the_database_says_why_it_refuses(self):
        # A password the server checks, and a wrong one given.
        role = pg_server.PASSWORD_ROLE
        self.pg.query("CREATE ROLE %s LOGIN PASSWORD 'the-right-one'" % role)
        wrong = self.uri.replace("postgres:", role + ":", 1)
        station = StationProcess(self.ws, "--db", wrong)
        event = self.records_status(station, False, "PostgreSQL unreachable, 0 runs queued locally")
        self.assertIn('password authentication failed for user "%s"' % role, event[0]["text"])
        self.assertEqual(0, station.stop())
        self.assertNotIn(PASSWORD, json.dumps(station.events))

        self.pg.query("CREATE TABLE hollowstave_schema (version INTEGER NOT NULL);"
                      "INSERT INTO hollowstave_schema VALUES (99)")
        station = StationProcess(self.ws, "--db", self.uri)
        event = self.records_status(station, False, "PostgreSQL unreachable, 0 runs queued locally")
        self.assertIn("records of a newer station (schema 99)", event[0]["text"])
        self.assertEqual(0, station.stop())
        self.assertNotIn(PASSWORD, json.dumps(station.events))

    def test_db_from_the_settings_and_bad_uris(self):
        with open(os.path.join(self.ws.base, "station.ini"), "w") as f:
            f.write("[STATION]\r\ndb=%s\r\n" % self.uri)
        station = StationProcess(self.ws)
        self.records_status(station, True, "PostgreSQL connected, 0 runs sent")
        # Every station with a line database beats, installing or not.
        wait_for(lambda: self.pg.query("SELECT station, rollout FROM line_stations") == [
            [CAPTION, "line_sync=0: packages are added at the station"]], RUN_TIMEOUT,
            "the station's heartbeat")
        self.assertEqual(0, station.stop())
        for args in (["run", self.ws.base, "--db", "mysql://x"],
                     ["records", self.ws.base, "--db", self.uri],
                     ["records"], ["yield", "--db"]):
            out = hollowstave(self.ws, *args)
            self.assertEqual(2, out.returncode, (args, out.stderr))
            self.assertNotIn(PASSWORD, out.stderr)
        self.pg.stop()
        out = hollowstave(self.ws, "records", "--db", self.uri)
        self.assertEqual(1, out.returncode)
        self.assertIn("postgres:***@", out.stderr)
        self.assertNotIn(PASSWORD, out.stderr)


if __name__ == "__main__":
    pg_server.skip_or_fail_without_server()
    unittest.main(verbosity=2)
