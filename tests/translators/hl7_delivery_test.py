"""libmllp_delivery.so through the real task, against a remote site built on python3-hl7."""

import glob
import os
import unittest

from hl7_peer import (DataDir, HL7_MODULE, ITEM_DELIVERED, ITEM_READY, MLLP_MODULE, RemoteSite,
                      Taskhost)

MLLP_REJECTED, MLLP_FILE_MISSING = 40, 41


class SecondStageDelivery(unittest.TestCase):
    def setUp(self):
        self.data = DataDir()
        self.data.queuectl("patient", "add", "7", "P-0007", "Smith", "Anna")
        self.data.queuectl("sample", "add", "1001", "S-1001", "--patient", "7")
        self.remote = None

    def tearDown(self):
        if self.remote is not None:
            self.remote.close()
        self.data.close()

    def run_site(self, mode, items=2, extra=""):
        """Site 1 with both HL7 stages pointed at a remote site answering `mode`, `extra` added to
        its information; `items` sample reports queued; one scan. Returns the items, the host's
        log."""
        self.remote = RemoteSite(mode, error_text="Unknown sample|S-1001")
        self.site_dir = self.data.folder("his")
        self.data.queuectl("site", "add", "1", "Hospital", HL7_MODULE, "--second", MLLP_MODULE,
                           "--info", f"dir={self.site_dir};peer={self.remote.peer};wait=1{extra}")
        self.positions = [self.data.enqueue(1, "sample-report", "--key", "1001", "--report-kind",
                                            "final") for _ in range(items)]
        host = Taskhost(self.data)
        try:
            self.scan(host, answered=mode in ("AA", "AE", "AR", "CR"))
        finally:
            log = host.log()
            host.stop()
        return {item["position"]: item for item in self.data.items(1)}, log

    @staticmethod
    def scan(host, answered):
        """One scan. A message left ready keeps its site pending for the next scan, so without an
        answer the scan is taken for done once the module said so (the stop then ends the pass)."""
        if answered:
            host.scan_and_wait()
        else:
            host.scan_until(lambda: " left ready: " in host.log(), what="a message left ready")

    def test_acknowledged_messages_are_delivered_over_one_connection(self):
        items, log = self.run_site("AA", items=3)
        for position in self.positions:
            self.assertEqual(items[position]["state"], ITEM_DELIVERED, log)
            self.assertEqual(items[position]["filePath"], "")
        self.assertEqual([m["MSH.F10"] for m in self.remote.messages],
                         [f"Q1-{p}" for p in self.positions])
        self.assertEqual(self.remote.connections, 1)
        self.assertEqual(os.listdir(self.site_dir + "/outbox"), [])

    def test_a_refusal_keeps_the_message_and_the_remote_text_for_an_operator(self):
        # AE is a refusal only where the site says so: by default it means "try again".
        for mode, extra in (("AR", ""), ("CR", ""), ("AE", ";later=none")):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                items, log = self.run_site(mode, items=1, extra=extra)
                item = items[self.positions[0]]
                self.assertEqual(item["state"], MLLP_REJECTED, log)
                kept = f"{self.site_dir}/rejected/site1-item{self.positions[0]}.hl7"
                self.assertTrue(os.path.exists(kept), log)
                with open(kept + ".answer.txt") as answer:
                    note = answer.read()
                self.assertIn(f"refused: {mode}; Application internal error; "
                              "Unknown sample|S-1001", note)
                self.assertIn(f"MSA|{mode}|Q1-{self.positions[0]}", note)
                self.assertIn("Unknown sample|S-1001", log)
                self.assertEqual(os.listdir(self.site_dir + "/outbox"), [])

    def test_no_answer_a_broken_answer_or_no_listener_leaves_every_item_ready(self):
        # "other-id": an AA, but for another message, says nothing about this one; it is passed
        # over while the module waits for this one's.
        reasons = {"silent": "no answer within the time limit", "broken": "connection closed",
                   "other-id": "no answer within the time limit (wait=1); 1 answer that "
                               "acknowledges another message discarded",
                   "nobody": "cannot connect to 127.0.0.1:"}
        for mode, reason in reasons.items():
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                if mode == "nobody":
                    # A port that nothing listens on: the remote site, closed before the scan.
                    items, log = self.run_with_closed_peer()
                else:
                    items, log = self.run_site(mode, items=2)
                for position in self.positions:
                    item = items[position]
                    self.assertEqual(item["state"], ITEM_READY, log)
                    self.assertTrue(os.path.exists(item["filePath"]), item)
                self.assertIn("mllp_delivery: ", log)
                self.assertIn(" left ready: ", log)
                self.assertIn(reason, log)
                if mode != "nobody":
                    # The first failure ends the stage: the second message was never sent.
                    self.assertEqual(len(self.remote.messages), 1)
                self.assertEqual(glob.glob(self.site_dir + "/rejected/*"), [])

    def test_a_refusal_kept_before_a_kill_is_reported_at_the_next_scan(self):
        items, log = self.run_site("silent", items=1)
        ready = items[self.positions[0]]["filePath"]
        # What a module killed between keeping the refusal and reporting it leaves behind.
        os.makedirs(self.site_dir + "/rejected")
        kept = self.site_dir + "/rejected/" + os.path.basename(ready)
        os.rename(ready, kept)
        with open(kept + ".answer.txt", "w") as answer:
            answer.write("refused: AE\n")
        self.data.enqueue(1, "sample-download", "--key", "1001")
        host = Taskhost(self.data)
        try:
            # The new message meets the silent remote and is left ready, which keeps the site
            # pending: the scan is over once that was said.
            self.scan(host, answered=False)
        finally:
            log = host.log()
            host.stop()
        items = {item["position"]: item for item in self.data.items(1)}
        self.assertEqual(items[self.positions[0]]["state"], MLLP_REJECTED, log)
        self.assertTrue(os.path.exists(kept))
        self.assertEqual([m["MSH.F10"] for m in self.remote.messages].count(
            f"Q1-{self.positions[0]}"), 1)

    def test_a_ready_file_that_is_gone_fails_for_good(self):
        items, log = self.run_site("silent", items=1)
        os.unlink(items[self.positions[0]]["filePath"])
        self.remote.mode = "AA"
        self.data.enqueue(1, "sample-download", "--key", "1001")
        host = Taskhost(self.data)
        try:
            host.scan_and_wait()
        finally:
            log = host.log()
            host.stop()
        item = next(item for item in self.data.items(1) if item["position"] == self.positions[0])
        self.assertEqual((item["state"], item["filePath"]), (MLLP_FILE_MISSING, ""), log)
        self.assertIn(" is gone; item ", log)

    def run_with_closed_peer(self):
        remote = RemoteSite("AA")
        peer = remote.peer
        remote.close()
        self.site_dir = self.data.folder("his")
        self.data.queuectl("site", "add", "1", "Hospital", HL7_MODULE, "--second", MLLP_MODULE,
                           "--info", f"dir={self.site_dir};peer={peer};wait=1")
        self.positions = [self.data.enqueue(1, "sample-download", "--key", "1001")
                          for _ in range(2)]
        host = Taskhost(self.data)
        try:
            self.scan(host, answered=False)
        finally:
            log = host.log()
            host.stop()
        return {item["position"]: item for item in self.data.items(1)}, log

    def test_a_message_left_ready_is_delivered_at_a_later_scan(self):
        items, log = self.run_site("silent", items=1)
        self.assertEqual(items[self.positions[0]]["state"], ITEM_READY, log)
        self.remote.mode = "AA"
        # New work on the site brings the second stage round again, with the old item in it.
        later = self.data.enqueue(1, "sample-download", "--key", "1001")
        host = Taskhost(self.data)
        try:
            host.scan_and_wait()
        finally:
            log = host.log()
            host.stop()
        items = {item["position"]: item for item in self.data.items(1)}
        self.assertEqual(items[self.positions[0]]["state"], ITEM_DELIVERED, log)
        self.assertEqual(items[later]["state"], ITEM_DELIVERED, log)
        control_ids = [m["MSH.F10"] for m in self.remote.messages]
        # Sent twice under the same control id: the remote site can tell it is a repeat.
        self.assertEqual(control_ids.count(f"Q1-{self.positions[0]}"), 2)


if __name__ == "__main__":
    unittest.main()
