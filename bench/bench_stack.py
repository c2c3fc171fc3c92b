"""What compare.py and load_harness.py share: the processes they start in a
scratch folder, signed requests to the appliance, and readings of /proc.

Every process is started on 127.0.0.1 on a port of its own (0, or a free one
for programs that cannot report the port they took) and stopped by its id in
Scratch.close(), which also removes the folder.
"""
import base64
import email.utils
import ftplib
import hashlib
import hmac
import html
import http.client
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

USER = "bench"
PASSWORD = "bench-password"
ACCESS_ID = "AKBENCH"
SECRET_KEY = "bench-secret-key"
BUCKET = "bench"
START_TIMEOUT = 60
STOP_TIMEOUT = 30
HTTP_TIMEOUT = 600
# Where the appliance's admin token goes when it takes one; the header can be
# changed without editing the benchmarks while that interface settles.
ADMIN_TOKEN_HEADER = os.environ.get("GRANARY_ADMIN_TOKEN_HEADER", "X-Granary-Admin-Token")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    """A port nobody listens on right now, for programs that cannot take port 0."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s ended at start (exit %s)" % (what, process.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("%s did not listen on port %d" % (what, port))


# ---- /proc readings -------------------------------------------------------

def cpu_seconds(pid, reaped=True):
    """User and system time of a process and (reaped) of its children it has waited for."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # After the command name: state is field 3, utime..cstime are fields 14-17.
    return sum(int(value) for value in fields[11:15 if reaped else 13]) / CLOCK_TICKS


def private_rss_kib(pid):
    """Private resident memory (clean + dirty), in KiB; 0 when the process is gone."""
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as handle:
            for line in handle:
                if line.startswith("Private_"):
                    total += int(line.split()[1])
    except OSError:
        return 0
    return total


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as handle:
            for line in handle:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descriptor_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def children_of(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as handle:
                found += [int(child) for child in handle.read().split()]
    except OSError:
        pass
    return found


def tree_cpu_seconds(pid):
    """CPU of a process, of the children it reaped and of those still there (zombies included)."""
    return cpu_seconds(pid) + sum(cpu_seconds(child) for child in children_of(pid))


def descendants_of(pid):
    found = children_of(pid)
    for child in list(found):
        found += descendants_of(child)
    return found


class TreeCpuSampler:
    """CPU of a process tree whose root discards its children's times (SIGCHLD
    ignored, as vsftpd does): every process's own time is sampled while it
    lives, so the last moments of a short-lived one may be missed."""

    def __init__(self, root, interval=0.05):
        self.root = root
        self.interval = interval
        self.first = self._read()
        self.last = dict(self.first)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _read(self):
        return {pid: cpu_seconds(pid, reaped=False) for pid in [self.root] + descendants_of(self.root)}

    def _run(self):
        while not self.stop.wait(self.interval):
            self.last.update({pid: cpu for pid, cpu in self._read().items() if cpu > 0})

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.last.update({pid: cpu for pid, cpu in self._read().items() if cpu > 0})
        return sum(self.last.values()) - sum(self.first.values())


def live_children_of(pid):
    """Children that still run (not zombies waiting to be reaped)."""
    alive = []
    for child in children_of(pid):
        try:
            with open("/proc/%d/stat" % child) as handle:
                if handle.read().rsplit(")", 1)[1].split()[0] != "Z":
                    alive.append(child)
        except OSError:
            pass
    return alive


# ---- signed requests --------------------------------------------------------

def ftp_session_times(port, path, timeout):
    """One new session downloading path: its start, the end of its greeting, the
    end of its login and its first byte of data (time.monotonic() values)."""
    start = time.monotonic()
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=timeout)
    greeted = time.monotonic()
    ftp.login(USER, PASSWORD)
    logged_in = time.monotonic()
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("RETR " + path)
    data.recv(1)
    first_byte = time.monotonic()
    while data.recv(65536):
        pass
    data.close()
    ftp.voidresp()
    ftp.quit()
    return start, greeted, logged_in, first_byte


def signed_headers(method, path, content_type="", extra=None):
    """S3 signature version 2 headers for a request without MD5 or sub-resource."""
    date = email.utils.formatdate(usegmt=True)
    text = "%s\n\n%s\n%s\n%s" % (method, content_type, date, path)
    digest = hmac.new(SECRET_KEY.encode(), text.encode(), hashlib.sha1).digest()
    headers = {"Date": date, "Authorization": "AWS %s:%s" % (ACCESS_ID, base64.b64encode(digest).decode())}
    if content_type:
        headers["Content-Type"] = content_type
    headers.update(extra or {})
    return headers


def curl_s3(*args):
    return ["curl", "--silent", "--show-error", "--fail", "--aws-sigv4", "aws:amz:us-east-1:s3",
            "--user", ACCESS_ID + ":" + SECRET_KEY] + list(args)


class S3Connection:
    """One keep-alive connection to the appliance with signed requests."""

    def __init__(self, port, timeout=HTTP_TIMEOUT):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def request(self, method, path, body=b"", query=""):
        headers = signed_headers(method, path)
        if method in ("PUT", "POST"):
            headers["Content-Length"] = str(len(body))
        self.connection.request(method, path + ("?" + query if query else ""), body=body or None,
                                headers=headers)
        answer = self.connection.getresponse()
        return answer.status, answer.read()

    def list_keys(self, prefix, delimiter="/"):
        """Every key and common prefix under prefix, a page of 1000 at a time."""
        entries = []
        marker = ""
        while True:
            query = {"prefix": prefix, "max-keys": "1000"}
            if delimiter:
                query["delimiter"] = delimiter
            if marker:
                query["marker"] = marker
            status, body = self.request("GET", "/" + BUCKET, query=urllib.parse.urlencode(query))
            if status != 200:
                raise RuntimeError("listing %s: HTTP %d" % (prefix, status))
            names, truncated, next_marker = parse_listing_page(body)
            entries += names
            if not truncated:
                return entries
            marker = next_marker or names[-1]

    def close(self):
        self.connection.close()


_KEY = re.compile(rb"<Key>([^<]*)</Key>")
_COMMON_PREFIX = re.compile(rb"<CommonPrefixes>\s*<Prefix>([^<]*)</Prefix>")
_NEXT_MARKER = re.compile(rb"<NextMarker>([^<]*)</NextMarker>")


def parse_listing_page(body):
    """(keys and common prefixes, truncated, next marker) of one listing page, found the
    way a fast client finds them: a scan for the few elements it needs, not a tree."""
    def text(raw):
        value = raw.decode()
        return html.unescape(value) if "&" in value else value
    names = [text(raw) for raw in _KEY.findall(body)]
    names += [text(raw) for raw in _COMMON_PREFIX.findall(body)]
    marker = _NEXT_MARKER.search(body)
    return names, b"<IsTruncated>true</IsTruncated>" in body, text(marker.group(1)) if marker else ""


# ---- the scratch folder and its processes -----------------------------------

class Scratch:
    """A folder of its own and the processes started in it; close() undoes both."""

    def __init__(self, workdir=None, prefix="granary-bench-"):
        self.folder = tempfile.mkdtemp(prefix=prefix, dir=workdir)
        self.processes = []

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def secret(self, name, text):
        """A file only its owner can read, as the appliance and the plug-in require."""
        with open(os.open(self.path(name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as handle:
            handle.write(text)
        return self.path(name)

    def start(self, command, env=None, first_line=True, name=None):
        """Starts a process; with first_line, waits for its first line on stdout and returns it.
        An environment variable given as None is removed."""
        name = name or os.path.basename(command[0])
        stderr = open(self.path(name + ".stderr"), "a")
        environment = dict(os.environ, **(env or {}))
        for key in [key for key, value in environment.items() if value is None]:
            del environment[key]
        process = subprocess.Popen(command, stdout=subprocess.PIPE if first_line else subprocess.DEVNULL,
                                   stderr=stderr, stdin=subprocess.DEVNULL, text=True, env=environment)
        stderr.close()
        self.processes.append(process)
        if not first_line:
            return process, ""
        ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
        line = process.stdout.readline() if ready else ""
        if not line:
            raise RuntimeError("%s did not start; see %s" % (command[0], self.path(name + ".stderr")))
        return process, line

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process.stdout:
            process.stdout.close()
        if process in self.processes:
            self.processes.remove(process)

    def close(self):
        for process in reversed(list(self.processes)):
            try:
                os.kill(process.pid, signal.SIGCONT)
            except OSError:
                pass
            self.stop(process)
        shutil.rmtree(self.folder, ignore_errors=True)


class Appliance:
    """granary-appliance over HTTP on loopback, durable in the scratch folder."""

    def __init__(self, scratch, build, extra_flags=()):
        self.scratch = scratch
        self.binary = os.path.join(build, "bin", "granary-appliance")
        self.keys = scratch.secret("appliance-keys", "%s %s %s\n" % (USER, ACCESS_ID, SECRET_KEY))
        self.extra_flags = list(extra_flags)
        self.token = None
        help_text = subprocess.run([self.binary, "--help"], capture_output=True, text=True).stdout
        if "--admin-token-file" in help_text:
            self.token = base64.b32encode(os.urandom(20)).decode().lower()
            self.extra_flags += ["--admin-token-file", scratch.secret("admin-token", self.token + "\n")]
        self.port = 0
        self.process = None
        self.start()

    def start(self):
        """Starts it; after the first start, again on the same port and data (a restart)."""
        command = [self.binary, "--keys", self.keys, "--data", self.scratch.path("appliance-data"),
                   "--listen", "127.0.0.1", "--port", str(self.port)] + self.extra_flags
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                self.process, line = self.scratch.start(command)
                break
            except RuntimeError:
                # A restart may find its port still held for a moment.
                if not self.port or time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.endpoint = line.split("listening on ")[1].strip()
        self.port = int(self.endpoint.rsplit(":", 1)[1])

    @property
    def pid(self):
        return self.process.pid

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.scratch.stop(self.process)

    def connection(self, timeout=HTTP_TIMEOUT):
        return S3Connection(self.port, timeout)

    def admin(self, method, what, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Length": "0"} if method == "POST" else {}
            if self.token:
                headers[ADMIN_TOKEN_HEADER] = self.token
                headers["Authorization"] = "Bearer " + self.token
            connection.request(method, "/_granary/admin/" + what, headers=headers)
            answer = connection.getresponse()
            body = answer.read()
            if answer.status != 200:
                raise RuntimeError("admin %s: HTTP %d %s" % (what, answer.status, body[:200]))
            return body
        finally:
            connection.close()

    def request_counts(self):
        """Requests received so far, by kind."""
        root = ElementTree.fromstring(self.admin("GET", "counts"))
        return {kind.get("Name"): int(kind.get("Count")) for kind in root.iter("Kind")}

    def make_bucket(self):
        connection = self.connection()
        try:
            status, body = connection.request("PUT", "/" + BUCKET)
            if status not in (200, 409):
                raise RuntimeError("making the bucket: HTTP %d %s" % (status, body[:200]))
        finally:
            connection.close()


def request_delta(before, after):
    """The requests between two readings of the counters, by kind, without zeros."""
    return {kind: after.get(kind, 0) - before.get(kind, 0)
            for kind in after if after.get(kind, 0) != before.get(kind, 0)}


class GridftpServer:
    """tarvex-gridftp-server with the granary plug-in, against an Appliance."""

    def __init__(self, scratch, build, appliance, extra_flags=()):
        bin_dir = os.path.join(build, "bin")
        access_ids = scratch.secret("access-ids", "%s %s %s\n" % (USER, ACCESS_ID, SECRET_KEY))
        config = scratch.secret("GridFTPConfig", "EndPoint %s\nAccessIDFile %s\n" % (appliance.endpoint, access_ids))
        binary = os.path.join(bin_dir, "tarvex-gridftp-server")
        passwd = scratch.path("passwd")
        subprocess.run([binary, "--add-user", USER, "--password-file", passwd, "--hash", "sha512"],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True)
        os.mkdir(scratch.path("spool"))
        self.process, line = scratch.start(
            [binary, "--listen", "127.0.0.1", "--port", "0", "--dsi", "granary",
             "--plugin-dir", os.path.join(build, "lib"), "--password-file", passwd,
             "--spool-dir", scratch.path("spool"), "--log", scratch.path("server.log"),
             "--max-clients", "200", "--max-per-address", "200",
             "--max-per-address-before-login", "200"] + list(extra_flags),
            {"GRANARY_DSI_CONFIG_FILE": config})
        self.port = int(line.split(" port ")[1].split()[0])

    @property
    def pid(self):
        return self.process.pid

    def url(self, path):
        return "ftp://127.0.0.1:%d/%s" % (self.port, path)


class Vsftpd:
    """vsftpd on local disk: anonymous with write rights, in a folder of its own.

    Files go to <root>/data (anonymous roots may not be writable themselves)."""

    def __init__(self, scratch):
        root = scratch.path("vsftpd-root")
        os.makedirs(os.path.join(root, "data"))
        os.makedirs(scratch.path("vsftpd-empty"))
        os.chmod(scratch.folder, 0o711)
        os.chmod(root, 0o755)
        shutil.chown(os.path.join(root, "data"), "ftp")
        self.data = os.path.join(root, "data")
        self.port = free_port()
        config = scratch.path("vsftpd.conf")
        with open(config, "w") as handle:
            handle.write("\n".join([
                "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % self.port, "background=NO",
                "anonymous_enable=YES", "local_enable=NO", "no_anon_password=YES", "anon_root=" + root,
                "write_enable=YES", "anon_upload_enable=YES", "anon_mkdir_write_enable=YES",
                "anon_other_write_enable=YES", "anon_umask=022", "secure_chroot_dir=" + scratch.path("vsftpd-empty"),
                "seccomp_sandbox=NO", "max_per_ip=0", "max_clients=0", "xferlog_enable=NO",
                "vsftpd_log_file=" + scratch.path("vsftpd.log"), "pasv_enable=YES", ""]))
        self.process, _ = scratch.start(["vsftpd", config], first_line=False)
        wait_for_port(self.port, self.process, "vsftpd")

    @property
    def pid(self):
        return self.process.pid

    def url(self, path):
        return "ftp://127.0.0.1:%d/data/%s" % (self.port, path)


class Nginx:
    """nginx serving PUT and GET (dav_methods PUT) from a folder of its own."""

    def __init__(self, scratch):
        self.root = scratch.path("nginx-www")
        temp = scratch.path("nginx-temp")
        os.makedirs(self.root)
        os.makedirs(temp)
        # Its workers run as nobody: they pass through the scratch folder into their own.
        os.chmod(scratch.folder, 0o711)
        os.chmod(self.root, 0o777)
        os.chmod(temp, 0o777)
        self.port = free_port()
        config = scratch.path("nginx.conf")
        with open(config, "w") as handle:
            handle.write("""worker_processes 1;
pid %(folder)s/nginx.pid;
error_log %(folder)s/nginx-error.log;
events {}
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path %(temp)s/body;
  proxy_temp_path %(temp)s/proxy;
  fastcgi_temp_path %(temp)s/fastcgi;
  uwsgi_temp_path %(temp)s/uwsgi;
  scgi_temp_path %(temp)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    location / { dav_methods PUT DELETE; }
  }
}
""" % {"folder": scratch.folder, "temp": temp, "port": self.port, "root": self.root})
        self.process, _ = scratch.start(["nginx", "-p", scratch.folder, "-c", config, "-g", "daemon off;"],
                                        first_line=False)
        wait_for_port(self.port, self.process, "nginx")

    @property
    def pids(self):
        return [self.process.pid] + children_of(self.process.pid)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)


class RcloneWebdav:
    """rclone serving WebDAV over an S3 remote on the appliance's bucket.

    The appliance has no multipart uploads, so uploads go through rclone's
    write cache and then up as one PUT (write-back at once); an upload counts
    as done once the object is visible on the appliance. Listings take the
    appliance's dates instead of a HEAD of every object for its own."""

    def __init__(self, scratch, appliance):
        config = scratch.secret("rclone.conf", "\n".join([
            "[granary]", "type = s3", "provider = Other", "access_key_id = " + ACCESS_ID,
            "secret_access_key = " + SECRET_KEY, "endpoint = " + appliance.endpoint, "region = us-east-1",
            "force_path_style = true", ""]))
        self.scratch = scratch
        self.command = ["rclone", "--config", config, "serve", "webdav", "granary:" + BUCKET,
                        "--vfs-cache-mode", "writes", "--vfs-write-back", "0s", "--s3-upload-cutoff", "5G",
                        "--cache-dir", scratch.path("rclone-cache"), "--use-server-modtime"]
        self.process = None
        self.restart()

    def restart(self):
        """A fresh rclone knows no folder yet: its next listing or read is a cold one."""
        if self.process:
            self.scratch.stop(self.process)
        self.port = free_port()
        # rclone cannot apply a CA bundle to its own transport, and none is needed on loopback.
        self.process, _ = self.scratch.start(self.command + ["--addr", "127.0.0.1:%d" % self.port],
                                             env={"AWS_CA_BUNDLE": None}, first_line=False)
        wait_for_port(self.port, self.process, "rclone")

    @property
    def pid(self):
        return self.process.pid

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)


class SocatRelay:
    """socat in front of the appliance, copying a megabyte at a time: one loopback hop
    more than a direct request and nothing else, as our server's downloads have."""

    def __init__(self, scratch, appliance):
        self.port = free_port()
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.process, _ = scratch.start(
            ["socat", "-b", "1048576", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % self.port,
             "TCP:127.0.0.1:%d" % appliance.port], first_line=False)
        wait_for_port(self.port, self.process, "socat")

    @property
    def pid(self):
        return self.process.pid


class BlockRelay:
    """bench/block_relay in front of the appliance: one loopback hop more, with each
    direction's bytes received into 1 MiB blocks by one thread and sent by another (at
    most 4 in flight), as a plug-in's worker and the server's session hand them over."""

    def __init__(self, scratch, build, appliance):
        self.port = free_port()
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.process, _ = scratch.start([os.path.join(build, "bin", "block_relay"), str(self.port),
                                         str(appliance.port)])
        wait_for_port(self.port, self.process, "block_relay")

    @property
    def pid(self):
        return self.process.pid


def write_file(path, size):
    """A file of distinct MiBs, so that no layer can get away with a repeated block."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as handle:
        for offset in range(0, size, len(block)):
            handle.write((offset.to_bytes(8, "big") + block[8:])[: size - offset])


def md5_of_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
