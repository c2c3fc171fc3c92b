"""Third-party copies: tarvex-gridftp-copy drives a copy from one
tarvex-gridftp-server to another, each with the granary plug-in and a
granary-appliance of its own; the file's bytes go from server to server.

The servers listen on 127.0.0.2 (the sender) and 127.0.0.3 (the receiver) and
the client is on 127.0.0.1, when the server allows data connections to and
from another server (--allow-data-peers). A server without it accepts PORT
only to its client's own address: then both servers listen on 127.0.0.1, which
covers the clear copies, and the cases that need the policy are skipped."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

from server_harness import PASSWORD, SERVER_BIN, GranaryStorage, ServerProcess, md5_of, pattern  # noqa: E402
from test_copy import COPY_BIN, FAILED, OK, LocalFolder, client_environment, run_copy  # noqa: E402


def server_offers(option):
    if not SERVER_BIN:
        return False
    return option in subprocess.run([SERVER_BIN, "--help"], capture_output=True, text=True).stdout


PEERS = server_offers("--allow-data-peers")
SENDER_HOST, RECEIVER_HOST = ("127.0.0.2", "127.0.0.3") if PEERS else ("127.0.0.1", "127.0.0.1")
NEEDS_PEERS = "the server has no --allow-data-peers yet: both servers share one address"


def peer_policy(other_host):
    return ("--allow-data-peers", other_host + "/32") if PEERS else ()


class BetweenTwoServers(LocalFolder, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sender = ServerProcess(GranaryStorage, host=SENDER_HOST, args=peer_policy(RECEIVER_HOST))
        try:
            cls.receiver = ServerProcess(GranaryStorage, host=RECEIVER_HOST, args=peer_policy(SENDER_HOST))
        except BaseException:
            cls.sender.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()
        cls.sender.stop()

    def setUp(self):
        self.base = "/" + self.id().split(".")[-1].replace("_", "-")
        for server in (self.sender, self.receiver):
            with server.ftp() as ftp:
                ftp.mkd(self.base)

    def url(self, server, path):
        return "gsiftp://alice@%s:%d%s/%s" % (server.host, server.port, self.base, path)

    def put(self, name, data):
        self.assertCopied(run_copy("-", self.url(self.sender, name), data=data))

    def stored(self, server, name):
        """The object's bytes, or None when there is none."""
        result = run_copy(self.url(server, name), "-")
        return result.stdout if result.returncode == OK else None

    def test_files_of_every_size_in_both_modes(self):
        # Around the server's 64 KiB block and the appliance's 1 MiB blobs and 2 MiB chunks.
        for size in (0, 65536, 5 * 1024 * 1024 + 7):
            data = pattern(size, seed=size)
            self.put("f%d" % size, data)
            for mode in (["--mode", "S"], ["-p", "1"], ["-p", "4"]):
                with self.subTest(size=size, mode=mode):
                    name = "f%d%s" % (size, mode[-1])
                    result = run_copy("--verify", "-v", *mode, self.url(self.sender, "f%d" % size),
                                      self.url(self.receiver, name))
                    self.assertCopied(result)
                    self.assertIn(b"verified on both servers", result.stderr)
                    self.assertEqual(md5_of(self.stored(self.receiver, name)), md5_of(data))
                    # The sender was sent to the receiver's address, not to the client's.
                    self.assertIn(b"> PORT " + RECEIVER_HOST.replace(".", ",").encode(), result.stderr)

    def test_a_tree_of_small_files_over_one_login_each(self):
        folder = self.make_folder()
        tree = {"f%03d" % i: pattern(100 + i, seed=i) for i in range(200)}
        tree.update({"sub/a": b"alpha", "sub/deeper/b": b""})
        for name, data in tree.items():
            self.write(os.path.join(folder, "tree", name), data)
        self.assertCopied(run_copy("-r", "-p", "2", os.path.join(folder, "tree"), self.url(self.sender, "tree")))
        result = run_copy("-v", "-r", "-p", "2", self.url(self.sender, "tree"), self.url(self.receiver, "copy"))
        self.assertCopied(result)
        self.assertEqual(result.stderr.count(b"> USER"), 2)  # one login on each server for the whole tree
        self.assertCopied(run_copy("-r", self.url(self.receiver, "copy"), os.path.join(folder, "back")))
        for name, data in tree.items():
            with open(os.path.join(folder, "back", name), "rb") as handle:
                self.assertEqual(handle.read(), data, name)

    def test_a_side_that_fails_is_named_and_the_other_aborted(self):
        # A missing source is found before the receiver is asked to store anything.
        result = run_copy(self.url(self.sender, "missing"), self.url(self.receiver, "never"))
        self.assertCopied(result, FAILED)
        self.assertIn(b"sender %s:%d: " % (SENDER_HOST.encode(), self.sender.port), result.stderr)
        self.assertIn(b"no such file", result.stderr.lower())
        self.assertNotIn(b"Response->", result.stderr)
        # The sender's storage refuses once the receiver waits: ABOR to the receiver.
        self.put("refused", b"refused by the storage")
        self.sender.storage.admin("fail", kind="StartBulkGet", count=1, status=403, code="AccessDenied")
        self.addCleanup(self.sender.storage.admin, "clear_faults")
        result = run_copy("-v", self.url(self.sender, "refused"), self.url(self.receiver, "never"))
        self.assertCopied(result, FAILED)
        message = result.stderr.splitlines()[-1]
        self.assertIn(b"sender %s:%d said: access denied" % (SENDER_HOST.encode(), self.sender.port), message)
        # The receiver is aborted, unless its own failure (the data connection
        # closed) came with the sender's.
        receiver = b"receiver %s:%d" % (RECEIVER_HOST.encode(), self.receiver.port)
        self.assertRegex(message, re.escape(receiver) + rb"(: aborted| said: 4)")
        self.assertEqual(b"> ABOR" in result.stderr, receiver + b": aborted" in message)
        self.assertIsNone(self.stored(self.receiver, "never"))

    @unittest.skipUnless(PEERS, NEEDS_PEERS)
    def test_refused_without_a_policy(self):
        # A receiver the sender's policy does not name: 504 at PORT, before any
        # connection, and nothing stored.
        sender = ServerProcess(GranaryStorage, host=SENDER_HOST)
        self.addCleanup(sender.stop)
        with sender.ftp() as ftp:
            ftp.mkd(self.base)
        self.assertCopied(run_copy("-", self.url(sender, "f"), data=b"policy"))
        for mode in (["--mode", "S"], ["-p", "4"]):
            with self.subTest(mode=mode):
                result = run_copy(*mode, self.url(sender, "f"), self.url(self.receiver, "refused"))
                self.assertCopied(result, FAILED)
                self.assertIn(b"sender %s:%d: PORT refused: 504" % (SENDER_HOST.encode(), sender.port),
                              result.stderr)
                self.assertNotIn(b"STOR", result.stderr)
                self.assertIsNone(self.stored(self.receiver, "refused"))

    def test_the_sender_killed_mid_transfer(self):
        # A sender of its own, killed (session and all) once the transfer runs:
        # the receiver keeps nothing, and the message says who failed.
        sender = ServerProcess(GranaryStorage, host=SENDER_HOST, args=peer_policy(RECEIVER_HOST))
        self.addCleanup(sender.stop, False)
        with sender.ftp() as ftp:
            ftp.mkd(self.base)
        data = pattern(64 * 1024 * 1024, seed=3)
        self.assertCopied(run_copy("-", self.url(sender, "big"), data=data))
        environment = dict(client_environment(), TARVEX_GRIDFTP_PASSWORD=PASSWORD)
        process = subprocess.Popen([COPY_BIN, "-v", "--mode", "S", "--tcp-buffer", "16384", self.url(sender, "big"),
                                    self.url(self.receiver, "big")], env=environment, stderr=subprocess.PIPE,
                                   start_new_session=True)
        stderr = b""
        while b"> RETR" not in stderr and process.poll() is None:
            stderr += process.stderr.read1(65536)
        time.sleep(0.1)
        for pid in subprocess.run(["pgrep", "-P", str(sender.process.pid)], capture_output=True,
                                  text=True).stdout.split():
            os.kill(int(pid), signal.SIGKILL)
        sender.process.kill()
        stderr += process.communicate(timeout=300)[1]
        self.assertEqual(process.returncode, FAILED, stderr)
        self.assertIn(b"sender %s:%d" % (SENDER_HOST.encode(), sender.port), stderr)
        self.assertIsNone(self.stored(self.receiver, "big"))


TLS_PEERS = PEERS and server_offers("SSCN") and server_offers("DCAU")
NEEDS_TLS_PEERS = "the server has no SSCN and DCAU yet: it cannot be the TLS client of a data connection"
CLIENT_SUBJECT = "/C=DE/O=Grid, Inc./CN=Copy Client"


@unittest.skipUnless(TLS_PEERS and shutil.which("openssl"), NEEDS_TLS_PEERS + " (or no openssl command)")
class ProtectedBetweenTwoServers(LocalFolder, unittest.TestCase):
    """PROT P on both servers, the sender the TLS client (SSCN ON), each
    checking the other's certificate (DCAU)."""

    @classmethod
    def setUpClass(cls):
        from test_tls import Pki
        cls.pki = Pki()
        for name, host in (("sender", SENDER_HOST), ("receiver", RECEIVER_HOST)):
            cls.pki._issue(name, "/O=Grid, Inc./CN=%s" % name, "ca", "subjectAltName=IP:%s" % host)
        cls.pki._issue("copy-client", CLIENT_SUBJECT, "ca")
        with open(cls.pki.path("subject-map"), "w") as handle:
            handle.write('"%s" alice\n' % CLIENT_SUBJECT)
        cls.servers = []
        try:
            for name, host, other in (("sender", SENDER_HOST, RECEIVER_HOST), ("receiver", RECEIVER_HOST, SENDER_HOST)):
                args = ("--tls", "allowed", "--tls-cert", cls.pki.path(name + ".pem"), "--tls-key",
                        cls.pki.path(name + ".key"), "--tls-ca", cls.pki.path("ca.pem"), "--subject-map",
                        cls.pki.path("subject-map")) + peer_policy(other)
                cls.servers.append(ServerProcess(GranaryStorage, host=host, args=args))
        except BaseException:
            cls.tearDownClass()
            raise
        cls.sender, cls.receiver = cls.servers

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()
        cls.pki.remove()

    def url(self, server, path):
        return "gsiftp://alice@%s:%d/tls/%s" % (server.host, server.port, path)

    def copy(self, *args, **options):
        return run_copy("--tls", "--ca-file", self.pki.path("ca.pem"), *args, **options)

    def test_protected_copies(self):
        for server in (self.sender, self.receiver):
            with server.ftp() as ftp:
                ftp.mkd("/tls")
        data = pattern(5 * 1024 * 1024 + 7, seed=5)
        self.assertCopied(self.copy("-", self.url(self.sender, "f"), data=data))
        certificate = ("--cert", self.pki.path("copy-client.pem"), "--key", self.pki.path("copy-client.key"))
        for name, args, options in (("DCAU S, stream", ("--mode", "S"), {}),
                                    ("DCAU S, 4 streams", ("-p", "4"), {}),
                                    ("DCAU A, certificate login", ("--dcau", "A", "-p", "2") + certificate,
                                     {"password": None})):
            with self.subTest(name):
                target = name.replace(" ", "").replace(",", "-")
                result = self.copy("-v", "--verify", *args, self.url(self.sender, "f"),
                                   self.url(self.receiver, target), **options)
                self.assertCopied(result)
                self.assertIn(b"> SSCN ON", result.stderr)
                self.assertIn(b"> PROT P", result.stderr)
                back = self.copy(self.url(self.receiver, target), "-", **options)
                self.assertEqual(md5_of(back.stdout), md5_of(data))


if __name__ == "__main__":
    unittest.main()
