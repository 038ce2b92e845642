"""The line's package rollout over a real PostgreSQL server: real stations
(each in a workspace of its own, with line_sync=1), simulated terminals,
`hollowstave line publish|retire|status`. A station offline during a
publish catches up when it starts; one that does not trust the signer keeps
its set and says why, to the line; a publish while a run is held at one
command waits for it, holding new starts, and the next run flashes the new
package.

Exit code 77 (skipped) only when the postgresql binaries are missing and
the CI variable is unset: in CI a missing server is a failure."""
import hashlib
import os
import re
import subprocess
import unittest
import zipfile

from harness import BIN, Workspace, check_sanitizers, wait_for
import pg_server
from station_cases import BOOT, RUN_TIMEOUT, StationProcess, reached, records

PASSWORD = "s3cret-never-shown"


def crlf(*lines):
    return "".join(line + "\r\n" for line in lines)


def hollowstave(env, *args, code=0):
    out = subprocess.run([os.path.join(BIN, "hollowstave")] + list(args), env=env,
                         capture_output=True, text=True, timeout=RUN_TIMEOUT)
    check_sanitizers(out.returncode, out.stderr)
    if code is not None and out.returncode != code:
        raise AssertionError("hollowstave %s: exit %d: %s%s" % (
            " ".join(args), out.returncode, out.stdout, out.stderr))
    return out


class LineFixture(unittest.TestCase):
    """A server, a publisher's tools and keys, stations of the line."""

    def setUp(self):
        self.pg = pg_server.PostgresServer()
        self.addCleanup(self.pg.close)
        self.uri = self.pg.uri(PASSWORD)  # trust ignores it; it must show nowhere
        self.tools = self.workspace()
        self.keys = {}
        for name in ("old", "new"):
            key = os.path.join(self.tools.root, name)
            hollowstave(self.tools.env, "key", "new", key, "--no-passphrase")
            with open(key + ".pub") as f:
                self.keys[name] = (key, f.read().splitlines()[1])

    def workspace(self):
        ws = Workspace()
        self.addCleanup(lambda: self.assertEqual([], ws.sanitizer_failures))
        self.addCleanup(ws.close)
        return ws

    def station_dir(self, caption, trusted=("old", "new")):
        ws = self.workspace()
        ws.para(caption)
        os.makedirs(os.path.join(ws.base, "unzip"), exist_ok=True)
        ws.write("station.ini", crlf(
            "[STATION]", "db=" + self.uri, "line_sync=1", "require_signed=1", "[TRUSTED_KEYS]",
            *("%s=%s" % (k, self.keys[k][1]) for k in trusted)))
        ws.caption = caption
        return ws

    def package(self, version, key):
        """A signed zip whose package version is `version`."""
        path = os.path.join(self.tools.root, "FW_M50_%s.zip" % version)
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("newconfig.ini", crlf(
                "[GROUPCOUNT]", "count=1", "[GROUP0]", "ver=M50*V1.0", "count=1", "boot=0",
                "FILE0=boot.img", "[FILECOUNT]", "count=1", "[FILE0]", "sector=boot",
                "fullname=boot.img", "ver=1.0", "isupdate=0",
                "[VERSION]", "PACKNAME=D:\\fw\\FW_M50_%s.zip" % version))
            z.writestr("boot.img", BOOT + version.encode())
        hollowstave(self.tools.env, "package", "sign", path, "--key", self.keys[key][0] + ".key")
        return path

    def line(self, *args, code=0):
        out = hollowstave(self.tools.env, "line", *args, code=code)
        self.assertNotIn(PASSWORD, out.stdout + out.stderr)
        return out

    def publish(self, zip_path, *extra):
        keys = sum((["--key", self.keys[k][0] + ".pub"] for k in self.keys), [])
        return self.line("publish", zip_path, "--db", self.uri, "--slot", "1", *keys, *extra)

    def installed(self, ws):
        """The version in the station's slot 1, or None."""
        path = os.path.join(ws.base, "unzip", "1", "newconfig.ini")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return re.search(r"FW_M50_(\w+)\.zip", f.read()).group(1)

    def beat(self, ws):
        """The station's heartbeat row: set digest and rollout text."""
        rows = self.pg.query("SELECT set_digest, rollout FROM line_stations WHERE station = '%s'"
                             % ws.caption)
        return rows[0] if rows else None

    def published_digest(self):
        """The set digest of every station's set while one row is published."""
        rows = self.pg.query("SELECT slot, package FROM line_package_set ORDER BY slot")
        if not rows:
            return ""
        text = "".join("%s %s\n" % (slot, package) for slot, package in rows)
        return hashlib.sha256(text.encode()).hexdigest()


class LineTest(LineFixture):
    def test_publish_to_all_offline_catch_up_refused_signer_and_retire(self):
        a = self.station_dir("Line A1")
        b = self.station_dir("Line A2")
        c = self.station_dir("Line B1", trusted=("old",))
        stations = {ws.caption: StationProcess(ws) for ws in (a, c)}  # b is offline

        v1 = self.publish(self.package("V1", "old")).stdout
        self.assertIn("into slot 1 of stations '*'", v1)
        for ws in (a, c):
            wait_for(lambda: self.installed(ws) == "V1", RUN_TIMEOUT, ws.caption + " on V1")
        stations[b.caption] = StationProcess(b)
        wait_for(lambda: self.installed(b) == "V1", RUN_TIMEOUT, "the offline station catching up")
        digest = self.published_digest()
        for ws in (a, b, c):
            wait_for(lambda: (self.beat(ws) or [""])[0] == digest, RUN_TIMEOUT,
                     ws.caption + "'s heartbeat naming the set")
        self.assertEqual([["1"]], self.pg.query("SELECT count(*) FROM line_packages"))

        # Signed with a key station c does not trust: it keeps V1 and says so.
        self.publish(self.package("V2", "new"))
        for ws in (a, b):
            wait_for(lambda: self.installed(ws) == "V2", RUN_TIMEOUT, ws.caption + " on V2")
        refused = stations[c.caption].wait(
            lambda e: e["event"] == "warning" and "is refused" in e["reason"], what="the refusal")
        self.assertIn("not one of the station's trusted keys", refused[0]["reason"])
        self.assertEqual("V1", self.installed(c))
        self.assertEqual([["f"]], self.pg.query(
            "SELECT ok FROM line_rollouts WHERE station = 'Line B1' AND text LIKE '%refused%'"))
        wait_for(lambda: "refused" in self.beat(c)[1], RUN_TIMEOUT, "the refusal in the heartbeat")
        status = self.line("status", "--db", self.uri).stdout
        self.assertEqual(3, status.count("online"), status)
        self.assertEqual(2, status.count("(the published one)"), status)
        self.assertRegex(status, r"Line B1@.*\(published: [0-9a-f]{12}\)\n    last rollout: .*refused")

        # One unit on two stations: both runs, whichever station.
        for ws in (a, b):
            device = ws.start_device("SHARED1", variables={"version": "M50*V1.0", "product": "M50"})
            stations[ws.caption].ended(1)
            device.stop()
        wait_for(lambda: self.pg.query("SELECT count(*) FROM runs WHERE serial = 'SHARED1'")
                 == [["2"]], RUN_TIMEOUT, "both runs sent")
        runs = hollowstave(self.tools.env, "records", "--db", self.uri, "--serial", "SHARED1",
                           "--format", "json").stdout
        self.assertEqual(2, runs.count('"serial": "SHARED1"'), runs)
        self.assertIn('"version": "V2"', runs)

        self.line("retire", "--db", self.uri, "--slot", "1")
        for ws in (a, b, c):
            wait_for(lambda: self.installed(ws) is None, RUN_TIMEOUT, ws.caption + " emptied")
        self.assertEqual([["0"]], self.pg.query("SELECT count(*) FROM line_packages"))
        out = self.line("retire", "--db", self.uri, "--slot", "1", code=1)
        self.assertIn("has no slot 1", out.stderr)
        for s in stations.values():
            self.assertEqual(0, s.stop())
            self.assertNotIn(PASSWORD, str(s.events))

    def test_a_publish_while_a_run_is_held_waits_for_it(self):
        a = self.station_dir("Line A1")
        station = StationProcess(a)
        self.publish(self.package("V1", "old"))
        wait_for(lambda: self.installed(a) == "V1", RUN_TIMEOUT, "V1")
        held = a.start_device("HELD1", variables={"version": "M50*V1.0", "product": "M50"},
                              faults=["silence flash:boot"])
        reached(held, "flash:boot")
        self.publish(self.package("V2", "old"))
        wait_for(lambda: "waits for the running workers" in (self.beat(a) or ["", ""])[1],
                 RUN_TIMEOUT, "the station to say the set waits")
        self.assertEqual("V1", self.installed(a))
        # Held back while the change waits, then run on the new package.
        late = a.start_device("LATE1", variables={"version": "M50*V1.0", "product": "M50"})
        station.wait(lambda e: e["event"] == "deferred" and "being installed" in e["reason"],
                     what="the late terminal held")
        held.stop()
        station.ended(2)
        self.assertEqual("V2", self.installed(a))
        late.stop()
        self.assertEqual(0, station.stop())
        by_serial = {r["serial"]: r for r in records(a)}
        self.assertEqual("failed", by_serial["HELD1"]["result"])  # it left mid-run
        self.assertEqual("done", by_serial["LATE1"]["result"])
        self.assertEqual("V2", by_serial["LATE1"]["packages"][0]["version"])

    def test_publish_refuses_what_the_line_would_not_run(self):
        v1 = self.package("V1", "old")
        keys = ["--key", self.keys["new"][0] + ".pub"]
        cases = [  # (arguments, exit code, text on stderr)
            (["publish", v1, "--db", self.uri, "--slot", "1"] + keys, 1,
             "which is not one of the --key public keys"),
            (["publish", v1, "--db", self.uri, "--slot", "50"], 2, "--slot takes 0 to 49"),
            (["publish", v1, "--slot", "1"], 2, "--db is needed"),
            (["retire", "--db", "mysql://x", "--slot", "1"], 2, "postgresql://"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args[:1] + args[2:]):
                self.assertIn(text, self.line(*args, code=code).stderr)
        unsigned = os.path.join(self.tools.root, "unsigned.zip")
        with zipfile.ZipFile(v1) as src, zipfile.ZipFile(unsigned, "w") as dst:
            for name in ("newconfig.ini", "boot.img"):
                dst.writestr(name, src.read(name))
        self.assertIn("signed packages only", self.line(
            "publish", unsigned, "--db", self.uri, "--slot", "1", code=1).stderr)
        self.pg.query("INSERT INTO line_settings VALUES ('allow_unsigned', '1')")
        self.assertIn("not signed", self.line(
            "publish", unsigned, "--db", self.uri, "--slot", "1").stdout)
        self.assertEqual([["0"]], self.pg.query("SELECT count(*) FROM line_rollouts"))

        # A row no publish writes (by hand, or by a hostile hand) leads no
        # station out of its folder: it is refused whole.
        ws = self.station_dir("Line A1")
        sha = self.pg.query("SELECT sha256 FROM line_packages")[0][0]
        self.pg.query("INSERT INTO line_packages (sha256, name, size, chunks, manifest_sha256, "
                      "signer, trusted_comment) VALUES ('../../../escape', 'x', 0, 0, '', '', '');"
                      "INSERT INTO line_package_set (slot, stations, package) "
                      "VALUES (2, 'Line*', '../../../escape'), (77, '*', '%s')" % sha)
        station = StationProcess(ws)
        station.wait(lambda e: e["event"] == "warning" and "slot 2 is not one line publish "
                     "writes" in e["reason"], what="the row refused")
        self.assertEqual(0, station.stop())
        self.assertEqual([], os.listdir(os.path.join(ws.base, "unzip")))
        self.assertFalse(os.path.exists(os.path.normpath(
            os.path.join(ws.base, "line-staging", "../../../escape.zip"))))


    def test_the_station_role_of_the_docs_reads_packages_and_writes_its_own_rows(self):
        # The roles exactly as docs/line.md gives them, the tables made by
        # the publisher (here the server's superuser) first.
        self.line("status", "--db", self.uri)
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "line.md")) as f:
            blocks = re.findall(r"```sql\n(.*?)```", f.read(), re.S)
        roles = next(b for b in blocks if "hollowstave_station" in b)
        self.pg.query(roles.replace("PASSWORD '...'", ""))

        def as_station(sql, code=0):
            out = subprocess.run([os.path.join(self.pg.bin, "psql"), "-X", "-At", "-h",
                                  self.pg.socket_dir, "-U", "station_a1", "-d", "postgres",
                                  "-v", "ON_ERROR_STOP=1", "-c", sql],
                                 capture_output=True, text=True, timeout=RUN_TIMEOUT)
            self.assertEqual(code, out.returncode, (sql, out.stderr))
            return out.stdout.strip()

        a = self.station_dir("Line A1")
        a.write("station.ini", a.read("station.ini").replace(
            "db=postgresql://postgres:", "db=postgresql://station_a1:"))
        station = StationProcess(a)
        self.publish(self.package("V1", "old"))
        wait_for(lambda: self.installed(a) == "V1", RUN_TIMEOUT, "V1 under the station role")
        device = a.start_device("ROLE1", variables={"version": "M50*V1.0", "product": "M50"})
        station.ended(1)
        device.stop()
        wait_for(lambda: self.pg.query("SELECT count(*) FROM runs WHERE db_user = 'station_a1'")
                 == [["1"]], RUN_TIMEOUT, "the run sent under the station role")
        wait_for(lambda: self.pg.query("SELECT db_user FROM line_stations") == [["station_a1"]],
                 RUN_TIMEOUT, "the heartbeat under the station role")
        self.assertEqual(0, station.stop())
        self.assertEqual([], station.matching(lambda e: e["event"] in ("warning", "error")))

        self.pg.query("INSERT INTO line_stations (station, host, version, set_digest, ports, "
                      "busy_ports, pending_records, db_user) VALUES ('Other', 'h', '', '', 1, 0, "
                      "0, 'station_b1')")
        self.assertEqual("UPDATE 0", as_station("UPDATE line_stations SET rollout = 'x' "
                                                "WHERE station = 'Other'"))
        for sql in ("INSERT INTO line_settings VALUES ('allow_unsigned', '1')",
                    "DELETE FROM line_package_set",
                    "INSERT INTO line_rollouts (station, host, set_digest, ok, text, db_user) "
                    "VALUES ('Other', 'h', '', true, 'forged', 'station_b1')"):
            with self.subTest(sql=sql):
                as_station(sql, code=1)


if __name__ == "__main__":
    pg_server.skip_or_fail_without_server()
    unittest.main(verbosity=2)
