"""The server under abuse: silent and guessing clients, commands that outlive
their client, clients that talk during an upload, uploads that the storage
fails or replaces. Bounds are generous: a slow machine makes nothing fail."""
import contextlib
import crypt
import ctypes
import ctypes.util
import os
import select
import socket
import statistics
import threading
import time
import unittest

import test_mode_e
from test_security import other_address_usable
from server_harness import (CLIENT_TIMEOUT, PASSWORD, USER, GranaryStorage, ServerProcess, pattern)

PATIENCE = 120  # seconds; what "soon" means on a busy machine


def slow_yescrypt_setting():
    """A yescrypt setting of a higher cost than the default (libcrypt makes it)."""
    library = ctypes.CDLL(ctypes.util.find_library("crypt"))
    library.crypt_gensalt.restype = ctypes.c_char_p
    library.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    return library.crypt_gensalt(b"$y$", 7, None, 0).decode()


def wait_for(condition, message):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.1)


def replies_until_close(raw):
    """Every reply the server sends until it closes the connection."""
    replies = []
    while True:
        code, lines = raw.reply()
        if code is None:
            return replies
        replies.append((code, lines))


class ServerFixture(unittest.TestCase):
    def start(self, *args, storage_class=None, env=None):
        kwargs = {"storage_class": storage_class} if storage_class else {}
        server = ServerProcess(args=args, env=env, **kwargs)
        self.addCleanup(server.stop)
        return server

    def connect(self, server):
        raw = server.raw()
        self.addCleanup(raw.close)
        return raw

    def connect_from(self, server, address):
        raw = server.raw(source_address=(address, 0))
        self.addCleanup(raw.close)
        return raw

    def accepted(self, server):
        """Whether a new connection is greeted (it is closed again)."""
        raw = server.raw()
        try:
            return raw.greeting[0] == 220
        finally:
            raw.close()


class LoginLimitTest(ServerFixture):
    def test_a_silent_client_is_closed_after_the_login_time_out_but_not_a_logged_in_one(self):
        server = self.start("--login-timeout", "2")
        silent, working = self.connect(server), self.connect(server)
        self.assertEqual(working.login()[0], 230)
        self.assertEqual(silent.reply(), (421, ["421 Login time-out: closing the control connection."]))
        self.assertEqual(silent.reply(), (None, []))
        time.sleep(1)  # past the login time-out of the logged-in session too
        self.assertEqual(working.command("NOOP")[0], 200)

    def test_fewer_connections_per_address_wait_for_a_login_than_may_work(self):
        server = self.start("--max-per-address-before-login", "2", "--max-per-address", "3")
        first, second = self.connect(server), self.connect(server)
        refused = self.connect(server)
        self.assertEqual(refused.greeting, (421, ["421 Too many connections from your address waiting to log in."]))
        for raw in (first, second):
            self.assertEqual(raw.login()[0], 230)
        # The listener learns of the logins on its own time; a refused try leaves nothing behind.
        third = []
        def greeted():
            raw = self.connect(server)
            if raw.greeting[0] == 220:
                third.append(raw)
            return bool(third)
        wait_for(greeted, "logged-in sessions still count as waiting for a login")
        self.assertEqual(self.connect(server).greeting, (421, ["421 Too many connections from your address."]))

    def test_one_client_at_full_default_parallelism_gets_in(self):
        # rclone's defaults: 4 transfers and 8 checkers, each on a control
        # connection of its own, and one more that lists.
        server = self.start()
        clients = [self.connect(server) for _ in range(13)]
        self.assertEqual([raw.greeting[0] for raw in clients], [220] * 13)
        self.assertEqual([raw.login()[0] for raw in clients], [230] * 13)

    @unittest.skipUnless(other_address_usable(), "127.0.0.2 cannot be bound here")
    def test_silent_connections_from_one_address_lock_out_no_other(self):
        server = self.start()
        silent = [self.connect_from(server, "127.0.0.2") for _ in range(50)]
        self.assertIn(421, [raw.greeting[0] for raw in silent])
        self.assertEqual(self.connect(server).login()[0], 230)

    @unittest.skipUnless(other_address_usable(), "127.0.0.2 cannot be bound here")
    def test_a_full_server_lets_a_new_client_in_over_silent_ones(self):
        # Twelve addresses with five silent connections each filled the server
        # for the whole login time-out, again and again.
        server = self.start("--max-clients", "10")
        silent = [self.connect_from(server, "127.0.0.%d" % (2 + i % 2)) for i in range(10)]
        self.assertEqual([raw.greeting[0] for raw in silent], [220] * 10)
        time.sleep(3.5)
        newcomer = self.connect(server)
        self.assertEqual(newcomer.greeting[0], 220)
        self.assertEqual(newcomer.login()[0], 230)
        # One silent connection went for it, the one that waited longest.
        self.assertEqual(silent[0].reply(), (None, []))

    def test_a_burst_of_connections_is_answered_at_once(self):
        # 200 at once: each is greeted or refused (421), none left in the
        # kernel's backlog to wait for its own time-out.
        server = self.start()
        socks = []
        try:
            for _ in range(200):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex((server.host, server.port))
                socks.append(sock)
            answered = set()
            deadline = time.monotonic() + 5
            while len(answered) < len(socks) and time.monotonic() < deadline:
                waiting = [sock for sock in socks if sock not in answered]
                readable, _, _ = select.select(waiting, [], [], 0.2)
                answered.update(readable)
            self.assertEqual(len(answered), len(socks), "connections left unanswered")
        finally:
            for sock in socks:
                sock.close()

    def test_each_failed_login_from_an_address_waits_longer(self):
        # Lower bounds only: the delays double per failure, across connections.
        server = self.start("--login-failure-delay", "300")
        for failures_before in range(4):
            raw = self.connect(server)
            raw.command("USER " + (USER if failures_before % 2 else "nobody"))
            started = time.monotonic()
            self.assertEqual(raw.command("PASS wrong")[0], 530)
            self.assertGreaterEqual(time.monotonic() - started, 0.3 * 2 ** failures_before * 0.95)
            raw.close()
        self.assertEqual(self.connect(server).login()[0], 230)

    def test_an_unknown_user_costs_the_hashing_of_a_known_one(self):
        # A slow hash (a good part of a second) makes the hashing dominate the
        # answer's time, so the comparison is about the work done, not the
        # machine.
        fast = "bob:" + crypt.crypt("other", "$6$rounds=1000$fastsalt$")
        for lines in ([USER + ":" + crypt.crypt(PASSWORD, "$6$rounds=400000$slowsalt$")],
                      # Mixed methods: the fast SHA-512 user first, as the one an unknown name copied.
                      [fast, USER + ":" + crypt.crypt(PASSWORD, slow_yescrypt_setting())]):
            with self.subTest(methods=[line.split("$")[1] for line in lines]):
                self.assert_unknown_costs_as_much(lines)

    def assert_unknown_costs_as_much(self, lines):
        server = self.start()  # the harness turns the failure delay off: it would hide the difference
        with open(server.password_file, "w") as handle:
            handle.write("".join(line + "\n" for line in lines))

        def seconds_to_refuse(user):
            times = []
            for _ in range(3):
                raw = self.connect(server)
                raw.command("USER " + user)
                started = time.monotonic()
                self.assertEqual(raw.command("PASS wrong")[0], 530)
                times.append(time.monotonic() - started)
                raw.close()
            return statistics.median(times)

        known, unknown = seconds_to_refuse(USER), seconds_to_refuse("nobody")
        self.assertGreater(unknown, known / 4, "an unknown user is answered without the same hashing")


class LongCommandTest(ServerFixture):
    """CKSM of the memfs plug-in pausing ten minutes per block: a command that
    outlives any client."""

    def start_long_command(self, then=b""):
        server = self.start("--max-clients", "1", env={"MEMFS_CKSM_BLOCK_DELAY_MS": "600000"})
        raw = self.connect(server)
        self.assertEqual(raw.login()[0], 230)
        raw.command("MKD /long")
        with open(server.storage.local("/long/file"), "wb") as handle:
            handle.write(b"x" * 1000)
        raw.send(b"CKSM MD5 0 -1 /long/file\r\n" + then)
        return server, raw

    def test_a_closed_connection_ends_the_session_and_frees_its_slot(self):
        server, raw = self.start_long_command()
        self.assertFalse(self.accepted(server))  # the one slot is taken
        raw.close()
        wait_for(lambda: "did not end in time" in server.read("server.log"), "the session outlived its client")
        wait_for(lambda: self.accepted(server), "the session's slot was not freed")

    def test_abor_during_a_long_command_is_answered(self):
        abor = b"\xff\xf4\xff\xf2ABOR\r\n"
        for together in (True, False):  # read with the command, or while it runs
            with self.subTest(together=together):
                server, raw = self.start_long_command(abor if together else b"")
                if not together:
                    time.sleep(1)
                    raw.send(abor)
                self.assertEqual([code for code, _ in replies_until_close(raw)], [426, 226])
                wait_for(lambda: self.accepted(server), "the session's slot was not freed")


class CommandsDuringUploadTest(ServerFixture):
    def upload_with_commands(self, server, count, allo):
        raw = self.connect(server)
        self.assertEqual(raw.login()[0], 230)
        port = int(raw.command("EPSV")[1][0].split("|||")[1].split("|")[0])
        if allo:  # streamed to the storage as it comes; without ALLO it is spooled first
            self.assertEqual(raw.command("ALLO 200000")[0], 200)
        raw.send("STOR /talkative")
        data = socket.create_connection((server.host, port), timeout=CLIENT_TIMEOUT)
        self.assertEqual(raw.reply()[0], 150)
        data.sendall(pattern(100000))
        raw.send(b"NOOP\r\n" * count)
        time.sleep(0.5)  # the commands reach the server while the upload runs
        with contextlib.suppress(OSError):
            data.sendall(pattern(100000))
        data.close()
        if count > 32:
            return replies_until_close(raw)
        return [raw.reply() for _ in range(count + 1)]

    def test_each_command_is_answered_once_or_the_connection_closes_once(self):
        server = self.start()
        for allo in (False, True):
            with self.subTest(allo=allo):
                codes = [code for code, _ in self.upload_with_commands(server, 20, allo)]
                self.assertEqual(codes, [226] + [200] * 20)
                codes = [code for code, _ in self.upload_with_commands(server, 40, allo)]
                self.assertEqual(codes.count(421), 1, codes)
                self.assertNotIn(226, codes)


    def test_commands_sent_ahead_of_a_storage_command_are_answered_in_order(self):
        server = self.start()
        raw = self.connect(server)
        self.assertEqual(raw.login()[0], 230)
        raw.send(b"MKD /ahead\r\nSTAT\r\nSIZE /ahead\r\n" + b"NOOP\r\n" * 40 + b"PWD\r\n")
        codes = [raw.reply()[0] for _ in range(44)]
        self.assertEqual(codes, [257, 211, 550] + [200] * 40 + [257])


class SpoolBoundTest(ServerFixture):
    """Uploads without ALLO wait in the spool: it must not take more than an
    ALLO could announce, nor the free space its disk is to keep."""

    LIMIT = 1 << 20

    def upload(self, server, name, size, mode_e=False):
        """Sends `size` bytes without ALLO (the server may give up first); the final reply."""
        raw = self.connect(server)
        self.assertEqual(raw.login()[0], 230)
        if mode_e:
            self.assertEqual(raw.command("MODE E")[0], 200)
        port = int(raw.command("EPSV")[1][0].split("|||")[1].split("|")[0])
        raw.send("STOR /" + name)
        data = socket.create_connection((server.host, port), timeout=CLIENT_TIMEOUT)
        self.addCleanup(data.close)
        self.assertEqual(raw.reply()[0], 150)
        payload = pattern(size, seed=4)
        with contextlib.suppress(OSError):
            if mode_e:
                data.sendall(test_mode_e.header(0, size, 0) + payload + test_mode_e.header(test_mode_e.EOF_FLAG, 0, 1) +
                             test_mode_e.header(test_mode_e.EOD | test_mode_e.CLOSE, 0, 0))
            else:
                data.sendall(payload)
            data.shutdown(socket.SHUT_WR)
        code, lines = test_mode_e.final_reply(raw)
        data.close()
        return code, lines

    def test_a_spooled_upload_past_the_upload_size_limit_ends_with_552_and_leaves_nothing(self):
        server = self.start("--max-upload-size", str(self.LIMIT))
        for mode_e in (False, True):
            with self.subTest(mode_e=mode_e):
                name = "big-e" if mode_e else "big"
                code, lines = self.upload(server, name, 3 * self.LIMIT, mode_e)
                self.assertEqual(code, 552, lines)
                self.assertIn("maximum upload size", lines[0])
                self.assertFalse(os.path.exists(server.storage.local("/" + name)))
                code, lines = self.upload(server, name, self.LIMIT, mode_e)  # the limit itself is fine
                self.assertEqual(code, 226, lines)
        self.assertEqual(os.listdir(server._path("spool")), [])

    def test_a_spooled_upload_keeps_the_spool_disks_free_space(self):
        server = self.start("--spool-keep-free", str(1 << 62))
        code, lines = self.upload(server, "small", 1000)
        self.assertEqual(code, 552, lines)
        self.assertIn("spool space", lines[0])
        self.assertFalse(os.path.exists(server.storage.local("/small")))


class GranaryUploadFailureTest(ServerFixture):
    def setUp(self):
        self.server = self.start(storage_class=GranaryStorage)
        self.storage = self.server.storage
        client = self.server.ftp()
        self.addCleanup(client.close)
        client.mkd("/abuse")

    def start_upload(self, name, size):
        raw = self.connect(self.server)
        self.assertEqual(raw.login()[0], 230)
        port = int(raw.command("EPSV")[1][0].split("|||")[1].split("|")[0])
        self.assertEqual(raw.command("ALLO %d" % size)[0], 200)
        raw.send("STOR /abuse/" + name)
        data = socket.create_connection((self.server.host, port), timeout=CLIENT_TIMEOUT)
        self.assertEqual(raw.reply()[0], 150)
        return raw, data

    def send_all(self, data, payload):
        """Sends what the server takes; a server that gave up may close first."""
        with contextlib.suppress(OSError):
            data.sendall(payload)
        data.close()

    def test_an_appliance_failure_during_an_upload_reaches_the_client_with_its_words(self):
        self.storage.admin("fail", kind="PutObject", count=100, status=507, code="InsufficientStorage",
                           message="The disk is full")
        self.addCleanup(self.storage.admin, "clear_faults")
        size = 6 * 1024 * 1024
        raw, data = self.start_upload("full", size)
        sender = threading.Thread(target=self.send_all, args=(data, pattern(size)))
        sender.start()
        code, lines = raw.reply()
        sender.join()
        self.assertEqual(code, 451, lines)
        self.assertIn("The disk is full", "\n".join(lines))

    def test_an_upload_replaced_by_a_newer_one_of_the_same_name_says_so(self):
        size = 3 * 1024 * 1024
        first, first_data = self.start_upload("twice", size)
        first_data.sendall(pattern(size // 2))
        time.sleep(1)  # the first upload's job exists before the second starts (either order is checked)
        second, second_data = self.start_upload("twice", size)
        self.send_all(second_data, pattern(size, seed=2))
        second_reply = second.reply()
        self.send_all(first_data, pattern(size)[size // 2:])
        first_reply = first.reply()
        replies = sorted([first_reply, second_reply])
        self.assertEqual([code for code, _ in replies], [226, 451], replies)
        text = "\n".join(replies[1][1])
        self.assertIn("A newer upload of /abuse/twice replaced this one.", text)
        self.assertIn("NoSuchJob", text)

    def test_a_stage_that_outlives_its_client_ends_with_it(self):
        client = self.server.ftp()
        self.addCleanup(client.close)
        client.cwd("/abuse")
        client.storbinary("STOR archived", __import__("io").BytesIO(b"archived data"))
        self.storage.admin("staging_delay", ms=600000)
        self.addCleanup(self.storage.admin, "staging_delay", ms=0)
        self.assertEqual(self.storage.admin("evict", bucket="abuse", key="archived"), 204)
        raw = self.connect(self.server)
        self.assertEqual(raw.login()[0], 230)
        raw.send("SITE STAGE 2147483647 /abuse/archived")
        time.sleep(1)  # the stage is under way
        raw.send(b"ABOR\r\n")
        self.assertEqual([code for code, _ in replies_until_close(raw)], [426, 226])
        wait_for(lambda: "did not end in time" in self.server.read("server.log"), "the stage outlived its client")


if __name__ == "__main__":
    unittest.main()
