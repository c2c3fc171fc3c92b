#!/usr/bin/env python3
"""What TLS costs a transfer, in one run: a file uploaded and downloaded with
curl through tarvex-gridftp-server (the memfs test plug-in, a local folder; or
with --dsi granary the granary plug-in against granary-appliance over HTTP)
in clear (PROT C) and encrypted (AUTH TLS, PROT P), and the ratio of their
rates; then the same file put to and got from granary-appliance over HTTP and
over HTTPS (signed requests, unsigned payload), in alternating rounds, with the
median and min-max of each, and the CPU that each side spent per GiB (the
server with its session processes or the appliance, and curl). Certificates
are made for the run with the openssl command.

Usage: tls_bench.py BUILD_DIR [--size BYTES] [--rounds N] [--workdir DIR] [--only ftp|appliance]
                    [--dsi memfs|granary]
"""
import argparse
import os
import resource
import statistics
import select
import shutil
import subprocess
import sys
import tempfile
import time

from bench_stack import BUCKET, Appliance, GridftpServer, Scratch, cpu_seconds, tree_cpu_seconds

USER = "bench"
PASSWORD = "bench-password"
ACCESS_ID = "AKBENCH"
SECRET_KEY = "bench-secret-key"
START_TIMEOUT = 120


def median_range(values):
    """'median [min-max]' of a list of rates."""
    return "%7.1f [%.1f-%.1f]" % (statistics.median(values), min(values), max(values))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, server_cpu):
    """Runs a client command; its seconds, the client's CPU and the server's (server_cpu() before and after)."""
    client_before, server_before = children_cpu(), server_cpu()
    started = time.monotonic()
    subprocess.run(command, check=True)
    elapsed = time.monotonic() - started
    return elapsed, children_cpu() - client_before, server_cpu() - server_before


def cpu_line(label, samples, size):
    """Median CPU seconds per GiB of the server and of the client."""
    per_gib = (1 << 30) / size
    return "    %-14s CPU s/GiB: server %.2f  client %.2f" % (
        label, statistics.median(s for _, s in samples) * per_gib, statistics.median(c for c, _ in samples) * per_gib)


def run(*command, cwd=None):
    subprocess.run(command, check=True, capture_output=True, cwd=cwd)


def make_certificates(folder):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Bench CA", cwd=folder)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as handle:
        handle.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=folder)
    os.chmod(os.path.join(folder, "server.key"), 0o600)


def tls_flags(folder):
    return ["--tls", "allowed", "--tls-cert", os.path.join(folder, "server.pem"), "--tls-key",
            os.path.join(folder, "server.key")]


def start_server(build, folder):
    root = os.path.join(folder, "root")
    spool = os.path.join(folder, "spool")
    os.makedirs(root)
    os.makedirs(spool)
    server = os.path.join(build, "bin", "tarvex-gridftp-server")
    passwd = os.path.join(folder, "passwd")
    open(passwd, "w").close()
    subprocess.run([server, "--add-user", USER, "--password-file", passwd], input=PASSWORD + "\n", text=True,
                   check=True, capture_output=True)
    process = subprocess.Popen(
        [server, "--listen", "127.0.0.1", "--port", "0", "--dsi", "memfs",
         "--plugin-dir", os.path.join(build, "lib", "server-test-plugins"), "--password-file", passwd,
         "--spool-dir", spool, "--log", os.path.join(folder, "server.log")] + tls_flags(folder),
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
        env=dict(os.environ, MEMFS_ROOT=root))
    ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
    line = process.stdout.readline() if ready else ""
    if " port " not in line:
        process.kill()
        raise SystemExit("the server did not start: " + line)
    return process, int(line.split(" port ")[1].split()[0])


def start_appliance(build, folder, name, tls):
    """granary-appliance with its own data folder; returns the process and its endpoint."""
    keys = os.path.join(folder, name + "-keys")
    with open(os.open(keys, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as handle:
        handle.write("%s %s %s\n" % (USER, ACCESS_ID, SECRET_KEY))
    command = [os.path.join(build, "bin", "granary-appliance"), "--keys", keys, "--data",
               os.path.join(folder, name + "-data"), "--listen", "127.0.0.1", "--port", "0"]
    if tls:
        command += ["--tls-cert", os.path.join(folder, "server.pem"), "--tls-key", os.path.join(folder, "server.key")]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, text=True)
    ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
    line = process.stdout.readline() if ready else ""
    if "listening on " not in line:
        process.kill()
        raise SystemExit("granary-appliance did not start: " + line)
    return process, line.split("listening on ")[1].strip()


def timed_s3(folder, args, process=None):
    """Seconds, curl's CPU and the appliance's CPU of one signed curl request."""
    return timed(["curl", "-sS", "--fail", "--cacert", os.path.join(folder, "ca.pem"), "--aws-sigv4",
                  "aws:amz:us-east-1:s3", "--user", ACCESS_ID + ":" + SECRET_KEY] + args,
                 lambda: cpu_seconds(process.pid, reaped=False) if process else 0.0)


def appliance_rounds(build, folder, source, size, rounds):
    """PUT and GET of the source to an appliance over HTTP and one over HTTPS, alternating."""
    processes = []
    try:
        endpoints = {}
        servers = {}
        for name, tls in (("HTTP", False), ("HTTPS", True)):
            process, endpoint = start_appliance(build, folder, name.lower(), tls)
            processes.append(process)
            endpoints[name] = endpoint
            servers[name] = process
            timed_s3(folder, ["--request", "PUT", "--header", "Content-Length: 0", endpoint + "/bench"])
        rates = {}
        cpu = {}
        order = ["HTTP", "HTTPS"]
        for number in range(rounds):
            for name in order:
                # An object is written once: each round puts a new one and removes it.
                url = endpoints[name] + "/bench/file-%d" % number
                up = timed_s3(folder, ["--header", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--upload-file",
                                       source, url], servers[name])
                down = timed_s3(folder, ["--output", os.devnull, url], servers[name])
                timed_s3(folder, ["--request", "DELETE", url])
                for direction, (seconds, client, server) in (("put", up), ("get", down)):
                    rates.setdefault((name, direction), []).append(size / seconds / 1e6)
                    cpu.setdefault((name, direction), []).append((client, server))
            order.reverse()
        print("%d MiB with curl to granary-appliance, %d alternating rounds, MB/s median [min-max]"
              % (size >> 20, rounds))
        for direction in ("put", "get"):
            cells = []
            for name in ("HTTP", "HTTPS"):
                values = rates[(name, direction)]
                cells.append("%-5s %s" % (name, median_range(values)))
            ratio = statistics.median(rates[("HTTPS", direction)]) / statistics.median(rates[("HTTP", direction)])
            print("  %-4s  %s   %s   HTTPS / HTTP %.2f" % (direction, cells[0], cells[1], ratio))
            for name in ("HTTP", "HTTPS"):
                print(cpu_line(name, cpu[(name, direction)], size))
    finally:
        for process in processes:
            process.terminate()
            process.wait()


def timed_curl(args, server_cpu):
    """Seconds, curl's CPU and the serving side's (server_cpu()) of one curl command."""
    return timed(["curl", "-sS", "--user", USER + ":" + PASSWORD] + args, server_cpu)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--only", choices=("ftp", "appliance"), default=None)
    parser.add_argument("--dsi", choices=("memfs", "granary"), default="memfs")
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tls-bench-", dir=options.workdir)
    process = None
    scratch = None
    try:
        make_certificates(folder)
        source = os.path.join(folder, "source.bin")
        with open(source, "wb") as handle:
            for _ in range(options.size >> 20):
                handle.write(os.urandom(1 << 20))
            handle.write(os.urandom(options.size & ((1 << 20) - 1)))
        if options.only != "ftp":
            appliance_rounds(os.path.abspath(options.build), folder, source, options.size, max(options.rounds, 3))
        if options.only == "appliance":
            return 0
        build = os.path.abspath(options.build)
        if options.dsi == "memfs":
            process, port = start_server(build, folder)
            where = "%s.bin"

            def serving_cpu():
                return tree_cpu_seconds(process.pid)

            def remove(name):
                os.remove(os.path.join(folder, "root", name))
        else:
            scratch = Scratch(workdir=folder)
            appliance = Appliance(scratch, build)
            appliance.make_bucket()
            server = GridftpServer(scratch, build, appliance, tls_flags(folder))
            process, port = server.process, server.port
            where = BUCKET + "/%s.bin"

            def serving_cpu():
                return tree_cpu_seconds(process.pid) + cpu_seconds(appliance.pid, reaped=False)

            def remove(name):
                timed_curl(["--quote", "DELE " + BUCKET + "/" + name, "ftp://127.0.0.1:%d/" % port,
                            "--output", os.devnull], serving_cpu)
        tls = ["--ssl-reqd", "--cacert", os.path.join(folder, "ca.pem")]
        modes = [("PROT C", []), ("PROT P", tls)]
        seconds = {}  # (protection, direction) -> seconds, one a round
        cpu = {}  # (protection, direction) -> (client, server) CPU seconds, one a round
        for _ in range(options.rounds):
            for name, extra in modes:
                url = "ftp://127.0.0.1:%d/%s" % (port, where % name[-1])
                up = timed_curl(extra + ["-T", source, url], serving_cpu)
                down = timed_curl(extra + ["-o", os.devnull, url], serving_cpu)
                remove(name[-1] + ".bin")
                for direction, (elapsed, client, server) in (("up", up), ("down", down)):
                    seconds.setdefault((name, direction), []).append(elapsed)
                    cpu.setdefault((name, direction), []).append((client, server))
            modes.reverse()
        mib = options.size / (1 << 20)
        print("%d MiB with curl through tarvex-gridftp-server (%s), %d alternating rounds, MiB/s median [min-max]"
              % (mib, options.dsi, options.rounds))
        for direction in ("up", "down"):
            clear = [mib / value for value in seconds[("PROT C", direction)]]
            protected = [mib / value for value in seconds[("PROT P", direction)]]
            ratio = statistics.median(p / c for c, p in zip(clear, protected))
            print("  %-4s  PROT C %s   PROT P %s   PROT P / PROT C %.2f"
                  % (direction, median_range(clear), median_range(protected), ratio))
            for name in ("PROT C", "PROT P"):
                print(cpu_line(name, cpu[(name, direction)], options.size))
    finally:
        if scratch:
            scratch.close()
        elif process:
            process.terminate()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
