#!/usr/bin/env python3
"""Third-party copies beside the download and the upload they replace, in one run.

Two stacks, each a granary-appliance and a tarvex-gridftp-server with the
granary plug-in: A (the sender) and B (the receiver). One file (--size, 1 GiB)
stored on A is copied A -> B by tarvex-gridftp-copy as a third-party copy,
beside its download from A to a local file and the upload of that file to B,
in stream mode and with 4 streams (--streams), clear and over TLS (--tls: the
control connections under AUTH TLS, the data under PROT P; between the two
servers DCAU S with each server's certificate subject and SSCN ON to the
sender, so each data connection is TLS with certificates on both ends).

  bench/third_party_bench.py BUILD_DIR [--size 1G] [--rounds 3] [--streams 4]
                             [--protections clear,tls] [--workdir DIR]

Every case runs once a round: within a round, each mode runs clear and TLS
one after the other (which goes first changes every round), and the order of
download, upload and third-party copy turns by one each round.
Figures: median [min-max] in MB/s (10^6 bytes); the ratio of the third-party
copy to the slower of download and upload, within each round (median [min-
max]); the CPU seconds of both sites (the servers with their sessions and the
appliances: on one machine a third-party copy runs both sites' work at once,
where a download or an upload runs one site's); the client's CPU seconds (user
+ system) and the bytes it read and wrote (/proc/PID/io rchar + wchar, read
once it has ended). The goal: the ratio
at least 0.9, clear and TLS, with the client's CPU and bytes near zero for the
third-party copy. The servers listen on 127.0.0.2 and 127.0.0.3 when they
allow data peers (--allow-data-peers), else both on 127.0.0.1.
"""
import argparse
import ftplib
import os
import resource
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_stack as stack  # noqa: E402

MB = 1e6
SESSION_END_TIMEOUT = 10


def size_argument(text):
    scale = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--size", type=size_argument, default=1 << 30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--protections", type=lambda text: text.split(","), default=["clear", "tls"],
                        help="clear, tls or both (comma-separated)")
    parser.add_argument("--workdir")
    options = parser.parse_args(argv)
    unknown = set(options.protections) - {"clear", "tls"}
    if unknown or not options.protections:
        parser.error("--protections takes clear and tls, not %s" % ",".join(sorted(unknown)))
    return options


def server_offers(build, text):
    binary = os.path.join(build, "bin", "tarvex-gridftp-server")
    return text in subprocess.run([binary, "--help"], capture_output=True, text=True).stdout


def openssl(folder, *args):
    subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)


def make_certificates(folder, hosts):
    """A CA and, for each host, a certificate of its own subject naming that address; the CA's file."""
    openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Third-party Bench CA")
    for name, host in hosts.items():
        openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                name + ".key", "-out", name + ".csr", "-subj", "/O=Bench/CN=%s site" % name)
        with open(os.path.join(folder, name + ".ext"), "w") as handle:
            handle.write("subjectAltName=IP:%s\n" % host)
        openssl(folder, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
        os.chmod(os.path.join(folder, name + ".key"), 0o600)
    with open(os.path.join(folder, "subject-map"), "w") as handle:
        handle.write("# nobody logs in by certificate here\n")
    return os.path.join(folder, "ca.pem")


def tls_flags(folder, name):
    """The server's own certificate, and the CA it checks its data peers' certificates against."""
    path = lambda suffix: os.path.join(folder, name + suffix)  # noqa: E731
    return ["--tls", "allowed", "--tls-cert", path(".pem"), "--tls-key", path(".key"), "--tls-ca",
            os.path.join(folder, "ca.pem"), "--subject-map", os.path.join(folder, "subject-map")]


class Side:
    """An appliance and a server in a scratch folder of their own."""

    def __init__(self, build, workdir, host, flags):
        self.scratch = stack.Scratch(workdir, prefix="third-party-bench-")
        self.host = host
        self.appliance = stack.Appliance(self.scratch, build)
        self.appliance.make_bucket()
        self.server = stack.GridftpServer(self.scratch, build, self.appliance, ["--listen", host] + flags)

    def url(self, name):
        return "gsiftp://%s@%s:%d/%s/%s" % (stack.USER, self.host, self.server.port, stack.BUCKET, name)

    def delete(self, name):
        with ftplib.FTP() as ftp:
            ftp.connect(self.host, self.server.port)
            ftp.login(stack.USER, stack.PASSWORD)
            ftp.delete("/%s/%s" % (stack.BUCKET, name))

    def cpu(self):
        """CPU seconds of the server with its ended sessions, and of the appliance, so far."""
        deadline = time.monotonic() + SESSION_END_TIMEOUT
        while stack.children_of(self.server.pid) and time.monotonic() < deadline:
            time.sleep(0.01)  # a session's time reaches the server once it has been reaped
        return stack.cpu_seconds(self.server.pid) + stack.cpu_seconds(self.appliance.pid)

    def close(self):
        self.scratch.close()


def run_client(build, args):
    """Runs the client; (seconds, CPU seconds, bytes read and written through it)."""
    binary = os.path.join(build, "bin", "tarvex-gridftp-copy")
    environment = dict(os.environ, TARVEX_GRIDFTP_PASSWORD=stack.PASSWORD)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    process = subprocess.Popen([binary] + args, env=environment, stdin=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    stderr = process.stderr.read()  # until it ends
    process.stderr.close()
    # Ended but not yet reaped: its counters are still there to read.
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    seconds = time.monotonic() - start
    with open("/proc/%d/io" % process.pid) as handle:
        fields = dict(line.split(": ") for line in handle.read().splitlines())
    moved = int(fields["rchar"]) + int(fields["wchar"])
    process.wait()
    if process.returncode != 0:
        raise RuntimeError("tarvex-gridftp-copy %s: exit %d: %s" % (" ".join(args), process.returncode,
                                                                  stderr.decode(errors="replace")))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return seconds, cpu, moved


class Bench:
    def __init__(self, options):
        self.options = options
        self.sender = self.receiver = None
        self.local = None
        self.certificates = None
        # (mode, protection, case) -> [(MB/s, client CPU, client bytes, both sites' CPU)] in round order
        self.results = {}

    def start(self):
        build, workdir = self.options.build, self.options.workdir
        peers = server_offers(build, "--allow-data-peers")
        hosts = ("127.0.0.2", "127.0.0.3") if peers else ("127.0.0.1", "127.0.0.1")
        policy = lambda other: ["--allow-data-peers", other + "/32"] if peers else []  # noqa: E731
        self.certificates = stack.Scratch(workdir, prefix="third-party-bench-certificates-")
        self.ca_file = make_certificates(self.certificates.folder, {"sender": hosts[0], "receiver": hosts[1]})
        self.sender = Side(build, workdir, hosts[0],
                           policy(hosts[1]) + tls_flags(self.certificates.folder, "sender"))
        self.receiver = Side(build, workdir, hosts[1],
                             policy(hosts[0]) + tls_flags(self.certificates.folder, "receiver"))
        self.local = self.sender.scratch.path("file")
        with open(self.local, "wb") as handle:
            chunk = os.urandom(1 << 20)
            for offset in range(0, self.options.size, len(chunk)):
                handle.write(chunk[:min(len(chunk), self.options.size - offset)])
        run_client(build, ["-p", "4", self.local, self.sender.url("source")])
        print("sender %s:%d, receiver %s:%d%s" % (hosts[0], self.sender.server.port, hosts[1],
                                                   self.receiver.server.port,
                                                   "" if peers else " (no --allow-data-peers: one address)"),
              flush=True)

    def cases(self):
        back = self.receiver.scratch.path("download")
        return [
            ("download A", lambda: [self.sender.url("source"), back], None),
            ("upload B", lambda: [self.local, self.receiver.url("uploaded")], "uploaded"),
            ("third party A->B", lambda: [self.sender.url("source"), self.receiver.url("copied")], "copied"),
        ]

    def protections(self):
        flags = {"clear": [], "tls": ["--tls", "--ca-file", self.ca_file]}
        return [("TLS" if name == "tls" else name, flags[name]) for name in self.options.protections]

    def run(self):
        modes = [("stream", ["--mode", "S"]), ("%d streams" % self.options.streams, ["-p", str(self.options.streams)])]
        cases = self.cases()
        protections = self.protections()
        for round_number in range(self.options.rounds):
            turn = round_number % len(cases)
            order = protections if round_number % 2 == 0 else protections[::-1]
            for mode, flags in modes:
                for protection, protection_flags in order:
                    for name, arguments, stored in cases[turn:] + cases[:turn]:
                        sites_before = self.sender.cpu() + self.receiver.cpu()
                        seconds, cpu, moved = run_client(self.options.build, flags + protection_flags + arguments())
                        sites = self.sender.cpu() + self.receiver.cpu() - sites_before
                        self.results.setdefault((mode, protection, name), []).append(
                            (self.options.size / seconds / MB, cpu, moved, sites))
                        if stored:
                            self.receiver.delete(stored)
            print("round %d of %d done" % (round_number + 1, self.options.rounds), flush=True)
        self.modes = [mode for mode, _ in modes]
        self.protection_names = [protection for protection, _ in protections]
        self.names = [name for name, _, _ in cases]

    def print_table(self):
        def spread(values, form):
            return (form + " [" + form + "-" + form + "]") % (statistics.median(values), min(values), max(values))

        print("\n%d MiB, %d rounds; median [min-max]" % (self.options.size >> 20, self.options.rounds))
        print("%-11s %-6s %-18s %-26s %-22s %-22s %s" % ("mode", "data", "case", "MB/s", "sites' CPU s",
                                                         "client CPU s", "client bytes (MB)"))
        for mode in self.modes:
            for protection in self.protection_names:
                for name in self.names:
                    rows = self.results[(mode, protection, name)]
                    print("%-11s %-6s %-18s %-26s %-22s %-22s %s" % (mode, protection, name,
                                                                     spread([r[0] for r in rows], "%.1f"),
                                                                     spread([r[3] for r in rows], "%.2f"),
                                                                     spread([r[1] for r in rows], "%.2f"),
                                                                     spread([r[2] / MB for r in rows], "%.3f")))
        print()
        for mode in self.modes:
            for protection in self.protection_names:
                ratios = [third[0] / min(down[0], up[0]) for down, up, third in
                          zip(*(self.results[(mode, protection, name)] for name in self.names))]
                print("%-11s %-6s third party / slower of download and upload: %s (goal >= 0.9)" %
                      (mode, protection, spread(ratios, "%.2f")))
            if len(self.protection_names) == 2:
                clear, tls = (self.results[(mode, protection, self.names[-1])] for protection in ("clear", "TLS"))
                print("%-11s        third party, TLS / clear: %s" %
                      (mode, spread([t[0] / c[0] for c, t in zip(clear, tls)], "%.2f")))

    def close(self):
        for side in (self.receiver, self.sender):
            if side:
                side.close()
        if self.certificates:
            self.certificates.close()


def main():
    # A plain kill still removes the scratch folders and their processes.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(1))
    options = parse(sys.argv[1:])
    bench = Bench(options)
    try:
        bench.start()
        bench.run()
        bench.print_table()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
