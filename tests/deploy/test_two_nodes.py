"""Two transfer nodes behind HAProxy (deploy/haproxy.cfg) in front of one
appliance; one node is killed in the middle of the run.

Each node is a server of its own on a loopback address (127.0.0.2, 127.0.0.3)
advertising that address and its own passive port range, so the data
connections go straight to the node. Sixteen clients upload files of mixed
sizes through the balancer with `tarvex-gridftp-copy --retries`; node 1 and
all its sessions are killed with SIGKILL part-way. Every client must end with
every file whole, the bucket must list exactly the files sent (nothing a dead
session left half-stored), and every object must have its MD5.
"""
import concurrent.futures
import ftplib
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HAPROXY_CONFIG = os.path.join(HERE, "..", "..", "deploy", "haproxy.cfg")
COPY_BIN = os.environ.get("TARVEX_COPY_BIN", "")
CLIENTS = 16
FILES_PER_CLIENT = 3
SIZES = [0, 1, 70000, 1 << 20, (3 << 20) + 7, 6 << 20]  # mixed: empty, tiny, several blobs and chunks
BUCKET = "two-nodes"
TIMEOUT = server_harness.CLIENT_TIMEOUT


def free_port(host="127.0.0.1"):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def greets(host, port):
    try:
        with socket.create_connection((host, port), timeout=5) as connection:
            return connection.recv(4).startswith(b"220")
    except OSError:
        return False


class Node:
    """tarvex-gridftp-server on its own loopback address, in a process group of
    its own (so that kill() reaches its sessions too), killed with the test
    runner however that ends."""

    def __init__(self, workdir, address, passive_ports, storage, password_file):
        self.address = address
        self.log = open(os.path.join(workdir, "node-%s.stderr" % address), "w+")
        spool = os.path.join(workdir, "spool-" + address)
        os.mkdir(spool)
        env = dict(os.environ, **storage.env())
        self.process = subprocess.Popen(
            server_harness.DIE_WITH_TEST +
            [server_harness.SERVER_BIN, "--listen", address, "--port", "0", "--passive-address", address,
             "--passive-ports", passive_ports, "--password-file", password_file, "--spool-dir", spool,
             "--log", os.path.join(workdir, "node-%s.log" % address), "--login-failure-delay", "0",
             "--max-per-address", "40", "--max-per-address-before-login", "40"] + storage.server_args(),
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL, env=env, text=True,
            start_new_session=True)
        line = self.process.stdout.readline()
        if " port " not in line:
            self.log.seek(0)
            raise AssertionError("node %s did not start: %s%s" % (address, line, self.log.read()))
        self.port = int(line.split(" port ")[1].split()[0])

    def kill(self):
        """The node dies: its listener and every session, at once."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.kill()
        self.process.stdout.close()
        self.log.close()


class TwoNodes(unittest.TestCase):
    def setUp(self):
        if not COPY_BIN or not shutil.which("haproxy"):
            self.skipTest("needs TARVEX_COPY_BIN (run through CTest) and haproxy")
        self.workdir = tempfile.mkdtemp(prefix="granary-two-nodes-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.storage = server_harness.GranaryStorage(self.workdir)
        self.addCleanup(self.storage.stop)
        self.password_file = os.path.join(self.workdir, "passwd")
        subprocess.run([server_harness.SERVER_BIN, "--add-user", server_harness.USER, "--password-file",
                        self.password_file], input=server_harness.PASSWORD + "\n", text=True, check=True,
                       capture_output=True, timeout=TIMEOUT)
        self.nodes = []
        for address, ports in (("127.0.0.2", "41000-41499"), ("127.0.0.3", "41500-41999")):
            node = Node(self.workdir, address, ports, self.storage, self.password_file)
            self.addCleanup(node.stop)
            self.nodes.append(node)
        self.balancer_port = free_port()
        self.start_haproxy()

    def start_haproxy(self):
        env = dict(os.environ, LB_ADDRESS="127.0.0.1", LB_PORT=str(self.balancer_port),
                   NODE1_ADDRESS=self.nodes[0].address, NODE1_PORT=str(self.nodes[0].port),
                   NODE2_ADDRESS=self.nodes[1].address, NODE2_PORT=str(self.nodes[1].port))
        log = open(os.path.join(self.workdir, "haproxy.log"), "w+")
        self.addCleanup(log.close)
        process = subprocess.Popen(server_harness.DIE_WITH_TEST + ["haproxy", "-db", "-f", HAPROXY_CONFIG], env=env,
                                   stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def stop():
            process.terminate()
            process.wait(timeout=30)
        self.addCleanup(stop)
        deadline = time.monotonic() + 30
        while not greets("127.0.0.1", self.balancer_port):
            if time.monotonic() > deadline or process.poll() is not None:
                log.seek(0)
                self.fail("HAProxy did not start: " + log.read())
            time.sleep(0.2)

    def copy(self, source, target):
        env = dict(os.environ, TARVEX_GRIDFTP_PASSWORD=server_harness.PASSWORD)
        return subprocess.run(server_harness.DIE_WITH_TEST +
                              [COPY_BIN, "--retries", "8", "--passive-host-from-reply", source, target], env=env,
                              capture_output=True, text=True, timeout=600)

    def url(self, name):
        return "gsiftp://%s@127.0.0.1:%d/%s/%s" % (server_harness.USER, self.balancer_port, BUCKET, name)

    def test_a_node_killed_mid_run_loses_no_file(self):
        client = ftplib.FTP(timeout=TIMEOUT)
        client.connect("127.0.0.1", self.balancer_port)
        client.login(server_harness.USER, server_harness.PASSWORD)
        client.mkd("/" + BUCKET)
        client.quit()

        files = {}
        for c in range(CLIENTS):
            for f in range(FILES_PER_CLIENT):
                name = "c%02d-f%d" % (c, f)
                data = server_harness.pattern(SIZES[(c + f) % len(SIZES)], seed=c * 10 + f)
                path = os.path.join(self.workdir, name)
                with open(path, "wb") as handle:
                    handle.write(data)
                files[name] = hashlib.md5(data).hexdigest()
        done = []
        retried = []  # copies that a killed session made repeat
        done_lock = threading.Lock()

        def one_client(c):
            failures = []
            for f in range(FILES_PER_CLIENT):
                name = "c%02d-f%d" % (c, f)
                for direction in ("up", "down"):
                    local = os.path.join(self.workdir, name + (".back" if direction == "down" else ""))
                    source, target = ((local, self.url(name)) if direction == "up" else (self.url(name), local))
                    result = self.copy(source, target)
                    if result.returncode != 0:
                        failures.append("%s %s: %s" % (direction, name, result.stderr))
                    with done_lock:
                        done.append(name)
                        if "again in" in result.stderr:
                            retried.append(name)
            return failures

        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            running = [pool.submit(one_client, c) for c in range(CLIENTS)]
            deadline = time.monotonic() + 300
            while len(done) < CLIENTS * FILES_PER_CLIENT // 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.nodes[0].kill()
            failures = [line for future in running for line in future.result()]
        self.assertEqual(failures, [])
        # Sixteen clients keep about eight sessions on each node: the kill cut some off.
        self.assertTrue(retried, "no copy was running on the killed node")

        # New sessions land on the live node: the dead one does not greet, the balancer does.
        self.assertFalse(greets(self.nodes[0].address, self.nodes[0].port))
        self.assertTrue(greets("127.0.0.1", self.balancer_port))
        for name, digest in files.items():
            with open(os.path.join(self.workdir, name + ".back"), "rb") as handle:
                self.assertEqual(hashlib.md5(handle.read()).hexdigest(), digest, name)

        # The appliance holds exactly the files sent, each whole: read straight from the live node.
        client = ftplib.FTP(timeout=TIMEOUT)
        client.connect(self.nodes[1].address, self.nodes[1].port)
        client.login(server_harness.USER, server_harness.PASSWORD)
        try:
            listed = sorted(os.path.basename(name) for name in client.nlst("/" + BUCKET))
            self.assertEqual(listed, sorted(files))
            client.voidcmd("TYPE I")
            for name, digest in files.items():
                digest_of = hashlib.md5()
                client.retrbinary("RETR /%s/%s" % (BUCKET, name), digest_of.update)
                self.assertEqual(digest_of.hexdigest(), digest, name)
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
