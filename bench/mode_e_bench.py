#!/usr/bin/env python3
"""Stream mode beside extended block mode with 1, 2, 4 and 8 streams, in one run.

One file (--size, 1 GiB) up and down with tarvex-gridftp-copy through
tarvex-gridftp-server, the granary plug-in and granary-appliance over HTTP,
beside curl straight to the appliance (PUT and GET). Then the same over an
emulated long link (--link-size, 64 MiB): this machine's loopback has no added
delay (no netem), and capping TCP buffers alone bounds nothing when a round
trip takes microseconds. So the link is a relay in this script that delays
every data connection's bytes by --link-delay (25 ms) and lets at most
--link-buffer bytes (128 KiB) of one connection be on their way, as a link of
that round trip with TCP buffers of that size would; the client sends the
same size as SBUF and sets it on its own sockets. One connection then moves at
most buffer / delay bytes a second, and throughput must grow with the streams.

  bench/mode_e_bench.py BUILD_DIR [--size 1G] [--rounds 3] [--streams 1,2,4,8]
                        [--link-delay 25] [--link-buffer 128K] [--link-size 64M]
                        [--dsi granary|memfs] [--workdir DIR]

Every case runs once a round; the order of the cases turns by one each round.
Figures: median [min-max] in MB/s (10^6 bytes), and the ratios the goals are
about (medians of the ratios within a round). With --dsi memfs the server
serves a local folder through the test plug-in (no appliance, no direct
column): the server's own data path alone. Downloads go to a file in the
scratch folder, compared by MD5 once per case.
"""
import argparse
import asyncio
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_stack as stack  # noqa: E402

MB = 1e6


def size_argument(text):
    scale = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


class MemfsServer:
    """tarvex-gridftp-server with the memfs test plug-in on a folder of the scratch folder."""

    def __init__(self, scratch, build):
        binary = os.path.join(build, "bin", "tarvex-gridftp-server")
        passwd = scratch.path("passwd")
        subprocess.run([binary, "--add-user", stack.USER, "--password-file", passwd], input=stack.PASSWORD + "\n",
                       text=True, check=True, capture_output=True)
        self.root = scratch.path("memfs-root")
        os.makedirs(os.path.join(self.root, stack.BUCKET))
        os.mkdir(scratch.path("spool"))
        self.process, line = scratch.start(
            [binary, "--listen", "127.0.0.1", "--port", "0", "--dsi", "memfs",
             "--plugin-dir", os.path.join(build, "lib", "server-test-plugins"), "--password-file", passwd,
             "--spool-dir", scratch.path("spool"), "--log", scratch.path("server.log")],
            {"MEMFS_ROOT": self.root})
        self.port = int(line.split(" port ")[1].split()[0])


class DelayedLink:
    """A long link in user space: a relay for the control connection that puts
    a relay of its own in front of every data address the server or the client
    names (PASV, EPSV and SPAS replies; PORT and EPRT commands). Each data
    connection's bytes arrive `delay` seconds after they were sent, and at most
    `window` bytes of one connection are on their way at once, as over a link
    of that round trip whose TCP buffers are `window` bytes: one connection
    moves window / delay bytes a second at most. Control lines pass at once."""

    SIX = re.compile(r"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)")
    EXTENDED = re.compile(r"\(\|\|\|(\d+)\|\)")
    CHUNK = 65536

    def __init__(self, server_port, delay, window):
        self.server_port = server_port
        self.delay = delay
        self.window = window
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._control, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()
        server.close()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()

    async def _relay(self, target_port, listeners):
        """A listener whose connections go on to target_port, delayed both ways; its port."""
        async def accepted(reader, writer):
            try:
                target_reader, target_writer = await asyncio.open_connection("127.0.0.1", target_port)
            except OSError:
                writer.close()
                return
            await asyncio.gather(self._pipe(reader, target_writer), self._pipe(target_reader, writer),
                                 return_exceptions=True)

        listener = await asyncio.start_server(accepted, "127.0.0.1", 0)
        listeners.append(listener)
        return listener.sockets[0].getsockname()[1]

    async def _pipe(self, reader, writer):
        queue = asyncio.Queue()
        room = asyncio.Semaphore(max(1, self.window // self.CHUNK))

        async def deliver():
            while True:
                due, data = await queue.get()
                await asyncio.sleep(max(0, due - self.loop.time()))
                if not data:
                    writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
                room.release()

        delivery = asyncio.ensure_future(deliver())
        try:
            while True:
                await room.acquire()
                data = await reader.read(min(self.CHUNK, self.window))
                queue.put_nowait((self.loop.time() + self.delay, data))
                if not data:
                    break
            await delivery
        except (OSError, asyncio.CancelledError):
            delivery.cancel()
            writer.close()

    async def _control(self, client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.server_port)
        listeners = []

        async def upstream():
            while line := await client_reader.readline():
                text = line.decode("latin-1")
                word = text[:4].upper()
                if word == "PORT" and self.SIX.search(text):
                    numbers = [int(n) for n in self.SIX.search(text).groups()]
                    port = await self._relay(numbers[4] * 256 + numbers[5], listeners)
                    text = "PORT 127,0,0,1,%d,%d\r\n" % (port // 256, port % 256)
                elif word == "EPRT":
                    parts = text.strip().split(text[5])
                    port = await self._relay(int(parts[3]), listeners)
                    text = "EPRT |1|127.0.0.1|%d|\r\n" % port
                server_writer.write(text.encode("latin-1"))
                await server_writer.drain()
            server_writer.close()

        async def downstream():
            code = ""
            while line := await server_reader.readline():
                text = line.decode("latin-1")
                if text[:3].isdigit() and text[3:4] in ("-", " "):
                    code = text[:3]
                if code in ("227", "229"):
                    found = self.SIX.search(text)
                    extended = self.EXTENDED.search(text)
                    if found:
                        numbers = [int(n) for n in found.groups()]
                        port = await self._relay(numbers[4] * 256 + numbers[5], listeners)
                        text = text[:found.start()] + "127,0,0,1,%d,%d" % (port // 256, port % 256) + \
                            text[found.end():]
                    elif extended:
                        port = await self._relay(int(extended.group(1)), listeners)
                        text = text[:extended.start()] + "(|||%d|)" % port + text[extended.end():]
                client_writer.write(text.encode("latin-1"))
                await client_writer.drain()
            client_writer.close()

        try:
            await asyncio.gather(upstream(), downstream(), return_exceptions=True)
        finally:
            for listener in listeners:
                listener.close()


class Bench:
    def __init__(self, options):
        self.options = options
        self.build = os.path.abspath(options.build)
        self.scratch = stack.Scratch(options.workdir, "granary-mode-e-")
        self.source = self.scratch.path("source")
        self.link_source = self.scratch.path("link-source")
        self.link = None
        self.md5s = {}
        self.received = self.scratch.path("received")
        self.results = {}  # (case, direction) -> [MB/s], one a round
        self.appliance = None

    def start(self):
        if self.options.dsi == "granary":
            self.appliance = stack.Appliance(self.scratch, self.build)
            self.appliance.make_bucket()
            self.server = stack.GridftpServer(self.scratch, self.build, self.appliance)
        else:
            self.server = MemfsServer(self.scratch, self.build)
        stack.write_file(self.source, self.options.size)
        if self.options.link_delay:
            stack.write_file(self.link_source, self.options.link_size)
            self.link = DelayedLink(self.server.port, self.options.link_delay / 1000, self.options.link_buffer)

    def close(self):
        if self.link:
            self.link.close()
        self.scratch.close()

    def cases(self):
        """(name, client options) of every case but the direct one; link cases go through the delayed link."""
        found = [("MODE S", ["--mode", "S"])]
        found += [("MODE E, %d stream%s" % (n, "s" if n > 1 else ""), ["-p", str(n)]) for n in self.options.streams]
        if self.options.link_delay:
            link = ["--tcp-buffer", str(self.options.link_buffer)]
            found += [("link: MODE S", ["--mode", "S"] + link)]
            found += [("link: MODE E, %d stream%s" % (n, "s" if n > 1 else ""), ["-p", str(n)] + link)
                      for n in self.options.streams]
        return found

    def copy(self, arguments):
        command = [os.path.join(self.build, "bin", "tarvex-gridftp-copy"), "--timeout", "600"] + arguments
        environment = dict(os.environ, TARVEX_GRIDFTP_PASSWORD=stack.PASSWORD)
        subprocess.run(command, check=True, env=environment, stdin=subprocess.DEVNULL)

    def url(self, name, link):
        port = self.link.port if link else self.server.port
        return "ftp://%s@127.0.0.1:%d/%s/%s" % (stack.USER, port, stack.BUCKET, name)

    def object_url(self, name):
        return "%s/%s/%s" % (self.appliance.endpoint, stack.BUCKET, name)

    @staticmethod
    def timed(action, size):
        started = time.monotonic()
        action()
        return size / (time.monotonic() - started) / MB

    def remove(self, name):
        if os.path.exists(self.received):
            os.unlink(self.received)
        if self.appliance:
            connection = self.appliance.connection()
            connection.request("DELETE", "/%s/%s" % (stack.BUCKET, name))
            connection.close()
        else:
            os.unlink(os.path.join(self.server.root, stack.BUCKET, name))

    def run_case(self, name, arguments, checked):
        key = "file-%d" % len(self.results)
        link = name.startswith("link")
        source, size = (self.link_source, self.options.link_size) if link else (self.source, self.options.size)
        if arguments is None:
            up = self.timed(lambda: subprocess.run(
                stack.curl_s3("--header", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--upload-file", source,
                              self.object_url(key)), check=True), size)
            down = self.timed(lambda: subprocess.run(
                stack.curl_s3("--output", self.received, self.object_url(key)), check=True), size)
        else:
            up = self.timed(lambda: self.copy(arguments + [source, self.url(key, link)]), size)
            down = self.timed(lambda: self.copy(arguments + [self.url(key, link), self.received]), size)
        if name not in checked:
            if source not in self.md5s:
                self.md5s[source] = stack.md5_of_file(source)
            if stack.md5_of_file(self.received) != self.md5s[source]:
                raise RuntimeError("%s: the file came back different" % name)
            checked.add(name)
        self.remove(key)
        self.results.setdefault((name, "up"), []).append(up)
        self.results.setdefault((name, "down"), []).append(down)
        print("  %-26s up %8.1f MB/s   down %8.1f MB/s" % (name, up, down), flush=True)

    def run(self):
        cases = ([("direct appliance", None)] if self.appliance else []) + self.cases()
        checked = set()
        for round_number in range(self.options.rounds):
            print("round %d" % (round_number + 1), flush=True)
            turn = round_number % len(cases)
            for name, arguments in cases[turn:] + cases[:turn]:
                self.run_case(name, arguments, checked)

    def cell(self, name, direction):
        values = self.results[(name, direction)]
        return "%.0f [%.0f-%.0f]" % (statistics.median(values), min(values), max(values))

    def ratio(self, top, bottom, direction):
        """The median of the ratios within a round."""
        pairs = zip(self.results[(top, direction)], self.results[(bottom, direction)])
        return statistics.median(a / b for a, b in pairs)

    def print_table(self):
        size = self.options.size
        print()
        print("%s up and down, %s, %d rounds; MB/s, median [min-max]" %
              ("%d MiB" % (size >> 20) if size >= 1 << 20 else "%d bytes" % size,
               "granary plug-in + granary-appliance over HTTP" if self.appliance else "memfs test plug-in",
               self.options.rounds))
        if self.options.link_delay:
            print("link: %d MiB through a relay that delays each data connection's bytes by %d ms with at most "
                  "%d bytes on their way (SBUF and the client's own buffers set to the same)"
                  % (self.options.link_size >> 20, self.options.link_delay, self.options.link_buffer))
        print()
        print("| Case | Up | Down |")
        print("|---|---:|---:|")
        names = [name for name, _ in ([("direct appliance", None)] if self.appliance else []) + self.cases()]
        for name in names:
            print("| %s | %s | %s |" % (name, self.cell(name, "up"), self.cell(name, "down")))
        streams = self.options.streams
        print()
        if 4 in streams:
            for direction in ("up", "down"):
                print("MODE E 4 streams / MODE S, %s: %.2f" %
                      (direction, self.ratio("MODE E, 4 streams", "MODE S", direction)))
        if self.options.link_delay and len(streams) > 1:
            most, one = max(streams), min(streams)
            for direction in ("up", "down"):
                print("link: %d streams / %d stream, %s: %.2f" % (
                    most, one, direction, self.ratio("link: MODE E, %d streams" % most,
                                                     "link: MODE E, %d stream%s" % (one, "s" if one > 1 else ""),
                                                     direction)))


def parse(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("build", help="the build folder (its bin/ and lib/)")
    parser.add_argument("--size", type=size_argument, default=1 << 30, help="file size (1G)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--streams", default="1,2,4,8", help="MODE E stream counts (1,2,4,8)")
    parser.add_argument("--link-delay", type=int, default=25,
                        help="milliseconds the emulated link delays data (25; 0: no link rows)")
    parser.add_argument("--link-buffer", type=size_argument, default=128 << 10,
                        help="bytes of one data connection on their way over the link, and its TCP buffers (128K)")
    parser.add_argument("--link-size", type=size_argument, default=64 << 20, help="file size over the link (64M)")
    parser.add_argument("--dsi", choices=("granary", "memfs"), default="granary")
    parser.add_argument("--workdir", default=None, help="where the scratch folder goes (default: the system's)")
    options = parser.parse_args(arguments)
    options.streams = [int(n) for n in options.streams.split(",") if n]
    return options


def main():
    # A plain kill still removes the scratch folder and its processes.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(1))
    options = parse(sys.argv[1:])
    bench = Bench(options)
    try:
        bench.start()
        print("scratch folder %s; server on port %d" % (bench.scratch.folder, bench.server.port), flush=True)
        bench.run()
        bench.print_table()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
