#!/usr/bin/env python3
"""Our server beside reference servers, side by side, in alternating rounds.

Starts in a scratch folder, on loopback and ports of their own:
  ours    tarvex-gridftp-server + granary plug-in + granary-appliance over HTTP
  direct  curl (or a keep-alive Python client) signed straight to that appliance
  vsftpd  vsftpd on local disk (anonymous, write enabled)
  nginx   nginx with dav_methods PUT on local disk; an upload ends with fsync
  rclone  rclone serve webdav over an S3 remote on the same appliance

and prints, for each work, the median and min-max over the rounds, the ratio
ours / theirs (median of the ratios within a round), the CPU the serving
processes spent (ours: server and its sessions + appliance), the appliance
requests per command of ours and the largest private RSS of a session process.

  bench/compare.py BUILD_DIR [--quick] [--works up,down,...] [--peers direct,vsftpd,...] [sizes...]

Works: up (upload with ALLO), spool (upload without ALLO), down, multi (N
clients at once, up then down each), small (small files up and down), list
(listing a folder of many entries). Each work runs each selected peer in every
round; the order of the servers turns by one each round.
"""
import argparse
import concurrent.futures
import ftplib
import http.client
import io
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_stack as stack  # noqa: E402

MB = 1e6
GIB = 1 << 30
FTP_TIMEOUT = 600
SETTLE_SECONDS = 10
SAMPLE_SECONDS = 0.2
LISTING_FILL_THREADS = 8

WORKS = ["up", "spool", "down", "multi", "small", "list", "session"]
SERVERS = ["ours", "direct", "relay", "relay2", "vsftpd", "nginx", "rclone"]
# Which servers take part in each work.
WORK_SERVERS = {
    "up": ["ours", "direct", "relay", "relay2", "vsftpd", "nginx", "rclone"],
    "spool": ["ours"],
    "down": ["ours", "direct", "relay", "relay2", "vsftpd", "nginx", "rclone"],
    "multi": ["ours", "direct", "vsftpd", "nginx"],
    "small": ["ours", "direct", "vsftpd"],
    "list": ["ours", "direct", "vsftpd", "rclone"],
    "session": ["ours", "direct"],
}
TITLES = {"ours": "Ours", "direct": "Direct appliance", "relay": "Appliance through socat",
          "relay2": "Appliance through a two-thread block relay",
          "vsftpd": "vsftpd (+fsync)", "nginx": "nginx (PUT+fsync)", "rclone": "rclone WebDAV over S3"}
# curl's own clock: from the end of the log-in and set-up (FTP) or the connection (HTTP)
# to the last byte, so that a login's cost does not move a transfer's rate.
CURL_TIMES = ["--write-out", "%{time_pretransfer} %{time_total}"]


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def run_timed(command):
    """Runs a curl command with CURL_TIMES; returns its transfer seconds (without login or connect)."""
    output = subprocess.run(command + CURL_TIMES, check=True, capture_output=True, text=True).stdout
    pretransfer, total = (float(word) for word in output.split()[-2:])
    return max(total - pretransfer, 1e-6)


def flush_file(path):
    """What the appliance does before it answers a PUT: the file's bytes on disk."""
    descriptor = os.open(path, os.O_RDONLY)
    os.fsync(descriptor)
    os.close(descriptor)


def curl_ftp(*args, user=(stack.USER, stack.PASSWORD)):
    login = ["--user", "%s:%s" % user] if user else []
    return ["curl", "--silent", "--show-error", "--fail"] + login + list(args)


def curl_http(*args):
    return ["curl", "--silent", "--show-error", "--fail"] + list(args)


class SessionMemory:
    """Samples the private RSS of the server's session processes while a work runs."""

    def __init__(self, server_pid):
        self.server_pid = server_pid
        self.largest = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample)
        self.thread.start()

    def _sample(self):
        while not self.stop.is_set():
            for child in stack.live_children_of(self.server_pid):
                self.largest = max(self.largest, stack.private_rss_kib(child))
            self.stop.wait(SAMPLE_SECONDS)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.largest


class Sample:
    def __init__(self, value, cpu, amount, requests=None, session_kib=0, transfer_value=None):
        self.value = value          # MB/s, files/s or seconds
        self.cpu = cpu              # CPU seconds of the serving processes
        self.amount = amount        # bytes moved, files moved or listings done
        self.requests = requests    # appliance requests per command (ours)
        self.session_kib = session_kib
        self.transfer_value = transfer_value  # MB/s from the transfer command on (no login)
        self.front_cpu = 0.0        # ours: the server and its sessions alone; relay: socat alone


class Bench:
    def __init__(self, options):
        self.options = options
        self.build = os.path.abspath(options.build)
        self.scratch = stack.Scratch(options.workdir, "granary-compare-")
        self.results = {}  # (work, server) -> [Sample], one a round
        self.commands = []  # (command, {kind: count}) of ours
        self.source = self.scratch.path("source")
        self.multi_source = self.scratch.path("multi-source")
        self.listing_ready = set()

    # ---- set-up ----

    def start(self):
        servers = set(self.options.servers)
        self.appliance = stack.Appliance(self.scratch, self.build)
        self.appliance.make_bucket()
        self.ours = stack.GridftpServer(self.scratch, self.build, self.appliance, self.options.server_flags.split())
        self.vsftpd = stack.Vsftpd(self.scratch) if "vsftpd" in servers else None
        self.nginx = stack.Nginx(self.scratch) if "nginx" in servers else None
        self.rclone = stack.RcloneWebdav(self.scratch, self.appliance) if "rclone" in servers else None
        self.relay = stack.SocatRelay(self.scratch, self.appliance) if "relay" in servers else None
        self.relay2 = stack.BlockRelay(self.scratch, self.build, self.appliance) if "relay2" in servers else None
        works = set(self.options.works)
        if works & {"up", "spool", "down"}:
            stack.write_file(self.source, self.options.size)
            self.source_md5 = stack.md5_of_file(self.source)
        if "multi" in works:
            stack.write_file(self.multi_source, self.options.multi_size)

    def close(self):
        self.scratch.close()

    def serving_pids(self, server):
        return {"ours": [self.ours.pid, self.appliance.pid], "direct": [self.appliance.pid],
                "relay": [self.relay.pid, self.appliance.pid] if self.relay else [],
                "relay2": [self.relay2.pid, self.appliance.pid] if self.relay2 else [],
                "vsftpd": [self.vsftpd.pid] if self.vsftpd else [], "nginx": self.nginx.pids if self.nginx else [],
                "rclone": [self.rclone.pid, self.appliance.pid] if self.rclone else []}[server]

    def settle(self, server):
        """Waits until the sessions of a work have ended, so that their CPU is counted."""
        parent = {"ours": self.ours.pid, "vsftpd": self.vsftpd.pid if self.vsftpd else None}.get(server)
        if parent is None:
            return
        deadline = time.monotonic() + SETTLE_SECONDS
        while stack.live_children_of(parent) and time.monotonic() < deadline:
            time.sleep(0.05)

    def measure(self, server, commands, action):
        """Runs action() -> (value, amount) and returns its Sample with CPU and requests per
        command (commands None: one command per unit of the amount, as one file each)."""
        pids = self.serving_pids(server)
        counts = self.appliance.request_counts() if server == "ours" else None
        memory = SessionMemory(self.ours.pid) if server == "ours" else None
        # vsftpd drops the times of its sessions when they end: those are sampled while they run.
        sampler = stack.TreeCpuSampler(self.vsftpd.pid) if server == "vsftpd" else None
        front = stack.tree_cpu_seconds(pids[0]) if pids else 0.0
        cpu = sum(stack.tree_cpu_seconds(pid) for pid in pids)
        try:
            value, amount, *transfer = action()
            self.settle(server)
        finally:
            sampled = sampler.finish() if sampler else 0
            session_kib = memory.finish() if memory else 0
        cpu = sampled if sampler else sum(stack.tree_cpu_seconds(pid) for pid in pids) - cpu
        requests = None
        if counts is not None:
            commands = commands or max(1, amount)
            requests = sum(stack.request_delta(counts, self.appliance.request_counts()).values()) / commands
        sample = Sample(value, cpu, amount, requests, session_kib, transfer[0] if transfer else None)
        if server in ("ours", "relay", "relay2"):
            sample.front_cpu = stack.tree_cpu_seconds(pids[0]) - front
        return sample

    # ---- one transfer each way ----

    def upload(self, server, name, allo=True):
        """Uploads the source file; returns, after the server has it, the seconds from the
        transfer command on (the flush of vsftpd and nginx, and rclone's wait, included)."""
        size = self.options.size
        if server == "ours":
            return run_timed(curl_ftp(*(["--quote", "ALLO %d" % size] if allo else []), "--upload-file",
                                      self.source, self.ours.url("%s/%s" % (stack.BUCKET, name))))
        if server in ("direct", "relay", "relay2"):
            endpoint = self.http_endpoint(server)
            return run_timed(stack.curl_s3("--header", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--upload-file",
                                           self.source, "%s/%s/%s" % (endpoint, stack.BUCKET, name)))
        if server == "vsftpd":
            seconds = run_timed(curl_ftp("--quote", "ALLO %d" % size, "--upload-file", self.source,
                                         self.vsftpd.url(name), user=None))
            after = lambda: flush_file(os.path.join(self.vsftpd.data, name))
        elif server == "nginx":
            seconds = run_timed(curl_http("--upload-file", self.source, self.nginx.url(name)))
            after = lambda: flush_file(os.path.join(self.nginx.root, name))
        else:
            seconds = run_timed(curl_http("--upload-file", self.source, self.rclone.url(name)))
            after = lambda: self.wait_visible(name)
        start = time.monotonic()
        after()
        return seconds + time.monotonic() - start

    def wait_visible(self, name):
        connection = self.appliance.connection()
        try:
            while True:
                status, _ = connection.request("HEAD", "/%s/%s" % (stack.BUCKET, name))
                if status == 200:
                    return
                time.sleep(0.01)
        finally:
            connection.close()

    def http_endpoint(self, server):
        return {"direct": self.appliance.endpoint, "relay": self.relay.endpoint if self.relay else None,
                "relay2": self.relay2.endpoint if self.relay2 else None}[server]

    def download(self, server, name, output="/dev/null"):
        """Returns the seconds from the transfer command on."""
        if server == "ours":
            return run_timed(curl_ftp("--output", output, self.ours.url("%s/%s" % (stack.BUCKET, name))))
        if server in ("direct", "relay", "relay2"):
            endpoint = self.http_endpoint(server)
            return run_timed(stack.curl_s3("--output", output, "%s/%s/%s" % (endpoint, stack.BUCKET, name)))
        if server == "vsftpd":
            return run_timed(curl_ftp("--output", output, self.vsftpd.url(name), user=None))
        if server == "nginx":
            return run_timed(curl_http("--output", output, self.nginx.url(name)))
        return run_timed(curl_http("--output", output, self.rclone.url(name)))

    def remove(self, server, name):
        """Frees the disk after a round (untimed)."""
        if server in ("ours", "direct", "relay", "relay2", "rclone"):
            connection = self.appliance.connection()
            connection.request("DELETE", "/%s/%s" % (stack.BUCKET, name))
            connection.close()
        elif server == "vsftpd":
            path = os.path.join(self.vsftpd.data, name)
            if os.path.exists(path):
                os.unlink(path)
        elif server == "nginx":
            path = os.path.join(self.nginx.root, name)
            if os.path.exists(path):
                os.unlink(path)

    @staticmethod
    def timed(action, amount):
        """(MB/s of the whole client process, amount, MB/s from the transfer command on)."""
        start = time.monotonic()
        transfer_seconds = action()
        seconds = time.monotonic() - start
        return amount / MB / seconds, amount, amount / MB / transfer_seconds

    # ---- the works ----

    def work_up(self, server, round_number, allo=True):
        name = "%s-%s-r%d" % (server, "up" if allo else "spool", round_number)

        sample = self.measure(server, 1, lambda: self.timed(lambda: self.upload(server, name, allo),
                                                            self.options.size))
        if "down" not in self.options.works or not allo or server == "rclone":
            self.remove(server, name)
        return sample

    def work_spool(self, server, round_number):
        return self.work_up(server, round_number, allo=False)

    def work_down(self, server, round_number):
        name = "%s-up-r%d" % (server, round_number)
        if server == "rclone":
            # What rclone uploaded stays in its write cache and would be read from there:
            # it reads a file it has never seen, put straight on the appliance.
            name = "rclone-down-r%d" % round_number
            self.upload("direct", name)
            self.rclone.restart()
        elif "up" not in self.options.works:
            self.upload(server, name)

        sample = self.measure(server, 1, lambda: self.timed(lambda: self.download(server, name), self.options.size))
        if server == "ours" and round_number == 0:
            self.check_download(server, name)
        self.remove(server, name)
        return sample

    def check_download(self, server, name):
        target = self.scratch.path("check")
        self.download(server, name, target)
        same = stack.md5_of_file(target) == self.source_md5
        os.unlink(target)
        if not same:
            raise RuntimeError("%s: the downloaded file differs from the uploaded one" % server)

    def work_multi(self, server, round_number):
        clients = self.options.clients
        size = self.options.multi_size
        names = ["%s-multi-r%d-c%d" % (server, round_number, client) for client in range(clients)]
        up = {"ours": lambda name: curl_ftp("--quote", "ALLO %d" % size, "--upload-file", self.multi_source,
                                            self.ours.url("%s/%s" % (stack.BUCKET, name))),
              "direct": lambda name: stack.curl_s3("--header", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                                   "--upload-file", self.multi_source,
                                                   "%s/%s/%s" % (self.appliance.endpoint, stack.BUCKET, name)),
              "vsftpd": lambda name: curl_ftp("--quote", "ALLO %d" % size, "--upload-file", self.multi_source,
                                              self.vsftpd.url(name), user=None),
              "nginx": lambda name: curl_http("--upload-file", self.multi_source, self.nginx.url(name))}[server]
        down = {"ours": lambda name: curl_ftp("--output", "/dev/null", self.ours.url("%s/%s" % (stack.BUCKET, name))),
                "direct": lambda name: stack.curl_s3("--output", "/dev/null",
                                                     "%s/%s/%s" % (self.appliance.endpoint, stack.BUCKET, name)),
                "vsftpd": lambda name: curl_ftp("--output", "/dev/null", self.vsftpd.url(name), user=None),
                "nginx": lambda name: curl_http("--output", "/dev/null", self.nginx.url(name))}[server]

        def client(name):
            run(up(name))
            if server == "nginx":
                flush_file(os.path.join(self.nginx.root, name))
            elif server == "vsftpd":
                flush_file(os.path.join(self.vsftpd.data, name))
            run(down(name))

        def action():
            start = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(clients) as pool:
                for done in [pool.submit(client, name) for name in names]:
                    done.result()
            amount = 2 * clients * size
            return amount / MB / (time.monotonic() - start), amount
        sample = self.measure(server, 2 * clients, action)
        for name in names:
            self.remove(server, name)
        return sample

    def work_small(self, server, round_number):
        """Two samples: files per second up, then down (the same files)."""
        folder = "%s-small-r%d" % (server, round_number)
        data = os.urandom(self.options.file_size)
        names = ["f%05d" % index for index in range(self.options.files)]
        limit = self.options.small_time_limit
        done = []

        def up():
            start = time.monotonic()
            if server == "direct":
                connection = self.appliance.connection()
                for name in names:
                    status, body = connection.request("PUT", "/%s/%s/%s" % (stack.BUCKET, folder, name), data)
                    if status != 200:
                        raise RuntimeError("PUT: HTTP %d %s" % (status, body[:200]))
                    done.append(name)
                    if time.monotonic() - start > limit:
                        break
                connection.close()
            else:
                ftp = self.ftp_login(server)
                base = self.ftp_folder(server, ftp, folder)
                for name in names:
                    ftp.sendcmd("ALLO %d" % len(data))
                    ftp.storbinary("STOR %s/%s" % (base, name), io.BytesIO(data))
                    if server == "vsftpd":
                        flush_file(os.path.join(self.vsftpd.data, folder, name))
                    done.append(name)
                    if time.monotonic() - start > limit:
                        break
                ftp.quit()
            return len(done) / (time.monotonic() - start), len(done)

        def down():
            start = time.monotonic()
            if server == "direct":
                connection = self.appliance.connection()
                for name in done:
                    status, body = connection.request("GET", "/%s/%s/%s" % (stack.BUCKET, folder, name))
                    if status != 200 or body != data:
                        raise RuntimeError("GET %s: HTTP %d, %d bytes" % (name, status, len(body)))
                connection.close()
            else:
                ftp = self.ftp_login(server)
                base = self.ftp_base(server, folder)
                for name in done:
                    received = []
                    ftp.retrbinary("RETR %s/%s" % (base, name), received.append)
                    if b"".join(received) != data:
                        raise RuntimeError("RETR %s: the file differs" % name)
                ftp.quit()
            return len(done) / (time.monotonic() - start), len(done)

        first = self.measure(server, None, up)
        second = self.measure(server, None, down)
        return first, second

    def ftp_login(self, server):
        ftp = ftplib.FTP()
        if server == "ours":
            ftp.connect("127.0.0.1", self.ours.port, timeout=FTP_TIMEOUT)
            ftp.login(stack.USER, stack.PASSWORD)
        else:
            ftp.connect("127.0.0.1", self.vsftpd.port, timeout=FTP_TIMEOUT)
            ftp.login("anonymous", "")
        return ftp

    @staticmethod
    def ftp_base(server, folder):
        return "/%s/%s" % (stack.BUCKET, folder) if server == "ours" else "/data/" + folder

    def ftp_folder(self, server, ftp, folder):
        base = self.ftp_base(server, folder)
        ftp.mkd(base)
        return base

    def fill_listing(self, server):
        """The folder of many entries, made once per store (untimed)."""
        count = self.options.entries
        store = "local" if server == "vsftpd" else "appliance"
        if store in self.listing_ready:
            return
        start = time.monotonic()
        if store == "local":
            folder = os.path.join(self.vsftpd.data, "many")
            os.mkdir(folder)
            for index in range(count):
                open(os.path.join(folder, "object-%06d" % index), "w").close()
        else:
            def put_range(first, last):
                for index in range(first, last):
                    # A connection each: a reused one may wait on delayed acknowledgements.
                    connection = self.appliance.connection()
                    status, body = connection.request("PUT", "/%s/many/object-%06d" % (stack.BUCKET, index))
                    connection.close()
                    if status != 200:
                        raise RuntimeError("PUT: HTTP %d %s" % (status, body[:200]))
            step = (count + LISTING_FILL_THREADS - 1) // LISTING_FILL_THREADS
            with concurrent.futures.ThreadPoolExecutor(LISTING_FILL_THREADS) as pool:
                for done in [pool.submit(put_range, first, min(first + step, count))
                             for first in range(0, count, step)]:
                    done.result()
        print("  (%d entries made on the %s in %.0f s)" % (count, store, time.monotonic() - start), flush=True)
        self.listing_ready.add(store)

    def work_list(self, server, round_number):
        self.fill_listing(server)
        if server == "rclone":
            self.rclone.restart()
        count = self.options.entries

        def action():
            start = time.monotonic()
            if server == "direct":
                connection = self.appliance.connection()
                listed = len(connection.list_keys("many/"))
                connection.close()
            elif server == "rclone":
                body = subprocess.run(curl_http("--request", "PROPFIND", "--header", "Depth: 1",
                                                self.rclone.url("many/")), check=True, capture_output=True).stdout
                listed = body.count(b"<D:response>") - 1
            else:
                url = self.ours.url("%s/many/" % stack.BUCKET) if server == "ours" else self.vsftpd.url("many/")
                output = subprocess.run(curl_ftp(url, user=None if server == "vsftpd" else
                                                 (stack.USER, stack.PASSWORD)),
                                        check=True, capture_output=True).stdout
                listed = len(output.splitlines())
            seconds = time.monotonic() - start
            if listed != count:
                raise RuntimeError("%s listed %d entries, not %d" % (server, listed, count))
            return seconds, 1
        return self.measure(server, 1, action)

    def work_session(self, server, round_number):
        """What one new session costs: a 4 KiB download in a session of its own, --sessions
        times; three samples (milliseconds, median of the round): connect to the first byte
        without the login, the login alone (USER and PASS: the password hash is a security
        setting, reported apart), and connect to the first byte in all."""
        path = "/%s/session-probe" % stack.BUCKET
        if round_number == 0 and not getattr(self, "session_probe_made", False):
            connection = self.appliance.connection()
            status, body = connection.request("PUT", path, os.urandom(4096))
            connection.close()
            if status != 200:
                raise RuntimeError("PUT: HTTP %d %s" % (status, body[:200]))
            self.session_probe_made = True
        without_login, login, total = [], [], []
        for _ in range(self.options.sessions):
            if server == "ours":
                start, greeted, logged_in, first_byte = stack.ftp_session_times(self.ours.port, path, FTP_TIMEOUT)
                login.append(1000 * (logged_in - greeted))
            else:
                start = time.monotonic()
                connection = http.client.HTTPConnection("127.0.0.1", self.appliance.port, timeout=FTP_TIMEOUT)
                connection.request("GET", path, headers=stack.signed_headers("GET", path))
                answer = connection.getresponse()
                answer.read(1)
                first_byte = time.monotonic()
                answer.read()
                connection.close()
                logged_in = greeted = start
            total.append(1000 * (first_byte - start))
            without_login.append(1000 * (first_byte - start - (logged_in - greeted)))
        samples = [Sample(statistics.median(without_login), 0, 1), Sample(statistics.median(total), 0, 1)]
        if login:
            samples.append(Sample(statistics.median(login), 0, 1))
        return samples

    # ---- appliance requests per command ----

    def count_commands(self):
        """Each command once, in a session of its own after an uncounted login, so that
        no command is served from what an earlier one left in the session's caches."""
        data = os.urandom(self.options.file_size)
        path = "/%s/requests/one" % stack.BUCKET
        steps = [
            ("login (USER, PASS)", None),
            ("MKD", lambda ftp: ftp.mkd("/%s/requests" % stack.BUCKET)),
            ("STOR with ALLO (4 KiB)", lambda ftp: (ftp.sendcmd("ALLO %d" % len(data)),
                                                    ftp.storbinary("STOR " + path, io.BytesIO(data)))),
            ("SIZE", lambda ftp: ftp.size(path)),
            ("MDTM", lambda ftp: ftp.sendcmd("MDTM " + path)),
            ("RETR (4 KiB)", lambda ftp: ftp.retrbinary("RETR " + path, lambda block: None)),
            ("CKSM MD5", lambda ftp: ftp.sendcmd("CKSM MD5 0 -1 " + path)),
            ("MLSD of the folder", lambda ftp: list(ftp.mlsd("/%s/requests" % stack.BUCKET))),
            ("LIST of the folder", lambda ftp: ftp.retrlines("LIST /%s/requests" % stack.BUCKET, lambda line: None)),
            ("DELE", lambda ftp: ftp.delete(path)),
            ("STOR without ALLO (4 KiB)", lambda ftp: ftp.storbinary("STOR " + path, io.BytesIO(data))),
            ("DELE", lambda ftp: ftp.delete(path)),
            ("RMD", lambda ftp: ftp.rmd("/%s/requests" % stack.BUCKET)),
        ]
        for title, step in steps:
            ftp = None if step is None else self.ftp_login("ours")
            before = self.appliance.request_counts()
            try:
                if step is None:
                    ftp = self.ftp_login("ours")
                else:
                    step(ftp)
                outcome = ""
            except ftplib.Error as error:
                outcome = " (refused: %s)" % str(error).strip()[:60]
            self.commands.append((title + outcome, stack.request_delta(before, self.appliance.request_counts())))
            ftp.quit()

    # ---- rounds and the table ----

    def run(self):
        works = [work for work in WORKS if work in self.options.works]
        for round_number in range(self.options.rounds):
            turn = round_number % len(SERVERS)
            order = SERVERS[turn:] + SERVERS[:turn]
            print("round %d of %d" % (round_number + 1, self.options.rounds), flush=True)
            for work in works:
                for server in order:
                    if server not in WORK_SERVERS[work] or server not in self.options.servers:
                        continue
                    outcome = getattr(self, "work_" + work)(server, round_number)
                    if work == "small":
                        self.record("small-up", server, outcome[0])
                        self.record("small-down", server, outcome[1])
                    elif work == "session":
                        for name, sample in zip(("session", "session-total", "session-login"), outcome):
                            self.record(name, server, sample)
                    else:
                        self.record(work, server, outcome)
        if self.options.count_requests:
            self.count_commands()

    def record(self, work, server, sample):
        self.results.setdefault((work, server), []).append(sample)
        if sample.transfer_value is not None:
            self.results.setdefault((work + "-transfer", server), []).append(
                Sample(sample.transfer_value, sample.cpu, sample.amount, sample.requests, sample.session_kib))
        print("  %-10s %-7s %10.2f  cpu %.2f s%s" % (work, server, sample.value, sample.cpu,
                                                    "" if sample.requests is None else
                                                    "  requests/command %.1f" % sample.requests), flush=True)

    def rows(self):
        options = self.options
        size = "%s" % human(options.size)
        return [
            ("up", "upload %s with ALLO (MB/s)" % size, "MB/s"),
            ("up-transfer", "the same, from the transfer command on (MB/s)", "MB/s"),
            ("spool", "upload %s without ALLO, spooled (MB/s)" % size, "MB/s"),
            ("spool-transfer", "the same, from the transfer command on (MB/s)", "MB/s"),
            ("down", "download %s (MB/s)" % size, "MB/s"),
            ("down-transfer", "the same, from the transfer command on (MB/s)", "MB/s"),
            ("multi", "%d clients, %s up then down each (MB/s total)" % (options.clients, human(options.multi_size)),
             "MB/s"),
            ("small-up", "%d files of %s up (files/s)" % (options.files, human(options.file_size)), "files/s"),
            ("small-down", "%d files of %s down (files/s)" % (options.files, human(options.file_size)), "files/s"),
            ("list", "listing %d entries (s)" % options.entries, "s"),
            ("session", "4 KiB download in a new session, connect to first byte without the login (ms)", "ms"),
            ("session-login", "the login alone: USER and PASS with the password's hash (ms)", "ms"),
            ("session-total", "4 KiB download in a new session, connect to first byte (ms)", "ms"),
        ]

    def print_tables(self):
        servers = [server for server in SERVERS if server in self.options.servers]
        rows = [row for row in self.rows() if any((row[0], server) in self.results for server in servers)]
        print("\n### Figures: median [min-max] over %d rounds; (×) is ours ÷ theirs, the median of the ratios in "
              "a round (for listing: their time ÷ ours)\n" % self.options.rounds)
        print("| Work | " + " | ".join(TITLES[server] for server in servers) + " |")
        print("|---" * (len(servers) + 1) + "|")
        for work, title, _ in rows:
            cells = [self.cell(work, server) for server in servers]
            print("| %s | %s |" % (title, " | ".join(cells)))
        print("\n### CPU of the serving processes (ours: server with its sessions + appliance; rclone: rclone + "
              "appliance), median\n")
        print("| Work | " + " | ".join(TITLES[server] for server in servers) + " |")
        print("|---" * (len(servers) + 1) + "|")
        for work, title, unit in rows:
            if work.endswith("-transfer") or unit == "ms":
                continue
            cells = [self.cpu_cell(work, server, unit) for server in servers]
            print("| %s | %s |" % (title, " | ".join(cells)))
        fronts = [server for server in ("relay", "relay2") if server in servers]
        front_rows = [row for row in rows if row[2] == "MB/s" and not row[0].endswith("-transfer")
                      and (row[0], "ours") in self.results
                      and any((row[0], server) in self.results for server in fronts)]
        if front_rows:
            names = {"relay": "socat", "relay2": "block relay"}
            print("\n### CPU without the appliance (ours: the server with its sessions; the relays alone), median\n")
            print("| Work | Ours | " + " | ".join("%s | ours ÷ %s" % (TITLES[server], names[server])
                                                 for server in fronts) + " |")
            print("|---" * (2 + 2 * len(fronts)) + "|")
            for work, title, _ in front_rows:
                ours = self.front_cpu_per_gib(work, "ours")
                cells = []
                for server in fronts:
                    theirs = self.front_cpu_per_gib(work, server)
                    cells += ["%.2f s/GiB" % theirs if theirs else "", "%.2f" % (ours / theirs) if theirs else ""]
                print("| %s | %.2f s/GiB | %s |" % (title, ours, " | ".join(cells)))
        print("\n### Ours: appliance requests per command and the largest private RSS of a session process\n")
        print("| Work | requests per command (median) | session private RSS (largest) |")
        print("|---|---|---|")
        for work, title, unit in rows:
            samples = self.results.get((work, "ours"))
            if samples and not work.endswith("-transfer") and unit != "ms":
                requests = statistics.median(sample.requests for sample in samples)
                largest = max(sample.session_kib for sample in samples)
                print("| %s | %.1f | %.1f MB |" % (title, requests, largest / 1024))
        if self.commands:
            print("\n### Ours: appliance requests caused by each command, each in a session of its own after "
                  "its login (cold caches)\n")
            print("| Command | requests | by kind |")
            print("|---|---|---|")
            for title, kinds in self.commands:
                detail = ", ".join("%s %d" % (kind, count) for kind, count in sorted(kinds.items()))
                print("| %s | %d | %s |" % (title, sum(kinds.values()), detail))

    def front_cpu_per_gib(self, work, server):
        samples = self.results.get((work, server))
        if not samples:
            return 0.0
        return statistics.median(sample.front_cpu / (sample.amount / GIB) for sample in samples)

    def cell(self, work, server):
        samples = self.results.get((work, server))
        if not samples:
            return ""
        values = [sample.value for sample in samples]
        text = "%s [%s-%s]" % (figure(statistics.median(values)), figure(min(values)), figure(max(values)))
        if work.startswith("small") and min(sample.amount for sample in samples) < self.options.files:
            text += " (time cap: %d files at least)" % min(sample.amount for sample in samples)
        ours = self.results.get((work, "ours"))
        if server != "ours" and ours:
            pairs = list(zip([sample.value for sample in ours], values))
            if work == "list" or work.startswith("session"):
                ratios = [theirs / mine for mine, theirs in pairs if mine > 0]
            else:
                ratios = [mine / theirs for mine, theirs in pairs if theirs > 0]
            if ratios:
                text += " (ours %.2f×)" % statistics.median(ratios)
        return text

    def cpu_cell(self, work, server, unit):
        samples = self.results.get((work, server))
        if not samples:
            return ""
        if unit == "MB/s":
            return "%.2f s/GiB" % statistics.median(sample.cpu / (sample.amount / GIB) for sample in samples)
        if unit == "files/s":
            return "%.2f ms/file" % statistics.median(1000 * sample.cpu / max(1, sample.amount) for sample in samples)
        return "%.2f s" % statistics.median(sample.cpu for sample in samples)


def figure(value):
    return "%.0f" % value if value >= 100 else "%.2f" % value if value < 10 else "%.1f" % value


def human(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale and size % scale == 0:
            return "%d %s" % (size // scale, unit)
    return "%d B" % size


def size_argument(text):
    scale = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


def parse(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("build", help="the build folder (its bin/ and lib/)")
    parser.add_argument("--works", default=",".join(WORKS), help="comma-separated works (default: all)")
    parser.add_argument("--peers", default="direct,relay,relay2,vsftpd,nginx,rclone",
                        help="comma-separated servers beside ours (default: all)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", type=size_argument, default=1 << 30, help="file size up and down (1G)")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--multi-size", type=size_argument, default=128 << 20, help="file size of each client (128M)")
    parser.add_argument("--files", type=int, default=1000, help="small files (1000)")
    parser.add_argument("--file-size", type=size_argument, default=4096, help="size of a small file (4K)")
    parser.add_argument("--small-time-limit", type=float, default=600,
                        help="seconds after which a small-files run stops and counts what it did (600)")
    parser.add_argument("--entries", type=int, default=100000, help="entries in the listed folder (100000)")
    parser.add_argument("--sessions", type=int, default=20, help="new sessions a round in the session work (20)")
    parser.add_argument("--no-count-requests", dest="count_requests", action="store_false",
                        help="skip the table of appliance requests per command")
    parser.add_argument("--quick", action="store_true",
                        help="a minute or two: 64 MiB, 2 clients of 16 MiB, 100 files, 2000 entries, 30 s cap")
    parser.add_argument("--workdir", default=None, help="where the scratch folder goes (default: the system's)")
    parser.add_argument("--server-flags", default="", help="more flags for our server, e.g. \"--block-size 262144\"")
    options = parser.parse_args(arguments)
    if options.quick:
        # Quick sizes are defaults: flags given beside --quick still win.
        parser.set_defaults(size=64 << 20, clients=2, multi_size=16 << 20, files=100, entries=2000,
                            small_time_limit=30)
        options = parser.parse_args(arguments)
    options.works = options.works.split(",")
    options.servers = ["ours"] + [peer for peer in options.peers.split(",") if peer]
    unknown = [name for name in options.works if name not in WORKS] + \
              [name for name in options.servers if name not in SERVERS]
    if unknown:
        parser.error("unknown work or peer: " + ", ".join(unknown))
    for program, server in (("vsftpd", "vsftpd"), ("nginx", "nginx"), ("rclone", "rclone"), ("curl", "ours"),
                            ("socat", "relay")):
        if server in options.servers and not shutil.which(program):
            parser.error("%s is not installed (Debian package %s)" % (program, program))
    return options


def main():
    # A plain kill still removes the scratch folder and its processes.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(1))
    options = parse(sys.argv[1:])
    bench = Bench(options)
    try:
        bench.start()
        print("scratch folder %s; appliance %s, our server on port %d" %
              (bench.scratch.folder, bench.appliance.endpoint, bench.ours.port), flush=True)
        bench.run()
        bench.print_tables()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
