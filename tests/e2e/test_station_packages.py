"""hollowstave's station directory, package, parameter and log commands,
run as the real binary: init, package add/list/remove (with hostile zips
and a busy station), params convert through libLedgerkin.so and logs pack
through libCrateling.so."""
import base64
import fcntl
import os
import resource
import shutil
import signal
import struct
import subprocess
import tarfile
import tempfile
import unittest
import warnings
import zipfile

from harness import BIN

HOLLOWSTAVE = os.path.join(BIN, "hollowstave")
TIMEOUT = 60


def run(*args, cwd=None):
    return subprocess.run([HOLLOWSTAVE] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=TIMEOUT, cwd=cwd)


def description(groups, files, packname="D:\\fw\\FW_M50_V2.1.zip"):
    """newconfig.ini text. groups: [(ver, boot, [names])]; files: [(name, sector)]."""
    lines = ["[GROUPCOUNT]", "count=%d" % len(groups)]
    for g, (ver, boot, names) in enumerate(groups):
        lines += ["[GROUP%d]" % g, "ver=" + ver, "count=%d" % len(names), "boot=%d" % boot]
        lines += ["FILE%d=%s" % (i, n) for i, n in enumerate(names)]
    lines += ["[FILECOUNT]", "count=%d" % len(files)]
    for i, (name, sector) in enumerate(files):
        lines += ["[FILE%d]" % i, "sector=" + sector, "fullname=" + name, "ver=1.0"]
    lines += ["[VERSION]", "PACKNAME=" + packname]
    return "".join(line + "\r\n" for line in lines)


GOOD_GROUPS = [("M50*V2.1", 0, ["boot.img", "img\\system.img"])]
GOOD_FILES = [("boot.img", "boot"), ("img\\system.img", "system")]
GOOD_IMAGES = {"boot.img": b"B" * 3000, "img/system.img": os.urandom(70000)}


def make_zip(path, entries):
    """entries: [(name or ZipInfo, bytes)]."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a duplicate name is what some tests want
        for name, data in entries:
            z.writestr(name, data)
    return path


def good_entries(groups=GOOD_GROUPS, files=GOOD_FILES, images=GOOD_IMAGES, **kw):
    return [("newconfig.ini", description(groups, files, **kw))] + list(images.items())


def special_entry(name, mode, data):
    """An entry with a Unix file type: a link (0o120777), a FIFO (0o010644)."""
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    return info, data


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def lying_zip(path):
    """A zip whose entry claims 100 bytes but inflates to 1 MiB: both
    headers' size fields are patched."""
    real = 1 << 20
    make_zip(path, good_entries() + [("pad.bin", b"\0" * real)])
    data = bytearray(read(path))
    claim = struct.pack("<I", 100)
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = 0
        while (at := data.find(signature, at)) >= 0:
            if struct.unpack_from("<I", data, at + offset)[0] == real:
                data[at + offset:at + offset + 4] = claim
            at += 4
    write(path, bytes(data))
    return path


def tree(root):
    """Every file below root with its bytes, for comparing a slot."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = read(path)
    return out


def extract_as_another_user(archive):
    """Every file of the .tar.gz as a user who did not write it reads it
    after extracting it: root runs tar and cat as nobody (65534), anyone
    else as themselves. {name inside the archive: bytes}."""
    shared = tempfile.mkdtemp(prefix="hs_extract_")
    try:
        os.chmod(shared, 0o755)
        target = os.path.join(shared, "x")
        os.mkdir(target)
        as_user = []
        if os.geteuid() == 0:
            os.chown(target, 65534, 65534)
            shutil.copy(archive, os.path.join(shared, "a.tar.gz"))
            os.chmod(os.path.join(shared, "a.tar.gz"), 0o644)
            archive = os.path.join(shared, "a.tar.gz")
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        subprocess.run(as_user + ["tar", "-xzf", archive, "-C", target], check=True,
                       capture_output=True, timeout=TIMEOUT)
        names = sorted(os.path.relpath(os.path.join(folder, name), target)
                       for folder, _, files in os.walk(target) for name in files)
        out = {}
        for name in names:
            r = subprocess.run(as_user + ["cat", "--", os.path.join(target, name)],
                               capture_output=True, timeout=TIMEOUT)
            out[name] = r.stdout if r.returncode == 0 else r.stderr
        return out
    finally:
        shutil.rmtree(shared, True)


class StationDirTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hs_station_pkg_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.dir = os.path.join(self.root, "station")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def init(self, caption="Line 3"):
        r = run("init", self.dir, "--caption", caption)
        self.assertEqual(0, r.returncode, r.stderr)

    def slot(self, n):
        return os.path.join(self.dir, "unzip", str(n))

    def unzip_entries(self):
        return sorted(os.listdir(os.path.join(self.dir, "unzip")))


class InitTest(StationDirTest):
    def test_lays_out_a_station_the_worker_reads(self):
        self.init(" blanks, 'quotes' / ü ")
        for name in ("log", "unzip"):
            self.assertTrue(os.path.isdir(os.path.join(self.dir, name)))
        link = os.path.join(self.dir, "Hollowstave_2")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.path.realpath(os.path.join(BIN, "Hollowstave_2")),
                         os.path.realpath(link))
        para = read(os.path.join(self.dir, "para.ini")).decode()
        self.assertIn("QVRTLOG=1\r\n", para)
        self.assertIn("[NewArdLogic]\r\ncount=0\r\n", para)
        # Every key commented out with its default: a station reads none of
        # them, so a later station's defaults hold where no one chose.
        settings = read(os.path.join(self.dir, "station.ini")).decode()
        self.assertEqual(["[STATION]", "[PORTS]"], [line for line in settings.split("\r\n")
                                                   if line and not line.startswith(";")])
        for default in ("vidpid=", "stuck_seconds=120", "kill_stuck=0", "ports=16", "db=",
                        "web_token=", "web=", "require_signed=0", "revoked_keys="):
            self.assertIn("\r\n;%s\r\n" % default, settings)
        # The caption as a worker reads it, blanks at its edges included.
        r = subprocess.run([os.path.join(BIN, "hs-packages"), self.dir, "0", "0"],
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertIn('station caption: " blanks, \'quotes\' / ü "\nrun log: on\nmodels: 0\n',
                      r.stdout)

    def test_refuses_a_station_unless_forced_and_force_keeps_what_is_there(self):
        self.init()
        self.assertEqual(0, run("package", "add", self.dir,
                                make_zip(self.path("p.zip"), good_entries())).returncode)
        with open(os.path.join(self.dir, "para.ini"), "a") as f:
            f.write("model1=M50\r\n")
        with open(os.path.join(self.dir, "station.ini"), "a") as f:
            f.write("1-1.2=3\r\n")
        r = run("init", self.dir, "--caption", "other")
        self.assertEqual(1, r.returncode)
        self.assertIn("is a station directory already", r.stderr)

        r = run("init", self.dir, "--caption", "other", "--force")
        self.assertEqual(0, r.returncode, r.stderr)
        para = read(os.path.join(self.dir, "para.ini")).decode()
        self.assertIn("caption=other", para)
        self.assertIn("model1=M50", para)
        self.assertIn(b"[PORTS]\r\n1-1.2=3", read(os.path.join(self.dir, "station.ini")))
        self.assertEqual(["1"], self.unzip_entries())

    def test_bad_arguments(self):
        for args in (["init", self.dir], ["init", "--caption", "x"],
                     ["init", self.dir, "--caption", ""],
                     ["init", self.dir, "--caption", "a\nb"],
                     ["init", self.dir, "--caption", "x" * 256],
                     ["package", "add", self.dir], ["package", "remove", self.dir, "50"],
                     ["package", "add", self.dir, "p.zip", "--slot", "x"],
                     ["package", "add", self.dir, "p.zip", "--max-size", "3T"],
                     ["params", "convert", "a", "b"], ["logs", "pack", self.dir, "x.tgz"],
                     ["logs", "pack", self.dir, "--day", "20261315", "x.tgz"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(2, r.returncode, r.stderr)
                self.assertFalse(os.path.exists(self.dir))

    def test_help_on_every_subcommand(self):
        for command in ("init", "package", "params", "logs"):
            with self.subTest(command=command):
                r = run(command, "--help")
                self.assertEqual(0, r.returncode)
                self.assertIn("usage: hollowstave " + command, r.stdout)
                self.assertIn("exit codes", r.stdout)


class PackageTest(StationDirTest):
    def setUp(self):
        super().setUp()
        self.init()
        self.good = make_zip(self.path("good.zip"), good_entries())

    def add(self, zip_path, *extra):
        return run("package", "add", self.dir, zip_path, *extra)

    def test_add_list_remove(self):
        first = make_zip(self.path("first.zip"), good_entries(
            groups=[("M50*V1.0_B7", 1, ["boot.img"])], files=[("boot.img", "aboot")],
            images={"boot.img": b"x"}, packname="D:\\fw\\FW_M50_V1.0.7.zip"))
        for args, want in (([self.good], "installed the package %s into slot 1" % self.good),
                           ([self.good], "slot 2"), ([first, "--first"], "slot 0")):
            r = self.add(*args)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertIn(want, r.stdout)
        for name, data in GOOD_IMAGES.items():
            self.assertEqual(data, read(os.path.join(self.slot(1), name)))
        self.assertEqual(["0", "1", "2"], self.unzip_entries())

        listing = run("package", "list", self.dir)
        self.assertEqual(0, listing.returncode, listing.stderr)
        self.assertIn('package 0: version "V1.0.7", 1 groups, 1 files\n'
                      '  group "M50*V1.0_B7" boot=1: boot.img\n'
                      '  file boot.img -> aboot\n', listing.stdout)
        self.assertIn('package 2: version "V2.1", 1 groups, 2 files\n', listing.stdout)
        # One printer: what a worker started with mode 1 and two packages loads.
        worker_view = subprocess.run([os.path.join(BIN, "hs-packages"), self.dir, "1", "2"],
                                     capture_output=True, text=True, timeout=TIMEOUT)
        self.assertTrue(worker_view.stdout.endswith(listing.stdout), worker_view.stdout)

        r = run("package", "remove", self.dir, "1")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("slot 1 is empty now while slot 2 holds a package", r.stderr)
        self.assertEqual(["0", "2"], self.unzip_entries())
        r = run("package", "remove", self.dir, "1")
        self.assertEqual(1, r.returncode)
        self.assertIn("slot 1 holds no package", r.stderr)
        r = self.add(self.good)  # the lowest free slot again
        self.assertIn("into slot 1", r.stdout)

    def test_refused_while_a_worker_runs_and_added_once_idle(self):
        self.assertEqual(0, self.add(self.good).returncode)
        before = tree(self.slot(1))
        # What a running station holds while any of its workers runs.
        with open(os.path.join(self.dir, "packages.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            for args in (["package", "add", self.dir, self.good],
                         ["package", "add", self.dir, self.good, "--slot", "1"],
                         ["package", "remove", self.dir, "1"]):
                with self.subTest(args=args):
                    r = run(*args)
                    self.assertEqual(1, r.returncode)
                    self.assertIn("a worker is running", r.stderr)
            self.assertEqual(["1"], self.unzip_entries())
            self.assertEqual(before, tree(self.slot(1)))
        r = self.add(self.good)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["1", "2"], self.unzip_entries())

    def test_hostile_and_broken_zips_change_nothing(self):
        good = good_entries()
        cases = [
            ("zip-slip", good + [("../evil", b"x")], "'../evil' leaves the package folder"),
            ("deep zip-slip", good + [("img/../../evil", b"x")], "leaves the package folder"),
            ("backslash slip", good + [("..\\evil", b"x")], "leaves the package folder"),
            ("absolute", good + [("/tmp/hs_evil", b"x")], "leaves the package folder"),
            ("drive", good + [("C:evil", b"x")], "leaves the package folder"),
            ("symlink", good + [special_entry("link.img", 0o120777, "/etc/passwd")],
             "'link.img' is a symbolic link"),
            ("fifo", good + [special_entry("fifo", 0o010644, b"")], "'fifo' is not a regular file"),
            ("size bomb", good + [("bomb.bin", b"\0" * (3 << 20))],
             "more than the limit of 1048576 bytes"),
            ("no description", list(GOOD_IMAGES.items()), "no newconfig.ini"),
            ("no groups", good_entries(groups=[]), "[GROUPCOUNT] count is 0"),
            ("image missing", good_entries(images={"boot.img": b"b"}),
             '[GROUP0] FILE1 "img\\system.img": the image is not in the package'),
            ("no file record", good_entries(files=GOOD_FILES[:1]),
             '[GROUP0] FILE1 "img\\system.img" has no [FILEn] record'),
            ("star in a name", good_entries(
                groups=[("v", 0, ["a*b.img"])], files=[("a*b.img", "boot")],
                images={"a*b.img": b"x"}), "holds '*', '|' or a control character"),
            ("bar in a partition", good_entries(files=[("boot.img", "bo|ot"),
                                                       ("img\\system.img", "system")]),
             'sector "bo|ot" holds'),
            ("image outside the slot", good_entries(
                groups=[("v", 0, ["..\\boot.img"])], files=[("..\\boot.img", "boot")]),
             'fullname "..\\boot.img" leaves the package folder'),
            ("too many group files", good_entries(groups=[("v", 0, ["boot.img"] * 21)]),
             "[GROUP0] count is 21"),
            ("duplicate entry", good + [("boot.img", b"again")], "two entries have the same name"),
        ]
        self.assertEqual(0, self.add(self.good).returncode)
        before = tree(self.slot(1))
        zips = [(name, make_zip(self.path(name.replace(" ", "_") + ".zip"), entries), want)
                for name, entries, want in cases]
        zips.append(("lying header", lying_zip(self.path("lying.zip")),
                     "'pad.bin': unpacks to more than its header claims (100 bytes)"))
        not_a_zip = self.path("not.zip")
        write(not_a_zip, b"PK\x03\x04 not really")
        zips.append(("not a zip", not_a_zip, "cannot open"))
        for name, path, want in zips:
            for extra in ([], ["--slot", "1"]):
                with self.subTest(case=name, extra=extra):
                    r = self.add(path, "--max-size", "1M", *extra)
                    self.assertEqual(1, r.returncode, r.stdout)
                    self.assertIn(want, r.stderr)
                    # Nothing new, nothing left over, the old slot intact.
                    self.assertEqual(["1"], self.unzip_entries())
                    self.assertEqual(before, tree(self.slot(1)))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "evil")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "evil")))
        self.assertFalse(os.path.exists("/tmp/hs_evil"))

    def test_replace_swaps_the_whole_slot(self):
        self.assertEqual(0, self.add(self.good).returncode)
        with open(os.path.join(self.slot(1), "stale.img"), "wb") as f:
            f.write(b"left from the old package")
        new_images = {"boot.img": b"N" * 10, "img/system.img": b"S" * 20}
        newer = make_zip(self.path("newer.zip"), good_entries(images=new_images))
        r = self.add(newer, "--slot", "1")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("replaced the package of slot 1 with " + newer, r.stdout)
        want = {name: data for name, data in new_images.items()}
        want["newconfig.ini"] = description(GOOD_GROUPS, GOOD_FILES).encode()
        self.assertEqual(want, tree(self.slot(1)))
        self.assertEqual(["1"], self.unzip_entries())

    def test_a_change_cut_short_leaves_no_trace_in_the_slots(self):
        # A killed add leaves its staging folder; the next change clears it
        # and the worker never sees it as a slot.
        os.makedirs(os.path.join(self.dir, "unzip", ".add-3-abcdef", "img"))
        self.assertEqual("no packages installed\n", run("package", "list", self.dir).stdout)
        self.assertEqual(0, self.add(self.good).returncode)
        self.assertEqual(["1"], self.unzip_entries())

    def test_a_slot_above_an_empty_one_needs_force(self):
        self.assertEqual(0, self.add(self.good).returncode)
        r = self.add(self.good, "--slot", "3")
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn("slot 2 is empty: workers load the numbered slots from 1 up to the first "
                      "empty one, so they would not load slot 3", r.stderr)
        self.assertEqual(["1"], self.unzip_entries())
        r = self.add(self.good, "--slot", "3", "--force")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["1", "3"], self.unzip_entries())

    def big_zip(self):
        """A package of 40 small files besides its images."""
        return make_zip(self.path("big.zip"), good_entries(images={
            "boot.img": b"new boot", "img/system.img": b"new system"})
            + [("data/%02d" % i, b"d%d" % i) for i in range(40)])

    def stopped_add(self, zip_path, entries, *extra):
        """package add, stopped (SIGSTOP) by the station's test knob once
        `entries` entries are unpacked."""
        env = dict(os.environ, HOLLOWSTAVE_STOP_AFTER_ENTRIES=str(entries))
        p = subprocess.Popen([HOLLOWSTAVE, "package", "add", self.dir, zip_path] + list(extra),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.reap, p)
        _, status = os.waitpid(p.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(status), "the add did not stop (wait status %d)" % status)
        return p

    @staticmethod
    def reap(p):
        if p.poll() is None:
            p.kill()
        p.communicate()

    def test_workers_start_and_packages_change_while_a_package_unpacks(self):
        self.assertEqual(0, self.add(self.good).returncode)
        p = self.stopped_add(self.big_zip(), 20, "--slot", "1")
        # A worker's start takes the lock shared: it is free.
        with open(os.path.join(self.dir, "packages.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH | fcntl.LOCK_NB)
        # So is another change, which leaves the unpacking folder alone.
        r = self.add(self.good)
        self.assertEqual(0, r.returncode, r.stderr)
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual(0, p.returncode, err)
        self.assertIn("replaced the package of slot 1", out)
        self.assertEqual(["1", "2"], self.unzip_entries())
        self.assertEqual(b"new boot", read(os.path.join(self.slot(1), "boot.img")))
        self.assertEqual(b"d39", read(os.path.join(self.slot(1), "data", "39")))

    def test_an_add_killed_while_unpacking_leaves_the_slot_as_it_was(self):
        self.assertEqual(0, self.add(self.good).returncode)
        before = tree(self.slot(1))
        p = self.stopped_add(self.big_zip(), 20, "--slot", "1")
        p.kill()
        p.communicate(timeout=TIMEOUT)
        self.assertEqual(before, tree(self.slot(1)))
        left = [n for n in self.unzip_entries() if n != "1"]
        self.assertEqual(1, len(left), left)
        self.assertTrue(left[0].startswith(".add-"), left)
        self.assertIn("package 1:", run("package", "list", self.dir).stdout)
        # The next change clears what the killed one left.
        self.assertEqual(0, self.add(self.good).returncode)
        self.assertEqual(["1", "2"], self.unzip_entries())

    def test_a_write_cut_short_names_the_real_reason(self):
        # The file size limit makes the kernel write only part of an image
        # and refuse the rest, as a file system that fills up does.
        self.assertEqual(0, self.add(self.good).returncode)
        before = tree(self.slot(1))

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))

        r = subprocess.run([HOLLOWSTAVE, "package", "add", self.dir, self.good, "--slot", "1"],
                           capture_output=True, text=True, timeout=TIMEOUT,
                           preexec_fn=limit_file_size)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertRegex(r.stderr, r"entry 'img/system.img': cannot write \S+/img/system.img: "
                                   r"File too large\n")
        self.assertEqual(["1"], self.unzip_entries())
        self.assertEqual(before, tree(self.slot(1)))

    def test_a_slot_folder_without_a_description_is_free(self):
        # Workers are told to load the numbered slots up to the first one
        # without a description: such a folder is where the next package
        # belongs, not a package to list or to skip.
        os.makedirs(self.slot(1))
        write(os.path.join(self.slot(1), "stale.img"), b"left")
        self.assertEqual("no packages installed\n", run("package", "list", self.dir).stdout)
        r = self.add(self.good)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("installed the package %s into slot 1" % self.good, r.stdout)
        self.assertEqual(["1"], self.unzip_entries())
        self.assertFalse(os.path.exists(os.path.join(self.slot(1), "stale.img")))

    def test_not_a_station(self):
        os.makedirs(self.path("plain"))
        for args in (["package", "list", self.path("plain")],
                     ["package", "add", self.path("plain"), self.good],
                     ["package", "remove", self.path("plain"), "1"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(1, r.returncode)
                self.assertIn("not a station directory", r.stderr)


PARAMS_XML = ("<?xml version=\"1.0\"?><r><head><sn>20240501000123</sn></head><body>"
              "<a>000123</a><b>898340149000001</b><c>Corner Shop Ltd</c><d>10000001</d>"
              "<e>P2000</e><f>01</f><g>0123456789ABCDEF</g><h>FEDCBA9876543210</h></body></r>")


class LibraryCallerTest(StationDirTest):
    def test_params_convert_through_ledgerkin(self):
        param = self.path("term.param")
        write(param, base64.encodebytes(PARAMS_XML.encode()).replace(b"\n", b"\r\n"))
        os.makedirs(self.path("out"))
        r = run("params", "convert", param, self.path("out"), "term.ini")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("Ledgerkin returned 0: success", r.stdout)
        ini = read(self.path("out", "term.ini")).decode()
        self.assertTrue(ini.startswith("[head]\r\nTRANSACTION_SN=20240501000123\r\n"), ini)
        self.assertIn("MCHT_NAME=Corner Shop Ltd\r\n", ini)

        write(param, b"not base64!")
        for args, want in (([param, self.path("out"), "t.ini"],
                            "Ledgerkin returned -9: the parameter file is not valid base64"),
                           ([self.path("missing"), self.path("out"), "t.ini"],
                            "Ledgerkin returned -3: nothing exists"),
                           ([param, self.path("out"), "../x.ini"],
                            "Ledgerkin returned -19: the INI name is empty")):
            with self.subTest(args=args):
                r = run("params", "convert", *args)
                self.assertEqual(1, r.returncode)
                self.assertIn(want, r.stderr)

    def test_logs_pack_through_crateling(self):
        self.init()
        day = os.path.join(self.dir, "log", "20261215")
        os.makedirs(os.path.join(day, "runs"))
        files = {"android_firm.txt": b"2026-12-15 09:05:07 line\r\n" * 100,
                 "boot.txt": b"PosInfo:V1\n", "port-3.out": os.urandom(5000)}
        for name, data in files.items():
            write(os.path.join(day, name), data)
        out = self.path("day.tar.gz")
        r = run("logs", "pack", self.dir, "--day", "20261215", out)
        self.assertEqual(0, r.returncode, r.stderr)
        listed = subprocess.run(["tar", "-tzf", out], capture_output=True, text=True,
                                check=True).stdout.split()
        self.assertEqual(sorted(files), listed)
        with tarfile.open(out, "r:gz") as archive:
            self.assertEqual(files, {m.name: archive.extractfile(m).read()
                                     for m in archive.getmembers()})
        self.assertEqual(["day.tar.gz", "station"], sorted(os.listdir(self.root)))

        r = run("logs", "pack", self.dir, "--day", "20261216", self.path("none.tar.gz"))
        self.assertEqual(1, r.returncode)
        self.assertIn("no log folder for 20261216", r.stderr)
        self.assertFalse(os.path.exists(self.path("none.tar.gz")))

    def test_logs_pack_holds_run_logs_readable_from_long_station_paths(self):
        day, stamp = "20261215", "091500_port1_4242-"
        day_files = {"android_firm.txt": b"2026-12-15 09:15:00 line\r\n" * 50,
                     "boot.txt": b"PosInfo:V1\n"}
        run_files = {stamp + "1.txt": os.urandom(3000), stamp + "1.result.json": b"{}",
                     stamp + "2.txt": b"second run\n"}
        want = dict(day_files)
        want.update({"runs/" + name: data for name, data in run_files.items()})
        # A short station path, and one far past 259 characters.
        long_dir = self.path("s" * 120, "t" * 120, "station")
        for station in (self.path("short"), long_dir):
            with self.subTest(length=len(station)):
                os.makedirs(os.path.dirname(station), exist_ok=True)
                self.assertEqual(0, run("init", station, "--caption", "Line 3").returncode)
                for folder, files in ((os.path.join(station, "log", day), day_files),
                                      (os.path.join(station, "log", "runs", day), run_files)):
                    os.makedirs(folder)
                    for name, data in files.items():
                        write(os.path.join(folder, name), data)
                        # Kept private by the station's user: the archive's
                        # modes must not depend on the sources'.
                        os.chmod(os.path.join(folder, name), 0o600)
                out = station + ".tar.gz"
                r = run("logs", "pack", station, "--day", day, out)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertIn("packed 2 files", r.stdout)
                self.assert_readable_members(out, want)
                self.assertEqual(want, extract_as_another_user(out))

    def assert_readable_members(self, out, want):
        listed = subprocess.run(["tar", "-tvzf", out], capture_output=True, text=True,
                                check=True).stdout.splitlines()
        self.assertEqual(len(want) + 1, len(listed), listed)
        for line in listed:
            self.assertRegex(line, r"^(-rw-r--r-- root/root .* (?!runs/$)\S+|"
                                   r"drwxr-xr-x root/root .* runs/)$")
        with tarfile.open(out, "r:gz") as archive:
            members = archive.getmembers()
            self.assertEqual([("runs", 0o755)], [(m.name, m.mode) for m in members if m.isdir()])
            files = [m for m in members if m.isreg()]
            self.assertEqual({0o644}, {m.mode for m in files})
            self.assertEqual(want, {m.name: archive.extractfile(m).read() for m in files})

    def test_a_missing_library_is_named(self):
        # The program alone, with no lib folder beside its bin folder.
        os.makedirs(self.path("alone", "bin"))
        lonely = self.path("alone", "bin", "hollowstave")
        shutil.copy(HOLLOWSTAVE, lonely)
        for args, library in ((["params", "convert", "p", self.root, "t.ini"], "libLedgerkin.so"),
                              (["logs", "pack", self.dir, "--day", "20261215", "o.tgz"],
                               "libCrateling.so")):
            with self.subTest(library=library):
                if args[0] == "logs":
                    self.init()
                    os.makedirs(os.path.join(self.dir, "log", "20261215"))
                    write(os.path.join(self.dir, "log", "20261215", "a.txt"), b"a")
                r = subprocess.run([lonely] + args, capture_output=True, text=True,
                                   timeout=TIMEOUT, cwd=self.root)
                self.assertEqual(1, r.returncode)
                self.assertIn("cannot load " + self.path("alone", "bin", "..", "lib", library),
                              r.stderr)


if __name__ == "__main__":
    unittest.main()
