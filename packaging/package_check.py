"""The Debian package, built once by cpack from the build folder and
unpacked into a scratch root (dpkg -x): its control data and maintainer
scripts, the programs finding their libraries there, the libraries usable
from C through their headers and pkg-config files, and the service unit
passing systemd-analyze verify.

usage: python3 package_check.py BUILD_DIR [CPACK]
"""
import base64
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from test_station_packages import PARAMS_XML  # noqa: E402

BUILD_DIR = None
CPACK = "cpack"
# Only a guard against a hang: packing compresses the programs with their
# debug information, which takes minutes on a loaded two-core machine.
TIMEOUT = 480
LIBRARIES = ("libHollowstave_2", "libLedgerkin", "libCrateling")
PROGRAMS = ("Hollowstave_2", "hollowstave", "hs-devsim", "hs-station", "hs-packages")


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=TIMEOUT, **kw)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="hs-package-")
        started = time.monotonic()
        r = run([CPACK, "-G", "DEB", "-B", os.path.join(cls.tmp, "out"),
                 "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")], cwd=BUILD_DIR)
        print("cpack -G DEB: %.1f s" % (time.monotonic() - started), file=sys.stderr)
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = glob.glob(os.path.join(cls.tmp, "out", "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        cls.usr = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.usr, *parts)

    def scratch(self):
        return tempfile.mkdtemp(dir=self.tmp)

    def test_control_data_and_maintainer_scripts(self):
        fields = run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends"]).stdout
        self.assertIn("Package: hollowstave", fields)
        # Computed from the binaries, not listed by hand.
        for dependency in ("libusb-1.0-0", "android-libsparse", "libtinyxml", "libzip",
                           "libsqlite3", "passwd"):
            self.assertIn(dependency, fields)
        control = os.path.join(self.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            self.assertEqual(0, run(["sh", "-n", path]).returncode, script)
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        for needed in ("useradd --system", "--groups plugdev", "udevadm control --reload-rules",
                       "[ -d /run/udev ]"):
            self.assertIn(needed, postinst)
        # The libraries in /usr/lib are found once ldconfig has run.
        with open(os.path.join(control, "triggers")) as f:
            self.assertIn("activate-noawait ldconfig", f.read().split("\n"))
        with open(os.path.join(control, "shlibs")) as f:
            self.assertEqual(sorted(LIBRARIES),
                             sorted(line.split()[0] for line in f if line.strip()))

    def test_postinst_restarts_running_stations_on_upgrade_only(self):
        control = os.path.join(self.tmp, "control-run")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        with open(os.path.join(control, "postinst")) as f:
            script = f.read()
        cases = [  # (systemd runs, postinst's arguments, systemctl calls)
            (True, ["configure"], ["daemon-reload"]),
            (True, ["configure", "1.0.0"],
             ["daemon-reload", "--no-block try-restart hollowstave@*.service"]),
            (False, ["configure", "1.0.0"], []),
        ]
        for systemd, args, calls in cases:
            with self.subTest(systemd=systemd, args=args):
                # The script's absolute folders moved into a scratch root; the
                # account commands and systemctl answered by stand-ins.
                d = self.scratch()
                os.makedirs(os.path.join(d, "var", "lib", "hollowstave"))
                if systemd:
                    os.makedirs(os.path.join(d, "run", "systemd", "system"))
                stubs = os.path.join(d, "bin")
                os.makedirs(stubs)
                log = os.path.join(d, "systemctl.log")
                for name, body in (("getent", "exit 0"), ("id", "echo hollowstave plugdev"),
                                   ("systemctl", 'echo "$*" >> "%s"' % log)):
                    with open(os.path.join(stubs, name), "w") as f:
                        f.write("#!/bin/sh\n" + body + "\n")
                    os.chmod(os.path.join(stubs, name), 0o755)
                path = os.path.join(d, "postinst")
                with open(path, "w") as f:
                    f.write(script.replace(" /run/", " %s/run/" % d)
                            .replace(" /var/lib/", " %s/var/lib/" % d))
                r = run(["sh", path] + args,
                        env=dict(os.environ, PATH=stubs + ":/usr/bin:/bin"))
                self.assertEqual(0, r.returncode, r.stderr)
                called = []
                if os.path.exists(log):
                    with open(log) as f:
                        called = f.read().splitlines()
                self.assertEqual(calls, called)

    def test_files_in_place(self):
        for program in PROGRAMS:
            self.assertTrue(os.access(self.path("bin", program), os.X_OK), program)
            self.assertTrue(os.path.isfile(self.path("share", "man", "man1", program + ".1")),
                            program)
        for header in ("ledgerkin.h", "crateling.h", "device_functions.h"):
            self.assertTrue(os.path.isfile(self.path("include", "hollowstave", header)))
        self.assertTrue(os.path.isfile(
            self.path("lib", "udev", "rules.d", "51-hollowstave-fastboot.rules")))
        for lib in LIBRARIES:
            # The name callers open, the SONAME, the versioned file.
            self.assertEqual(lib + ".so.1", os.readlink(self.path("lib", lib + ".so")))
            self.assertEqual(lib + ".so.1.0.0", os.readlink(self.path("lib", lib + ".so.1")))
            dynamic = run(["readelf", "-d", self.path("lib", lib + ".so.1.0.0")]).stdout
            self.assertIn("Library soname: [%s.so.1]" % lib, dynamic)
            self.assertTrue(os.path.isfile(self.path("lib", "pkgconfig",
                                                     {"libHollowstave_2": "hollowstave-2",
                                                      "libLedgerkin": "ledgerkin",
                                                      "libCrateling": "crateling"}[lib] + ".pc")))

    def test_guides_and_the_station_man_page(self):
        guides = os.listdir(self.path("share", "doc", "hollowstave"))
        for guide in ("install.md", "station.md", "dashboard.md"):
            self.assertIn(guide, guides)
        # The dashboard's page is in the program, not beside it.
        self.assertFalse(os.path.exists(self.path("share", "hollowstave")))
        page = run(["zcat", "-f", self.path("share", "man", "man1", "hollowstave.1")]).stdout
        for section in ("FILES", "ENVIRONMENT", "EXIT STATUS", "SEE ALSO", "COMMANDS"):
            self.assertRegex(page, r'\n\.SH "?%s"?\n' % section)
        r = run(["man", "--warnings", "-l", "-Tutf8", "-"], input=page)
        self.assertEqual("", r.stderr)

    def test_programs_run_from_the_package(self):
        for program in ("hollowstave", "hs-devsim", "hs-station", "hs-packages", "Hollowstave_2"):
            r = run([self.path("bin", program), "--help"])
            self.assertEqual(0, r.returncode, program + ": " + r.stderr)
            self.assertIn("usage", r.stdout, program)
        self.assertIn("doctor", run([self.path("bin", "hollowstave"), "--help"]).stdout)

        # The worker refuses a station's command line without a device
        # silently: it starts (its libraries load), traces the line and
        # leaves nothing.
        d = self.scratch()
        trace = os.path.join(d, "trace.txt")
        r = run([self.path("bin", "Hollowstave_2"), "@no-device-here"], cwd=d,
                env=dict(os.environ, HOLLOWSTAVE_TRACE_FILE=trace))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("", r.stdout + r.stderr)
        with open(trace) as f:
            self.assertIn("@no-device-here", f.read())
        self.assertEqual(["trace.txt"], os.listdir(d))

    def test_bash_completion_offers_the_subcommands(self):
        completion = self.path("share", "bash-completion", "completions", "hollowstave")
        r = run(["bash", "-c", 'source "$1"; COMP_WORDS=(hollowstave re); COMP_CWORD=1; '
                 '_hollowstave; echo "${COMPREPLY[@]}"', "-", completion])
        self.assertEqual("records", r.stdout.strip(), r.stderr)

    def test_station_uses_the_installed_libraries_and_worker(self):
        d = self.scratch()
        hollowstave = self.path("bin", "hollowstave")
        param = os.path.join(d, "term.param")
        with open(param, "wb") as f:
            f.write(base64.encodebytes(PARAMS_XML.encode()))
        r = run([hollowstave, "params", "convert", param, d, "term.ini"])
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("Ledgerkin returned 0", r.stdout)
        # It was the package's library: without it the conversion names it.
        library = self.path("lib", "libLedgerkin.so")
        os.rename(library, library + ".away")
        try:
            r = run([hollowstave, "params", "convert", param, d, "term.ini"])
        finally:
            os.rename(library + ".away", library)
        self.assertEqual(1, r.returncode)
        self.assertIn("cannot load " + self.path("bin", "..", "lib", "libLedgerkin.so"), r.stderr)

        station = os.path.join(d, "station")
        r = run([hollowstave, "init", station, "--caption", "Line 3"])
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(self.path("bin", "Hollowstave_2"),
                         os.readlink(os.path.join(station, "Hollowstave_2")))
        # The package's rule is found below the scratch root.
        r = run([hollowstave, "doctor", station, "--root", self.root])
        self.assertIn("ok: udev rule " + self.path("lib", "udev", "rules.d",
                                                   "51-hollowstave-fastboot.rules") +
                      " gives group plugdev", r.stdout)

    def test_libraries_link_from_c_with_pkg_config(self):
        d = self.scratch()
        source = os.path.join(d, "caller.c")
        with open(source, "w") as f:
            f.write('#include <crateling.h>\n#include <device_functions.h>\n'
                    '#include <ledgerkin.h>\n#include <stdio.h>\n'
                    'int main(void) {\n'
                    '  printf("%d %d %d\\n", Ledgerkin("/nonexistent", "/tmp", "x.ini"),\n'
                    '         GzipFile("/nonexistent", "/tmp/x.gz"), WinFB_OpenUsb("bad") == 0);\n'
                    '  return 0;\n}\n')
        flags = run(["pkg-config", "--cflags", "--libs", "ledgerkin", "crateling", "hollowstave-2"],
                    env=dict(os.environ, PKG_CONFIG_PATH=self.path("lib", "pkgconfig")))
        self.assertEqual(0, flags.returncode, flags.stderr)
        program = os.path.join(d, "caller")
        r = run(["cc", "-std=c11", "-Wall", "-Werror", source, "-o", program] + flags.stdout.split())
        self.assertEqual(0, r.returncode, r.stderr)
        # In a sanitizer build the libraries bring the sanitizer's runtime,
        # which then is not the first library of this plain C program.
        r = run([program], env=dict(os.environ, ASAN_OPTIONS="verify_asan_link_order=0"))
        self.assertEqual(0, r.returncode, r.stderr)
        # (WinFB_OpenUsb prints its progress lines first.)
        self.assertEqual("-3 -1 1", r.stdout.splitlines()[-1])

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_service_unit_verifies(self):
        unit = self.path("lib", "systemd", "system", "hollowstave@.service")
        with open(unit) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/bin/hollowstave run --web-default 127.0.0.1 "
                      "/var/lib/hollowstave/%i\n", text)
        self.assertIn("Type=notify\n", text)
        # verify wants the program at its path: point it into the scratch root.
        d = self.scratch()
        with open(os.path.join(d, "hollowstave@.service"), "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/", "ExecStart=" + self.path("bin") + "/"))
        r = run(["systemd-analyze", "verify", "--man=no",
                 os.path.join(d, "hollowstave@line3.service")])
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("", r.stderr)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        CPACK = sys.argv.pop(1)
    unittest.main(verbosity=2)
