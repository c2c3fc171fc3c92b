"""tarvex-gridftp-copy with --tls through tarvex-gridftp-server, the granary
plug-in and granary-appliance: AUTH TLS, PBSZ 0 and PROT P, every data
connection TLS and resuming the control connection's session, in stream mode
and over several streams of extended block mode."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

from server_harness import USER, GranaryStorage, ServerTestCase, md5_of_file, pattern  # noqa: E402
from test_copy import LOGIN, USAGE, LocalFolder, run_copy  # noqa: E402
from test_tls import Pki  # noqa: E402

CLIENT_SUBJECT = "/C=DE/O=Grid, Inc./CN=Copy Client"
PKI = None


def setUpModule():
    global PKI
    if not shutil.which("openssl"):
        raise unittest.SkipTest("the openssl command is not installed")
    PKI = Pki()
    PKI._issue("copy-client", CLIENT_SUBJECT, "ca")
    with open(PKI.path("subject-map"), "w") as handle:
        handle.write('"%s" %s\n' % (CLIENT_SUBJECT, USER))


def tearDownModule():
    if PKI:
        PKI.remove()


class ProtectedCopies(LocalFolder, ServerTestCase):
    storage_class = GranaryStorage

    @classmethod
    def setUpClass(cls):
        cls.server_args = ("--tls", "allowed", "--tls-cert", PKI.path("server.pem"), "--tls-key",
                           PKI.path("server.key"), "--tls-ca", PKI.path("ca.pem"), "--subject-map",
                           PKI.path("subject-map"))
        super().setUpClass()

    def url(self, path="", user=USER):
        return "gsiftp://%s@127.0.0.1:%d%s/%s" % (user, self.server.port, self.base, path)

    def copy(self, *args, **options):
        return run_copy("--tls", "--ca-file", PKI.path("ca.pem"), *args, **options)

    def test_files_go_up_and_come_back_whole(self):
        folder = self.make_folder()
        # Several of the server's 64 KiB blocks per stream, and an empty file.
        for size, mode in ((5 * 1024 * 1024 + 7, ["-p", "4"]), (5 * 1024 * 1024 + 7, ["--mode", "S"]),
                           (0, ["-p", "4"])):
            with self.subTest(size=size, mode=mode):
                name = "%d%s" % (size, mode[-1])
                source = self.write(os.path.join(folder, "up-" + name), pattern(size, seed=size))
                self.assertCopied(self.copy("--verify", *mode, source, self.url(name)))
                back = os.path.join(folder, "down-" + name)
                self.assertCopied(self.copy("--verify", *mode, self.url(name), back))
                self.assertEqual(md5_of_file(back), md5_of_file(source))
        log = self.server.read("server.log")
        for line in ('"AUTH TLS" 234', '"PBSZ 0" 200', '"PROT P" 200', '"MODE E" 200'):
            self.assertIn(line, log)
        self.assertNotIn("data connection refused", log)

    def test_a_folder_reuses_its_protected_streams(self):
        # Block connections stay open from one file to the next, with their TLS sessions.
        folder = self.make_folder()
        tree = {"a": pattern(300000, seed=1), "b": b"", "sub/c": pattern(70000, seed=2)}
        for name, data in tree.items():
            self.write(os.path.join(folder, "tree", name), data)
        self.assertCopied(self.copy("-r", "-p", "4", os.path.join(folder, "tree"), self.url("tree")))
        self.assertCopied(self.copy("-r", "-p", "4", "--verify", self.url("tree"), os.path.join(folder, "back")))
        for name, data in tree.items():
            with open(os.path.join(folder, "back", name), "rb") as handle:
                self.assertEqual(handle.read(), data, name)

    def test_certificate_login(self):
        folder = self.make_folder()
        source = self.write(os.path.join(folder, "signed"), b"by certificate")
        result = self.copy("--cert", PKI.path("copy-client.pem"), "--key", PKI.path("copy-client.key"), "-p", "2",
                           source, self.url("signed"), password=None)
        self.assertCopied(result)  # no password anywhere, and none asked for
        self.assertIn("client certificate %s trusted" % CLIENT_SUBJECT, self.server.read("server.log"))

    def test_refusals(self):
        folder = self.make_folder()
        source = self.write(os.path.join(folder, "f"), b"data")
        cases = [
            # The server's certificate does not chain to this CA: nothing is sent, not even the user.
            ("another CA", ("--tls", "--ca-file", PKI.path("other-ca.pem"), source, self.url("f")), LOGIN,
             b"not trusted"),
            ("TLS files without --tls", ("--ca-file", PKI.path("ca.pem"), source, self.url("f")), USAGE, b"--tls"),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                result = run_copy(*args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr)


class WithoutTls(LocalFolder, ServerTestCase):
    def test_a_server_without_tls_ends_the_run(self):
        folder = self.make_folder()
        source = self.write(os.path.join(folder, "f"), b"data")
        result = run_copy("--tls", source, "gsiftp://%s@127.0.0.1:%d/f" % (USER, self.server.port))
        self.assertEqual(result.returncode, LOGIN, result.stderr)
        self.assertIn(b"AUTH TLS refused", result.stderr)


if __name__ == "__main__":
    unittest.main()
