"""Runs tarvex-gridftp-server as a child process for the tests.

The server binary and the plug-in folder come from the environment that CTest
sets (TARVEX_SERVER_BIN, TARVEX_SERVER_PLUGIN_DIR). Each ServerProcess lives in
a temporary folder of its own (storage root, spool, password file, logs,
sanitizer reports) that stop() removes; stop() fails the test when the server or
any of its session processes left a sanitizer report.

A storage decides what the server serves. MemfsStorage is a local folder served
by the memfs test plug-in. GranaryStorage is the granary plug-in against a
granary-appliance of its own (GRANARY_APPLIANCE_BIN, GRANARY_PLUGIN_DIR); both
provide the same three methods (server_args, env, stop), and every test written
against the FTP surface runs with either.
"""
import contextlib
import ftplib
import hashlib
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request
import xml.etree.ElementTree

SERVER_BIN = os.environ.get("TARVEX_SERVER_BIN", "")
PLUGIN_DIR = os.environ.get("TARVEX_SERVER_PLUGIN_DIR", "")
APPLIANCE_BIN = os.environ.get("GRANARY_APPLIANCE_BIN", "")
GRANARY_PLUGIN_DIR = os.environ.get("GRANARY_PLUGIN_DIR", "")
START_TIMEOUT = 120  # seconds; sanitizer builds start slowly on a busy machine
CLIENT_TIMEOUT = 120
# Every long-lived process a test starts is killed when the test runner ends,
# however it ends (a CTest time-out, a kill): setpriv arms the parent-death
# signal and then execs the program, so the process keeps its id.
DIE_WITH_TEST = ["setpriv", "--pdeathsig", "KILL", "--"] if shutil.which("setpriv") else []

USER = "alice"
PASSWORD = "correct horse"


class MemfsStorage:
    """A local folder served by libtarvex_gridftp_server_memfs.so."""

    dsi = "memfs"

    def __init__(self, workdir):
        self.root = os.path.join(workdir, "root")
        os.mkdir(self.root)

    def server_args(self):
        return ["--dsi", self.dsi]

    def env(self):
        return {"MEMFS_ROOT": self.root}

    def local(self, path):
        """The local file behind a server path (memfs only)."""
        return os.path.join(self.root, path.lstrip("/"))

    def stop(self):
        pass


class GranaryStorage:
    """The granary plug-in against a granary-appliance started for this server.

    Small blobs and chunks make every upload of more than a few blocks a
    several-chunk job whose ETag is not an MD5, so transfers and CKSM take their
    longer paths. The appliance's sanitizer reports, and a failed exit, are
    copied into the server's sanitizer folder when it stops, so that
    ServerProcess.stop() reports them."""

    dsi = "granary"
    command_prefix = ()  # put before the appliance's command, e.g. to start it in a network namespace
    ACCESS_ID = "AKGRANARYTEST"
    SECRET_KEY = "granary-test-secret"
    SETTINGS = ["--blob-size", "1M", "--chunk-size", "2M"]

    def __init__(self, workdir):
        if not APPLIANCE_BIN or not GRANARY_PLUGIN_DIR:
            raise unittest.SkipTest("GRANARY_APPLIANCE_BIN and GRANARY_PLUGIN_DIR are not set (run through CTest)")
        self.folder = os.path.join(workdir, "granary")
        self.reports = os.path.join(workdir, "sanitizer")  # made by ServerProcess once this returns
        self.own_reports = os.path.join(self.folder, "sanitizer")
        os.makedirs(self.own_reports)
        self.process = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _file(self, name, text, mode=0o600):
        path = os.path.join(self.folder, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), "w") as handle:
            handle.write(text)
        return path

    def _start(self):
        keys = self._file("keys", "%s %s %s\n" % (USER, self.ACCESS_ID, self.SECRET_KEY))
        self.admin_token = os.urandom(16).hex()
        token_file = self._file("admin-token", self.admin_token + "\n")
        env = dict(os.environ)
        for variable, name in (("ASAN_OPTIONS", "appliance-asan"), ("UBSAN_OPTIONS", "appliance-ubsan"),
                               ("TSAN_OPTIONS", "appliance-tsan")):
            options = env.get(variable, "")
            env[variable] = (options + ":" if options else "") + "log_path=" + os.path.join(self.own_reports, name)
        self.stderr = open(os.path.join(self.folder, "stderr"), "w+")
        self.process = subprocess.Popen(
            DIE_WITH_TEST + list(self.command_prefix) +
            [APPLIANCE_BIN, "--keys", keys, "--data", os.path.join(self.folder, "data"), "--listen", "127.0.0.1",
             "--port", "0", "--admin-token-file", token_file] + self.SETTINGS,
            stdout=subprocess.PIPE, stderr=self.stderr, stdin=subprocess.DEVNULL, env=env, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT)
        line = self.process.stdout.readline() if ready else ""
        if "listening on " not in line:
            self.stderr.seek(0)
            raise AssertionError("granary-appliance did not start: " + line + self.stderr.read())
        self.endpoint = line.split("listening on ")[1].strip()
        self.access_ids = self._file("access-ids", "%s %s %s\n" % (USER, self.ACCESS_ID, self.SECRET_KEY))
        self.config = self._file("GridFTPConfig", "EndPoint %s\nAccessIDFile %s\n" % (self.endpoint, self.access_ids))

    def server_args(self):
        # No --restart: the plug-in says itself that it refuses offsets.
        return ["--dsi", self.dsi, "--plugin-dir", GRANARY_PLUGIN_DIR]

    def env(self):
        return {"GRANARY_DSI_CONFIG_FILE": self.config}

    def admin(self, operation, **params):
        """One call of the appliance's admin interface (loopback only, with its token where it has one)."""
        url = "%s/_granary/admin/%s?%s" % (self.endpoint, operation, urllib.parse.urlencode(params))
        request = urllib.request.Request(url, data=b"", method="POST",
                                         headers={"x-granary-admin-token": self.admin_token})
        with urllib.request.urlopen(request, timeout=CLIENT_TIMEOUT) as answer:
            return answer.status

    def request_counts(self):
        """The requests the appliance has received so far, by kind."""
        request = urllib.request.Request("%s/_granary/admin/counts" % self.endpoint,
                                         headers={"x-granary-admin-token": self.admin_token})
        with urllib.request.urlopen(request, timeout=CLIENT_TIMEOUT) as answer:
            root = xml.etree.ElementTree.fromstring(answer.read())
        return {kind.get("Name"): int(kind.get("Count")) for kind in root.iter("Kind")}

    def stop(self):
        if not self.process:
            return
        self.process.terminate()
        try:
            code = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = "a kill after SIGTERM did not stop it"
        self.process.stdout.close()
        self.process = None
        self.stderr.seek(0)
        problems = {} if code == 0 else {"appliance-exit": "granary-appliance exited with %s:\n%s" %
                                                             (code, self.stderr.read())}
        self.stderr.close()
        for name in os.listdir(self.own_reports):
            with open(os.path.join(self.own_reports, name), errors="replace") as handle:
                problems[name] = handle.read()
        if os.path.isdir(self.reports):
            for name, text in problems.items():
                with open(os.path.join(self.reports, name), "w") as handle:
                    handle.write(text)


def md5_of_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def md5_of(data):
    return hashlib.md5(data).hexdigest()


def pattern(size, seed=0):
    """Bytes that differ with their position, so misplaced blocks show."""
    block = hashlib.sha256(str(seed).encode()).digest() * 2048
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(block[:64] + counter.to_bytes(8, "big")).digest() * 64
        counter += 1
    return bytes(out[:size])


class ServerProcess:
    def __init__(self, storage_class=MemfsStorage, args=(), env=None, users=None, host="127.0.0.1", prefix=()):
        """prefix goes before the server's command, e.g. to start it in a network namespace."""
        self.host = host
        self.prefix = list(prefix)
        if not SERVER_BIN or not PLUGIN_DIR:
            raise unittest.SkipTest("TARVEX_SERVER_BIN and TARVEX_SERVER_PLUGIN_DIR are not set (run through CTest)")
        self.workdir = tempfile.mkdtemp(prefix="tarvex-server-test-")
        self.process = None
        try:
            self._start(storage_class, args, env or {}, users)
        except BaseException:
            self.stop(check=False)
            raise

    def _path(self, name):
        return os.path.join(self.workdir, name)

    def _start(self, storage_class, args, env, users):
        self.storage = storage_class(self.workdir)
        os.mkdir(self._path("spool"))
        os.mkdir(self._path("sanitizer"))
        self.password_file = self._path("passwd")
        self.log_file = self._path("server.log")
        self.xferlog_file = self._path("xferlog")
        with open(self.password_file, "w"):
            pass
        for name, password in (users or {USER: PASSWORD}).items():
            self.add_user(name, password)
        self.env = dict(os.environ)
        reports = self._path("sanitizer")
        for variable, name in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan"), ("TSAN_OPTIONS", "tsan")):
            options = self.env.get(variable, "")
            self.env[variable] = (options + ":" if options else "") + "log_path=" + os.path.join(reports, name)
        self.env.update(self.storage.env())
        self.env.update(env)
        command = [SERVER_BIN, "--listen", self.host, "--port", "0", "--plugin-dir", PLUGIN_DIR,
                   "--password-file", self.password_file, "--spool-dir", self._path("spool"),
                   "--log", self.log_file, "--xferlog", self.xferlog_file, "--data-timeout", "60",
                   "--block-size", "65536", "--login-failure-delay", "0"]
        command += self.storage.server_args() + list(args)
        self.stderr = open(self._path("stderr"), "w+")
        self.process = subprocess.Popen(DIE_WITH_TEST + self.prefix + command, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=self.env, stdin=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT)
        line = self.process.stdout.readline() if ready else ""
        if "port" not in line:
            raise AssertionError("The server did not start: " + line + self.read("stderr"))
        self.port = int(line.split(" port ")[1].split()[0])

    def add_user(self, name, password, method="yescrypt"):
        """Adds a user the way --help documents it."""
        subprocess.run([SERVER_BIN, "--add-user", name, "--hash", method, "--password-file", self.password_file],
                       input=password + "\n", text=True, check=True, capture_output=True, timeout=CLIENT_TIMEOUT)

    def read(self, name):
        with contextlib.suppress(OSError), open(self._path(name), errors="replace") as handle:
            return handle.read()
        return ""

    def ftp(self, user=USER, password=PASSWORD, source_address=None):
        client = ftplib.FTP(timeout=CLIENT_TIMEOUT)
        client.connect(self.host, self.port, source_address=source_address)
        client.login(user, password)
        return client

    def raw(self, source_address=None):
        """A bare control connection, greeting read."""
        return RawControl(self.host, self.port, source_address)

    def sanitizer_reports(self):
        reports = self._path("sanitizer")
        texts = []
        for name in sorted(os.listdir(reports)):
            with open(os.path.join(reports, name), errors="replace") as handle:
                texts.append(name + ":\n" + handle.read())
        return texts

    def stop(self, check=True):
        problems = []
        if self.process:
            # SIGINT ends the sessions still open; SIGTERM would wait for them (a drain).
            self.process.send_signal(signal.SIGINT)
            try:
                code = self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                code = self.process.wait()
                problems.append("the server did not stop on SIGINT")
            self.process.stdout.close()
            if code != 0:
                problems.append("the server exited with %s" % code)
            self.process = None
        if hasattr(self, "storage"):
            self.storage.stop()
        problems += self.sanitizer_reports() if os.path.isdir(self._path("sanitizer")) else []
        if problems and check:
            problems.append("server stderr:\n" + self.read("stderr"))
        if hasattr(self, "stderr"):
            self.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        if problems and check:
            raise AssertionError("\n".join(problems))


class RawControl:
    """A control connection driven line by line, for what ftplib will not send."""

    def __init__(self, host, port, source_address=None):
        self.sock = socket.create_connection((host, port), timeout=CLIENT_TIMEOUT,
                                             source_address=source_address)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()

    def send(self, line):
        self.sock.sendall(line if isinstance(line, bytes) else line.encode() + b"\r\n")

    def reply(self):
        """One whole reply: (code, [lines]) with the code stripped from the first and last line."""
        first = self.file.readline().decode(errors="replace")
        if not first:
            return (None, [])
        code = first[:3]
        lines = [first.rstrip("\r\n")]
        if first[3:4] == "-":
            while True:
                line = self.file.readline().decode(errors="replace")
                if not line:
                    break
                lines.append(line.rstrip("\r\n"))
                if line[:3] == code and line[3:4] == " ":
                    break
        return (int(code), lines)

    def command(self, line):
        self.send(line)
        return self.reply()

    def login(self, user=USER, password=PASSWORD):
        self.command("USER " + user)
        return self.command("PASS " + password)

    def close(self):
        with contextlib.suppress(OSError):
            self.file.close()
            self.sock.close()


class ServerTestCase(unittest.TestCase):
    """One server for the whole class; each test works in a folder of its own."""

    storage_class = MemfsStorage  # a subclass with another storage runs the same tests against it
    server_args = ()
    server_env = {}
    server_users = None

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(storage_class=cls.storage_class, args=cls.server_args, env=cls.server_env,
                                   users=cls.server_users)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.ftp = self.server.ftp()
        self.addCleanup(self._quit, self.ftp)
        self.base = "/" + self.id().split(".")[-1].replace("_", "-")
        self.ftp.mkd(self.base)
        self.ftp.cwd(self.base)

    @staticmethod
    def _quit(client):
        with contextlib.suppress(Exception):
            client.quit()
        client.close()

    def upload(self, name, data, allo=True, client=None):
        client = client or self.ftp
        if allo:
            client.sendcmd("ALLO %d" % len(data))
        import io
        return client.storbinary("STOR " + name, io.BytesIO(data))

    def download(self, name, client=None, rest=None):
        chunks = []
        (client or self.ftp).retrbinary("RETR " + name, chunks.append, rest=rest)
        return b"".join(chunks)
