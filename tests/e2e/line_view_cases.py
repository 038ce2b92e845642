"""The line view over a real PostgreSQL server: a real `hollowstave line
serve`, logged in as the viewer role of docs/line.md, its JSON API and its
access-token rules; and its page in headless Chromium with three real
stations of the line flashing simulated terminals: their states, a station
on another package set than the published one, the yields, a hostile
caption and failure text shown as text, and the page following the line
without a reload. Every wait is for a condition, bounded.

Exit code 77 (skipped) only when the postgresql binaries are missing and
the CI variable is unset; the browser case is skipped without Chromium,
except in CI."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

from browser_cases import ARTIFACTS, browser, have_browser
from harness import BIN, check_sanitizers, wait_for
from line_cases import LineFixture, PASSWORD, hollowstave
import pg_server
from station_cases import RUN_TIMEOUT, StationProcess, reached

TOKEN = "line-view-token-5f1c"
WAIT = 90
HOSTILE = "<img src=x onerror=window.pwned=1>"
DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "line.md")


def noon_env(env):
    """`env` with a time zone in which it is about noon now: the view's
    "today" does not turn while a test runs, whenever it runs."""
    import time
    east = 12 - time.gmtime().tm_hour
    return dict(env, TZ="HSV%+d" % -east)  # POSIX: the offset west of UTC


class LineServe:
    """`hollowstave line serve`, until stopped; its address from its first line."""

    def __init__(self, test, uri, web="127.0.0.1:0", token=TOKEN):
        args = [os.path.join(BIN, "hollowstave"), "line", "serve", "--db", uri, "--web", web]
        if token is not None:
            path = os.path.join(test.tools.root, "line-view.token")
            with open(path, "w") as f:
                f.write(token + "\n")
            args += ["--token-file", path]
        self.process = subprocess.Popen(args, env=noon_env(test.tools.env), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        test.tools.processes.append(self.process)
        first = self.process.stdout.readline()
        match = re.match(r"line view at http://[^/]*:(\d+)/", first)
        if not match:
            raise AssertionError("line serve did not start: %s%s" % (
                first, self.process.stderr.read()))
        self.base = "http://127.0.0.1:%s" % match.group(1)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(RUN_TIMEOUT)
        stderr = self.process.stderr.read()
        check_sanitizers(self.process.returncode, stderr)
        return self.process.returncode, stderr

    def request(self, path, method="GET", headers=None):
        """(status, body) of one request."""
        req = urllib.request.Request(self.base + path, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def figures(self):
        status, body = self.request("/api/line?token=" + TOKEN)
        return json.loads(body) if status == 200 else None


def viewer_uri(test):
    """The viewer role of docs/line.md, made as the docs say, its URI."""
    test.line("status", "--db", test.uri)  # the publisher makes the tables
    with open(DOCS) as f:
        blocks = re.findall(r"```sql\n(.*?)```", f.read(), re.S)
    roles = next(b for b in blocks if "hollowstave_station" in b)
    test.pg.query(roles.replace("PASSWORD '...'", ""))
    return test.uri.replace("postgresql://postgres:", "postgresql://line_viewer:")


def station_by_name(figures, name):
    return next(s for s in figures["stations"] if s["station"] == name)


class LineViewApiTest(LineFixture):
    def run_row(self, station, local_id, serial, result, failure="", minutes_ago=1):
        self.pg.query(
            "INSERT INTO runs (station, host, local_id, port, physical_id, interface_path, serial, "
            "identity, boot_version, result, failure_text, left_during_run, started_at, ended_at, "
            "started_ms, duration_ms, log_path) VALUES ('%s', 'h', %d, 1, 'p', 'i', '%s', '', '', "
            "'%s', '%s', 0, '', '', (extract(epoch FROM now()) * 1000)::bigint - %d, 1000, '')"
            % (station, local_id, serial, result, failure.replace("'", "''"),
               minutes_ago * 60000))

    def heartbeat(self, station, busy=0, age="-1 hour", digest=""):
        """A heartbeat row; by default seen an hour ahead, so that it is
        online however long the view takes to read it."""
        self.pg.query(
            "INSERT INTO line_stations (station, host, version, set_digest, ports, busy_ports, "
            "pending_records, last_seen) VALUES ('%s', 'h', '1.0', '%s', 4, %d, 0, "
            "now() - interval '%s')" % (station.replace("'", "''"), digest, busy, age))

    def test_json_api_token_rules_and_live_events_as_the_viewer_role(self):
        uri = viewer_uri(self)
        self.publish(self.package("V1", "old"))
        self.heartbeat("Line A1", busy=2, digest=self.published_digest())
        self.heartbeat(HOSTILE)
        self.heartbeat("Line C1", age="1 hour")
        self.run_row("Line A1", 1, "U1", "done")
        self.run_row("Line A1", 2, "U2", "failed", "remote: " + HOSTILE)
        self.run_row(HOSTILE, 1, "U3", "failed", "remote: " + HOSTILE)
        self.run_row("Line C1", 1, "U4", "done", minutes_ago=60 * 48)  # not today
        view = LineServe(self, uri)

        def read():
            f = view.figures()
            return f if f and f["line"]["runs"] == 3 else None
        wait_for(read, WAIT, "the figures of today's runs")
        f = read()
        self.assertEqual("", f["trouble"])
        self.assertEqual({"units": 3, "passed": 1}, {k: f["line"][k] for k in ("units", "passed")})
        self.assertEqual([{"count": 2, "text": "failed: remote: " + HOSTILE}], f["failures"])
        self.assertEqual(["FW_M50_V1.zip"], [p["name"] for p in f["package_set"]])
        want = {  # station: (state, set matches, units, passed)
            "Line A1": ("flashing", True, 2, 1),
            HOSTILE: ("online", False, 1, 0),
            "Line C1": ("offline", False, 0, 0),
        }
        got = {s["station"]: (s["state"], s["set_matches"], s["yield"]["units"],
                              s["yield"]["passed"]) for s in f["stations"]}
        self.assertEqual(want, got)
        self.assertEqual(["U2", "U1"], [r["serial"] for r in
                                        station_by_name(f, "Line A1")["recent"]])

        # The terminal's figures are the page's (the same reading, same JSON).
        env = noon_env(self.tools.env)  # the view's zone: the same day and hours
        printed = json.loads(hollowstave(env, "line", "status", "--db", uri, "--json").stdout)
        served = view.figures()
        for figures in (printed, served):
            figures.pop("time")
            for s in figures["stations"]:
                s.pop("last_seen")
        self.assertEqual(served.pop("trouble"), "")
        self.assertEqual(served, printed)
        text = hollowstave(env, "line", "status", "--db", uri).stdout
        self.assertIn("Line A1@h  online, flashing 2 of 4", text)
        self.assertIn("first-pass yield today 1 of 2 (50.0%), 2 runs", text)
        self.assertRegex(text, r"line today \(since [^)]*\): first-pass yield 1 of 3 \(33\.3%\)")
        self.assertIn("      2  failed: remote: " + HOSTILE, text)

        # The dashboard's token rules: the page and the data need it, in
        # the header or the address; the script and style do not; only GET.
        bearer = {"Authorization": "Bearer " + TOKEN}
        cases = [  # (method, path, headers, status)
            ("GET", "/", {}, 401),
            ("GET", "/api/line", {}, 401),
            ("GET", "/api/events", {}, 401),
            ("GET", "/api/line?token=wrong", {}, 401),
            ("GET", "/api/line", {"Authorization": "Bearer " + TOKEN + "x"}, 401),
            ("GET", "/api/line?token=" + TOKEN, {}, 200),
            ("GET", "/api/line", bearer, 200),
            ("GET", "/?token=" + TOKEN, {}, 200),
            ("GET", "/line.js", {}, 200),
            ("GET", "/style.css", {}, 200),
            ("GET", "/app.js", bearer, 404),  # the station's dashboard, not this page
            ("POST", "/api/line", bearer, 405),
            ("GET", "/api/line?since=1h", bearer, 400),
        ]
        for method, path, headers, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                self.assertEqual(status, view.request(path, method, headers)[0])

        # Live: a new heartbeat reaches an open stream without asking.
        req = urllib.request.Request(view.base + "/api/events", headers=bearer)
        with urllib.request.urlopen(req, timeout=WAIT) as stream:
            first = json.loads(next(l for l in stream if l.startswith(b"data: "))[6:])
            self.assertEqual(3, len(first["figures"]["stations"]))
            self.heartbeat("Line D1")
            for line in stream:
                if line.startswith(b"data: "):
                    names = [s["station"] for s in json.loads(line[6:])["figures"]["stations"]]
                    if "Line D1" in names:
                        break

        # The database away: the last figures stay, with why; back, it
        # connects again and the trouble goes.
        self.pg.stop()
        # (a reading cut short says so first; then each try to connect)
        wait_for(lambda: "cannot connect" in (view.figures() or {}).get("trouble", ""), WAIT,
                 "the trouble said")
        away = view.figures()
        self.assertNotIn(PASSWORD, away["trouble"])
        self.assertEqual(3, away["line"]["runs"])
        self.pg.start()
        wait_for(lambda: (view.figures() or {}).get("trouble") == "", WAIT, "the view back")
        code, stderr = view.stop()
        self.assertEqual(0, code)
        self.assertNotIn(PASSWORD, stderr)

    def test_serve_refuses_what_it_cannot_serve_safely(self):
        cases = [  # (arguments, token, exit code, text on stderr)
            (["--web", "0.0.0.0:0"], None, 1, "needs --token-file"),
            (["--web", "127.0.0.1:0"], "", 1, "holds no token"),
            ([], None, 2, "--web HOST:PORT is needed"),
            (["--web", "127.0.0.1:0", "--json"], None, 2, "--json is for status"),
        ]
        for args, token, code, text in cases:
            with self.subTest(args=args, token=token):
                extra = []
                if token is not None:
                    path = os.path.join(self.tools.root, "empty.token")
                    with open(path, "w") as f:
                        f.write(token)
                    extra = ["--token-file", path]
                out = self.line("serve", "--db", self.uri, *args, *extra, code=code)
                self.assertIn(text, out.stderr)


@unittest.skipUnless(have_browser(), "no chromium, chromium-driver or python3-selenium")
class LineViewBrowserTest(LineFixture):
    def setUp(self):
        super().setUp()
        self.driver, profile = browser("1400,1200")
        self.addCleanup(shutil.rmtree, profile, True)
        self.addCleanup(self.driver.quit)

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.abspath(os.path.join(ARTIFACTS, "line-view-%s.png" % name))
        self.driver.save_screenshot(path)
        print("screenshot: " + path, file=sys.stderr)

    def until(self, condition, what):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, WAIT, poll_frequency=0.1).until(
                lambda d: condition(), what)
        except Exception:
            self.screenshot("failed")
            raise

    def tiles(self):
        return self.driver.execute_script("""
            const out = {};
            for (const t of document.querySelectorAll('#stations .station')) {
              out[t.dataset.station] = {
                state: t.dataset.state, word: t.querySelector('.state').textContent,
                name: t.querySelector('.name').textContent,
                yield: t.querySelector('.yield').textContent,
                matches: t.querySelector('.set').dataset.matches,
                recent: [...t.querySelectorAll('.recent tbody tr')].map(
                    (r) => r.children[2].textContent)};
            }
            return out;""")

    def number(self, name):
        return self.driver.find_element("css selector", "#%s .value" % name).text

    def test_three_stations_states_set_yield_hostile_text_and_live_updates(self):
        terminal = {"version": "M50*V1.0", "product": "M50"}
        a = self.station_dir("Line A1")
        h = self.station_dir(HOSTILE, trusted=("old",))  # refuses V2 below: keeps V1
        c = self.station_dir("Line C1")
        stations = {ws.caption: StationProcess(ws) for ws in (a, h, c)}
        self.publish(self.package("V1", "old"))
        for ws in (a, h, c):
            wait_for(lambda: self.installed(ws) == "V1", RUN_TIMEOUT, ws.caption + " on V1")
        self.publish(self.package("V2", "new"))
        for ws in (a, c):
            wait_for(lambda: self.installed(ws) == "V2", RUN_TIMEOUT, ws.caption + " on V2")
        wait_for(lambda: "refused" in (self.beat(h) or ["", ""])[1], RUN_TIMEOUT,
                 "the hostile station's refusal")

        good = a.start_device("GOOD1", variables=terminal)
        bad = h.start_device("BAD1", variables=terminal,
                             faults=["fail flash:boot value=" + HOSTILE])
        stations[a.caption].ended(1)
        stations[h.caption].ended(1)
        held = c.start_device("HELD1", variables=terminal, faults=["silence flash:boot"])
        reached(held, "flash:boot")

        view = LineServe(self, self.uri)
        self.driver.get(view.base + "/?token=" + TOKEN)
        self.until(lambda: self.driver.find_element("id", "link").text == "live", "the stream")
        # (state, set matches, yield) once every heartbeat and run is in.
        want = {"Line A1": ["online", "1", "100.0%"], HOSTILE: ["online", "0", "0.0%"],
                "Line C1": ["flashing", "1", "-"]}
        self.until(lambda: {k: [v["state"], v["matches"], v["yield"]]
                            for k, v in self.tiles().items()} == want
                   and self.number("n-yield") == "50.0%", "the three stations as they are")
        tiles = self.tiles()
        self.assertRegex(tiles["Line C1"]["word"], r"^FLASHING 1 of \d+$")
        self.assertEqual(HOSTILE + " @ ", tiles[HOSTILE]["name"][:len(HOSTILE) + 3])
        failures = self.driver.find_element("css selector", "#failures tbody").text
        self.assertIn(HOSTILE, failures)
        self.assertIn(HOSTILE, tiles[HOSTILE]["recent"][0])
        self.assertIsNone(self.driver.execute_script("return window.pwned"))
        self.assertEqual(0, self.driver.execute_script(
            "return document.querySelectorAll('#live img').length"))
        self.screenshot("three-stations")

        # Live, without a reload: the held unit leaves (a failed run) and a
        # station stops beating.
        self.driver.execute_script("window.kept = 1")
        held.stop()
        stations[c.caption].ended(1)
        self.until(lambda: self.tiles()["Line C1"]["state"] == "online"
                   and len(self.tiles()["Line C1"]["recent"]) == 1, "the held unit's run")
        self.until(lambda: self.number("n-units") == "3", "three units today")
        self.assertEqual("33.3%", self.number("n-yield"))
        self.assertEqual(0, stations[a.caption].stop())
        self.until(lambda: self.tiles()["Line A1"]["state"] == "offline", "Line A1 offline")
        self.assertTrue(self.tiles()["Line A1"]["word"].startswith("OFFLINE since "))
        self.assertEqual(1, self.driver.execute_script("return window.kept"))
        good.stop()
        bad.stop()
        for ws in (h, c):
            self.assertEqual(0, stations[ws.caption].stop())
        self.assertEqual(0, view.stop()[0])


if __name__ == "__main__":
    pg_server.skip_or_fail_without_server()
    if os.environ.get("CI") and not have_browser():
        print("the line view's browser case: chromium, chromium-driver or python3-selenium "
              "missing (scripts/setup.sh installs them)", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
