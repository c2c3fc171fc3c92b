#!/usr/bin/env python3
"""Load and faults: N FTP sessions through our server against granary-appliance.

Each session runs rounds of: upload (with ALLO, or now and then spooled),
listing of its folder, download with an MD5 comparison, CKSM MD5, delete and a
check that the file is gone, with random sizes (0 included). With --faults, a
thread stops (SIGSTOP, then SIGCONT) or kills the appliance (restarted on the
same port and data) and the session processes at random moments.

At the end it reports failures by stage, mismatches (wrong bytes, wrong
checksum, a listing without the file, a delete that left it), hangs (a command
without an answer within --command-timeout, a session thread still running),
every failed upload that left a visible object on the appliance, and RSS and
descriptor counts of each process before and after. A failed upload whose
object is there whole was stored before its failure: the appliance or the
session went away after the last byte was put and before the 226, so the
client heard of a failure it may retry. That is listed, not counted as a
problem; any other object a failed upload leaves is. Exit status 1 when there
is a mismatch, a hang, a visible failed upload that is not the whole file, or
descriptor growth of the server, or, without faults, any failure.

  bench/load_harness.py BUILD_DIR [--sessions 4] [--rounds 10] [--faults stop,kill] ...

Loopback only; everything lives in a scratch folder that is removed at the end.
"""
import argparse
import ftplib
import hashlib
import io
import os
import random
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_stack as stack  # noqa: E402

FAULTS = ["stop-appliance", "kill-appliance", "stop-session", "kill-session"]
RECONNECT_SECONDS = 30
SETTLE_SECONDS = 15
JOIN_GRACE_SECONDS = 60


class Report:
    """What the sessions found; one lock guards all of it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rounds = 0
        self.failures = {}        # stage -> count
        self.failure_samples = []  # (session, round, stage, text), the first few
        self.mismatches = []
        self.hangs = []
        self.failed_uploads = []  # (path, data md5, size, what the client was told)
        self.leftovers = []       # files that may remain after a failed later stage
        self.faults = []
        self.sessions = {}        # session index -> {"first": reading, "last": reading, "logins": n}

    def failure(self, session, round_number, stage, error):
        with self.lock:
            self.failures[stage] = self.failures.get(stage, 0) + 1
            if len(self.failure_samples) < 20:
                self.failure_samples.append((session, round_number, stage, ("%s: %s" % (
                    type(error).__name__, error)).strip()[:160]))
            if isinstance(error, socket.timeout):
                self.hangs.append("session %d round %d: %s got no answer in time" % (session, round_number, stage))

    def mismatch(self, text):
        with self.lock:
            self.mismatches.append(text)


def reading(pid):
    return {"pid": pid, "rss": stack.rss_kib(pid), "private": stack.private_rss_kib(pid),
            "fds": stack.descriptor_count(pid)}


def format_reading(value):
    if not value or not value["pid"]:
        return "-"
    return "pid %d RSS %.1f MB (private %.1f MB), %d descriptors" % (
        value["pid"], value["rss"] / 1024, value["private"] / 1024, value["fds"])


def session_pid(server_pid, server_port, client_port):
    """The session process that serves the control connection from client_port."""
    inode = None
    with open("/proc/net/tcp") as handle:
        for line in handle.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port:
                inode = fields[9]
    if inode is None:
        return 0
    for child in stack.children_of(server_pid):
        try:
            for descriptor in os.listdir("/proc/%d/fd" % child):
                if os.readlink("/proc/%d/fd/%s" % (child, descriptor)) == "socket:[%s]" % inode:
                    return child
        except OSError:
            continue
    return 0


class Session(threading.Thread):
    def __init__(self, harness, index):
        super().__init__(name="session-%d" % index)
        self.harness = harness
        self.index = index
        self.random = random.Random(harness.options.seed * 1000 + index)
        self.ftp = None
        self.folder = "/%s/s%02d" % (stack.BUCKET, index)
        self.report = harness.report
        self.report.sessions[index] = {"first": None, "last": None, "logins": 0}

    def size(self):
        largest = self.harness.options.max_size
        pick = self.random.random()
        if pick < 0.1:
            return 0
        if pick < 0.2:
            return self.random.randint(1, 100)
        if pick < 0.6:
            return self.random.randint(1, min(largest, 64 << 10))
        return self.random.randint(1, largest)

    def connect(self):
        options = self.harness.options
        deadline = time.monotonic() + RECONNECT_SECONDS
        while True:
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.harness.server.port, timeout=options.command_timeout)
                ftp.login(stack.USER, stack.PASSWORD)
                break
            except (OSError, EOFError, ftplib.Error):
                ftp.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.ftp = ftp
        state = self.report.sessions[self.index]
        state["logins"] += 1
        pid = session_pid(self.harness.server.pid, self.harness.server.port, ftp.sock.getsockname()[1])
        if state["first"] is None:
            state["first"] = reading(pid)
        self.pid = pid

    def make_folder(self):
        """Once per session; it may exist already from an attempt cut short."""
        if self.report.sessions[self.index].get("folder"):
            return
        try:
            self.ftp.mkd(self.folder)
        except ftplib.error_perm:
            pass
        self.report.sessions[self.index]["folder"] = True

    def drop(self):
        if self.ftp:
            self.ftp.close()
        self.ftp = None

    def run(self):
        options = self.harness.options
        for round_number in range(options.rounds):
            if time.monotonic() > self.harness.deadline:
                break
            try:
                if self.ftp is None:
                    self.connect()
                    self.make_folder()
                self.round(round_number)
            except (OSError, EOFError, ftplib.Error) as error:
                self.report.failure(self.index, round_number, "login", error)
                self.drop()
            except Exception as error:  # noqa: BLE001 - a reply no stage expected: count it, go on
                self.report.failure(self.index, round_number, "unexpected", error)
                self.drop()
            with self.report.lock:
                self.report.rounds += 1
        if self.ftp:
            self.report.sessions[self.index]["last"] = reading(self.pid)
            try:
                self.ftp.quit()
            except (OSError, EOFError, ftplib.Error):
                pass
            self.drop()

    def step(self, round_number, stage, action):
        """Runs one stage; a failure is recorded and ends the round (and the connection)."""
        try:
            return True, action()
        except (OSError, EOFError, ftplib.Error) as error:
            self.report.failure(self.index, round_number, stage, error)
            self.last_error = (str(error) or type(error).__name__)[:160]
            self.drop()
            return False, None

    def round(self, round_number):
        size = self.size()
        data = self.random.randbytes(size)
        digest = hashlib.md5(data).hexdigest()
        name = "r%03d-%d" % (round_number, size)
        path = "%s/%s" % (self.folder, name)
        spooled = self.random.random() < 0.2
        where = "session %d round %d %s (%d bytes)" % (self.index, round_number, path, size)

        def upload():
            if not spooled:
                self.ftp.sendcmd("ALLO %d" % size)
            self.ftp.storbinary("STOR " + path, io.BytesIO(data))
        done, _ = self.step(round_number, "upload" + (" (spooled)" if spooled else ""), upload)
        if not done:
            with self.report.lock:
                self.report.failed_uploads.append((path, digest, size, self.last_error))
            return
        with self.report.lock:
            self.report.leftovers.append(path)

        done, names = self.step(round_number, "list", lambda: [entry for entry, _ in self.ftp.mlsd(self.folder)])
        if not done:
            return
        if name not in names:
            self.report.mismatch("%s: the listing lacks the file" % where)

        received = []
        done, _ = self.step(round_number, "download", lambda: self.ftp.retrbinary("RETR " + path, received.append))
        if not done:
            return
        got = b"".join(received)
        if got != data:
            self.report.mismatch("%s: downloaded %d bytes, MD5 %s, expected %s" % (
                where, len(got), hashlib.md5(got).hexdigest(), digest))

        done, answer = self.step(round_number, "cksm", lambda: self.ftp.sendcmd("CKSM MD5 0 -1 " + path))
        if not done:
            return
        if answer.split()[-1].lower() != digest:
            self.report.mismatch("%s: CKSM answered %r, MD5 is %s" % (where, answer, digest))

        done, _ = self.step(round_number, "delete", lambda: self.ftp.delete(path))
        if not done:
            return
        with self.report.lock:
            self.report.leftovers.remove(path)

        def gone():
            try:
                self.ftp.size(path)
                return False
            except ftplib.error_perm:
                return True
        done, absent = self.step(round_number, "check deleted", gone)
        if done and not absent:
            self.report.mismatch("%s: still there after DELE" % where)


class Faults(threading.Thread):
    """Stops or kills the appliance and session processes at random moments."""

    def __init__(self, harness):
        super().__init__(name="faults")
        self.harness = harness
        self.kinds = harness.options.fault_kinds
        self.random = random.Random(harness.options.seed)
        self.stop = threading.Event()

    def run(self):
        options = self.harness.options
        while not self.stop.wait(self.random.uniform(0.2, 2 * options.fault_interval)):
            kind = self.random.choice(self.kinds)
            try:
                self.inject(kind, options)
            except (OSError, RuntimeError) as error:
                self.harness.report.faults.append("%s failed: %s" % (kind, error))

    def inject(self, kind, options):
        harness = self.harness
        pause = self.random.uniform(0.2, options.stop_seconds)
        if kind.endswith("appliance"):
            pid = harness.appliance.pid
        else:
            sessions = stack.live_children_of(harness.server.pid)
            if not sessions:
                return
            pid = self.random.choice(sessions)
        harness.report.faults.append("%6.1f s %s pid %d%s" % (
            time.monotonic() - harness.started, kind, pid, " for %.1f s" % pause if kind.startswith("stop") else ""))
        if kind == "kill-appliance":
            harness.appliance.kill()
            harness.appliance.start()
        elif kind == "kill-session":
            os.kill(pid, signal.SIGKILL)
        else:
            os.kill(pid, signal.SIGSTOP)
            try:
                self.stop.wait(pause)
            finally:
                os.kill(pid, signal.SIGCONT)


class Harness:
    def __init__(self, options):
        self.options = options
        self.report = Report()
        self.scratch = stack.Scratch(options.workdir, "granary-load-")

    def start(self):
        build = os.path.abspath(self.options.build)
        self.appliance = stack.Appliance(self.scratch, build)
        self.appliance.make_bucket()
        self.server = stack.GridftpServer(self.scratch, build, self.appliance, self.options.server_flags.split())

    def run(self):
        options = self.options
        before = {"server": reading(self.server.pid), "appliance": reading(self.appliance.pid)}
        self.started = time.monotonic()
        self.deadline = self.started + options.time_limit
        sessions = [Session(self, index) for index in range(options.sessions)]
        faults = Faults(self) if options.fault_kinds else None
        for session in sessions:
            session.start()
        if faults:
            faults.start()
        for session in sessions:
            session.join(max(0, self.deadline + JOIN_GRACE_SECONDS - time.monotonic()))
        if faults:
            faults.stop.set()
            faults.join()
        stuck = [session.index for session in sessions if session.is_alive()]
        for index in stuck:
            self.report.hangs.append("session %d still running %d s after the time limit" % (
                index, JOIN_GRACE_SECONDS))
        elapsed = time.monotonic() - self.started
        self.settle()
        after = {"server": reading(self.server.pid), "appliance": reading(self.appliance.pid)}
        left = stack.live_children_of(self.server.pid)
        visible = self.check_failed_uploads()
        self.clean_leftovers()
        return self.print_report(before, after, left, visible, elapsed, stuck)

    def settle(self):
        """Waits for the session processes to end after their clients quit."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while stack.live_children_of(self.server.pid) and time.monotonic() < deadline:
            time.sleep(0.1)

    def check_failed_uploads(self):
        """What failed uploads left visible: (path, what was found, whether it is the whole file)."""
        found = []
        connection = self.appliance.connection(timeout=60)
        try:
            for path, digest, size, told in self.report.failed_uploads:
                status, body = connection.request("GET", path)
                if status == 404:
                    continue
                if status != 200:
                    found.append((path, "HTTP %d on the check" % status, False))
                    continue
                complete = len(body) == size and hashlib.md5(body).hexdigest() == digest
                found.append((path, "visible, %s (%d of %d bytes) after: %s" % (
                    "the whole file" if complete else "NOT the file sent", len(body), size, told), complete))
        finally:
            connection.close()
        return found

    def clean_leftovers(self):
        connection = self.appliance.connection(timeout=60)
        try:
            for path in self.report.leftovers + [failed[0] for failed in self.report.failed_uploads]:
                connection.request("DELETE", path)
        finally:
            connection.close()

    def print_report(self, before, after, left, visible, elapsed, stuck):
        options = self.options
        report = self.report
        print("\n## Load%s: %d sessions x %d rounds, sizes 0-%d bytes, %.0f s" % (
            " with faults (%s every ~%.1f s)" % (",".join(options.fault_kinds), options.fault_interval)
            if options.fault_kinds else "", options.sessions, options.rounds, options.max_size, elapsed))
        print("rounds run: %d; faults injected: %d" % (report.rounds, len(report.faults)))
        failures = sum(report.failures.values())
        print("failures: %d%s" % (failures, "" if not failures else " (" + ", ".join(
            "%s %d" % item for item in sorted(report.failures.items())) + ")"))
        for session, round_number, stage, text in report.failure_samples:
            print("  session %d round %d %s: %s" % (session, round_number, stage, text))
        print("mismatches: %d" % len(report.mismatches))
        for text in report.mismatches:
            print("  " + text)
        print("hangs: %d" % len(report.hangs))
        for text in report.hangs:
            print("  " + text)
        partial = [item for item in visible if not item[2]]
        print("failed uploads: %d, stored whole before the failure: %d, leaving another object: %d" % (
            len(report.failed_uploads), len(visible) - len(partial), len(partial)))
        for path, text, _ in visible:
            print("  %s: %s" % (path, text))
        print("session processes left after the clients quit: %d %s" % (len(left), left or ""))
        print("\nprocess                 before                                              after")
        for name in ("server", "appliance"):
            print("%-23s %-51s %s" % (name + (" (listener)" if name == "server" else ""),
                                      format_reading(before[name]), format_reading(after[name])))
        for index, state in sorted(report.sessions.items()):
            print("%-23s %-51s %s" % ("session %d (%d logins)" % (index, state["logins"]),
                                      format_reading(state["first"]), format_reading(state["last"])))
        if report.faults:
            print("\nfaults:")
            for text in report.faults:
                print("  " + text)
        grown = after["server"]["fds"] > before["server"]["fds"]
        if grown:
            print("the listener holds more descriptors than before")
        bad = report.mismatches or report.hangs or partial or grown or left or stuck or \
            (failures and not options.fault_kinds)
        print("\nresult: %s" % ("PROBLEMS FOUND" if bad else "clean"))
        return 1 if bad else 0

    def close(self):
        self.scratch.close()


def size_argument(text):
    scale = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


def parse(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("build", help="the build folder (its bin/ and lib/)")
    parser.add_argument("--sessions", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=10, help="rounds per session")
    parser.add_argument("--max-size", type=size_argument, default=4 << 20, help="largest file (4M)")
    parser.add_argument("--faults", default="", help="comma-separated from %s, or 'all' (default: none)" %
                        ",".join(FAULTS))
    parser.add_argument("--fault-interval", type=float, default=2.0, help="mean seconds between faults (2)")
    parser.add_argument("--stop-seconds", type=float, default=5.0, help="longest SIGSTOP (5)")
    parser.add_argument("--command-timeout", type=float, default=120,
                        help="seconds without an answer that count as a hang (120)")
    parser.add_argument("--time-limit", type=float, default=600,
                        help="no round starts after this many seconds (600)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--server-flags", default="--data-timeout 60",
                        help="extra flags for tarvex-gridftp-server (default: --data-timeout 60)")
    parser.add_argument("--workdir", default=None, help="where the scratch folder goes (default: the system's)")
    options = parser.parse_args(arguments)
    kinds = FAULTS if options.faults == "all" else [kind for kind in options.faults.split(",") if kind]
    # Short names: "stop" and "kill" mean both targets.
    options.fault_kinds = []
    for kind in kinds:
        matches = [fault for fault in FAULTS if fault == kind or fault.startswith(kind + "-")]
        if not matches:
            parser.error("unknown fault %r" % kind)
        options.fault_kinds += [fault for fault in matches if fault not in options.fault_kinds]
    if options.stop_seconds >= options.command_timeout:
        parser.error("--stop-seconds must stay below --command-timeout, or every stop looks like a hang")
    return options


def main():
    # A plain kill still removes the scratch folder and its processes.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(1))
    options = parse(sys.argv[1:])
    harness = Harness(options)
    try:
        harness.start()
        print("scratch folder %s; appliance %s, server on port %d" % (
            harness.scratch.folder, harness.appliance.endpoint, harness.server.port), flush=True)
        status = harness.run()
    finally:
        harness.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
