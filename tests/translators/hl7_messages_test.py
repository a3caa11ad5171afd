"""The messages libhl7_translator.so writes, through the real task, read back by python3-hl7."""

import os
import unittest

import hl7

from hl7_peer import DataDir, HL7_MODULE, ITEM_READY, Taskhost

# Names that hold every delimiter of the encoding: written escaped, they must read back whole.
AWKWARD_LAST = "O'Brien|Smith^Jr"
AWKWARD_FIRST = "Ann&Mary~Lou\\X"


class FirstStageMessages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = data = DataDir()
        cls.outbox = data.folder("his") + "/outbox"
        data.queuectl("site", "add", "1", "Hospital", HL7_MODULE, "--info",
                      f"dir={data.folder('his')};from=LAB^MAIN;to=HIS^WARD4")
        data.queuectl("patient", "add", "7", "P-0007", AWKWARD_LAST, AWKWARD_FIRST, "--middle", "Q")
        data.queuectl("patient", "add", "8", "P-SECRET", "Hidden", "Person", "--hidden")
        data.queuectl("sample", "add", "1001", "S-1001", "--patient", "7")
        data.queuectl("sample", "add", "1003", "S-1003", "--patient", "7")
        data.queuectl("sample", "add", "1002", "S-1002", "--patient", "8")
        e = data.enqueue
        cls.positions = {
            "sample final": e(1, "sample-report", "--key", "1001", "--report-kind", "final"),
            "sample2 interim": e(1, "11", "--key", "1001", "--report-kind", "interim"),
            "cumulative inquiry": e(1, "cumulative-report", "--key", "7", "--report-kind",
                                    "inquiry"),
            "cumulative2 final": e(1, "12", "--key", "7", "--report-kind", "final"),
            "hidden sample report": e(1, "sample-report", "--key", "1002", "--report-kind",
                                      "final"),
            "sample download": e(1, "sample-download", "--key", "1001"),
            "patient download": e(1, "patient-download", "--key", "7"),
            "sample ack": e(1, "acknowledgement", "--ack-kind", "sample", "--key", "1003"),
            "patient ack": e(1, "acknowledgement", "--ack-kind", "patient", "--key", "7"),
            "hidden patient download": e(1, "patient-download", "--key", "8"),
            "hidden patient ack": e(1, "acknowledgement", "--ack-kind", "patient", "--key", "8"),
            "missing sample": e(1, "sample-report", "--key", "4040", "--report-kind", "final"),
            "patient without samples": e(1, "cumulative-report", "--key", "99", "--report-kind",
                                         "final"),
            "unknown report kind": e(1, "sample-report", "--key", "1001", "--report-kind", "9"),
            "test file": e(1, "13"),
        }
        data.queuectl("patient", "add", "99", "P-0099", "Lonely", "Lee")
        host = Taskhost(data)
        try:
            host.scan_and_wait()
        finally:
            cls.log = host.log()
            host.stop()
        cls.items = {item["position"]: item for item in data.items(1)}

    @classmethod
    def tearDownClass(cls):
        cls.data.close()

    def item(self, name):
        return self.items[self.positions[name]]

    def message(self, name):
        """The item's file, checked to be where and what it should be, parsed by python3-hl7."""
        item = self.item(name)
        self.assertEqual(item["state"], ITEM_READY, f"{name}: {item}\n{self.log}")
        position = self.positions[name]
        self.assertEqual(item["filePath"], f"{self.outbox}/site1-item{position}.hl7")
        with open(item["filePath"], newline="") as file:
            text = file.read()
        self.assertNotIn("\n", text)
        self.assertTrue(text.endswith("\r"))
        message = hl7.parse(text)
        # Nothing lost or changed between the text and what the parser understood of it.
        self.assertEqual(str(message).rstrip("\r"), text.rstrip("\r"))
        self.assertEqual(message["MSH.F10"], f"Q1-{position}")
        self.assertEqual(message["MSH.F12"], "2.5.1")
        self.assertEqual((message["MSH.F3"], message["MSH.F4"]), ("LAB", "MAIN"))
        self.assertEqual((message["MSH.F5"], message["MSH.F6"]), ("HIS", "WARD4"))
        self.assertRegex(str(message["MSH.F7"]), r"^\d{14}[+-]\d{4}$")
        return message, text

    def segment_names(self, message):
        return [str(segment[0]) for segment in message]

    def test_reports_are_oru_with_the_patient_and_one_order_per_sample(self):
        cases = [
            # item, result status, filler order numbers, OBR-4 code
            ("sample final", "F", ["S-1001"], "SR"),
            ("sample2 interim", "P", ["S-1001"], "SR2"),
            ("cumulative inquiry", "A", ["S-1001", "S-1003"], "CR"),
            ("cumulative2 final", "F", ["S-1001", "S-1003"], "CR2"),
        ]
        for name, status, samples, code in cases:
            with self.subTest(name):
                message, _ = self.message(name)
                self.assertEqual(str(message.segment("MSH")[9]), "ORU^R01^ORU_R01")
                self.assertEqual(self.segment_names(message),
                                 ["MSH", "PID"] + ["ORC", "OBR"] * len(samples))
                self.assertEqual(message["PID.F3.R1.C1"], "P-0007")
                self.assertEqual(message["PID.F3.R1.C5"], "MR")
                obrs = message.segments("OBR")
                self.assertEqual([str(obr[3]) for obr in obrs], samples)
                self.assertEqual([str(orc[3]) for orc in message.segments("ORC")], samples)
                self.assertEqual({str(obr[25]) for obr in obrs}, {status})
                self.assertEqual({str(obr[4][0][0]) for obr in obrs}, {code})

    def test_names_with_delimiters_are_escaped_and_read_back_whole(self):
        for name in ("sample final", "sample download", "patient download"):
            with self.subTest(name):
                message, text = self.message(name)
                self.assertEqual(message["PID.F5.R1.C1"], AWKWARD_LAST)
                self.assertEqual(message["PID.F5.R1.C2"], AWKWARD_FIRST)
                self.assertEqual(message["PID.F5.R1.C3"], "Q")
                self.assertIn("O'Brien\\F\\Smith\\S\\Jr^Ann\\T\\Mary\\R\\Lou\\E\\X^Q", text)

    def test_downloads_and_acknowledgements(self):
        message, _ = self.message("sample download")
        self.assertEqual(str(message.segment("MSH")[9]), "OML^O21^OML_O21")
        self.assertEqual(self.segment_names(message), ["MSH", "PID", "ORC", "OBR"])
        self.assertEqual((message["ORC.F1"], message["ORC.F3"]), ("NW", "S-1001"))
        self.assertEqual(message["OBR.F3"], "S-1001")

        message, _ = self.message("patient download")
        self.assertEqual(str(message.segment("MSH")[9]), "ADT^A31^ADT_A05")
        self.assertEqual(self.segment_names(message), ["MSH", "EVN", "PID", "PV1"])
        self.assertEqual(message["PID.F3.R1.C1"], "P-0007")

        for name, reference in (("sample ack", "S-1003"), ("patient ack", "P-0007")):
            message, _ = self.message(name)
            self.assertEqual(str(message.segment("MSH")[9]), "ACK")
            self.assertEqual(self.segment_names(message), ["MSH", "MSA"])
            self.assertEqual((message["MSA.F1"], message["MSA.F2"]), ("AA", reference))

    def test_a_hidden_patient_is_sent_by_a_pseudonym_or_not_at_all(self):
        message, text = self.message("hidden sample report")
        self.assertEqual(message["PID.F3.R1.C1"], "8")
        self.assertEqual(message["PID.F3.R1.C5"], "PI")
        self.assertEqual(message["PID.F5.R1.C1"], "ANONYMOUS")
        self.assertEqual(message["PID.F5.R1.C7"], "S")
        for kept_back in ("P-SECRET", "Hidden", "Person"):
            self.assertNotIn(kept_back, text)
        self.assertEqual(message["OBR.F3"], "S-1002")

        for name in ("hidden patient download", "hidden patient ack"):
            with self.subTest(name):
                self.assertEqual(self.item(name)["state"], 44)
                self.assertEqual(self.item(name)["filePath"], "")

    def test_items_without_a_message_get_a_failure_state_and_no_file(self):
        cases = [("missing sample", 43), ("patient without samples", 43),
                 ("unknown report kind", 46), ("test file", 42)]
        for name, state in cases:
            with self.subTest(name):
                self.assertEqual(self.item(name)["state"], state, self.log)
                self.assertEqual(self.item(name)["filePath"], "")
        written = sorted(os.listdir(self.outbox))
        self.assertEqual(len(written), 9, written)
        self.assertFalse([name for name in written if name.endswith(".part")])


class PathsThatDoNotFit(unittest.TestCase):
    def test_an_outbox_path_over_79_characters_is_reported_not_cut(self):
        data = DataDir()
        try:
            site_dir = data.folder("x" * (60 - len(data.folder(""))))
            data.queuectl("site", "add", "1", "Far", HL7_MODULE, "--info", f"dir={site_dir}")
            data.queuectl("patient", "add", "7", "P-0007", "Smith", "Anna")
            position = data.enqueue(1, "patient-download", "--key", "7")
            host = Taskhost(data)
            try:
                host.scan_and_wait()
            finally:
                host.stop()
            [item] = data.items(1)
            self.assertEqual((item["position"], item["state"], item["filePath"]),
                             (position, 45, ""))
            self.assertEqual(os.listdir(site_dir + "/outbox"), [])
        finally:
            data.close()


class FaultsThatPass(unittest.TestCase):
    """A folder or table that cannot be used now is not the item's fault: it stays queued."""

    def test_items_stay_queued_while_the_outbox_or_a_table_cannot_be_used(self):
        for fault in ("outbox is not a folder", "PATIENT.DBF unreadable"):
            with self.subTest(fault):
                data = DataDir()
                try:
                    self.check(data, fault)
                finally:
                    data.close()

    def check(self, data, fault):
        info = f"dir={data.folder('his')}"
        if fault == "outbox is not a folder":
            blocker = data.folder("blocker")
            open(blocker, "w").close()
            info += f";outbox={blocker}"
        data.queuectl("site", "add", "1", "Hospital", HL7_MODULE, "--info", info)
        data.queuectl("patient", "add", "7", "P-0007", "Smith", "Anna")
        data.queuectl("sample", "add", "1001", "S-1001", "--patient", "7")
        positions = [data.enqueue(1, "sample-report", "--key", "1001", "--report-kind", "final")
                     for _ in range(3)]
        position = positions[0]
        if fault == "PATIENT.DBF unreadable":
            # Not a table file: the record manager cannot open it.
            os.rename(os.path.join(data.path, "PATIENT.DBF"), data.folder("PATIENT.DBF"))
            with open(os.path.join(data.path, "PATIENT.DBF"), "w") as table:
                table.write("not a table")
        host = Taskhost(data)
        try:
            # The items left queued keep the site pending for the next scan.
            host.scan_until(lambda: "items left queued for the site's next outbound pass"
                            in host.log(), what="the stage over")
        finally:
            log = host.log()
            host.stop()
        self.assertEqual([(item["state"], item["filePath"]) for item in data.items(1)],
                         [(1, "")] * 3, log)
        # Said once for the stage, not once per item.
        self.assertIn(f"hl7_translator: item {position} left queued: ", log)
        self.assertEqual(log.count(" left queued: "), 1, log)
        self.assertIn("hl7_translator: 3 items left queued for the site's next outbound pass", log)
        if fault == "PATIENT.DBF unreadable":
            self.assertRegex(log, r"patient 7 cannot be read now \(status \d+\)")
            # Back in place, the next scan writes the message.
            os.rename(data.folder("PATIENT.DBF"), os.path.join(data.path, "PATIENT.DBF"))
            data.enqueue(1, "sample-download", "--key", "1001")
            host = Taskhost(data)
            try:
                host.scan_and_wait()
            finally:
                host.stop()
            item = next(item for item in data.items(1) if item["position"] == position)
            self.assertEqual(item["state"], ITEM_READY)


if __name__ == "__main__":
    unittest.main()
