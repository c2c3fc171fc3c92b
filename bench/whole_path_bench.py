#!/usr/bin/env python3
"""The whole path, measured beside the appliance alone, in one run.

Starts a granary-appliance and tarvex-gridftp-server (granary plug-in) on
127.0.0.1 in a temporary folder, then prints, for each pair, the time through
the server, the time straight to the appliance and their ratio:

  - a 1 GiB file uploaded and downloaded with curl over FTP (once as curl does
    it, spooled by the server because curl sends no ALLO; once with ALLO sent
    first, streamed), beside curl --aws-sigv4 PUT and GET to the appliance;
  - a listing of a folder of 100,000 objects with curl over FTP, beside a
    paged S3 listing (1000 keys a page) on one keep-alive connection.

Usage: whole_path_bench.py BUILD_DIR [--size BYTES] [--objects N] [--workdir DIR]
"""
import argparse
import base64
import concurrent.futures
import email.utils
import hashlib
import hmac
import http.client
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

USER = "bench"
PASSWORD = "bench-password"
ACCESS_ID = "AKBENCH"
SECRET_KEY = "bench-secret-key"
BUCKET = "bench"
START_TIMEOUT = 120
S3_NAMESPACE = "{http://s3.amazonaws.com/doc/2006-03-01/}"


def signed_headers(method, path):
    """S3 signature version 2 headers for a request without content type, MD5 or sub-resource."""
    date = email.utils.formatdate(usegmt=True)
    text = "%s\n\n\n%s\n%s" % (method, date, path)
    digest = hmac.new(SECRET_KEY.encode(), text.encode(), hashlib.sha1).digest()
    return {"Date": date, "Authorization": "AWS %s:%s" % (ACCESS_ID, base64.b64encode(digest).decode())}


class Stack:
    """The appliance and the server in a folder of their own; close() stops both."""

    def __init__(self, build, workdir):
        self.folder = tempfile.mkdtemp(prefix="whole-path-bench-", dir=workdir)
        self.processes = []
        bin_dir = os.path.join(build, "bin")
        keys = self._secret("keys", "%s %s %s\n" % (USER, ACCESS_ID, SECRET_KEY))
        appliance = self._start([os.path.join(bin_dir, "granary-appliance"), "--keys", keys,
                                 "--data", self._path("data"), "--listen", "127.0.0.1", "--port", "0"], {})
        self.endpoint = appliance.split("listening on ")[1].strip()
        self.appliance_port = int(self.endpoint.rsplit(":", 1)[1])
        access_ids = self._secret("access-ids", "%s %s %s\n" % (USER, ACCESS_ID, SECRET_KEY))
        config = self._secret("GridFTPConfig", "EndPoint %s\nAccessIDFile %s\n" % (self.endpoint, access_ids))
        server_bin = os.path.join(bin_dir, "tarvex-gridftp-server")
        passwd = self._path("passwd")
        subprocess.run([server_bin, "--add-user", USER, "--password-file", passwd], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)
        os.mkdir(self._path("spool"))
        line = self._start([server_bin, "--listen", "127.0.0.1", "--port", "0", "--dsi", "granary",
                            "--plugin-dir", os.path.join(build, "lib"), "--password-file", passwd,
                            "--spool-dir", self._path("spool"), "--log", self._path("server.log")],
                           {"GRANARY_DSI_CONFIG_FILE": config})
        self.ftp_port = int(line.split(" port ")[1].split()[0])

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _secret(self, name, text):
        with open(os.open(self._path(name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as handle:
            handle.write(text)
        return self._path(name)

    def _start(self, command, env):
        stderr = open(self._path(os.path.basename(command[0]) + ".stderr"), "w")
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, **env), text=True)
        stderr.close()
        self.processes.append(process)
        ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
        line = process.stdout.readline() if ready else ""
        if not line:
            raise RuntimeError("%s did not start; see %s" % (command[0], stderr.name))
        return line

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def s3(self):
        return http.client.HTTPConnection("127.0.0.1", self.appliance_port, timeout=600)

    def ftp_url(self, path):
        return "ftp://127.0.0.1:%d/%s" % (self.ftp_port, path)


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def curl_s3(*args):
    return ["curl", "--silent", "--show-error", "--fail", "--aws-sigv4", "aws:amz:us-east-1:s3",
            "--user", ACCESS_ID + ":" + SECRET_KEY] + list(args)


def curl_ftp(*args):
    return ["curl", "--silent", "--show-error", "--fail", "--user", USER + ":" + PASSWORD] + list(args)


def md5_of_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as handle:
        for offset in range(0, size, len(block)):
            # Every MiB differs, so that no layer can get away with a repeated block.
            handle.write((offset.to_bytes(8, "big") + block[8:])[: size - offset])


def report(title, through_server, direct, unit=""):
    ratio = through_server / direct if direct > 0 else float("inf")
    print("%-44s through the server %8.2f s%s   direct %8.2f s%s   ratio %.2f" %
          (title, through_server, unit, direct, unit, ratio), flush=True)


def bench_transfers(stack, size):
    source = os.path.join(stack.folder, "source")
    target = os.path.join(stack.folder, "target")
    write_file(source, size)
    expected = md5_of_file(source)
    mib = size / (1 << 20)

    def check(what):
        if md5_of_file(target) != expected:
            raise RuntimeError(what + ": the downloaded file differs")
        os.unlink(target)

    put = timed(curl_s3("--header", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--upload-file", source,
                        "%s/%s/direct" % (stack.endpoint, BUCKET)))
    get = timed(curl_s3("--output", target, "%s/%s/direct" % (stack.endpoint, BUCKET)))
    check("direct GET")
    spooled = timed(curl_ftp("--upload-file", source, stack.ftp_url(BUCKET + "/spooled")))
    streamed = timed(curl_ftp("--quote", "ALLO %d" % size, "--upload-file", source,
                              stack.ftp_url(BUCKET + "/streamed")))
    download = timed(curl_ftp("--output", target, stack.ftp_url(BUCKET + "/streamed")))
    check("FTP download")
    print("%.0f MiB: direct PUT %.0f MiB/s, GET %.0f MiB/s" % (mib, mib / put, mib / get))
    report("upload, curl over FTP (spooled, no ALLO)", spooled, put)
    report("upload, curl over FTP with ALLO (streamed)", streamed, put)
    report("download, curl over FTP", download, get)
    os.unlink(source)


def fill_folder(stack, count, folder):
    def put_range(first, last):
        connection = stack.s3()
        try:
            for index in range(first, last):
                path = "/%s/%s/object-%06d" % (BUCKET, folder, index)
                headers = dict(signed_headers("PUT", path), **{"Content-Length": "0"})
                connection.request("PUT", path, body=b"", headers=headers)
                answer = connection.getresponse()
                answer.read()
                if answer.status != 200:
                    raise RuntimeError("PUT %s: HTTP %d" % (path, answer.status))
        finally:
            connection.close()

    workers = 4
    step = (count + workers - 1) // workers
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for done in [pool.submit(put_range, first, min(first + step, count)) for first in range(0, count, step)]:
            done.result()
    print("%d objects made in %s/%s/ in %.1f s" % (count, BUCKET, folder, time.monotonic() - start), flush=True)


def direct_listing(stack, folder):
    """Every key under the folder, a page of 1000 at a time, as an S3 client pages."""
    connection = stack.s3()
    keys = 0
    marker = ""
    try:
        while True:
            query = {"prefix": folder + "/", "delimiter": "/", "max-keys": "1000"}
            if marker:
                query["marker"] = marker
            path = "/" + BUCKET
            connection.request("GET", path + "?" + urllib.parse.urlencode(query), headers=signed_headers("GET", path))
            answer = connection.getresponse()
            body = answer.read()
            if answer.status != 200:
                raise RuntimeError("listing: HTTP %d" % answer.status)
            page = ElementTree.fromstring(body)
            page_keys = [node.text for node in page.iter(S3_NAMESPACE + "Key")]
            keys += len(page_keys)
            if page.findtext(S3_NAMESPACE + "IsTruncated") != "true":
                return keys
            marker = page.findtext(S3_NAMESPACE + "NextMarker") or page_keys[-1]
    finally:
        connection.close()


def bench_listing(stack, count):
    folder = "many"
    fill_folder(stack, count, folder)
    start = time.monotonic()
    listed = subprocess.run(curl_ftp(stack.ftp_url("%s/%s/" % (BUCKET, folder))), check=True,
                            capture_output=True, text=True).stdout
    through_server = time.monotonic() - start
    start = time.monotonic()
    direct_keys = direct_listing(stack, folder)
    direct = time.monotonic() - start
    lines = len(listed.splitlines())
    if lines != count or direct_keys != count:
        raise RuntimeError("listed %d lines over FTP and %d keys directly, not %d" % (lines, direct_keys, count))
    report("listing of %d objects, curl over FTP" % count, through_server, direct)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build folder (its bin/ and lib/)")
    parser.add_argument("--size", type=int, default=1 << 30, help="bytes of the transferred file (default 1 GiB)")
    parser.add_argument("--objects", type=int, default=100000, help="objects in the listed folder (default 100000)")
    parser.add_argument("--workdir", default=None, help="where the temporary folder goes (default: the system's)")
    options = parser.parse_args()
    if not shutil.which("curl"):
        sys.exit("curl is needed")
    stack = Stack(os.path.abspath(options.build), options.workdir)
    try:
        made = subprocess.run(curl_s3("--request", "PUT", "--header", "Content-Length: 0",
                                      "%s/%s" % (stack.endpoint, BUCKET)))
        if made.returncode != 0:
            sys.exit("could not make the bucket")
        bench_transfers(stack, options.size)
        bench_listing(stack, options.objects)
    finally:
        stack.close()


if __name__ == "__main__":
    main()
