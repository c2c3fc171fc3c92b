"""--check-config of both programs: each broken file is named, nothing is
served, and a usable configuration passes."""
import os
import subprocess
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_harness  # noqa: E402


def write(folder, name, text, mode=0o600):
    path = os.path.join(folder, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as handle:
        handle.write(text)
    return path


class CheckConfig(unittest.TestCase):
    def setUp(self):
        if not server_harness.SERVER_BIN or not server_harness.APPLIANCE_BIN:
            self.skipTest("run through CTest")
        self.folder = tempfile.mkdtemp(prefix="granary-check-config-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.ids = write(self.folder, "ids", "alice AKID secret\n")
        self.passwd = write(self.folder, "passwd", "alice:$y$j9T$abc$def\n")
        self.granary = write(self.folder, "GridFTPConfig", "EndPoint http://127.0.0.1:1\nAccessIDFile %s\n" % self.ids)
        os.mkdir(os.path.join(self.folder, "spool"))

    def server(self, *args, granary=None):
        env = dict(os.environ, GRANARY_DSI_CONFIG_FILE=granary or self.granary)
        return subprocess.run([server_harness.SERVER_BIN, "--check-config", "--password-file", self.passwd,
                               "--spool-dir", os.path.join(self.folder, "spool"), "--plugin-dir",
                               server_harness.GRANARY_PLUGIN_DIR, "--port", "1"] + list(args),
                              env=env, capture_output=True, text=True, timeout=60)

    def test_server(self):
        passed = self.server()
        self.assertEqual(passed.returncode, 0, passed.stderr)
        cases = [
            (["--password-file", write(self.folder, "bad-passwd", "alice\n")], "bad-passwd:1"),
            (["--spool-dir", "/nonexistent"], "/nonexistent"),
            (["--tls", "required", "--tls-cert", "/nonexistent.pem", "--tls-key", self.ids], "/nonexistent.pem"),
            (["--metrics-listen", "here:there"], "here:there"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                failed = self.server(*args)
                self.assertEqual(failed.returncode, 1)
                self.assertIn(named, failed.stderr)
        broken = write(self.folder, "broken", "EndPoint ftp://x\nAccessIDFile %s/none\n" % self.folder)
        failed = self.server(granary=broken)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("no EndPoint", failed.stderr)
        self.assertIn("%s/none" % self.folder, failed.stderr)

    def appliance(self, *args):
        return subprocess.run([server_harness.APPLIANCE_BIN, "--check-config"] + list(args), capture_output=True,
                              text=True, timeout=60)

    def test_appliance(self):
        keys = write(self.folder, "keys", "alice AKID secret\n")
        data = os.path.join(self.folder, "data")
        passed = self.appliance("--keys", keys, "--data", data)
        self.assertEqual(passed.returncode, 0, passed.stderr)
        self.assertFalse(os.path.exists(data), "the check made the data folder")
        open_keys = write(self.folder, "open-keys", "alice AKID secret\n", 0o644)
        os.chmod(open_keys, 0o644)
        cases = [
            (["--keys", open_keys, "--data", data], "chmod 600"),
            (["--keys", keys, "--data", "/nonexistent/data"], "/nonexistent/data"),
            (["--keys", keys, "--data", data, "--tls-cert", "/nonexistent.pem", "--tls-key", keys], "/nonexistent.pem"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                failed = self.appliance(*args)
                self.assertEqual(failed.returncode, 1)
                self.assertIn(named, failed.stderr)


if __name__ == "__main__":
    unittest.main()
