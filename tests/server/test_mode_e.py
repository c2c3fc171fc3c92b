"""Extended block mode (MODE E) against the server, through a small encoder
and decoder written here from the description of the wire format: a 17-byte
header (descriptor, byte count, file offset; big-endian) before each block;
descriptor 64 = end of file (its offset field is the number of connections
that end with an EOD), 8 = end of data on this connection, 4 = the sender
closes the connection."""
import random
import re
import socket
import struct
import time
import unittest

from server_harness import (CLIENT_TIMEOUT, GranaryStorage, ServerTestCase, md5_of, pattern)

EOF_FLAG = 64
EOD = 8
CLOSE = 4


def header(descriptor, count, offset):
    return struct.pack(">BQQ", descriptor, count, offset)


def blocks_of(data, block_size):
    """(offset, bytes) of each block of `data`."""
    return [(at, data[at:at + block_size]) for at in range(0, len(data), block_size)]


class BlockSender:
    """The client side of a MODE E upload: connections to the server's
    passive port, blocks sent on them in a chosen order."""

    def __init__(self, address, streams):
        self.socks = [socket.create_connection(address, timeout=CLIENT_TIMEOUT) for _ in range(streams)]

    def block(self, stream, offset, data, descriptor=0):
        self.socks[stream].sendall(header(descriptor, len(data), offset) + data)

    def finish(self, eods=None, close=True, eof_stream=0):
        """EOF on one connection, then an EOD on each. True: the transfer's end is sent."""
        self.socks[eof_stream].sendall(header(EOF_FLAG, 0, len(self.socks) if eods is None else eods))
        for sock in self.socks:
            sock.sendall(header(EOD | (CLOSE if close else 0), 0, 0))
        return True

    def close(self):
        for sock in self.socks:
            sock.close()


def final_reply(control, markers=None):
    """A transfer's final reply; the restart and performance markers before it go to `markers`."""
    while True:
        code, lines = control.reply()
        if code not in (111, 112):
            return code, lines
        if markers is not None:
            markers.append((code, lines))


def passive_address(control):
    code, lines = control.command("PASV")
    assert code == 227, lines
    numbers = [int(n) for n in re.search(r"\((\d+,\d+,\d+,\d+,\d+,\d+)\)", lines[0]).group(1).split(",")]
    return ("%d.%d.%d.%d" % tuple(numbers[:4]), numbers[4] * 256 + numbers[5])


class ModeEUploadTest(ServerTestCase):
    """Uploads in MODE E with the storage asking for ordered data (the server reorders)."""

    server_args = ("--data-timeout", "60")
    BLOCK = 40000  # not a divisor of the plug-in's 64 KiB reads

    def setUp(self):
        super().setUp()
        self.control = self.server.raw()
        self.addCleanup(self.control.close)
        self.control.login()
        for line in ("TYPE I", "MODE E", "CWD " + self.base):
            code, lines = self.control.command(line)
            self.assertLess(code, 300, lines)

    def final_reply(self):
        self.markers = []
        return final_reply(self.control, self.markers)

    def store(self, name, data, streams, order=None, allo=True, hostile=None, finish=None, pause=0):
        """Uploads `data` over `streams` connections; blocks go round-robin in
        `order` (a permutation of block numbers). Returns the final reply."""
        address = passive_address(self.control)
        if allo:
            self.assertEqual(self.control.command("ALLO %d" % len(data))[0], 200)
        code, lines = self.control.command("STOR " + name)
        self.assertEqual(code, 150, lines)
        sender = BlockSender(address, streams)
        try:
            blocks = blocks_of(data, self.BLOCK)
            for i, number in enumerate(order(len(blocks)) if order else range(len(blocks))):
                offset, chunk = blocks[number]
                sender.block(i % streams, offset, chunk)
            time.sleep(pause)
            try:
                # A hostile sender that ends the transfer itself returns True.
                if not (hostile and hostile(sender)):
                    (finish or sender.finish)()
            except (BrokenPipeError, ConnectionResetError):
                if not hostile:
                    raise
                # The server may hang up on a sender it has refused; its reply says why.
            return self.final_reply()
        finally:
            sender.close()

    def stored(self, name):
        with open(self.server.storage.local(self.base + "/" + name), "rb") as handle:
            return handle.read()

    def assert_absent(self, name):
        code, lines = self.control.command("SIZE " + name)
        self.assertEqual(code, 550, lines)

    UPLOAD_STREAMS = (1, 2, 4, 16)

    def upload_sizes(self):
        return (0, 1, self.BLOCK, self.BLOCK + 1, 5 * 65536 + 17)

    def test_uploads_over_several_streams(self):
        for streams in self.UPLOAD_STREAMS:
            for size in self.upload_sizes():
                with self.subTest(streams=streams, size=size):
                    name = "f-%d-%d" % (streams, size)
                    data = pattern(size, seed=size + streams)
                    code, lines = self.store(name, data, streams)
                    self.assertEqual(code, 226, lines)
                    self.assertEqual(md5_of(self.stored(name)), md5_of(data))

    def test_blocks_in_adversarial_orders(self):
        data = pattern(23 * self.BLOCK + 5, seed=7)
        orders = {
            "reversed": lambda n: list(reversed(range(n))),
            "last first": lambda n: [n - 1] + list(range(n - 1)),
            "shuffled": lambda n: random.Random(3).sample(range(n), n),
            "odd then even": lambda n: list(range(1, n, 2)) + list(range(0, n, 2)),
        }
        for label, order in orders.items():
            for streams in (1, 4):
                with self.subTest(order=label, streams=streams):
                    name = "o-%s-%d" % (label.replace(" ", "-"), streams)
                    code, lines = self.store(name, data, streams, order=order)
                    self.assertEqual(code, 226, lines)
                    self.assertEqual(md5_of(self.stored(name)), md5_of(data))

    def test_a_silent_connection_does_not_stall_the_others(self):
        # The first block is begun on one connection and finished only after
        # 8 MiB of later blocks went over the other, far more than its socket
        # holds: those must be taken in meanwhile.
        data = pattern(8 * 1024 * 1024 + self.BLOCK, seed=13)
        address = passive_address(self.control)
        self.assertEqual(self.control.command("ALLO %d" % len(data))[0], 200)
        self.assertEqual(self.control.command("STOR silent")[0], 150)
        sender = BlockSender(address, 2)
        try:
            first = data[:self.BLOCK]
            sender.socks[0].sendall(header(0, len(first), 0) + first[:100])
            for offset, chunk in blocks_of(data[self.BLOCK:], self.BLOCK):
                sender.block(1, self.BLOCK + offset, chunk)
            sender.socks[0].sendall(first[100:])
            sender.finish()
            code, lines = self.final_reply()
        finally:
            sender.close()
        self.assertEqual(code, 226, lines)
        self.assertEqual(md5_of(self.stored("silent")), md5_of(data))

    def test_hostile_senders_are_refused_and_leave_no_file(self):
        data = pattern(4 * self.BLOCK, seed=1)
        cases = {
            "overlap": (lambda s: s.block(1, self.BLOCK - 10, b"x" * 20), "overlaps"),
            "past the size": (lambda s: s.block(0, len(data), b"x"), "announced size"),
            "offset overflow": (lambda s: s.socks[0].sendall(header(0, 16, 2 ** 64 - 8)), "largest file offset"),
            "restart marker block": (lambda s: s.block(0, 0, b"0-10", 16), "restart marker"),
            "unknown flag": (lambda s: s.socks[0].sendall(header(1, 0, 0)), "flags"),
            "too many EODs": (lambda s: s.finish(eods=1), "announced"),
        }
        for label, (hostile, words) in cases.items():
            with self.subTest(label):
                name = "h-" + label.replace(" ", "-")
                code, lines = self.store(name, data, 2, hostile=hostile)
                self.assertEqual(code, 451, lines)
                self.assertIn(words, " ".join(lines))
                self.assert_absent(name)

    def test_upload_without_a_size_waits_in_the_spool(self):
        data = pattern(7 * self.BLOCK + 3, seed=9)
        code, lines = self.store("spooled", data, 3, order=lambda n: list(reversed(range(n))), allo=False)
        self.assertEqual(code, 226, lines)
        self.assertEqual(md5_of(self.stored("spooled")), md5_of(data))
        code, lines = self.store("spooled-overlap", data, 2, allo=False,
                                 hostile=lambda s: s.block(1, 5, b"overlap"))
        self.assertEqual(code, 451, lines)
        self.assertIn("overlaps", lines[0])
        self.assert_absent("spooled-overlap")

    def test_missing_bytes_are_refused(self):
        data = pattern(4 * self.BLOCK, seed=2)
        for label, order in {"gap": lambda n: [0, 2, 3], "short": lambda n: [0, 1, 2]}.items():
            with self.subTest(label):
                code, lines = self.store("m-" + label, data, 2, order=order)
                self.assertEqual(code, 451, lines)
                self.assert_absent("m-" + label)

    def test_a_stream_killed_mid_block(self):
        data = pattern(8 * self.BLOCK, seed=3)

        def kill(sender):
            sender.socks[1].sendall(header(0, self.BLOCK, 9 * self.BLOCK)[:17] + b"partial")
            sender.socks[1].close()

        self.control.command("ALLO %d" % (10 * self.BLOCK))
        code, lines = self.store("killed", data, 2, allo=False, hostile=kill, finish=lambda: None)
        self.assertEqual(code, 451, lines)
        self.assertIn("closed", " ".join(lines))
        self.assert_absent("killed")

    def test_connections_carry_the_next_transfers(self):
        # 200 small files over the same two connections, opened once: each
        # stored file is checked by the storage's own MD5 on this session.
        address = passive_address(self.control)
        sender = None
        try:
            for number in range(200):
                data = pattern(number * 37 % 3000, seed=number)
                self.control.command("ALLO %d" % len(data))
                code, lines = self.control.command("STOR small-%d" % number)
                self.assertEqual(code, 150, lines)
                sender = sender or BlockSender(address, 2)
                for i, (offset, chunk) in enumerate(blocks_of(data, 1000)):
                    sender.block(i % 2, offset, chunk)
                sender.finish(close=False)
                code, lines = final_reply(self.control)
                self.assertEqual(code, 226, (number, lines))
                self.assertEqual(self.control.command("CKSM MD5 0 -1 small-%d" % number),
                                 (213, ["213 " + md5_of(data)]), number)
            # A change of mode closes them.
            self.assertEqual(self.control.command("MODE S")[0], 200)
            for sock in sender.socks:
                sock.settimeout(CLIENT_TIMEOUT)
                self.assertEqual(sock.recv(1), b"")
        finally:
            if sender:
                sender.close()


class ModeEUnorderedUploadTest(ModeEUploadTest):
    """The same, with a storage that takes blocks as they arrive, at their offsets."""

    server_env = {"MEMFS_UNORDERED": "1"}


class BlockReceiver:
    """The client side of a MODE E download: a listener for the server's
    connections and a decoder that assembles the file from their blocks."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(CLIENT_TIMEOUT)
        self.socks = []

    def port_command(self):
        port = self.listener.getsockname()[1]
        return "PORT 127,0,0,1,%d,%d" % (port // 256, port % 256)

    @staticmethod
    def _exact(sock, count):
        data = b""
        while len(data) < count:
            more = sock.recv(count - len(data))
            if not more:
                raise AssertionError("a data connection closed after %d of %d bytes" % (len(data), count))
            data += more
        return data

    def receive(self, new_connections, pieces=None):
        """Accepts `new_connections`, then reads until the EOF block and as
        many EODs as it announces: the file's bytes, by offset, with the
        `pieces` (offset: bytes) read before."""
        for _ in range(new_connections):
            self.socks.append(self.listener.accept()[0])
        pieces = pieces or {}
        eods_expected = None
        eods = 0
        for sock in self.socks:
            sock.settimeout(CLIENT_TIMEOUT)
        # One connection at a time is enough here: the server never waits on
        # one connection for another to be read.
        import selectors
        selector = selectors.DefaultSelector()
        for sock in self.socks:
            selector.register(sock, selectors.EVENT_READ)
        while eods_expected is None or eods < eods_expected:
            for key, _ in selector.select(CLIENT_TIMEOUT):
                descriptor, count, offset = struct.unpack(">BQQ", self._exact(key.fileobj, 17))
                if descriptor & EOF_FLAG:
                    assert eods_expected is None, "two EOF blocks"
                    eods_expected = offset
                elif count:
                    assert offset not in pieces, "offset %d sent twice" % offset
                    pieces[offset] = self._exact(key.fileobj, count)
                if descriptor & EOD:
                    eods += 1
                    selector.unregister(key.fileobj)
        selector.close()
        data = b""
        for offset in sorted(pieces):
            assert offset == len(data), "a gap before offset %d" % offset
            data += pieces[offset]
        return data, eods_expected

    def close(self):
        for sock in self.socks:
            sock.close()
        self.listener.close()


class ModeEDownloadTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.control = self.server.raw()
        self.addCleanup(self.control.close)
        self.control.login()
        for line in ("TYPE I", "CWD " + self.base):
            self.control.command(line)

    def put(self, name, data):
        self.upload(name, data)

    def test_downloads_over_several_streams(self):
        for size in (0, 1, 65536, 65537, 3 * 65536 + 11):
            self.put("d-%d" % size, pattern(size, seed=size))
        self.assertEqual(self.control.command("MODE E")[0], 200)
        for streams in (1, 2, 4, 16):
            receiver = BlockReceiver()
            try:
                self.assertEqual(self.control.command(receiver.port_command())[0], 200)
                code, lines = self.control.command("OPTS RETR Parallelism=%d,%d,%d;" % (streams, streams, streams))
                self.assertEqual(code, 200, lines)
                for i, size in enumerate((0, 1, 65536, 65537, 3 * 65536 + 11)):
                    with self.subTest(streams=streams, size=size):
                        code, lines = self.control.command("RETR d-%d" % size)
                        self.assertEqual(code, 150, lines)
                        # The first download opens the connections, the next ones reuse them.
                        data, eods = receiver.receive(streams if i == 0 else 0)
                        self.assertEqual(final_reply(self.control)[0], 226)
                        self.assertEqual(eods, streams)
                        self.assertEqual(md5_of(data), md5_of(pattern(size, seed=size)))
            finally:
                receiver.close()

    def test_a_connection_left_unread_holds_up_no_other(self):
        # The client reads nothing from its first connection until the second
        # has brought all but the last MiB: the server must go on sending on
        # the second while the first is full (one block, at most, waits for it).
        size = 16 * 1024 * 1024
        data = pattern(size, seed=12)
        self.put("slow", data)
        for line in ("MODE E", "SBUF 16384", "OPTS RETR Parallelism=2,2,2;"):
            self.assertEqual(self.control.command(line)[0], 200, line)
        receiver = BlockReceiver()
        receiver.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        try:
            self.assertEqual(self.control.command(receiver.port_command())[0], 200)
            self.assertEqual(self.control.command("RETR slow")[0], 150)
            receiver.socks = [receiver.listener.accept()[0] for _ in range(2)]
            unread, other = receiver.socks
            other.settimeout(CLIENT_TIMEOUT)
            pieces = {}
            while sum(len(piece) for piece in pieces.values()) < size - (1 << 20):
                descriptor, count, offset = struct.unpack(">BQQ", receiver._exact(other, 17))
                self.assertFalse(descriptor & (EOF_FLAG | EOD), "the end came on the read connection first")
                pieces[offset] = receiver._exact(other, count)
            received, eods = receiver.receive(0, pieces)
            self.assertEqual(final_reply(self.control)[0], 226)
            self.assertEqual(eods, 2)
            self.assertEqual(md5_of(received), md5_of(data))
        finally:
            receiver.close()

    def test_striped_commands_with_one_stripe(self):
        data = pattern(200000, seed=5)
        self.assertEqual(self.control.command("MODE E")[0], 200)
        code, lines = self.control.command("SPAS")
        self.assertEqual(code, 229, lines)
        self.assertEqual((lines[0], lines[-1]), ("229-Entering Striped Passive Mode", "229 End"))
        self.assertEqual(len(lines), 3)
        numbers = [int(n) for n in lines[1].strip().split(",")]
        self.assertEqual(self.control.command("ALLO %d" % len(data))[0], 200)
        self.assertEqual(self.control.command("STOR striped")[0], 150)
        sender = BlockSender(("%d.%d.%d.%d" % tuple(numbers[:4]), numbers[4] * 256 + numbers[5]), 2)
        try:
            for i, (offset, chunk) in enumerate(blocks_of(data, 30000)):
                sender.block(i % 2, offset, chunk)
            sender.finish()
            self.assertEqual(final_reply(self.control)[0], 226)
        finally:
            sender.close()
        receiver = BlockReceiver()
        try:
            port = receiver.port_command().split()[1]
            self.assertEqual(self.control.command("SPOR %s %s" % (port, port))[0], 504)
            self.assertEqual(self.control.command("SPOR " + port)[0], 200)
            self.control.command("OPTS RETR Parallelism=3,3,3;")
            self.assertEqual(self.control.command("RETR striped")[0], 150)
            received, eods = receiver.receive(3)
            self.assertEqual(final_reply(self.control)[0], 226)
            self.assertEqual((md5_of(received), eods), (md5_of(data), 3))
        finally:
            receiver.close()

    def test_download_needs_an_active_address(self):
        self.put("x", b"x")
        self.control.command("MODE E")
        self.control.command("PASV")
        code, lines = self.control.command("RETR x")
        self.assertEqual(code, 425, lines)

    def test_settings_for_extended_block_mode(self):
        for line, code in (("OPTS RETR Parallelism=4,1,8;", 200), ("OPTS RETR StripeLayout=Blocked;Parallelism=2,2,2;", 200),
                           ("OPTS RETR Parallelism=0,1,1;", 501), ("OPTS RETR Parallelism=a,b,c;", 501),
                           ("OPTS RETR Parallelism=4;", 501), ("SBUF 1048576", 200), ("SBUF x", 501),
                           ("SBUF 9999999999", 501), ("SITE BUFSIZE 65536", 200), ("SITE BUFSIZE", 501),
                           ("SITE MARKERS 5", 200), ("SITE MARKERS x", 501), ("OPTS RETR Markers=5;", 200),
                           ("OPTS RETR Parallelism=2,2,2;Markers=0;", 200), ("OPTS RETR Markers=x;", 501),
                           ("MODE B", 504)):
            with self.subTest(line):
                self.assertEqual(self.control.command(line)[0], code)
        code, lines = self.control.command("FEAT")
        self.assertIn(" PARALLEL", lines)
        for feature in (" SBUF", " SPAS", " SPOR"):
            self.assertIn(feature, lines)


class ModeELimitsTest(ServerTestCase):
    server_args = ("--data-timeout", "3", "--max-data-connections", "2")

    def setUp(self):
        super().setUp()
        self.control = self.server.raw()
        self.addCleanup(self.control.close)
        self.control.login()
        for line in ("TYPE I", "MODE E", "CWD " + self.base):
            self.control.command(line)

    def start(self, name, size, streams):
        address = passive_address(self.control)
        self.control.command("ALLO %d" % size)
        self.assertEqual(self.control.command("STOR " + name)[0], 150)
        return BlockSender(address, streams)

    def test_eod_counts_that_do_not_add_up(self):
        # An EOF that announces more connections than the limit, and one that
        # announces more than ever end (the data time-out ends the wait).
        for label, eods, words in (("over the limit", 3, "announces 3"), ("never ending", 2, "timed out")):
            with self.subTest(label):
                sender = self.start("e-" + label.replace(" ", "-"), 10, 1)
                try:
                    sender.block(0, 0, b"0123456789")
                    sender.finish(eods=eods, close=False)
                    code, lines = final_reply(self.control)
                finally:
                    sender.close()
                self.assertEqual(code, 451, lines)
                self.assertIn(words, " ".join(lines))

    def test_missing_eof(self):
        sender = self.start("no-eof", 10, 1)
        try:
            sender.block(0, 0, b"0123456789")
            sender.socks[0].sendall(header(EOD, 0, 0))
            code, lines = final_reply(self.control)
        finally:
            sender.close()
        self.assertEqual(code, 451, lines)

    def test_upload_needs_a_passive_listener(self):
        self.control.command("PORT 127,0,0,1,4,1")
        code, lines = self.control.command("STOR x")
        self.assertEqual(code, 425, lines)


class ModeEUnfinishedUploadTest(ServerTestCase):
    """A sender that delivers every byte but never ends its transfer: the wait
    ends with 451 at the data time-out, and a transfer reported failed must
    leave nothing stored, though the storage had the whole file."""

    server_args = ("--data-timeout", "3")

    def test_an_upload_without_its_end_stores_nothing(self):
        data = pattern(3 * 65536 + 11, seed=9)
        cases = {
            "six EODs announced, four sent": lambda s: s.finish(eods=6, close=False),
            "no EOF": lambda s: [sock.sendall(header(EOD, 0, 0)) for sock in s.socks],
        }
        for label, finish in cases.items():
            with self.subTest(label):
                name = label.replace(" ", "-").replace(",", "")
                control = self.server.raw()
                try:
                    control.login()
                    for line in ("TYPE I", "MODE E", "CWD " + self.base):
                        control.command(line)
                    address = passive_address(control)
                    control.command("ALLO %d" % len(data))
                    self.assertEqual(control.command("STOR " + name)[0], 150)
                    sender = BlockSender(address, 4)
                    try:
                        for i, (offset, chunk) in enumerate(blocks_of(data, 50000)):
                            sender.block(i % 4, offset, chunk)
                        finish(sender)
                        code, lines = final_reply(control)
                    finally:
                        sender.close()
                    self.assertEqual(code, 451, lines)
                    self.assertEqual(control.command("SIZE " + name)[0], 550, "stored after a failed upload")
                finally:
                    control.close()


class GranaryModeEUnfinishedUploadTest(ModeEUnfinishedUploadTest):
    storage_class = GranaryStorage


class GranaryModeEUploadTest(ModeEUploadTest):
    """End to end through the granary plug-in and a granary-appliance."""

    storage_class = GranaryStorage
    BLOCK = 300000

    def stored(self, name):
        client = self.server.ftp()
        try:
            chunks = []
            client.retrbinary("RETR %s/%s" % (self.base, name), chunks.append)
            return b"".join(chunks)
        finally:
            client.quit()

    UPLOAD_STREAMS = (1, 4, 16)

    def upload_sizes(self):
        return (0, 1, self.BLOCK + 1, 3 * 1024 * 1024 + 5)

    def test_restart_and_performance_markers(self):
        # Restart markers name each stored range; performance markers come
        # once a second (as OPTS RETR sets it) while the client holds back the
        # end of the file.
        self.assertEqual(self.control.command("OPTS RETR Markers=1;")[0], 200)
        data = pattern(5 * 1024 * 1024 + 3, seed=11)
        code, lines = self.store("marked", data, 4, pause=2.5)
        self.assertEqual(code, 226, lines)
        ranges = []
        for code, lines in self.markers:
            if code == 111:
                self.assertEqual(len(lines), 1)
                text = lines[0].split("111 Range Marker ")[1]
                ranges += [tuple(int(n) for n in part.split("-")) for part in text.split(",")]
        merged = []
        for start, end in sorted(ranges):
            self.assertLess(start, end)
            if merged and start <= merged[-1][1]:
                self.assertEqual(start, merged[-1][1], "ranges overlap")
                merged[-1] = (merged[-1][0], end)
            else:
                merged.append((start, end))
        self.assertEqual(merged, [(0, len(data))])
        performance = [lines for code, lines in self.markers if code == 112]
        self.assertTrue(performance)
        transferred = []
        for lines in performance:
            self.assertEqual(lines[0], "112-Perf Marker")
            self.assertEqual(lines[-1], "112 End.")
            fields = dict(line.strip().split(": ", 1) for line in lines[1:-1])
            self.assertRegex(fields["Timestamp"], r"^\d+\.\d$")
            self.assertEqual((fields["Stripe Index"], fields["Total Stripe Count"]), ("0", "1"))
            transferred.append(int(fields["Stripe Bytes Transferred"]))
        self.assertEqual(transferred, sorted(transferred))
        self.assertLessEqual(transferred[-1], len(data))


class GranaryModeEDownloadTest(ModeEDownloadTest):
    storage_class = GranaryStorage

    def put(self, name, data):
        client = self.server.ftp()
        try:
            self.upload(self.base + "/" + name, data, client=client)
        finally:
            client.quit()


class GranaryModeEUnorderedUploadTest(GranaryModeEUploadTest):
    server_env = {"GRANARY_DSI_NO_ORDERED": "1"}


if __name__ == "__main__":
    unittest.main()
