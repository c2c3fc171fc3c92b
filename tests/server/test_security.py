"""What a hostile client tries: data connections to elsewhere, foreign passive
connections, over-long lines, paths that climb out of "/", and too many connections."""
import socket
import unittest

from server_harness import ServerProcess, ServerTestCase

OTHER_ADDRESS = "127.0.0.2"  # Linux answers the whole of 127.0.0.0/8 on loopback


def other_address_usable():
    try:
        with socket.socket() as probe:
            probe.bind((OTHER_ADDRESS, 0))
        return True
    except OSError:
        return False


class DataConnectionTest(ServerTestCase):
    def test_port_and_eprt_targets(self):
        cases = [
            ("PORT 127,0,0,1,200,10", 200),        # the client's own address, port 51210
            ("PORT 127,0,0,2,200,10", 504),        # another address
            ("PORT 10,0,0,1,200,10", 504),
            ("PORT 127,0,0,1,0,21", 504),          # a port below 1024
            ("PORT 127,0,0,1,3,255", 504),         # 1023
            ("PORT 127,0,0,1,4,0", 200),           # 1024
            ("PORT 127,0,0,1,200", 501),           # malformed
            ("PORT 127,0,0,1,256,1", 501),
            ("PORT 127,0,0,1,a,1", 501),
            ("PORT 127,0,0,1,,1", 501),
            ("EPRT |1|127.0.0.1|51210|", 200),
            ("EPRT |1|127.0.0.2|51210|", 504),
            ("EPRT |1|127.0.0.1|22|", 504),
            ("EPRT |2|::1|51210|", 504),          # another address family is another address
            ("EPRT |3|127.0.0.1|51210|", 522),     # unknown protocol
            ("EPRT |1|127.0.0.1|0|", 501),
            ("EPRT |1|127.0.0.1|65536|", 501),
            ("EPRT |1|127.0.0.1|51210", 501),
            ("EPRT |1|no.such.host|51210|", 501),
            ("EPRT !1!127.0.0.1!51210!", 200),     # any delimiter
        ]
        for command, code in cases:
            with self.subTest(command=command):
                try:
                    reply = self.ftp.sendcmd(command)
                except Exception as error:  # ftplib raises by reply class
                    reply = str(error)
                self.assertEqual(int(reply[:3]), code, reply)

    def test_epsv_all_refuses_other_modes(self):
        self.assertEqual(self.ftp.sendcmd("EPSV ALL")[:3], "200")
        for command in ("PASV", "PORT 127,0,0,1,200,10", "EPRT |1|127.0.0.1|51210|"):
            with self.subTest(command=command):
                with self.assertRaises(Exception) as raised:
                    self.ftp.sendcmd(command)
                self.assertEqual(str(raised.exception)[:3], "503")
        self.assertEqual(self.ftp.sendcmd("EPSV")[:3], "229")

    @unittest.skipUnless(other_address_usable(), "127.0.0.2 cannot be bound here")
    def test_passive_connection_from_another_address_is_refused(self):
        self.upload("guarded", b"secret bytes")
        reply = self.ftp.sendcmd("PASV")
        numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
        port = int(numbers[4]) * 256 + int(numbers[5])
        self.ftp.putcmd("RETR guarded")
        # The intruder connects first; the server must not send it the file.
        intruder = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(OTHER_ADDRESS, 0))
        self.addCleanup(intruder.close)
        self.assertEqual(intruder.recv(100), b"")
        with socket.create_connection(("127.0.0.1", port), timeout=60) as client:
            self.assertEqual(self.ftp.getresp()[:3], "150")
            data = b""
            while chunk := client.recv(4096):
                data += chunk
        self.assertEqual(data, b"secret bytes")
        self.assertEqual(self.ftp.getresp()[:3], "226")
        self.assertIn("refused a data connection from 127.0.0.2", self.server.read("server.log"))


class ControlConnectionTest(ServerTestCase):
    def test_over_long_lines_are_refused_and_the_session_goes_on(self):
        raw = self.server.raw()
        self.addCleanup(raw.close)
        raw.login()
        for length in (4096, 4097, 100000):
            with self.subTest(length=length):
                code, _ = raw.command("NOOP " + "x" * (length - 5))
                self.assertEqual(code, 200 if length <= 4096 else 500)
                self.assertEqual(raw.command("NOOP")[0], 200)

    def test_paths_never_leave_the_root(self):
        self.upload("inside", b"in")
        cases = [("CWD /../../..", "/"), ("CWD ../../../..", "/"), ("CWD /./%s/../.." % self.base, "/"),
                 ("CWD %s/x/../../%s" % (self.base, self.base), self.base)]
        for command, cwd in cases:
            with self.subTest(command=command):
                self.ftp.sendcmd(command)
                self.assertEqual(self.ftp.pwd(), cwd)
        self.ftp.cwd(self.base)
        self.assertEqual(self.download("../../../%s/inside" % self.base.strip("/")), b"in")
        self.assertEqual(self.ftp.mkd("../../../escape"), "/escape")
        self.ftp.rmd("/escape")
        with self.assertRaises(Exception) as raised:
            self.download("../../../../etc/passwd")
        self.assertEqual(str(raised.exception)[:3], "550")

    def test_commands_need_a_login(self):
        raw = self.server.raw()
        self.addCleanup(raw.close)
        for command in ("PWD", "LIST", "RETR x", "STOR x", "SITE HELP", "PASV"):
            with self.subTest(command=command):
                self.assertEqual(raw.command(command)[0], 530)
        self.assertEqual(raw.command("PASS x")[0], 503)


class ConnectionLimitTest(unittest.TestCase):
    def test_limits_per_address_and_in_total(self):
        for args, refusal in ((["--max-per-address", "2"], "421 Too many connections from your address."),
                              (["--max-clients", "2"], "421 Too many clients; try again later.")):
            with self.subTest(args=args):
                server = ServerProcess(args=args)
                self.addCleanup(server.stop)
                first, second = server.raw(), server.raw()
                self.assertEqual(first.greeting[0], 220)
                self.assertEqual(second.greeting[0], 220)
                third = server.raw()
                self.assertEqual(third.greeting, (421, [refusal]))
                for connection in (first, second, third):
                    connection.close()


if __name__ == "__main__":
    unittest.main()
