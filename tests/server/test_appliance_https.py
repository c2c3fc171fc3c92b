"""The granary plug-in inside tarvex-gridftp-server, reaching granary-appliance
over HTTPS: files go through when the appliance's certificate verifies against
GS3_CA_FILE; a certificate from another CA, or for another host, fails the
session with a message naming the endpoint and the reason. The certificates are
made for the run with the openssl command in a temporary folder."""
import ftplib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from server_harness import CLIENT_TIMEOUT, PASSWORD, USER, GranaryStorage, ServerProcess

OPENSSL = shutil.which("openssl")
PKI = None


class Pki:
    """A trusted CA, another CA, and appliance certificates issued by them."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="granary-https-test-")
        for name, subject in (("ca", "/CN=Granary Test CA"), ("other-ca", "/CN=Another CA")):
            self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", subject)
        self._issue("appliance", "ca", "DNS:localhost,IP:127.0.0.1")
        self._issue("stranger", "other-ca", "DNS:localhost,IP:127.0.0.1")
        self._issue("elsewhere", "ca", "DNS:elsewhere.example")

    def path(self, name):
        return os.path.join(self.folder, name)

    def _openssl(self, *args):
        subprocess.run([OPENSSL] + list(args), cwd=self.folder, check=True, capture_output=True,
                       timeout=CLIENT_TIMEOUT)

    def _issue(self, name, ca, names):
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(self.path(name + ".ext"), "w") as handle:
            handle.write("subjectAltName=%s\n" % names)
        self._openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                      "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
        os.chmod(self.path(name + ".key"), 0o600)


def setUpModule():
    global PKI
    if not OPENSSL:
        raise unittest.SkipTest("the openssl command is not installed")
    PKI = Pki()


def tearDownModule():
    if PKI:
        shutil.rmtree(PKI.folder, ignore_errors=True)


class HttpsAppliance(GranaryStorage):
    """The appliance serving HTTPS with `certificate`; the plug-in trusts the test CA."""

    certificate = "appliance"

    @property
    def SETTINGS(self):
        return GranaryStorage.SETTINGS + ["--tls-cert", PKI.path(self.certificate + ".pem"),
                                          "--tls-key", PKI.path(self.certificate + ".key")]

    def env(self):
        return dict(super().env(), GS3_CA_FILE=PKI.path("ca.pem"))


class StrangerAppliance(HttpsAppliance):
    certificate = "stranger"


class ElsewhereAppliance(HttpsAppliance):
    certificate = "elsewhere"


class ApplianceOverHttpsTest(unittest.TestCase):
    def session(self, storage_class):
        server = ServerProcess(storage_class=storage_class)
        self.addCleanup(server.stop)
        self.assertTrue(server.storage.endpoint.startswith("https://127.0.0.1:"), server.storage.endpoint)
        client = ftplib.FTP(timeout=CLIENT_TIMEOUT)
        client.connect("127.0.0.1", server.port)
        self.addCleanup(client.close)
        return server, client

    def test_files_go_through_when_the_certificate_verifies(self):
        _, client = self.session(HttpsAppliance)
        client.login(USER, PASSWORD)
        client.mkd("/over-https")
        # Long enough for gets and puts on a connection of their own, over TLS.
        data = os.urandom(5 << 20)
        client.storbinary("STOR /over-https/a.bin", io.BytesIO(data))
        chunks = []
        client.retrbinary("RETR /over-https/a.bin", chunks.append)
        self.assertEqual(b"".join(chunks), data)

    def test_a_wrong_certificate_fails_the_session_with_the_endpoint_and_the_reason(self):
        for storage_class, reason in ((StrangerAppliance, "certificate"), (ElsewhereAppliance, "127.0.0.1")):
            with self.subTest(storage_class.__name__):
                server, client = self.session(storage_class)
                with self.assertRaises(ftplib.Error) as caught:
                    client.login(USER, PASSWORD)
                    client.nlst("/")
                text = str(caught.exception)
                self.assertIn(server.storage.endpoint, text)
                self.assertIn(reason, text)
                self.assertIn("certificate", text)


if __name__ == "__main__":
    unittest.main()
