"""tarvex-gridftp-copy end to end: through tarvex-gridftp-server, the granary
plug-in and granary-appliance (stream mode, which is what the server offers
today), and in extended block mode against the fake peer of
fake_block_peer.py, which decodes and encodes blocks on its own."""
import hashlib
import itertools
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

from server_harness import PASSWORD, USER, GranaryStorage, ServerProcess, ServerTestCase, md5_of_file, pattern  # noqa: E402

import fake_block_peer  # noqa: E402

COPY_BIN = os.environ.get("TARVEX_COPY_BIN", "")
TIMEOUT = 300

OK, FAILED, USAGE, LOGIN, LOCAL, VERIFY, NOT_STAGED, NO_BLOCK_MODE = 0, 1, 2, 3, 4, 5, 6, 7


SANITIZER_EXIT = 86  # not one of the client's exit codes, so a sanitizer report never passes for one


def client_environment():
    environment = {k: v for k, v in os.environ.items() if k not in ("TARVEX_GRIDFTP_PASSWORD", "NETRC")}
    environment["HOME"] = tempfile.gettempdir() + "/no-such-home"
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        options = environment.get(variable, "")
        environment[variable] = (options + ":" if options else "") + "exitcode=%d" % SANITIZER_EXIT
    return environment


def run_copy(*args, password=PASSWORD, env=None, data=None):
    """Runs the client in a session of its own (no terminal to prompt on)."""
    if not COPY_BIN:
        raise unittest.SkipTest("TARVEX_COPY_BIN is not set (run through CTest)")
    environment = client_environment()
    if password is not None:
        environment["TARVEX_GRIDFTP_PASSWORD"] = password
    environment.update(env or {})
    return subprocess.run([COPY_BIN] + [str(a) for a in args], input=data, capture_output=True, env=environment,
                          timeout=TIMEOUT, start_new_session=True)


def run_on_terminal(args, answer):
    """Runs the client with a terminal of its own; types ANSWER at the password prompt."""
    if not COPY_BIN:
        raise unittest.SkipTest("TARVEX_COPY_BIN is not set (run through CTest)")
    environment = client_environment()
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.execve(COPY_BIN, [COPY_BIN] + [str(a) for a in args], environment)
        finally:
            os._exit(127)
    output = b""
    answered = False
    while True:
        if not select.select([terminal], [], [], TIMEOUT)[0]:
            os.kill(pid, signal.SIGKILL)
            break
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the terminal is gone with the child
            break
        if not chunk:
            break
        output += chunk
        if not answered and b"Password for" in output:
            os.write(terminal, answer.encode() + b"\n")
            answered = True
    os.close(terminal)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), output


class LocalFolder:
    """A temporary folder that the test removes."""

    def make_folder(self):
        folder = tempfile.mkdtemp(prefix="tarvex-copy-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    def assertCopied(self, result, code=OK):
        self.assertEqual(result.returncode, code, result.stderr.decode(errors="replace"))


class ThroughTheServer(LocalFolder, ServerTestCase):
    storage_class = GranaryStorage

    def url(self, path="", user=USER):
        return "gsiftp://%s@127.0.0.1:%d%s/%s" % (user, self.server.port, self.base, path)

    def test_files_go_up_and_come_back_whole(self):
        # Sizes around the server's 64 KiB block and the appliance's 1 MiB blobs and 2 MiB chunks.
        folder = self.make_folder()
        for size, mode in itertools.product((0, 1, 65536, 65537, 5 * 1024 * 1024 + 7), (["--mode", "S"], ["-p", "4"])):
            with self.subTest(size=size, mode=mode):
                source = self.write(os.path.join(folder, "up-%d" % size), pattern(size, seed=size))
                os.utime(source, (1600000000, 1600000000))
                result = run_copy("--verify", *mode, source, self.url())
                self.assertCopied(result)
                self.assertNotIn(b"using stream mode", result.stderr)
                self.assertEqual(self.ftp.sendcmd("MDTM up-%d" % size), "213 20200913122640")
                back = os.path.join(folder, "down-%d" % size)
                self.assertCopied(run_copy("--verify", *mode, self.url("up-%d" % size), back))
                self.assertEqual(md5_of_file(back), md5_of_file(source))
                self.assertEqual(os.stat(back).st_mtime, 1600000000)

    def test_tcp_buffers_on_both_sides(self):
        # Small buffers on every data connection, the server's set by SBUF: the
        # file still moves whole both ways, over several streams.
        folder = self.make_folder()
        data = pattern(3 * 1024 * 1024 + 11, seed=8)
        source = self.write(os.path.join(folder, "buffered"), data)
        result = run_copy("-v", "-p", "3", "--tcp-buffer", "8192", source, self.url())
        self.assertCopied(result)
        self.assertIn(b"200 SBUF 8192", result.stderr)
        back = os.path.join(folder, "back")
        self.assertCopied(run_copy("-p", "3", "--tcp-buffer", "8192", self.url("buffered"), back))
        self.assertEqual(md5_of_file(back), md5_of_file(source))

    def test_standard_input_and_output(self):
        data = pattern(300000, seed=4)
        self.assertCopied(run_copy("-", self.url("piped"), data=data))
        result = run_copy("--verify", self.url("piped"), "-")
        self.assertCopied(result)
        self.assertEqual(result.stdout, data)
        self.assertEqual(result.stderr, b"")  # no progress on a pipe

    def test_folders_with_r(self):
        folder = self.make_folder()
        tree = {"a": b"alpha", "sub/b": pattern(70000, seed=1), "sub/deeper/c": b"", "empty/.keep": b"k"}
        for name, data in tree.items():
            self.write(os.path.join(folder, "tree", name), data)
        self.assertCopied(run_copy("-r", os.path.join(folder, "tree"), self.url("tree")))
        self.assertCopied(run_copy("-r", "--verify", self.url("tree"), os.path.join(folder, "back")))
        for name, data in tree.items():
            with open(os.path.join(folder, "back", name), "rb") as handle:
                self.assertEqual(handle.read(), data, name)
        # A file copied onto a folder lands in it under its own name, both ways.
        self.assertCopied(run_copy(os.path.join(folder, "tree", "a"), self.url("tree/sub")))
        self.assertCopied(run_copy(self.url("tree/sub/a"), os.path.join(folder, "back", "sub")))
        with open(os.path.join(folder, "back", "sub", "a"), "rb") as handle:
            self.assertEqual(handle.read(), b"alpha")
        result = run_copy(self.url("tree"), os.path.join(folder, "no-r"))
        self.assertCopied(result, USAGE)
        self.assertIn(b"give -r", result.stderr)

    def test_netrc_gives_the_password(self):
        folder = self.make_folder()
        source = self.write(os.path.join(folder, "f"), b"netrc")
        netrc = self.write(os.path.join(folder, "netrc"),
                           b'machine elsewhere login alice password wrong\n'
                           b'macdef init\nmachine 127.0.0.1 password wrong\n\n'
                           b'machine 127.0.0.1 login alice password "correct horse"\n')
        self.assertCopied(run_copy("--netrc", netrc, source, self.url("f"), password=None))
        self.assertCopied(run_copy(source, self.url("g"), password=None, env={"NETRC": netrc}))
        wrong = self.write(os.path.join(folder, "wrong"), b"machine 127.0.0.1 login alice password nope\n")
        self.assertCopied(run_copy("--netrc", wrong, source, self.url("f"), password=None), LOGIN)
        # The environment wins over the netrc file.
        self.assertCopied(run_copy("--netrc", wrong, source, self.url("f")))

    def test_a_terminal_gets_a_prompt_and_a_progress_line(self):
        folder = self.make_folder()
        source = self.write(os.path.join(folder, "big"), pattern(3 * 1024 * 1024, seed=8))
        code, output = run_on_terminal([source, self.url("big")], PASSWORD)
        self.assertEqual(code, OK, output)
        self.assertIn(b"Password for alice@127.0.0.1: ", output)
        self.assertNotIn(PASSWORD.encode(), output)  # not echoed
        self.assertRegex(output, rb"\r%s/big  3\.0 MiB of 3\.0 MiB  [0-9.]+ [KMG]?i?B/s" % self.base.encode())
        code, output = run_on_terminal([source, self.url("big")], "wrong")
        self.assertEqual(code, LOGIN, output)

    def test_exit_codes(self):
        folder = self.make_folder()
        source = self.write(os.path.join(folder, "f"), b"data")
        cases = [
            ("no such remote file", (self.url("missing"), os.path.join(folder, "m")), {}, FAILED),
            ("wrong password", (source, self.url("f")), {"password": "wrong"}, LOGIN),
            ("no password anywhere", (source, self.url("f")), {"password": None}, LOGIN),
            ("two local sides", (source, os.path.join(folder, "b")), {}, USAGE),
            ("a server to another, no such source", (self.url("a"), self.url("b")), {}, FAILED),
            ("password in the URL", (source, "gsiftp://alice:pw@127.0.0.1:1/x"), {}, USAGE),
            ("missing local file", (os.path.join(folder, "none"), self.url("f")), {}, LOCAL),
            ("nobody listening", (source, "gsiftp://alice@127.0.0.1:1/x"), {}, LOGIN),
        ]
        for name, args, options, code in cases:
            with self.subTest(name):
                self.assertCopied(run_copy(*args, **options), code)
        self.assertFalse(os.path.exists(os.path.join(folder, "m")))
        self.assertEqual([n for n in os.listdir(folder) if n.startswith("m")], [])  # no partial file left

    def test_storage_errors_in_words_a_user_knows(self):
        # The storage's internals come with -v only.
        folder = self.make_folder()
        source = self.write(os.path.join(folder, "f"), b"data")
        missing_bucket = "gsiftp://%s@127.0.0.1:%d/no-such-bucket-here/f" % (USER, self.server.port)
        cases = [
            ("download, no bucket", (missing_bucket, os.path.join(folder, "g")), b"no such bucket"),
            ("upload, no bucket", (source, missing_bucket), b"no such bucket"),
            ("download, no file", (self.url("missing"), os.path.join(folder, "g")), b"no such file"),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                result = run_copy(*args)
                self.assertCopied(result, FAILED)
                self.assertIn(words, result.stderr.lower())
                self.assertNotIn(b"Response->", result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                if name.endswith("no bucket"):
                    self.assertIn(b"Response->", run_copy("-v", *args).stderr)

    def test_stage_waits_for_the_archive(self):
        folder = self.make_folder()
        data = pattern(200000, seed=12)
        self.assertCopied(run_copy("-", self.url("archived"), data=data))
        storage = self.server.storage
        storage.admin("staging_delay", ms=600000)
        self.addCleanup(storage.admin, "staging_delay", ms=0)
        self.assertEqual(storage.admin("evict", bucket=self.base.lstrip("/"), key="archived"), 204)
        result = run_copy("--stage", "1", self.url("archived"), os.path.join(folder, "early"))
        self.assertCopied(result, NOT_STAGED)
        self.assertIn(b"is being retrieved", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "early")))
        storage.admin("staging_delay", ms=0)
        self.assertCopied(run_copy("--stage", "600", self.url("archived"), os.path.join(folder, "late")))
        self.assertEqual(md5_of_file(os.path.join(folder, "late")), hashlib.md5(data).hexdigest())


class OverIPv6(LocalFolder, unittest.TestCase):
    def test_extended_passive_round_trip(self):
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError:
            self.skipTest("no IPv6 loopback here")
        server = ServerProcess(host="::1")
        self.addCleanup(server.stop)
        folder = self.make_folder()
        data = pattern(100000, seed=6)
        source = self.write(os.path.join(folder, "six"), data)
        url = "gsiftp://alice@[::1]:%d/six" % server.port
        result = run_copy("-v", "--verify", source, url)
        self.assertCopied(result)
        self.assertIn(b"> EPSV", result.stderr)
        self.assertCopied(run_copy(url, os.path.join(folder, "back")))
        self.assertEqual(md5_of_file(os.path.join(folder, "back")), hashlib.md5(data).hexdigest())


class InBlockMode(LocalFolder, unittest.TestCase):
    def setUp(self):
        self.peer = fake_block_peer.Peer()
        self.addCleanup(self.peer.stop)
        self.folder = self.make_folder()

    def url(self, path):
        return "gsiftp://alice@127.0.0.1:%d/%s" % (self.peer.port, path)

    def test_uploads_over_several_streams(self):
        for streams in (1, 2, 4):
            for size in (0, 1, 999, 1000, 1001, 12345):
                with self.subTest(streams=streams, size=size):
                    data = pattern(size, seed=size + streams)
                    source = self.write(os.path.join(self.folder, "f"), data)
                    before = self.peer.data_connections_accepted
                    result = run_copy("-v", "-p", streams, "--block-size", 1000, "--verify", source, self.url("f"))
                    self.assertCopied(result)
                    self.assertEqual(self.peer.files["/f"], data)
                    self.assertEqual(self.peer.data_connections_accepted - before, streams)
                    self.assertIn(b"the server has stored %d bytes in 2 ranges" % size, result.stderr)
                    self.assertIn(b" Stripe Bytes Transferred: %d" % size, result.stderr)

    def test_tcp_buffers_without_sbuf_on_the_server(self):
        # A server that sets no buffers: a warning, and the copy goes on with the client's own.
        data = pattern(5000, seed=6)
        source = self.write(os.path.join(self.folder, "b"), data)
        result = run_copy("-p", 2, "--block-size", 1000, "--tcp-buffer", 4096, source, self.url("b"))
        self.assertCopied(result)
        self.assertIn(b"warning: the server does not set its TCP buffers", result.stderr)
        self.assertEqual(self.peer.files["/b"], data)
        self.assertIn("SBUF 4096", self.peer.commands)
        self.assertIn("SITE BUFSIZE 4096", self.peer.commands)
        self.assertEqual(run_copy("--tcp-buffer", 0, source, self.url("b")).returncode, USAGE)

    def test_downloads_in_shuffled_order(self):
        for streams in (1, 2, 4):
            for size in (0, 1, 1000, 54321):
                with self.subTest(streams=streams, size=size):
                    data = pattern(size, seed=size)
                    self.peer.files["/g"] = data
                    for target in (os.path.join(self.folder, "g"), "-"):
                        result = run_copy("-p", streams, "--verify", self.url("g"), target)
                        self.assertCopied(result)
                        if target == "-":
                            self.assertEqual(result.stdout, data)
                        else:
                            self.assertEqual(md5_of_file(target), hashlib.md5(data).hexdigest())

    def test_a_whole_run_uses_one_control_and_the_same_data_connections(self):
        tree = os.path.join(self.folder, "tree")
        for index in range(6):
            self.write(os.path.join(tree, "f%d" % index), pattern(3000 + index, seed=index))
        self.assertCopied(run_copy("-r", "-p", 3, "--block-size", 1000, tree, self.url("t")))
        self.assertEqual(self.peer.data_connections_accepted, 3)
        self.assertEqual(sum(1 for c in self.peer.commands if c.startswith("PASV")), 1)
        self.assertEqual(sum(1 for c in self.peer.commands if c.startswith("USER")), 1)
        for index in range(6):
            self.assertEqual(self.peer.files["/t/f%d" % index], pattern(3000 + index, seed=index))

    def test_data_connections_the_server_closed_are_opened_again(self):
        self.peer.drop_after_transfer = True
        tree = os.path.join(self.folder, "tree")
        for index in range(3):
            self.write(os.path.join(tree, "f%d" % index), pattern(2500, seed=index))
        self.assertCopied(run_copy("-r", "-p", 2, "--block-size", 1000, tree, self.url("t")))
        self.assertEqual(self.peer.data_connections_accepted, 6)
        self.assertCopied(run_copy("-r", "-p", 2, self.url("t"), os.path.join(self.folder, "back")))
        for index in range(3):
            self.assertEqual(md5_of_file(os.path.join(self.folder, "back", "f%d" % index)),
                             hashlib.md5(pattern(2500, seed=index)).hexdigest())

    def test_a_folder_download_keeps_its_data_connections(self):
        tree = {"/d/a": b"a" * 2500, "/d/sub/b": pattern(7000, seed=2), "/d/sub/c": b""}
        self.peer.files.update(tree)
        self.peer.intruder = True
        result = run_copy("-r", "-p", 2, self.url("d"), os.path.join(self.folder, "d"))
        self.assertCopied(result)
        for name, data in tree.items():
            with open(os.path.join(self.folder, name.lstrip("/")), "rb") as handle:
                self.assertEqual(handle.read(), data, name)
        self.assertEqual(self.peer.data_connections_opened, 2)
        self.assertEqual(sum(1 for c in self.peer.commands if c.startswith("PORT")), 1)

    def test_the_server_cannot_send_the_client_elsewhere(self):
        # Passive replies naming another host are connected on the server's own
        # host; listed names that climb out of the folder are not fetched.
        self.peer.passive_host = "127,0,0,2"
        self.peer.hostile_names = True
        self.peer.files["/h/inside"] = b"inside"
        target = os.path.join(self.folder, "deep", "h")
        os.makedirs(os.path.dirname(target))
        self.assertCopied(run_copy("-r", "--mode", "S", self.url("h"), target))
        self.assertEqual(sorted(os.listdir(self.folder)), ["deep"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["h"])
        self.assertEqual(os.listdir(target), ["inside"])
        self.assertFalse([c for c in self.peer.commands if ".." in c or "a/b" in c])

    def test_striped_passive_addresses(self):
        self.peer.spas = True
        data = pattern(9000, seed=5)
        source = self.write(os.path.join(self.folder, "s"), data)
        self.assertCopied(run_copy("-p", 4, "--block-size", 1000, source, self.url("s")))
        self.assertEqual(self.peer.files["/s"], data)
        self.assertIn("SPAS", self.peer.commands)
        self.assertNotIn("PASV", self.peer.commands)

    def test_a_bad_sender_is_refused_and_leaves_no_file(self):
        self.peer.files["/bad"] = pattern(20000, seed=9)
        cases = {"wrong_eod": b"ends of data", "missing_eof": b"without an end-of-file",
                 "overlap": b"overlaps", "past_size": b"past the file's size",
                 "cut": b"closed before its end of data"}
        for fault, message in cases.items():
            for streams in (1, 3):
                with self.subTest(fault=fault, streams=streams):
                    self.peer.retr_fault = fault
                    target = os.path.join(self.folder, "bad")
                    result = run_copy("-p", streams, self.url("bad"), target)
                    self.assertCopied(result, FAILED)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(os.listdir(self.folder), [])

    def test_verify_tells_a_different_checksum(self):
        self.peer.checksum = hashlib.md5(b"something else").hexdigest()
        source = self.write(os.path.join(self.folder, "v"), b"verify me")
        result = run_copy("--verify", source, self.url("v"))
        self.assertCopied(result, VERIFY)
        self.assertIn(b"checksum mismatch", result.stderr)
        self.assertCopied(run_copy("--verify", self.url("v"), os.path.join(self.folder, "w")), VERIFY)
        self.assertEqual(sorted(os.listdir(self.folder)), ["v"])  # the download that differs is not kept
        self.peer.checksum = hashlib.md5(b"verify me").hexdigest().upper()  # the case of the digits does not matter
        self.assertCopied(run_copy("--verify", source, self.url("v")))
        # A check that passes says so on a terminal, once per file.
        code, output = run_on_terminal(["--verify", source, self.url("v")], PASSWORD)
        self.assertEqual(code, OK, output)
        self.assertIn(b"/v: MD5 %s verified" % hashlib.md5(b"verify me").hexdigest().encode(), output)

    def test_retries_after_transient_failures_only(self):
        # Each attempt logs in afresh and starts the file over; what a failed
        # download wrote is gone. A permanent refusal (5xx) is not repeated.
        data = pattern(20000, seed=3)
        source = self.write(os.path.join(self.folder, "src", "r"), data)
        target = os.path.join(self.folder, "got")
        cases = [
            ("upload, server gone", ("-p", 2, source, self.url("r")), ["drop"], OK, 2),
            ("download, server gone", ("-p", 2, self.url("r"), target), ["drop"], OK, 2),
            ("stream download, gone twice", ("--mode", "S", self.url("r"), target), ["drop", "drop"], OK, 3),
            ("try again later", (self.url("r"), target), ["451"], OK, 2),
            ("retries used up", (self.url("r"), target), ["drop", "451", "421"], FAILED, 3),
            ("permanent refusal", (source, self.url("r")), ["550"], FAILED, 1),
        ]
        for name, args, faults, code, logins in cases:
            with self.subTest(name):
                self.peer.files["/r"] = data
                self.peer.transfer_faults = list(faults)
                self.peer.commands.clear()
                result = run_copy("--retries", 2, "--block-size", 1000, *args)
                self.assertCopied(result, code)
                self.assertEqual(sum(1 for c in self.peer.commands if c.startswith("USER")), logins)
                if code == OK:
                    self.assertEqual(self.peer.files["/r"], data)
                if args[-1] == target:
                    self.assertEqual(os.path.exists(target) and md5_of_file(target),
                                     code == OK and hashlib.md5(data).hexdigest())
                    self.assertEqual([n for n in os.listdir(self.folder) if ".part-" in n], [])
                if os.path.exists(target):
                    os.unlink(target)
        self.peer.transfer_faults = ["drop"]
        self.assertCopied(run_copy(self.url("r"), target), FAILED)  # no retries unless asked

    def test_an_interrupted_download_leaves_no_partial_file(self):
        self.peer.files["/big"] = pattern(200000, seed=7)
        self.addCleanup(self.peer.release.set)
        target = os.path.join(self.folder, "big")
        for signal_number, mode in ((signal.SIGINT, ("--mode", "S")), (signal.SIGTERM, ("-p", "2"))):
            with self.subTest(signal=signal_number.name, mode=mode):
                self.peer.release.clear()
                self.peer.transfer_faults = ["stall"]
                environment = dict(client_environment(), TARVEX_GRIDFTP_PASSWORD=PASSWORD)
                process = subprocess.Popen([COPY_BIN, *mode, self.url("big"), target], env=environment,
                                           stderr=subprocess.PIPE, start_new_session=True)
                deadline = time.monotonic() + TIMEOUT
                while not [n for n in os.listdir(self.folder) if ".part-" in n] and process.poll() is None:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
                time.sleep(0.2)  # the first half written
                process.send_signal(signal_number)
                _, stderr = process.communicate(timeout=TIMEOUT)
                self.peer.release.set()
                self.assertEqual(process.returncode, -signal_number, stderr)
                self.assertIn(b"interrupted: download of /big to " + target.encode(), stderr)
                self.assertIn(b"removed the partial file " + target.encode() + b".part-", stderr)
                self.assertEqual(os.listdir(self.folder), [])

    def test_a_full_local_disk_is_a_local_failure(self):
        # A small file system of its own, where the mount is allowed (root).
        disk = self.make_folder()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk], capture_output=True).returncode:
            self.skipTest("cannot mount a small tmpfs here")
        self.addCleanup(subprocess.run, ["umount", disk], check=True)
        self.peer.files["/full/big"] = pattern(300000, seed=1)
        for args in (("--mode", "S", self.url("full/big")), ("-p", "2", self.url("full/big")),
                     ("-r", "-p", "2", self.url("full"))):
            with self.subTest(args=args):
                target = os.path.join(disk, "copy")
                result = run_copy(*args, target)
                self.assertCopied(result, LOCAL)
                self.assertIn(b"cannot write " + target.encode(), result.stderr)
                self.assertEqual([n for n in os.listdir(disk) if n != "copy"], [])
                if os.path.isdir(target):
                    self.assertEqual(os.listdir(target), [])
                    os.rmdir(target)

    def test_a_server_without_block_mode(self):
        self.peer.block_mode = False
        source = self.write(os.path.join(self.folder, "f"), b"x")
        self.assertCopied(run_copy("-p", 2, source, self.url("f")), NO_BLOCK_MODE)
        self.assertCopied(run_copy("--mode", "E", source, self.url("f")), NO_BLOCK_MODE)
        self.assertNotIn("/f", self.peer.files)


if __name__ == "__main__":
    unittest.main()
