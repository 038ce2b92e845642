"""The station's web dashboard end to end: the real `hollowstave run DIR
--web` with simulated terminals flashing, read over real HTTP by clients
that follow the event stream. Every wait is bounded; no test depends on
how fast a run goes."""
import http.client
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import BIN, Workspace, check_sanitizers, wait_for
from station_cases import BOOT, RUN_TIMEOUT, StationProcess, one_package, reached, records
from test_station_packages import good_entries, make_zip

CAPTION = "E2E Dashboard"
TOKEN = "s3cret-Token-0123456789"


class EventStream:
    """One viewer of /api/events: a thread that keeps every event with the
    time it arrived (milliseconds since the epoch)."""

    def __init__(self, host, port, path="/api/events", headers=None, keep=True):
        # keep=False: only count the runs that ended, so that many viewers
        # in one Python process keep up with a busy station.
        self.keep = keep
        self.ended = 0
        self.frames = 0
        self.connection = http.client.HTTPConnection(host, port, timeout=RUN_TIMEOUT)
        self.connection.request("GET", path, headers=headers or {})
        self.socket = self.connection.sock
        self.response = self.connection.getresponse()
        self.status = self.response.status
        self.events = []
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        if self.status == 200:
            self.thread.start()
        else:
            self.closed.set()

    def _read(self):
        try:
            while True:
                line = self.response.readline()
                if not line:
                    break
                if line.startswith(b"data: ") and not self.keep:
                    self.frames += 1
                    self.ended += b'"event":"ended"' in line
                elif line.startswith(b"data: "):
                    event = json.loads(line[6:])
                    event["received"] = time.time() * 1000
                    with self.lock:
                        self.events.append(event)
        except (OSError, http.client.HTTPException, ValueError, AttributeError):
            pass
        self.closed.set()

    def matching(self, predicate):
        with self.lock:
            return [e for e in self.events if predicate(e)]

    def close(self):
        # Shut down first: the reading thread holds the response's buffer.
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


class WebStation(StationProcess):
    """The station with its dashboard on a free port of `host`; with host
    None, without --web: where station.ini's web= says."""

    def __init__(self, ws, host="127.0.0.1", *extra):
        super().__init__(ws, *(("--web", "%s:0" % host) if host else ()), *extra)
        url = urllib.parse.urlsplit(self.matching(lambda e: e["event"] == "ready")[0]["web"])
        self.host, self.port = url.hostname, url.port

    def get(self, path, method="GET", headers=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=RUN_TIMEOUT)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            body = r.read()
            return r.status, dict(r.getheaders()), body
        finally:
            c.close()

    def json(self, path):
        status, _, body = self.get(path)
        if status != 200:
            raise AssertionError("%s: %d %s" % (path, status, body))
        return json.loads(body)

    def raw(self, data):
        """Sends `data` as it is and returns the status of the answer."""
        with socket.create_connection((self.host, self.port), timeout=RUN_TIMEOUT) as s:
            s.sendall(data)
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else None


def web_workspace(token=None):
    ws = Workspace()
    ws.para(CAPTION)
    if token:
        ws.write("station.ini", "[STATION]\r\nweb_token=%s\r\n" % token)
    one_package(ws)
    return ws


class DashboardTest(unittest.TestCase):
    def setUp(self):
        self.ws = web_workspace()
        self.addCleanup(lambda: self.assertEqual([], self.ws.sanitizer_failures))
        self.addCleanup(self.ws.close)

    def terminal(self, serial, faults=(), extra=()):
        return self.ws.start_device(serial, variables={"version": "M50*V1.0", "product": "M50"},
                                    faults=faults, extra=extra)

    def test_ports_units_yield_and_the_live_stream(self):
        station = WebStation(self.ws)
        viewer = EventStream(station.host, station.port)
        self.addCleanup(viewer.close)
        wait_for(lambda: viewer.matching(lambda e: e["event"] == "snapshot"), RUN_TIMEOUT,
                 "the snapshot")
        self.assertEqual("snapshot", viewer.events[0]["event"])
        self.assertEqual(CAPTION, viewer.events[0]["caption"])
        self.terminal("GOOD1")
        self.terminal("BAD1", faults=["fail flash:boot value=partition locked"])
        station.ended(2)
        wait_for(lambda: len(viewer.matching(lambda e: e["event"] == "ended")) == 2,
                 RUN_TIMEOUT, "the viewer to see both runs end")

        # Every port of the fixture, in order; those without a terminal empty.
        listed = station.json("/api/ports")["ports"]
        self.assertEqual(list(range(1, 17)), [p["port"] for p in listed])
        ports = {p["serial"]: p for p in listed if p["serial"]}
        self.assertEqual({"GOOD1", "BAD1"}, set(ports))
        self.assertEqual({"empty"}, {p["state"] for p in listed if not p["serial"]})
        self.assertEqual(("attached", "done"), (ports["GOOD1"]["state"], ports["GOOD1"]["last_result"]))
        self.assertEqual("failed: remote: partition locked", ports["BAD1"]["last_result"])
        # The failure names the image it stopped at, and its record's log.
        bad_run = station.ended(2)
        bad_run = next(e for e in bad_run if e["serial"] == "BAD1")
        self.assertEqual(("#1", bad_run["record"]),
                         (ports["BAD1"]["result_image"], ports["BAD1"]["record"]))
        self.assertGreater(ports["BAD1"]["result_ms"], 0)
        self.check_run_log(station, bad_run["record"])
        # The stream told the same story as it happened: the percentages
        # while flashing and the failure text before the run ended.
        good = viewer.matching(lambda e: e["event"] == "port" and e["serial"] == "GOOD1")
        self.assertIn(100, [e["percent"] for e in good if e["state"] == "flashing"])
        self.assertEqual("attached", good[-1]["state"])
        bad = viewer.matching(lambda e: e["event"] == "port" and e["serial"] == "BAD1")
        self.assertIn("remote: partition locked", [e["failure_text"] for e in bad])

        units = station.json("/api/units?since=1h")
        self.assertEqual(["GOOD1", "BAD1"], sorted((u["serial"] for u in units["units"]), reverse=True))
        self.assertEqual(1, len(station.json("/api/units?since=1h&limit=1")["units"]))
        self.assertEqual(2, station.json("/api/units?since=2000-01-01")["total"])
        yield_today = station.json("/api/yield")
        self.assertEqual((2, 1, 50.0), (yield_today["units"], yield_today["passed"], yield_today["yield"]))
        self.assertEqual([{"count": 1, "text": "failed: remote: partition locked"}],
                         yield_today["failures"])
        by_port = station.json("/api/yield?by=port")["groups"]
        self.assertEqual({str(ports["GOOD1"]["port"]): 1, str(ports["BAD1"]["port"]): 0},
                         {g["key"]: g["passed"] for g in by_port})
        by_hour = station.json("/api/yield?by=hour&since=1d")["groups"]
        self.assertEqual(2, sum(g["units"] for g in by_hour))
        # The command line says the same from the same records.
        out = subprocess.run([os.path.join(BIN, "hollowstave"), "yield", self.ws.base],
                             env=self.ws.env, capture_output=True, text=True, timeout=30)
        self.assertIn("first-pass yield: 1 of 2 terminals (50.0%), 2 runs", out.stdout)

        self.assertEqual("sqlite", station.json("/api/status")["records"])
        status, headers, body = station.get("/")
        self.assertEqual((200, "text/html; charset=utf-8"), (status, headers["Content-Type"]))
        self.assertIn(b"app.js", body)
        self.assertEqual((200, b""), station.get("/app.js", "HEAD")[0::2])
        # A stop ends the streams after the last events.
        self.assertEqual(0, station.stop())
        self.assertTrue(viewer.closed.wait(RUN_TIMEOUT))
        self.assertEqual("stopped", viewer.events[-1]["event"])

    def check_run_log(self, station, record):
        status, headers, body = station.get("/api/log?run=%d" % record)
        self.assertEqual((200, "text/plain; charset=utf-8"), (status, headers["Content-Type"]))
        self.assertIn(b"partition locked", body)
        self.assertIn("sandbox", headers["Content-Security-Policy"])
        # A record whose log path leads anywhere else is not followed there.
        secret = "never-shown-0123"
        self.ws.write("station.ini", "[STATION]\r\nweb_token=\r\n; %s\r\n" % secret)
        os.symlink(os.path.join(self.ws.base, "station.ini"),
                   os.path.join(self.ws.base, "log", "runs", "link.txt"))
        db = sqlite3.connect(os.path.join(self.ws.base, "records.sqlite"))
        self.addCleanup(db.close)
        for path in ("log/runs/../../station.ini", os.path.join(self.ws.base, "station.ini"),
                     "log/runs/link.txt", "station.ini", ""):
            with self.subTest(path=path):
                with db:
                    db.execute("UPDATE runs SET log_path = ? WHERE id = ?", (path, record))
                status, _, body = station.get("/api/log?run=%d" % record)
                self.assertEqual(404, status, body)
                self.assertNotIn(secret.encode(), body)
        for query, expected in (("run=999999", 404), ("run=x", 400), ("run=-1", 400), ("", 400),
                                ("run=1&run=2", 400), ("run=1&path=/etc/passwd", 400)):
            self.assertEqual(expected, station.get("/api/log?" + query)[0], query)

    def test_malformed_and_changing_requests_are_refused(self):
        station = WebStation(self.ws)
        cases = [
            ("POST", "/api/ports", 405), ("PUT", "/", 405), ("DELETE", "/api/units", 405),
            ("PATCH", "/api/events", 405), ("OPTIONS", "/", 405),
            ("GET", "/nowhere", 404), ("GET", "/../station.ini", 404),
            ("GET", "/api/units?since=yesterday", 400), ("GET", "/api/units?since=99999999999999h", 400),
            ("GET", "/api/units?limit=0", 400), ("GET", "/api/units?limit=x", 400),
            ("GET", "/api/units?since=1h&since=2h", 400), ("GET", "/api/yield?by=day", 400),
            ("GET", "/api/ports?verbose=1", 400),
            # Days and times that do not exist, and before any run.
            ("GET", "/api/units?since=2026-02-30", 400), ("GET", "/api/units?since=2026-12-15T25:00", 400),
            ("GET", "/api/units?since=99999999999d", 400), ("GET", "/api/yield?since=1969-12-31", 400),
            ("GET", "/api/yield?since=2026-12-15T23:59:60", 400),
        ]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(expected, station.get(path, method)[0])
        for raw in (b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/1.1\r\nHost: x\r\n" +
                    b"X-Long: " + b"a" * 20000 + b"\r\n\r\n",
                    b"GET /%zz HTTP/1.1\r\n\r\n"):
            with self.subTest(raw=raw[:20]):
                status = station.raw(raw)
                self.assertTrue(status is None or 400 <= status < 500, status)
        # The command line reads --since with the same reader.
        for since, why in (("2026-02-30", "no such day"), ("2026-12-15T25:00", "no such time of day"),
                           ("99999999999d", "reaches back before 1970")):
            for command in ("records", "yield"):
                with self.subTest(command=command, since=since):
                    out = subprocess.run([os.path.join(BIN, "hollowstave"), command, self.ws.base,
                                          "--since", since],
                                         env=self.ws.env, capture_output=True, text=True, timeout=30)
                    self.assertEqual(2, out.returncode, out.stderr)
                    self.assertIn(why, out.stderr)
        # None of it reached the station: it still takes terminals.
        self.terminal("AFTER1")
        self.assertEqual("done", station.ended(1)[0]["result"])
        self.assertEqual(0, station.stop())

    def test_fifty_viewers_and_a_stalled_one_dropped_while_the_workers_go_on(self):
        # Enough to fill a stalled viewer's socket many times over (about 60
        # percentages per image), so it is dropped, by its full queue or by
        # its socket taking nothing for seconds. The reading viewers keep the
        # default queue, longer than the whole run's events, so a reader that
        # a busy machine holds back for a moment is never taken for stalled.
        names = ["boot", "system", "vendor"]
        self.ws.package(1, [("M50*V1.0", 0, [n + ".img" for n in names])],
                        [(n + ".img", n) for n in names], packname="D:\\fw\\FW_M50_V2.1.zip",
                        images={n + ".img": os.urandom(16 << 20) for n in names})
        station = WebStation(self.ws, "127.0.0.1", "--ports", "16")
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        stalled.connect((station.host, station.port))
        self.addCleanup(stalled.close)
        stalled.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
        viewers = [EventStream(station.host, station.port, keep=False) for _ in range(50)]
        for v in viewers:
            self.addCleanup(v.close)
        self.assertEqual({200}, {v.status for v in viewers})
        wait_for(lambda: station.json("/api/status")["viewers"] == 51, RUN_TIMEOUT, "51 viewers")

        serials = ["S%02d" % i for i in range(16)]
        for s in serials:
            self.terminal(s, extra=["--discard"])
        station.wait(lambda e: e["event"] == "ended", 16, timeout=300, what="16 runs")
        self.assertEqual(["done"] * 16, [e["result"] for e in station.matching(lambda e: e["event"] == "ended")])
        # Every reading viewer saw every run end; the one that never read was
        # dropped rather than holding anything up.
        for v in viewers:
            wait_for(lambda: v.ended == 16 or v.closed.is_set(), RUN_TIMEOUT,
                     "every viewer to see 16 runs end")
            self.assertEqual((16, False), (v.ended, v.closed.is_set()), v.frames)
        wait_for(lambda: station.json("/api/status")["viewers"] == 50, RUN_TIMEOUT,
                 "the stalled viewer to be dropped")
        self.assertEqual(0, station.stop())

    def test_connections_arriving_together_wait_in_a_long_queue(self):
        # The HTTP library listens with a backlog of 5: at more connections
        # at once the kernel drops SYNs and each client waits a second or
        # more for its retry. The station asks for the kernel's bound.
        station = WebStation(self.ws)
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % station.port],
                             capture_output=True, text=True, timeout=30, check=True)
        backlog = int(out.stdout.split()[2])  # Send-Q of a listening socket
        self.assertGreaterEqual(backlog, 128, out.stdout)
        self.assertEqual(0, station.stop())

    def test_viewers_beyond_the_bound_are_turned_away(self):
        self.ws.env["HOLLOWSTAVE_WEB_MAX_VIEWERS"] = "3"
        station = WebStation(self.ws)
        viewers = [EventStream(station.host, station.port) for _ in range(4)]
        for v in viewers:
            self.addCleanup(v.close)
        self.assertEqual([200, 200, 200, 503], [v.status for v in viewers])
        viewers[0].close()
        wait_for(lambda: station.json("/api/status")["viewers"] == 2, RUN_TIMEOUT, "a free place")
        again = EventStream(station.host, station.port)
        self.addCleanup(again.close)
        self.assertEqual(200, again.status)
        self.assertEqual(0, station.stop())


    def test_a_worker_holds_none_of_the_stations_descriptors(self):
        """A stand-in worker lists where its descriptors lead, started while
        a viewer's connection (a socket the HTTP library accepted) is open."""
        worker = os.path.join(self.ws.base, "Hollowstave_2")
        os.unlink(worker)
        with open(worker, "w") as f:
            f.write("#!/usr/bin/env python3\n"
                    "import os\n"
                    "lines = []\n"
                    "for name in sorted(os.listdir('/proc/self/fd'), key=int):\n"
                    "    try:\n"
                    "        lines.append(name + ' ' + os.readlink('/proc/self/fd/' + name))\n"
                    "    except OSError:\n"
                    "        pass  # the listing's own descriptor, closed by now\n"
                    "with open('fds.txt', 'w') as f:\n"
                    "    f.write('\\n'.join(lines) + '\\n')\n")
        os.chmod(worker, 0o755)
        station = WebStation(self.ws)
        viewer = EventStream(station.host, station.port)
        self.addCleanup(viewer.close)
        wait_for(lambda: viewer.matching(lambda e: e["event"] == "snapshot"), RUN_TIMEOUT,
                 "the snapshot")
        self.terminal("FDS1")
        station.ended(1)
        self.assertEqual(0, station.stop())
        fds = dict(line.split(" ", 1) for line in self.ws.read("fds.txt").splitlines())
        # Beside its input and output, a worker holds only the two locks
        # it keeps after its station has gone: the packages' and its port's.
        locks = sorted(path for fd, path in fds.items() if fd not in ("0", "1", "2"))
        self.assertEqual(sorted([os.path.realpath(os.path.join(self.ws.base, "packages.lock")),
                                 os.path.realpath(os.path.join(self.ws.base, "ports", "1.lock"))]),
                         locks, fds)
        self.assertEqual("/dev/null", fds["0"])
        self.assertTrue(fds["1"].startswith("pipe:"), fds)


class NoFirmwareTest(unittest.TestCase):
    """A station with no package a worker would load starts no worker: the
    port says why, and the package added later starts the terminal."""

    LAYOUTS = ("no package", "packages only from slot 2", "slot 1 removed")

    def lay_out(self, ws, layout):
        os.makedirs(os.path.join(ws.base, "unzip"), exist_ok=True)
        if layout == "packages only from slot 2":
            ws.package(2, [("M50*V1.0", 0, ["boot.img"])], [("boot.img", "boot")],
                       packname="D:\\fw\\FW_M50_V3.0.zip", images={"boot.img": BOOT})
        elif layout == "slot 1 removed":
            one_package(ws)
            self.hollowstave(ws, "package", "remove", ws.base, "1")

    def hollowstave(self, ws, *args):
        out = subprocess.run([os.path.join(BIN, "hollowstave")] + list(args), env=ws.env,
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check_sanitizers(out.returncode, out.stderr)
        self.assertEqual(0, out.returncode, out.stderr)

    def test_no_worker_without_firmware_and_the_package_added_starts_it(self):
        for layout in self.LAYOUTS:
            with self.subTest(layout=layout):
                ws = Workspace()
                self.addCleanup(ws.close)
                ws.para(CAPTION)
                self.lay_out(ws, layout)
                self.check_held_then_started(ws, slots_after=[1, 2] if "slot 2" in layout else [1])
                self.assertEqual([], ws.sanitizer_failures)

    def check_held_then_started(self, ws, slots_after):
        station = WebStation(ws)
        viewer = EventStream(station.host, station.port)
        self.addCleanup(viewer.close)
        wait_for(lambda: viewer.matching(lambda e: e["event"] == "snapshot"), RUN_TIMEOUT,
                 "the snapshot")
        ws.start_device("NOFW1", variables={"version": "M50*V1.0", "product": "M50"})
        held = station.wait(lambda e: e["event"] in ("deferred", "started"),
                            what="the terminal to be held or started")[0]
        self.assertEqual(("deferred", "no firmware package installed"),
                         (held["event"], held.get("reason")))
        # The dashboard hears of the port after the event: it is waited for.
        def port_view():
            return [(p["state"], p["reason"]) for p in station.json("/api/ports")["ports"]
                    if p["serial"] == "NOFW1" and p["state"] != "present"]
        self.assertEqual([("no_firmware", "no firmware package installed")],
                         wait_for(port_view, RUN_TIMEOUT, "the port's view"))
        wait_for(lambda: viewer.matching(lambda e: e["event"] == "port"
                                         and e["state"] == "no_firmware"),
                 RUN_TIMEOUT, "the viewer to see the port held")
        self.assertEqual([], station.matching(lambda e: e["event"] == "started"))

        package = make_zip(os.path.join(ws.root, "fw.zip"), good_entries(
            groups=[("M50*V1.0", 0, ["boot.img"])], files=[("boot.img", "boot")],
            images={"boot.img": BOOT}))
        self.hollowstave(ws, "package", "add", ws.base, package, "--slot", "1")
        ended = station.ended(1)[0]
        self.assertEqual(("done", held["port"]), (ended["result"], ended["port"]))
        self.assertEqual(0, station.stop())
        runs = records(ws)
        self.assertEqual([("NOFW1", "done", slots_after)],
                         [(r["serial"], r["result"], [p["slot"] for p in r["packages"]])
                          for r in runs])


class PlainOutputTest(unittest.TestCase):
    def test_the_stream_carries_every_event_whatever_the_station_prints(self):
        """Without --json the station prints no status codes or percentages,
        and its viewers still get them."""
        ws = web_workspace()
        self.addCleanup(lambda: self.assertEqual([], ws.sanitizer_failures))
        self.addCleanup(ws.close)
        p = subprocess.Popen([os.path.join(BIN, "hollowstave"), "run", ws.base, "--web",
                              "127.0.0.1:0"], env=ws.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        ws.processes.append(p)
        printed = [p.stdout.readline()]
        while " ready " not in printed[-1]:
            self.assertTrue(printed[-1], "the station ended before it was ready")
            printed.append(p.stdout.readline())
        url = urllib.parse.urlsplit(re.search(r" web=(\S+)", printed[-1]).group(1))
        viewer = EventStream(url.hostname, url.port)
        self.addCleanup(viewer.close)
        wait_for(lambda: viewer.matching(lambda e: e["event"] == "snapshot"), RUN_TIMEOUT,
                 "the snapshot")
        ws.start_device("GOOD1", variables={"version": "M50*V1.0", "product": "M50"})
        wait_for(lambda: viewer.matching(lambda e: e["event"] == "ended"), RUN_TIMEOUT,
                 "the run to end")
        port = viewer.matching(lambda e: e["event"] == "ended")[0]["port"]
        codes = viewer.matching(lambda e: e["event"] == "status")
        self.assertIn(1003, [e["code"] for e in codes])  # all done
        percents = viewer.matching(lambda e: e["event"] == "progress")
        self.assertIn(100, [e["percent"] for e in percents])
        self.assertEqual({port}, {e["port"] for e in codes + percents})

        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        check_sanitizers(p.returncode, err)
        self.assertEqual(0, p.returncode)
        words = [line.split()[1] for line in printed + out.splitlines() if line.strip()]
        self.assertIn("ended", words)
        self.assertNotIn("status", words)
        self.assertNotIn("progress", words)


class TokenTest(unittest.TestCase):
    def test_another_address_needs_a_token_and_checks_it(self):
        ws = web_workspace()
        self.addCleanup(ws.close)
        out = subprocess.run([os.path.join(BIN, "hollowstave"), "run", ws.base, "--web", "127.0.0.2:0"],
                             env=ws.env, capture_output=True, text=True, timeout=30)
        check_sanitizers(out.returncode, out.stderr)
        self.assertEqual(1, out.returncode)
        self.assertIn("web_token", out.stderr)

        ws.write("station.ini", "[STATION]\r\nweb_token=%s\r\n" % TOKEN)
        station = WebStation(ws, "127.0.0.2")
        self.assertEqual("127.0.0.2", station.host)
        cases = [
            ("/api/ports", {}, 401),
            ("/api/ports", {"Authorization": "Bearer " + TOKEN}, 200),
            ("/api/ports", {"Authorization": "Bearer " + TOKEN[:-1]}, 401),
            ("/api/ports", {"Authorization": "Bearer " + TOKEN + "x"}, 401),
            ("/api/ports", {"Authorization": "Bearer "}, 401),
            ("/api/ports", {"Authorization": TOKEN}, 401),
            ("/?token=" + TOKEN, {}, 200),
            ("/app.js?token=" + TOKEN, {}, 200),
            # The page's own files, asked for as the page names them: no
            # station data, and a browser sends no token for them.
            ("/app.js", {}, 200),
            ("/style.css", {}, 200),
            ("/?token=" + TOKEN.upper(), {}, 401),
            ("/api/units?token=&since=1h", {}, 401),
            ("/nowhere", {}, 401),
        ]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                self.assertEqual(expected, station.get(path, headers=headers)[0])
        stream = EventStream(station.host, station.port, "/api/events?token=" + TOKEN)
        self.addCleanup(stream.close)
        self.assertEqual(200, stream.status)
        refused = EventStream(station.host, station.port, "/api/events")
        self.assertEqual(401, refused.status)
        self.assertEqual(0, station.stop())


class SettingsTest(unittest.TestCase):
    def test_station_ini_gives_the_address_and_the_command_line_wins(self):
        # As the service runs it: no --web, the address in station.ini.
        ws = web_workspace()
        self.addCleanup(ws.close)
        ws.write("station.ini", "[STATION]\r\nweb=127.0.0.1:0\r\n")
        station = WebStation(ws, None)
        self.assertEqual("127.0.0.1", station.host)
        self.assertEqual(CAPTION, station.json("/api/status")["caption"])
        status, _, body = station.get("/")
        self.assertEqual(200, status)
        self.assertIn(b"app.js", body)
        self.assertEqual(0, station.stop())

        # An address beyond this machine without a token is refused as it is
        # with --web, naming where it was given.
        ws.write("station.ini", "[STATION]\r\nweb=127.0.0.2:0\r\n")
        out = subprocess.run([os.path.join(BIN, "hollowstave"), "run", ws.base], env=ws.env,
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check_sanitizers(out.returncode, out.stderr)
        self.assertEqual(1, out.returncode)
        self.assertIn("station.ini web=127.0.0.2:0: ", out.stderr)
        self.assertIn("web_token", out.stderr)
        # --web takes its place.
        station = WebStation(ws, "127.0.0.1")
        self.assertEqual("127.0.0.1", station.host)
        self.assertEqual(0, station.stop())


class UnitLabelTest(unittest.TestCase):
    """Labels scanned for units, by the command line and the dashboard's
    API: bound to the run they are meant for, kept by the records, found by
    records --label; with require_label=1 a unit waits for its label."""

    def setUp(self):
        self.ws = web_workspace()
        self.addCleanup(lambda: self.assertEqual([], self.ws.sanitizer_failures))
        self.addCleanup(self.ws.close)
        self.ws.write("station.ini", "[STATION]\r\nweb_token=%s\r\nrequire_label=1\r\n"
                      "[PORTS]\r\nsim-HELD1=1\r\nsim-RUN1=2\r\n" % TOKEN)

    def terminal(self, serial, faults=()):
        return self.ws.start_device(serial, variables={"version": "M50*V1.0", "product": "M50"},
                                    faults=faults)

    def label(self, *args):
        r = subprocess.run([os.path.join(BIN, "hollowstave"), "label", self.ws.base] + list(args),
                           env=self.ws.env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check_sanitizers(r.returncode, r.stderr)
        return r

    def post(self, station, body, headers=None):
        c = http.client.HTTPConnection(station.host, station.port, timeout=RUN_TIMEOUT)
        try:
            c.request("POST", "/api/label", body=json.dumps(body), headers=dict(
                {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"},
                **(headers or {})))
            r = c.getresponse()
            return r.status, json.loads(r.read() or b"{}")
        finally:
            c.close()

    def test_labels_by_command_and_api_are_recorded_and_required(self):
        station = WebStation(self.ws)
        arrived = lambda serial: station.wait(  # noqa: E731
            lambda e: e["event"] == "arrived" and e["serial"] == serial)[0]["port"]
        # require_label=1: the unit waits, saying what it waits for.
        self.terminal("HELD1")
        held = arrived("HELD1")
        station.wait(lambda e: e["event"] == "deferred" and e.get("port") == held
                     and e["reason"].startswith("scan label"))
        ports = {p["port"]: p for p in json.loads(station.get(
            "/api/ports", headers={"Authorization": "Bearer " + TOKEN})[2])["ports"]}
        self.assertEqual(("waiting", True, "scan label"),
                         (ports[held]["state"], ports[held]["scan_label"], ports[held]["reason"]))
        self.assertFalse(station.matching(lambda e: e["event"] == "started"))

        # Refused: without the token, from another site, a label that is no
        # text; none of them starts the unit.
        for headers, status in (({"Authorization": ""}, 401),
                                ({"Origin": "http://evil.example"}, 403),
                                ({"Content-Type": "text/plain"}, 415)):
            with self.subTest(headers=headers):
                self.assertEqual(status, self.post(station, {"port": held, "label": "X"},
                                                   headers)[0])
        self.assertEqual(400, self.post(station, {"port": held, "label": "a\nb"})[0])
        r = self.label(str(held), "")
        self.assertEqual(2, r.returncode, r.stderr)
        self.assertFalse(station.matching(lambda e: e["event"] == "labelled"))

        # By the command line: the held unit starts with it.
        label = "SN-0042 <b>&amp;"
        r = self.label(str(held), label)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn('label "SN-0042 <b>&amp;"', r.stdout)
        station.ended(1, port=held)

        # By the API, before the unit is plugged in; and during a run, which
        # the newer label then takes.
        free = 2
        self.assertEqual((200, {"port": free, "label": "MAC 00:1A:2B"}),
                         self.post(station, {"port": free, "label": " MAC 00:1A:2B "}))
        station.wait(lambda e: e["event"] == "labelled" and e["port"] == free)
        slow = self.terminal("RUN1", faults=["silence flash:boot"])
        self.assertEqual(free, arrived("RUN1"))
        reached(slow, "flash:boot")
        self.assertEqual(200, self.post(station, {"port": free, "label": "ORDER-7"})[0])
        bound = station.wait(lambda e: e["event"] == "labelled" and e["label"] == "ORDER-7")[0]
        self.assertEqual("running run", bound["bound"])
        slow.stop()
        station.ended(1, port=free)
        self.assertEqual(0, station.stop())

        by_serial = {r["serial"]: r for r in records(self.ws)}
        self.assertEqual((label, "ORDER-7"), (by_serial["HELD1"]["label"], by_serial["RUN1"]["label"]))
        self.assertEqual(["HELD1"], [r["serial"] for r in records(self.ws, "--label", label)])
        self.assertEqual([], records(self.ws, "--label", "MAC 00:1A:2B"))
        # The table shows the label as text.
        table = subprocess.run([os.path.join(BIN, "hollowstave"), "records", self.ws.base],
                               env=self.ws.env, capture_output=True, text=True, timeout=30)
        self.assertIn("label " + label, table.stdout)
        # No station: the command says so.
        self.assertEqual(3, self.label(str(held), "late").returncode)


class ServiceTest(unittest.TestCase):
    def test_start_errors_carry_their_priority_under_journald(self):
        """Lines told before the station starts: a bad setting (exit 2); an
        unknown key's warning, then a dashboard that may not start (exit 1).
        Led by <3> and <4> when standard error is the journal's stream,
        plain otherwise."""
        ws = web_workspace()
        self.addCleanup(ws.close)
        cases = [
            ("ports=sixteen", 2, [("<3>", "hollowstave run: ", "ports=sixteen")]),
            ("stuck_second=5\r\nweb=127.0.0.2:0", 1,
             [("<4>", "hollowstave run: warning: ", "stuck_second"),
              ("<3>", "hollowstave run: ", "web_token")]),
        ]
        for settings, code, expected in cases:
            ws.write("station.ini", "[STATION]\r\n%s\r\n" % settings)
            for journal in (True, False):
                with self.subTest(settings=settings, journal=journal):
                    with tempfile.TemporaryFile("w+") as err:
                        st = os.fstat(err.fileno())
                        # Another file's inode: not this stream.
                        env = dict(ws.env, JOURNAL_STREAM="%d:%d" % (
                            st.st_dev, st.st_ino if journal else st.st_ino + 1))
                        p = subprocess.run([os.path.join(BIN, "hollowstave"), "run", ws.base],
                                           env=env, stdout=subprocess.DEVNULL, stderr=err,
                                           timeout=RUN_TIMEOUT)
                        err.seek(0)
                        lines = err.read().splitlines()
                    check_sanitizers(p.returncode, "\n".join(lines))
                    self.assertEqual(code, p.returncode, lines)
                    self.assertEqual(len(expected), len(lines), lines)
                    for line, (priority, start, named) in zip(lines, expected):
                        self.assertTrue(line.startswith((priority if journal else "") + start),
                                        line)
                        self.assertIn(named, line)

    def test_readiness_is_told_once_the_dashboard_answers(self):
        """Type=notify: READY=1 reaches the socket NOTIFY_SOCKET names, and by
        then the dashboard answers."""
        ws = web_workspace()
        self.addCleanup(lambda: self.assertEqual([], ws.sanitizer_failures))
        self.addCleanup(ws.close)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(os.path.join(ws.root, "notify"))
        notify.settimeout(RUN_TIMEOUT)
        env = dict(ws.env, NOTIFY_SOCKET=os.path.join(ws.root, "notify"))
        env.pop("JOURNAL_STREAM", None)
        p = subprocess.Popen([os.path.join(BIN, "hollowstave"), "run", ws.base, "--web",
                              "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        ws.processes.append(p)
        self.assertEqual(b"READY=1", notify.recv(4096))
        line = p.stdout.readline()
        while " ready " not in line:
            self.assertTrue(line, "the station ended before it was ready")
            line = p.stdout.readline()
        url = urllib.parse.urlsplit(re.search(r" web=(\S+)", line).group(1))
        connection = http.client.HTTPConnection(url.hostname, url.port, timeout=RUN_TIMEOUT)
        connection.request("GET", "/api/status")
        self.assertEqual(200, connection.getresponse().status)
        connection.close()
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=RUN_TIMEOUT)
        check_sanitizers(p.returncode, err)
        self.assertEqual(0, p.returncode)

    def test_the_station_removes_run_logs_older_than_kept(self):
        """log_keep_days: a day folder long past goes once the station runs;
        today's and a recent one, and what is no day folder, stay."""
        ws = web_workspace()
        self.addCleanup(lambda: self.assertEqual([], ws.sanitizer_failures))
        self.addCleanup(ws.close)
        ws.write("station.ini", "[STATION]\r\nlog_keep_days=2\r\n")
        now = time.time()
        days = {time.strftime("%Y%m%d", time.gmtime(now - d * 86400)): d for d in (0, 1, 30)}
        days.update({"20000101": None, "notes": None})
        for day in days:
            ws.write("log/runs/%s/a.txt" % day, "log")
        p = subprocess.Popen([os.path.join(BIN, "hollowstave"), "run", ws.base], env=ws.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ws.processes.append(p)
        runs = os.path.join(ws.base, "log", "runs")
        old = [day for day, ago in days.items() if day != "notes" and (ago is None or ago > 2)]
        wait_for(lambda: not any(os.path.exists(os.path.join(runs, d)) for d in old),
                 RUN_TIMEOUT, "the old day folders to go")
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=RUN_TIMEOUT)
        check_sanitizers(p.returncode, err)
        self.assertEqual(0, p.returncode)
        self.assertEqual(sorted(d for d in days if d not in old), sorted(os.listdir(runs)))

    def test_the_services_default_dashboard_port_follows_the_directory(self):
        """--web-default HOST: the dashboard where station.ini sets no web=, at
        the port the directory's name fixes. 127.0.0.2 without a token is
        refused before anything binds, naming the address."""
        ws = web_workspace()
        self.addCleanup(ws.close)
        name = os.path.basename(ws.base.rstrip("/")).encode()
        digest = 2166136261
        for byte in name:
            digest = ((digest ^ byte) * 16777619) & 0xFFFFFFFF
        out = subprocess.run([os.path.join(BIN, "hollowstave"), "run", ws.base,
                              "--web-default", "127.0.0.2"], env=ws.env,
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check_sanitizers(out.returncode, out.stderr)
        self.assertEqual(1, out.returncode)
        self.assertIn("--web-default 127.0.0.2:%d: " % (8000 + digest % 1000), out.stderr)
        self.assertIn("web_token", out.stderr)
        # An IPv6 host is taken bare, and its URL brackets it.
        station = StationProcess(ws, "--web-default", "::1")
        ready = station.matching(lambda e: e["event"] == "ready")[0]
        self.assertEqual("http://[::1]:%d/" % (8000 + digest % 1000), ready["web"])
        page = http.client.HTTPConnection("::1", 8000 + digest % 1000, timeout=RUN_TIMEOUT)
        page.request("GET", "/api/ports")
        self.assertEqual(200, page.getresponse().status)
        page.close()
        self.assertEqual(0, station.stop())


if __name__ == "__main__":
    unittest.main()
