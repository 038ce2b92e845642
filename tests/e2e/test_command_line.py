"""The command line as a person meets it: every program's --help and its
refusal of bad arguments, the version, the bash completion, and `status`
asking a running station."""
import os
import re
import subprocess
import tempfile
import unittest

import station_cases
from harness import BIN, Workspace

HERE = os.path.dirname(os.path.abspath(__file__))
COMPLETION = os.path.join(HERE, "..", "..", "packaging", "bash-completion", "hollowstave")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)


def program(name):
    return os.path.join(BIN, name)


class CommandLineTest(unittest.TestCase):
    def test_every_program_answers_help_and_refuses_bad_arguments(self):
        cases = [
            ("hollowstave", ["--bogus"]),
            ("hollowstave", []),
            ("Hollowstave_2", []),
            ("Hollowstave_2", ["--bogus"]),
            ("hs-devsim", ["--bogus"]),
            ("hs-station", ["--bogus"]),
            ("hs-packages", []),
            ("hs-usbhub", ["--bogus"]),
        ]
        for name, bad in cases:
            with self.subTest(program=name, args=bad):
                if not os.path.exists(program(name)):
                    self.skipTest(name + " is not built")
                helped = run([program(name), "--help"])
                self.assertEqual(0, helped.returncode, helped.stderr)
                self.assertTrue(helped.stdout.startswith("usage: "), helped.stdout)
                refused = run([program(name)] + bad, stdin=subprocess.DEVNULL)
                self.assertEqual(2, refused.returncode, refused.stdout)
                self.assertIn("usage: ", refused.stderr)

    def test_version(self):
        for flag in ("--version", "-V"):
            with self.subTest(flag=flag):
                r = run([program("hollowstave"), flag])
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertRegex(r.stdout, r"^hollowstave \d+\.\d+\.\d+\n$")

    def complete(self, *words):
        """What the completion offers for the last of `words`."""
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  '_hollowstave; printf "%s\\n" "${COMPREPLY[@]}"')
        r = run(["bash", "-c", script, "-", COMPLETION, "hollowstave"] + list(words),
                cwd=HERE)
        self.assertEqual(0, r.returncode, r.stderr)
        return [w for w in r.stdout.splitlines() if w]

    def test_bash_completion_knows_every_subcommand_and_their_options(self):
        usage = run([program("hollowstave"), "--help"]).stdout
        commands = re.findall(r"^  ([a-z]+) ", usage, re.MULTILINE)
        self.assertIn("ports", commands)
        self.assertIn("status", commands)
        self.assertEqual(sorted(commands), sorted(w for w in self.complete("") if w[0] != "-"))
        for command in commands:
            with self.subTest(command=command):
                r = run([program("hollowstave"), command, "--help"])
                self.assertEqual(0, r.returncode, r.stderr)
                # Each option its usage names is offered.
                named = set(re.findall(r"(--[a-z][a-z-]+)", r.stdout.split("\n\n")[0]))
                named.discard("--help")
                # After the action a usage names first: package add, key new.
                action = re.match(r"usage: hollowstave %s ([a-z]+)" % command, r.stdout)
                words = [command] + ([action.group(1)] if action else []) + ["--"]
                offered = set(self.complete(*words))
                self.assertEqual(set(), named - offered, r.stdout)
        self.assertEqual(["end"], self.complete("records", "--order", "e"))
        self.assertEqual(["forget"], self.complete("ports", "DIR", "f"))


class PortsTest(unittest.TestCase):
    def test_forget_outside_a_station_leaves_the_folder_as_it_was(self):
        with tempfile.TemporaryDirectory() as folder:
            r = run([program("hollowstave"), "ports", folder, "forget", "sim-X"])
            self.assertEqual(1, r.returncode, r.stdout)
            self.assertIn("station.ini is missing", r.stderr)
            self.assertEqual([], os.listdir(folder))
        for args in (["ports"], ["ports", "a", "b"], ["ports", "a", "forget"], ["ports", "--x"]):
            with self.subTest(args=args):
                self.assertEqual(2, run([program("hollowstave")] + args).returncode)


class StatusTest(station_cases.StationFixture):
    def status(self, *args):
        return run([program("hollowstave"), "status"] + list(args), env=self.ws.env)

    def test_no_station_then_one_without_and_one_with_a_dashboard(self):
        r = self.status(self.ws.base)
        self.assertEqual(3, r.returncode, r.stdout + r.stderr)
        self.assertEqual("no station runs in %s\n" % self.ws.base.rstrip("/"), r.stdout)

        station_cases.one_package(self.ws)
        station = station_cases.StationProcess(self.ws)
        r = self.status(self.ws.base)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("(pid %d), serving no dashboard" % station.process.pid, r.stdout)
        self.assertEqual(0, station.stop())
        self.assertEqual(3, self.status(self.ws.base).returncode, "the station stopped")

        self.ws.write("station.ini", "[STATION]\r\nweb=127.0.0.1:0\r\nweb_token=t0ken-for-status\r\n")
        station = station_cases.StationProcess(self.ws)
        device = self.terminal("STATUS1")
        station.ended(1)
        r = self.status(self.ws.base)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("(pid %d), dashboard http://127.0.0.1:" % station.process.pid, r.stdout)
        self.assertIn("pending records: 0", r.stdout)
        self.assertRegex(r.stdout, r"\n   1  attached +STATUS1 +done")
        self.assertIn("running workers: 0", r.stdout)
        self.assertEqual(0, station.stop())
        device.stop()

    def test_arguments(self):
        for args in (["a", "b"], ["--bogus"]):
            with self.subTest(args=args):
                self.assertEqual(2, self.status(*args).returncode)


if __name__ == "__main__":
    unittest.main()
