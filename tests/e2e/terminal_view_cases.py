"""The station's live table on a real terminal: `hollowstave run` inside a
tmux pane of 80x24 and of 132x43 with sixteen simulated terminals, some
with long or hostile serials and failing with long texts. The pane is read
back as a person would see it; the captures are kept under the build
folder. Every wait is for what the pane or the records show, bounded."""
import os
import re
import shlex
import shutil
import subprocess
import unicodedata
import unittest

from harness import BIN, wait_for
from station_cases import (RUN_TIMEOUT, StationFixture, one_package, records,
                           serial_terminal, stored_runs)

ARTIFACTS = os.environ.get("HS_ARTIFACT_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "test-artifacts")
SGR = re.compile(r"\x1b\[[0-9;:]*m")
FAILURE = "fail flash:boot value=table changed by an earlier tool, partition locked"


def recorded(ws):
    """How many runs the records hold; 0 before the station made its file."""
    try:
        return len(records(ws))
    except AssertionError:
        return 0


def screen_columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


class Pane:
    """One tmux server of its own (its socket in the workspace) holding one
    pane of the given size that runs `command`."""

    def __init__(self, ws, columns, rows, command, env):
        self.socket = os.path.join(ws.root, "tmux-%dx%d" % (columns, rows))
        self.env = env
        self.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows), "-s", "view",
                  " ".join(shlex.quote(a) for a in command))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), env=self.env,
                              capture_output=True, check=True, timeout=30).stdout

    def capture(self, colour=False):
        return self.tmux("capture-pane", "-p", "-t", "view", *(["-e"] if colour else [])).decode(
            "utf-8", "replace")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env,
                       capture_output=True, timeout=30)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class TerminalViewTest(StationFixture):
    def run_in_pane(self, columns, rows, extra_env=None):
        one_package(self.ws)
        serials = []
        for i in range(13):
            serial = "TV%02d" % i if i % 4 else "LONG-SERIAL-NUMBER-%02d-0123456789ABCDEF" % i
            self.terminal(serial, faults=[FAILURE] if i % 3 == 0 else ())
            serials.append(serial)
        for i, serial in enumerate(["\x1b[2J\x1b]0;owned\x07EVIL", "\r\nFAKE  99 done",
                                    "\u7aef\u672b\u7aef\u672b\u7aef\u672b\u7aef\u672b\u7aef"]):
            serial_terminal(self.ws, serial, "hostile%d" % i)
            serials.append(serial)
        env = dict(self.ws.env)
        env.pop("NO_COLOR", None)
        env.update(extra_env or {})
        pane = Pane(self.ws, columns, rows,
                    [os.path.join(BIN, "hollowstave"), "run", self.ws.base, "--ports", "16"], env)
        self.addCleanup(pane.close)
        self.pane = pane
        wait_for(lambda: recorded(self.ws) >= 16, RUN_TIMEOUT * 3, "16 runs recorded")
        # The table is drawn again once the last port changed: its summary
        # then counts every unit, every terminal attached.
        wait_for(lambda: re.search(r"of 16 units\).*\| 16 attached", pane.capture()),
                 RUN_TIMEOUT, "the table's last drawing")
        plain, coloured = pane.capture(), pane.capture(colour=True)
        os.makedirs(ARTIFACTS, exist_ok=True)
        for name, text in (("", plain), ("-colour", coloured)):
            path = os.path.join(ARTIFACTS, "terminal-view-%dx%d%s.txt" % (columns, rows, name))
            with open(path, "w") as f:
                f.write(text)
        return plain, coloured

    def check_fits(self, plain, columns):
        lines = plain.split("\n")
        for line in lines:
            self.assertLessEqual(screen_columns(line), columns, "%r is wider than the pane" % line)
        for port in range(1, 17):
            self.assertTrue(any(re.match(r" *%d [a-z_]+ " % port, line) for line in lines),
                            "port %d is not on screen:\n%s" % (port, plain))
        # A failure's text keeps its end, what failed, on its row or on the
        # second line below it.
        for _, port, result, text in stored_runs(self.ws):
            if result == b"done":
                continue
            at = next(i for i, line in enumerate(lines) if re.match(r" *%d " % port, line))
            shown = lines[at] + "\n" + lines[at + 1]
            self.assertIn(text.decode()[-12:], shown, "port %d's failure:\n%s" % (port, plain))
        self.assertIn("first-pass yield", plain)
        self.assertIn("\\x1b[2J", plain)  # the hostile serial, escaped

    def test_80x24_with_colour_and_resized(self):
        plain, coloured = self.run_in_pane(80, 24)
        self.check_fits(plain, 80)
        self.assertIn("...", plain)  # a long serial says it is shortened
        self.assertRegex(coloured, r"\x1b\[[0-9;]*3[0-7]m", "no colour on a terminal")
        self.assertIn(" attached ", SGR.sub("", coloured))
        # Resized with nothing else changing: laid out again for the new
        # size, the wider columns in use.
        self.pane.tmux("resize-window", "-t", "view", "-x", "132", "-y", "43")
        wait_for(lambda: any(screen_columns(line) > 80 for line in self.pane.capture().split("\n"))
                 and "first-pass yield" in self.pane.capture(), RUN_TIMEOUT,
                 "the table laid out for 132x43")
        resized = self.pane.capture()
        self.check_fits(resized, 132)
        with open(os.path.join(ARTIFACTS, "terminal-view-80x24-resized-132x43.txt"), "w") as f:
            f.write(resized)

    def test_132x43_without_colour_under_no_color(self):
        plain, coloured = self.run_in_pane(132, 43, {"NO_COLOR": "1"})
        self.check_fits(plain, 132)
        self.assertNotRegex(coloured, r"\x1b\[[0-9;]*3[0-7]m", "colour despite NO_COLOR")


if __name__ == "__main__":
    unittest.main()
