"""Signed packages with the real hollowstave and Debian's minisign and
sha256sum on the other side: keys, package sign, package add's refusals
(the slot left exactly as it was), list and doctor."""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

from test_station_packages import (GOOD_IMAGES, HOLLOWSTAVE, StationDirTest, good_entries,
                                   make_zip, read, run, tree, write)

MANIFEST = "hollowstave.sha256"
SIGNATURE = MANIFEST + ".minisig"
TIMEOUT = 120


def hollowstave(*args, env=None):
    return subprocess.run([HOLLOWSTAVE] + list(args), capture_output=True, text=True,
                          timeout=TIMEOUT, env=env)


def minisign(*args, cwd, stdin=""):
    return subprocess.run(["minisign"] + list(args), cwd=cwd, input=stdin, capture_output=True,
                          text=True, timeout=TIMEOUT)


def zip_entries(path):
    """[(name, bytes)] in the zip's order."""
    with zipfile.ZipFile(path) as z:
        return [(i.filename, z.read(i)) for i in z.infolist()]


def rezip(src, dst, change=None, drop=(), add=()):
    """A copy of the zip src at dst: entries in drop left out, change(name,
    data) -> new data for the others, add appended."""
    entries = [(name, change(name, data) if change else data)
               for name, data in zip_entries(src) if name not in drop]
    return make_zip(dst, entries + list(add))


def manifest_of(files, package="FW_M50_V2.1.zip", version="V2.1"):
    """A manifest as a publisher's own script writes one: {name: bytes}."""
    lines = ["# hollowstave package manifest 1", "# package: " + package,
             "# version: " + version]
    for name, data in files.items():
        lines += ["# size %d" % len(data), hashlib.sha256(data).hexdigest() + "  " + name]
    return "".join(line + "\n" for line in lines)


def public_line(pub_path):
    return read(pub_path).decode().splitlines()[1]


def key_id(pub_path):
    return re.search(r"public key ([0-9A-F]{1,16})\n", read(pub_path).decode()).group(1)


class SigningTest(StationDirTest):
    def setUp(self):
        super().setUp()
        self.init()
        self.keys = self.path("keys")
        os.makedirs(self.keys)
        self.publisher = self.new_key("publisher")
        self.other = self.new_key("other")
        self.trust(("publisher", public_line(self.publisher + ".pub")))

    def new_key(self, name, *extra):
        """A key pair keys/NAME.key and .pub; unencrypted unless `extra` says."""
        r = hollowstave("key", "new", os.path.join(self.keys, name),
                        *(extra or ["--no-passphrase"]))
        self.assertEqual(0, r.returncode, r.stderr)
        return os.path.join(self.keys, name)

    def trust(self, *keys, extra=""):
        """station.ini as init writes it, then `extra` settings and the
        [TRUSTED_KEYS] lines (name, value)."""
        text = ("[STATION]\r\nvidpid=\r\nstuck_seconds=120\r\nkill_stuck=0\r\nports=16\r\n" + extra
                + "[PORTS]\r\n[TRUSTED_KEYS]\r\n" + "".join("%s=%s\r\n" % k for k in keys))
        write(os.path.join(self.dir, "station.ini"), text.encode())

    def sign(self, zip_path, key, *extra, env=None):
        r = hollowstave("package", "sign", zip_path, "--key", key + ".key", *extra, env=env)
        self.assertEqual(0, r.returncode, r.stderr)
        return r

    def signed_zip(self, name="signed.zip", key=None):
        path = make_zip(self.path(name), good_entries())
        self.sign(path, key or self.publisher)
        return path

    def add(self, zip_path, *extra):
        return run("package", "add", self.dir, zip_path, *extra)

    def unpack(self, zip_path):
        out = tempfile.mkdtemp(prefix="hs_unpacked_", dir=self.root)
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(out)
        return out


class PeerTest(SigningTest):
    def test_minisign_and_sha256sum_check_what_package_sign_made(self):
        signed = self.signed_zip()
        names = [name for name, _ in zip_entries(signed)]
        self.assertEqual(["newconfig.ini", "boot.img", "img/system.img", MANIFEST, SIGNATURE],
                         names)
        unpacked = self.unpack(signed)
        r = subprocess.run(["sha256sum", "--strict", "-c", MANIFEST], cwd=unpacked,
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertEqual("newconfig.ini: OK\nboot.img: OK\nimg/system.img: OK\n", r.stdout)
        self.assertEqual("", r.stderr)
        r = minisign("-Vm", MANIFEST, "-p", self.publisher + ".pub", cwd=unpacked)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"Trusted comment: package FW_M50_V2\.1\.zip, version V2\.1, "
                                   r"signed \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n")

        # The manifest a worker would flash from: each line what sha256sum prints.
        manifest = read(os.path.join(unpacked, MANIFEST)).decode()
        for name, data in GOOD_IMAGES.items():
            self.assertIn("# size %d\n%s  %s\n" % (len(data), hashlib.sha256(data).hexdigest(),
                                                   name), manifest)
        self.assertIn("# group: M50*V2.1\n", manifest)

        r = self.add(signed)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("signed by key %s (publisher): \"package FW_M50_V2.1.zip, version V2.1, "
                      "signed " % key_id(self.publisher + ".pub"), r.stdout)
        self.assertEqual("", r.stderr)
        # The slot keeps the manifest and its signature for whoever checks later.
        r = subprocess.run(["sha256sum", "--strict", "-c", MANIFEST], cwd=self.slot(1),
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        listing = run("package", "list", self.dir)
        self.assertIn("package 1: signed by key %s (publisher): \"package FW_M50_V2.1.zip"
                      % key_id(self.publisher + ".pub"), listing.stdout)

    def test_package_add_takes_what_minisign_signed_with_its_own_key(self):
        r = minisign("-G", "-W", "-p", "tool.pub", "-s", "tool.key", cwd=self.keys)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        files = dict(good_entries())
        files = {name: data.encode() if isinstance(data, str) else data
                 for name, data in files.items()}
        work = tempfile.mkdtemp(prefix="hs_minisign_", dir=self.root)
        write(os.path.join(work, MANIFEST), manifest_of(files).encode())
        r = minisign("-S", "-s", os.path.join(self.keys, "tool.key"), "-m", MANIFEST,
                     "-t", "release 2.1 from the publisher's own tool", cwd=work)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        package = make_zip(self.path("tool.zip"), list(files.items()) + [
            (MANIFEST, read(os.path.join(work, MANIFEST))),
            (SIGNATURE, read(os.path.join(work, SIGNATURE)))])
        # Trusted as a key file, by a path relative to the station directory.
        shutil.copy(os.path.join(self.keys, "tool.pub"), os.path.join(self.dir, "tool.pub"))
        self.trust(("publisher", public_line(self.publisher + ".pub")), ("tool", "tool.pub"))
        r = self.add(package)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("signed by key %s (tool): \"release 2.1 from the publisher's own tool\""
                      % key_id(os.path.join(self.keys, "tool.pub")), r.stdout)

    def test_an_encrypted_key_from_a_file_and_the_environment(self):
        secret = self.path("phrase.txt")
        write(secret, b"a long passphrase\n")
        key = self.new_key("locked", "--passphrase-file", secret)
        text = read(key + ".key").decode()
        self.assertTrue(text.startswith("untrusted comment: minisign encrypted secret key\n"))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(key + ".key").st_mode))
        self.assertEqual(0o644, stat.S_IMODE(os.stat(key + ".pub").st_mode))
        package = make_zip(self.path("p.zip"), good_entries())
        env = dict(os.environ, HOLLOWSTAVE_KEY_PASSPHRASE="a long passphrase")
        r = self.sign(package, key, "--comment", "line 3 rollout", env=env)
        self.assertNotIn("a long passphrase", r.stdout + r.stderr)
        self.assertIn("; line 3 rollout\n", r.stdout)
        r = minisign("-Vm", MANIFEST, "-p", key + ".pub", cwd=self.unpack(package))
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)


class RefusalTest(SigningTest):
    def test_refused_packages_leave_the_slot_as_it_was(self):
        signed = self.signed_zip()
        revoked = key_id(self.publisher + ".pub")
        trusted_only = (("publisher", public_line(self.publisher + ".pub")),)

        def tamper_manifest(name, data):
            if name != MANIFEST:
                return data
            return data.replace(hashlib.sha256(b"B" * 3000).hexdigest().encode(),
                                hashlib.sha256(b"C" * 3000).hexdigest().encode())

        def tampered_signature(name, data):
            return data[:len(data) // 2] if name == SIGNATURE else data

        cases = [
            ("tampered image", rezip(signed, self.path("t1.zip"), change=lambda n, d:
                                     b"C" * 3000 if n == "boot.img" else d), "",
             "entry 'boot.img': its SHA-256 is not the one the signed manifest lists"),
            ("image of another size", rezip(signed, self.path("t2.zip"), change=lambda n, d:
                                            b"B" * 2999 if n == "boot.img" else d), "",
             "entry 'boot.img' holds 2999 bytes; the signed manifest lists 3000"),
            ("tampered manifest", rezip(signed, self.path("t3.zip"), change=tamper_manifest), "",
             "does not verify: the signature does not match the signed file"),
            ("unlisted extra entry", rezip(signed, self.path("t4.zip"),
                                           add=[("extra.bin", b"x")]), "",
             "entry 'extra.bin' is not in the signed manifest"),
            ("missing entry", rezip(signed, self.path("t5.zip"), drop=("img/system.img",)), "",
             "the signed manifest lists 'img/system.img', which the package does not hold"),
            ("wrong key", self.signed_zip("other.zip", self.other), "",
             "signed by key %s, which is not one of the station's trusted keys"
             % key_id(self.other + ".pub")),
            ("revoked key", signed, "revoked_keys=0123456789ABCDEF, %s\r\n" % revoked,
             "signed by key %s, which the station revokes" % revoked),
            ("truncated signature", rezip(signed, self.path("t6.zip"),
                                          change=tampered_signature), "",
             SIGNATURE + ": not a minisign signature"),
            ("manifest without signature", rezip(signed, self.path("t7.zip"),
                                                 drop=(SIGNATURE,)), "",
             "the package holds %s without %s" % (MANIFEST, SIGNATURE)),
            ("unsigned when required", make_zip(self.path("plain.zip"), good_entries()),
             "require_signed=1\r\n", "the package is not signed"),
            ("a setting that is no switch", signed, "require_signed=yes\r\n",
             "require_signed=yes: require_signed takes 0 or 1"),
        ]
        self.assertEqual(0, self.add(signed).returncode)
        before = tree(self.slot(1))
        for name, path, settings, want in cases:
            self.trust(*trusted_only, extra=settings)
            for extra in ([], ["--slot", "1"]):
                with self.subTest(case=name, extra=extra):
                    r = self.add(path, *extra)
                    self.assertEqual(1, r.returncode, r.stdout)
                    self.assertIn(want, r.stderr)
                    self.assertEqual(["1"], self.unzip_entries())
                    self.assertEqual(before, tree(self.slot(1)))

    def test_signing_again_replaces_the_signature(self):
        package = self.signed_zip("p.zip", self.other)
        first = dict(zip_entries(package))
        self.sign(package, self.publisher)
        entries = zip_entries(package)
        self.assertEqual(["newconfig.ini", "boot.img", "img/system.img", MANIFEST, SIGNATURE],
                         [name for name, _ in entries])
        for name, data in entries[:3]:
            self.assertEqual(first[name], data)
        self.assertEqual(0, self.add(package).returncode)
        self.trust(("other", public_line(self.other + ".pub")))
        r = self.add(package)
        self.assertEqual(1, r.returncode)
        self.assertIn("signed by key %s" % key_id(self.publisher + ".pub"), r.stderr)

    def test_sign_refuses_what_is_no_package_and_leaves_it(self):
        cases = [
            ("no description", make_zip(self.path("n.zip"), list(GOOD_IMAGES.items())),
             "no newconfig.ini at the top of the zip"),
            ("a name that leaves", make_zip(self.path("l.zip"), good_entries() +
                                            [("../x", b"x")]), "'../x' leaves the package folder"),
            ("two names for one file", make_zip(self.path("d.zip"), good_entries() +
                                                [("img\\system.img", b"x")]),
             "'img/system.img' appears twice"),
        ]
        not_a_zip = self.path("not.zip")
        write(not_a_zip, b"PK\x03\x04 not really")
        cases.append(("not a zip", not_a_zip, "cannot open"))
        for name, path, want in cases:
            with self.subTest(case=name):
                before = read(path)
                r = run("package", "sign", path, "--key", self.publisher + ".key")
                self.assertEqual(1, r.returncode, r.stdout)
                self.assertIn(want, r.stderr)
                self.assertEqual(before, read(path))
                self.assertEqual([], [n for n in os.listdir(self.root) if ".zip." in n])


class UnsignedTest(SigningTest):
    def test_unsigned_packages_work_with_a_note_unless_required(self):
        plain = make_zip(self.path("plain.zip"), good_entries())
        r = self.add(plain)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("note: the package is not signed", r.stderr)
        self.assertEqual(0, self.add(self.signed_zip()).returncode)
        listing = run("package", "list", self.dir)
        self.assertIn("note: package 1 is not signed", listing.stderr)
        self.assertIn("package 2: signed by key", listing.stdout)
        doctor = run("doctor", self.dir)
        self.assertIn("note: package in slot 1 is not signed; the station takes unsigned "
                      "packages (require_signed=0)", doctor.stdout)
        self.assertIn("ok: package in slot 2 is signed by key", doctor.stdout)

        # Settings change after the packages came: doctor says what no longer holds.
        self.trust(("publisher", public_line(self.publisher + ".pub")),
                   extra="require_signed=1\r\nrevoked_keys=%s\r\n" % key_id(self.publisher
                                                                             + ".pub"))
        doctor = run("doctor", self.dir)
        self.assertIn("problem: package in slot 1 is not signed, and station.ini requires "
                      "signed packages", doctor.stdout)
        self.assertIn("problem: package in slot 2: signature refused: signed by key", doctor.stdout)
        listing = run("package", "list", self.dir)
        self.assertIn("package 2: signature refused: signed by key %s, which the station revokes"
                      % key_id(self.publisher + ".pub"), listing.stdout)


class KeyTest(SigningTest):
    def test_key_new_never_replaces_and_never_takes_a_passphrase_argument(self):
        before = read(self.publisher + ".key")
        r = run("key", "new", self.publisher, "--no-passphrase")
        self.assertEqual(1, r.returncode)
        self.assertIn("exists already; a key is never replaced", r.stderr)
        self.assertEqual(before, read(self.publisher + ".key"))
        for args in (["key", "new", self.path("k"), "--passphrase", "visible-in-ps"],
                     ["key", "new"], ["key", "old", self.path("k")],
                     ["package", "sign", self.path("p.zip")],
                     ["package", "sign", "--key", self.publisher + ".key"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(2, r.returncode, r.stderr)
                self.assertFalse(os.path.exists(self.path("k.key")))

    def test_no_passphrase_anywhere_is_refused(self):
        env = {k: v for k, v in os.environ.items() if k != "HOLLOWSTAVE_KEY_PASSPHRASE"}
        # setsid: no controlling terminal to ask on, as in a CI job.
        r = subprocess.run(["setsid", HOLLOWSTAVE, "key", "new",
                            self.path("k")], capture_output=True, text=True, timeout=TIMEOUT,
                           env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(1, r.returncode)
        self.assertIn("no passphrase: no terminal to ask on", r.stderr)
        self.assertFalse(os.path.exists(self.path("k.key")))


if __name__ == "__main__":
    unittest.main()
