"""hollowstave doctor, run as the real binary against station directories,
udev rule folders (below --root), socket folders and a dashboard address
made broken one way at a time: each problem is named with its fix, and the
exit code is 0 only when nothing is in a run's way."""
import grp
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import unittest

from harness import BIN
from test_station_packages import good_entries, make_zip

HOLLOWSTAVE = os.path.join(BIN, "hollowstave")
TIMEOUT = 60
RULE_NAME = "51-hollowstave-fastboot.rules"
TOKEN = "Tk-5ecret-0123456789abcdef"
RULE = open(os.path.join(os.path.dirname(__file__), "..", "..", "udev", RULE_NAME)).read()


class DoctorTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hs-doctor-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.dir = os.path.join(self.root, "station")
        # A system root whose library folder holds the rule, as the package
        # installs it.
        self.sysroot = os.path.join(self.root, "sysroot")
        self.put_rule("usr/lib/udev/rules.d", RULE)
        self.env = dict(os.environ,
                        HOLLOWSTAVE_STATION_DIR=os.path.join(self.root, "run", "stations"),
                        HOLLOWSTAVE_DEVICE_DIR=os.path.join(self.root, "run", "devices"))

    def put_rule(self, folder, text, name=RULE_NAME):
        os.makedirs(os.path.join(self.sysroot, folder), exist_ok=True)
        with open(os.path.join(self.sysroot, folder, name), "w") as f:
            f.write(text)

    def hollowstave(self, *args):
        return subprocess.run([HOLLOWSTAVE] + list(args), capture_output=True, text=True,
                              timeout=TIMEOUT, env=self.env)

    def doctor(self, *extra, user="root"):
        r = self.hollowstave("doctor", self.dir, "--root", self.sysroot, "--user", user, *extra)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        for line in r.stdout.splitlines():
            self.assertRegex(line, r"^(ok|note|problem): ")
            if line.startswith("problem: "):
                self.assertIn(" \u2014 fix: ", line)
        return r

    def problems(self, r):
        return [line[len("problem: "):] for line in r.stdout.splitlines()
                if line.startswith("problem: ")]

    def assertProblem(self, r, what, fix):
        """Exactly one problem line says `what` and its fix says `fix`."""
        found = [p for p in self.problems(r) if what in p.split(" \u2014 fix: ")[0]]
        self.assertEqual(1, len(found), "no single problem '%s' in:\n%s" % (what, r.stdout))
        self.assertIn(fix, found[0].split(" \u2014 fix: ")[1])
        self.assertEqual(1, r.returncode)

    def environment_problems(self, r):
        # A machine without a USB bus (some containers) is a problem of its
        # own; everything else here is the test's to control.
        return [p for p in self.problems(r) if "libusb" not in p and "USB" not in p]

    def init(self):
        r = self.hollowstave("init", self.dir, "--caption", "Line 3")
        self.assertEqual(0, r.returncode, r.stderr)

    def add_package(self):
        zip_path = make_zip(os.path.join(self.root, "fw.zip"), good_entries())
        r = self.hollowstave("package", "add", self.dir, zip_path)
        self.assertEqual(0, r.returncode, r.stderr)

    def test_a_sound_station_passes(self):
        self.init()
        self.add_package()
        with sqlite3.connect(os.path.join(self.dir, "records.sqlite")) as db:
            db.execute("CREATE TABLE units (serial TEXT)")
        r = self.doctor()
        self.assertEqual([], self.environment_problems(r), r.stdout)
        if not self.problems(r):
            self.assertEqual(0, r.returncode, r.stdout)
        for expected in ("ok: udev rule %s/usr/lib/udev/rules.d/%s gives group plugdev"
                         % (self.sysroot, RULE_NAME),
                         "ok: package in slot 1 is complete",
                         "ok: records database %s/records.sqlite opens" % self.dir,
                         "ok: worker link %s/Hollowstave_2 -> " % self.dir,
                         "ok: no dashboard configured"):
            self.assertIn(expected, r.stdout)

    def test_a_broken_station_directory(self):
        self.init()
        self.add_package()
        os.rmdir(os.path.join(self.dir, "log"))
        link = os.path.join(self.dir, "Hollowstave_2")
        os.unlink(link)
        os.symlink(os.path.join(self.root, "gone", "Hollowstave_2"), link)
        with open(os.path.join(self.dir, "para.ini"), "w") as f:
            f.write("[PARA]\r\nQVRTLOG=1\r\n")
        os.unlink(os.path.join(self.dir, "station.ini"))
        os.chmod(os.path.join(self.dir, "unzip"), 0o777)
        r = self.doctor()
        force = "hollowstave init %s --caption TEXT --force" % self.dir
        self.assertProblem(r, self.dir + "/log is missing", force)
        self.assertProblem(r, link + " points at nothing", force)
        self.assertProblem(r, "has no [PARA] caption", force)
        self.assertProblem(r, self.dir + "/station.ini is missing", force)
        self.assertProblem(r, self.dir + "/unzip is writable by every user",
                           "chmod o-w " + self.dir + "/unzip")

        shutil.rmtree(self.dir)
        r = self.doctor()
        self.assertProblem(r, self.dir + " is not a folder",
                           "hollowstave init %s --caption TEXT" % self.dir)

    def test_a_package_with_a_missing_image(self):
        self.init()
        self.add_package()
        os.unlink(os.path.join(self.dir, "unzip", "1", "img", "system.img"))
        r = self.doctor()
        self.assertProblem(r, "package in slot 1: ", "hollowstave package add %s FILE.zip --slot 1"
                           % self.dir)
        self.assertIn("the image is not in the package", "\n".join(self.problems(r)))

    def test_settings_the_station_refuses_and_a_package_workers_skip(self):
        self.init()
        self.add_package()
        os.rename(os.path.join(self.dir, "unzip", "1"), os.path.join(self.dir, "unzip", "2"))
        settings = os.path.join(self.dir, "station.ini")
        with open(settings, "w") as f:
            f.write("[STATION]\r\nstuck_seconds=0\r\nstuck_second=30\r\n")
        r = self.doctor()
        self.assertProblem(r, settings + ": stuck_seconds=0: stuck_seconds takes a whole number "
                           "from 1 to 86400", "correct it in station.ini")
        self.assertIn('note: %s: "stuck_second" in [STATION] is no setting of the station; it is '
                      'ignored (did you mean stuck_seconds?)' % settings, r.stdout)
        self.assertIn("note: package in slot 2 is not loaded by workers", r.stdout)

    def test_the_udev_rule_and_its_group(self):
        self.init()
        self.add_package()
        install = "/etc/udev/rules.d/ && sudo udevadm control --reload-rules"
        # No rule at all.
        shutil.rmtree(self.sysroot)
        os.makedirs(self.sysroot)
        self.assertProblem(self.doctor(), "no udev rule gives access to terminals in fastboot "
                           "mode", install)
        # A rule in /etc hides the library folder's rule of the same name.
        self.put_rule("lib/udev/rules.d", RULE)
        self.put_rule("etc/udev/rules.d", "")
        self.assertProblem(self.doctor(), "rules.d/%s hides it" % RULE_NAME, install)
        # The rule under another name, with another group.
        self.put_rule("etc/udev/rules.d", RULE.replace('GROUP="plugdev"', 'GROUP="hs-line"'),
                      name="70-terminals.rules")
        r = self.doctor()
        self.assertIn("ok: udev rule %s/etc/udev/rules.d/70-terminals.rules gives group hs-line"
                      % self.sysroot, r.stdout)
        self.assertProblem(r, "group hs-line, which the udev rule grants, does not exist",
                           "sudo groupadd --system hs-line")

        shutil.rmtree(os.path.join(self.sysroot, "etc"))
        self.assertProblem(self.doctor(user="no-such-user-hs"), "user 'no-such-user-hs' does not "
                           "exist", "--user")
        plugdev = [g for g in grp.getgrall() if g.gr_name == "plugdev"]
        if plugdev and "nobody" not in plugdev[0].gr_mem:
            self.assertProblem(self.doctor(user="nobody"), "user nobody is not in group plugdev",
                               "sudo usermod -aG plugdev nobody")

    def test_a_station_ini_that_run_refuses(self):
        # What a station that wrote device text into a key left behind: a
        # serial "TERM=X" as the key "sim-TERM" with the value "X=1".
        self.init()
        settings = os.path.join(self.dir, "station.ini")
        with open(settings, "ab") as f:
            f.write(b"[PORTS]\r\nsim-TERM=X=1\r\n")
        r = self.doctor()
        self.assertProblem(r, "[PORTS] sim-TERM=X=1: port index out of range or given twice",
                           "hollowstave run refuses to start with it")
        run = self.hollowstave("run", self.dir)
        self.assertEqual(2, run.returncode, "a value to correct")
        self.assertIn("port index out of range or given twice", run.stderr)

    def test_socket_folders_records_and_dashboard(self):
        self.init()
        self.add_package()
        stations = self.env["HOLLOWSTAVE_STATION_DIR"]
        os.makedirs(stations)
        os.chmod(stations, 0o777)
        with open(os.path.join(self.dir, "records.sqlite"), "wb") as f:
            f.write(b"not a database, " * 100)
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        settings = os.path.join(self.dir, "station.ini")
        with open(settings, "rb") as f:
            text = f.read()
        with open(settings, "wb") as f:
            f.write(text.replace(b"[STATION]\r\n", b"[STATION]\r\nweb=127.0.0.1:%d\r\n" % port, 1))

        r = self.doctor()
        self.assertProblem(r, "station link folder %s is not a folder of this user" % stations,
                           "sudo rm -r " + stations)
        self.assertProblem(r, "records database %s/records.sqlite cannot be read" % self.dir,
                           "move it aside")
        self.assertProblem(r, "dashboard address 127.0.0.1:%d is in use" % port,
                           "choose another port")
        listener.close()
        self.assertIn("ok: dashboard address 127.0.0.1:%d is free" % port, self.doctor().stdout)

    def test_records_the_station_refuses_are_a_problem_with_its_reason(self):
        self.init()
        self.add_package()
        db = sqlite3.connect(os.path.join(self.dir, "records.sqlite"))
        db.execute("CREATE TABLE runs (id INTEGER)")
        db.execute("PRAGMA user_version=99")  # written by a newer station
        db.commit()
        db.close()
        run = self.hollowstave("run", self.dir)
        self.assertEqual(1, run.returncode, run.stderr)
        prefix = "hollowstave run: "
        self.assertTrue(run.stderr.startswith(prefix), run.stderr)
        reason = run.stderr[len(prefix):].strip()
        self.assertIn("records of a newer station (schema 99)", reason)
        self.assertProblem(self.doctor(), "records database " + reason, "move it aside")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("runuser"),
                         "needs root to make what another user cannot write")
    def test_log_folders_the_station_user_cannot_write(self):
        # An earlier `sudo hollowstave run` left root's folders and files
        # below log/; the station runs as nobody.
        self.init()
        self.add_package()
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.dir, "log", "runs"))
        for path, _, files in os.walk(self.dir):
            for name in [path] + [os.path.join(path, f) for f in files]:
                os.lchown(name, 65534, 65534)
        day = os.path.join(self.dir, "log", "runs", "20260102")
        os.makedirs(day)
        with open(os.path.join(self.dir, "log", "runs", "20260101.txt"), "w"):
            pass
        r = subprocess.run(["runuser", "-u", "nobody", "--", HOLLOWSTAVE, "doctor", self.dir,
                            "--root", self.sysroot], capture_output=True, text=True,
                           timeout=TIMEOUT, env=self.env)
        self.assertProblem(r, "%s/log/runs/20260101.txt is not writable for this user (owner "
                           "root) and 1 more below %s/log" % (self.dir, self.dir),
                           "sudo chown -R nobody: %s/log" % self.dir)
        self.assertNotIn("/log/runs/20260102", r.stdout)  # the one named is the first

        os.lchown(day, 65534, 65534)
        r = subprocess.run(["runuser", "-u", "nobody", "--", HOLLOWSTAVE, "doctor", self.dir,
                            "--root", self.sysroot], capture_output=True, text=True,
                           timeout=TIMEOUT, env=self.env)
        self.assertProblem(r, "%s/log/runs/20260101.txt is not writable for this user (owner "
                           "root): workers cannot" % self.dir, "sudo chown -R nobody:")

    def test_the_services_folders_while_the_service_is_stopped(self):
        """install.md's command: as the station's user, with the service's
        runtime folder, which systemd makes only while the service runs. A
        folder that is there but not the user's stays a problem."""
        self.init()
        self.add_package()
        os.chmod(self.root, 0o755)
        for path, _, files in os.walk(self.dir):
            for name in [path] + [os.path.join(path, f) for f in files]:
                os.lchown(name, 65534, 65534)
        run = os.path.join(self.root, "run")  # root's, as /run is
        os.makedirs(run)
        env = {k: v for k, v in self.env.items() if not k.startswith("HOLLOWSTAVE_")}
        env["XDG_RUNTIME_DIR"] = os.path.join(run, "hollowstave-line3")
        def doctor():
            return subprocess.run(["runuser", "-u", "nobody", "--", HOLLOWSTAVE, "doctor",
                                   self.dir, "--root", self.sysroot], capture_output=True,
                                  text=True, timeout=TIMEOUT, env=env)
        r = doctor()
        self.assertEqual([], [p for p in self.problems(r) if "hollowstave-line3" in p], r.stdout)
        notes = [line for line in r.stdout.splitlines()
                 if line.startswith("note: ") and "the service makes it" in line]
        self.assertEqual(2, len(notes), r.stdout)

        os.makedirs(env["XDG_RUNTIME_DIR"])  # root's, not the station user's
        self.assertProblem(doctor(), "station link folder %s/hollowstave/stations cannot be "
                           "made" % env["XDG_RUNTIME_DIR"], "XDG_RUNTIME_DIR")

    def test_dashboard_address_read_as_run_reads_it(self):
        # One reading of web= for both: what doctor reports, run refuses to
        # start with (exit 2 for a value web does not take, naming the key; exit 1
        # for one it cannot serve), and what doctor passes, run serves (dashboard_cases.py).
        self.init()
        self.add_package()
        text = self.read_settings()

        cases = [
            ("8080", "station.ini: web=8080: not HOST:PORT or [IPv6]:PORT", "correct it"),
            ("::1:8080", "station.ini: web=::1:8080: not HOST:PORT or [IPv6]:PORT", "correct it"),
            ("localhost:65536", "station.ini: web=localhost:65536: the port is a number from 0 "
             "to 65535", "correct it"),
            ("127.0.0.2:0", "dashboard address 127.0.0.2:0: a dashboard on an address other than "
             "127.0.0.1 or ::1 needs web_token", "set web_token="),
        ]
        for value, what, fix in cases:
            with self.subTest(web=value):
                self.write_settings(text, "web=%s\r\n" % value)
                self.assertProblem(self.doctor(), what, fix)
                run = self.hollowstave("run", self.dir)
                self.assertEqual(1 if value.endswith(":0") else 2, run.returncode, run.stderr)
                self.assertIn("web=" + value + ": ", run.stderr)
        self.write_settings(text, "web=127.0.0.2:0\r\nweb_token=a-long-random-text\r\n")
        r = self.doctor()
        self.assertIn("ok: dashboard address 127.0.0.2:0 is free", r.stdout)
        self.assertEqual([], [p for p in self.problems(r) if "dashboard" in p or "web" in p])

    def read_settings(self):
        with open(os.path.join(self.dir, "station.ini"), "rb") as f:
            return f.read()

    def write_settings(self, text, lines, mode=None):
        """station.ini: `text` with `lines` added to [STATION], written in
        place (its mode kept unless `mode` is given)."""
        path = os.path.join(self.dir, "station.ini")
        with open(path, "wb") as f:
            f.write(text.replace(b"[STATION]\r\n", b"[STATION]\r\n" + lines.encode(), 1))
        if mode is not None:
            os.chmod(path, mode)

    def test_a_secret_in_settings_that_others_can_read(self):
        self.init()
        settings = os.path.join(self.dir, "station.ini")
        self.assertEqual(0o600, os.stat(settings).st_mode & 0o7777, "init makes it private")
        initial = self.read_settings()
        cases = [
            ("web_token=%s\r\n" % TOKEN, 0o644, "(web_token) and other users can read it "
             "(mode 0644)"),
            ("web_token=%s\r\n" % TOKEN, 0o640, "(web_token) and other users can read it "
             "(mode 0640)"),
            ("db=postgresql://line:%s@db.example/line\r\nweb_token=%s\r\n" % (TOKEN, TOKEN),
             0o604, "(db and web_token) and other users can read it (mode 0604)"),
            ("web_token=%s\r\n" % TOKEN, 0o600, None),
            ("db=postgresql://line@db.example/line\r\n", 0o644, None),
            ("web_token=\r\n", 0o644, None),
        ]
        for lines, mode, what in cases:
            with self.subTest(lines=lines, mode=oct(mode)):
                self.write_settings(initial, lines, mode)
                r = self.doctor()
                self.assertNotIn(TOKEN, r.stdout + r.stderr)
                secret = [p for p in self.problems(r) if "holds a secret" in p]
                if what is None:
                    self.assertEqual([], secret)
                else:
                    self.assertProblem(r, settings + " holds a secret " + what,
                                       "chmod 600 " + settings)

    def test_a_start_error_never_shows_the_token(self):
        self.init()
        self.add_package()
        initial = self.read_settings()
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        # A value its key does not take is a setting to correct (exit 2); an
        # address that fits but cannot be listened on is a start that failed.
        cases = [
            ("web=8080", "web=8080: not HOST:PORT", 2),
            ("web=0.0.0.0:%s" % TOKEN, "web=0.0.0.0:***", 2),
            ("web=127.0.0.1:%d" % busy.getsockname()[1], "cannot listen there", 1),
            ("web=%s:8080" % TOKEN, "station.ini web=***:8080: cannot listen there", 1),
            ("vidpid=%s" % TOKEN, "vidpid=***: vidpid takes VVVV:PPPP", 2),
            ("stuck_seconds=0", "stuck_seconds=0: stuck_seconds takes a whole number", 2),
            ("ports=sixteen", "station.ini: ports=sixteen: ports takes a whole number from 1 to "
             "256", 2),
            ("db=mysql://line:%s@db.example/line" % TOKEN, "db takes a postgresql:// URI", 2),
        ]
        for line, reason, code in cases:
            with self.subTest(line=line):
                self.write_settings(initial, "web_token=%s\r\nstuck_second=5\r\n%s\r\n"
                                    % (TOKEN, line))
                for args in (["run", self.dir], ["run", self.dir, "--json"]):
                    r = self.hollowstave(*args)
                    self.assertEqual(code, r.returncode, r.stdout)
                    if code == 1:
                        # Read past the settings: the key it ignores is named.
                        self.assertIn('"stuck_second" in [STATION] is no setting of the station; '
                                      'it is ignored (did you mean stuck_seconds?)', r.stderr)
                    self.assertIn(reason, r.stderr)
                    self.assertNotIn(TOKEN, r.stdout + r.stderr)
                r = self.doctor()
                self.assertNotIn(TOKEN, r.stdout + r.stderr)

    def test_arguments(self):
        for args in (["--user"], ["a", "b"], ["--bogus"]):
            with self.subTest(args=args):
                r = self.hollowstave("doctor", *args)
                self.assertEqual(2, r.returncode)
                self.assertIn("usage: hollowstave doctor", r.stderr)
        r = self.hollowstave("doctor", "--help")
        self.assertEqual(0, r.returncode)
        self.assertIn("usage: hollowstave doctor", r.stdout)


# A terminal in fastboot mode for umockdev: a device descriptor (18d1:4ee0)
# and one configuration whose interface is ff/42/03 with a bulk IN and a
# bulk OUT endpoint.
DESCRIPTORS = ("12010002000000 40 d118 e04e 0001 010203 01"
               "0902 2000 01 01 00 80 fa"
               "0904 00 00 02 ff 42 03 00"
               "0705 81 02 0002 00"
               "0705 01 02 0002 00").replace(" ", "").upper()
DEVICE = """P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002={d}
E: DEVNAME=/dev/bus/usb/001/002
E: DEVTYPE=usb_device
E: DRIVER=usb
E: PRODUCT=18d1/4ee0/100
E: BUSNUM=001
E: DEVNUM=002
E: SUBSYSTEM=usb
A: busnum=1
A: devnum=2
A: idVendor=18d1
A: idProduct=4ee0
A: speed=480
A: bConfigurationValue=1
A: bNumConfigurations=1
A: bNumInterfaces= 1
H: descriptors={d}
""".format(d=DESCRIPTORS)
NODE = "/dev/bus/usb/001/002"


@unittest.skipUnless(shutil.which("umockdev-run"), "umockdev is not installed")
class FastbootDeviceTest(unittest.TestCase):
    """The terminal on an emulated USB bus: it opens, or the permission that
    fails is named with what to do."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hs-doctor-usb-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.chmod(self.root, 0o755)  # another user reads the rule below it
        self.device = os.path.join(self.root, "terminal.umockdev")
        with open(self.device, "w") as f:
            f.write(DEVICE)
        self.sysroot = os.path.join(self.root, "sysroot")
        os.makedirs(os.path.join(self.sysroot, "usr/lib/udev/rules.d"))
        with open(os.path.join(self.sysroot, "usr/lib/udev/rules.d", RULE_NAME), "w") as f:
            f.write(RULE)
        # The preload library comes before a sanitizer's runtime.
        self.env = dict(os.environ, ASAN_OPTIONS="verify_asan_link_order=0")

    def doctor_on_bus(self, prepare="true", as_user=None):
        """doctor on a bus holding the terminal; `prepare` runs first in the
        testbed ($UMOCKDEV_DIR)."""
        command = [HOLLOWSTAVE, "doctor", "--root", self.sysroot]
        if as_user:
            command = ["runuser", "-u", as_user, "--"] + command
        script = prepare + ' && exec "$@"'
        r = subprocess.run(["umockdev-run", "-d", self.device, "--", "sh", "-c", script, "sh"] +
                           command, capture_output=True, text=True, timeout=TIMEOUT, env=self.env)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return r.stdout

    def test_the_terminal_opens(self):
        out = self.doctor_on_bus()
        self.assertIn("ok: fastboot terminal 18d1:4ee0 at %s opens" % NODE, out)
        self.assertNotIn("no terminal in fastboot mode", out)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("runuser") and
                         any(g.gr_name == "plugdev" for g in grp.getgrall()),
                         "needs root to run doctor as another user, and the group plugdev")
    def test_a_refused_open_names_the_permission_and_the_fix(self):
        for group, fix in (
                ("root", "the rule has not been applied to it: sudo udevadm control "
                         "--reload-rules && sudo udevadm trigger"),
                ("plugdev", "run the station as a user in group plugdev")):
            with self.subTest(node_group=group):
                node = '"$UMOCKDEV_DIR%s"' % NODE
                out = self.doctor_on_bus(
                    "chmod -R a+rwX \"$UMOCKDEV_DIR\" && chgrp %s %s && chmod 0660 %s"
                    % (group, node, node), as_user="nobody")
                self.assertIn("problem: fastboot terminal 18d1:4ee0 at %s cannot be opened: "
                              "permission denied (owner root, group %s, mode 0660) \u2014 fix: %s"
                              % (NODE, group, fix), out)


if __name__ == "__main__":
    unittest.main()
