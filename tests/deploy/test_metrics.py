"""The metrics endpoints of tarvex-gridftp-server and granary-appliance.

Twenty sessions, each a process of its own, move files at the same time: the
server's endpoint must show exactly their sum. Both outputs pass `promtool check
metrics`, and a Prometheus server started here (loopback only, a scratch
folder, nothing sent anywhere) scrapes both.
"""
import concurrent.futures
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_harness  # noqa: E402

SESSIONS = 20
TIMEOUT = server_harness.CLIENT_TIMEOUT


def scrape(url):
    with urllib.request.urlopen(url, timeout=TIMEOUT) as answer:
        return answer.read().decode()


def samples(text):
    """{'name{labels}': value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


class MeteredAppliance(server_harness.GranaryStorage):
    """The test appliance, with its metrics endpoint on a port of its own."""

    SETTINGS = server_harness.GranaryStorage.SETTINGS + ["--metrics-listen", "127.0.0.1:0"]

    def _start(self):
        super()._start()
        # Printed right after the first line, which may have brought it into the buffer already.
        line = self.process.stdout.readline()
        if " metrics on " not in line:
            raise AssertionError("granary-appliance did not report its metrics address: " + line)
        self.metrics_url = line.split(" metrics on ")[1].strip()


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = server_harness.ServerProcess(
            MeteredAppliance,
            args=["--metrics-listen", "127.0.0.1:0", "--max-per-address", "40",
                  "--max-per-address-before-login", "40"])
        line = cls.server.process.stdout.readline()
        if " metrics on " not in line:
            cls.server.stop(check=False)
            raise AssertionError("the server did not report its metrics address: " + line)
        cls.metrics_url = line.split(" metrics on ")[1].strip()
        cls.sizes = [1000 * (i + 1) + (3 << 20 if i % 5 == 0 else 0) for i in range(SESSIONS)]
        cls.bucket_made = threading.Event()
        with concurrent.futures.ThreadPoolExecutor(SESSIONS) as pool:
            list(pool.map(cls.one_session, range(SESSIONS)))
        cls.wait_for_sessions_to_end()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    @classmethod
    def one_session(cls, index):
        data = server_harness.pattern(cls.sizes[index], seed=index)
        client = cls.server.ftp()
        try:
            if index == 0:
                try:
                    client.mkd("/metered")
                finally:
                    cls.bucket_made.set()
            # The bucket is made by the first session; a login can take longer than any fixed wait
            # under a sanitizer.
            elif not cls.bucket_made.wait(TIMEOUT):
                raise AssertionError("the first session did not make the bucket")
            client.voidcmd("TYPE I")
            client.voidcmd("ALLO %d" % len(data))
            client.storbinary("STOR /metered/f%d" % index, io.BytesIO(data))
            received = bytearray()
            client.retrbinary("RETR /metered/f%d" % index, received.extend)
            assert bytes(received) == data
            client.quit()
        finally:
            client.close()

    @classmethod
    def wait_for_sessions_to_end(cls):
        deadline = time.monotonic() + TIMEOUT
        while samples(scrape(cls.metrics_url)).get("tarvex_gridftp_sessions_open") != 0:
            if time.monotonic() > deadline:
                raise AssertionError("sessions still open after the clients left")
            time.sleep(0.2)

    def test_every_session_adds_to_the_same_counters(self):
        got = samples(scrape(self.metrics_url))
        total = sum(self.sizes)
        for direction in ("upload", "download"):
            self.assertEqual(got['tarvex_gridftp_transfers_total{direction="%s",outcome="complete"}' % direction],
                             SESSIONS)
            self.assertEqual(got['tarvex_gridftp_transfers_total{direction="%s",outcome="failed"}' % direction], 0)
            self.assertEqual(got['tarvex_gridftp_transfer_bytes_total{direction="%s"}' % direction], total)
            self.assertEqual(got['tarvex_gridftp_transfer_duration_seconds_count{direction="%s"}' % direction],
                             SESSIONS)
            self.assertEqual(got['tarvex_gridftp_transfer_rate_bytes_per_second_bucket{direction="%s",le="+Inf"}'
                                 % direction], SESSIONS)
        self.assertEqual(got['tarvex_gridftp_logins_total{outcome="success"}'], SESSIONS)
        self.assertEqual(got["tarvex_gridftp_sessions_total"], SESSIONS)
        self.assertEqual(got["tarvex_gridftp_spool_bytes"], 0)
        # Every upload and every download is one bulk job on the appliance.
        self.assertEqual(got['tarvex_gridftp_appliance_request_duration_seconds_count{kind="StartBulkPut"}'],
                         SESSIONS)
        self.assertEqual(got['tarvex_gridftp_appliance_request_duration_seconds_count{kind="StartBulkGet"}'],
                         SESSIONS)
        self.assertEqual(got['tarvex_gridftp_replies_total{code="226"}'], 2 * SESSIONS)

    def test_the_appliance_counts_what_it_served(self):
        got = samples(scrape(self.server.storage.metrics_url))
        total = sum(self.sizes)
        self.assertGreaterEqual(got["granary_appliance_received_bytes_total"], total)
        self.assertGreaterEqual(got["granary_appliance_sent_bytes_total"], total)
        self.assertEqual(got['granary_appliance_requests_total{kind="start_bulk_job",status="200"}'], 2 * SESSIONS)
        self.assertEqual(got['granary_appliance_jobs{state="completed"}'], 2 * SESSIONS)
        self.assertGreaterEqual(got["granary_appliance_cache_bytes"], total)

    def test_promtool_accepts_both_outputs(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool is not installed (the prometheus package)")
        for url in (self.metrics_url, self.server.storage.metrics_url):
            text = scrape(url)
            checked = subprocess.run([promtool, "check", "metrics"], input=text, text=True, capture_output=True,
                                     timeout=TIMEOUT)
            self.assertEqual(checked.returncode, 0, url + ": " + checked.stdout + checked.stderr)

    def test_a_prometheus_server_scrapes_both(self):
        binary = shutil.which("prometheus")
        if not binary:
            self.skipTest("prometheus is not installed")
        scratch = tempfile.mkdtemp(prefix="granary-prometheus-")
        self.addCleanup(shutil.rmtree, scratch, True)
        targets = [urllib.parse.urlsplit(url).netloc for url in (self.metrics_url, self.server.storage.metrics_url)]
        config = os.path.join(scratch, "prometheus.yml")
        with open(config, "w") as handle:
            handle.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: granary\n"
                         "    static_configs:\n      - targets: %s\n" % json.dumps(targets))
        log = open(os.path.join(scratch, "log"), "w+")
        self.addCleanup(log.close)
        process = subprocess.Popen(server_harness.DIE_WITH_TEST +
                                   [binary, "--config.file", config, "--storage.tsdb.path",
                                    os.path.join(scratch, "data"), "--web.listen-address", "127.0.0.1:0"],
                                   stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop, process)
        api = self.prometheus_address(log)
        deadline = time.monotonic() + 60
        while True:
            up = self.query(api, "up")
            if len(up) == 2 and all(sample["value"][1] == "1" for sample in up):
                break
            self.assertLess(time.monotonic(), deadline, "Prometheus did not scrape both targets: %s" % up)
            time.sleep(0.5)
        uploads = self.query(api, 'tarvex_gridftp_transfers_total{direction="upload",outcome="complete"}')
        self.assertEqual(float(uploads[0]["value"][1]), SESSIONS)
        self.assertTrue(self.query(api, "granary_appliance_cache_bytes"))

    @staticmethod
    def prometheus_address(log):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            log.seek(0)
            found = re.search(r'msg="Listening on" address=(127\.0\.0\.1:\d+)', log.read())
            if found:
                return found.group(1)
            time.sleep(0.2)
        log.seek(0)
        raise AssertionError("Prometheus did not start: " + log.read())

    @staticmethod
    def query(address, expression):
        url = "http://%s/api/v1/query?%s" % (address, urllib.parse.urlencode({"query": expression}))
        return json.loads(scrape(url))["data"]["result"]

    @staticmethod
    def stop(process):
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


if __name__ == "__main__":
    unittest.main()
