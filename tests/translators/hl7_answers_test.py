"""What libmllp_delivery.so makes of each answer of a site's system, through the real task: final
answers give the item its state, passing ones leave it ready for a later pass, and a message the
system does not answer holds up the rest of its stage only where the site asks for that."""

import os
import re
import time
import unittest

from hl7_peer import (DataDir, HL7_MODULE, ITEM_DELIVERED, ITEM_READY, MLLP_MODULE, RemoteSite,
                      Taskhost, free_port, wait_until)

MLLP_REJECTED = 40
LEFT_READY = " left ready: "


class Site:
    """Site 1 with both HL7 stages, pointed at `peer`, in a fresh data directory."""

    def __init__(self, test, peer, extra=""):
        self.data = DataDir()
        test.addCleanup(self.data.close)
        self.data.queuectl("patient", "add", "7", "P-0007", "Smith", "Anna")
        self.data.queuectl("sample", "add", "1001", "S-1001", "--patient", "7")
        self.dir = self.data.folder("his")
        self.data.queuectl("site", "add", "1", "Hospital", HL7_MODULE, "--second", MLLP_MODULE,
                           "--info", f"dir={self.dir};peer={peer};wait=1{extra}")
        self.host = None

    def enqueue(self, count):
        return [self.data.enqueue(1, "sample-download", "--key", "1001") for _ in range(count)]

    def start(self, test):
        self.host = Taskhost(self.data)
        test.addCleanup(self.host.stop)

    def items(self):
        return {item["position"]: item for item in self.data.items(1)}

    def pass_until(self, done, what):
        """A scan, and the wait until `done` holds. A scan asked for while a pass runs comes
        after it."""
        self.data.queuectl("scan")
        wait_until(done, limit=60, what=what)

    def left_ready_lines(self):
        return [line for line in self.host.log().splitlines() if LEFT_READY in line]


class Answers(unittest.TestCase):
    def test_each_answer_gives_the_item_its_state(self):
        # answer, site information added, state, whether the message stays in the outbox
        cases = [
            ("AA", "", ITEM_DELIVERED, False),
            ("CA", "", ITEM_DELIVERED, False),
            ("AE", "", ITEM_READY, True),
            ("CE", "", ITEM_READY, True),
            ("AR", "", MLLP_REJECTED, False),
            ("CR", "", MLLP_REJECTED, False),
            ("AR", ";later=AE,CE,AR", ITEM_READY, True),
            ("AE", ";later=none", MLLP_REJECTED, False),
            ("silent", "", ITEM_READY, True),
        ]
        for answer, extra, state, kept in cases:
            with self.subTest(answer=answer, info=extra):
                remote = RemoteSite(answer)
                self.addCleanup(remote.close)
                site = Site(self, remote.peer, extra)
                position, = site.enqueue(1)
                site.start(self)
                if state == ITEM_READY:
                    site.pass_until(lambda: site.left_ready_lines(), "the message left ready")
                else:
                    site.host.scan_and_wait()
                site.host.stop()
                log = site.host.log()
                item = site.items()[position]
                self.assertEqual(item["state"], state, log)
                self.assertEqual(len(remote.messages), 1, log)
                name = f"site1-item{position}.hl7"
                self.assertEqual(os.listdir(site.dir + "/outbox"), [name] if kept else [], log)
                if kept:
                    self.assertEqual(item["filePath"], f"{site.dir}/outbox/{name}")
                    # Said once, with the item and its age.
                    lines = site.left_ready_lines()
                    self.assertEqual(len(lines), 1, log)
                    self.assertRegex(lines[0], rf"; item {position}, \d+ s old; ")
                else:
                    self.assertEqual(item["filePath"], "")
                rejected = os.path.exists(f"{site.dir}/rejected/{name}")
                self.assertEqual(rejected, state == MLLP_REJECTED, log)

    def test_a_repeated_or_stray_answer_is_not_taken_for_the_next_message(self):
        for mode in ("AA-twice", "stray-first"):
            with self.subTest(mode):
                remote = RemoteSite(mode)
                self.addCleanup(remote.close)
                site = Site(self, remote.peer)
                positions = site.enqueue(3)
                site.start(self)
                site.host.scan_and_wait()
                items = site.items()
                log = site.host.log()
                self.assertEqual([items[p]["state"] for p in positions], [ITEM_DELIVERED] * 3, log)
                self.assertEqual([m["MSH.F10"] for m in remote.messages],
                                 [f"Q1-{p}" for p in positions])
                self.assertEqual(remote.connections, 1)
                self.assertNotIn(LEFT_READY, log)

    def test_a_site_that_is_down_then_busy_gets_the_message_once(self):
        port = free_port()
        site = Site(self, f"127.0.0.1:{port}")
        position, = site.enqueue(1)
        site.start(self)
        # Down: nothing listens. taskhost's start-up scan is the first pass; a scan asked for now
        # would be a second one, and the passes below would be counted wrong.
        wait_until(lambda: len(site.left_ready_lines()) == 1, limit=60, what="the start-up pass")
        self.assertIn("cannot connect to 127.0.0.1:", site.left_ready_lines()[0])
        # Up, and busy twice: "try again" each time.
        remote = RemoteSite("AA", answers=["AE", "AE"], port=port)
        self.addCleanup(remote.close)
        for passes in (2, 3):
            # The site's head back in state 2 is what a retry needs; the pass puts it there
            # itself for a message it left ready.
            wait_until(lambda: site.data.head_state(1) == 2, what="the site pending")
            site.pass_until(lambda: len(site.left_ready_lines()) == passes, f"pass {passes}")
            self.assertEqual(site.items()[position]["state"], ITEM_READY, site.host.log())
        self.assertIn("to be sent again, the site's system answered AE",
                      site.left_ready_lines()[-1])
        site.pass_until(lambda: site.items()[position]["state"] == ITEM_DELIVERED, "delivered")
        self.assertEqual([m["MSH.F10"] for m in remote.messages], [f"Q1-{position}"] * 3)
        site.host.scan_and_wait()
        self.assertEqual(len(remote.messages), 3, site.host.log())
        self.assertEqual(os.listdir(site.dir + "/outbox"), [])


class Order(unittest.TestCase):
    def test_a_message_never_answered_holds_up_the_rest_only_in_order(self):
        # order= in the site information (None: not given), the messages (of four, by index)
        # never answered, those delivered, those sent, the end of the log line
        cases = [
            ("go-on", [1], [0, 2, 3], [0, 1, 2, 3],
             "1 left ready, the rest of the stage went on (order=go-on)"),
            ("in-order", [1], [0], [0, 1],
             "1 left ready, 2 not sent: the rest of the stage waits for it (order=in-order)"),
            (None, [1], [0], [0, 1],
             "1 left ready, 2 not sent: the rest of the stage waits for it (order=in-order)"),
            # A system that answers nothing at all does not cost `wait` for each message.
            ("go-on", [1, 2], [0], [0, 1, 2],
             "2 left ready, 1 not sent: two messages in a row not answered: nothing more goes"),
        ]
        for order, unanswered, delivered, sent, rest in cases:
            with self.subTest(order=order, unanswered=unanswered):
                remote = RemoteSite("AA")
                self.addCleanup(remote.close)
                site = Site(self, remote.peer, f";order={order}" if order else "")
                positions = site.enqueue(4)
                stuck = positions[unanswered[0]]
                remote.never_answer = {f"Q1-{positions[i]}" for i in unanswered}
                created = site.items()[stuck]["created"]
                # The item is older than its message: the age is the item's, not the file's.
                time.sleep(2)
                asked = time.time()
                site.start(self)
                # taskhost's start-up scan works the site; a scan asked for as well would be a
                # second pass, sending the stuck message again before the stop.
                wait_until(lambda: site.left_ready_lines(), limit=60,
                           what="the stuck message left ready")
                seen = time.time()
                site.host.stop()
                log = site.host.log()
                items = site.items()
                got = [i for i, p in enumerate(positions) if items[p]["state"] == ITEM_DELIVERED]
                self.assertEqual(got, delivered, log)
                for i, position in enumerate(positions):
                    if i not in delivered:
                        self.assertEqual(items[position]["state"], ITEM_READY, log)
                        self.assertTrue(os.path.exists(items[position]["filePath"]), log)
                self.assertEqual([m["MSH.F10"] for m in remote.messages],
                                 [f"Q1-{positions[i]}" for i in sent], log)
                lines = site.left_ready_lines()
                self.assertEqual(len(lines), 1, log)
                self.assertIn(f"site1-item{stuck}.hl7 left ready: 127.0.0.1:", lines[0])
                self.assertIn("no answer within the time limit (wait=1)", lines[0])
                age = int(re.search(rf"; item {stuck}, (\d+) s old; ", lines[0]).group(1))
                # Not answered at least a second after the scan was asked for.
                self.assertGreaterEqual(age, int(asked + 1) - created, lines[0])
                self.assertLessEqual(age, int(seen) - created, lines[0])
                self.assertIn(rest, lines[0])


if __name__ == "__main__":
    unittest.main()
