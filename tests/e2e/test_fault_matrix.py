"""What a technician sees for every device fault in every phase of a run: one
row per phase and fault, each run with the real worker against hs-devsim
playing the fault and hs-station listening. A row states the station's
messages (percentages left out), a console line, the run log, how the run
ended and the terminal's commands.

`python3 test_fault_matrix.py --markdown` prints the rows as the
troubleshooting table of the documentation.
"""
import json
import os
import re
import struct
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from harness import Workspace, interface_path, without_transfer

CAPTION = "Fault Matrix Station"
PORT = 5
# Rows run side by side: each worker spends most of its time in the pauses
# after its last message or waiting for a silent terminal.
PARALLEL_ROWS = 4
# A terminal that falls silent hangs up after this long.
HANGUP_MS = 300

# The terminal: a 32 KiB download buffer, so the 4000-byte boot image goes
# as one plain download and the 100000-byte system image as sparse pieces.
LIMIT = 0x8000
BOOT = bytes((i * 7 + 3) % 251 for i in range(4000))
SYSTEM = bytes((i * 13 + 5) % 241 for i in range(100000))
VARIABLES = {"version": "M50*V1.0", "product": "M50", "serialno": "S1", "secure": "yes"}
LOG_LINE = "product:M50|serialno:S1|secure:yesM50*V1.0->M50*V2:V1.0"

# The system image goes as four pieces of at most 7 blocks.
SPARSE_PIECES = 4

# --- how a run ends ------------------------------------------------------
DONE = "done"              # 1003 last, terminal restarted with "reboot"
FAILED = "failed"          # failure text last, terminal left as it is
LOST = "lost"              # no message at all: terminal lost before the plan
NO_MATCH = "no match"      # 1135 and 1154, terminal restarted
BOOTLOADER = "boot loader"  # boot loader flashed, "reboot-bootloader" sent


def failure(text):
    """The failure text as a pattern; `text` is a pattern itself."""
    return re.escape("74:Hollowstave|%d|" % PORT) + text


def plain_step(code=None, until=None):
    """One plain image's messages. until: 'limit' (failed while asking for
    the download limit), 'download' (failed in the download) or 'flash'
    (failed at the flash command); None: the image succeeded."""
    out = ["1138:0", "1138:1002"]
    if until == "limit":
        return out
    out.append("1138:1008")
    if until == "download":
        return out
    out += (["1138:0", "1138:%d" % code] if code else []) + ["1138:1000"]
    out += ["1138:0", "1138:%d" % code] if code else []
    if until == "flash":
        return out
    return out + ["1138:0", "1138:1002"]


def sparse_step(code, pieces_ok=SPARSE_PIECES, until=None):
    """The sparse system image: pieces_ok whole pieces, then for until =
    'download' a failed piece download, for 'flash' a failed flash command."""
    piece = ["1138:0", "1138:%d" % code, "1138:1000", "1138:0", "1138:%d" % code]
    out = ["1138:0", "1138:1002"] + piece * pieces_ok
    if until == "download":
        return out
    if until == "flash":
        return out + piece
    return out + ["1138:0", "1138:1002"]


BOOT_OK = plain_step()
SYSTEM_OK = sparse_step(1006)
RUN_OK = ["1138:0"] + BOOT_OK + SYSTEM_OK + ["1138:1003"]


def plain_commands(limit_answered=True):
    return ["getvar:max-download-size", "download:%08x" % len(BOOT), "flash:boot"]


def sparse_commands(pieces):
    out = ["getvar:max-download-size"]
    for size in pieces:
        out += ["download:%08x" % size, "flash:system"]
    return out


IDENTITY = ["getvar:version", "getvar:product", "getvar:serialno", "getvar:secure"]


@dataclass
class Row:
    phase: str
    fault: str                      # hs-devsim --fault spec
    path: str
    station: list                   # messages without percentages
    commands_until: str = None      # last command; None: the whole run
    console: str = None             # a line the worker writes (regex)
    log: list = field(default_factory=list)
    restarted: bool = False         # "reboot" sent at the end
    shows: str = ""                 # troubleshooting: what the station shows
    action: str = ""                # troubleshooting: what to do
    scenario: str = "flash"         # "flash" or "bootloader"
    description: str = ""           # fault in words, for the table

    def name(self):
        return "%s / %s" % (self.phase, self.fault)


# Texts of the failures, as patterns of what the station receives.
REMOTE = re.escape("remote: simulated failure")
READ_FAILED = r"status read failed \(error \d+: .+\)"
MALFORMED = re.escape("status malformed (2 bytes)")
UNKNOWN = re.escape("unknown status code")
TOO_LARGE = re.escape("data size too large")
FLOODED = re.escape("no final status after 10000 INFO lines")
# The same texts as a technician reads them.
SHOWN = {REMOTE: "remote: <the terminal's text>",
         READ_FAILED: "status read failed (error <n>: <meaning>)",
         MALFORMED: "status malformed (<n> bytes)", UNKNOWN: "unknown status code",
         TOO_LARGE: "data size too large", FLOODED: "no final status after 10000 INFO lines"}


def shows_failure(text):
    return "failure text `Hollowstave|<port>|%s`, nothing after it" % SHOWN[text]

# The faults, as hs-devsim plays them, for a command pattern.
FAULTS = {
    "fail": ("fail %s", "the terminal answers FAIL"),
    "hangup": ("hangup %s value=" + str(HANGUP_MS), "the terminal falls silent, then disconnects"),
    "drop": ("drop %s", "the terminal disconnects instead of answering"),
    "short": ("short %s", "a status packet shorter than 4 bytes"),
    "unknown": ("unknown %s", "a status with an unknown code"),
    "data": ("data %s", "DATA where no data is expected"),
    # The terminal stops keeping the data after 100 bytes, takes in the rest
    # and then disconnects: the host always meets the loss at its status
    # read, never in the middle of its write.
    "cut": ("cut %s value=100", "the terminal drops the data part-way and disconnects "
                                "instead of answering"),
    "oversize": ("oversize %s", "DATA announcing more than was asked"),
    "flood": ("flood %s", "the terminal sends INFO lines without end"),
}

# What to do, from the table the station's dashboard shows beside a failure.
ADVICE = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                     "station", "web", "assets", "advice.json")))["advice"]


def advice(entry):
    return next(a["advice"] for a in ADVICE if a["id"] == entry)


def entry_for(result_and_text):
    """The advice entry the dashboard and the station take for "failed: <text>"."""
    return next((a for a in ADVICE if re.search(a["match"], result_and_text)), {})


def advice_for(result_and_text):
    """The advice the dashboard gives for "failed: <text>"."""
    return entry_for(result_and_text).get("advice")


# The faults the station runs a unit again for (retry_transient=): a link that
# dropped or timed out, never a refusal or a boot loader that misbehaves.
PASSING_FAULTS = ("hangup", "drop", "cut")


ACT_CABLE = advice("cable")
ACT_FIRMWARE = advice("firmware")
ACT_REFUSED = advice("refused")


def transport_text(kind):
    return {"hangup": READ_FAILED, "drop": READ_FAILED, "short": MALFORMED,
            "unknown": UNKNOWN, "data": UNKNOWN, "cut": READ_FAILED,
            "oversize": TOO_LARGE, "flood": FLOODED}[kind]


def transport_action(kind):
    return ACT_CABLE if kind in ("hangup", "drop", "cut") else ACT_FIRMWARE


def build_rows():
    rows = []

    def spec(kind, pattern):
        return FAULTS[kind][0] % pattern

    # Boot version: a FAIL leaves the version empty, so no group fits; any
    # other fault loses the terminal before the plan starts.
    rows.append(Row("boot-version query", spec("fail", "getvar:version"), NO_MATCH,
                    ["1138:0", "1135:39", "1154:39"], restarted=True,
                    shows="no matching group (1135, 1154); nothing flashed",
                    action="the terminal did not tell its boot version: restart it and "
                           "flash again"))
    for kind in ("hangup", "drop", "short", "unknown", "data"):
        rows.append(Row("boot-version query", spec(kind, "getvar:version"), LOST, [],
                        commands_until="getvar:version",
                        shows="nothing; the worker ends",
                        action=transport_action(kind)))

    # Identity: a FAIL leaves that field empty and the run goes on.
    rows.append(Row("identity queries", spec("fail", "getvar:product"), DONE, RUN_OK,
                    log=[LOG_LINE.replace("product:M50", "product:")], restarted=True,
                    shows="a normal run (1003); the run log lacks the product",
                    action="none; the terminal did not name its product"))
    for kind in ("hangup", "drop", "short", "unknown", "data"):
        rows.append(Row("identity queries", spec(kind, "getvar:product"), LOST, [],
                        commands_until="getvar:product",
                        shows="nothing; the worker ends",
                        action=transport_action(kind)))

    # Download limit: a FAIL means "no limit", and this image fits anyway.
    rows.append(Row("max-download-size query", spec("fail", "getvar:max-download-size"),
                    DONE, RUN_OK, log=[LOG_LINE], restarted=True,
                    shows="a normal run (1003)",
                    action="none; images that fit the terminal go as one download"))
    for kind in ("hangup", "drop", "short", "unknown", "data"):
        text = transport_text(kind)
        rows.append(Row("max-download-size query", spec(kind, "getvar:max-download-size"),
                        FAILED, ["1138:0"] + plain_step(until="limit") + ["1138:0", failure(text)],
                        commands_until="getvar:max-download-size",
                        shows=shows_failure(text),
                        action=transport_action(kind)))

    # The download command of the plain boot image.
    download = "download:%08x" % len(BOOT)
    for kind in ("fail", "hangup", "drop", "short", "unknown", "oversize"):
        text = REMOTE if kind == "fail" else transport_text(kind)
        rows.append(Row("download command", spec(kind, "download:*"), FAILED,
                        ["1138:0"] + plain_step(until="download") + ["1138:0", failure(text)],
                        commands_until=download,
                        shows=shows_failure(text),
                        action=ACT_REFUSED if kind == "fail" else transport_action(kind)))

    # The data phase of the plain image, and the status after it.
    for kind in ("cut", "fail", "hangup", "short", "unknown", "data"):
        pattern = "download:*" if kind == "cut" else "download:* at=final"
        text = REMOTE if kind == "fail" else transport_text(kind)
        rows.append(Row("data phase, plain image", spec(kind, pattern), FAILED,
                        ["1138:0"] + plain_step(until="download") + ["1138:0", failure(text)],
                        commands_until=download,
                        shows=shows_failure(text),
                        action=ACT_REFUSED if kind == "fail" else transport_action(kind)))

    # The second sparse piece of the system image (download 3 of the run).
    for kind in ("cut", "oversize", "fail", "hangup", "short", "unknown", "data"):
        pattern = "download:* n=3"
        if kind not in ("cut", "oversize"):
            pattern += " at=final"
        text = REMOTE if kind == "fail" else transport_text(kind)
        rows.append(Row("data phase, sparse piece", spec(kind, pattern), FAILED,
                        ["1138:0"] + BOOT_OK + sparse_step(1006, 1, until="download")
                        + ["1138:0", failure(text)],
                        commands_until="download#3",
                        shows=shows_failure(text),
                        action=ACT_REFUSED if kind == "fail" else transport_action(kind)))

    # The flash command of the plain boot image.
    for kind in ("fail", "hangup", "drop", "short", "unknown", "data", "flood"):
        text = REMOTE if kind == "fail" else transport_text(kind)
        rows.append(Row("flash command", spec(kind, "flash:boot"), FAILED,
                        ["1138:0"] + plain_step(until="flash") + ["1138:0", failure(text)],
                        commands_until="flash:boot",
                        shows=shows_failure(text),
                        action=ACT_REFUSED if kind == "fail" else transport_action(kind)))

    # The restart after a good run: its answer is not looked at.
    for kind in ("fail", "hangup", "drop", "short", "unknown", "data"):
        rows.append(Row("reboot", spec(kind, "reboot"), DONE, RUN_OK, log=[LOG_LINE],
                        restarted=True,
                        shows="a normal run (1003)",
                        action="everything was flashed; restart the terminal by hand "
                               "if it stays in fastboot mode"))

    # The boot-loader update ends with "reboot-bootloader"; its answer is not
    # looked at either.
    for kind in ("fail", "hangup", "drop", "short", "unknown", "data"):
        rows.append(Row("reboot-bootloader", spec(kind, "reboot-bootloader"), BOOTLOADER,
                        ["1138:0"] + BOOT_OK, scenario="bootloader",
                        log=["product:M50|serialno:S1|secure:yesM50*V2->M50*V3:V3"],
                        shows="the boot image's messages, no 1003",
                        action="the boot loader was written; restart the terminal into "
                               "fastboot mode by hand and run the station again"))
    for row in rows:
        if row.path == FAILED and row.phase != "max-download-size query":
            # The failing queued action's line on the console.
            text = row.station[-1][len(failure("")):]
            row.console = r"FAILED \(%s\)\n" % text
        row.description = FAULTS[row.fault.split()[0]][1]
        if "at=final" in row.fault:
            row.description += " after the data"
    return rows


ROWS = build_rows()


class FaultRun:
    """One row's run and everything it left behind."""

    def __init__(self, row):
        self.row = row
        ws = self.ws = Workspace()
        try:
            ws.para(CAPTION)
            station = ws.start_station(CAPTION)
            if row.scenario == "bootloader":
                ws.package(0, [("M50*V3", 1, ["boot.img", "system.img"])],
                           [("boot.img", "aboot"), ("system.img", "boot")],
                           packname="D:\\fw\\BOOT_M50_V3.zip",
                           images={"boot.img": BOOT, "system.img": SYSTEM})
                variables = dict(VARIABLES, version="M50*V2")
                mode = 1
            else:
                ws.package(1, [("M40*V1", 0, ["x.img"]),
                               ("M50*V2", 0, ["boot.img", "system.img"])],
                           [("boot.img", "boot"), ("system.img", "system")],
                           images={"boot.img": BOOT, "system.img": SYSTEM})
                variables = VARIABLES
                mode = 0
            device = ws.start_device(variables=variables, faults=[row.fault],
                                     extra=["--max-download", str(LIMIT)])
            self.result = ws.run_worker("%s,%d,1,%d" % (device.path, mode, PORT))
            station.wait_disconnected()
            self.messages = station.messages()
            self.commands = device.commands()
            self.run_log = ws.run_log()
            self.boot = device.partition("boot")
        finally:
            ws.close()


class FaultMatrixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with ThreadPoolExecutor(PARALLEL_ROWS) as pool:
            cls.runs = list(pool.map(FaultRun, ROWS))

    def test_rows(self):
        for run in self.runs:
            with self.subTest(run.row.name()):
                self.check(run)

    def check(self, run):
        row = run.row
        self.assertEqual([], run.ws.sanitizer_failures)
        self.assertEqual(0, run.result.returncode, "the worker ends normally")
        err = run.result.stderr.decode(errors="replace")
        self.assertNotIn("error: ", err)
        messages = without_transfer(run.messages)
        if row.path == FAILED:
            self.assertRegex(messages[-1] if messages else "", "^" + row.station[-1] + "$")
            # The dashboard tells the technician the same as this table.
            text = messages[-1].split("|", 2)[2]
            self.assertEqual(row.action, advice_for("failed: " + text), text)
            self.assertEqual(row.fault.split()[0] in PASSING_FAULTS,
                             entry_for("failed: " + text).get("transient", False), text)
            self.assertEqual(row.station[:-1], messages[:-1])
        else:
            self.assertEqual(row.station, messages)
        self.assertEqual(row.log, run.run_log)
        if row.console:
            self.assertRegex(err, row.console)
        else:
            self.assertNotIn("FAILED (", err)

        commands = run.commands
        self.assertEqual(row.restarted, commands[-1:] == ["reboot"], commands)
        if row.commands_until:
            last = row.commands_until
            if last.startswith("download#"):
                nth = int(last[len("download#"):])
                downloads = [i for i, c in enumerate(commands) if c.startswith("download:")]
                self.assertEqual(nth, len(downloads), commands)
                self.assertEqual(len(commands) - 1, downloads[-1], commands)
            else:
                self.assertEqual(last, commands[-1], commands)
        if row.path == BOOTLOADER:
            self.assertEqual("reboot-bootloader", commands[-1])
        if row.path == DONE:
            self.assertEqual(BOOT, run.boot)


# --- hostile image files -------------------------------------------------
SPARSE_MAGIC = 0xED26FF3A
RAW, FILL, DONT_CARE, CRC = 0xCAC1, 0xCAC2, 0xCAC3, 0xCAC4


def sparse_image(chunks, blk_sz=4096, total_blks=None, major=1, file_hdr=28, chunk_hdr=12,
                 total_chunks=None, pad=LIMIT + 1):
    """An Android sparse image from (type, blocks, payload[, total_sz]) chunks,
    padded with zeros past the download limit so that it goes the sparse
    way."""
    body = b""
    blocks = 0
    for chunk in chunks:
        kind, count, payload = chunk[:3]
        total = chunk[3] if len(chunk) > 3 else chunk_hdr + len(payload)
        body += struct.pack("<HHII", kind, 0, count, total) + b"\0" * (chunk_hdr - 12) + payload
        blocks += count
    head = struct.pack("<IHHHHIIII", SPARSE_MAGIC, major, 0, file_hdr, chunk_hdr, blk_sz,
                       blocks if total_blks is None else total_blks,
                       len(chunks) if total_chunks is None else total_chunks, 0)
    image = head + b"\0" * max(file_hdr - 28, 0) + body
    return image + b"\0" * max(pad - len(image), 0)


BLOCK = bytes(range(256)) * 16
# (name, image, what the worker must end with: a fatal message, or None
# when the image is well-formed enough to be flashed or refused by the
# terminal)
HOSTILE_IMAGES = [
    ("major version 2", sparse_image([(RAW, 1, BLOCK)], major=2), "cannot sparse read file"),
    ("file header too short", sparse_image([(RAW, 1, BLOCK)], file_hdr=12), "cannot sparse read file"),
    # Longer headers are allowed: the chunks start after them.
    ("file header longer than its fields", sparse_image([(RAW, 1, BLOCK)], file_hdr=60000), None),
    ("chunk header too short", sparse_image([(RAW, 1, BLOCK)], chunk_hdr=8), "cannot sparse read file"),
    ("block size 0", sparse_image([(RAW, 0, b"")], blk_sz=0), "cannot sparse read file"),
    ("block size not a multiple of 4", sparse_image([(RAW, 1, BLOCK[:4094])], blk_sz=4094),
     "cannot sparse read file"),
    ("block size of 1 GiB", sparse_image([(DONT_CARE, 1, b"")], blk_sz=1 << 30), None),
    ("more chunks announced than present", sparse_image([(RAW, 1, BLOCK)], total_chunks=1000),
     "cannot sparse read file"),
    ("chunks beyond the block count", sparse_image([(RAW, 1, BLOCK)] * 4, total_blks=2),
     "cannot sparse read file"),
    ("raw chunk size disagrees with its blocks", sparse_image([(RAW, 2, BLOCK)]),
     "cannot sparse read file"),
    ("raw chunk of 2^32-1 blocks", sparse_image([(RAW, 0xFFFFFFFF, BLOCK, 12 + 4096)]),
     "cannot sparse read file"),
    ("raw chunk running past the file end",
     sparse_image([(RAW, 64, BLOCK * 9, 12 + 64 * 4096)], pad=0), "cannot sparse read file"),
    ("fill chunk with a short value", sparse_image([(FILL, 1, b"\1\2")]), "cannot sparse read file"),
    ("fill chunk of 2^32-1 blocks", sparse_image([(FILL, 0xFFFFFFFF, b"\1\2\3\4")]), None),
    ("don't-care chunk with a payload", sparse_image([(DONT_CARE, 1, BLOCK)]),
     "cannot sparse read file"),
    ("unknown chunk type", sparse_image([(0xCAC9, 1, BLOCK)]), "cannot sparse read file"),
    ("CRC chunk with a wrong value", sparse_image([(RAW, 1, BLOCK), (CRC, 0, b"\xff" * 4)]),
     None),
    ("total size 2^32-1 blocks of don't-care", sparse_image([(DONT_CARE, 0xFFFFFFFF, b"")]),
     None),
    ("header only, truncated", sparse_image([], pad=0)[:20] + b"\0" * LIMIT, None),
]
FATAL_MESSAGES = ("error: cannot sparse read file", "error: Failed to resparse",
                  "error: Failed to allocate sparse file array")


class HostileImageTest(unittest.TestCase):
    """Damaged or hostile sparse image files: the worker ends with its fatal
    message (exit code 1, nothing posted for the failure) or flashes what
    the terminal accepts; it never crashes or hangs."""

    def run_image(self, image):
        ws = Workspace()
        try:
            ws.para(CAPTION)
            station = ws.start_station(CAPTION)
            ws.package(1, [("M50*V2", 0, ["system.img"])], [("system.img", "system")],
                       images={"system.img": image})
            device = ws.start_device(variables=VARIABLES, extra=["--max-download", str(LIMIT)])
            result = ws.run_worker("%s,0,1,%d" % (device.path, PORT))
            station.wait_disconnected()
            return result, without_transfer(station.messages()), device.commands()
        finally:
            ws.close()

    def test_hostile_images(self):
        with ThreadPoolExecutor(PARALLEL_ROWS) as pool:
            results = list(pool.map(lambda case: self.run_image(case[1]), HOSTILE_IMAGES))
        for (name, _, fatal), (result, messages, commands) in zip(HOSTILE_IMAGES, results):
            with self.subTest(name):
                err = result.stderr.decode(errors="replace")
                self.assertIn(result.returncode, (0, 1), err[-2000:])
                if fatal:
                    self.assertEqual(1, result.returncode, err[-2000:])
                    self.assertTrue(err.rstrip("\n").endswith("error: " + fatal), err[-500:])
                    # The station sees the image start and then the worker go.
                    self.assertEqual(["1138:0", "1138:0", "1138:1002"], messages)
                    self.assertEqual("getvar:max-download-size", commands[-1])
                elif result.returncode == 1:
                    self.assertTrue(err.rstrip("\n").endswith(FATAL_MESSAGES), err[-500:])


class WorkerSideFaultTest(unittest.TestCase):
    """Faults on the station's side rather than the terminal's."""

    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(self.ws.close)
        self.ws.para(CAPTION)
        self.station = self.ws.start_station(CAPTION)

    def run_worker(self, path):
        result = self.ws.run_worker("%s,0,1,%d" % (path, PORT))
        self.station.wait_disconnected()
        return result

    def test_image_file_missing(self):
        self.ws.package(1, [("M50*V2", 0, ["boot.img"])], [("boot.img", "boot")])
        device = self.ws.start_device(variables=VARIABLES)
        result = self.run_worker(device.path)
        self.assertEqual(1, result.returncode)
        self.assertRegex(result.stderr.decode(), r"error: cannot open '.*boot\.img'\n")
        self.assertEqual(["1138:0", "1138:0", "1138:1002"], self.station.messages())
        self.assertEqual(IDENTITY, device.commands())

    def test_no_terminal_at_the_path(self):
        self.ws.package(1, [("M50*V2", 0, ["boot.img"])], [("boot.img", "boot")],
                        images={"boot.img": BOOT})
        result = self.run_worker(interface_path("NOSUCHTERMINAL"))
        self.assertEqual(0, result.returncode)
        self.assertEqual([], self.station.messages())
        self.assertIn("WinFB_OpenUsb error", self.ws.traces())


# Faults that are not the terminal's, for the troubleshooting table.
OTHER_FAULTS = [
    ("start", "no terminal at the interface path (unplugged, wrong path, no udev rule)",
     "nothing; the worker ends", "check the cable and the path; install the udev rule"),
    ("image", "an image file of the package is missing",
     "0, 1002 for the image, then the worker ends", "unpack the package again"),
    ("image", "a damaged sparse image file",
     "0, 1002 for the image, then the worker ends",
     "unpack the package again; the file is broken"),
    ("image", "an image path that names no regular file (a FIFO, a device, a directory)",
     "0, 1002 for the image, then the worker ends",
     "unpack the package again; every image must be an ordinary file"),
    ("image", "the image file changes while it is flashed (cut short, grown or rewritten)",
     "failure text `Hollowstave|<port>|image file changed while flashing: <path>`, "
     "nothing after it",
     advice("image_changed")),
]


def markdown():
    """The rows as the troubleshooting table."""
    lines = ["| phase | fault | what the station shows | what to do |",
             "|---|---|---|---|"]
    for row in ROWS:
        lines.append("| %s | %s | %s | %s |" % (row.phase, row.description, row.shows,
                                                row.action))
    for phase, fault, shows, action in OTHER_FAULTS:
        lines.append("| %s | %s | %s | %s |" % (phase, fault, shows, action))
    return "\n".join(lines)


if __name__ == "__main__":
    if sys.argv[1:] == ["--markdown"]:
        print(markdown())
    else:
        unittest.main()
