#!/usr/bin/env python3
"""Shows what a station sees of a worker while it runs: follows the JSON
lines that hs-station writes and draws one progress bar per image, the
status codes by name and the final result. Ends when the worker has gone.

usage: station_view.py STATION_JSONL [--timeout SECONDS]
"""
import json
import os
import sys
import time

STATUS = {
    1000: "flash command", 1002: "image step", 1003: "all done",
    1006: "system", 1007: "userdata", 1008: "download",
    1011: "dtbo", 1012: "vbmeta", 1013: "vendor",
}
BAR = 30


class View:
    def __init__(self, out):
        self.out = out
        self.images = 0
        self.in_image = False
        self.percent = 0
        self.codes = []
        self.result = None

    def line(self, text):
        self.out.write("\r\033[K" + text + "\n")
        self.out.flush()

    def bar(self):
        shown = min(self.percent, 100)
        filled = BAR * shown // 100
        codes = ", ".join(self.codes)
        self.out.write("\r\033[K  image %d [%s%s] %3d%%  %s" % (
            self.images, "#" * filled, "." * (BAR - filled), self.percent, codes))
        self.out.flush()

    def message(self, m):
        number, lparam = m["msg"], m["lparam"]
        if number == 74:
            self.result = "FAILED: " + m.get("text", "")
            self.line("  failure text: " + m.get("text", ""))
        elif number in (1135, 1154):
            self.result = "no package group fits this terminal"
            self.line("  no matching group (%d, reason %d)" % (number, lparam))
        elif number == 1138 and lparam == 1002:
            if not self.in_image:
                self.images += 1
                self.in_image, self.percent, self.codes = True, 0, []
                self.bar()
            else:
                self.in_image = False
                self.percent = max(self.percent, 100)
                self.bar()
                self.out.write("  done\n")
        elif number == 1138 and lparam == 1003:
            self.result = "all done"
            self.line("  status 1003: all done")
        elif number == 1138 and lparam >= 1000:
            name = STATUS.get(lparam, str(lparam))
            if name not in self.codes:
                self.codes.append(name)
            self.bar()
        elif number == 1138 and self.in_image and lparam > 0:
            self.percent = lparam
            self.bar()


def main():
    path = sys.argv[1]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--timeout" else 600
    view = View(sys.stdout)
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(path) as f:
        buffer = ""
        while time.monotonic() < deadline:
            chunk = f.readline()
            if not chunk:
                time.sleep(0.02)
                continue
            buffer += chunk
            if not buffer.endswith("\n"):
                continue
            record, buffer = json.loads(buffer), ""
            if record.get("event") == "connected":
                view.line("station: worker %d connected" % record["pid"])
            elif record.get("event") == "disconnected":
                view.line("station: worker ended; result: %s" % (view.result or "unknown"))
                return 0 if view.result == "all done" else 1
            elif "msg" in record:
                view.message(record)
    view.line("station: gave up waiting for the worker")
    return 2


if __name__ == "__main__":
    sys.exit(main())
