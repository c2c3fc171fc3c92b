"""A small GridFTP control and data peer for the client's tests.

It speaks extended block mode from its description alone: each block is a
descriptor byte (64 end of file, 32 suspected errors, 16 restart marker, 8 end
of data, 4 closing), a big-endian 64-bit count and a big-endian 64-bit offset,
then the count's bytes; the end-of-file block carries no data and its offset
is the number of end-of-data blocks to expect. It shares no code with the
client, so its decoder is an independent check of what the client sends, and
its sender can misbehave on purpose (Peer.retr_fault)."""
import hashlib
import random
import socket
import struct
import threading

EOF, ERRORS, RESTART, EOD, CLOSE = 64, 32, 16, 8, 4
HEADER = struct.Struct(">BQQ")


def read_exact(conn, count):
    data = bytearray()
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return bytes(data)


def block(flags, offset, data=b"", count=None):
    return HEADER.pack(flags, len(data) if count is None else count, offset) + data


class Peer:
    """Serves one control connection at a time, files kept in self.files."""

    def __init__(self, block_mode=True, block_size=1000):
        self.block_mode = block_mode
        self.block_size = block_size
        self.files = {}
        self.retr_fault = None  # None, "wrong_eod", "missing_eof", "overlap", "past_size", "cut"
        self.intruder = False   # before each download, a connection from 127.0.0.2 with a block of its own
        self.spas = False       # offer SPAS, answering with two addresses
        self.passive_host = "127,0,0,1"  # the host PASV names (it listens on 127.0.0.1 whatever it says)
        self.hostile_names = False       # listings also name "..", "../escape" and "a/b"
        self.checksum = None             # CKSM's answer, when not the file's MD5
        self.drop_after_transfer = False  # close the data connections after each transfer, without saying so
        self.transfer_faults = []  # one per transfer, taken in turn: "drop" (mid-transfer), or a reply such as "451"
        self.commands = []
        self.data_connections_accepted = 0
        self.data_connections_opened = 0
        self.marks = True
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.running = True
        self.thread.start()

    def stop(self):
        self.running = False
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        except OSError:
            pass
        self.thread.join(30)
        self.listener.close()

    def _serve(self):
        while self.running:
            conn, _ = self.listener.accept()
            if not self.running:
                conn.close()
                break
            try:
                Session(self, conn).run()
            except (OSError, ConnectionError):
                pass
            finally:
                conn.close()


class Session:
    def __init__(self, peer, conn):
        self.peer = peer
        self.conn = conn
        self.reader = conn.makefile("rb")
        self.passive = None        # listener for the client's connections (uploads)
        self.incoming = []         # connections the client opened, kept between uploads
        self.port_address = None   # where to connect for downloads
        self.outgoing = []         # connections we opened, kept between downloads
        self.parallelism = 1
        self.mode = "S"

    def reply(self, text):
        self.conn.sendall(text.encode() + b"\r\n")

    def close_data(self):
        for conn in self.incoming + self.outgoing:
            conn.close()
        self.incoming, self.outgoing = [], []
        if self.passive:
            self.passive.close()
            self.passive = None

    def run(self):
        self.reply("220 fake peer ready")
        try:
            while True:
                line = self.reader.readline()
                if not line:
                    return
                line = line.decode().rstrip("\r\n")
                self.peer.commands.append(line)
                verb, _, argument = line.partition(" ")
                handler = getattr(self, "do_" + verb.upper(), None)
                if handler is None:
                    self.reply("502 not here")
                elif handler(argument) == "quit":
                    return
        finally:
            self.close_data()

    def do_USER(self, _):
        self.reply("331 password please")

    def do_PASS(self, _):
        self.reply("230 in")

    def do_TYPE(self, _):
        self.reply("200 type")

    def do_FEAT(self, _):
        self.reply("211-Features\r\n PARALLEL\r\n SIZE\r\n%s211 End" % (" SPAS\r\n" if self.peer.spas else ""))

    def do_SPAS(self, _):
        self.close_data()
        self.passive = socket.create_server(("127.0.0.1", 0))
        port = self.passive.getsockname()[1]
        line = " 127,0,0,1,%d,%d\r\n" % (port // 256, port % 256)
        self.reply("229-Entering Striped Passive Mode\r\n" + line * 2 + "229 End")

    def folder(self, path):
        prefix = path.rstrip("/") + "/"
        return [name for name in self.peer.files if name.startswith(prefix)]

    def do_MODE(self, argument):
        if argument == "E" and not self.peer.block_mode:
            self.reply("504 no")
            return
        self.close_data()
        self.mode = argument
        self.reply("200 mode " + argument)

    def do_OPTS(self, argument):
        start = argument.split("Parallelism=")[1].split(",")[0]
        self.parallelism = int(start)
        self.reply("200 parallelism %d" % self.parallelism)

    def do_PORT(self, argument):
        self.close_data()
        numbers = [int(x) for x in argument.split(",")]
        self.port_address = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
        self.reply("200 port")

    def do_PASV(self, _):
        self.close_data()
        self.passive = socket.create_server(("127.0.0.1", 0))
        port = self.passive.getsockname()[1]
        self.reply("227 Entering Passive Mode (%s,%d,%d)" % (self.peer.passive_host, port // 256, port % 256))

    def do_SIZE(self, path):
        if path in self.peer.files:
            self.reply("213 %d" % len(self.peer.files[path]))
        else:
            self.reply("550 no such file")

    def do_MDTM(self, _):
        self.reply("550 no time")

    def do_MLST(self, path):
        if self.folder(path):
            self.reply("250-Listing\r\n type=dir; %s\r\n250 End" % path)
        else:
            self.reply("550 no such file")

    def do_MLSD(self, path):
        """Stream mode only: one level of the folder, files and folders."""
        prefix = path.rstrip("/") + "/"
        entries = set()
        for name in self.folder(path):
            first, slash, _ = name[len(prefix):].partition("/")
            entries.add(("dir" if slash else "file", first))
        if self.peer.hostile_names:
            entries |= {("dir", ".."), ("file", ".."), ("file", "../escape"), ("dir", "../up"), ("file", "a/b")}
        self.reply("150 listing")
        conn, _ = self.passive.accept()
        conn.sendall("".join("type=%s;size=1; %s\r\n" % entry for entry in sorted(entries)).encode())
        conn.close()
        self.close_data()
        self.reply("226 listed")

    def do_MKD(self, path):
        self.reply('257 "%s" made' % path)

    def do_ALLO(self, _):
        self.reply("200 allo")

    def do_MFMT(self, _):
        self.reply("213 time noted")

    def do_CKSM(self, argument):
        path = argument.split(" ", 3)[3]
        self.reply("213 " + (self.peer.checksum or hashlib.md5(self.peer.files.get(path, b"")).hexdigest()))

    def do_QUIT(self, _):
        self.reply("221 bye")
        return "quit"

    def fault(self):
        """The next transfer's fault: a refusal is answered here, True when the transfer must not go on."""
        fault = self.peer.transfer_faults.pop(0) if self.peer.transfer_faults else None
        if fault and fault != "drop":
            self.reply("%s transfer refused on purpose" % fault)
        return fault

    def do_STOR(self, path):
        fault = self.fault()
        if fault:
            if fault == "drop":  # the server dies after its go-ahead
                self.reply("150 go")
                return "quit"
            return
        self.reply("150 go")
        self.passive.settimeout(30)
        data = bytearray()
        seen = set()
        eof_count = None
        eods = 0
        pending = list(self.incoming)
        while eof_count is None or eods < eof_count:
            if not pending:
                conn, _ = self.passive.accept()
                conn.settimeout(30)
                self.peer.data_connections_accepted += 1
                self.incoming.append(conn)
                pending.append(conn)
            conn = pending[0]
            flags, count, offset = HEADER.unpack(read_exact(conn, HEADER.size))
            payload = read_exact(conn, count) if not flags & EOF else b""
            if flags & EOF:
                eof_count = offset
            elif count:
                if any(offset <= o < offset + count for o in seen):
                    raise AssertionError("overlap at %d" % offset)
                seen.update(range(offset, offset + count))
                if len(data) < offset + count:
                    data.extend(b"\0" * (offset + count - len(data)))
                data[offset:offset + count] = payload
            if flags & EOD:
                eods += 1
                pending.remove(conn)
        self.peer.files[path] = bytes(data)
        if self.peer.drop_after_transfer:
            self.close_data()
        if self.peer.marks:
            half = len(data) // 2
            self.reply("111 Range Marker 0-%d,%d-%d" % (half, half, len(data)))
            self.reply("112-Perf Marker\r\n Timestamp: 1700000000.5\r\n Stripe Index: 0\r\n"
                       " Stripe Bytes Transferred: %d\r\n Total Stripe Count: 1\r\n112 End." % len(data))
        self.reply("226 stored %d bytes" % len(data))

    def do_RETR(self, path):
        if path not in self.peer.files:
            self.reply("550 no such file")
            return
        data = self.peer.files[path]
        fault = self.fault()
        if fault and fault != "drop":
            return
        self.reply("150 go")
        if fault:  # half of the file, then the server dies
            data = data[:len(data) // 2]
            conn = self.passive.accept()[0] if self.mode == "S" else socket.create_connection(self.port_address, 30)
            with conn:
                conn.sendall(data if self.mode == "S" else block(0, 0, data))
            return "quit"
        if self.mode == "S":
            conn, _ = self.passive.accept()
            conn.sendall(data)
            conn.close()
            self.close_data()
            self.reply("226 sent")
            return
        if self.peer.intruder:
            intruder = socket.create_connection(self.port_address, timeout=30, source_address=("127.0.0.2", 0))
            try:
                intruder.sendall(block(EOF | EOD, 1) + block(0, 0, b"intruder"))
            except OSError:
                pass
            intruder.close()
        while len(self.outgoing) < self.parallelism:
            self.outgoing.append(socket.create_connection(self.port_address, timeout=30))
            self.peer.data_connections_opened += 1
        size = self.peer.block_size
        blocks = [block(0, offset, data[offset:offset + size]) for offset in range(0, len(data), size)]
        fault = self.peer.retr_fault
        if fault == "overlap" and blocks:
            blocks.append(blocks[0])
        if fault == "past_size":
            blocks.append(block(0, len(data) + 10, b"x"))
        random.Random(len(data)).shuffle(blocks)
        streams = [[] for _ in self.outgoing]
        for index, one in enumerate(blocks):
            streams[index % len(streams)].append(one)
        for index, stream in enumerate(streams):
            stream.append(block(EOD, 0))
        announced = len(streams) + (1 if fault == "wrong_eod" else 0)
        if fault != "missing_eof":
            streams[0].insert(len(streams[0]) - 1, block(EOF, announced))
        payloads = [b"".join(stream) for stream in streams]
        if fault == "cut":  # the last connection dies in the middle of a block
            payloads[-1] = payloads[-1][:HEADER.size + 5]
        senders = [threading.Thread(target=conn.sendall, args=(payload,))
                   for conn, payload in zip(self.outgoing, payloads)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        if fault == "cut":
            self.outgoing.pop().close()
        if self.peer.drop_after_transfer:
            for conn in self.outgoing:
                conn.close()
            self.outgoing = []
        self.reply("226 sent")
