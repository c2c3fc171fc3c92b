"""SIGTERM drains tarvex-gridftp-server: the listening socket closes at once,
sessions already running go on to their end, and the server exits once the
last one has; a second SIGTERM (or SIGINT) ends the sessions at once."""
import io
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_harness  # noqa: E402


class Drain(unittest.TestCase):
    def setUp(self):
        self.server = server_harness.ServerProcess()
        self.addCleanup(self.server.stop)

    def refuses_new_clients(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection((self.server.host, self.server.port), timeout=5).close()
            except ConnectionRefusedError:
                return True
            except ConnectionResetError:
                pass  # it reached the listener's queue as the listener closed: try again
            time.sleep(0.1)
        return False

    def test_running_sessions_finish_and_then_the_server_exits(self):
        client = self.server.ftp()
        try:
            self.server.process.send_signal(signal.SIGTERM)
            self.assertTrue(self.refuses_new_clients())
            self.assertIsNone(self.server.process.poll(), "the server left before its session ended")
            data = server_harness.pattern(1 << 20, seed=3)
            client.storbinary("STOR drained", io.BytesIO(data))
            received = bytearray()
            client.retrbinary("RETR drained", received.extend)
            self.assertEqual(bytes(received), data)
            client.quit()
        finally:
            client.close()
        self.assertEqual(self.server.process.wait(timeout=30), 0)
        self.assertIn("drained", self.server.read("server.log"))

    def test_a_second_sigterm_ends_the_sessions(self):
        client = self.server.ftp()
        try:
            self.server.process.send_signal(signal.SIGTERM)
            self.assertTrue(self.refuses_new_clients())
            self.server.process.send_signal(signal.SIGTERM)
            self.assertEqual(self.server.process.wait(timeout=30), 0)
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
