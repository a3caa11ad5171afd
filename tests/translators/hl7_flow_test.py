"""The whole HL7 flow through taskhost: items out as messages, delivered over MLLP to a remote site
on python3-hl7 and acknowledged; messages in over MLLP through mllp-receiver, through the inbound
pass, into items that the outbound pass leaves alone."""

import os
import unittest

import hl7
import hl7.client

from hl7_peer import (DataDir, HL7_MODULE, ITEM_DELIVERED, ITEM_RECEIVED, MLLP_MODULE, Receiver,
                      RemoteSite, Taskhost)

HL7_MESSAGE_READ, HL7_FILE_REFUSED = 22, 47


def message(kind, control_id, *segments):
    return "\r".join((f"MSH|^~\\&|HIS|WARD4|LAB|MAIN|20261218101500||{kind}|{control_id}|P|2.5.1",)
                     + segments) + "\r"


INBOUND = {
    "adt": message("ADT^A08^ADT_A01", "HIS-1", "EVN||20261218101500",
                   "PID|1||P-0007^^^^MR||Smith^Anna", "PV1|1|N"),
    "oml": message("OML^O21^OML_O21", "HIS-2", "PID|1||P-0007", "ORC|NW||S-1001",
                   "OBR|1||S-1001|SAMPLE^Sample^L", "ORC|NW||S\\T\\2", "OBR|2|||SAMPLE^Sample^L"),
    "ack": message("ACK^O21^ACK", "HIS-3", "MSA|AA|S-1001"),
    "oru": message("ORU^R01^ORU_R01", "HIS-4", "PID|1||P-0007", "OBR|1||S-1001"),
    "unknown sample": message("ORM^O01^ORM_O01", "HIS-5", "ORC|NW||S-9999", "OBR|1||S-9999"),
}


class WholeFlow(unittest.TestCase):
    def setUp(self):
        self.data = DataDir()
        self.data.queuectl("patient", "add", "7", "P-0007", "Smith", "Anna")
        self.data.queuectl("sample", "add", "1001", "S-1001", "--patient", "7")
        # An identifier with a delimiter in it: found only when the message is unescaped.
        self.data.queuectl("sample", "add", "1002", "S&2", "--patient", "7")
        self.remote = RemoteSite("AA")
        self.site_dir = self.data.folder("his")
        self.data.queuectl("site", "add", "1", "Hospital", HL7_MODULE, "--second", MLLP_MODULE,
                           "--info", f"dir={self.site_dir};peer={self.remote.peer};wait=5")
        self.host = Taskhost(self.data)
        self.receiver = Receiver(self.data, 1)

    def tearDown(self):
        self.receiver.stop()
        self.host.stop()
        self.remote.close()
        self.data.close()

    def items(self):
        return {item["position"]: item for item in self.data.items(1)}

    def test_out_and_back_in(self):
        out = self.data.enqueue(1, "sample-report", "--key", "1001", "--report-kind", "final")
        self.host.scan_and_wait()
        self.assertEqual(self.items()[out]["state"], ITEM_DELIVERED, self.host.log())
        self.assertEqual([m["MSH.F10"] for m in self.remote.messages], [f"Q1-{out}"])
        self.assertEqual(self.remote.messages[0]["OBR.F3"], "S-1001")

        client = hl7.client.MLLPClient("127.0.0.1", self.receiver.port)
        try:
            for text in INBOUND.values():
                answer = client.send_message(text).decode().strip("\x0b\x1c\r")
                self.assertEqual(hl7.parse(answer)["MSA.F1"], "AA", self.receiver.log())
        finally:
            client.close()
        # A file dropped by other means than MLLP, not HL7 at all.
        dropped = self.data.folder("dropped.hl7")
        with open(dropped, "w") as file:
            file.write("PATIENT P-0007 SMITH\n")
        self.data.queuectl("receive", dropped, "--site", "1")
        files = {position: item for position, item in self.items().items()
                 if item["type"] == 8}
        self.assertEqual(len(files), len(INBOUND) + 1)
        self.host.scan_and_wait()

        items = self.items()
        states = [items[position]["state"] for position in sorted(files)]
        self.assertEqual(states, [HL7_MESSAGE_READ] * 3 + [HL7_FILE_REFUSED] * 3, self.host.log())
        for position in files:
            self.assertEqual(items[position]["filePath"], "")
        quarantined = sorted(os.listdir(self.site_dir + "/quarantine"))
        self.assertEqual(quarantined, ["dropped.hl7", "mllp-HIS-4.hl7", "mllp-HIS-5.hl7"])
        with open(self.site_dir + "/quarantine/dropped.hl7") as kept:
            self.assertEqual(kept.read(), "PATIENT P-0007 SMITH\n")
        log = self.host.log()
        self.assertIn('message type "ORU" is not read here', log)
        self.assertIn('sample "S-9999" is not known here', log)
        self.assertIn("dropped.hl7: not an HL7 version 2 message; kept as ", log)

        added = [(item["type"], item["state"], item["payload"].get("key"))
                 for position, item in sorted(items.items())
                 if position not in files and position != out]
        # The task's add-item callback keeps no payload of an acknowledgement (type 9).
        self.assertEqual(added, [(5, ITEM_RECEIVED, 7), (3, ITEM_RECEIVED, 1001),
                                 (3, ITEM_RECEIVED, 1002), (9, ITEM_RECEIVED, 0)])

        # Received items are not sent back to the site that sent them.
        again = self.data.enqueue(1, "sample-download", "--key", "1001")
        self.host.scan_and_wait()
        items = self.items()
        self.assertEqual(items[again]["state"], ITEM_DELIVERED, self.host.log())
        self.assertEqual([(item["type"], item["state"]) for position, item in sorted(items.items())
                          if item["state"] == ITEM_RECEIVED],
                         [(5, ITEM_RECEIVED), (3, ITEM_RECEIVED), (3, ITEM_RECEIVED),
                          (9, ITEM_RECEIVED)])
        self.assertEqual([m["MSH.F10"] for m in self.remote.messages],
                         [f"Q1-{out}", f"Q1-{again}"])

    def test_a_dropped_file_of_several_messages_becomes_all_their_items(self):
        # Framed as they came over MLLP, and with line feeds after each segment, as files often are.
        dropped = self.data.folder("batch.hl7")
        with open(dropped, "w", newline="") as file:
            file.write("\x0b" + INBOUND["adt"] + "\x1c\r")
            file.write(INBOUND["oml"].replace("\r", "\r\n"))
            file.write(INBOUND["ack"])
        self.data.queuectl("receive", dropped, "--site", "1")
        self.host.scan_and_wait()
        items = sorted(self.items().items())
        self.assertEqual([(item["type"], item["state"]) for _, item in items],
                         [(8, HL7_MESSAGE_READ), (5, ITEM_RECEIVED), (3, ITEM_RECEIVED),
                          (3, ITEM_RECEIVED), (9, ITEM_RECEIVED)], self.host.log())


if __name__ == "__main__":
    unittest.main()
