"""mllp-receiver against python3-hl7's MLLP client, and against clients that misbehave."""

import os
import pwd
import shutil
import socket
import subprocess
import time
import unittest

import hl7
import hl7.client

from hl7_peer import BIN, DataDir, HL7_MODULE, Receiver, read_frame

ADT = ("MSH|^~\\&|HIS|WARD4|LAB|MAIN|20261218101500||ADT^A08^ADT_A01|HIS-77|P|2.5.1\r"
       "EVN||20261218101500\rPID|1||P-0007^^^^MR||Smith^Anna\rPV1|1|N\r")
OML = ("MSH|^~\\&|HIS|WARD4|LAB|MAIN|20261218101600||OML^O21^OML_O21|HIS-78|P|2.5.1\r"
       "PID|1||P-0007^^^^MR||Smith^Anna\rORC|NW||S-1001\rOBR|1||S-1001|SAMPLE^Sample^L\r")


def frame(text):
    return b"\x0b" + text.encode() + b"\x1c\r"


class Receiving(unittest.TestCase):
    def setUp(self):
        self.data = DataDir()
        self.data.queuectl("site", "add", "1", "Hospital", HL7_MODULE, "--info",
                           f"dir={self.data.folder('his')}")
        self.receivers = []

    def tearDown(self):
        for receiver in self.receivers:
            receiver.stop()
        self.data.close()

    def start(self, site=1, *extra, listen="127.0.0.1:0"):
        receiver = Receiver(self.data, site, *extra, listen=listen)
        self.receivers.append(receiver)
        return receiver

    def received_items(self):
        return [item for item in self.data.items() if item["type"] == 8]

    def inbound_files(self):
        found = []
        for folder, _, files in os.walk(os.path.join(self.data.path, "inbound")):
            found += [os.path.join(folder, name) for name in files]
        return found

    def test_messages_are_queued_as_received_files_and_acknowledged(self):
        receiver = self.start()
        client = hl7.client.MLLPClient("127.0.0.1", receiver.port)
        try:
            # The client hands back the answer as it came, framing bytes and all.
            answers = [hl7.parse(client.send_message(text).decode().strip("\x0b\x1c\r"))
                       for text in (ADT, OML)]
        finally:
            client.close()
        self.assertEqual([(a["MSA.F1"], a["MSA.F2"]) for a in answers],
                         [("AA", "HIS-77"), ("AA", "HIS-78")])
        # The answer goes back to the sender: its applications swapped.
        self.assertEqual((answers[0]["MSH.F3"], answers[0]["MSH.F5"]), ("LAB", "HIS"))
        self.assertEqual(str(answers[0].segment("MSH")[9]), "ACK^A08^ACK")

        items = self.received_items()
        self.assertEqual([(item["site"], item["state"]) for item in items], [(1, 11), (1, 11)])
        texts = []
        for item in items:
            self.assertTrue(item["filePath"].startswith(self.data.path + "/inbound/1/"), item)
            with open(item["filePath"], newline="") as file:
                texts.append(file.read())
        self.assertEqual(texts, [ADT, OML])
        self.assertEqual(self.data.head_state(1), 20)

    def test_a_site_waiting_with_outbound_work_takes_messages_too(self):
        self.data.queuectl("patient", "add", "7", "P-0007", "Smith", "Anna")
        self.data.enqueue(1, "patient-download", "--key", "7")
        receiver = self.start()
        with receiver.connect() as sock:
            sock.sendall(frame(ADT))
            self.assertEqual(hl7.parse(read_frame(sock))["MSA.F1"], "AA", receiver.log())
        self.assertEqual(len(self.received_items()), 1)
        self.assertEqual(self.data.head_state(1), 2)

    def test_what_cannot_be_queued_is_answered_ae_or_ar_and_leaves_nothing(self):
        # The sender reads what went wrong; our paths and queuectl's words stay in the log.
        # Site 5 has no queue head: queuectl receive refuses, so the sender must try again. A
        # folder where the message is to be staged: the receiver cannot store it.
        staged = os.path.join(self.data.path, "inbound", ".receiving-1", "mllp-HIS-77.hl7")
        cases = [(5, ADT, None, "AE", "could not be queued", "no site 5 in QHEAD.DBF"),
                 (1, ADT, staged, "AE", "could not be stored", f"cannot write {staged}"),
                 (1, "hello, this is not HL7", None, "AR", "not an HL7 version 2 message", ""),
                 (1, "MSH|^~\\&|HIS||LAB||2026||ADT^A08|\rPID|1\r", None, "AR",
                  "no message control id", "")]
        before = self.data.heads()
        for site, text, planted, code, why, logged in cases:
            with self.subTest(code=code, why=why, logged=logged):
                receiver = self.start(site)
                if planted:
                    os.mkdir(planted)
                with receiver.connect() as sock:
                    sock.sendall(frame(text))
                    raw = read_frame(sock)
                answer = hl7.parse(raw)
                self.assertEqual(answer["MSA.F1"], code)
                self.assertIn(why, answer["MSA.F3"] + answer["ERR.F8"])
                for internal in (self.data.root, "QHEAD.DBF", "queuectl", "/proc/"):
                    self.assertNotIn(internal, raw)
                self.assertIn(logged, receiver.log())
                receiver.stop()
                self.receivers.remove(receiver)
                if planted:
                    os.rmdir(planted)
        self.assertEqual(self.received_items(), [])
        self.assertEqual(self.inbound_files(), [])
        self.assertEqual(self.data.heads(), before)

    def test_what_a_peer_sends_cannot_forge_a_line_of_the_log(self):
        # MSH-10 decodes to line feeds and a carriage return (\X0A\, \X0D0A\), and so does MSH-9
        # (a raw one would end the segment); the line about the message is still one line.
        forged = "mllp-receiver: 127.0.0.1:1: FORGED queued (AA)"
        text = (f"MSH|^~\\&|HIS|WARD4|LAB|MAIN|20261218101500||ADT\\X0A\\{forged}^A08|"
                f"HIS-9\\X0A\\{forged}\\X0D0A\\end|P|2.5.1\rPID|1||P-0007^^^^MR||Smith^Anna\r")
        for site, code in ((1, "AA"), (5, "AE")):
            with self.subTest(code=code):
                receiver = self.start(site)
                with receiver.connect() as sock:
                    sock.sendall(frame(text))
                    self.assertEqual(hl7.parse(read_frame(sock))["MSA.F1"], code, receiver.log())
                receiver.stop()
                self.receivers.remove(receiver)
                lines = receiver.log().splitlines()
                self.assertEqual([line for line in lines if line.startswith(forged)], [], lines)
                about = [line for line in lines if "queued (A" in line]
                self.assertEqual(len(about), 1, lines)
                self.assertIn(f"ADT\\x0A{forged}^A08 " if code == "AA" else "", about[0])
                self.assertIn(f"HIS-9\\x0A{forged}\\x0D\\x0Aend", about[0])

    def test_garbage_stalls_and_broken_connections_do_not_stop_the_receiver(self):
        receiver = self.start(1, "--frame-timeout", "1", "--max-bytes", "2000")
        # Noise before a frame is skipped; the message after it is taken.
        with receiver.connect() as sock:
            sock.sendall(b"\x00\xffnoise\r\n" + frame(ADT))
            self.assertEqual(hl7.parse(read_frame(sock))["MSA.F1"], "AA")
        # Half a message, then the connection ends: nothing is queued.
        with receiver.connect() as sock:
            sock.sendall(frame(OML)[:40])
        # A message that never ends: the receiver gives up on it after the frame time limit,
        # serving others meanwhile.
        stalled = receiver.connect()
        stalled.sendall(frame(OML)[:40])
        with receiver.connect() as sock:
            sock.sendall(frame(OML))
            self.assertEqual(hl7.parse(read_frame(sock))["MSA.F1"], "AA")
        self.assertIsNone(read_frame(stalled, limit=5))
        stalled.close()
        # Too long: refused, connection closed.
        with receiver.connect() as sock:
            sock.sendall(frame(OML.replace("Sample^L", "x" * 3000)))
            answer = read_frame(sock)
            self.assertEqual(hl7.parse(answer)["MSA.F1"], "AR")
            self.assertIn("longer than 2000 bytes", answer)
            self.assertIsNone(read_frame(sock))
        # A start byte inside a frame: the connection is dropped, nothing queued.
        with receiver.connect() as sock:
            sock.sendall(b"\x0bMSH|^~\\&|\x0bMSH")
            self.assertIsNone(read_frame(sock))

        self.assertEqual(len(self.received_items()), 2)
        log = receiver.log()
        for line in ("closed in the middle of a message; nothing queued",
                     "a message took too long to arrive; nothing queued",
                     "broken frame; nothing queued"):
            self.assertIn(line, log)
        self.assertEqual(receiver.stop(), 0)
        self.receivers.remove(receiver)
        self.assertIn("mllp-receiver: stopped", receiver.log())

    def test_only_the_allowed_peers_are_taken(self):
        for allow, taken in (("192.0.2.7", False), ("localhost", True)):
            with self.subTest(allow=allow):
                receiver = self.start(1, "--allow", allow)
                with receiver.connect() as sock:
                    try:
                        sock.sendall(frame(ADT))
                        answer = read_frame(sock)
                    except ConnectionError:
                        answer = None
                self.assertEqual(answer is not None, taken, receiver.log())
                if not taken:
                    self.assertIn("refused, not an allowed peer", receiver.log())
                receiver.stop()
                self.receivers.remove(receiver)
        self.assertEqual(len(self.received_items()), 1)

    def test_without_allow_only_peers_on_this_machine_are_taken(self):
        # This machine's own address on a network: a peer connecting from it is not loopback.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.connect(("192.0.2.1", 9))
            own = probe.getsockname()[0]
        except OSError:
            own = None
        finally:
            probe.close()
        if own is None or own.startswith("127."):
            self.skipTest("this machine has no address besides loopback")
        for extra, host, taken in (((), "127.0.0.1", True), ((), own, False),
                                   (("--allow", "any"), own, True), (("--allow", own), own, True)):
            with self.subTest(allow=extra, host=host):
                receiver = self.start(1, *extra, listen="0.0.0.0:0")
                with receiver.connect(host) as sock:
                    try:
                        sock.sendall(frame(ADT))
                        answer = read_frame(sock)
                    except ConnectionError:
                        answer = None
                self.assertEqual(answer is not None, taken, receiver.log())
                if not taken:
                    self.assertIn("refused, not an allowed peer", receiver.log())
                receiver.stop()
                self.receivers.remove(receiver)

    def test_a_directory_without_tables_is_refused_at_the_start(self):
        result = subprocess.run([os.path.join(BIN, "mllp-receiver"), "--data", self.data.root,
                                 "--site", "1", "--listen", "127.0.0.1:0"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is not a data directory", result.stderr)

    def run_receiver(self, *extra):
        """The receiver run to its end (one that refuses to start)."""
        return subprocess.run([os.path.join(BIN, "mllp-receiver"), "--data", self.data.path,
                               "--site", "1", "--listen", "127.0.0.1:0", *extra],
                              capture_output=True, text=True, timeout=30)

    def test_links_planted_in_the_staging_folder_are_never_followed(self):
        # Whoever can write the data directory may plant links where the receiver stages: to a
        # folder of root's outside it, or to one of that folder's files. Nothing there is removed
        # or written, at start-up or when a message comes.
        victim = self.data.folder("victim")
        kept = os.path.join(victim, "keep.conf")
        staging = os.path.join(self.data.path, "inbound", ".receiving-1")
        planted_after = os.path.join(staging, "mllp-HIS-77.hl7")
        cases = [("the staging folder, at start-up", staging, victim, False, None),
                 ("a file of it, at start-up", os.path.join(staging, "mllp-old.hl7"), kept, True,
                  None),
                 ("the message's file, once running", planted_after, kept, True, "AE")]
        for what, link, target, starts, code in cases:
            with self.subTest(what=what):
                shutil.rmtree(os.path.join(self.data.path, "inbound"), ignore_errors=True)
                shutil.rmtree(victim, ignore_errors=True)
                os.mkdir(victim, 0o700)
                with open(kept, "w") as file:
                    file.write("root's own\n")
                os.makedirs(os.path.dirname(link), exist_ok=True)
                if link != planted_after:
                    os.symlink(target, link)
                if not starts:
                    result = self.run_receiver()
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(f"{staging} is a symbolic link", result.stderr)
                else:
                    receiver = self.start(1)
                    if link == planted_after:
                        os.symlink(target, link)
                    else:
                        self.assertIn(f"{link}: left alone", receiver.log())
                    with receiver.connect() as sock:
                        sock.sendall(frame(ADT))
                        answer = hl7.parse(read_frame(sock))
                    self.assertEqual(answer["MSA.F1"], code or "AA", receiver.log())
                    receiver.stop()
                    self.receivers.remove(receiver)
                self.assertEqual(os.listdir(victim), ["keep.conf"])
                with open(kept) as file:
                    self.assertEqual(file.read(), "root's own\n")
                self.assertTrue(os.path.islink(link))
        self.assertEqual(len(self.received_items()), 1)

    def test_as_root_it_runs_only_as_the_user_it_is_given(self):
        if os.geteuid() != 0:
            self.skipTest("not root: the refusal of root and the change to --user need it")
        subprocess.run(["adduser", "--system", "--group", "--no-create-home", "qtest-mllp"],
                       capture_output=True, check=False)
        user = pwd.getpwnam("qtest-mllp")
        # The data directory is the user's: root refuses to work in it as root.
        os.chmod(self.data.root, 0o755)
        for folder, _, files in os.walk(self.data.path):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.lchown(name, user.pw_uid, user.pw_gid)
        inbound = os.path.join(self.data.path, "inbound")
        result = self.run_receiver()
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(f"{self.data.path} belongs to user {user.pw_uid}: give --user NAME",
                      result.stderr)
        self.assertFalse(os.path.exists(inbound))
        # With --user it becomes that user (every id, no other group) before it opens anything.
        for extra, mode in (((), 0o750), (("--umask", "077"), 0o700)):
            # queuectl makes the copies: the receiver's umask must reach it as well.
            file_mode = mode & 0o666
            with self.subTest(umask=extra):
                shutil.rmtree(inbound, ignore_errors=True)
                receiver = self.start(1, "--user", "qtest-mllp", *extra)
                with open(f"/proc/{receiver.process.pid}/status") as status:
                    ids = dict(line.split(":", 1) for line in status.read().splitlines())
                self.assertEqual(ids["Uid"].split(), [str(user.pw_uid)] * 4)
                self.assertEqual(ids["Gid"].split(), [str(user.pw_gid)] * 4)
                self.assertEqual(ids["Groups"].split(), [str(user.pw_gid)])
                with receiver.connect() as sock:
                    sock.sendall(frame(ADT))
                    self.assertEqual(hl7.parse(read_frame(sock))["MSA.F1"], "AA", receiver.log())
                receiver.stop()
                self.receivers.remove(receiver)
                info = os.stat(inbound)
                self.assertEqual((info.st_uid, info.st_mode & 0o777), (user.pw_uid, mode))
                self.assertEqual([(os.stat(copy).st_uid, os.stat(copy).st_mode & 0o777)
                                  for copy in self.inbound_files()],
                                 [(user.pw_uid, file_mode)])
        result = self.run_receiver("--user", "root")
        self.assertEqual(result.returncode, 1)
        self.assertIn("--user root: that is root", result.stderr)

    def test_sigterm_stops_it_cleanly_with_clients_connected(self):
        receiver = self.start()
        idle = receiver.connect()
        halfway = receiver.connect()
        halfway.sendall(frame(ADT)[:30])
        time.sleep(0.2)
        started = time.monotonic()
        self.assertEqual(receiver.stop(), 0)
        self.receivers.remove(receiver)
        self.assertLess(time.monotonic() - started, 5)
        for sock in (idle, halfway):
            self.assertIsNone(read_frame(sock))
            sock.close()
        self.assertEqual(self.received_items(), [])


if __name__ == "__main__":
    unittest.main()
