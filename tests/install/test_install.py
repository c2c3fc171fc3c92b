"""An installed server: `cmake --install` of the build into a temporary prefix,
then tarvex-gridftp-server run from that prefix, finding the granary plug-in on
its own, serves an upload and a download against a granary-appliance.

CTest sets BUILD_DIR, CMAKE_COMMAND and GRANARY_APPLIANCE_BIN.
"""
import ftplib
import io
import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_harness  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
TIMEOUT = server_harness.CLIENT_TIMEOUT


class InstalledServer(unittest.TestCase):
    def setUp(self):
        if not BUILD_DIR or not server_harness.APPLIANCE_BIN:
            self.skipTest("BUILD_DIR and GRANARY_APPLIANCE_BIN are not set (run through CTest)")
        self.workdir = tempfile.mkdtemp(prefix="granary-install-test-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.prefix = os.path.join(self.workdir, "prefix")
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", self.prefix], check=True,
                       capture_output=True, timeout=TIMEOUT)
        # GranaryStorage starts the appliance; its plug-in folder is not used here.
        server_harness.GRANARY_PLUGIN_DIR = server_harness.GRANARY_PLUGIN_DIR or "unused"
        self.storage = server_harness.GranaryStorage(self.workdir)
        self.addCleanup(self.storage.stop)
        self.server = self.start_server()

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def start_server(self):
        binary = self.installed("bin", "tarvex-gridftp-server")
        passwd = os.path.join(self.workdir, "passwd")
        subprocess.run([binary, "--add-user", server_harness.USER, "--password-file", passwd],
                       input=server_harness.PASSWORD + "\n", text=True, check=True, capture_output=True,
                       timeout=TIMEOUT)
        spool = os.path.join(self.workdir, "spool")
        os.mkdir(spool)
        env = dict(os.environ, GRANARY_DSI_CONFIG_FILE=self.storage.config)
        env.pop("LD_LIBRARY_PATH", None)
        self.server_log = open(os.path.join(self.workdir, "server.stderr"), "w+")
        self.addCleanup(self.server_log.close)
        process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1", "--port", "0", "--password-file", passwd, "--spool-dir", spool,
             "--dsi", "granary"],
            stdout=subprocess.PIPE, stderr=self.server_log, stdin=subprocess.DEVNULL, env=env, text=True)
        self.addCleanup(self.stop_server, process)
        ready, _, _ = select.select([process.stdout], [], [], server_harness.START_TIMEOUT)
        line = process.stdout.readline() if ready else ""
        if " port " not in line:
            self.fail("The installed server did not start: " + line + self.server_stderr())
        self.assertIn(self.installed("lib"), os.path.realpath(line.split(" from ")[-1].strip()))
        self.port = int(line.split(" port ")[1].split()[0])
        return process

    def stop_server(self, process):
        process.terminate()
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()

    def server_stderr(self):
        self.server_log.seek(0)
        return self.server_log.read()

    def test_installed_libraries_leave_the_appliance_out(self):
        libraries = os.listdir(self.installed("lib"))
        self.assertIn("libgs3.so", libraries)
        self.assertIn("libtarvex_gridftp_server_granary.so", libraries)
        self.assertFalse([name for name in libraries if "appliance" in name])

    def test_installed_server_loads_the_plugin_and_moves_a_file(self):
        data = server_harness.pattern(3 << 20, seed=7)  # several blobs and chunks
        client = ftplib.FTP(timeout=TIMEOUT)
        client.connect("127.0.0.1", self.port)
        try:
            client.login(server_harness.USER, server_harness.PASSWORD)
            client.mkd("/installed")
            client.voidcmd("TYPE I")
            client.voidcmd("ALLO %d" % len(data))
            client.storbinary("STOR /installed/file", io.BytesIO(data))
            received = bytearray()
            client.retrbinary("RETR /installed/file", received.extend)
            self.assertEqual(server_harness.md5_of(bytes(received)), server_harness.md5_of(data))
        finally:
            client.close()


def run_paths(folder):
    """The run path of every ELF file under folder, by file."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                if file.read(4) != b"\x7fELF":
                    continue
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
            for line in dynamic.splitlines():
                if "(RUNPATH)" in line or "(RPATH)" in line:
                    found[path] = line.split("[", 1)[1].rsplit("]", 1)[0]
    return found


class BuildTreeRunPaths(unittest.TestCase):
    def test_no_run_path_names_the_current_directory(self):
        # An empty entry in a run path is the current directory to the loader:
        # a program started from a writable folder would load libraries from it.
        if not BUILD_DIR or not shutil.which("readelf"):
            self.skipTest("BUILD_DIR is not set or readelf is missing")
        for folder in ("bin", "lib"):
            for path, run_path in run_paths(os.path.join(BUILD_DIR, folder)).items():
                self.assertNotIn("", run_path.split(":"), path)


if __name__ == "__main__":
    unittest.main()
