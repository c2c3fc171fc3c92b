"""Third-party copies between sites that really are apart: each site, a
granary-appliance and a tarvex-gridftp-server, runs in a network namespace of
its own, and the client (tarvex-gridftp-copy) in a third; a fourth namespace
routes between them.

    site A  10.200.1.2/24 --+
    site B  10.200.2.2/24 --+-- router (10.200.{1,2,3}.1, forwarding)
    client  10.200.3.2/24 --+

So the client, the sender and the receiver each have their own address and
their own route to the others, and none of the addresses exist outside these
namespaces: nothing here can reach or disturb the machine's own network.

The namespaces have no names: each is held by a process (`unshare --net`)
and goes away, with its links, when the last process in it ends. Every process
the test starts dies with the test runner (the parent-death signal), and the
test's cleanup ends every process left in its namespaces. A runner killed
outright (SIGKILL) can leave a server's session process whose client is gone
but whose connection never closed (the router's namespace went first): the
servers' data and idle time-outs end it, and its namespace, within two minutes.

Run as a script (as CTest does), the test exits with SKIP_CODE where the
machine does not let it make namespaces (not root, no iproute2, or a container
that forbids unshare).
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_harness  # noqa: E402
from server_harness import DIE_WITH_TEST, PASSWORD, USER, GranaryStorage, ServerProcess, md5_of, pattern  # noqa: E402

COPY_BIN = os.environ.get("TARVEX_COPY_BIN", "")
SKIP_CODE = 77
TIMEOUT = 300
SITE_A, SITE_B = "10.200.1.2", "10.200.2.2"
FAILED = 1  # tarvex-gridftp-copy: the server refused or a transfer failed


def namespaces_unavailable():
    """Why this machine cannot run the test, or None."""
    if not COPY_BIN or not server_harness.SERVER_BIN:
        return "TARVEX_COPY_BIN and TARVEX_SERVER_BIN are not set (run through CTest)"
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    for program in ("ip", "unshare", "nsenter", "openssl"):
        if not shutil.which(program):
            return "no %s command (iproute2, util-linux, openssl)" % program
    # A throwaway namespace with a veth pair in it: both vanish when unshare ends.
    probe = subprocess.run(["unshare", "--net", "--", "ip", "link", "add", "probe0", "type", "veth", "peer", "name",
                            "probe1"], capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        return "cannot make a network namespace with a veth pair: " + probe.stderr.strip()
    return None


def namespace_of(pid):
    stat = os.stat("/proc/%d/ns/net" % pid)
    return (stat.st_dev, stat.st_ino)


class Namespace:
    """A network namespace held by a sleeping process of its own."""

    def __init__(self, name):
        self.name = name
        self.holder = subprocess.Popen(DIE_WITH_TEST + ["unshare", "--net", "--", "sh", "-c",
                                                        "echo ready; exec sleep infinity"],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            raise AssertionError("unshare did not start namespace " + name)
        self.identity = namespace_of(self.holder.pid)
        self.path = "/proc/%d/ns/net" % self.holder.pid
        self.run("ip", "link", "set", "lo", "up")

    def enter(self):
        """The prefix that runs a command in this namespace (nsenter execs it: same process id)."""
        return ["nsenter", "--net=" + self.path, "--"]

    def run(self, *command):
        subprocess.run(self.enter() + list(command), check=True, capture_output=True, timeout=60)

    def processes(self):
        """Every process in this namespace but its holder."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != self.holder.pid:
                try:
                    if namespace_of(int(entry)) == self.identity:
                        found.append(int(entry))
                except OSError:
                    pass  # gone, or not ours to look at
        return found

    def close(self):
        """Ends what still runs in it, then its holder: the namespace and its links go with them."""
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


class Network:
    """The router and the three namespaces behind it, each on a /24 of its own."""

    def __init__(self):
        self.namespaces = []
        try:
            self.router = self._namespace("router")
            self.router.run("sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward")
            self.site_a = self._site("site-a", 1)
            self.site_b = self._site("site-b", 2)
            self.client = self._site("client", 3)
        except BaseException:
            self.close()
            raise

    def _namespace(self, name):
        namespace = Namespace(name)
        self.namespaces.append(namespace)
        return namespace

    def _site(self, name, subnet):
        site = self._namespace(name)
        link = "to-" + name
        self.router.run("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns",
                        str(site.holder.pid))
        self.router.run("ip", "address", "add", "10.200.%d.1/24" % subnet, "dev", link)
        self.router.run("ip", "link", "set", link, "up")
        site.run("ip", "address", "add", "10.200.%d.2/24" % subnet, "dev", "eth0")
        site.run("ip", "link", "set", "eth0", "up")
        site.run("ip", "route", "add", "default", "via", "10.200.%d.1" % subnet)
        return site

    def close(self):
        for namespace in reversed(self.namespaces):
            namespace.close()
        self.namespaces = []


NETWORK = None
PKI = None
SERVERS = {}


def setUpModule():
    global NETWORK, PKI
    reason = namespaces_unavailable()
    if reason:
        raise unittest.SkipTest(reason)
    # A plain kill still runs the cleanup below; a SIGKILL leaves it to the parent-death signal.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(1))
    try:
        NETWORK = Network()
        from test_tls import Pki
        PKI = Pki()
        for name, address in (("site-a", SITE_A), ("site-b", SITE_B)):
            PKI._issue(name, "/O=Granary Test/CN=%s" % name, "ca", "subjectAltName=IP:%s" % address)
        with open(PKI.path("subject-map"), "w") as handle:
            handle.write("# no certificate logs in here\n")
        # Each site: a server that lets the other site's subnet in, and one that does not.
        for site, host, other, namespace in (("a", SITE_A, "10.200.2.0/24", NETWORK.site_a),
                                             ("b", SITE_B, "10.200.1.0/24", NETWORK.site_b)):
            for policy, peers in (("open", ("--allow-data-peers", other)), ("closed", ())):
                SERVERS[site + "-" + policy] = start_site(namespace, host, "site-" + site, peers)
    except BaseException:
        tearDownModule()
        raise


def start_site(namespace, host, certificate, peers):
    storage = type("SiteStorage", (GranaryStorage,), {"command_prefix": namespace.enter()})
    tls = ("--tls", "allowed", "--tls-cert", PKI.path(certificate + ".pem"), "--tls-key",
           PKI.path(certificate + ".key"), "--tls-ca", PKI.path("ca.pem"), "--subject-map", PKI.path("subject-map"))
    # Short time-outs: they end sessions orphaned by a killed runner (see above).
    timeouts = ("--data-timeout", "20", "--idle-timeout", "60")
    return ServerProcess(storage, args=timeouts + tls + peers, host=host, prefix=namespace.enter())


def tearDownModule():
    global NETWORK, PKI
    problems = []
    for server in SERVERS.values():
        try:
            server.stop()
        except AssertionError as problem:
            problems.append(str(problem))
    SERVERS.clear()
    if NETWORK:
        NETWORK.close()
        NETWORK = None
    if PKI:
        PKI.remove()
        PKI = None
    if problems:
        raise AssertionError("\n".join(problems))


class CopiesBetweenSites(unittest.TestCase):
    def setUp(self):
        self.base = "/" + self.id().split(".")[-1].replace("_", "-")
        for server in SERVERS.values():
            self.mkd(server, self.base)

    def url(self, server, name):
        return "gsiftp://%s@%s:%d%s/%s" % (USER, server.host, server.port, self.base, name)

    def copy(self, *args, data=None):
        """tarvex-gridftp-copy in the client's namespace."""
        environment = dict(os.environ, TARVEX_GRIDFTP_PASSWORD=PASSWORD)
        return subprocess.run(DIE_WITH_TEST + NETWORK.client.enter() + [COPY_BIN] + list(args), input=data,
                              capture_output=True, env=environment, timeout=TIMEOUT)

    def mkd(self, server, path):
        """MKD from the client's namespace (the copy client makes no folders of its own)."""
        script = ("import ftplib, sys\n"
                  "with ftplib.FTP(timeout=%d) as ftp:\n"
                  "    ftp.connect(sys.argv[1], int(sys.argv[2]))\n"
                  "    ftp.login(sys.argv[3], sys.argv[4])\n"
                  "    ftp.mkd(sys.argv[5])\n" % TIMEOUT)
        command = [sys.executable, "-c", script, server.host, str(server.port), USER, PASSWORD, path]
        subprocess.run(DIE_WITH_TEST + NETWORK.client.enter() + command, check=True, capture_output=True,
                       timeout=TIMEOUT)

    def tls(self, *args):
        return self.copy("--tls", "--ca-file", PKI.path("ca.pem"), *args)

    def assertCopied(self, result, code=0):
        self.assertEqual(result.returncode, code, result.stderr.decode(errors="replace"))

    def stored(self, server, name):
        result = self.copy(self.url(server, name), "-")
        return result.stdout if result.returncode == 0 else None

    def test_copies_between_namespaces(self):
        data = pattern(5 * 1024 * 1024 + 7, seed=11)  # several of the appliance's chunks, an odd tail
        self.assertCopied(self.copy("-", self.url(SERVERS["a-open"], "f"), data=data))
        self.assertCopied(self.copy("-", self.url(SERVERS["a-closed"], "f"), data=data))
        # The policy's subnet lets clear copies through; certificates checked on
        # both ends (DCAU S) let protected copies through without it.
        for name, sender, receiver, copy, args in (
                ("clear, stream", "a-open", "b-open", self.copy, ("--mode", "S")),
                ("clear, 4 streams", "a-open", "b-open", self.copy, ("-p", "4")),
                ("TLS, 4 streams", "a-open", "b-open", self.tls, ("-p", "4")),
                ("TLS, stream, no policy", "a-closed", "b-closed", self.tls, ("--mode", "S")),
                ("TLS, 4 streams, no policy", "a-closed", "b-closed", self.tls, ("-p", "4"))):
            with self.subTest(name):
                target = name.replace(" ", "").replace(",", "-")
                result = copy("-v", "--verify", *args, self.url(SERVERS[sender], "f"),
                              self.url(SERVERS[receiver], target))
                self.assertCopied(result)
                # The sender was sent to the receiver's address, which is not the client's.
                self.assertIn(b"> PORT %s," % SITE_B.replace(".", ",").encode(), result.stderr)
                self.assertIn(b"verified on both servers", result.stderr)
                self.assertEqual(md5_of(self.stored(SERVERS[receiver], target) or b"-"), md5_of(data))

    def test_refused_when_the_policy_is_closed(self):
        data = pattern(3 * 1024 * 1024, seed=12)
        self.assertCopied(self.copy("-", self.url(SERVERS["a-open"], "f"), data=data))
        self.assertCopied(self.copy("-", self.url(SERVERS["a-closed"], "f"), data=data))
        for name, sender, receiver, args in (("sender closed, stream", "a-closed", "b-open", ("--mode", "S")),
                                             ("sender closed, 4 streams", "a-closed", "b-open", ("-p", "4")),
                                             ("receiver closed, stream", "a-open", "b-closed", ("--mode", "S")),
                                             ("receiver closed, 4 streams", "a-open", "b-closed", ("-p", "4"))):
            with self.subTest(name):
                target = name.replace(" ", "").replace(",", "-")
                started = time.monotonic()
                result = self.copy("-v", *args, self.url(SERVERS[sender], "f"), self.url(SERVERS[receiver], target))
                self.assertCopied(result, FAILED)
                if sender == "a-closed":
                    # Refused at PORT, before the receiver is asked to store anything.
                    self.assertIn(b"PORT refused: 504", result.stderr)
                    self.assertNotIn(b"> STOR", result.stderr)
                else:
                    # The receiver turns the sender's connection away; both end within the data time-out.
                    self.assertLess(time.monotonic() - started, 60)
                self.assertIsNone(self.stored(SERVERS[receiver], target))
        self.assertIn("refused a data connection to " + SITE_B, SERVERS["a-closed"].read("server.log"))
        self.assertIn("refused a data connection from " + SITE_A, SERVERS["b-closed"].read("server.log"))


if __name__ == "__main__":
    REASON = namespaces_unavailable()
    if REASON:
        print("skipped: " + REASON)
        sys.exit(SKIP_CODE)
    unittest.main()
