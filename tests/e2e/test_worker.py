"""The worker end to end: real Hollowstave_2, hs-devsim as the terminal and
hs-station as the station, over a station directory laid out on disk."""
import os
import subprocess
import time
import unittest

from harness import Workspace, interface_path, without_progress

CAPTION = "E2E Station / port ü"
PORT = 5


def image(size, seed):
    """Deterministic, poorly compressible image bytes."""
    out = bytearray()
    x = seed * 2654435761 % 2**32 or 1
    while len(out) < size:
        x = (x * 1103515245 + 12345) % 2**31
        out += x.to_bytes(4, "little")
    return bytes(out[:size])


def image_step(code=None):
    """The station messages of one successful plain image, without the
    percentages: start, download, flash command (with the partition code
    from the queue and from the command), end."""
    flash = ["1138:0", "1138:%d" % code] if code else []
    again = ["1138:0", "1138:%d" % code] if code else []
    return (["1138:0", "1138:1002", "1138:1008"] + flash + ["1138:1000"] + again
            + ["1138:0", "1138:1002"])


class WorkerTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(self.check_processes)
        self.addCleanup(self.ws.close)
        self.ws.para(CAPTION)
        self.station = self.ws.start_station(CAPTION)

    def check_processes(self):
        self.assertEqual([], self.ws.sanitizer_failures, "a process reported a sanitizer fault")

    def run_worker(self, device, mode=0, count=1, port=PORT):
        result = self.ws.run_worker("%s,%d,%d,%d" % (device.path, mode, count, port))
        self.station.wait_disconnected()
        return result

    def test_two_numbered_packages(self):
        boot, system, user = image(3000, 1), image(5000, 2), image(700, 3)
        self.ws.package(1, [("M40*V1", 0, ["x.img"]), ("M50*V2", 0, ["boot.img", "system.img"])],
                        [("boot.img", "boot"), ("system.img", "system")],
                        packname="D:\\fw\\FW_M50_V2.1.zip",
                        images={"boot.img": boot, "system.img": system})
        self.ws.package(2, [("M50*V2", 0, ["user.img"])], [("user.img", "userdata")],
                        packname="D:\\fw\\DATA_M50_V7.zip", images={"user.img": user})
        device = self.ws.start_device(variables={"version": "M50*V1.0", "product": "M50",
                                                 "serialno": "S123", "secure": "yes"})
        result = self.run_worker(device, count=2)

        self.assertEqual(["1138:0"] + image_step() + image_step(1006) + image_step(1007)
                         + ["1138:1003"], without_progress(self.station.messages()))
        self.assertEqual(boot, device.partition("boot"))
        self.assertEqual(system, device.partition("system"))
        self.assertEqual(user, device.partition("userdata"))
        self.assertEqual(["getvar:version", "getvar:product", "getvar:serialno", "getvar:secure",
                          "getvar:max-download-size", "download:%08x" % len(boot), "flash:boot",
                          "getvar:max-download-size", "download:%08x" % len(system),
                          "flash:system",
                          "getvar:max-download-size", "download:%08x" % len(user),
                          "flash:userdata", "reboot"], device.commands())
        info = "product:M50|serialno:S123|secure:yesM50*V1.0"
        self.assertEqual([info + "->M50*V2:V2.1", info + "->M50*V2:V7"], self.ws.run_log())
        err = result.stderr.decode()
        self.assertIn("sending 'boot' (2 KB)...\n", err)
        self.assertIn("writing 'system'...\n", err)
        self.assertIn("finished. total time:", err)
        self.assertIn("pos ver info:M50*V1.0", self.ws.traces())

    def test_image_failing_on_the_device(self):
        self.ws.package(1, [("M50*V2", 0, ["a.img", "b.img", "c.img"])],
                        [("a.img", "boot"), ("b.img", "recovery"), ("c.img", "cache")],
                        images={"a.img": image(400, 1), "b.img": image(400, 2),
                                "c.img": image(400, 3)})
        self.ws.package(2, [("M50*V2", 0, ["d.img"])], [("d.img", "vendor")],
                        images={"d.img": image(400, 4)})
        device = self.ws.start_device(variables={"version": "M50*V1"},
                                      faults=["fail flash:recovery value=partition locked"])
        self.run_worker(device, count=2)

        self.assertEqual(["1138:0"] + image_step()
                         + ["1138:0", "1138:1002", "1138:1008", "1138:1000", "1138:0",
                            "74:Hollowstave|%d|remote: partition locked" % PORT],
                         without_progress(self.station.messages()))
        commands = device.commands()
        self.assertEqual("flash:recovery", commands[-1], "no restart and nothing after it")
        self.assertIsNone(device.partition("cache"))
        self.assertIsNone(device.partition("vendor"))
        self.assertEqual([], self.ws.run_log())

    def test_no_fitting_group(self):
        self.ws.package(1, [("M60*V1", 0, ["a.img"]), ("M70*V1", 0, ["a.img"])],
                        [("a.img", "boot")], images={"a.img": image(300, 1)})
        device = self.ws.start_device(variables={"version": "M50*V1"})
        self.run_worker(device)

        self.assertEqual(["1138:0", "1135:39", "1154:39"], self.station.messages())
        self.assertEqual("PosInfo:M50*V1\nCfgInfo:\nM60*V1\nM70*V1\n\r\n",
                         self.ws.read("boot.txt"))
        self.assertEqual("reboot", device.commands()[-1])

    def test_boot_loader_update(self):
        aboot = image(600, 9)
        self.ws.package(0, [("M50*V3", 1, ["aboot.img", "boot.img"])],
                        [("aboot.img", "aboot"), ("boot.img", "boot")],
                        packname="D:\\fw\\BOOT_M50_V3.zip",
                        images={"aboot.img": aboot, "boot.img": image(600, 8)})
        self.ws.package(1, [("M50*V3", 0, ["sys.img"])], [("sys.img", "system")],
                        images={"sys.img": image(600, 7)})
        device = self.ws.start_device(variables={"version": "M50*V2"})
        self.run_worker(device, mode=1, count=1)

        self.assertEqual(["1138:0"] + image_step(), without_progress(self.station.messages()))
        self.assertEqual(aboot, device.partition("aboot"))
        self.assertIsNone(device.partition("boot"))
        self.assertIsNone(device.partition("system"))
        self.assertEqual("reboot-bootloader", device.commands()[-1])

    def test_device_lost_during_boot_version(self):
        self.ws.package(1, [("M50*V2", 0, ["a.img"])], [("a.img", "boot")],
                        images={"a.img": image(300, 1)})
        device = self.ws.start_device(faults=["drop getvar:version"])
        self.run_worker(device)

        self.assertEqual([], self.station.messages())
        self.assertEqual(["getvar:version"], device.commands())

    def test_keyed_selection_and_filters(self):
        # The boot version carries ".HD": the model key selects the group of
        # the configuration package, and only its data partitions are
        # flashed. The device is newer than that group, so in the next
        # package, chosen by its prefix and flashed without the filter, the
        # aboot image is skipped while boot is flashed.
        self.ws.package(1, [("X.M40.HD.A7.V1", 0, ["u.img"]),
                            ("X.M50.HD.A8.V1", 0, ["aboot.img", "u.img", "s.img", "sys.img"])],
                        [("u.img", "userdata"), ("aboot.img", "aboot"), ("s.img", "splash"),
                         ("sys.img", "system")],
                        images={n: image(500, i) for i, n in
                                enumerate(["u.img", "aboot.img", "s.img", "sys.img"])})
        self.ws.package(2, [("X.M50.HD.A8.V2", 0, ["aboot2.img", "boot.img"])],
                        [("boot.img", "boot"), ("aboot2.img", "aboot")],
                        images={"aboot2.img": image(500, 7), "boot.img": image(500, 8)})
        device = self.ws.start_device(variables={"version": "X.M50.HD.A8.V2"})
        self.run_worker(device, count=2)

        flashed = [c for c in device.commands() if c.startswith("flash:")]
        self.assertEqual(["flash:userdata", "flash:splash", "flash:boot"], flashed)
        self.assertEqual("reboot", device.commands()[-1])

    def test_rejected_command_lines(self):
        device = self.ws.start_device()
        upper = interface_path(device.serial).replace("vid_", "VID_").replace("pid_", "PID_")
        self.ws.run_worker("%s,0,1,%d" % (upper, PORT))
        self.ws.run_worker("")  # an at sign with nothing after it
        # The whole line without an at sign:
        subprocess.run([os.path.join(self.ws.base, "Hollowstave_2"), device.path + ",0,1,5"],
                       env=self.ws.env, capture_output=True, timeout=30)
        time.sleep(0.2)
        self.assertEqual([], self.station.events("connected"))
        self.assertEqual([], device.commands())

    def test_silent_terminal_keeps_the_worker_waiting_until_it_goes(self):
        self.ws.package(1, [("M50*V2", 0, ["a.img"])], [("a.img", "boot")],
                        images={"a.img": image(300, 1)})
        device = self.ws.start_device(variables={"version": "M50*V1"},
                                      faults=["silence flash:boot"])
        worker = self.ws.start_worker("%s,0,1,%d" % (device.path, PORT))
        time.sleep(3)
        self.assertIsNone(worker.poll(), "a silent terminal keeps the worker waiting")
        device.process.kill()
        worker.wait(10)
        self.station.wait_disconnected()
        messages = without_progress(self.station.messages())
        self.assertEqual(["1138:0", "1138:0", "1138:1002", "1138:1008", "1138:1000", "1138:0"],
                         messages[:-1])
        self.assertTrue(messages[-1].startswith("74:Hollowstave|%d|status read failed (" % PORT),
                        messages[-1])

    def check_package_naming_a_host_file(self, name, link):
        # The first package is flashed; the second names a host file. None
        # of it is flashed, and the run ends as after a failed image.
        secret = self.ws.write("secret.img", b"host file")
        self.ws.package(1, [("M50*V2", 0, ["a.img"])], [("a.img", "boot")],
                        images={"a.img": image(300, 1)})
        self.ws.package(2, [("M50*V2", 0, ["ok.img", name])],
                        [("ok.img", "system"), (name, "recovery")],
                        images={"ok.img": image(300, 2)})
        if link:
            os.symlink(secret, os.path.join(self.ws.base, "unzip", "2", name))
        device = self.ws.start_device(variables={"version": "M50*V1"})
        self.run_worker(device, count=2)

        self.assertEqual(["1138:0"] + image_step()
                         + ["1138:0", "74:Hollowstave|%d|image name leaves the package: %s"
                            % (PORT, name)],
                         without_progress(self.station.messages()))
        flashed = [c for c in device.commands() if c.startswith("flash:")]
        self.assertEqual(["flash:boot"], flashed, "nothing of the second package")
        self.assertEqual("flash:boot", device.commands()[-1], "no restart")

    def test_package_climbing_out_is_refused(self):
        self.check_package_naming_a_host_file("..\\..\\secret.img", link=False)

    def test_package_linking_out_is_refused(self):
        self.check_package_naming_a_host_file("linked.img", link=True)

    def test_device_texts_with_line_breaks_stay_on_one_line(self):
        self.ws.package(1, [("M50*V2", 0, ["a.img"])], [("a.img", "boot")],
                        images={"a.img": image(300, 1)})
        device = self.ws.start_device(variables={
            "version": "M50*V1", "product": "M50\r\n2026-01-01 00:00:00 forged"})
        self.run_worker(device)

        self.assertEqual(["product:M50\\x0d\\x0a2026-01-01 00:00:00 forged|serialno:E2E0001|"
                          "secure:noM50*V1->M50*V2:V1.0"], self.ws.run_log())


if __name__ == "__main__":
    unittest.main()
