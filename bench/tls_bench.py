#!/usr/bin/env python3
"""What TLS costs a transfer, in one run: a file uploaded and downloaded with
curl through tarvex-gridftp-server (the memfs test plug-in, a local folder)
in clear (PROT C) and encrypted (AUTH TLS, PROT P), and the ratio of their
rates. Certificates are made for the run with the openssl command.

Usage: tls_bench.py BUILD_DIR [--size BYTES] [--rounds N] [--workdir DIR]
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

USER = "bench"
PASSWORD = "bench-password"
START_TIMEOUT = 120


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
         "--spool-dir", spool, "--log", os.path.join(folder, "server.log"), "--tls", "allowed",
         "--tls-cert", os.path.join(folder, "server.pem"), "--tls-key", os.path.join(folder, "server.key")],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
        env=dict(os.environ, MEMFS_ROOT=root))
    ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
    line = process.stdout.readline() if ready else ""
    if " port " not in line:
        process.kill()
        raise SystemExit("the server did not start: " + line)
    return process, int(line.split(" port ")[1].split()[0])


def timed_curl(args):
    started = time.monotonic()
    subprocess.run(["curl", "-sS", "--user", USER + ":" + PASSWORD] + args, check=True)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--rounds", type=int, default=2, help="the best of N rounds is printed")
    parser.add_argument("--workdir", default=None)
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tls-bench-", dir=options.workdir)
    process = None
    try:
        make_certificates(folder)
        process, port = start_server(os.path.abspath(options.build), folder)
        source = os.path.join(folder, "source.bin")
        with open(source, "wb") as handle:
            for _ in range(options.size >> 20):
                handle.write(os.urandom(1 << 20))
            handle.write(os.urandom(options.size & ((1 << 20) - 1)))
        tls = ["--ssl-reqd", "--cacert", os.path.join(folder, "ca.pem")]
        modes = (("PROT C", []), ("PROT P", tls))
        best = {}
        for _ in range(options.rounds):
            for name, extra in modes:
                url = "ftp://127.0.0.1:%d/%s.bin" % (port, name[-1])
                up = timed_curl(extra + ["-T", source, url])
                down = timed_curl(extra + ["-o", os.devnull, url])
                os.remove(os.path.join(folder, "root", name[-1] + ".bin"))
                best[(name, "up")] = min(up, best.get((name, "up"), up))
                best[(name, "down")] = min(down, best.get((name, "down"), down))
        mib = options.size / (1 << 20)
        print("%d MiB with curl through tarvex-gridftp-server (memfs), best of %d rounds" % (mib, options.rounds))
        for direction in ("up", "down"):
            clear = mib / best[("PROT C", direction)]
            protected = mib / best[("PROT P", direction)]
            print("  %-4s  PROT C %7.1f MiB/s   PROT P %7.1f MiB/s   PROT P / PROT C %.2f"
                  % (direction, clear, protected, protected / clear))
    finally:
        if process:
            process.terminate()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
