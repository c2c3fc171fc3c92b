"""Regenerates the seeds in corpus/ from real traffic: a granary server session
(login, folders, uploads, listings, downloads, CKSM, stage, deletes) whose
appliance is reached through a recording proxy. The control lines that the FTP
client sent and the HTTP exchanges between the plug-in and the appliance become
the seeds of the targets that read them.

    cmake --build build --target server_test_programs
    cd tests/server && TARVEX_SERVER_BIN=... (as CTest sets them) python3 ../../fuzz/capture_corpus.py
"""
import hashlib
import io
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.getcwd())
from server_harness import GranaryStorage, ServerProcess, pattern  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
KINDS = {"service": 0, "bucket": 1, "head": 2, "job": 3, "chunks": 4, "active": 5}


class RecordingProxy:
    """Relays connections to the appliance and keeps both directions' bytes."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.streams = []  # (bytes sent to the appliance, bytes it answered)
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            record = [bytearray(), bytearray()]
            with self.lock:
                self.streams.append(record)
            for source, sink, buffer in ((client, upstream, record[0]), (upstream, client, record[1])):
                threading.Thread(target=self.relay, args=(source, sink, buffer), daemon=True).start()

    @staticmethod
    def relay(source, sink, buffer):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            buffer += data
            try:
                sink.sendall(data)
            except OSError:
                return


def messages(stream):
    """HTTP messages of one direction with Content-Length bodies: (head, body)."""
    out = []
    while stream:
        end = stream.find(b"\r\n\r\n")
        if end < 0:
            break
        head = bytes(stream[:end])
        if re.search(rb"(?im)^transfer-encoding:", head):
            break  # the next message's start is not known without decoding
        if head.startswith(b"HTTP/1.1 100"):
            stream = stream[end + 4:]
            continue
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        size = int(length.group(1)) if length else 0
        if b"HEAD " in head.split(b"\r\n")[0]:
            size = 0
        out.append((head, bytes(stream[end + 4:end + 4 + size])))
        stream = stream[end + 4 + size:]
    return out


def save(target, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()[:16]), "wb") as handle:
        handle.write(data)


def kind_of(request_line):
    method, path = request_line.split(b" ")[:2]
    if method == b"HEAD":
        return KINDS["head"]
    if b"/_granary/job_chunk" in path:
        return KINDS["chunks"]
    if b"/_granary/active_job" in path:
        return KINDS["active"]
    if b"/_granary/" in path:
        return KINDS["job"]  # a job's state, or the job that a bulk request made
    return KINDS["service"] if path.split(b"?")[0] == b"/" else KINDS["bucket"]


def save_exchange(request, answer):
    head, body = request
    lines = head.split(b"\r\n")
    method, target = lines[0].split(b" ")[:2]
    path, _, query = target.partition(b"?")
    signed = method + b"\n" + path + b"\n" + b"\n".join(query.split(b"&")) + b"\n\n" + b"\n".join(lines[1:])
    save("appliance_signature", signed)
    if b"<Objects" in body:
        save("appliance_job_xml", (b"\x01" if b"operation=start_bulk_get" in target else b"\x00") + body)
    answer_head, answer_body = answer
    if not answer_head.startswith(b"HTTP/"):
        return
    status = int(answer_head.split(b" ")[1])
    status_byte = {200: 0, 400: 3, 403: 4, 404: 5, 409: 6}.get(status)
    if status_byte is not None and len(answer_body) < 64 * 1024:
        # The target frames the answer itself.
        headers = [line for line in answer_head.split(b"\r\n")[1:]
                   if not re.match(rb"(?i)(content-length|connection|keep-alive):", line)]
        save("gs3_reply", bytes([kind_of(lines[0]), status_byte]) + b"\n".join(headers) + b"\0" + answer_body)


def session(server):
    ftp = server.ftp()
    ftp.mkd("/seeds")
    ftp.cwd("/seeds")
    ftp.mkd("folder")
    for name, size in (("empty", 0), ("small", 1000), ("chunks", 3 * 1024 * 1024)):
        ftp.sendcmd("ALLO %d" % size)
        ftp.storbinary("STOR " + name, io.BytesIO(pattern(size)))
    ftp.storbinary("STOR spooled", io.BytesIO(b"no ALLO"))
    ftp.sendcmd("MFMT 20200102030405 dated")
    ftp.storbinary("STOR dated", io.BytesIO(b"dated"))
    ftp.nlst()
    ftp.retrlines("MLSD")
    ftp.retrlines("LIST /")
    ftp.sendcmd("MLST chunks")
    ftp.size("chunks")
    ftp.sendcmd("MDTM dated")
    ftp.retrbinary("RETR chunks", lambda _: None)
    ftp.sendcmd("CKSM MD5 0 -1 chunks")
    ftp.sendcmd("SITE STAGE 10 small")
    for missing in ("RETR nothing", "DELE nothing", "CWD nothing"):
        try:
            ftp.sendcmd(missing)
        except Exception:
            pass
    ftp.delete("small")
    ftp.rmd("folder")
    ftp.quit()


def main():
    server = ServerProcess(storage_class=GranaryStorage)
    try:
        storage = server.storage
        host, port = storage.endpoint.split("//")[1].split(":")
        proxy = RecordingProxy((host, int(port)))
        with open(storage.config, "w") as handle:
            handle.write("EndPoint http://127.0.0.1:%d\nAccessIDFile %s\n" % (proxy.port, storage.access_ids))
        session(server)
        with open(server.log_file) as log:
            for line in log:
                match = re.search(r'user=\S* "(.*)" \d{3} ', line)
                if match and not match.group(1).startswith("PASS"):
                    save("ftp_command", match.group(1).encode() + b"\r\n")
        with proxy.lock:
            streams = [(bytes(a), bytes(b)) for a, b in proxy.streams]
        for sent, answered in streams:
            for request, answer in zip(messages(sent), messages(answered)):
                save_exchange(request, answer)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
