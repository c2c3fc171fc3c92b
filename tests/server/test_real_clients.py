"""What users run against the demo: rclone's FTP backend, lftp and wget,
end to end through the server, the granary plug-in and a granary-appliance.
Each client runs without retries, so a failure that a retry would hide shows.
A client that is not installed is skipped; packages.sh installs them."""
import os
import shutil
import subprocess
import time
import unittest

import test_clients
import test_tls
from server_harness import CLIENT_TIMEOUT, PASSWORD, USER, GranaryStorage, md5_of, md5_of_file, pattern

RCLONE = shutil.which("rclone")
LFTP = shutil.which("lftp")
WGET = shutil.which("wget")

TREE = {"top.bin": 70000, "empty": 0, "sub/one": 3 * 65536 + 5, "sub/deeper/two": 700, "other/three": 1}


class RealClientTestCase(test_clients.ClientTestCase):
    storage_class = GranaryStorage

    def make_tree(self, folder):
        sums = {}
        for relative, size in TREE.items():
            sums[relative] = md5_of_file(self.write_local(folder + "/" + relative, pattern(size, seed=size)))
        return sums

    def local_sums(self, folder):
        root = os.path.join(self.local, folder)
        found = {}
        for directory, _, files in os.walk(root):
            for name in files:
                path = os.path.join(directory, name)
                found[os.path.relpath(path, root)] = md5_of_file(path)
        return found


@unittest.skipUnless(RCLONE, "rclone is not installed")
class RcloneTest(RealClientTestCase):
    def setUp(self):
        super().setUp()
        obscured = subprocess.run([RCLONE, "obscure", PASSWORD], capture_output=True, text=True, check=True,
                                  timeout=CLIENT_TIMEOUT).stdout.strip()
        config = os.path.join(self.local, "rclone.conf")
        with open(config, "w") as handle:
            handle.write("[demo]\ntype = ftp\nhost = 127.0.0.1\nport = %d\nuser = %s\npass = %s\n"
                         % (self.server.port, USER, obscured))
        self.config = config

    def rclone(self, *args):
        return self.run_client(RCLONE, "--config", self.config, "--retries", "1", "--low-level-retries", "1",
                               "--cache-dir", os.path.join(self.local, "cache"), *args)

    def test_copy_into_a_missing_folder_and_check(self):
        sums = self.make_tree("up")
        self.rclone("copy", "up", "demo:%s/new/nested" % self.base)
        self.rclone("check", "--download", "up", "demo:%s/new/nested" % self.base)
        self.rclone("copy", "demo:%s/new/nested" % self.base, "down")
        self.assertEqual(self.local_sums("down"), sums)

    def test_mkdir_of_a_nested_path(self):
        self.rclone("mkdir", "demo:%s/a/b/c" % self.base)
        self.assertEqual(self.ftp.nlst("a/b"), ["c"])
        self.assertEqual(self.rclone("lsf", "demo:%s/a" % self.base).split(), ["b/"])


@unittest.skipUnless(RCLONE and test_tls.OPENSSL, "rclone or openssl is not installed")
class RcloneTlsTest(RcloneTest):
    """rclone over explicit TLS with its defaults: several control connections
    (4 transfers, 8 checkers), and a data connection resumes the TLS session
    that any of them was given last."""

    @classmethod
    def setUpClass(cls):
        cls.pki = test_tls.Pki()
        cls.server_args = ("--tls", "allowed", "--tls-cert", cls.pki.path("server.pem"),
                           "--tls-key", cls.pki.path("server.key"))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.pki.remove()

    def setUp(self):
        super().setUp()
        with open(self.config, "a") as handle:
            # The test CA is not the system's; what is tested is the resumption.
            handle.write("explicit_tls = true\nno_check_certificate = true\n")

    def test_copy_sync_check_and_purge_of_a_tree(self):
        self.make_tree("up")
        for i in range(20):  # more files than connections
            self.write_local("up/many/%02d" % i, pattern(1000 + i, seed=i))
        remote = "demo:%s/tree" % self.base
        self.rclone("copy", "up", remote)
        self.write_local("up/added", b"new")
        os.remove(os.path.join(self.local, "up", "top.bin"))
        self.rclone("sync", "up", remote)
        self.rclone("check", "--download", "up", remote)
        self.rclone("copy", remote, "down")
        self.assertEqual(self.local_sums("down"), self.local_sums("up"))
        self.rclone("purge", remote)
        self.assertNotIn("tree", self.ftp.nlst())
        self.assertIn('"PROT P" 200', self.server.read("server.log"))


@unittest.skipUnless(LFTP, "lftp is not installed")
class LftpTest(RealClientTestCase):
    def lftp(self, script):
        settings = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 60; "
                    "set cmd:fail-exit yes; set xfer:clobber yes; ")
        return self.run_client(LFTP, "-u", USER + "," + PASSWORD, "-p", str(self.server.port),
                               "-e", settings + script + "; quit", "127.0.0.1")

    def test_mirror_up_and_down_without_permissions(self):
        sums = self.make_tree("up")
        self.lftp("mirror --reverse --no-perms up %s/tree" % self.base)
        self.lftp("mirror --no-perms %s/tree down" % self.base)
        self.assertEqual(self.local_sums("down"), sums)

    def test_an_upload_to_the_root_is_refused_once_and_not_retried(self):
        # lftp retries what it is told is transient: a 451 made it send the
        # STOR a thousand times in two seconds. Its own retry settings here.
        self.write_local("up.bin", b"data")
        done = subprocess.run([LFTP, "-u", USER + "," + PASSWORD, "-p", str(self.server.port), "-e",
                               "set ftp:ssl-allow no; set cmd:fail-exit yes; put up.bin -o /x; quit", "127.0.0.1"],
                              capture_output=True, text=True, timeout=CLIENT_TIMEOUT, cwd=self.local)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Can not store objects outside of a bucket", done.stderr)
        stores = [line for line in self.server.read("server.log").splitlines() if '"STOR ' in line]
        self.assertEqual(len(stores), 1, stores)
        self.assertIn(" 550", stores[0])

    def test_pget_in_segments_falls_back_to_one_stream(self):
        data = pattern(300000, seed=4)
        self.upload("segmented", data)
        self.lftp("pget -n 4 %s/segmented -o got" % self.base)
        self.assertEqual(md5_of_file(os.path.join(self.local, "got")), md5_of(data))


@unittest.skipUnless(WGET, "wget is not installed")
class WgetTest(RealClientTestCase):
    def test_mirror_a_tree_with_honest_dates(self):
        sums = {}
        for folder in ("sub", "sub/deeper", "other"):
            self.ftp.mkd(folder)
        for relative, size in TREE.items():
            data = pattern(size, seed=size)
            self.upload(relative, data)
            sums[relative] = md5_of(data)
        started = time.time()
        self.run_client(WGET, "--mirror", "--no-host-directories", "--no-verbose", "--tries", "1",
                        "--user", USER, "--password", PASSWORD, "--directory-prefix", "down",
                        "ftp://127.0.0.1:%d%s/" % (self.server.port, self.base))
        folder = "down/" + self.base.lstrip("/")
        mirrored = {name: sum_ for name, sum_ in self.local_sums(folder).items()
                    if os.path.basename(name) != ".listing"}  # wget keeps the listings it read
        self.assertEqual(mirrored, sums)
        # The listing has no times to give; the copies must not claim 1970.
        for relative in TREE:
            stamp = os.path.getmtime(os.path.join(self.local, folder, relative))
            self.assertGreater(stamp, started - 24 * 3600, relative)


if __name__ == "__main__":
    unittest.main()
