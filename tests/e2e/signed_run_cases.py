"""Signed packages on the line, end to end: the real `hollowstave run` with
simulated terminals flashes a package that `hollowstave package add` took
signed, and its record names the bytes (sha256sum's digests of the images,
the manifest's digest and the signer's key id); an image changed on the
station's disk after the add fails the run before that image's last flash
command; a key revoked after the add holds the next start; a worker told
that signatures are required refuses a package without a manifest."""
import hashlib
import json
import os
import re
import subprocess
import unittest
import urllib.request
import zipfile

from harness import BIN
from station_cases import CAPTION, StationFixture, StationProcess, flashes, records

MANIFEST = "hollowstave.sha256"
IMAGES = {"boot.img": bytes(range(256)) * 40, "img/system.img": os.urandom(300000)}
MISMATCH = "image does not match its signed manifest: "


def hollowstave(ws, *args):
    r = subprocess.run([os.path.join(BIN, "hollowstave")] + list(args), env=ws.env,
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("hollowstave %s: %s" % (" ".join(args), r.stderr))
    return r


def crlf(*lines):
    return "".join(line + "\r\n" for line in lines)


def description():
    return crlf("[GROUPCOUNT]", "count=1", "[GROUP0]", "ver=M50*V1.0", "count=2", "boot=0",
                "FILE0=boot.img", "FILE1=img\\system.img", "[FILECOUNT]", "count=2",
                "[FILE0]", "sector=boot", "fullname=boot.img", "ver=1.0", "isupdate=0",
                "[FILE1]", "sector=system", "fullname=img\\system.img", "ver=1.0",
                "isupdate=0", "[VERSION]", "PACKNAME=D:\\fw\\FW_M50_V2.1.zip")


def sha256sum(folder, *names):
    """{name: digest} as Debian's sha256sum prints them."""
    out = subprocess.run(["sha256sum", "--"] + list(names), cwd=folder, capture_output=True,
                         text=True, timeout=60, check=True).stdout
    return {line[66:]: line[:64] for line in out.splitlines()}


class SignedRunTest(StationFixture):
    def setUp(self):
        super().setUp()
        key = os.path.join(self.ws.root, "publisher")
        hollowstave(self.ws, "key", "new", key, "--no-passphrase")
        with open(key + ".pub") as f:
            pub = f.read()
        self.key_id = re.search(r"public key ([0-9A-F]{1,16})\n", pub).group(1)
        self.trusted = "[TRUSTED_KEYS]\r\npublisher=%s\r\n" % pub.splitlines()[1]
        self.settings("require_signed=1\r\n")
        os.makedirs(os.path.join(self.ws.base, "unzip"), exist_ok=True)
        package = os.path.join(self.ws.root, "FW_M50_V2.1.zip")
        with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("newconfig.ini", description())
            for name, data in IMAGES.items():
                z.writestr(name, data)
        hollowstave(self.ws, "package", "sign", package, "--key", key + ".key")
        hollowstave(self.ws, "package", "add", self.ws.base, package)
        self.slot = os.path.join(self.ws.base, "unzip", "1")

    def settings(self, station_lines):
        # The ports given, so that the station never writes the file itself.
        self.ws.write("station.ini", "[STATION]\r\n" + station_lines + self.trusted +
                      "[PORTS]\r\nsim-REVOKED1=1\r\n")

    def one_run(self, serial):
        """The station run for one terminal: the terminal, its record."""
        station = StationProcess(self.ws)
        device = self.terminal(serial)
        station.ended(1)
        self.assertEqual(0, station.stop())
        device.stop()
        [run] = records(self.ws)
        return device, run

    def test_a_run_records_the_bytes_sha256sum_gives_for_its_images(self):
        device, run = self.one_run("SIGNED1")
        self.assertEqual("done", run["result"], run["failure_text"])
        want = sha256sum(self.slot, *IMAGES)
        self.assertEqual([{"slot": 1, "name": name, "sha256": want[name]} for name in IMAGES],
                         run["images"])
        self.assertEqual([{"slot": 1, "sha256": sha256sum(self.slot, MANIFEST)[MANIFEST],
                           "key_id": self.key_id}], run["manifests"])
        # The terminal got exactly those bytes.
        self.assertEqual(hashlib.sha256(IMAGES["img/system.img"]).hexdigest(),
                         hashlib.sha256(device.partition("system")).hexdigest())
        csv = hollowstave(self.ws, "records", self.ws.base, "--format", "csv").stdout
        self.assertIn("1:img/system.img:" + want["img/system.img"], csv)

    def test_an_image_changed_on_the_disk_after_add_fails_the_run_at_its_flash(self):
        path = os.path.join(self.slot, "img", "system.img")
        with open(path, "r+b") as f:  # the same size, one byte else
            f.seek(150000)
            byte = f.read(1)
            f.seek(150000)
            f.write(bytes([byte[0] ^ 0xFF]))
        device, run = self.one_run("CHANGED1")
        self.assertEqual(("failed", MISMATCH + "img/system.img"),
                         (run["result"], run["failure_text"]))
        # Sent, but never written: its flash command did not go out.
        self.assertEqual((1, 0), (flashes(device, "boot"), flashes(device, "system")))
        self.assertEqual(["boot.img"], [i["name"] for i in run["images"]])

    def test_a_key_revoked_after_add_holds_the_next_start(self):
        self.settings("require_signed=1\r\nrevoked_keys=%s\r\n" % self.key_id)
        station = StationProcess(self.ws, "--web", "127.0.0.1:0")
        web = station.matching(lambda e: e["event"] == "ready")[0]["web"]
        device = self.terminal("REVOKED1")
        held = station.wait(lambda e: e["event"] == "deferred")[0]
        why = ("package 1: signature refused: signed by key %s, which the station revokes "
               "(revoked_keys in station.ini)" % self.key_id)
        self.assertEqual(why, held["reason"])
        with urllib.request.urlopen(web + "api/ports", timeout=60) as r:
            ports = json.load(r)["ports"]
        self.assertEqual([("no_firmware", why)],
                         [(p["state"], p["reason"]) for p in ports if p["port"] == 1])
        self.assertEqual([], station.matching(lambda e: e["event"] == "started"))
        # Taken back: the terminal waiting is started at once.
        self.settings("require_signed=1\r\n")
        station.ended(1)
        self.assertEqual(0, station.stop())
        device.stop()
        self.assertEqual(["done"], [r["result"] for r in records(self.ws)])

    def test_a_worker_told_signatures_are_required_refuses_a_package_without_a_manifest(self):
        for name in (MANIFEST, MANIFEST + ".minisig"):
            os.unlink(os.path.join(self.slot, name))
        station = self.ws.start_station(CAPTION)
        device = self.terminal("UNSIGNED1")
        self.ws.env["HOLLOWSTAVE_REQUIRE_SIGNED"] = "1"
        self.ws.run_worker("%s,0,1,1" % device.path)
        self.assertIn("74:Hollowstave|1|package 1 is not signed, and this station takes signed "
                      "packages only", station.messages())
        self.assertEqual(0, flashes(device, "boot"))
        device.stop()


if __name__ == "__main__":
    unittest.main()
