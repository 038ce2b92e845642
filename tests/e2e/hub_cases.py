"""Units that share a hub, paced by hub_runs=K and hub_stagger_ms=G: the
real station with its dashboard, simulated terminals joined by hub names
(hs-devsim --hub) and the real worker. Runs that hold the hub are made to
hold it until their simulators stop, and units meant to arrive together are
there before the station starts, so which unit waits never depends on how
fast a run goes."""
import unittest

from dashboard_cases import WebStation, web_workspace
from harness import wait_for
from station_cases import BOOT, RUN_TIMEOUT, records

HOLD = ["silence flash:boot"]  # the run holds its place until the simulator stops
STAGGER_MS = 500
# What may pass between a worker's start and its event: the event's time is
# taken after the start, so a gap between two events can be that much short.
EVENT_SLACK_MS = 100


class HubPacingTest(unittest.TestCase):
    def setUp(self):
        self.ws = web_workspace()
        self.addCleanup(lambda: self.assertEqual([], self.ws.sanitizer_failures))
        self.addCleanup(self.ws.close)

    def station(self, hub_runs=0, stagger_ms=0):
        self.ws.write("station.ini", "[STATION]\r\nhub_runs=%d\r\nhub_stagger_ms=%d\r\n"
                      % (hub_runs, stagger_ms))
        return WebStation(self.ws)

    def terminal(self, serial, hub, faults=()):
        return self.ws.start_device(serial, variables={"version": "M50*V1.0", "product": "M50"},
                                    faults=faults, extra=["--hub", hub, "--link-latency", "1"])

    def hold(self, station, serial, hub="line A"):
        device = self.terminal(serial, hub, faults=HOLD)
        station.wait(lambda e: e["event"] == "started" and e["serial"] == serial,
                     what="%s to start" % serial)
        return device

    def queue(self, station, serials, hub="line A"):
        devices = {}
        for n, serial in enumerate(serials, 1):
            devices[serial] = self.terminal(serial, hub)
            station.wait(lambda e: e["event"] == "deferred"
                         and e["reason"].startswith("waiting for hub sim-hub-"), count=n,
                         what="%s to wait for the hub" % serial)
        return devices

    def ports(self, station, want):
        """The dashboard's ports once `want` holds for them."""
        return wait_for(lambda: (lambda p: p if want(p) else None)(
            {v["serial"]: v for v in station.json("/api/ports")["ports"] if v["serial"]}),
            RUN_TIMEOUT, "the dashboard's ports")

    def test_at_most_k_run_on_a_hub_and_the_others_start_in_the_order_they_came(self):
        station = self.station(hub_runs=2)
        holders = [self.hold(station, "HOLD1"), self.hold(station, "HOLD2")]
        queued = self.queue(station, ["Q1", "Q2", "Q3"])
        self.terminal("OTHER1", "line B")  # another hub: never held
        station.wait(lambda e: e["event"] == "ended" and e["serial"] == "OTHER1",
                     what="OTHER1's run")

        # The ports say which hub each unit hangs from, and who waits for it.
        ports = self.ports(station, lambda p: all(p.get(s, {}).get("state") == "queued"
                                                  for s in queued))
        line_a = ports["HOLD1"]["hub"]
        self.assertRegex(line_a, "^sim-hub-[0-9a-f]{16}$")
        self.assertNotEqual(line_a, ports["OTHER1"]["hub"])
        self.assertRegex(ports["OTHER1"]["hub"], "^sim-hub-[0-9a-f]{16}$")
        for serial in queued:
            self.assertEqual(("queued", "waiting for the hub", line_a),
                             (ports[serial]["state"], ports[serial]["reason"],
                              ports[serial]["hub"]))
        self.assertEqual("flashing", ports["HOLD2"]["state"])

        # A waiting unit unplugged leaves its port empty and is never run.
        queued["Q2"].stop()
        q2_port = ports["Q2"]["port"]
        wait_for(lambda: any(p["port"] == q2_port and p["state"] == "empty"
                             for p in station.json("/api/ports")["ports"]),
                 RUN_TIMEOUT, "Q2's port to be empty")

        # Places free as the holders go: Q1 first, then Q3.
        for device in holders:
            device.stop()
        station.ended(5)
        self.assertEqual(0, station.stop())

        on_a = {"HOLD1", "HOLD2", "Q1", "Q2", "Q3"}
        running, most, started = set(), 0, []
        for e in station.events:
            if e.get("serial") not in on_a:
                continue
            if e["event"] == "started":
                running.add(e["serial"])
                started.append(e["serial"])
            elif e["event"] in ("ended", "left"):
                running.discard(e["serial"])
            most = max(most, len(running))
        self.assertEqual(2, most)
        self.assertEqual(["HOLD1", "HOLD2", "Q1", "Q3"], started)
        results = sorted((r["serial"], r["result"]) for r in records(self.ws))
        self.assertEqual([("HOLD1", "failed"), ("HOLD2", "failed"), ("OTHER1", "done"),
                          ("Q1", "done"), ("Q3", "done")], results)
        self.assertEqual(BOOT, queued["Q3"].partition("boot"))

    def test_units_that_arrive_together_start_a_stagger_apart(self):
        # Each run holds until its simulator stops, so each is still on the
        # hub when the next may start.
        units = [self.terminal(serial, "line A", faults=HOLD) for serial in ("S1", "S2", "S3")]
        self.terminal("OTHER1", "line B")  # another hub: started at once
        station = self.station(stagger_ms=STAGGER_MS)
        station.wait(lambda e: e["event"] == "started", count=4, what="every unit to start")
        for device in units:
            device.stop()
        station.ended(4)
        self.assertEqual(0, station.stop())
        # Two of line A's units wait; line B's does not.
        port_of = {e["serial"]: e["port"] for e in station.events if e["event"] == "arrived"}
        held = [e["port"] for e in station.events if e["event"] == "deferred"]
        self.assertEqual(2, len(held), held)
        self.assertLessEqual(set(held), {port_of["S1"], port_of["S2"], port_of["S3"]})
        started = [e["time"] for e in station.events
                   if e["event"] == "started" and e["serial"].startswith("S")]
        self.assertEqual(3, len(started))
        for a, b in zip(started, started[1:]):
            self.assertGreaterEqual((b - a) * 1000, STAGGER_MS - EVENT_SLACK_MS, started)
        self.assertEqual([("OTHER1", "done"), ("S1", "failed"), ("S2", "failed"),
                          ("S3", "failed")],
                         sorted((r["serial"], r["result"]) for r in records(self.ws)))

    def test_a_stop_starts_no_waiting_unit(self):
        station = self.station(hub_runs=1)
        holder = self.hold(station, "HOLD1")
        self.queue(station, ["Q1"])
        station.process.terminate()
        station.wait(lambda e: e["event"] == "stopping", what="the station to stop")
        holder.stop()
        self.assertEqual(0, station.stop())
        self.assertEqual([], station.matching(lambda e: e["event"] == "started"
                                              and e["serial"] == "Q1"))
        self.assertEqual([("HOLD1", "failed")],
                         [(r["serial"], r["result"]) for r in records(self.ws)])


if __name__ == "__main__":
    unittest.main()
