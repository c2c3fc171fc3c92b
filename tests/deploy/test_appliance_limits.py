"""One transfer node at its default client limit (50 sessions) working at once
against an appliance at its default limits: the appliance, which sees every
session's connections coming from the node's one address, turns none away."""
import concurrent.futures
import io
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_harness  # noqa: E402
import test_metrics  # noqa: E402

SESSIONS = 50  # the server's default --max-clients


class BusyNode(unittest.TestCase):
    def test_a_full_node_is_admitted(self):
        # A little room above the sessions: the session that makes the folder
        # may not be reaped yet, and a full server closes the connection that
        # has waited longest for its login (slow under the sanitizers).
        room = str(SESSIONS + 5)
        server = server_harness.ServerProcess(
            test_metrics.MeteredAppliance,
            args=["--max-clients", room, "--max-per-address", room, "--max-per-address-before-login", room])
        self.addCleanup(server.stop)
        with server.ftp() as client:
            client.mkd("/busy")
        all_in = threading.Barrier(SESSIONS, timeout=server_harness.CLIENT_TIMEOUT)
        data = server_harness.pattern(3 << 20, seed=5)

        def one_session(index):
            client = server.ftp()
            try:
                all_in.wait()  # every session is open before any transfer starts
                client.voidcmd("TYPE I")
                client.voidcmd("ALLO %d" % len(data))
                client.storbinary("STOR /busy/f%d" % index, io.BytesIO(data))
                client.retrbinary("RETR /busy/f%d" % index, lambda block: None)
                client.quit()
            finally:
                client.close()

        with concurrent.futures.ThreadPoolExecutor(SESSIONS) as pool:
            list(pool.map(one_session, range(SESSIONS)))
        got = test_metrics.samples(test_metrics.scrape(server.storage.metrics_url))
        refused = {name: value for name, value in got.items() if 'status="503"' in name}
        self.assertEqual(refused, {})
        self.assertEqual(got['granary_appliance_requests_total{kind="start_bulk_job",status="200"}'], 2 * SESSIONS)


if __name__ == "__main__":
    unittest.main()
