#!/usr/bin/env python3
"""What TLS data connections cost, in one run: a file uploaded and downloaded
with tarvex-gridftp-copy through tarvex-gridftp-server (the memfs test
plug-in, a local folder) in clear (PROT C) and with --tls (AUTH TLS, PROT P),
in stream mode and in extended block mode over 4 streams. The four ways
alternate within each round, clear and protected changing places every round;
the rates are printed as median [min-max] over the rounds, with the median of
each round's ratio PROT P / PROT C, and the
median CPU seconds per GiB the server's session process and the client spent (on a busy machine the rates
follow the CPU time a transfer needs more than anything else).

Usage: tls_data_bench.py BUILD_DIR [--size BYTES] [--rounds N] [--streams N] [--workdir DIR]

With --against OLD_BUILD it compares two builds of the server instead: the
stream-mode PROT P download (and upload, with --directions up,down) from a
server of each build, old and new alternating (the first changing every
round), the client from BUILD_DIR; printed are the CPU seconds per GiB of the
server's session and the rates, median [min-max], and the median of each
round's ratio new / old.
"""
import argparse
import os
import statistics
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import tls_bench


SESSION_END_TIMEOUT = 10


def cpu_seconds(pid, children):
    """The CPU time of a process, or of its ended and reaped children."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    first = 13 if children else 11  # cutime, cstime / utime, stime
    return (int(fields[first]) + int(fields[first + 1])) / os.sysconf("SC_CLK_TCK")


def wait_for_sessions_to_end(server):
    deadline = time.monotonic() + SESSION_END_TIMEOUT
    path = "/proc/%d/task/%d/children" % (server.pid, server.pid)
    while open(path).read().strip() and time.monotonic() < deadline:
        time.sleep(0.01)


def timed_copy(server, client, extra, source, destination):
    """Seconds, and the CPU seconds of the server's session and of the client."""
    environment = dict(os.environ, TARVEX_GRIDFTP_PASSWORD=tls_bench.PASSWORD)
    server_before = cpu_seconds(server.pid, True)
    client_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    result = subprocess.run([client] + extra + [source, destination], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=environment)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        raise SystemExit("the copy %s -> %s failed: %s" % (source, destination, result.stderr.decode()))
    client_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wait_for_sessions_to_end(server)
    client_cpu = (client_after.ru_utime + client_after.ru_stime) - (client_before.ru_utime + client_before.ru_stime)
    return seconds, cpu_seconds(server.pid, True) - server_before, client_cpu


def median_of(figures, field):
    return statistics.median(figure[field] for figure in figures)


def rates(figures, mib):
    """'median [min-max]' of the rates of the rounds, in MiB/s."""
    return tls_bench.median_range([mib / figure[0] for figure in figures])


def write_source(path, size):
    with open(path, "wb") as handle:
        for _ in range(size >> 20):
            handle.write(os.urandom(1 << 20))
        handle.write(os.urandom(size & ((1 << 20) - 1)))


def old_against_new(options, build, client, folder):
    """Stream mode, PROT P: a server of each build, alternating within every round."""
    servers = {}
    for name, tree in (("old", os.path.abspath(options.against)), ("new", build)):
        place = os.path.join(folder, name)
        os.makedirs(place)
        tls_bench.make_certificates(place)
        servers[name] = (place,) + tls_bench.start_server(tree, place)
    try:
        source = os.path.join(folder, "source.bin")
        write_source(source, options.size)
        for place, _, _ in servers.values():
            shutil.copyfile(source, os.path.join(place, "root", "down.bin"))
        directions = options.directions.split(",")
        runs = {}  # (name, direction) -> [(seconds, server CPU, client CPU)]
        for round_number in range(options.rounds):
            order = ("old", "new") if round_number % 2 == 0 else ("new", "old")
            for direction in directions:
                for name in order:
                    place, process, port = servers[name]
                    args = ["--mode", "S", "--tls", "--ca-file", os.path.join(place, "ca.pem")]
                    if direction == "down":
                        url = "gsiftp://%s@127.0.0.1:%d/down.bin" % (tls_bench.USER, port)
                        figures = timed_copy(process, client, args, url, "-")
                    else:
                        url = "gsiftp://%s@127.0.0.1:%d/up.bin" % (tls_bench.USER, port)
                        figures = timed_copy(process, client, args, source, url)
                        os.remove(os.path.join(place, "root", "up.bin"))
                    runs.setdefault((name, direction), []).append(figures)
                    print("  round %d %-4s %-3s %.2f s  server CPU %.3f s" % (round_number + 1, direction, name,
                                                                              figures[0], figures[1]), flush=True)
        gib = options.size / (1 << 30)
        mib = options.size / (1 << 20)
        print("\n%d MiB, MODE S, PROT P, %d rounds: median [min-max]\n" % (mib, options.rounds))
        print("| Direction | server CPU s/GiB old | new | new / old | MiB/s old | new |")
        print("|---|---|---|---|---|---|")
        for direction in directions:
            old, new = runs[("old", direction)], runs[("new", direction)]
            cpu = lambda figures: "%.3f [%.3f-%.3f]" % (statistics.median(f[1] / gib for f in figures),
                                                          min(f[1] / gib for f in figures),
                                                          max(f[1] / gib for f in figures))
            ratio = statistics.median(b[1] / a[1] for a, b in zip(old, new) if a[1] > 0)
            print("| %s | %s | %s | %.2f | %s | %s |" % (direction, cpu(old), cpu(new), ratio,
                                                         rates(old, mib).strip(), rates(new, mib).strip()))
    finally:
        for _, process, _ in servers.values():
            process.terminate()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--against", default=None, help="an older build to compare with (stream mode, PROT P)")
    parser.add_argument("--directions", default="down", help="with --against: down, up or both (down)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    client = os.path.join(build, "bin", "tarvex-gridftp-copy")
    folder = tempfile.mkdtemp(prefix="tls-data-bench-", dir=options.workdir)
    process = None
    if options.against:
        try:
            old_against_new(options, build, client, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return 0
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
        runs = {}  # (mode, protection, direction) -> [(seconds, server CPU, client CPU)], one a round
        for round_number in range(options.rounds):
            for mode, mode_args in modes:
                # Clear and protected change places every round, so neither always runs on a warmer cache.
                order = protections if round_number % 2 == 0 else tuple(reversed(protections))
                for protection, tls_args in order:
                    name = "%s-%s.bin" % (mode.split()[-1], protection[-1])
                    url = "gsiftp://%s@127.0.0.1:%d/%s" % (tls_bench.USER, port, name)
                    args = mode_args + tls_args
                    up = timed_copy(process, client, args, source, url)
                    down = timed_copy(process, client, args, url, "-")
                    os.remove(os.path.join(folder, "root", name))
                    for direction, figures in (("up", up), ("down", down)):
                        runs.setdefault((mode, protection, direction), []).append(figures)
        mib = options.size / (1 << 20)
        gib = options.size / (1 << 30)
        print("%d MiB with tarvex-gridftp-copy through tarvex-gridftp-server (memfs), %d rounds: "
              "MiB/s median [min-max]" % (mib, options.rounds))
        for mode, _ in modes:
            for direction in ("up", "down"):
                clear = runs[(mode, "PROT C", direction)]
                protected = runs[(mode, "PROT P", direction)]
                ratio = statistics.median(c[0] / p[0] for c, p in zip(clear, protected))
                print("  %-10s %-4s  PROT C %s   PROT P %s   PROT P / PROT C %.2f"
                      "   CPU s/GiB server %.2f -> %.2f, client %.2f -> %.2f"
                      % (mode, direction, rates(clear, mib), rates(protected, mib), ratio,
                         median_of(clear, 1) / gib, median_of(protected, 1) / gib,
                         median_of(clear, 2) / gib, median_of(protected, 2) / gib))
    finally:
        if process:
            process.terminate()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
