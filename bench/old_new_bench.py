#!/usr/bin/env python3
"""Two builds of our server side by side against one appliance, in alternating rounds.

  bench/old_new_bench.py OLD_BUILD NEW_BUILD [--works list,session,down] [--rounds 7] [--entries 100000]

Both servers (with their own plug-in) run against the same granary-appliance
(taken from NEW_BUILD), so only the server and plug-in differ. Works:

  list     LIST of a folder of --entries entries with curl (the count is checked)
  session  --sessions new sessions, each a 4 KiB RETR: connect to the first byte
           without the login (the login, with its password hash, apart)
  down     one RETR of --size MiB with curl (its SHA-256 is checked), put on the
           appliance directly beforehand
  up       one STOR of --size MiB with ALLO with curl, of a file written beforehand
  smallup  --files files of 4 KiB up with ALLO, one after another on one control
           connection of Python's ftplib (the login is outside the time, not the CPU)
  smalldown the same files down, put on the appliance directly beforehand

Each round runs old then new, or new then old (turning every round). Printed:
median [min-max] of the wall time and of the CPU the server with its session
processes spent (user + system, /proc), and the median of the ratios
new / old within a round. CPU time moves far less with a busy machine than
wall time does.
"""
import argparse
import ftplib
import hashlib
import io
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_stack as stack  # noqa: E402
import compare  # noqa: E402

FOLDER = "many"
SMALL = "small"
SMALL_BYTES = 4096


def fill(appliance, count):
    import concurrent.futures

    def put_range(first, last):
        for index in range(first, last):
            connection = appliance.connection()
            status, body = connection.request("PUT", "/%s/%s/object-%06d" % (stack.BUCKET, FOLDER, index))
            connection.close()
            if status != 200:
                raise RuntimeError("PUT: HTTP %d %s" % (status, body[:200]))
    step = (count + 7) // 8
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for done in [pool.submit(put_range, first, min(first + step, count)) for first in range(0, count, step)]:
            done.result()


def settle(server):
    deadline = time.monotonic() + 10
    while stack.live_children_of(server.pid) and time.monotonic() < deadline:
        time.sleep(0.02)


def list_once(server, entries):
    start = time.monotonic()
    output = subprocess.run(compare.curl_ftp(server.url("%s/%s/" % (stack.BUCKET, FOLDER))), check=True,
                            capture_output=True).stdout
    seconds = time.monotonic() - start
    if len(output.splitlines()) != entries:
        raise RuntimeError("listed %d entries, not %d" % (len(output.splitlines()), entries))
    return seconds


def session_once(server, path, sessions):
    """Median milliseconds from connect to first byte without the login."""
    values = []
    for _ in range(sessions):
        start, greeted, logged_in, first_byte = stack.ftp_session_times(server.port, path, 60)
        values.append(1000 * (first_byte - start - (logged_in - greeted)))
    return statistics.median(values) / 1000


def put_large(appliance, scratch, mebibytes):
    """A file of random data on the appliance; returns its path there and its SHA-256."""
    source = scratch.path("large")
    digest = hashlib.sha256()
    with open(source, "wb") as handle:
        for _ in range(mebibytes):
            piece = os.urandom(1 << 20)
            digest.update(piece)
            handle.write(piece)
    path = "/%s/large" % stack.BUCKET
    subprocess.run(stack.curl_s3("--header", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--upload-file", source,
                                 "http://127.0.0.1:%d%s" % (appliance.port, path)), check=True)
    os.unlink(source)
    return path, digest.hexdigest()


def down_once(server, path, digest):
    start = time.monotonic()
    process = subprocess.Popen(compare.curl_ftp(server.url(path.lstrip("/"))), stdout=subprocess.PIPE)
    got = hashlib.sha256()
    for piece in iter(lambda: process.stdout.read(1 << 20), b""):
        got.update(piece)
    if process.wait() != 0 or got.hexdigest() != digest:
        raise RuntimeError("the download failed or differs")
    return time.monotonic() - start


def write_large(scratch, mebibytes):
    source = scratch.path("upload-source")
    with open(source, "wb") as handle:
        for _ in range(mebibytes):
            handle.write(os.urandom(1 << 20))
    return source


def up_once(server, source, label):
    size = os.path.getsize(source)
    start = time.monotonic()
    subprocess.run(compare.curl_ftp("--quote", "ALLO %d" % size, "--upload-file", source,
                                    server.url("%s/up-%s" % (stack.BUCKET, label))), check=True)
    return time.monotonic() - start


def put_small(appliance, files):
    """The files of the small-down work, put on the appliance directly."""
    data = os.urandom(SMALL_BYTES)
    connection = appliance.connection()
    for index in range(files):
        status, body = connection.request("PUT", "/%s/%s/f%05d" % (stack.BUCKET, SMALL, index), data)
        if status != 200:
            raise RuntimeError("PUT: HTTP %d %s" % (status, body[:200]))
    connection.close()
    return data


def small_once(server, files, data, label=None):
    """Seconds for the files up (with a label) or down, one after another on one control connection."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.port, timeout=60)
    ftp.login(stack.USER, stack.PASSWORD)
    start = time.monotonic()
    for index in range(files):
        if label:
            ftp.sendcmd("ALLO %d" % len(data))
            ftp.storbinary("STOR /%s/%s/%s-%05d" % (stack.BUCKET, SMALL, label, index), io.BytesIO(data))
        else:
            got = io.BytesIO()
            ftp.retrbinary("RETR /%s/%s/f%05d" % (stack.BUCKET, SMALL, index), got.write)
            if got.getvalue() != data:
                raise RuntimeError("a small file came down other than it went up")
    seconds = time.monotonic() - start
    ftp.quit()
    return seconds


def measure(server, action):
    cpu = stack.tree_cpu_seconds(server.pid)
    seconds = action()
    settle(server)
    return seconds, stack.tree_cpu_seconds(server.pid) - cpu


def summary(values, scale, unit):
    return "%.3f %s [%.3f-%.3f]" % (scale * statistics.median(values), unit, scale * min(values), scale * max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--works", default="list,session")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--sessions", type=int, default=20)
    parser.add_argument("--size", type=int, default=512, help="MiB of the download")
    parser.add_argument("--files", type=int, default=500, help="files of the small works")
    parser.add_argument("--workdir", default=None)
    options = parser.parse_args()
    works = options.works.split(",")
    builds = {"old": os.path.abspath(options.old), "new": os.path.abspath(options.new)}
    scratches = {name: stack.Scratch(options.workdir, "granary-%s-" % name) for name in builds}
    try:
        appliance = stack.Appliance(scratches["new"], builds["new"])
        appliance.make_bucket()
        servers = {name: stack.GridftpServer(scratches[name], build, appliance) for name, build in builds.items()}
        probe = "/%s/session-probe" % stack.BUCKET
        connection = appliance.connection()
        connection.request("PUT", probe, os.urandom(4096))
        connection.close()
        if "list" in works:
            fill(appliance, options.entries)
        if "down" in works:
            large, digest = put_large(appliance, scratches["new"], options.size)
        if "up" in works:
            upload_source = write_large(scratches["new"], options.size)
        small_data = put_small(appliance, options.files) if {"smallup", "smalldown"} & set(works) else None
        results = {}  # (work, name) -> [(seconds, cpu)]
        for round_number in range(options.rounds):
            order = ["old", "new"] if round_number % 2 == 0 else ["new", "old"]
            for work in works:
                for name in order:
                    server = servers[name]
                    actions = {"list": lambda: list_once(server, options.entries),
                               "session": lambda: session_once(server, probe, options.sessions),
                               "down": lambda: down_once(server, large, digest),
                               "up": lambda: up_once(server, upload_source, "%s-%d" % (name, round_number)),
                               "smallup": lambda: small_once(server, options.files, small_data,
                                                             "%s-%d" % (name, round_number)),
                               "smalldown": lambda: small_once(server, options.files, small_data)}
                    action = actions[work]
                    sample = measure(server, action)
                    results.setdefault((work, name), []).append(sample)
                    print("  round %d %-8s %-4s %.3f s  cpu %.3f s" % (round_number + 1, work, name, *sample),
                          flush=True)
        print("\n| Work | | old | new | new ÷ old (median of the rounds) |\n|---|---|---|---|---|")
        for work in works:
            old, new = results[(work, "old")], results[(work, "new")]
            per = options.sessions if work == "session" else 1
            for column, title, scale, unit in ((0, "wall", 1000 if work == "session" else 1,
                                                "ms" if work == "session" else "s"),
                                               (1, "server CPU", 1000 / per if work == "session" else 1,
                                                "ms/session" if work == "session" else "s")):
                ratios = [b[column] / a[column] for a, b in zip(old, new) if a[column] > 0]
                print("| %s | %s | %s | %s | %.2f |" % (work, title, summary([s[column] for s in old], scale, unit),
                                                       summary([s[column] for s in new], scale, unit),
                                                       statistics.median(ratios) if ratios else float("nan")))
    finally:
        for scratch in scratches.values():
            scratch.close()


if __name__ == "__main__":
    main()
