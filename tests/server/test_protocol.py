"""The FTP protocol through Python's ftplib, a client no one here wrote."""
import contextlib
import ctypes
import ftplib
import io
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from server_harness import (CLIENT_TIMEOUT, PASSWORD, SERVER_BIN, USER, ServerProcess, ServerTestCase, md5_of,
                            pattern)


def iter_download(client, path):
    chunks = []
    client.retrbinary("RETR " + path, chunks.append)
    return chunks


def session_socket_option(server, client_sock, level, option):
    """An option of the session process's end of `client_sock`, read through a
    copy of its descriptor (pidfd_getfd: the session is our grandchild)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_getfd = 438
    wanted = client_sock.getsockname()
    with open("/proc/%d/task/%d/children" % (server.process.pid, server.process.pid)) as handle:
        sessions = [int(pid) for pid in handle.read().split()]
    for pid in sessions:
        pidfd = os.pidfd_open(pid)
        try:
            for name in os.listdir("/proc/%d/fd" % pid):
                with contextlib.suppress(OSError):
                    if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                        continue
                fd = libc.syscall(pidfd_getfd, pidfd, int(name), 0)
                if fd < 0:
                    continue
                with socket.socket(fileno=fd) as sock:
                    with contextlib.suppress(OSError):
                        if sock.type == socket.SOCK_STREAM and sock.getpeername()[:2] == wanted[:2]:
                            return sock.getsockopt(level, option)
        finally:
            os.close(pidfd)
    raise AssertionError("no session process holds the control connection")


class TransferTest(ServerTestCase):
    # Sizes around the 64 KiB block size, and more than the blocks in flight.
    SIZES = [0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 17]

    def test_upload_download_round_trip(self):
        for allo in (True, False):
            for size in self.SIZES:
                with self.subTest(allo=allo, size=size):
                    name = "file-%s-%d" % ("allo" if allo else "spooled", size)
                    data = pattern(size, seed=size)
                    self.assertTrue(self.upload(name, data, allo=allo).startswith("226"))
                    self.assertEqual(self.ftp.size(name), size)
                    self.assertEqual(md5_of(self.download(name)), md5_of(data))

    def test_active_mode_round_trip(self):
        self.ftp.set_pasv(False)
        data = pattern(200000, seed=7)
        self.upload("active", data)
        self.assertEqual(md5_of(self.download("active")), md5_of(data))

    def test_restarted_download_starts_at_the_offset(self):
        data = pattern(100000, seed=3)
        self.upload("restart", data)
        self.assertEqual(self.download("restart", rest=70000), data[70000:])

    def test_upload_replaces_a_file(self):
        self.upload("twice", b"first version, longer")
        self.upload("twice", b"second", allo=False)
        self.assertEqual(self.download("twice"), b"second")

    def test_announced_size_must_match(self):
        # The memfs plug-in, like the granary plug-in, wants exactly the announced size.
        cases = [(10, b"x" * 5, "Premature end of data transfer"),
                 (5, b"x" * 10, "Received more data than the announced size")]
        for announced, data, message in cases:
            with self.subTest(announced=announced):
                self.ftp.sendcmd("ALLO %d" % announced)
                with self.assertRaises(ftplib.error_temp) as raised:
                    self.ftp.storbinary("STOR short", io.BytesIO(data))
                self.assertIn("451", str(raised.exception))
                self.assertIn(message, str(raised.exception))
        self.assertNotIn("short", self.ftp.nlst())

    def test_mfmt_before_stor_sets_the_modification_time(self):
        self.assertTrue(self.ftp.sendcmd("MFMT 20200102030405 stamped").startswith("213"))
        self.upload("stamped", b"dated")
        self.assertEqual(self.ftp.voidcmd("MDTM stamped"), "213 20200102030405")
        facts = dict(self.ftp.mlsd(facts=["modify"]))
        self.assertEqual(facts["stamped"]["modify"], "20200102030405")

    def test_mfmt_refuses_times_that_cannot_be_kept(self):
        # Before 1970, the epoch itself (kept as "no time"), and dates that do not exist.
        for stamp in ("10000101000000", "19691231235959", "19700101000000", "20230230120000", "20231300000000",
                      "20230001000000", "20230101240000", "20230101000060"):
            with self.subTest(stamp=stamp):
                with self.assertRaisesRegex(ftplib.error_perm, "^501 "):
                    self.ftp.sendcmd("MFMT %s later" % stamp)
        self.assertTrue(self.ftp.sendcmd("MFMT 19700101000001 later").startswith("213"))

    def test_mfmt_after_stor_is_refused(self):
        # Stored files keep the time they were stored with; a 213 would pretend otherwise.
        self.upload("stored", b"data")
        before = self.ftp.voidcmd("MDTM stored")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 .*before the upload"):
            self.ftp.sendcmd("MFMT 20200102030405 stored")
        self.assertEqual(self.ftp.voidcmd("MDTM stored"), before)
        # After ALLO an upload comes next: its time may be given, also for a file that it replaces.
        self.ftp.voidcmd("ALLO 4")
        self.assertTrue(self.ftp.sendcmd("MFMT 20200102030405 stored").startswith("213"))
        self.ftp.storbinary("STOR stored", io.BytesIO(b"news"))
        self.assertEqual(self.ftp.voidcmd("MDTM stored"), "213 20200102030405")

    def test_missing_file_download_is_550(self):
        with self.assertRaises(ftplib.error_perm) as raised:
            self.download("absent")
        self.assertTrue(str(raised.exception).startswith("550"))
        self.assertIn("No such file or directory", str(raised.exception))


def ipv6_loopback_usable():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(ipv6_loopback_usable(), "::1 cannot be bound here")
class Ipv6Test(unittest.TestCase):
    def test_round_trip_over_ipv6(self):
        server = ServerProcess(host="::1")
        self.addCleanup(server.stop)
        client = server.ftp()  # ftplib uses EPSV and EPRT over IPv6
        self.addCleanup(client.close)
        data = pattern(100000, seed=9)
        for passive in (True, False):
            with self.subTest(passive=passive):
                client.set_pasv(passive)
                client.sendcmd("ALLO %d" % len(data))
                client.storbinary("STOR /six-%s" % passive, io.BytesIO(data))
                chunks = []
                client.retrbinary("RETR /six-%s" % passive, chunks.append)
                self.assertEqual(md5_of(b"".join(chunks)), md5_of(data))
        with self.assertRaisesRegex(ftplib.error_perm, "^522 "):
            client.sendcmd("PASV")


class NamespaceTest(ServerTestCase):
    def test_listings_show_files_and_folders(self):
        # Five entries and the two dots come in several batches from the plug-in.
        self.ftp.mkd("sub")
        for name, size in (("a", 1), ("b", 22), ("c c", 333), ("d", 0)):
            self.upload(name, b"z" * size)
        names = ["a", "b", "c c", "d", "sub"]
        self.assertEqual(sorted(self.ftp.nlst()), names)
        lines = []
        self.ftp.retrlines("LIST", lines.append)
        self.assertEqual(len(lines), 5)
        listed = {line.split(None, 8)[8]: line for line in lines}
        self.assertTrue(listed["sub"].startswith("d"))
        self.assertEqual(listed["c c"].split()[4], "333")
        entries = dict(self.ftp.mlsd())
        self.assertEqual(entries["."]["type"], "cdir")
        self.assertEqual(entries["sub"]["type"], "dir")
        self.assertEqual((entries["b"]["type"], entries["b"]["size"]), ("file", "22"))

    def test_listing_a_missing_folder_is_550_without_150(self):
        raw = self.server.raw()
        self.addCleanup(raw.close)
        raw.login()
        for command in ("LIST", "NLST", "MLSD"):
            with self.subTest(command=command):
                self.assertEqual(raw.command("PASV")[0], 227)
                code, lines = raw.command("%s %s/missing/deeper" % (command, self.base))
                self.assertEqual(code, 550, lines)
                self.assertIn("No such file or directory", lines[-1])
        self.assertEqual(raw.command("NOOP")[0], 200)

    def test_a_data_connection_that_cannot_open_is_425_once(self):
        with socket.socket() as probe:  # a port nobody listens on once closed
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        raw = self.server.raw()
        self.addCleanup(raw.close)
        raw.login()
        self.upload("file", b"data")
        for command in ("LIST " + self.base, "RETR %s/file" % self.base):
            with self.subTest(command=command):
                raw.command("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 0xff))
                self.assertEqual(raw.command(command)[0], 150)
                self.assertEqual(raw.reply()[0], 425)
                self.assertEqual(raw.command("NOOP")[0], 200)

    def test_listing_an_empty_folder(self):
        self.ftp.mkd("empty")
        self.assertEqual(self.ftp.nlst("empty"), [])
        self.assertEqual([name for name, _ in self.ftp.mlsd("empty")], [".", ".."])

    def test_mlst_and_stat_describe_one_path(self):
        self.upload("one", b"12345")
        reply = self.ftp.sendcmd("MLST one")
        self.assertRegex(reply, r"type=file;size=5;.* %s/one" % self.base)
        self.assertIn("one", self.ftp.sendcmd("STAT " + self.base))

    def test_directory_commands(self):
        self.assertEqual(self.ftp.mkd("made"), self.base + "/made")
        self.ftp.cwd("made")
        self.assertEqual(self.ftp.pwd(), self.base + "/made")
        self.ftp.sendcmd("CDUP")
        self.assertEqual(self.ftp.pwd(), self.base)
        self.ftp.rmd("made")
        self.assertNotIn("made", self.ftp.nlst())

    def test_failures_carry_the_plug_in_text(self):
        self.ftp.mkd("dir")
        self.upload("file", b"data")
        cases = [("DELE dir", "550", "Is a directory"),
                 ("DELE nothing", "550", "No such file or directory"),
                 ("RMD nothing", "550", "No such file or directory"),
                 ("MKD dir", "550", "File exists"),
                 ("CWD file", "550", "Not a directory"),
                 ("SIZE dir", "550", "not a regular file"),
                 ("CKSM SHA1 0 -1 file", "504", "Not Supported")]
        for command, code, text in cases:
            with self.subTest(command=command):
                with self.assertRaises(ftplib.error_perm) as raised:
                    self.ftp.sendcmd(command)
                self.assertTrue(str(raised.exception).startswith(code), raised.exception)
                self.assertIn(text, str(raised.exception))

    def test_delete(self):
        self.upload("gone", b"x")
        self.ftp.delete("gone")
        self.assertEqual(self.ftp.nlst(), [])

    def test_cksm(self):
        data = pattern(300000, seed=11)
        self.upload("sum", data)
        self.assertEqual(self.ftp.sendcmd("CKSM MD5 0 -1 sum"), "213 " + md5_of(data))
        self.assertEqual(self.ftp.sendcmd("CKSM md5 1000 5000 sum"), "213 " + md5_of(data[1000:6000]))

    def test_site_commands(self):
        self.upload("staged file", b"on disk")
        self.assertEqual(self.ftp.sendcmd("SITE STAGE 10 staged file"),
                         "250 Stage of file %s/staged file succeeded." % self.base)
        help_text = self.ftp.sendcmd("SITE HELP")
        self.assertIn("SITE STAGE <sp> timeout <sp> path", help_text)
        self.assertEqual(self.ftp.sendcmd("SITE CONFIG"), "250 config: none")
        for command, code in (("SITE STAGE 10", "501"), ("SITE NOSUCH x", "502"),
                              ("SITE STAGE 10 missing", "550")):
            with self.subTest(command=command):
                with self.assertRaises(ftplib.error_perm) as raised:
                    self.ftp.sendcmd(command)
                self.assertTrue(str(raised.exception).startswith(code), raised.exception)


class ListingBatchesTest(ServerTestCase):
    """The server's side of a listing, with the test plug-in's files made on its disk."""

    server_env = {"MEMFS_STAT_HOLD": "1"}

    def test_batches_reach_the_client_while_the_plug_in_still_lists(self):
        # The plug-in holds its last batch back until the client has read the
        # first ones: a server that kept the batches until the plug-in's end
        # would send neither the 150 nor a line in time.
        folder = self.server.storage.local(self.base + "/held")
        os.mkdir(folder)
        names = ["f%02d" % index for index in range(10)]
        for name in names:
            open(os.path.join(folder, name), "w").close()
        gate = os.path.join(folder, ".memfs-part-hold")
        open(gate, "w").close()
        self.addCleanup(lambda: os.path.exists(gate) and os.unlink(gate))
        self.ftp.sock.settimeout(20)
        data = self.ftp.transfercmd("NLST held")
        with data, data.makefile("rb") as reader:
            data.settimeout(20)
            self.assertEqual(reader.readline(), b"f00\r\n")
            os.unlink(gate)
            rest = reader.read().decode().split()
        self.ftp.voidresp()
        self.assertEqual(rest, names[1:])

    def test_a_long_listing_comes_whole_and_in_order(self):
        # Over a thousand two-entry batches, each handed from the thread that
        # lists to the one that sends: none may be lost, repeated or reordered.
        folder = self.server.storage.local(self.base + "/many")
        os.mkdir(folder)
        names = ["f%04d" % index for index in range(2500)]
        for name in names:
            open(os.path.join(folder, name), "w").close()
        self.assertEqual(self.ftp.nlst("many"), names)
        lines = []
        self.ftp.retrlines("LIST many", lines.append)
        self.assertEqual([line.split(None, 8)[8] for line in lines], names)
        self.assertEqual(self.ftp.sendcmd("NOOP")[:3], "200")


class ControlChannelTest(ServerTestCase):
    def test_feat_lists_the_extensions(self):
        features = self.ftp.sendcmd("FEAT")
        for feature in ("UTF8", "MLST type*;size*;modify*;perm*;unix.mode*;", "SIZE", "MDTM",
                        "REST STREAM", "EPSV", "CKSM MD5"):
            self.assertIn("\n " + feature + "\n", features)
        # MFMT only dates the next upload; clients that see it date files after storing them.
        self.assertNotIn("MFMT", features)
        self.assertEqual(self.ftp.sendcmd("OPTS UTF8 ON")[:3], "200")
        self.assertEqual(self.ftp.sendcmd("OPTS MLST size;type;"), "200 MLST OPTS type;size;")

    def test_restart_off_refuses_offsets_at_once(self):
        server = ServerProcess(args=["--restart", "no"])
        self.addCleanup(server.stop)
        client = server.ftp()
        self.addCleanup(client.close)
        self.assertNotIn("REST", client.sendcmd("FEAT"))
        with self.assertRaisesRegex(ftplib.error_perm, "^504 Non-zero offsets are not supported"):
            client.sendcmd("REST 100")
        self.assertEqual(client.sendcmd("REST 0")[:3], "350")
        client.sendcmd("ALLO 4")
        client.storbinary("STOR /whole", io.BytesIO(b"data"))
        self.assertEqual(b"".join(iter_download(client, "/whole")), b"data")

    def test_max_upload_size_setting(self):
        server = ServerProcess(args=["--max-upload-size", "1000"])
        self.addCleanup(server.stop)
        client = server.ftp()
        self.addCleanup(client.close)
        self.assertEqual(client.sendcmd("ALLO 1000")[:3], "200")
        with self.assertRaisesRegex(ftplib.error_perm, "^552 .*exceeds the maximum upload size"):
            client.sendcmd("ALLO 1001")

    def test_control_connection_sends_without_delay(self):
        # Small replies in a row must not wait for the client's delayed acknowledgement.
        self.assertTrue(session_socket_option(self.server, self.ftp.sock, socket.IPPROTO_TCP, socket.TCP_NODELAY))

    def test_session_settings(self):
        for command, code in (("TYPE A", "200"), ("TYPE I", "200"), ("TYPE E", "504"), ("MODE E", "200"),
                              ("MODE B", "504"), ("MODE S", "200"), ("STRU F", "200"), ("DCAU N", "200"), ("DCAU A", "504"),
                              ("PROT C", "200"), ("PROT P", "536"), ("NOOP", "200"), ("SYST", "215"),
                              ("HELP", "214"), ("ABOR", "225"), ("ALLO x", "501"), ("REST -1", "501"),
                              ("MFMT 2020 x", "501"), ("XPWD", "257"), ("BOGUS", "500"), ("RNFR x", "502"),
                              ("RNTO x", "502"), ("APPE x", "502"), ("SITE CHMOD 644 x", "502"),
                              ("ALLO 5497558138881", "552"), ("ALLO 5497558138880", "200")):
            with self.subTest(command=command):
                try:
                    reply = self.ftp.sendcmd(command)
                except ftplib.Error as error:
                    reply = str(error)
                self.assertEqual(reply[:3], code, reply)

    def test_status_names_the_mode_in_use(self):
        self.addCleanup(self.ftp.sendcmd, "MODE S")
        for mode, shown in (("E", "MODE: Extended Block"), ("S", "MODE: Stream")):
            self.ftp.sendcmd("MODE " + mode)
            self.assertIn(shown, self.ftp.sendcmd("STAT"))

    def test_reply_texts_cannot_break_the_framing(self):
        raw = self.server.raw()
        self.addCleanup(raw.close)
        raw.login()
        code, lines = raw.command(b"MKD " + self.base.encode() + b"/a\rb\r\n")
        self.assertEqual((code, len(lines)), (257, 1))
        self.assertIn("a\\rb", lines[0])
        code, lines = raw.command(b"MKD " + self.base.encode() + b"/c\x1bd\r\n")
        self.assertEqual(code, 257)
        self.assertIn("c\\x1bd", lines[0])
        # Paths reach the storage as C strings: a NUL would cut one short unseen.
        code, lines = raw.command(b"MKD " + self.base.encode() + b"/e\x00/f\r\n")
        self.assertEqual(code, 501, lines)
        self.assertEqual(raw.command("NOOP")[0], 200)

    def test_intermediate_replies_reach_the_client_as_they_come(self):
        server = ServerProcess(args=["--update-interval", "1"], env={"MEMFS_CKSM_BLOCK_DELAY_MS": "100"})
        self.addCleanup(server.stop)
        client = server.ftp()
        self.addCleanup(client.close)
        data = pattern(40 * 65536, seed=5)  # forty blocks, each held up 100 ms
        client.sendcmd("ALLO %d" % len(data))
        client.storbinary("STOR big", io.BytesIO(data))
        raw = server.raw()
        self.addCleanup(raw.close)
        raw.login()
        raw.send("CKSM MD5 0 -1 /big")
        replies = []
        while not replies or replies[-1][0] == 113:
            replies.append(raw.reply())
        self.assertGreaterEqual(len(replies), 2)
        self.assertEqual(replies[-1], (213, ["213 " + md5_of(data)]))
        progress = [int(lines[0].split()[1]) for _, lines in replies[:-1]]
        self.assertEqual(progress, sorted(progress))

    def test_policy_file_reaches_the_plug_in(self):
        server = ServerProcess(args=["--policy-file", os.path.join(os.path.dirname(__file__), "policy.json")])
        self.addCleanup(server.stop)
        client = server.ftp()
        self.addCleanup(client.close)
        self.assertIn('"s3_endpoint": "mem://policy"', client.sendcmd("SITE CONFIG"))


@unittest.skipUnless(SERVER_BIN, "TARVEX_SERVER_BIN is not set (run through CTest)")
class ConfigTest(unittest.TestCase):
    def test_config_file_settings(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as config:
            config.write("# uploads need ALLO without a spool\nspool no\n")
            config.flush()
            server = ServerProcess(args=["--config", config.name])
            self.addCleanup(server.stop)
            client = server.ftp()
            self.addCleanup(client.close)
            with self.assertRaises(ftplib.error_temp) as raised:
                client.storbinary("STOR /unannounced", io.BytesIO(b"data"))
            self.assertIn("451", str(raised.exception))
            self.assertIn("Received more data than the announced size", str(raised.exception))
            client.sendcmd("ALLO 4")
            client.storbinary("STOR /announced", io.BytesIO(b"data"))

    def test_bad_settings_stop_the_server_with_a_reason(self):
        cases = [(["--port", "70000"], "invalid value '70000' for 'port'"),
                 (["--no-such-flag", "1"], "unknown setting 'no-such-flag'"),
                 (["--config", "/nonexistent.conf"], "cannot read config file /nonexistent.conf"),
                 (["--dsi", "missing", "--password-file", "/dev/null", "--spool-dir", "/tmp"],
                  "libtarvex_gridftp_server_missing.so cannot be loaded")]
        for args, message in cases:
            with self.subTest(args=args):
                done = subprocess.run([SERVER_BIN, "--port", "0"] + args, capture_output=True, text=True,
                                      timeout=CLIENT_TIMEOUT)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)

    def test_help_documents_the_flags_and_adding_a_user(self):
        done = subprocess.run([SERVER_BIN, "--help"], capture_output=True, text=True, check=True,
                              timeout=CLIENT_TIMEOUT)
        for text in ("--add-user NAME", "--password-file", "--policy-file", "--passive-ports", "--xferlog",
                     "--config FILE", "never written to the logs"):
            self.assertIn(text, done.stdout)


class LoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(users={USER: PASSWORD, "refused": "pw"})
        # A hash from another tool, and a fixed yescrypt hash of "yes password".
        with open(cls.server.password_file, "a") as handle:
            handle.write("fixed:$y$j9T$7zPmwPM4wHdnp6l79Kd3r.$.bvykNW.c5e8tAaoXvbEcBF.Msmje1vureGpK.bZvM3\n")
            handle.write("weak:abc123weakDES\n")
            openssl = shutil.which("openssl")
            if openssl:
                made = subprocess.run([openssl, "passwd", "-6", "sha password"], capture_output=True, text=True,
                                      check=True)
                handle.write("sha:" + made.stdout.strip() + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_hashes_from_other_tools(self):
        users = [("fixed", "yes password")]
        if shutil.which("openssl"):
            users.append(("sha", "sha password"))
        for user, password in users:
            with self.subTest(user=user):
                self.server.ftp(user, password).quit()

    def test_refused_logins(self):
        cases = [(USER, "wrong", "530 Login incorrect."), ("nobody", PASSWORD, "530 Login incorrect."),
                 ("weak", "abc123", "530 Login incorrect."),
                 ("refused", "pw", "530 The storage refuses user refused")]
        for user, password, reply in cases:
            with self.subTest(user=user):
                raw = self.server.raw()
                self.addCleanup(raw.close)
                self.assertEqual(raw.command("USER " + user)[0], 331)
                self.assertEqual(raw.command("PASS " + password)[1], [reply])
                self.assertEqual(raw.command("PWD")[0], 530)

    def test_three_wrong_passwords_close_the_connection(self):
        raw = self.server.raw()
        self.addCleanup(raw.close)
        for _ in range(3):
            self.assertEqual(raw.login(USER, "wrong")[0], 530)
        self.assertEqual(raw.reply(), (None, []))  # the server has closed the connection

    def test_logs_have_every_command_and_transfer_but_no_password(self):
        client = self.server.ftp()
        client.sendcmd("ALLO 3")
        client.storbinary("STOR /logged", io.BytesIO(b"abc"))
        client.retrbinary("RETR /logged", lambda _: None)
        client.quit()
        log = self.server.read("server.log")
        self.assertNotIn(PASSWORD, log)
        self.assertIn('"PASS ****" 230', log)
        self.assertRegex(log, r'user=alice "STOR /logged" 226 ')
        lines = [line for line in self.server.read("xferlog").splitlines() if " /logged " in line]
        self.assertEqual(len(lines), 2)
        for line, direction in zip(lines, "io"):
            self.assertRegex(line, r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \d+ 127\.0\.0\.1 3 /logged b _ %s r "
                                   r"alice ftp 0 \* c$" % direction)


if __name__ == "__main__":
    unittest.main()
