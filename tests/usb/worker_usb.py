"""The worker's end-to-end tests over libusb: every test of
tests/e2e/test_worker.py and every row of the fault matrix again, with the terminal as an emulated USB
device (hs-usbsim in a umockdev testbed) under the same interface path, so
the real Hollowstave_2 runs a station's command line against hs-station
and reaches the terminal through the real libusb. Runs under
umockdev-wrapper; the worker gets the preload from this process and the
testbed folder from hs-usbsim."""
import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

import test_fault_matrix  # noqa: E402
import test_worker  # noqa: E402
from harness import Workspace, without_progress  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test


class UsbWorkspace(Workspace):
    def __init__(self):
        super().__init__()
        # ASan must accept the preload ahead of its own runtime.
        self.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        # No loopback device may answer for the path: USB must.
        os.makedirs(self.env["HOLLOWSTAVE_DEVICE_DIR"], mode=0o700)

    def start_device(self, serial="E2E0001", variables=None, faults=(), extra=()):
        device = super().start_device(serial, variables, faults, extra, program="hs-usbsim")
        # Processes started from now on see the terminal.
        self.env["UMOCKDEV_DIR"] = device.banner["umockdev"]
        return device


class WorkerOverUsbTest(test_worker.WorkerTest):
    def setUp(self):
        self.ws = UsbWorkspace()
        self.addCleanup(self.check_processes)
        self.addCleanup(self.ws.close)
        self.ws.para(test_worker.CAPTION)
        self.station = self.ws.start_station(test_worker.CAPTION)

    def test_silent_terminal_keeps_the_worker_waiting_until_it_goes(self):
        # Killing the emulating process would take umockdev's socket with
        # it, which the preload treats as fatal for the worker; here the
        # silent terminal leaves the bus itself after a while.
        self.ws.package(1, [("M50*V2", 0, ["a.img"])], [("a.img", "boot")],
                        images={"a.img": test_worker.image(300, 1)})
        device = self.ws.start_device(variables={"version": "M50*V1"},
                                      faults=["hangup flash:boot value=1500"])
        self.run_worker(device)
        messages = without_progress(self.station.messages())
        self.assertEqual(["1138:0", "1138:0", "1138:1002", "1138:1008", "1138:1000", "1138:0"],
                         messages[:-1])
        self.assertTrue(messages[-1].startswith(
            "74:Hollowstave|%d|status read failed (" % test_worker.PORT), messages[-1])
        device.stop()
        with open(device.transcript_path) as f:
            self.assertEqual("flash:boot\tfault hangup; disconnected", f.read().splitlines()[-1])


class FaultMatrixOverUsbTest(test_fault_matrix.FaultMatrixTest):
    """The rows of the fault matrix with the terminal on USB, but for the
    terminal that disconnects in the middle of the data: on USB that fails
    the host's bulk write itself (over a socket the data still fits the
    socket's buffer and the status read fails), which usb_backend's
    unplugged-download test covers."""

    @classmethod
    def setUpClass(cls):
        rows = [r for r in test_fault_matrix.ROWS if not r.fault.startswith("cut ")]
        with ThreadPoolExecutor(test_fault_matrix.PARALLEL_ROWS) as pool:
            cls.runs = list(pool.map(test_fault_matrix.FaultRun, rows))


# The matrix's runs make their workspaces by this name.
test_fault_matrix.Workspace = UsbWorkspace

if __name__ == "__main__":
    if "umockdev" not in os.environ.get("LD_PRELOAD", ""):
        print("umockdev's preload is not active: run under umockdev-wrapper", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
