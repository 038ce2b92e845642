"""The dashboard in a real browser: headless Chromium driven through
Selenium opens the page of a real `hollowstave run --web` while simulated
terminals flash, and checks what a supervisor would look at. Every wait is
for a condition, bounded; a screenshot is kept under the build folder.

Run as a script: exits 77 (skipped) when Chromium, its driver or Selenium
is missing, unless CI is set, where that is a failure."""
import os
import shutil
import sys
import tempfile
import unittest

from dashboard_cases import CAPTION, WebStation, web_workspace
import pg_server

WAIT = 90
ARTIFACTS = os.environ.get("HS_ARTIFACT_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "test-artifacts")
BIG = bytes(range(256)) * 4096  # 1 MiB: many percentages per image

# Every percentage a tile's bar shows, in order, per serial: what the test
# asserts on is what the page drew, not what it happens to show when looked at.
RECORDER = """
window.seen = {};
new MutationObserver((changes) => {
  for (const c of changes) {
    const fill = c.target;
    if (!fill.classList || !fill.classList.contains('fill')) continue;
    const tile = fill.closest('.tile');
    const serial = tile.querySelector('.serial').textContent;
    (window.seen[serial] = window.seen[serial] || []).push(
        [tile.dataset.state, Number(fill.dataset.percent)]);
  }
}).observe(document.getElementById('ports'),
           {subtree: true, attributes: true, attributeFilter: ['data-percent']});
"""


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    profile = tempfile.mkdtemp(prefix="hs_chromium_")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1280,1000"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    return driver, profile


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.ws = web_workspace()
        self.addCleanup(self.ws.close)
        self.ws.package(1, [("M50*V1.0", 0, ["boot.img", "system.img"])],
                        [("boot.img", "boot"), ("system.img", "system")],
                        packname="D:\\fw\\FW_M50_V2.1.zip",
                        images={"boot.img": BIG, "system.img": BIG})
        self.driver, profile = browser()
        self.addCleanup(shutil.rmtree, profile, True)
        self.addCleanup(self.driver.quit)

    def terminal(self, serial, faults=()):
        return self.ws.start_device(serial, variables={"version": "M50*V1.0", "product": "M50"},
                                    faults=faults)

    def until(self, condition, what):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, WAIT, poll_frequency=0.05).until(
                lambda d: condition(), what)
        except Exception:
            self.screenshot("failed")
            raise

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.abspath(os.path.join(ARTIFACTS, "dashboard-%s.png" % name))
        self.driver.save_screenshot(path)
        print("screenshot: " + path, file=sys.stderr)
        return path

    def tile(self, serial):
        return self.driver.execute_script("""
            for (const t of document.querySelectorAll('.tile')) {
              if (t.querySelector('.serial').textContent !== arguments[0]) continue;
              const fill = t.querySelector('.fill');
              return {port: t.id, state: t.dataset.state, look: t.className,
                      width: fill.getBoundingClientRect().width /
                             t.querySelector('.bar').getBoundingClientRect().width,
                      image: t.querySelector('.image').textContent,
                      failure: t.querySelector('.failure').textContent};
            }
            return null;""", serial)

    def seen(self, serial):
        return self.driver.execute_script("return window.seen[arguments[0]] || [];", serial)

    def link(self):
        return self.driver.find_element("id", "link").text

    def test_tiles_progress_failure_units_yield_and_a_station_restart(self):
        station = WebStation(self.ws)
        url = "http://%s:%d/" % (station.host, station.port)
        self.driver.get(url)
        self.until(lambda: self.link() == "live", "the page to follow the station")
        self.assertEqual(CAPTION, self.driver.find_element("id", "caption").text)
        self.driver.execute_script(RECORDER)

        self.terminal("GOOD1")
        self.terminal("BAD1", faults=["fail flash:boot value=partition locked"])
        # Held by its silent terminal once the second image is sent.
        hold = self.terminal("HOLD1", faults=["silence flash:system"])

        # Its second image was sent whole before the hold: every percentage
        # of it has been drawn by now.
        held = self.until(lambda: (lambda t: t if t and t["state"] == "flashing" and
                                   t["image"] == "image #2 system" else None)(self.tile("HOLD1")),
                          "HOLD1 to be held at its second image")
        self.assertEqual("tile flashing", held["look"])
        self.until(lambda: any(p > 0 for _, p in self.seen("HOLD1")), "HOLD1's bar to rise")
        good = self.until(lambda: (lambda t: t if t and "passed" in t["look"] else None)(
            self.tile("GOOD1")), "GOOD1 to pass")
        self.assertAlmostEqual(1.0, good["width"], places=2)
        flashing = [p for state, p in self.seen("GOOD1") if state == "flashing"]
        self.assertTrue(any(p > 0 for p in flashing), flashing)
        self.assertEqual(100, max(flashing))
        self.assertTrue(all(-1 <= p <= 100 for p in flashing), flashing)
        bad = self.until(lambda: (lambda t: t if t and "failed" in t["look"] else None)(
            self.tile("BAD1")), "BAD1 to fail")
        self.assertIn("partition locked", bad["failure"])
        self.assertEqual(3, len(self.driver.find_elements("css selector", ".tile")))

        def units():
            # In one go: the table is rebuilt whenever a run ends.
            return self.driver.execute_script("""
                const out = {};
                for (const row of document.querySelectorAll('#units tbody tr')) {
                  out[row.querySelector('.serial').textContent] = row.textContent;
                }
                return out;""")
        self.until(lambda: {"GOOD1", "BAD1"} <= set(units()), "the units table")
        self.assertIn("done", units()["GOOD1"])
        self.assertIn("partition locked", units()["BAD1"])
        self.until(lambda: "1 of 2 terminals" in self.driver.find_element("id", "yield-summary").text,
                   "the yield of the day")
        bars = self.driver.execute_script(
            "return [...document.querySelectorAll('#yield-chart rect.bar-units')]"
            ".map((r) => r.dataset.count);")
        self.assertEqual(["2"], bars)
        self.screenshot("flashing")

        # The held terminal is pulled: its run fails and says why.
        hold.stop()
        self.until(lambda: (lambda t: t and "failed" in t["look"] and t["failure"])(
            self.tile("HOLD1")), "HOLD1's failure")

        # The station restarts on the same address; the page follows it again.
        port = station.port
        self.assertEqual(0, station.stop())
        self.until(lambda: self.link() != "live", "the page to see the station gone")
        station = WebStation(self.ws, "127.0.0.1")  # a new port: the old one may linger
        self.driver.get(url.replace(":%d/" % port, ":%d/" % station.port))
        self.until(lambda: self.link() == "live", "the page to follow the new station")
        self.terminal("NEW1")
        self.until(lambda: (lambda t: t and "passed" in t["look"])(self.tile("NEW1")), "NEW1 to pass")
        self.until(lambda: "NEW1" in units(), "the units table after the restart")
        self.screenshot("final")
        self.assertEqual(0, station.stop())

    def records(self):
        return self.driver.execute_script("""
            const e = document.getElementById('records-status');
            return {text: e.textContent, look: e.className, state: e.dataset.state || ''};""")

    def test_records_trouble_only_when_the_line_database_cannot_take_the_runs(self):
        # The store's text varies with its counts ("PostgreSQL connected, 0
        # runs sent"); a healthy line database is not trouble for it.
        if pg_server.bin_dir() is None and not os.environ.get("CI"):
            self.skipTest("no postgresql binaries")
        pg = pg_server.PostgresServer()
        self.addCleanup(pg.close)
        station = WebStation(self.ws, "127.0.0.1", "--db", pg.uri())
        self.driver.get("http://%s:%d/" % (station.host, station.port))
        healthy = self.until(lambda: (lambda r: r if "PostgreSQL connected" in r["text"] else None)(
            self.records()), "the line database's state on the page")
        self.assertEqual(("", "connected"), (healthy["look"], healthy["state"]), healthy["text"])

        # The database goes away: the next run waits in the station's file,
        # and now the page shows trouble.
        pg.stop()
        self.terminal("PG1")
        self.assertEqual("done", station.ended(1)[0]["result"])
        away = self.until(lambda: (lambda r: r if r["state"] == "unreachable" else None)(
            self.records()), "the unreachable database on the page")
        self.assertEqual("trouble", away["look"])
        self.assertIn("PostgreSQL", away["text"])
        self.screenshot("records-unreachable")
        self.assertEqual(0, station.stop())


def have_browser():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return bool(shutil.which("chromium") and shutil.which("chromedriver"))


if __name__ == "__main__":
    if not have_browser():
        if os.environ.get("CI"):
            print("browser tests: chromium, chromium-driver or python3-selenium missing "
                  "(scripts/setup.sh installs them)", file=sys.stderr)
            sys.exit(1)
        print("browser tests skipped: no chromium, chromium-driver or python3-selenium",
              file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
