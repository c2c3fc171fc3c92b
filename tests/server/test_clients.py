"""curl and lftp against the server. A client that is not installed is skipped;
the README's test command installs both."""
import os
import shutil
import subprocess
import tempfile
import unittest

from server_harness import CLIENT_TIMEOUT, PASSWORD, USER, ServerTestCase, md5_of, md5_of_file, pattern

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")


class ClientTestCase(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.local = tempfile.mkdtemp(prefix="tarvex-client-")
        self.addCleanup(shutil.rmtree, self.local, True)

    def url(self, path=""):
        return "ftp://127.0.0.1:%d%s/%s" % (self.server.port, self.base, path)

    def run_client(self, *command):
        done = subprocess.run(command, capture_output=True, text=True, timeout=CLIENT_TIMEOUT, cwd=self.local)
        self.assertEqual(done.returncode, 0, "%s failed:\n%s%s" % (command[0], done.stdout, done.stderr))
        return done.stdout

    def write_local(self, relative, data):
        path = os.path.join(self.local, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
        return path


@unittest.skipUnless(CURL, "curl is not installed")
class CurlTest(ClientTestCase):
    def curl(self, *args):
        return self.run_client(CURL, "--silent", "--show-error", "--fail", "--user", USER + ":" + PASSWORD, *args)

    def test_upload_download_and_listing(self):
        # curl announces no size: these uploads go through the spool.
        sizes = {"empty": 0, "small": 1000, "large": 2 * 1024 * 1024 + 3}
        for name, size in sizes.items():
            source = self.write_local("up/" + name, pattern(size, seed=size))
            self.curl("--upload-file", source, self.url(name))
        for name in sizes:
            target = os.path.join(self.local, "down-" + name)
            self.curl("--output", target, self.url(name))
            self.assertEqual(md5_of_file(target), md5_of_file(os.path.join(self.local, "up", name)), name)
        self.assertEqual(sorted(self.curl("--list-only", self.url()).split()), sorted(sizes))
        listing = self.curl(self.url()).splitlines()
        self.assertEqual(len(listing), 3)
        self.assertIn(str(sizes["large"]), next(line for line in listing if line.endswith(" large")))

    def test_active_mode_upload(self):
        source = self.write_local("active", pattern(70000, seed=1))
        self.curl("--ftp-port", "127.0.0.1", "--upload-file", source, self.url("active"))
        self.assertEqual(md5_of(self.download("active")), md5_of_file(source))

    def test_missing_file_fails(self):
        done = subprocess.run([CURL, "--silent", "--user", USER + ":" + PASSWORD, "--output", os.devnull,
                               self.url("absent")], timeout=CLIENT_TIMEOUT)
        self.assertEqual(done.returncode, 78)  # curl: the remote file was not found


@unittest.skipUnless(LFTP, "lftp is not installed")
class LftpTest(ClientTestCase):
    TREE = {"top.bin": 12345, "empty": 0, "sub/one": 65536 * 3 + 5, "sub/deeper/two": 700, "other/three": 1}

    def lftp(self, script):
        settings = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 60; "
                    "set cmd:fail-exit yes; set xfer:clobber yes; ")
        return self.run_client(LFTP, "-u", USER + "," + PASSWORD, "-p", str(self.server.port),
                               "-e", settings + script + "; quit", "127.0.0.1")

    def test_mirror_a_tree_up_and_down(self):
        sums = {}
        for relative, size in self.TREE.items():
            sums[relative] = md5_of_file(self.write_local("up/" + relative, pattern(size, seed=len(relative))))
        self.lftp("mirror --reverse up %s/tree" % self.base)
        self.lftp("mirror %s/tree down" % self.base)
        found = {}
        for folder, _, files in os.walk(os.path.join(self.local, "down")):
            for name in files:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, os.path.join(self.local, "down"))] = md5_of_file(path)
        self.assertEqual(found, sums)


if __name__ == "__main__":
    unittest.main()
