#!/usr/bin/env python3
"""What TLS data connections cost, in one run: a file uploaded and downloaded
with tarvex-gridftp-copy through tarvex-gridftp-server (the memfs test
plug-in, a local folder) in clear (PROT C) and with --tls (AUTH TLS, PROT P),
in stream mode and in extended block mode over 4 streams. The four ways
alternate within each round; the best of the rounds is printed with the
ratio PROT P / PROT C of each mode and direction.

Usage: tls_data_bench.py BUILD_DIR [--size BYTES] [--rounds N] [--streams N] [--workdir DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import tls_bench


def timed_copy(client, extra, source, destination):
    started = time.monotonic()
    environment = dict(os.environ, TARVEX_GRIDFTP_PASSWORD=tls_bench.PASSWORD)
    result = subprocess.run([client] + extra + [source, destination], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=environment)
    if result.returncode != 0:
        raise SystemExit("the copy %s -> %s failed: %s" % (source, destination, result.stderr.decode()))
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--rounds", type=int, default=3, help="the best of N rounds is printed")
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--workdir", default=None)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    client = os.path.join(build, "bin", "tarvex-gridftp-copy")
    folder = tempfile.mkdtemp(prefix="tls-data-bench-", dir=options.workdir)
    process = None
    try:
        tls_bench.make_certificates(folder)
        process, port = tls_bench.start_server(build, folder)
        source = os.path.join(folder, "source.bin")
        with open(source, "wb") as handle:
            for _ in range(options.size >> 20):
                handle.write(os.urandom(1 << 20))
            handle.write(os.urandom(options.size & ((1 << 20) - 1)))
        tls = ["--tls", "--ca-file", os.path.join(folder, "ca.pem")]
        modes = (("MODE S", ["--mode", "S"]), ("MODE E x%d" % options.streams, ["-p", str(options.streams)]))
        protections = (("PROT C", []), ("PROT P", tls))
        best = {}
        for _ in range(options.rounds):
            for mode, mode_args in modes:
                for protection, tls_args in protections:
                    name = "%s-%s.bin" % (mode.split()[-1], protection[-1])
                    url = "gsiftp://%s@127.0.0.1:%d/%s" % (tls_bench.USER, port, name)
                    args = mode_args + tls_args
                    up = timed_copy(client, args, source, url)
                    down = timed_copy(client, args, url, "-")
                    os.remove(os.path.join(folder, "root", name))
                    for direction, seconds in (("up", up), ("down", down)):
                        key = (mode, protection, direction)
                        best[key] = min(seconds, best.get(key, seconds))
        mib = options.size / (1 << 20)
        print("%d MiB with tarvex-gridftp-copy through tarvex-gridftp-server (memfs), best of %d rounds"
              % (mib, options.rounds))
        for mode, _ in modes:
            for direction in ("up", "down"):
                clear = mib / best[(mode, "PROT C", direction)]
                protected = mib / best[(mode, "PROT P", direction)]
                print("  %-10s %-4s  PROT C %7.1f MiB/s   PROT P %7.1f MiB/s   PROT P / PROT C %.2f"
                      % (mode, direction, clear, protected, protected / clear))
    finally:
        if process:
            process.terminate()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
