"""A client that goes away in the middle of a transfer harms nobody else."""
import time
import unittest

from server_harness import ServerProcess, ServerTestCase, md5_of, pattern


class DisconnectTest(ServerTestCase):
    def abandon_upload(self, name, allo):
        """Starts an upload, sends part of it and drops both connections. With
        ALLO the data connection ends first (the size shows the loss); without,
        the control connection goes first (the end of the data alone would look
        like a complete file). Returns once the session has ended."""
        client = self.server.ftp()
        client.cwd(self.base)
        if allo:
            client.sendcmd("ALLO 10000000")
        data_socket = client.transfercmd("STOR " + name)
        data_socket.sendall(pattern(300000, seed=1))
        ended = "client 127.0.0.1:%d disconnected" % client.sock.getsockname()[1]
        def close_control():
            # The control socket's file object holds it open: close both, or
            # the connection would end only after the data connection.
            client.file.close()
            client.sock.close()
        closers = [data_socket.close, close_control] if allo else [close_control, data_socket.close]
        for close in closers:
            close()
        deadline = time.monotonic() + 120
        while ended not in self.server.read("server.log"):
            self.assertLess(time.monotonic(), deadline, "the abandoned session did not end")
            time.sleep(0.1)

    def test_abandoned_upload_leaves_no_file_and_others_go_on(self):
        bystander = self.server.ftp()
        self.addCleanup(bystander.close)
        bystander.cwd(self.base)
        for allo in (True, False):
            with self.subTest(allo=allo):
                name = "abandoned-%s" % allo
                self.abandon_upload(name, allo)
                self.assertEqual(bystander.sendcmd("NOOP")[:3], "200")
                self.assertNotIn(name, bystander.nlst())
                data = pattern(150000, seed=2)
                self.upload(name, data, client=bystander)
                self.assertEqual(md5_of(self.download(name, client=bystander)), md5_of(data))

    def test_abandoned_download_leaves_the_server_serving(self):
        data = pattern(4 * 1024 * 1024, seed=4)
        self.upload("big", data)
        client = self.server.ftp()
        client.cwd(self.base)
        data_socket = client.transfercmd("RETR big")
        data_socket.recv(1000)
        data_socket.close()
        client.sock.close()
        client.file.close()
        self.assertEqual(md5_of(self.download("big")), md5_of(data))

    def test_abor_ends_a_transfer(self):
        data = pattern(32 * 1024 * 1024, seed=6)
        self.upload("long", data)
        data_socket = self.ftp.transfercmd("RETR long")
        data_socket.recv(1000)
        first = self.ftp.abort()
        data_socket.close()
        second = self.ftp.getresp()
        # Either the transfer was cut short (426, then 226 for ABOR), or it had
        # already ended when ABOR came (226, then 225: nothing to abort).
        self.assertIn((first[:3], second[:3]), [("426", "226"), ("226", "225")])
        self.assertEqual(self.ftp.sendcmd("NOOP")[:3], "200")
        self.assertEqual(md5_of(self.download("long")), md5_of(data))


class IdleTest(unittest.TestCase):
    def test_idle_control_connection_is_closed(self):
        server = ServerProcess(args=["--idle-timeout", "1"])
        self.addCleanup(server.stop)
        raw = server.raw()
        self.addCleanup(raw.close)
        self.assertEqual(raw.reply()[0], 421)  # waits as long as the server needs
        self.assertEqual(raw.reply(), (None, []))


if __name__ == "__main__":
    unittest.main()
