"""Test support for the HL7 modules and mllp-receiver, on the independent HL7 implementation of
Debian's python3-hl7: a data directory set up with queuectl, taskhost running on it, and a remote
site that takes MLLP messages and answers as told (AA, AE, nothing, a broken frame).

QUEUE_BUILD names the build directory (its bin/ and lib/)."""

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import hl7
import hl7.mllp

BUILD = os.environ.get("QUEUE_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))
BIN = os.path.join(BUILD, "bin")
LIB = os.path.join(BUILD, "lib")
HL7_MODULE = os.path.join(LIB, "libhl7_translator.so")
MLLP_MODULE = os.path.join(LIB, "libmllp_delivery.so")

ITEM_READY, ITEM_DELIVERED, ITEM_RECEIVED = 6, 7, 12
SITE_PENDING = (2, 20)


def wait_until(done, limit=20.0, what="the condition"):
    deadline = time.monotonic() + limit
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {limit} s")
        time.sleep(0.02)


class DataDir:
    """A fresh data directory with its five tables, removed at close()."""

    def __init__(self):
        # Short paths: the queue keeps at most 79 characters of a file's path.
        self.root = tempfile.mkdtemp(prefix="q", dir="/tmp")
        self.path = os.path.join(self.root, "d")
        self.queuectl("init", self.path)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def folder(self, name):
        return os.path.join(self.root, name)

    def queuectl(self, *args, check=True):
        result = subprocess.run([os.path.join(BIN, "queuectl"), "--data", self.path, *args],
                                capture_output=True, text=True, timeout=60)
        if check and result.returncode != 0:
            raise AssertionError(f"queuectl {' '.join(args)}: {result.stderr}")
        return result

    def items(self, site=None):
        args = ["items", "--json"] + (["--site", str(site)] if site is not None else [])
        return json.loads(self.queuectl(*args).stdout)

    def heads(self):
        return json.loads(self.queuectl("heads", "--json").stdout)

    def head_state(self, site):
        return next(head["state"] for head in self.heads() if head["site"] == site)

    def enqueue(self, site, kind, *fields):
        out = self.queuectl("enqueue", "--site", str(site), "--type", kind, *fields).stdout
        # "queued item N for site S: ..."
        return int(out.split()[2])


class Taskhost:
    """build/bin/taskhost on a data directory; its output in <root>/taskhost.log."""

    def __init__(self, data):
        self.data = data
        self.log_path = os.path.join(data.root, "taskhost.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([os.path.join(BIN, "taskhost"), "--data", data.path],
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_until(lambda: self.process.poll() is not None or
                   data.queuectl("status", check=False).returncode == 0,
                   what="taskhost answering")
        assert self.process.poll() is None, self.log()

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def scan_and_wait(self):
        self.data.queuectl("scan")
        wait_until(lambda: all(head["state"] not in SITE_PENDING for head in self.data.heads()),
                   limit=60, what="every site worked")

    def scan_until(self, done, what):
        """A scan after which a site stays pending (its translator left items queued)."""
        self.data.queuectl("scan")
        wait_until(done, limit=60, what=what)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
        self.log_file.close()
        return self.process.returncode


def free_port():
    """A loopback port that nothing listens on now: a site's system that is down."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RemoteSite:
    """An MLLP listener on python3-hl7 that stands for a site's system. `mode` says how it answers
    each message: an acknowledgement code ("AA", "CA", "AE", "CE", "AR", "CR"; all but AA and CA
    with an ERR of `error_text`), "silent" (never answers), "broken" (sends half a frame and
    closes), "other-id" (AA for a control id it was not sent), "AA-twice" (its AA, then the same
    AA again a moment later), "stray-first" (an AA for another control id, then its own, in one
    write). `answers` are taken one per message before `mode` is; a control id in `never_answer`
    is never answered. Every message it reads is kept, parsed, in `messages`."""

    def __init__(self, mode="AA", error_text="Unknown patient", answers=(), never_answer=(),
                 port=0):
        self.mode = mode
        self.error_text = error_text
        self.answers = list(answers)
        self.never_answer = set(never_answer)
        self.messages = []
        self.connections = 0
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(port,), daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self, port):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            hl7.mllp.start_hl7_server(self._serve, host="127.0.0.1", port=port))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def _ack(self, message, code, control_id=None):
        ack = message.create_ack(code, message_id="HIS-" + str(len(self.messages)))
        text = str(ack)
        if control_id is not None:
            text = text.replace("MSA|" + code + "|" + message["MSH.F10"],
                                "MSA|" + code + "|" + control_id)
        if code not in ("AA", "CA"):
            text += ("ERR|||207^Application internal error^HL70357|E||||"
                     + message.escape(self.error_text) + "\r")
        return hl7.parse(text)

    async def _serve(self, reader, writer):
        self.connections += 1
        try:
            while True:
                message = await reader.readmessage()
                self.messages.append(message)
                mode = self.answers.pop(0) if self.answers else self.mode
                if mode == "silent" or message["MSH.F10"] in self.never_answer:
                    await asyncio.sleep(3600)
                if mode == "broken":
                    # The start of an answer, then the end of the connection.
                    writer.write(b"\x0bMSH|^~\\&|HIS||QUEUE||2026||ACK|")
                    await writer.drain()
                    writer.close()
                    return
                if mode == "other-id":
                    writer.writemessage(self._ack(message, "AA", "X" + message["MSH.F10"]))
                elif mode == "stray-first":
                    frames = [self._ack(message, "AA", "Q999-999"), self._ack(message, "AA")]
                    writer.write(b"".join(b"\x0b" + str(frame).encode() + b"\x1c\r"
                                          for frame in frames))
                elif mode == "AA-twice":
                    writer.writemessage(self._ack(message, "AA"))
                    await writer.drain()
                    await asyncio.sleep(0.2)
                    writer.writemessage(self._ack(message, "AA"))
                else:
                    writer.writemessage(self._ack(message, mode))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    @property
    def peer(self):
        return f"127.0.0.1:{self.port}"

    async def _shutdown(self):
        self.server.close()
        tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def close(self):
        asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


class Receiver:
    """build/bin/mllp-receiver for one site of a data directory, on a port it picks."""

    def __init__(self, data, site, *extra, listen="127.0.0.1:0"):
        self.log_path = os.path.join(data.root, f"receiver{site}.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [os.path.join(BIN, "mllp-receiver"), "--data", data.path, "--site", str(site),
             "--listen", listen, *extra],
            stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_until(lambda: "listening on " in self.log() or self.process.poll() is not None,
                   what="mllp-receiver listening")
        assert self.process.poll() is None, self.log()
        line = next(line for line in self.log().splitlines() if line.startswith("listening on "))
        self.port = int(line.rsplit(":", 1)[1])

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def connect(self, host="127.0.0.1"):
        return socket.create_connection((host, self.port), timeout=10)

    def scan_until(self, done, what):
        """A scan after which a site stays pending (its translator left items queued)."""
        self.data.queuectl("scan")
        wait_until(done, limit=60, what=what)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
        self.log_file.close()
        return self.process.returncode


def read_frame(sock, limit=10.0):
    """One MLLP frame's content from a socket, as text; None when the peer closed first."""
    sock.settimeout(limit)
    data = b""
    while not (data.startswith(b"\x0b") and data.endswith(b"\x1c\r")):
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data[1:-2].decode()
