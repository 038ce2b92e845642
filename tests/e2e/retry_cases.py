"""Runs again after a passing failure (retry_transient=N): the real station,
simulated terminals that lose their link at one defined command (hs-devsim
drops the connection at the first, or at every, flash of boot) and the
real worker. Every attempt is a record of its own, linked to the first."""
import os
import subprocess
import unittest

from harness import BIN
from station_cases import BOOT, StationFixture, StationProcess, one_package, records

RETRIES = 2


class RetryTest(StationFixture):
    def test_a_lost_link_is_run_again_until_it_passes_or_the_retries_are_spent(self):
        one_package(self.ws)
        self.ws.write("station.ini", "[STATION]\r\nretry_transient=%d\r\n" % RETRIES)
        station = StationProcess(self.ws)
        flaky = self.terminal("FLAKY1", faults=["drop flash:boot"])
        self.terminal("LOCKED1", faults=["fail flash:boot value=partition locked"])
        self.terminal("DEAD1", faults=["drop flash:boot n=*"])
        # FLAKY1 twice, LOCKED1 once, DEAD1 once and then twice again.
        station.ended(2 + 1 + 1 + RETRIES)
        self.assertEqual(0, station.stop())

        runs = {}
        for r in records(self.ws):
            runs.setdefault(r["serial"], []).append(r)
        for serial, results in (("FLAKY1", ["failed", "done"]), ("LOCKED1", ["failed"]),
                                ("DEAD1", ["failed"] * (1 + RETRIES))):
            with self.subTest(serial):
                attempts = runs[serial]
                self.assertEqual(results, [r["result"] for r in attempts])
                self.assertEqual(list(range(1, len(results) + 1)), [r["attempt"] for r in attempts])
                first = attempts[0]["first_run_key"]
                self.assertRegex(first, "^[0-9a-f]{32}$")
                self.assertEqual([first] * len(results), [r["first_run_key"] for r in attempts])
                self.assertEqual(1, len({r["port"] for r in attempts}))
                started = [e for e in station.events
                           if e["event"] == "started" and e["serial"] == serial]
                self.assertEqual([None] + ["retry %d of %d" % (n, RETRIES)
                                           for n in range(1, len(results))],
                                 [e.get("retry") for e in started])
        self.assertEqual(BOOT, flaky.partition("boot"))
        for r in runs["FLAKY1"][:1] + runs["DEAD1"]:
            self.assertRegex(r["failure_text"], r"^status read failed \(")
        self.assertEqual("remote: partition locked", runs["LOCKED1"][0]["failure_text"])

        out = subprocess.run([os.path.join(BIN, "hollowstave"), "yield", self.ws.base],
                             env=self.ws.env, capture_output=True, text=True, timeout=30)
        self.assertIn("first-pass yield: 0 of 3 terminals (0.0%), 6 runs", out.stdout)
        self.assertIn("final yield: 1 of 3 terminals (33.3%)", out.stdout)

    def test_without_the_setting_a_lost_link_is_not_run_again(self):
        one_package(self.ws)
        station = StationProcess(self.ws)
        self.terminal("FLAKY1", faults=["drop flash:boot"])
        station.ended(1)
        self.assertEqual(0, station.stop())
        self.assertEqual([("failed", 1)], [(r["result"], r["attempt"]) for r in records(self.ws)])
        self.assertEqual(1, len(station.matching(lambda e: e["event"] == "started")))


if __name__ == "__main__":
    unittest.main()
