"""The whole worker over libusb: real Hollowstave_2 started with a station's
command line naming an emulated USB terminal (hs-usbsim in a umockdev
testbed), against hs-station. Runs under umockdev-wrapper; the worker gets
the preload from this process and the testbed folder from hs-usbsim."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

from harness import BIN, START_TIMEOUT, Device, Workspace, without_progress  # noqa: E402
from test_worker import CAPTION, PORT, image, image_step  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test


class UsbWorkspace(Workspace):
    def __init__(self):
        super().__init__()
        # ASan must accept the preload ahead of its own runtime.
        self.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        # No loopback device may answer for the path: USB must.
        os.makedirs(self.env["HOLLOWSTAVE_DEVICE_DIR"], mode=0o700)

    def start_usb_device(self, serial="USB0001", variables=None, faults=()):
        parts = os.path.join(self.root, "partitions-" + serial)
        transcript = os.path.join(self.root, "transcript-" + serial + ".txt")
        args = [os.path.join(BIN, "hs-usbsim"), "--serial", serial,
                "--partitions", parts, "--transcript", transcript]
        for name, value in (variables or {}).items():
            args += ["--var", "%s=%s" % (name, value)]
        for spec in faults:
            args += ["--fault", spec]
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.processes.append(p)
        fields = {}
        deadline = time.monotonic() + START_TIMEOUT
        while "ready" not in fields:
            line = p.stdout.readline()
            if not line or time.monotonic() > deadline:
                raise RuntimeError("hs-usbsim did not start: " + p.stderr.read())
            key, _, value = line.rstrip("\n").partition(" ")
            fields[key] = value
        self.env["UMOCKDEV_DIR"] = fields["umockdev"]
        device = Device(p, serial, parts, transcript)
        device.path = fields["interface"]
        return device


class WorkerOverUsbTest(unittest.TestCase):
    def setUp(self):
        self.ws = UsbWorkspace()
        self.addCleanup(self.check_processes)
        self.addCleanup(self.ws.close)
        self.ws.para(CAPTION)
        self.station = self.ws.start_station(CAPTION)

    def check_processes(self):
        self.assertEqual([], self.ws.sanitizer_failures, "a process reported a sanitizer fault")

    def run_worker(self, device, mode=0, count=1):
        result = self.ws.run_worker("%s,%d,%d,%d" % (device.path, mode, count, PORT))
        self.station.wait_disconnected()
        return result

    def test_flashes_the_packages_and_reboots(self):
        boot, system = image(300000, 1), image(2 * 1048576 + 5, 2)
        self.ws.package(1, [("M50*V2", 0, ["boot.img", "system.img"])],
                        [("boot.img", "boot"), ("system.img", "system")],
                        images={"boot.img": boot, "system.img": system})
        device = self.ws.start_usb_device(variables={"version": "M50*V1", "product": "M50"})
        result = self.run_worker(device)

        self.assertEqual(["1138:0"] + image_step() + image_step(1006) + ["1138:1003"],
                         without_progress(self.station.messages()), result.stderr.decode())
        self.assertEqual(boot, device.partition("boot"))
        self.assertEqual(system, device.partition("system"))
        self.assertEqual("reboot", device.commands()[-1])
        self.assertEqual(["product:M50|serialno:USB0001|secure:noM50*V1->M50*V2:V1.0"],
                         self.ws.run_log())

    def test_an_image_the_terminal_refuses(self):
        self.ws.package(1, [("M50*V2", 0, ["a.img", "b.img"])],
                        [("a.img", "boot"), ("b.img", "recovery")],
                        images={"a.img": image(4000, 1), "b.img": image(4000, 2)})
        device = self.ws.start_usb_device(variables={"version": "M50*V1"},
                                          faults=["fail flash:recovery value=partition locked"])
        self.run_worker(device)

        self.assertEqual(["1138:0"] + image_step()
                         + ["1138:0", "1138:1002", "1138:1008", "1138:1000", "1138:0",
                            "74:Hollowstave|%d|remote: partition locked" % PORT],
                         without_progress(self.station.messages()))
        self.assertEqual("flash:recovery", device.commands()[-1])
        self.assertIsNone(device.partition("recovery"))

    def test_boot_loader_update(self):
        aboot = image(600, 9)
        self.ws.package(0, [("M50*V3", 1, ["aboot.img", "boot.img"])],
                        [("aboot.img", "aboot"), ("boot.img", "boot")],
                        packname="D:\\fw\\BOOT_M50_V3.zip",
                        images={"aboot.img": aboot, "boot.img": image(600, 8)})
        device = self.ws.start_usb_device(variables={"version": "M50*V2"})
        self.run_worker(device, mode=1)

        self.assertEqual(["1138:0"] + image_step(), without_progress(self.station.messages()))
        self.assertEqual(aboot, device.partition("aboot"))
        self.assertIsNone(device.partition("boot"))
        self.assertEqual("reboot-bootloader", device.commands()[-1])


if __name__ == "__main__":
    if "LD_PRELOAD" not in os.environ or "umockdev" not in os.environ["LD_PRELOAD"]:
        print("umockdev's preload is not active: run under umockdev-wrapper", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
