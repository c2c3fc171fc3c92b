"""Third-party transfers: the test is a client on 127.0.0.1 with a control
connection to each of two servers, A on 127.0.0.2 (the sender) and B on
127.0.0.3 (the receiver). B listens (PASV, SPAS), A connects to B's address
(PORT, SPOR), B stores what A sends; the bytes never pass through the test."""
import contextlib
import os
import re
import signal
import subprocess
import time
import unittest

from server_harness import CLIENT_TIMEOUT, MemfsStorage, RawControl, ServerProcess, md5_of, pattern

CLIENT = ("127.0.0.1", 0)
SENDER_HOST = "127.0.0.2"
RECEIVER_HOST = "127.0.0.3"
PEERS = ("--allow-data-peers", "127.0.0.2/32,127.0.0.3")


def final_reply(control, markers):
    while True:
        code, lines = control.reply()
        if code not in (111, 112):
            return code, lines
        markers.append((code, lines))


def passive(control, striped):
    code, lines = control.command("SPAS" if striped else "PASV")
    assert code in (227, 229), lines
    text = lines[1].strip() if striped else re.search(r"\(([\d,]+)\)", lines[0]).group(1)
    return text


def session_pid(server):
    """The one session process of `server` (the test holds one control connection to it)."""
    children = subprocess.run(["pgrep", "-P", str(server.process.pid)], capture_output=True, text=True).stdout.split()
    assert len(children) == 1, children
    return int(children[0])


def wait_for_no_session(server):
    deadline = time.time() + CLIENT_TIMEOUT
    while time.time() < deadline and subprocess.run(["pgrep", "-P", str(server.process.pid)],
                                                    capture_output=True).returncode == 0:
        time.sleep(0.05)


def established(local_host, remote_host, remote_port):
    """The local ports of established TCP connections from local_host to remote_host:remote_port."""
    def hexed(host):
        return "".join("%02X" % int(part) for part in reversed(host.split(".")))
    ports = set()
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and local.startswith(hexed(local_host) + ":") and \
                    remote == "%s:%04X" % (hexed(remote_host), remote_port):
                ports.add(int(local.split(":")[1], 16))
    return ports


class ServerPair(unittest.TestCase):
    sender_args = PEERS
    receiver_args = PEERS
    common_args = ("--data-timeout", "5")
    storage_class = MemfsStorage

    @classmethod
    def setUpClass(cls):
        cls.a = ServerProcess(cls.storage_class, cls.common_args + cls.sender_args, host=SENDER_HOST)
        try:
            cls.b = ServerProcess(cls.storage_class, cls.common_args + cls.receiver_args, host=RECEIVER_HOST)
        except BaseException:
            cls.a.stop(check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.a.stop()

    def setUp(self):
        self.base = "/" + self.id().split(".")[-1].replace("_", "-")
        for server in (self.a, self.b):
            os.makedirs(server.storage.local(self.base))

    def control(self, server, mode_e=False):
        control = RawControl(server.host, server.port, source_address=CLIENT)
        self.addCleanup(control.close)
        self.assertEqual(control.login()[0], 230)
        for line in ("TYPE I", "CWD " + self.base) + (("MODE E",) if mode_e else ()):
            code, lines = control.command(line)
            self.assertLess(code, 300, lines)
        return control

    def put_on_sender(self, name, data):
        with open(self.a.storage.local(self.base + "/" + name), "wb") as handle:
            handle.write(data)

    def received(self, name):
        path = self.b.storage.local(self.base + "/" + name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as handle:
            return handle.read()

    def start(self, a, b, name, size, striped=False, allo=True):
        """Sets up and starts one copy of `name` from A to B: both 150s read."""
        address = passive(b, striped)
        code, lines = a.command(("SPOR " if striped else "PORT ") + address)
        self.assertEqual(code, 200, lines)
        if allo:
            self.assertEqual(b.command("ALLO %d" % size)[0], 200)
        code, lines = b.command("STOR " + name)
        self.assertEqual(code, 150, lines)
        code, lines = a.command("RETR " + name)
        self.assertEqual(code, 150, lines)

    def finish(self, a, b):
        """Both final replies: ((A's code, lines), (B's code, lines)), markers in self.markers."""
        self.markers = {"a": [], "b": []}
        return final_reply(a, self.markers["a"]), final_reply(b, self.markers["b"])


class ThirdPartyCopyTest(ServerPair):
    def copy(self, name, data, streams=None, striped=False, allo=True):
        mode_e = streams is not None
        a, b = self.control(self.a, mode_e), self.control(self.b, mode_e)
        if mode_e:
            self.assertEqual(a.command("OPTS RETR Parallelism=%d,%d,%d;" % (streams, streams, streams))[0], 200)
        self.put_on_sender(name, data)
        self.start(a, b, name, len(data), striped, allo)
        (code_a, lines_a), (code_b, lines_b) = self.finish(a, b)
        self.assertEqual((code_a, code_b), (226, 226), (lines_a, lines_b))
        self.assertEqual(md5_of(self.received(name)), md5_of(data))
        a.close()
        b.close()

    def test_copies_in_stream_and_extended_block_mode(self):
        sizes = (0, 1, 65536, 3 * 1024 * 1024 + 7)  # nothing, a byte, one block, many blocks
        for streams in (None, 1, 4):
            for size in sizes:
                with self.subTest(streams=streams, size=size):
                    self.copy("f-%s-%d" % (streams, size), pattern(size, seed=size % 7), streams)

    def test_striped_commands_and_uploads_without_a_size(self):
        data = pattern(2 * 1024 * 1024 + 3, seed=4)
        self.copy("striped", data, streams=2, striped=True)
        self.copy("spooled-e", data, streams=3, allo=False)
        self.copy("spooled-stream", data, allo=False)

    def test_a_tree_of_small_files_over_kept_connections(self):
        a, b = self.control(self.a, True), self.control(self.b, True)
        self.assertEqual(a.command("OPTS RETR Parallelism=2,2,2;")[0], 200)
        files = {"d%d/f%03d" % (i % 4, i): pattern(100 + 37 * i, seed=i) for i in range(200)}
        for folder in range(4):
            os.makedirs(self.a.storage.local("%s/d%d" % (self.base, folder)))
            self.assertEqual(b.command("MKD d%d" % folder)[0], 257)
        kept = None
        for number, (name, data) in enumerate(sorted(files.items())):
            self.put_on_sender(name, data)
            if number == 0:
                address = passive(b, False)
                numbers = [int(n) for n in address.split(",")]
                data_port = numbers[4] * 256 + numbers[5]
                self.assertEqual(a.command("PORT " + address)[0], 200)
            self.assertEqual(b.command("ALLO %d" % len(data))[0], 200)
            self.assertEqual(b.command("STOR " + name)[0], 150)
            self.assertEqual(a.command("RETR " + name)[0], 150)
            (code_a, lines_a), (code_b, lines_b) = self.finish(a, b)
            self.assertEqual((code_a, code_b), (226, 226), (name, lines_a, lines_b))
            if number == 0:
                kept = established(SENDER_HOST, RECEIVER_HOST, data_port)
                self.assertEqual(len(kept), 2)
        self.assertEqual(established(SENDER_HOST, RECEIVER_HOST, data_port), kept, "the connections were not kept")
        for name, data in files.items():
            self.assertEqual(self.received(name), data, name)


class SenderFailureTest(ServerPair):
    def test_a_sender_killed_mid_transfer_leaves_nothing(self):
        # B is held still, so that A fills the connection and is surely in the
        # middle of the file when it is killed; then B reads on.
        data = pattern(48 * 1024 * 1024, seed=3)
        for streams in (None, 4):
            with self.subTest(streams=streams):
                name = "killed-%s" % streams
                wait_for_no_session(self.a)
                wait_for_no_session(self.b)
                self.put_on_sender(name, data)
                a, b = self.control(self.a, streams is not None), self.control(self.b, streams is not None)
                if streams:
                    a.command("OPTS RETR Parallelism=%d,%d,%d;" % (streams, streams, streams))
                receiver = session_pid(self.b)
                address = passive(b, False)
                self.assertEqual(a.command("PORT " + address)[0], 200)
                self.assertEqual(b.command("ALLO %d" % len(data))[0], 200)
                self.assertEqual(b.command("STOR " + name)[0], 150)
                os.kill(receiver, signal.SIGSTOP)
                try:
                    self.assertEqual(a.command("RETR " + name)[0], 150)
                    time.sleep(1)
                    os.kill(session_pid(self.a), signal.SIGKILL)
                finally:
                    os.kill(receiver, signal.SIGCONT)
                code, lines = final_reply(b, [])
                self.assertIn(code, (426, 451), lines)
                self.assertIsNone(self.received(name))
                a.close()
                b.close()


class ClosedPolicyTest(ServerPair):
    """A without --allow-data-peers refuses B's address at PORT; B without it
    refuses A's connection, and A's transfer ends within the data time-out."""

    sender_args = ()
    receiver_args = ()

    def test_other_hosts_are_refused(self):
        a, b = self.control(self.a), self.control(self.b)
        address = passive(b, False)
        for command in ("PORT " + address, "SPOR " + address, "EPRT |1|127.0.0.3|5000|"):
            with self.subTest(command):
                code, lines = a.command(command)
                self.assertEqual(code, 504, lines)
                self.assertIn("client's own address", lines[0])
        self.put_on_sender("x", b"x")
        self.assertEqual(a.command("RETR x")[0], 425)
        self.assertIn("refused a data connection to 127.0.0.3", self.a.read("server.log"))


class ReceiverRefusesTest(ServerPair):
    receiver_args = ()

    def test_the_sender_ends_when_the_receiver_refuses(self):
        data = pattern(16 * 1024 * 1024, seed=8)
        for streams in (None, 2):
            with self.subTest(streams=streams):
                name = "refused-%s" % streams
                self.put_on_sender(name, data)
                a, b = self.control(self.a, streams is not None), self.control(self.b, streams is not None)
                started = time.monotonic()
                self.start(a, b, name, len(data))
                (code_a, lines_a), (code_b, lines_b) = self.finish(a, b)
                self.assertIn(code_a, (425, 426, 451), lines_a)
                self.assertIn(code_b, (425, 451), lines_b)
                self.assertLess(time.monotonic() - started, 30)
                self.assertIsNone(self.received(name))
        self.assertIn("refused a data connection from 127.0.0.2", self.b.read("server.log"))


if __name__ == "__main__":
    unittest.main()
