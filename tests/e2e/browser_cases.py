"""The dashboard in a real browser: headless Chromium driven through
Selenium opens the page of a real `hollowstave run --web` while simulated
terminals flash, and checks what a supervisor would look at. Every wait is
for a condition, bounded; a screenshot is kept under the build folder.

Run as a script: exits 77 (skipped) when Chromium, its driver or Selenium
is missing, unless CI is set, where that is a failure."""
import os
import shutil
import socket
import sys
import tempfile
import unittest

from dashboard_cases import CAPTION, TOKEN, WebStation, web_workspace
from station_cases import records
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


def browser(size="1280,1000"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    profile = tempfile.mkdtemp(prefix="hs_chromium_")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=" + size):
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
                      failure: t.querySelector('.failure').textContent,
                      note: t.querySelector('.note').textContent,
                      label: t.querySelector('.label').textContent,
                      markup: t.querySelectorAll('.label *').length};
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
        # The whole fixture, in port order, whatever has arrived.
        self.assertEqual(["port-%d" % i for i in range(1, 17)], self.driver.execute_script(
            "return [...document.querySelectorAll('.tile')].map((t) => t.id);"))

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
        self.until(lambda: self.driver.execute_script(
            "return [...document.querySelectorAll('#yield-chart text.count')]"
            ".map((t) => t.textContent);") == ["2"], "the chart's count of the hour")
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


WORDS = {"PASS", "FAIL", "FLASHING", "WAITING", "NO FIRMWARE", "STUCK", "EMPTY"}
# A serial a careless page would take for markup.
MARKUP_SERIAL = "<b>HTML1"
FADE_MINUTES = 45

# The tiles as a person reads them: by port, the word and what is around it.
TILES = """
return [...document.querySelectorAll('.tile')].map((t) => ({
  id: t.id, word: t.querySelector('.word').textContent, look: t.className, state: t.dataset.state,
  serial: t.querySelector('.serial').textContent, bold: t.querySelectorAll('b').length,
  hub: t.querySelector('.hub').textContent,
  when: t.querySelector('.when').textContent, note: t.querySelector('.note').textContent,
  failure: t.querySelector('.failure').textContent, advice: t.querySelector('.advice').textContent,
  log: t.querySelector('.log').getAttribute('href'), old: t.dataset.old,
  counters: t.querySelector('.counters').textContent,
  size: parseFloat(getComputedStyle(t.querySelector('.word')).fontSize),
  fits: t.querySelector('.word').scrollWidth <= t.querySelector('.word').clientWidth,
  right: t.getBoundingClientRect().right}));"""

ALARMS = """
return [...document.querySelectorAll('#alarm-list li.alarm')].map(
    (li) => [li.dataset.kind, li.querySelector('.text').textContent]);"""


class LineTest(unittest.TestCase):
    """A line of 16 ports as a supervisor walks it: passing, failing,
    flashing, stuck and refused terminals and one waiting for its second
    run after a boot-loader update, at a desk screen's and a tablet's size;
    then the station restarts."""

    def setUp(self):
        self.ws = web_workspace()
        self.addCleanup(self.ws.close)
        ws = self.ws
        # A boot loader newer than BL1's only: the others take it as it is.
        ws.package(0, [("M50*V1.0", 1, ["aboot.img"])], [("aboot.img", "aboot")],
                   packname="D:\\fw\\BOOT_M50_V1.0.zip", images={"aboot.img": BIG[:1000]})
        ws.package(1, [("M50*V1.0", 0, ["boot.img", "system.img"])],
                   [("boot.img", "boot"), ("system.img", "system")],
                   packname="D:\\fw\\FW_M50_V2.1.zip",
                   images={"boot.img": BIG, "system.img": BIG})
        # Every port pinned, so that one more terminal is refused.
        self.serials = ["GOOD1", "GOOD2", "BAD1", "FLASH1", "STUCK1", "BL1", MARKUP_SERIAL]
        pinned = self.serials + ["FILL%d" % i for i in range(len(self.serials) + 1, 17)]
        # An MES that refuses every connection: a port bound, never listening.
        self.mes = socket.socket()
        self.addCleanup(self.mes.close)
        self.mes.bind(("127.0.0.1", 0))
        ws.write("station.ini", "[STATION]\r\nports=16\r\nstuck_seconds=30\r\nalert_stuck=1\r\n"
                 "mes_url=http://127.0.0.1:%d/units\r\n" % self.mes.getsockname()[1] +
                 "dashboard_fade_minutes=%d\r\n[PORTS]\r\n" % FADE_MINUTES +
                 "".join("sim-%s=%d\r\n" % (s, i) for i, s in enumerate(pinned, 1)))
        self.driver, profile = browser("1920,1080")
        self.addCleanup(shutil.rmtree, profile, True)
        self.addCleanup(self.driver.quit)

    def terminal(self, serial, version="M50*V1.0", faults=(), extra=()):
        return self.ws.start_device(serial, variables={"version": version, "product": version[:3]},
                                    faults=faults, extra=extra)

    until = BrowserTest.until
    screenshot = BrowserTest.screenshot

    def tiles(self):
        return self.driver.execute_script(TILES)

    def words(self):
        return [t["word"] for t in self.tiles()]

    def open(self, station):
        self.driver.get("http://%s:%d/" % (station.host, station.port))
        self.until(lambda: self.driver.find_element("id", "link").text == "live", "the page to be live")

    def test_sixteen_ports_in_words_with_alarms_and_a_restart(self):
        station = WebStation(self.ws)
        self.open(station)
        # Before any terminal: the whole fixture, in order, each port a word.
        self.until(lambda: len(self.tiles()) == 16, "the fixed grid")
        self.assertEqual(["port-%d" % i for i in range(1, 17)], [t["id"] for t in self.tiles()])
        self.assertEqual(["EMPTY"] * 16, self.words())
        self.assertEqual([], self.driver.execute_script(ALARMS))

        self.terminal("GOOD1")
        good2 = self.terminal("GOOD2")
        self.terminal(MARKUP_SERIAL)
        self.terminal("BAD1", faults=["fail flash:system value=partition locked"])
        # Two minutes of flashing, longer than the test needs it. Its small
        # download buffer sends each image as 64 KiB sparse pieces, so that
        # it speaks every few seconds, far below stuck_seconds: a whole
        # image in one download would keep it quiet for 50 s at this rate.
        # FLASH1 and STUCK1 hang from one hub, the others from none.
        flashing = self.terminal("FLASH1", extra=["--link-rate", "20k", "--max-download", "0x10000",
                                                  "--hub", "line A"])
        stuck = self.terminal("STUCK1", faults=["silence flash:system"],
                              extra=["--hub", "line A", "--link-latency", "1"])
        # Sent into its new boot loader, it stays away for the test.
        self.terminal("BL1", version="M50*V0.9",
                      extra=["--bus", "--bootloader-delay", "3600000"])
        self.terminal("EXTRA1")

        expected = ["PASS", "PASS", "FAIL", "FLASHING", "STUCK", "WAITING", "PASS"] + ["EMPTY"] * 9
        self.until(lambda: self.words() == expected and
                   {"REFUSED", "STUCK"} <= {k for k, _ in self.driver.execute_script(ALARMS)} and
                   self.driver.find_element("id", "n-passed").text.startswith("3"),
                   "the line's words and alarms")
        # A unit that passed and was taken away still reads PASS.
        good2.stop()
        self.until(lambda: self.tiles()[1]["state"] == "empty", "GOOD2 to leave")
        self.assertEqual(("PASS", "GOOD2"), (self.tiles()[1]["word"], self.tiles()[1]["serial"]))
        tiles = {t["id"]: t for t in self.tiles()}
        bad = tiles["port-3"]
        self.assertIn("remote: partition locked", bad["failure"])
        self.assertIn("at image #3 system", bad["failure"])
        self.assertIn("the terminal refused the image", bad["advice"])
        self.assertIn("1 unit, 1 failed today", bad["counters"])
        self.assertIn("1 unit, 0 failed today", tiles["port-1"]["counters"])
        self.assertRegex(tiles["port-1"]["when"], r"^\d\d:\d\d$")
        self.assertIn("second run", tiles["port-6"]["note"])
        # Each tile names the hub its unit shares with others.
        self.assertRegex(tiles["port-4"]["hub"], r"^hub sim [0-9a-f]{8}$")
        self.assertEqual(tiles["port-4"]["hub"], tiles["port-5"]["hub"])
        self.assertEqual("", tiles["port-1"]["hub"])
        # Terminal text stays text.
        self.assertEqual((MARKUP_SERIAL, 0), (tiles["port-7"]["serial"], tiles["port-7"]["bold"]))
        # The failure's log, read-only, from the link on its tile.
        status, headers, body = station.get(bad["log"])
        self.assertEqual(200, status)
        self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        self.assertIn(b"partition locked", body)
        self.until(lambda: {"ALERT", "MES DOWN"} <= {k for k, _ in self.driver.execute_script(ALARMS)},
                   "the stuck port's alert and the MES away")
        alarms = dict(self.driver.execute_script(ALARMS))
        self.assertIn("EXTRA1", alarms["REFUSED"])
        self.assertIn("port 5 (STUCK1)", alarms["STUCK"])
        self.assertEqual("port 5 is stuck", alarms["ALERT"])
        self.assertIn("MES unreachable, ", alarms["MES DOWN"])
        self.assertEqual("2", self.driver.find_element("css selector", "#n-running .value").text)
        # A word, big: not a colour alone.
        self.assertEqual(set(), {t["word"] for t in self.tiles()} - WORDS)
        self.assertGreaterEqual(min(t["size"] for t in self.tiles()), 24)
        self.assertEqual([], [t["id"] for t in self.tiles() if not t["fits"]])
        chart = self.driver.execute_script("""
            const svg = document.getElementById('yield-chart');
            return {axes: svg.querySelectorAll('line.axis').length,
                    legend: svg.querySelector('.legend').textContent,
                    counts: [...svg.querySelectorAll('text.count')].map((t) => t.textContent),
                    title: document.getElementById('chart-title').textContent};""")
        self.assertEqual(2, chart["axes"])
        self.assertIn("passed first time", chart["legend"])
        self.assertIn("not passed first time", chart["legend"])
        self.assertIn("station time, UTC", chart["title"])
        self.screenshot("line-1920x1080")

        # A tablet: the same words, nothing off the side of the screen.
        self.driver.set_window_size(1024, 768)
        width = self.driver.execute_script("return document.documentElement.clientWidth;")
        self.until(lambda: max(t["right"] for t in self.tiles()) <= width, "the grid to fit")
        self.assertEqual(expected, self.words())
        self.assertEqual([], [t["id"] for t in self.tiles() if not t["fits"]])
        self.assertLessEqual(self.driver.execute_script(
            "return document.documentElement.scrollWidth;"), width)
        self.screenshot("line-1024x768")

        # Old results fade after the time station.ini sets; running ones never.
        self.driver.execute_script("""
            const real = Date.now.bind(Date);
            window.shift = 0;
            Date.now = () => real() + window.shift;""")
        for minutes, old in ((FADE_MINUTES - 2, "0"), (FADE_MINUTES + 2, "1")):
            self.driver.execute_script("window.shift = arguments[0] * 60000;", minutes)
            self.until(lambda: {t["id"]: t["old"] for t in self.tiles()}["port-1"] == old,
                       "port 1's result to be old: " + old)
            tiles = {t["id"]: t for t in self.tiles()}
            self.assertEqual(("0", "0"), (tiles["port-4"]["old"], tiles["port-5"]["old"]))
        self.screenshot("line-old-results")
        self.driver.execute_script("window.shift = 0;")

        # The station stops: what the page shows is greyed and said to be stale.
        flashing.stop()
        stuck.stop()
        port = station.port
        self.assertEqual(0, station.stop())
        self.until(lambda: self.driver.find_element("id", "banner").is_displayed(), "the banner")
        self.assertIn("reconnecting", self.driver.find_element("id", "banner").text)
        self.assertEqual("reconnecting", self.driver.find_element("id", "link").text)
        self.assertTrue(self.driver.execute_script("return document.body.classList.contains('stale');"))
        self.screenshot("line-reconnecting")

        # A new firmware version while the station is down.
        self.ws.package(1, [("M50*V1.0", 0, ["boot.img"])], [("boot.img", "boot")],
                        packname="D:\\fw\\FW_M50_V2.2.zip", images={"boot.img": BIG})

        # Back on the same address: the page follows by itself; the grid is
        # whole again and the day's counts come from the records.
        station = WebStation(self.ws, None, "--web", "127.0.0.1:%d" % port)
        self.until(lambda: not self.driver.find_element("id", "banner").is_displayed(),
                   "the page to follow the restarted station")
        self.until(lambda: "1 unit, 0 failed today" in self.tiles()[0]["counters"],
                   "the counts after the restart")
        self.assertEqual(["port-%d" % i for i in range(1, 17)], [t["id"] for t in self.tiles()])
        self.assertEqual(set(), {t["word"] for t in self.tiles()} - WORDS)
        # Each port's last result from the records, not an empty tile: its
        # word, time and serial, faded once old. GOOD2, FLASH1 and STUCK1
        # left (the last two during their runs) and BL1 is away for its
        # second run: only the records know them. The terminals still
        # attached are run again by the new station.
        tiles = self.tiles()
        words = [t["word"] for t in tiles]
        self.assertIn(words[3], ("PASS", "FAIL"))  # FLASH1 may have ended first
        self.assertEqual(["PASS", "FAIL", "WAITING"], [words[1], words[4], words[5]])
        self.assertNotIn("EMPTY", [words[0], words[2], words[6]])
        self.assertEqual(["EMPTY"] * 9, words[7:])
        self.assertEqual(self.serials + [""] * 9, [t["serial"] for t in tiles])
        for t in tiles[1:6]:
            self.assertRegex(t["when"], r"^\d\d:\d\d", t["id"])
        self.assertIn("second run", tiles[5]["note"])
        self.assertEqual("0", tiles[1]["old"])
        self.driver.execute_script("window.shift = arguments[0] * 60000;", FADE_MINUTES + 2)
        self.until(lambda: self.tiles()[1]["old"] == "1", "port 2's last result to fade")
        self.driver.execute_script("window.shift = 0;")
        self.screenshot("line-restarted")
        # The first unit on the new version tells of the change.
        self.terminal("FILL8")
        self.until(lambda: self.words()[7] == "PASS" and
                   "PACKAGE" in dict(self.driver.execute_script(ALARMS)), "the package change")
        self.assertIn("package 1 changed at ", dict(self.driver.execute_script(ALARMS))["PACKAGE"])
        self.assertIn(": V2.1 -> V2.2", dict(self.driver.execute_script(ALARMS))["PACKAGE"])
        self.screenshot("line-after-restart")
        self.assertEqual(0, station.stop())


class LabelTest(unittest.TestCase):
    setUp = BrowserTest.setUp
    terminal = BrowserTest.terminal
    until = BrowserTest.until
    screenshot = BrowserTest.screenshot
    tile = BrowserTest.tile
    link = BrowserTest.link

    def test_a_label_scanned_into_a_tile_starts_the_held_unit(self):
        """require_label=1: the tile of a unit without a label says "scan
        label"; a scanner (keys, then Enter) into its field starts the run,
        and the label shows as text and reaches the record."""
        from selenium.webdriver.common.keys import Keys
        self.ws.write("station.ini", "[STATION]\r\nweb_token=%s\r\nrequire_label=1\r\n" % TOKEN)
        station = WebStation(self.ws)
        self.driver.get("http://%s:%d/?token=%s" % (station.host, station.port, TOKEN))
        self.until(lambda: self.link() == "live", "the page to follow the station")
        self.terminal("SCAN1")
        self.until(lambda: (self.tile("SCAN1") or {}).get("note") == "scan label",
                   "the tile to ask for a label")
        self.assertEqual("waiting", self.tile("SCAN1")["state"])
        self.screenshot("scan-label")
        field = self.driver.find_element(
            "css selector", "#%s .label-input" % self.tile("SCAN1")["port"])
        field.send_keys("SN-77 <i>x</i>" + Keys.ENTER)
        self.until(lambda: self.tile("SCAN1")["look"].endswith("passed"), "the labelled unit to pass")
        tile = self.tile("SCAN1")
        self.assertEqual(("label SN-77 <i>x</i>", 0), (tile["label"], tile["markup"]))
        self.assertEqual("", field.get_attribute("value"))
        self.screenshot("labelled")
        self.assertEqual(0, station.stop())
        self.assertEqual(["SN-77 <i>x</i>"],
                         [r["label"] for r in records(self.ws) if r["serial"] == "SCAN1"])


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
