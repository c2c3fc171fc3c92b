#!/usr/bin/env python3
"""How long the appliance requests of a small file take, beside the direct appliance.

  bench/small_bound.py BUILD [--files 1000] [--rounds 3] [--up-goal 0.5] [--down-goal 0.3]

Per round, on one appliance: --files PUTs of 4 KiB straight to the appliance,
the same number of STORs with ALLO through our server, and PUTs again; then
GETs straight, RETRs through our server, and GETs again. Our session logs each
appliance request with the time it took (the plug-in's GS3 trace), and the sum
of those times per file is printed beside the time a file may take at the goal
(the direct time over the goal's ratio). When the requests alone take longer,
no FTP server with the plug-in's request sequence reaches the goal, whatever
its own cost.
"""
import argparse
import ftplib
import io
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_stack as stack  # noqa: E402

FILE_BYTES = 4096


class Run:
    def __init__(self, build, files):
        self.files = files
        self.scratch = stack.Scratch(prefix="granary-small-bound-")
        self.trace = self.scratch.path("gs3-trace.log")
        os.environ["TARVEX_GRIDFTP_GRANARY_DEBUG"] = "GS3," + self.trace
        self.appliance = stack.Appliance(self.scratch, build)
        self.appliance.make_bucket()
        self.server = stack.GridftpServer(self.scratch, build, self.appliance)
        self.data = os.urandom(FILE_BYTES)
        self.connection = self.appliance.connection()
        self.folders = 0

    def folder(self):
        self.folders += 1
        return "/%s/f%d" % (stack.BUCKET, self.folders)

    def direct(self, method, folder):
        start = time.monotonic()
        for index in range(self.files):
            status, body = self.connection.request(method, "%s/%05d" % (folder, index),
                                                   self.data if method == "PUT" else b"")
            if status != 200 or (method == "GET" and body != self.data):
                raise RuntimeError("%s: HTTP %d" % (method, status))
        return (time.monotonic() - start) / self.files

    def ours(self, up, folder):
        """Seconds a file, appliance requests a file, and their seconds a file."""
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.port, timeout=60)
        ftp.login(stack.USER, stack.PASSWORD)
        if up:
            ftp.mkd(folder)
        logged = os.path.getsize(self.trace) if os.path.exists(self.trace) else 0
        start = time.monotonic()
        for index in range(self.files):
            path = "%s/%05d" % (folder, index)
            if up:
                ftp.sendcmd("ALLO %d" % FILE_BYTES)
                ftp.storbinary("STOR " + path, io.BytesIO(self.data))
            else:
                got = io.BytesIO()
                ftp.retrbinary("RETR " + path, got.write)
                if got.getvalue() != self.data:
                    raise RuntimeError("a file came down other than it went up")
        seconds = (time.monotonic() - start) / self.files
        ftp.quit()
        with open(self.trace) as handle:
            handle.seek(logged)
            times = [float(match.group(1)) / 1000 for match in
                     (re.search(r" ([\d.]+) ms$", line) for line in handle.read().splitlines()) if match]
        return seconds, len(times) / self.files, sum(times) / self.files

    def close(self):
        self.connection.close()
        self.scratch.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("build")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--up-goal", type=float, default=0.5)
    parser.add_argument("--down-goal", type=float, default=0.3)
    options = parser.parse_args()
    run = Run(os.path.abspath(options.build), options.files)
    try:
        print("| round | work | direct (ms a file) | ours (ms a file) | appliance requests a file | "
              "their time (ms a file) | a file's time at the goal (ms) |\n|---|---|---|---|---|---|---|")
        for number in range(1, options.rounds + 1):
            down_folder = run.folder()
            for up, goal, title in ((True, options.up_goal, "up"), (False, options.down_goal, "down")):
                method = "PUT" if up else "GET"
                before = run.direct(method, down_folder if not up else run.folder())
                ours, requests, request_seconds = run.ours(up, down_folder)
                after = run.direct(method, down_folder if not up else run.folder())
                direct = (before + after) / 2
                print("| %d | %s | %.3f | %.3f | %.1f | %.3f | %.3f |" % (
                    number, title, 1000 * direct, 1000 * ours, requests, 1000 * request_seconds,
                    1000 * direct / goal), flush=True)
    finally:
        run.close()


if __name__ == "__main__":
    main()
