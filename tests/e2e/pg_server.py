"""A throw-away PostgreSQL server for the tests: initdb and pg_ctl from
Debian's postgresql package in a temporary folder, listening only on a Unix
socket in that folder, trust authentication but for role hs_password,
whose password is checked (the tests that give a wrong one create the role).
PostgreSQL refuses to run as root, so as root the server runs as an
unprivileged system user.

Run as a script, it starts a server, runs the given command with the
server's URI in HS_TEST_PG_URI and stops it: `pg_server.py PROGRAM ARGS`."""
import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

SERVER_USER = "nobody"
PASSWORD_ROLE = "hs_password"
TIMEOUT = 60


def bin_dir():
    """The folder of initdb, pg_ctl and psql, or None."""
    for d in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if all(os.path.exists(os.path.join(d, b)) for b in ("initdb", "pg_ctl", "postgres", "psql")):
            return d
    return None


class PostgresServer:
    def __init__(self):
        self.bin = bin_dir()
        if self.bin is None:
            raise RuntimeError("the postgresql binaries are not installed")
        self.base = tempfile.mkdtemp(prefix="hs_pg_")
        os.chmod(self.base, 0o755)
        self.data = os.path.join(self.base, "data")
        self.socket_dir = os.path.join(self.base, "sock")
        os.mkdir(self.socket_dir)
        self.prefix = []
        if os.geteuid() == 0:
            if not self._user_exists(SERVER_USER):
                subprocess.run(["useradd", "--system", "--no-create-home", SERVER_USER], check=True)
            user = pwd.getpwnam(SERVER_USER)
            os.chown(self.socket_dir, user.pw_uid, user.pw_gid)
            os.chown(self.base, user.pw_uid, user.pw_gid)
            self.prefix = ["runuser", "-u", SERVER_USER, "--"]
        self.running = False
        self._run("initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                  "--locale=C", "-N")
        # The first line that matches decides.
        hba = os.path.join(self.data, "pg_hba.conf")
        with open(hba) as f:
            rules = f.read()
        with open(hba, "w") as f:
            f.write("local all %s scram-sha-256\n%s" % (PASSWORD_ROLE, rules))
        self.start()

    @staticmethod
    def _user_exists(name):
        try:
            pwd.getpwnam(name)
            return True
        except KeyError:
            return False

    def _run(self, tool, *args):
        out = subprocess.run(self.prefix + [os.path.join(self.bin, tool)] + list(args),
                             capture_output=True, text=True, timeout=TIMEOUT, cwd=self.base)
        if out.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (tool, out.stdout, out.stderr))
        return out.stdout

    def start(self):
        # -w: pg_ctl returns once the server takes connections.
        # The tests need no durability; HS_PG_DURABLE=1 keeps the server's
        # defaults, for benchmarks that should count the flushes.
        options = "-k %s -c listen_addresses=" % self.socket_dir
        if os.environ.get("HS_PG_DURABLE") != "1":
            options += " -c fsync=off -c full_page_writes=off -c synchronous_commit=off"
        self._run("pg_ctl", "-D", self.data, "-w", "-t", str(TIMEOUT), "-l",
                  os.path.join(self.base, "server.log"), "-o", options, "start")
        self.running = True

    def stop(self):
        # Fast: open connections are ended at once, as when a server goes down.
        self._run("pg_ctl", "-D", self.data, "-w", "-t", str(TIMEOUT), "-m", "fast", "stop")
        self.running = False

    def uri(self, password=None):
        user = "postgres" + (":" + password if password else "")
        return "postgresql://%s@/postgres?host=%s" % (user, self.socket_dir)

    def query(self, sql):
        """Rows of `sql` as lists of text."""
        out = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-At", "-F", "\t", "-h",
                              self.socket_dir, "-U", "postgres", "-d", "postgres", "-v",
                              "ON_ERROR_STOP=1", "-c", sql],
                             capture_output=True, text=True, timeout=TIMEOUT)
        if out.returncode != 0:
            raise RuntimeError("psql: " + out.stderr)
        return [line.split("\t") for line in out.stdout.splitlines()]

    def close(self):
        try:
            if self.running:
                self.stop()
        finally:
            shutil.rmtree(self.base, ignore_errors=True)


def skip_or_fail_without_server():
    """Exit 77 (skipped) when postgresql is missing, unless CI is set."""
    if bin_dir() is not None:
        return
    if not os.environ.get("CI"):
        print("skipped: the postgresql binaries are not installed")
        sys.exit(77)
    print("CI is set and the postgresql binaries are missing: install postgresql")
    sys.exit(1)


if __name__ == "__main__":
    skip_or_fail_without_server()
    server = PostgresServer()
    try:
        env = dict(os.environ, HS_TEST_PG_URI=server.uri())
        code = subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        server.close()
    sys.exit(code)
