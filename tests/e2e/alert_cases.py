"""Alerts and the MES hand-off end to end: the real station, simulated
terminals (one passes, one fails) and a plant server the test starts,
which takes both the alerts and the units' records."""
import json
import os
import ssl
import subprocess
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import wait_for
from station_cases import RUN_TIMEOUT, StationFixture, StationProcess, one_package, records

TOKEN = "al3rt-t0ken"
MES_TOKEN = "m3s-t0ken"


class PlantServer:
    """POSTs to /alerts and /units, kept with their headers; 201 to each."""

    def __init__(self, tls=None):
        self.lock = threading.Lock()
        self.posts = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.posts.append((self.path, dict(self.headers), json.loads(body)))
                self.send_response(201)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.handle_error = lambda *args: None  # a refused handshake is expected
        self.scheme = "http"
        if tls:
            self.scheme = "https"
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.server.server_address[1], path)

    def at(self, path):
        with self.lock:
            return [(headers, body) for p, headers, body in self.posts if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AlertTest(StationFixture):
    def test_alerts_and_records_reach_the_plant_with_their_tokens(self):
        plant = PlantServer()
        self.addCleanup(plant.close)
        one_package(self.ws)
        self.ws.write("station.ini", "\r\n".join([
            "[STATION]", "alert_failures_in_row=1", "alert_yield_percent=60",
            "alert_yield_units=2", "alert_url=" + plant.url("/alerts"), "alert_token=" + TOKEN,
            "mes_url=" + plant.url("/units"), "mes_token=" + MES_TOKEN, ""]))
        station = StationProcess(self.ws)
        self.terminal("GOOD1")
        self.terminal("LOCKED1", faults=["fail flash:boot value=partition locked"])
        station.ended(2)
        wait_for(lambda: len(plant.at("/alerts")) >= 2 and len(plant.at("/units")) >= 2,
                 RUN_TIMEOUT, "the alerts and the units at the plant")
        self.assertEqual(0, station.stop())
        self.assertTrue(station.matching(lambda e: e["event"] == "mes" and e["reachable"]))

        locked_port = next(r["port"] for r in records(self.ws) if r["serial"] == "LOCKED1")
        want = {("failures_in_row", locked_port), ("yield", None)}
        raised = station.matching(lambda e: e["event"] == "alert")
        self.assertEqual(want, {(e["rule"], e.get("port")) for e in raised})
        self.assertEqual({"raised"}, {e["state"] for e in raised})
        alerts = plant.at("/alerts")
        self.assertEqual(2, len(alerts), "one alert per episode")
        for headers, body in alerts:
            self.assertEqual("Bearer " + TOKEN, headers["Authorization"])
            self.assertEqual(records(self.ws)[0]["station"], body["station"])
            self.assertRegex(body["time"], r"^\d{4}-\d\d-\d\dT")
            self.assertEqual("raised", body["state"])
        self.assertEqual(want, {(b["rule"], b.get("port")) for _, b in alerts})
        self.assertIn("port %d: 1 unit failed in a row" % locked_port, " ".join(b["text"] for _, b in alerts))

        units = plant.at("/units")
        self.assertEqual(sorted(["GOOD1", "LOCKED1"]), sorted(b["serial"] for _, b in units))
        for headers, body in units:
            self.assertEqual("Bearer " + MES_TOKEN, headers["Authorization"])
            self.assertEqual(headers["Idempotency-Key"], body["run_key"])
        self.assertEqual(2, len({b["run_key"] for _, b in units}))
        output = json.dumps(station.events)
        self.assertNotIn(TOKEN, output)
        self.assertNotIn(MES_TOKEN, output)

    def test_a_certificate_the_system_does_not_trust_is_refused(self):
        cert, key = (os.path.join(self.ws.base, name) for name in ("plant.crt", "plant.key"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        plant = PlantServer(tls)
        self.addCleanup(plant.close)
        one_package(self.ws)
        self.ws.write("station.ini", "[STATION]\r\nmes_url=%s\r\nmes_token=%s\r\n" % (
            plant.url("/units"), MES_TOKEN))
        station = StationProcess(self.ws)
        self.terminal("GOOD1")
        station.ended(1)
        away = station.wait(lambda e: e["event"] == "mes" and not e["reachable"] and
                            e["queued"] == 1, what="the MES refused for its certificate")
        self.assertEqual(0, station.stop())
        self.assertRegex(away[-1]["text"], "SSL|certificate")
        self.assertEqual([], plant.at("/units"), "nothing sent to a peer not trusted")


if __name__ == "__main__":
    unittest.main()
