"""Runs the real binaries for end-to-end tests: a station directory on disk,
a simulated terminal (hs-devsim), a station (hs-station) and the worker
(Hollowstave_2) started with a station's command line. Every wait is bounded.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("HS_BIN_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")
GUID = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
VID, PID = "18d1", "4ee0"

# A sanitizer build reports a fault with this exit code, which no binary of
# the system uses itself.
SANITIZER_EXIT = 97

# Bounds so that a hung process fails the test instead of hanging CI.
START_TIMEOUT = 10
WORKER_TIMEOUT = 60


def interface_path(serial, vid=VID, pid=PID):
    return "\\\\?\\usb#vid_%s&pid_%s#%s#%s" % (vid, pid, serial, GUID)


def crlf(*lines):
    return "".join(line + "\r\n" for line in lines)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise TimeoutError("timed out waiting for " + what)


class Workspace:
    """A temporary root with the device and station folders and a station
    directory holding para.ini, the packages and a link to the worker."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="hs_e2e_")
        self.base = os.path.join(self.root, "station") + "/"
        os.makedirs(os.path.join(self.base, "log"))
        self.env = dict(os.environ)
        self.env.update({
            "HOLLOWSTAVE_DEVICE_DIR": os.path.join(self.root, "devices"),
            "HOLLOWSTAVE_STATION_DIR": os.path.join(self.root, "stations"),
            "HOLLOWSTAVE_TRACE_FILE": os.path.join(self.root, "trace.txt"),
            "ASAN_OPTIONS": "exitcode=%d:detect_leaks=1" % SANITIZER_EXIT,
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=%d" % SANITIZER_EXIT,
        })
        self.processes = []
        self.sanitizer_failures = []
        os.symlink(os.path.realpath(os.path.join(BIN, "Hollowstave_2")),
                   os.path.join(self.base, "Hollowstave_2"))

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.returncode == SANITIZER_EXIT:
                self.sanitizer_failures.append(p.args)
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        if os.environ.get("HS_KEEP_WORKSPACE"):
            print("workspace kept: " + self.root, file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    # --- station directory ---------------------------------------------
    def write(self, relative, data):
        path = os.path.join(self.base, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(path, mode, **({} if mode == "wb" else {"newline": ""})) as f:
            f.write(data)
        return path

    def read(self, relative, mode="r"):
        with open(os.path.join(self.base, relative), mode,
                  **({} if mode == "rb" else {"newline": ""})) as f:
            return f.read()

    def para(self, caption, log_switch=1, models=()):
        lines = ["[PARA]", "caption=" + caption, "QVRTLOG=%d" % log_switch]
        if models:
            lines += ["[NewArdLogic]", "count=%d" % len(models)]
            lines += ["model%d=%s" % (i + 1, m) for i, m in enumerate(models)]
        self.write("para.ini", crlf(*lines))

    def package(self, slot, groups, files, packname="D:\\fw\\FW_M50_V1.0.zip",
                images=None):
        """groups: [(ver, boot, [file names])]; files: [(name, sector)];
        images: {name: bytes} written into the package directory."""
        lines = ["[GROUPCOUNT]", "count=%d" % len(groups)]
        for g, (ver, boot, names) in enumerate(groups):
            lines += ["[GROUP%d]" % g, "ver=" + ver, "count=%d" % len(names),
                      "boot=%d" % boot]
            lines += ["FILE%d=%s" % (i, n) for i, n in enumerate(names)]
        lines += ["[FILECOUNT]", "count=%d" % len(files)]
        for i, (name, sector) in enumerate(files):
            lines += ["[FILE%d]" % i, "sector=" + sector, "fullname=" + name,
                      "ver=1.0", "isupdate=0"]
        lines += ["[VERSION]", "PACKNAME=" + packname]
        self.write("unzip/%d/newconfig.ini" % slot, crlf(*lines))
        for name, data in (images or {}).items():
            self.write("unzip/%d/%s" % (slot, name), data)

    def run_log_text(self):
        """The run logs of every day, oldest first: a run that crosses
        midnight writes its lines into the next day's file."""
        text = ""
        for day in sorted(glob.glob(os.path.join(self.base, "log", "*", "android_firm.txt"))):
            with open(day, newline="") as f:
                text += f.read()
        return text

    def run_log(self):
        return [line[20:] for line in self.run_log_text().split("\r\n") if line]

    def traces(self):
        path = self.env["HOLLOWSTAVE_TRACE_FILE"]
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return [line.split(":", 1)[1] if ":" in line else line
                    for line in f.read().splitlines()]

    # --- processes -----------------------------------------------------
    def start_station(self, caption, *extra):
        out = os.path.join(self.root, "station.jsonl")
        p = subprocess.Popen(
            [os.path.join(BIN, "hs-station"), "--caption", caption, "--output", out]
            + list(extra), env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.processes.append(p)
        station = Station(p, out)
        wait_for(lambda: p.poll() is not None or station.events("ready"),
                 START_TIMEOUT, "hs-station to be ready")
        if p.poll() is not None:
            raise RuntimeError("hs-station ended: " + p.stderr.read().decode())
        return station

    def start_device(self, serial="E2E0001", variables=None, faults=(), extra=(),
                     program="hs-devsim", prefix=()):
        """variables: {name: text}; a value of None removes a default one.
        faults: hs-devsim --fault specs. The device's "key value" lines
        before "ready" are kept in its `banner`. prefix: what runs the
        simulator (setpriv to another user, say)."""
        parts = os.path.join(self.root, "partitions-" + serial)
        transcript = os.path.join(self.root, "transcript-" + serial + ".txt")
        args = list(prefix) + [os.path.join(BIN, program), "--serial", serial,
                "--partitions", parts, "--transcript", transcript]
        for name, value in (variables or {}).items():
            args += ["--unset", name] if value is None else ["--var", "%s=%s" % (name, value)]
        for spec in faults:
            args += ["--fault", spec]
        args += list(extra)
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.processes.append(p)
        deadline = time.monotonic() + START_TIMEOUT
        banner = {}
        while True:
            line = p.stdout.readline()
            if line.startswith("ready"):
                break
            if not line or time.monotonic() > deadline:
                raise RuntimeError(program + " did not start: " + p.stderr.read())
            key, _, value = line.rstrip("\n").partition(" ")
            banner[key] = value
        device = Device(p, serial, parts, transcript)
        device.banner = banner
        return device

    def run_worker(self, fields, timeout=WORKER_TIMEOUT):
        """Starts the worker as a station does: the program in the station
        directory, "@" and the comma fields. Returns the finished process."""
        result = subprocess.run(
            [os.path.join(self.base, "Hollowstave_2"), "@" + fields],
            env=self.env, capture_output=True, timeout=timeout)
        check_sanitizers(result.returncode, result.stderr)
        return result


    def start_worker(self, fields):
        """Starts the worker without waiting for it."""
        p = subprocess.Popen([os.path.join(self.base, "Hollowstave_2"), "@" + fields],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(p)
        return p


class Station:
    def __init__(self, process, output):
        self.process = process
        self.output = output

    def lines(self):
        if not os.path.exists(self.output):
            return []
        with open(self.output) as f:
            return [json.loads(line) for line in f if line.strip()]

    def events(self, name):
        return [l for l in self.lines() if l.get("event") == name]

    def messages(self):
        """Everything received, as compact texts: "1138:1002", "1135:39",
        "74:<text>"."""
        out = []
        for l in self.lines():
            if "msg" not in l:
                continue
            if l["msg"] == 74:
                out.append("74:" + l["text"])
            else:
                out.append("%d:%d" % (l["msg"], l["lparam"]))
        return out

    def wait_disconnected(self, count=1, timeout=START_TIMEOUT):
        wait_for(lambda: len(self.events("disconnected")) >= count, timeout,
                 "the worker to disconnect from the station")


class Device:
    def __init__(self, process, serial, partitions, transcript):
        self.process = process
        self.serial = serial
        self.partitions = partitions
        self.transcript_path = transcript
        self.path = interface_path(serial)

    def stop(self):
        """Stops the simulator; its transcript is complete after this."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def commands(self):
        self.stop()
        if not os.path.exists(self.transcript_path):
            return []
        with open(self.transcript_path, errors="replace") as f:
            return [line.split("\t", 1)[0] for line in f.read().splitlines()]

    def partition(self, name):
        path = os.path.join(self.partitions, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()


def check_sanitizers(returncode, stderr):
    if returncode == SANITIZER_EXIT:
        text = stderr.decode(errors="replace") if isinstance(stderr, bytes) else stderr
        raise AssertionError("sanitizer report:\n" + text)


def without_progress(messages):
    """The station's view with the transfer percentages left out (status
    codes of 1000 and above and every other message stay; so do the 0s,
    which mark image steps)."""
    out = []
    for m in messages:
        kind, _, value = m.partition(":")
        if kind == "1138" and value.isdigit() and 0 < int(value) < 1000:
            continue
        out.append(m)
    return out


def without_transfer(messages):
    """Like without_progress, and also without the 0s that a transfer
    posts as its first percentage (a 0 directly followed by a percentage);
    the 0s that mark image steps and flash commands stay."""
    def percentage(m):
        kind, _, value = m.partition(":")
        return kind == "1138" and value.isdigit() and 0 < int(value) < 1000
    out = []
    for i, m in enumerate(messages):
        if percentage(m):
            continue
        if m == "1138:0" and i + 1 < len(messages) and percentage(messages[i + 1]):
            continue
        out.append(m)
    return out
