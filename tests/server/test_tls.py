"""Encrypted sessions: AUTH TLS on the control connection, PROT P data
connections, certificate login through the subject map, with curl, lftp and
Python's ftplib.FTP_TLS. The certificates are made for the run with the openssl
command in a temporary folder."""
import contextlib
import ftplib
import io
import itertools
import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from server_harness import (CLIENT_TIMEOUT, PASSWORD, USER, GranaryStorage, ServerProcess, md5_of, pattern)
from test_mode_e import BlockSender
from test_security import OTHER_ADDRESS, other_address_usable

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
OPENSSL = shutil.which("openssl")

# A subject as sites write them in their maps: commas and spaces inside values.
CLIENT_SUBJECT = "/C=DE/O=Grid, Inc./OU=Data Team/CN=Jane Q. Doe"
MAPPED_USER = "jane"
PKI = None


class Pki:
    """A CA with a server and a client certificate, and another CA whose
    client certificate carries the same subject."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tarvex-tls-test-")
        self._ca("ca", "/CN=Tarvex Test CA")
        self._ca("other-ca", "/CN=Someone Else's CA")
        self._issue("server", "/CN=localhost", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self._issue("client", CLIENT_SUBJECT, "ca")
        self._issue("unmapped", "/C=DE/O=Grid, Inc./CN=Nobody", "ca")
        self._issue("stranger", CLIENT_SUBJECT, "other-ca")
        self._issue("revoked", CLIENT_SUBJECT, "ca")
        self._revoke("revoked", "ca")

    def path(self, name):
        return os.path.join(self.folder, name)

    def _openssl(self, *args):
        subprocess.run([OPENSSL] + list(args), cwd=self.folder, check=True, capture_output=True,
                       timeout=CLIENT_TIMEOUT)

    def _key(self, name):
        self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key")
        os.chmod(self.path(name + ".key"), 0o600)

    def _ca(self, name, subject):
        self._key(name)
        self._openssl("req", "-x509", "-new", "-key", name + ".key", "-subj", subject, "-days", "2",
                      "-out", name + ".pem")

    def _issue(self, name, subject, ca, extension="basicConstraints=CA:FALSE"):
        self._key(name)
        self._openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr")
        with open(self.path(name + ".ext"), "w") as handle:
            handle.write(extension + "\n")
        self._openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                      "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")

    def _revoke(self, name, ca):
        with open(self.path("ca.cnf"), "w") as handle:
            handle.write("[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                         "default_md = sha256\ndefault_crl_days = 2\n")
        with open(self.path("index.txt"), "w"), open(self.path("crlnumber"), "w") as number:
            number.write("01\n")
        self._openssl("ca", "-config", "ca.cnf", "-keyfile", ca + ".key", "-cert", ca + ".pem", "-revoke",
                      name + ".pem")
        self._openssl("ca", "-config", "ca.cnf", "-keyfile", ca + ".key", "-cert", ca + ".pem", "-gencrl",
                      "-out", ca + ".crl")

    def context(self, certificate=None, version=None):
        context = ssl.create_default_context(cafile=self.path("ca.pem"))
        if version:
            context.minimum_version = context.maximum_version = version
        if certificate:
            context.load_cert_chain(self.path(certificate + ".pem"), self.path(certificate + ".key"))
        return context

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def setUpModule():
    global PKI
    if not OPENSSL:
        raise unittest.SkipTest("the openssl command is not installed")
    PKI = Pki()
    with open(PKI.path("subject-map"), "w") as handle:
        handle.write('# certificate subject -> user\n"%s" %s\n' % (CLIENT_SUBJECT, MAPPED_USER))


def tearDownModule():
    if PKI:
        PKI.remove()


def tls_args(policy="allowed", *extra):
    extra = [PKI.path(value[4:]) if value.startswith("PKI:") else value for value in extra]
    return ["--tls", policy, "--tls-cert", PKI.path("server.pem"), "--tls-key", PKI.path("server.key"),
            "--tls-ca", PKI.path("ca.pem"), "--subject-map", PKI.path("subject-map")] + list(extra)


class SessionReusingFTP(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS
    session, as curl's and lftp's do (or `data_session`, when set)."""

    data_session = None

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.data_session or self.sock.session)
        return conn, size


class TlsTestCase(unittest.TestCase):
    policy = "allowed"
    extra_args = ()
    storage_class = None

    @classmethod
    def setUpClass(cls):
        kwargs = {"storage_class": cls.storage_class} if cls.storage_class else {}
        cls.server = ServerProcess(args=tls_args(cls.policy, *cls.extra_args),
                                   users={USER: PASSWORD, MAPPED_USER: "jane's password"}, **kwargs)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def client(self, certificate=None, login=True, kind=SessionReusingFTP, version=None, source_address=None,
               context=None):
        client = kind(context=context or PKI.context(certificate, version), timeout=CLIENT_TIMEOUT)
        client.connect("127.0.0.1", self.server.port, source_address=source_address)
        self.addCleanup(client.close)
        client.auth()
        if login:
            client.login(USER, PASSWORD)
            client.prot_p()
        return client

    def refused(self, call):
        """The reply of a command that fails: its code and text."""
        with self.assertRaises(ftplib.Error) as caught:
            call()
        return str(caught.exception)


# Sessions are resumed differently in the two versions (session IDs, tickets).
VERSIONS = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)


class FtplibTest(TlsTestCase):
    def test_protected_upload_download_and_listing(self):
        for version in VERSIONS:
            with self.subTest(version=version):
                client = self.client(version=version)
                self.assertIsInstance(client.sock, ssl.SSLSocket)
                name = "/ftplib-%s.bin" % version.name
                # Larger than the loopback buffers, so the last bytes are still on their way at the end.
                data = pattern(5 * 1024 * 1024 + 17)
                client.storbinary("STOR " + name, io.BytesIO(data))
                chunks = []
                client.retrbinary("RETR " + name, chunks.append)
                self.assertEqual(md5_of(b"".join(chunks)), md5_of(data))
                self.assertIn(name[1:], client.nlst("/"))

    def early_handshake(self, client, session):
        """A passive data connection whose TLS handshake is done before any
        transfer command, as curl does it: the server must take it at once."""
        host, port = client.makepasv()
        raw = socket.create_connection((host, port), timeout=CLIENT_TIMEOUT)
        return client.context.wrap_socket(raw, server_hostname=client.host, session=session)

    def test_data_connection_handshaken_before_the_transfer_command(self):
        for version in VERSIONS:
            with self.subTest(version=version):
                client = self.client(version=version)
                name = "/early-%s.bin" % version.name
                data = pattern(3 * 1024 * 1024 + 5, seed=3)
                client.storbinary("STOR " + name, io.BytesIO(data))
                client.voidcmd("TYPE I")
                connection = self.early_handshake(client, client.sock.session)
                client.voidcmd("NOOP")  # commands are answered while the connection waits for its transfer
                self.assertRegex(client.sendcmd("RETR " + name), "^150 ")
                chunks = []
                while True:
                    chunk = connection.recv(1 << 16)
                    if not chunk:
                        break
                    chunks.append(chunk)
                connection.unwrap()
                connection.close()
                client.voidresp()
                self.assertEqual(md5_of(b"".join(chunks)), md5_of(data))
        with self.subTest("a session that is not resumed"):
            client = self.client()
            connection = self.early_handshake(client, None)
            self.addCleanup(connection.close)
            try:
                reply = client.sendcmd("NLST /")
                self.assertRegex(reply, "^150 ")  # the data connection fails after it
                reply = self.refused(client.voidresp)
            except ftplib.error_temp as error:
                reply = str(error)
            self.assertRegex(reply, "^425 .*must resume")

    def test_data_connection_that_does_not_resume_the_session_is_refused(self):
        client = self.client(kind=ftplib.FTP_TLS)
        try:
            client.nlst("/")
            self.fail("a data connection with a new TLS session was accepted")
        except ftplib.error_temp as error:
            reply = str(error)
        except (ssl.SSLError, OSError, EOFError):
            reply = self.refused(client.voidresp)
        self.assertRegex(reply, "^425 .*must resume")

    def test_a_session_of_another_control_connection_of_the_same_user_and_address_is_resumed(self):
        # As rclone does: its data connections resume the session that any of
        # its control connections was given last. Not another user's, not one
        # given before a login, not one given to another address.
        for version in VERSIONS:
            with self.subTest(version=version):
                context = PKI.context(version=version)  # one client's: sessions stay within a context
                given = self.client(context=context)
                given.nlst("/")  # the session is there once a reply has been read
                mine = self.client(context=context)
                mine.data_session = given.sock.session
                self.assertIsInstance(mine.nlst("/"), list)
                other_user = self.client(context=context, login=False)
                other_user.login(MAPPED_USER, "jane's password")
                other_user.prot_p()
                not_logged_in = self.client(context=context, login=False)
                not_logged_in.voidcmd("NOOP")
                cases = [(other_user, given.sock.session), (mine, not_logged_in.sock.session)]
                if other_address_usable():
                    elsewhere = self.client(context=context, source_address=(OTHER_ADDRESS, 0))
                    cases.append((elsewhere, given.sock.session))
                for client, session in cases:
                    client.data_session = session
                    self.assertRegex(self.refused_transfer(client), "^425 .*must resume")

    def refused_transfer(self, client):
        try:
            client.nlst("/")
            self.fail("a data connection resumed a session it must not")
        except ftplib.error_temp as error:
            return str(error)
        except (ssl.SSLError, OSError, EOFError):
            return self.refused(client.voidresp)

    def test_feat_and_the_protection_commands(self):
        client = self.client(login=False)
        features = client.sendcmd("FEAT")
        for feature in ("AUTH TLS", "PBSZ", "PROT", "DCAU", "SSCN"):
            self.assertIn("\n " + feature + "\n", features)
        client.login(USER, PASSWORD)
        for command, code in (("PROT P", "503"), ("PBSZ 0", "200"), ("DCAU A", "504"), ("PROT E", "536"),
                              ("PROT P", "200"), ("DCAU A", "200"), ("PROT C", "503"), ("DCAU N", "200"),
                              # Extended block mode's connections are protected like stream mode's.
                              ("MODE E", "200"), ("PROT C", "200"), ("PROT P", "200"),
                              ("MODE S", "200"), ("CCC", "534"), ("AUTH TLS", "503"), ("NOOP", "200")):
            with self.subTest(command=command):
                try:
                    reply = client.sendcmd(command)
                except ftplib.Error as error:
                    reply = str(error)
                self.assertEqual(reply[:3], code, reply)

    def test_auth_tls_after_a_clear_login_is_refused(self):
        client = ftplib.FTP(timeout=CLIENT_TIMEOUT)
        client.connect("127.0.0.1", self.server.port)
        self.addCleanup(client.close)
        client.login(USER, PASSWORD)
        self.assertRegex(self.refused(lambda: client.sendcmd("AUTH TLS")), "^503 ")
        self.assertEqual(client.pwd(), "/")

    def test_clear_text_sent_with_auth_tls_is_not_taken_as_commands(self):
        raw = self.server.raw()
        self.addCleanup(raw.close)
        # Whatever rides in behind AUTH before its answer could be an attacker's.
        raw.send(b"AUTH TLS\r\nUSER alice\r\n")
        code, _ = raw.reply()
        self.assertEqual(code, 503)
        self.assertEqual(raw.reply(), (None, []))

    def test_upload_cut_short_without_close_notify_is_not_stored(self):
        # With ALLO the upload goes straight to the storage, without it through the spool.
        for version, allo in itertools.product(VERSIONS, (False, True)):
            with self.subTest(version=version, allo=allo):
                client = self.client(version=version)
                if allo:
                    client.sendcmd("ALLO 400000")
                conn = client.transfercmd("STOR /cut.bin")
                conn.sendall(pattern(200000))
                # Closing the socket under the TLS layer, as a network cut would.
                socket.socket(fileno=conn.detach()).close()
                self.assertRegex(self.refused(client.voidresp), "^426 ")
                # The session goes on: the next data connection still resumes it.
                self.assertNotIn("cut.bin", client.nlst("/"))

    def test_abor_wakes_a_protected_download_that_waits_for_the_client(self):
        client = self.client()
        data = pattern(32 * 1024 * 1024)
        client.sendcmd("ALLO %d" % len(data))
        client.storbinary("STOR /big.bin", io.BytesIO(data))
        conn = client.transfercmd("RETR /big.bin")
        self.addCleanup(conn.close)
        conn.recv(65536)
        # The client reads no more: the server's write waits until ABOR cuts it.
        client.putcmd("ABOR")
        self.assertRegex(client.getmultiline(), "^426 ")
        self.assertRegex(client.getmultiline(), "^226 ")
        chunks = []
        client.retrbinary("RETR /big.bin", chunks.append)
        self.assertEqual(md5_of(b"".join(chunks)), md5_of(data))
    def session_process(self, client):
        """The session process serving client's control connection: sessions of
        earlier tests may still be ending beside it (slowly, under the sanitizers)."""
        client_port = client.sock.getsockname()[1]
        peers = set()  # inodes of the server's ends of connections from client_port
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as handle:
                for line in list(handle)[1:]:
                    fields = line.split()
                    if int(fields[2].rsplit(":", 1)[1], 16) == client_port:
                        peers.add(fields[9])
        with open("/proc/%d/task/%d/children" % (self.server.process.pid, self.server.process.pid)) as handle:
            children = [int(pid) for pid in handle.read().split()]
        for pid in children:
            if self.socket_inodes(pid) & peers:
                return pid
        self.fail("no session process serves the client's connection")

    @staticmethod
    def socket_inodes(pid):
        inodes = set()
        for name in os.listdir("/proc/%d/fd" % pid):
            with contextlib.suppress(OSError):
                link = os.readlink("/proc/%d/fd/%s" % (pid, name))
                if link.startswith("socket:["):
                    inodes.add(link[len("socket:["):-1])
        return inodes

    @classmethod
    def threads_and_tcp_sockets(cls, pid):
        """A process's threads and its TCP sockets; a loopback connection to
        itself counts twice, as both of its ends are the process's."""
        inodes = cls.socket_inodes(pid)
        sockets = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as handle:
                sockets += sum(1 for line in list(handle)[1:] if line.split()[9] in inodes)
        return len(os.listdir("/proc/%d/task" % pid)), sockets

    def test_protected_block_connections_cost_no_threads_or_connections_of_their_own(self):
        streams = 8
        data = pattern(streams * 256 * 1024, seed=5)
        blocks = [(offset, data[offset:offset + 65536]) for offset in range(0, len(data), 65536)]
        client = self.client()
        client.sendcmd("MODE E")
        session = self.session_process(client)
        seen = {}
        for protection in ("C", "P"):
            client.sendcmd("PROT " + protection)
            address = client.makepasv()
            client.sendcmd("ALLO %d" % len(data))
            name = "/counted-%s.bin" % protection
            self.assertRegex(client.sendcmd("STOR " + name), "^150 ")
            sender = BlockSender(address, streams)
            self.addCleanup(sender.close)
            if protection == "P":
                sender.socks = [client.context.wrap_socket(sock, server_hostname=client.host,
                                                           session=client.sock.session) for sock in sender.socks]
            for i, (offset, chunk) in enumerate(blocks[:len(blocks) // 2]):
                sender.block(i % streams, offset, chunk)
            time.sleep(0.5)  # every connection taken in and read from
            seen[protection] = self.threads_and_tcp_sockets(session)
            for i, (offset, chunk) in enumerate(blocks[len(blocks) // 2:]):
                sender.block(i % streams, offset, chunk)
            sender.finish()
            client.voidresp()
            self.assertEqual(client.size(name), len(data))
        self.assertEqual(seen["P"], seen["C"])
        # The control connection, the passive listener and the block connections: no loopback connection.
        self.assertEqual(seen["P"][1], 1 + 1 + streams)

    def test_block_connections_kept_open_close_when_the_protection_changes(self):
        client = self.client()
        client.sendcmd("PROT C")
        client.sendcmd("MODE E")
        sender = BlockSender(client.makepasv(), 2)
        self.addCleanup(sender.close)
        client.sendcmd("STOR /kept.bin")
        sender.block(0, 0, b"clear")
        sender.finish(close=False)
        client.voidresp()
        # Kept for the next transfer, they would carry its data in clear.
        client.sendcmd("PROT P")
        for sock in sender.socks:
            self.assertEqual(sock.recv(1), b"")

class CertificateLoginTest(TlsTestCase):
    def test_mapped_certificate_logs_in_without_a_password(self):
        client = self.client("client", login=False)
        self.assertEqual(client.sendcmd("USER " + MAPPED_USER)[:3], "230")
        # Clients send a password anyway.
        self.assertEqual(client.sendcmd("PASS anything")[:3], "230")
        client.prot_p()
        client.storbinary("STOR /by-certificate.bin", io.BytesIO(b"signed"))
        self.assertIn("by-certificate.bin", client.nlst("/"))
        self.assertIn("client certificate " + CLIENT_SUBJECT + " trusted", self.server.read("server.log"))

    def test_certificates_that_cannot_log_in_fall_back_to_passwords(self):
        # Another CA's certificate with the mapped subject; a trusted one not in the map;
        # a mapped one asking for another user.
        for certificate, user in (("stranger", MAPPED_USER), ("unmapped", MAPPED_USER), ("client", USER)):
            with self.subTest(certificate=certificate, user=user):
                client = self.client(certificate, login=False)
                self.assertEqual(client.sendcmd("USER " + user)[:3], "331")
                self.assertRegex(self.refused(lambda: client.sendcmd("PASS wrong")), "^530")
        self.assertIn("not trusted", self.server.read("server.log"))

    def test_certificate_login_with_ftplib_login(self):
        client = self.client("client", login=False)
        client.login(MAPPED_USER)
        self.assertEqual(client.pwd(), "/")


class RevocationTest(TlsTestCase):
    extra_args = ("--tls-crl", "PKI:ca.crl")

    def test_revoked_certificate_falls_back_to_passwords(self):
        for certificate, code in (("client", "230"), ("revoked", "331")):
            with self.subTest(certificate=certificate):
                client = self.client(certificate, login=False)
                self.assertEqual(client.sendcmd("USER " + MAPPED_USER)[:3], code)
        self.assertIn("certificate revoked", self.server.read("server.log"))


class RequiredTest(TlsTestCase):
    policy = "required"

    def test_clear_login_is_refused(self):
        raw = self.server.raw()
        self.addCleanup(raw.close)
        code, lines = raw.command("USER " + USER)
        self.assertEqual(code, 530)
        self.assertIn("TLS required", lines[0])

    def test_clear_data_connections_are_refused(self):
        client = self.client()
        client.storbinary("STOR /protected.bin", io.BytesIO(b"data"))
        client.prot_c()
        for call in (lambda: client.nlst("/"), lambda: client.retrbinary("RETR /protected.bin", print),
                     lambda: client.storbinary("STOR /clear.bin", io.BytesIO(b"clear"))):
            self.assertRegex(self.refused(call), "^521 ")
        client.prot_p()
        self.assertEqual(client.nlst("/"), ["protected.bin"])


class RelaxedResumptionTest(TlsTestCase):
    extra_args = ("--tls-data-resumption", "no")

    def test_data_connection_with_a_new_session_is_accepted(self):
        client = self.client(kind=ftplib.FTP_TLS)
        client.storbinary("STOR /fresh.bin", io.BytesIO(b"fresh session"))
        self.assertIn("fresh.bin", client.nlst("/"))


class SettingsTest(unittest.TestCase):
    def test_key_readable_by_others_stops_the_server(self):
        key = PKI.path("shared.key")
        shutil.copy(PKI.path("server.key"), key)
        os.chmod(key, 0o644)
        args = tls_args()
        args[args.index(PKI.path("server.key"))] = key
        with self.assertRaisesRegex(AssertionError, "readable by no one else"):
            ServerProcess(args=args)

    def test_without_tls_nothing_of_it_is_offered(self):
        server = ServerProcess()
        self.addCleanup(server.stop)
        client = server.ftp()
        self.addCleanup(client.close)
        features = client.sendcmd("FEAT")
        for feature in ("AUTH", "PBSZ", "PROT", "DCAU", "SSCN"):
            self.assertNotIn(feature, features)
        self.assertRegex(self.refused_reply(client, "AUTH TLS"), "^502")

    @staticmethod
    def refused_reply(client, command):
        try:
            return client.sendcmd(command)
        except ftplib.Error as error:
            return str(error)


class ClientsTestCase(TlsTestCase):
    def setUp(self):
        self.local = tempfile.mkdtemp(prefix="tarvex-tls-client-")
        self.addCleanup(shutil.rmtree, self.local, True)

    def run_client(self, *command):
        done = subprocess.run(command, capture_output=True, text=True, timeout=CLIENT_TIMEOUT, cwd=self.local)
        self.assertEqual(done.returncode, 0, "%s failed:\n%s%s" % (command[0], done.stdout, done.stderr))
        return done.stdout

    def local_file(self, name, data=None):
        path = os.path.join(self.local, name)
        if data is not None:
            with open(path, "wb") as handle:
                handle.write(data)
        return path

    def read_local(self, name):
        with open(self.local_file(name), "rb") as handle:
            return handle.read()

    def curl(self, *args):
        return self.run_client(CURL, "-sS", "--ssl-reqd", "--cacert", PKI.path("ca.pem"), "--user",
                               USER + ":" + PASSWORD, *args)

    def url(self, path=""):
        return "ftp://127.0.0.1:%d/%s" % (self.server.port, path)

    def curl_round_trip(self, folder):
        data = pattern(700000, seed=3)
        self.local_file("up.bin", data)
        self.curl("--ftp-create-dirs", "-T", "up.bin", self.url(folder + "/up.bin"))
        self.curl("-o", "down.bin", self.url(folder + "/up.bin"))
        self.assertEqual(md5_of(self.read_local("down.bin")), md5_of(data))
        self.assertIn("up.bin", self.curl(self.url(folder + "/")))


@unittest.skipUnless(CURL, "curl is not installed")
class CurlTest(ClientsTestCase):
    def test_upload_download_and_listing(self):
        self.curl_round_trip("curl")
        self.assertIn('"PROT P" 200', self.server.read("server.log"))

    def test_client_certificate_login(self):
        self.local_file("up.bin", b"by certificate")
        self.run_client(CURL, "-sS", "--ssl-reqd", "--cacert", PKI.path("ca.pem"), "--cert", PKI.path("client.pem"),
                        "--key", PKI.path("client.key"), "--user", MAPPED_USER + ":", "-T", "up.bin",
                        self.url("cert.bin"))
        self.assertIn('user=jane "STOR cert.bin" 226', self.server.read("server.log"))


@unittest.skipUnless(LFTP, "lftp is not installed")
class LftpTest(ClientsTestCase):
    def test_protected_put_get_and_listing(self):
        data = pattern(500000, seed=5)
        self.local_file("up.bin", data)
        settings = ("set ssl:ca-file %s; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                    "set net:max-retries 1; " % PKI.path("ca.pem"))
        listing = self.run_client(
            LFTP, "-u", "%s,%s" % (USER, PASSWORD), "-e",
            settings + "mkdir lftp; put up.bin -o lftp/up.bin; get lftp/up.bin -o down.bin; ls lftp; quit",
            "ftp://127.0.0.1:%d" % self.server.port)
        self.assertEqual(md5_of(self.read_local("down.bin")), md5_of(data))
        self.assertIn("up.bin", listing)
        log = self.server.read("server.log")
        self.assertIn('"AUTH TLS" 234', log)
        self.assertIn('"PROT P" 200', log)


class TlsFront:
    """HTTPS in front of a plain HTTP endpoint, with the test CA's server certificate."""

    def __init__(self, endpoint):
        target = urllib.parse.urlsplit(endpoint)
        self.target = (target.hostname, target.port)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(PKI.path("server.pem"), PKI.path("server.key"))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = "https://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.closing = False
        self.threads = [threading.Thread(target=self._accept)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            if self.closing:
                raw.close()
                return
            thread = threading.Thread(target=self._serve, args=(raw,))
            self.threads.append(thread)
            thread.start()

    def _serve(self, raw):
        raw.settimeout(CLIENT_TIMEOUT)
        with contextlib.suppress(OSError), contextlib.closing(raw):
            with self.context.wrap_socket(raw, server_side=True) as tls, \
                    socket.create_connection(self.target, timeout=CLIENT_TIMEOUT) as upstream:
                ends = {tls: upstream, upstream: tls}
                while True:
                    ready = [tls] if tls.pending() else select.select(list(ends), [], [], CLIENT_TIMEOUT)[0]
                    if not ready:
                        return
                    for source in ready:
                        data = source.recv(65536)
                        if not data:
                            return
                        ends[source].sendall(data)

    def close(self):
        # Closing a listening socket does not wake its accept(): a connection does.
        self.closing = True
        with contextlib.suppress(OSError):
            socket.create_connection(self.listener.getsockname(), timeout=5).close()
        self.listener.close()
        for thread in self.threads:
            thread.join(timeout=CLIENT_TIMEOUT)


class HttpsGranaryStorage(GranaryStorage):
    """The appliance reached over HTTPS; GS3_CA_FILE names the test CA when `trusted`."""

    trusted = True

    def _start(self):
        super()._start()
        self.front = TlsFront(self.endpoint)
        with open(self.config, "w") as handle:
            handle.write("EndPoint %s\nAccessIDFile %s\n" % (self.front.endpoint, self.access_ids))

    def env(self):
        return dict(super().env(), **({"GS3_CA_FILE": PKI.path("ca.pem")} if self.trusted else {}))

    def stop(self):
        if hasattr(self, "front"):
            self.front.close()
        super().stop()


class UntrustedHttpsGranaryStorage(HttpsGranaryStorage):
    trusted = False


class ApplianceCertificateTest(unittest.TestCase):
    def session(self, storage_class):
        server = ServerProcess(storage_class=storage_class)
        self.addCleanup(server.stop)
        client = ftplib.FTP(timeout=CLIENT_TIMEOUT)
        client.connect("127.0.0.1", server.port)
        self.addCleanup(client.close)
        return server, client

    def test_appliance_certificate_from_the_configured_ca_is_accepted(self):
        _, client = self.session(HttpsGranaryStorage)
        client.login(USER, PASSWORD)
        client.mkd("/over-https")
        client.storbinary("STOR /over-https/a.bin", io.BytesIO(b"through TLS"))
        chunks = []
        client.retrbinary("RETR /over-https/a.bin", chunks.append)
        self.assertEqual(b"".join(chunks), b"through TLS")

    def test_appliance_certificate_of_an_unknown_ca_is_refused(self):
        server, client = self.session(UntrustedHttpsGranaryStorage)
        with self.assertRaises(ftplib.Error) as caught:
            client.login(USER, PASSWORD)
            client.nlst("/")
        text = str(caught.exception)
        self.assertIn(server.storage.front.endpoint, text)
        self.assertIn("certificate", text)


@unittest.skipUnless(CURL, "curl is not installed")
class GranaryTest(ClientsTestCase):
    storage_class = GranaryStorage

    def test_curl_round_trip_through_the_appliance(self):
        self.curl_round_trip("tls-bucket")


if __name__ == "__main__":
    unittest.main()
