"""The FTP surface again, end to end through the granary plug-in and a real
granary-appliance: the same client tests as against memfs, where they apply, and
what only the granary storage does (buckets at "/", its refusals, staging)."""
import ftplib
import io
import unittest

import test_clients
import test_protocol
import test_reliability
from server_harness import PASSWORD, USER, GranaryStorage, ServerTestCase, md5_of, pattern


class GranaryTransferTest(test_protocol.TransferTest):
    storage_class = GranaryStorage

    def test_restarted_download_starts_at_the_offset(self):
        # Refused at REST, before any transfer starts, and not offered in FEAT,
        # with no server flag: the loaded plug-in says that it refuses offsets.
        self.upload("restart", pattern(100000, seed=3))
        with self.assertRaisesRegex(ftplib.error_perm, "^504 Non-zero offsets are not supported"):
            self.download("restart", rest=70000)
        self.assertNotIn("REST", self.ftp.sendcmd("FEAT"))

    def test_mfmt_before_stor_sets_the_modification_time(self):
        # Listing entries carry no time here (a listing costs no request per object): MDTM only.
        self.assertTrue(self.ftp.sendcmd("MFMT 20200102030405 stamped").startswith("213"))
        self.upload("stamped", b"dated")
        self.assertEqual(self.ftp.voidcmd("MDTM stamped"), "213 20200102030405")

    def test_a_file_outside_a_bucket_is_refused(self):
        # Permanent: a 4xx made lftp retry the STOR a thousand times.
        with self.assertRaises(ftplib.error_perm) as raised:
            self.upload("/at-the-root", b"data", allo=False)
        self.assertTrue(str(raised.exception).startswith("550"), raised.exception)
        self.assertIn("Can not store objects outside of a bucket", str(raised.exception))

    def test_a_busy_appliance_at_login_is_no_wrong_password(self):
        # 421, in words a user understands, for the appliance's busy answer and
        # its per-address limit; wrong keys stay a 530.
        storage = self.server.storage
        self.addCleanup(storage.admin, "clear_faults")
        for code in ("ServiceUnavailable", "SlowDown"):
            with self.subTest(code=code):
                storage.admin("fail", kind="GetService", count=1, status=503, code=code, message="busy")
                raw = self.server.raw()
                self.addCleanup(raw.close)
                raw.command("USER " + USER)
                reply_code, lines = raw.command("PASS " + PASSWORD)
                self.assertEqual(reply_code, 421, lines)
                self.assertIn("try again later", lines[0])
                self.assertIn(code, "\n".join(lines))
        self.ftp.sendcmd("NOOP")
        self.server.ftp().quit()  # the next login works


class GranaryNamespaceTest(test_protocol.NamespaceTest):
    storage_class = GranaryStorage

    def test_refusals_are_permanent_or_transient_by_meaning(self):
        # Permanent ones must not make a client retry; only the appliance's trouble is worth a retry.
        storage = self.server.storage
        self.addCleanup(storage.admin, "clear_faults")
        cases = [("DELE /no-such-bucket/file", None, "550", "NoSuchBucket"),
                 ("STOR /no-such-bucket/file", None, "550", "NoSuchBucket"),
                 ("STOR " + "k" * 1100, None, "553", "KeyTooLongError"),
                 ("MKD bad\x01name", None, "553", "InvalidArgument"),
                 ("DELE gone", ("DeleteObject", 500, "InternalError"), "451", "InternalError"),
                 ("DELE gone", ("DeleteObject", 500, "NoCodeWeKnow"), "451", "NoCodeWeKnow"),
                 ("MLSD", ("GetBucket", 503, "SlowDown"), "451", "SlowDown")]
        self.upload("gone", b"x")
        for command, fault, code, text in cases:
            with self.subTest(command=command):
                if fault:
                    storage.admin("fail", kind=fault[0], count=1, status=fault[1], code=fault[2], message="busy")
                with self.assertRaises(ftplib.Error) as raised:
                    verb, _, path = command.partition(" ")
                    if verb == "STOR":
                        self.ftp.storbinary(command, io.BytesIO(b"data"))
                    elif verb == "MLSD":
                        list(self.ftp.mlsd())
                    else:
                        self.ftp.sendcmd(command)
                self.assertTrue(str(raised.exception).startswith(code), raised.exception)
                self.assertIn(text, str(raised.exception))

    def test_a_line_break_in_an_appliance_message_stays_in_its_line(self):
        # The appliance's XML turns the CR of the key into a line break in its message.
        raw = self.server.raw()
        self.addCleanup(raw.close)
        raw.login()
        code, lines = raw.command(b"MKD " + self.base.encode() + b"/\r226 fake\r\n")
        self.assertEqual(code, 553, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("\\n226 fake", lines[0])
        self.assertEqual(raw.command("NOOP")[0], 200)

    def test_unknown_times_are_not_shown_as_1970(self):
        # Listing entries carry no time: MLSD leaves the fact out, LIST shows the listing's time.
        self.upload("undated", b"x")
        self.assertNotIn("modify", dict(self.ftp.mlsd())["undated"])
        lines = []
        self.ftp.retrlines("LIST", lines.append)
        self.assertEqual(len(lines), 1)
        self.assertNotIn("1970", lines[0])
        self.assertRegex(lines[0], r" \w{3} [ \d]\d \d\d:\d\d undated$")

    def test_failures_carry_the_plug_in_text(self):
        self.ftp.mkd("dir")
        self.upload("file", b"data")
        cases = [("DELE nothing", "550", "NoSuchKey"),
                 ("DELE " + self.base, "550", "Is a directory"),
                 ("RMD nothing", "550", "The folder does not exist"),
                 ("MKD dir", "550", "ObjectAlreadyExists"),
                 ("MKD " + self.base, "550", "BucketAlreadyExists"),
                 ("CWD file", "550", "Not a directory"),
                 ("CWD /no-such-bucket", "550", "No such file or directory"),
                 ("SIZE dir", "550", "not a regular file"),
                 ("CKSM SHA1 0 -1 file", "504", "Only MD5 checksums are supported"),
                 ("CKSM MD5 1 2 file", "504", "Partial checksums not supported")]
        for command, code, text in cases:
            with self.subTest(command=command):
                with self.assertRaises(ftplib.error_perm) as raised:
                    self.ftp.sendcmd(command)
                self.assertTrue(str(raised.exception).startswith(code), raised.exception)
                self.assertIn(text, str(raised.exception))

    def test_cksm(self):
        # One blob: the entity tag is the MD5. Several blobs: the plug-in reads the object back.
        for name, size in (("one-blob", 300000), ("several-blobs", 5 * 1024 * 1024 + 3)):
            with self.subTest(name=name):
                data = pattern(size, seed=size)
                self.upload(name, data)
                self.assertEqual(self.ftp.sendcmd("CKSM MD5 0 -1 " + name), "213 " + md5_of(data))

    def test_site_commands(self):
        self.upload("staged file", b"in the cache")
        self.assertEqual(self.ftp.sendcmd("SITE STAGE 10 staged file"),
                         "250 Stage of file %s/staged file succeeded." % self.base)
        self.assertIn("SITE STAGE <sp> timeout <sp> path", self.ftp.sendcmd("SITE HELP"))
        for command, code in (("SITE STAGE 10", "501"), ("SITE STAGE 10 missing", "550")):
            with self.subTest(command=command):
                with self.assertRaises(ftplib.error_perm) as raised:
                    self.ftp.sendcmd(command)
                self.assertTrue(str(raised.exception).startswith(code), raised.exception)


class GranaryCurlTest(test_clients.CurlTest):
    storage_class = GranaryStorage


class GranaryLftpTest(test_clients.LftpTest):
    storage_class = GranaryStorage


class GranaryDisconnectTest(test_reliability.DisconnectTest):
    storage_class = GranaryStorage


class GranaryStorageTest(ServerTestCase):
    """What the granary storage alone does: buckets at "/", access IDs, staging from tape."""

    storage_class = GranaryStorage
    server_users = {"alice": PASSWORD, "stranger": PASSWORD}  # no access ID for the stranger

    def test_root_lists_buckets_and_rmd_removes_everything_below(self):
        self.ftp.mkd("folder")
        self.ftp.mkd("folder/deeper")
        self.upload("folder/deeper/inner", b"inner")
        self.upload("top", b"top")
        self.ftp.rmd("folder")
        self.assertEqual(self.ftp.nlst(), ["top"])
        bucket = self.base.lstrip("/")
        self.assertIn(bucket, self.ftp.nlst("/"))
        self.ftp.rmd(self.base)
        self.assertNotIn(bucket, self.ftp.nlst("/"))
        self.ftp.mkd(self.base)  # the name is free again, and the new bucket starts empty
        self.assertEqual(self.ftp.nlst(self.base), [])

    def test_a_user_without_an_access_id_is_refused_at_login(self):
        with self.assertRaises(ftplib.error_perm) as raised:
            self.server.ftp("stranger", PASSWORD)
        self.assertTrue(str(raised.exception).startswith("530"), raised.exception)

    def test_a_download_asks_the_appliance_for_the_size_once(self):
        data = pattern(300000, seed=5)
        self.upload("sized", data)
        for name, expected in (("sized", data), ("empty", b"")):
            if not expected:
                self.upload(name, expected)
            before = self.server.storage.request_counts()
            self.assertEqual(self.download(name), expected)
            after = self.server.storage.request_counts()
            asked = {kind: count - before.get(kind, 0) for kind, count in after.items() if count != before.get(kind, 0)}
            self.assertEqual(asked.get("HeadObject", 0), 1, asked)
            self.assertLessEqual(asked.get("GetService", 0), 1, asked)

    def test_stage_of_an_object_on_tape_only(self):
        data = pattern(200000, seed=12)
        self.upload("archived", data)
        storage = self.server.storage
        storage.admin("staging_delay", ms=600000)
        self.addCleanup(storage.admin, "staging_delay", ms=0)
        self.assertEqual(storage.admin("evict", bucket=self.base.lstrip("/"), key="archived"), 204)
        with self.assertRaises(ftplib.error_temp) as raised:
            self.ftp.sendcmd("SITE STAGE 1 archived")
        self.assertEqual(str(raised.exception), "450 %s/archived: is being retrieved from the archive..." % self.base)
        storage.admin("staging_delay", ms=0)
        self.assertEqual(self.ftp.sendcmd("SITE STAGE 600 archived"),
                         "250 Stage of file %s/archived succeeded." % self.base)
        self.assertEqual(md5_of(self.download("archived")), md5_of(data))


if __name__ == "__main__":
    unittest.main()
