"""A data directory of the queue task for the crash trials and the soak: sites of every kind,
the built taskhost and queuectl on it, a ledger of what the writers queued, and the invariants
that must hold on what is left after any crash.

The tables are read straight from their SQLite files (records.data holds each record whole), not
through queuectl, so that a fault of the tool cannot hide a fault of the task.
"""

import fcntl
import os
import random
import signal
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time

HEAD = struct.Struct("<ihi16s12s8sI40s22s")  # QueueHeadRecord, 112 bytes
ITEM = struct.Struct("<iHhII80sh400s")  # QueueItemRecord, 498 bytes
HEAD_LAST_ACTIVITY = 46
TABLES = ("QHEAD.DBF", "QREP.DBF", "SAMPLES.DBF", "PATIENT.DBF", "DEFAULTS.DBF")

# Site states and item states the checks name.
SITE_OUTBOUND_PENDING, SITE_INBOUND_PENDING = 2, 20
ITEM_QUEUED, ITEM_READY, ITEM_DELIVERED, ITEM_INBOUND_FILE, ITEM_READ = 1, 6, 7, 11, 22
TYPE_SAMPLE_DOWNLOAD, TYPE_TRANSLATED_FILE, TYPE_FILE_REQUEST = 3, 8, 10
# Items read from received files get this state, which no pass takes up, so that they stay where
# the inbound pass put them and can be counted.
RECEIVED_ITEM_STATE = 12

CLOCK_FACTOR = 20  # host seconds per real second: the first purge comes 3 s after a start


class Site:
    def __init__(self, number, name, stages, outbound, inbound, expired):
        self.number, self.name, self.stages = number, name, stages
        self.outbound, self.inbound, self.expired = outbound, inbound, expired


# Outbound work goes to 1, 2 and 4, received files to 3 and 4; 5 and 6 are idle for ten days
# and go with the first purge.
SITES = [
    Site(1, "One stage", 1, True, False, False),
    Site(2, "Two stages", 2, True, False, False),
    Site(3, "Inbound", 1, False, True, False),
    Site(4, "Both ways", 2, True, True, False),
    Site(5, "Expired one", 1, True, False, True),
    Site(6, "Expired two", 2, True, False, True),
]


class Item:
    def __init__(self, position, record):
        (self.site, self.type, self.state, self.created, _, path, self.value,
         self.payload) = ITEM.unpack(record)
        self.position = position
        self.path = path.split(b"\0", 1)[0].decode("latin-1")
        self.key = struct.unpack_from("<i", self.payload)[0]


class Ledger:
    """What the writers asked for, and what queuectl said it did."""

    def __init__(self):
        self.enqueues = []  # dicts: site, key, kind, acked, position
        self.receives = []  # dicts: site, keys, name, acked, position
        self.next_key = 1000
        self.next_file = 1

    def key(self):
        self.next_key += 1
        return self.next_key


class World:
    """base: the folder of the data directory ("d") and the site folders ("s1".."s6"), the trial's
    folder unless given (a mounted volume); data: the data directory, when not base/d."""

    def __init__(self, build, root=None, keep=False, durability="full", base=None, data=None):
        self.build = os.path.abspath(build)
        # "batched": the record manager gathers the task's writes (and queuectl's) into batches
        # that commit within a window, so a kill may undo the last reports of a run.
        self.durability = durability
        # Items the site could already take from their final folder while the tables did not
        # record it, at the end of a crashing run: position -> the file's identity then.
        self.unrecorded = {}
        self.bin = os.path.join(self.build, "bin")
        self.lib = os.path.join(self.build, "lib")
        self.root = root or tempfile.mkdtemp(prefix="qc", dir="/tmp")
        self.base = base or self.root
        self.data = data or os.path.join(self.base, "d")
        self.received = os.path.join(self.root, "r")
        self.ledger = Ledger()
        self.host = None
        self.host_runs = 0
        self.clock_base = int(time.time())
        self.keep = keep
        # The queuectl processes running now; once `cutting`, no new one starts (a power cut).
        self.lock = threading.Lock()
        self.running = set()
        self.cutting = False
        # Read-only connections held open across a run (watch_tables), and what the power cuts
        # showed: faults found comparing the tables either side of a cut, and the files that a
        # cut brought back (absent just before it, there after it: path -> identity).
        self.watch = {}
        self.cut_faults = []
        self.undone = {}
        self.cuts = 0

    # ---- running the programs ------------------------------------------------------------------

    def env(self, extra=None):
        env = dict(os.environ)
        env.pop("QUEUE_CRASH_POINT", None)
        env["QUEUE_DATA"] = self.data
        if extra:
            env.update(extra)
        return env

    def spawn(self, args, extra=None):
        """Starts queuectl with args, or returns None once a power cut has begun."""
        with self.lock:
            if self.cutting:
                return None
            process = subprocess.Popen([os.path.join(self.bin, "queuectl"), *args],
                                       env=self.env(extra), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            self.running.add(process)
            return process

    def reap(self, process, timeout=None):
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        with self.lock:
            self.running.discard(process)
        return out, err

    def queuectl(self, *args, extra=None, timeout=60):
        process = self.spawn(args, extra)
        if process is None:
            return subprocess.CompletedProcess(args, -signal.SIGKILL, "", "power cut")
        out, err = self.reap(process, timeout)
        return subprocess.CompletedProcess(args, process.returncode, out, err)

    def kill_everything(self):
        """The processes' half of a power cut: taskhost and every queuectl killed at once, and
        none started after. Returns when they have ended."""
        with self.lock:
            self.cutting = True
            victims = list(self.running)
            if self.host is not None and self.host.poll() is None:
                self.host.send_signal(signal.SIGKILL)
            for process in victims:
                if process.poll() is None:
                    process.send_signal(signal.SIGKILL)
        for process in victims:
            process.wait()
        if self.host is not None:
            self.host.wait()

    def must(self, *args):
        done = self.queuectl(*args)
        if done.returncode != 0:
            raise RuntimeError("queuectl %s: %s%s" % (" ".join(args), done.stdout, done.stderr))
        return done.stdout

    def start_host(self, crash_point=None, clock_factor=CLOCK_FACTOR):
        self.host_runs += 1
        extra = {}
        if clock_factor != 1:
            extra = {
                "LD_PRELOAD": os.path.join(self.lib, "libfast_clock.so"),
                "QUEUE_CLOCK_FACTOR": str(clock_factor),
                "QUEUE_CLOCK_BASE": str(self.clock_base),
            }
        if crash_point:
            extra["QUEUE_CRASH_POINT"] = crash_point
        log = open(os.path.join(self.root, "host-%d.log" % self.host_runs), "w")
        self.host = subprocess.Popen([os.path.join(self.bin, "taskhost"), "--data", self.data],
                                     env=self.env(extra), stdout=log, stderr=subprocess.STDOUT)
        log.close()
        return self.host

    def host_log(self, run=None):
        with open(os.path.join(self.root, "host-%d.log" % (run or self.host_runs)),
                  errors="replace") as log:
            return log.read()

    def wait_host_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.host.poll() is not None:
                return False
            if self.queuectl("status", timeout=10).returncode == 0:
                return True
            time.sleep(0.05)
        return False

    def kill_host(self):
        """SIGKILL, as a power cut would end it. Returns how it ended."""
        if self.host is None:
            return None
        if self.host.poll() is None:
            self.host.send_signal(signal.SIGKILL)
        code = self.host.wait()
        self.host = None
        return code

    def stop_host(self, timeout=20):
        """`queuectl stop` and the exit status, or None when it did not end in time."""
        self.queuectl("stop", timeout=10)
        try:
            code = self.host.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill_host()
            return None
        self.host = None
        return code

    # ---- the data directory ----------------------------------------------------------------------

    def folder(self, site, kind):
        return os.path.join(self.base, "s%d" % site.number, kind)

    @staticmethod
    def file_name(site, position):
        return "site%d-item%d.txt" % (site.number, position)

    def final_file(self, site, position):
        """Where the site takes an item's file from: the outbox after one stage, the transfer
        folder after two."""
        return os.path.join(self.folder(site, "transfer" if site.stages == 2 else "outbox"),
                            self.file_name(site, position))

    def files_for(self, site, position):
        """The files of the site's outbox and transfer folders written for an item."""
        found = []
        for kind in ("outbox", "transfer"):
            folder = self.folder(site, kind)
            if os.path.isdir(folder):
                found += [os.path.join(folder, name) for name in sorted(os.listdir(folder))
                          if name.split(".")[0] == "site%d-item%d" % (site.number, position)
                          or name.startswith("site%d-item%d-" % (site.number, position))]
        return found

    def set_up(self, rng):
        os.makedirs(self.received, exist_ok=True)
        self.must("init", self.data)
        if self.durability == "batched":
            with open(os.path.join(self.data, "recman.toml"), "a") as settings:
                settings.write('durability = "batched"\n')
        text = os.path.join(self.lib, "libtext_translator.so")
        delivery = os.path.join(self.lib, "libfile_delivery.so")
        for site in SITES:
            args = ["site", "add", str(site.number), site.name, text,
                    "--info", "dir=%s" % os.path.join(self.base, "s%d" % site.number)]
            if site.stages == 2:
                args += ["--second", delivery]
            self.must(*args)
        for site in SITES:
            for _ in range(rng.randint(1, 4) if site.outbound else 0):
                self.enqueue(site.number, rng)
            for _ in range(rng.randint(1, 2) if site.inbound and not site.outbound else 0):
                self.receive(site.number, rng)
        self.age_expired_sites()

    def age_expired_sites(self):
        """Sets the expired sites' lastActivity ten days back. lastActivity is in no key, so the
        record's bytes are all that change; the change count moves as with any update."""
        ten_days_ago = self.clock_base - 10 * 86400
        db = sqlite3.connect(os.path.join(self.data, "QHEAD.DBF"), timeout=10)
        with db:
            for position, data in db.execute("SELECT position, data FROM records").fetchall():
                head = HEAD.unpack(data)
                if any(s.expired and s.number == head[0] for s in SITES):
                    data = bytearray(data)
                    struct.pack_into("<I", data, HEAD_LAST_ACTIVITY, ten_days_ago)
                    db.execute("UPDATE records SET data = ?, change_count = change_count + 1 "
                               "WHERE position = ?", (bytes(data), position))
        db.close()

    def received_text(self, keys):
        lines = ["# received by a crash trial", "format queue-item 1"]
        for key in keys:
            lines += ["item", "type %d" % TYPE_SAMPLE_DOWNLOAD, "key %d" % key, "end"]
        return "\n".join(lines) + "\n"

    # ---- writers ---------------------------------------------------------------------------------

    def enqueue_args(self, site, rng):
        entry = {"site": site, "acked": False, "position": None}
        if rng.random() < 0.1:
            entry.update(kind="file-request", key=None)
            args = ["enqueue", "--site", str(site), "--type", "file-request"]
        else:
            entry.update(kind="sample-download", key=self.ledger.key())
            args = ["enqueue", "--site", str(site), "--type", "sample-download",
                    "--key", str(entry["key"])]
        return entry, args

    def batch_args(self, sites, rng):
        """`enqueue --from`: two to five items for the given sites in one run, all or none."""
        number = self.ledger.next_file
        self.ledger.next_file += 1
        lines, keys = [], []
        for _ in range(rng.randint(2, 5)):
            keys.append(self.ledger.key())
            lines.append("--site %d --type sample-download --key %d" % (choose(rng, sites),
                                                                          keys[-1]))
        path = os.path.join(self.received, "batch%d.txt" % number)
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
        entry = {"batch": keys, "acked": False, "position": None}
        return entry, ["enqueue", "--from", path]

    def receive_args(self, site, rng):
        number = self.ledger.next_file
        self.ledger.next_file += 1
        keys = [self.ledger.key() for _ in range(rng.randint(2, 4))]
        name = "f%d.txt" % number
        path = os.path.join(self.received, name)
        with open(path, "w") as out:
            out.write(self.received_text(keys))
        entry = {"site": site, "keys": keys, "name": name, "acked": False, "position": None}
        return entry, ["receive", path, "--site", str(site)]

    def run_writer(self, entry, args, extra=None, kill_after=None):
        """Runs one queuectl write; kill_after (seconds) SIGKILLs it if it is still running then.
        Records whether queuectl acknowledged it and the item it named."""
        process = self.spawn(args, extra)
        if process is None:
            entry.update(exit=None)
            entry["crash point"] = False
            return entry
        if kill_after is not None:
            try:
                process.wait(kill_after)
            except subprocess.TimeoutExpired:
                process.send_signal(signal.SIGKILL)
        out, err = self.reap(process)
        entry["exit"] = process.returncode
        entry["crash point"] = "crash point " in err
        if process.returncode != 0:
            entry["stderr"] = err[-300:]
        if process.returncode == 0:
            entry["acked"] = True
            words = out.split()
            if "batch" in entry:
                pass
            elif "queued" in words[:1]:
                entry["position"] = int(words[2])
            elif "as" in words:
                entry["position"] = int(words[words.index("as") + 2])
        # A refusal (the site waits in the other pending state) changes nothing and is not kept.
        if process.returncode != 1 or "batch" in entry:
            (self.ledger.enqueues if args[0] == "enqueue" else self.ledger.receives).append(entry)
        return entry

    def enqueue(self, site, rng, extra=None, kill_after=None):
        entry, args = self.enqueue_args(site, rng)
        return self.run_writer(entry, args, extra, kill_after)

    def receive(self, site, rng, extra=None, kill_after=None):
        entry, args = self.receive_args(site, rng)
        return self.run_writer(entry, args, extra, kill_after)

    # ---- reading the tables ----------------------------------------------------------------------

    def connect(self, table):
        """A read-only connection: it never checkpoints, so the harness's reads put nothing on
        disk (a sync of ours before a power cut would save what the programs did not)."""
        return sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, table), uri=True,
                               timeout=10)

    def records(self, table):
        db = self.connect(table)
        try:
            return db.execute("SELECT position, data FROM records ORDER BY position").fetchall()
        finally:
            db.close()

    def heads(self):
        heads = {}
        for position, data in self.records("QHEAD.DBF"):
            head = HEAD.unpack(data)
            heads[head[0]] = {"state": head[1], "reference": head[2], "lastActivity": head[6]}
        return heads

    def items(self):
        return [Item(position, data) for position, data in self.records("QREP.DBF")]

    def quiescent(self):
        """No site waits for a pass and every expired site is gone."""
        heads = self.heads()
        pending = [n for n, h in heads.items() if h["state"] in (SITE_OUTBOUND_PENDING,
                                                                 SITE_INBOUND_PENDING)]
        expired = [s.number for s in SITES if s.expired and s.number in heads]
        return not pending and not expired

    def unacknowledged_copies(self):
        """The copies in the inbound folders of receives that never said "received" (killed, or
        refused): a receive killed between its copy and its item leaves its copy to the purge,
        which sweeps the copies no item names."""
        return [path for path in (os.path.join(self.data, "inbound", str(entry["site"]),
                                               entry["name"])
                                  for entry in self.ledger.receives if not entry["acked"])
                if os.path.exists(path)]

    def run_to_quiescence(self, timeout=90):
        """Scans until nothing is left to do. True when that came within the timeout."""
        deadline = time.time() + timeout
        next_scan = 0
        while time.time() < deadline:
            if self.host.poll() is not None:
                return False
            if time.time() >= next_scan:
                self.queuectl("scan", timeout=10)
                next_scan = time.time() + 2
            if self.quiescent():
                # Once more after a scan, so that a pass that began meanwhile has ended too.
                self.queuectl("scan", timeout=10)
                time.sleep(0.5)
                if self.quiescent():
                    return True
            time.sleep(0.1)
        return False

    # ---- hand-overs a kill kept from the tables ----------------------------------------------------

    @staticmethod
    def identity(path):
        """What tells one write of a file from another: a new write is a new file renamed into
        place."""
        try:
            info = os.stat(path)
        except FileNotFoundError:
            return None
        return (info.st_ino, info.st_mtime_ns)

    def recorded(self, site, item):
        """Whether the tables record the item as handed over to its site."""
        if site.stages == 2:
            return item.state == ITEM_DELIVERED
        return item.state == ITEM_READY and item.path == self.final_file(site, item.position)

    def note_unrecorded(self):
        """After a crashing run: the items whose file waits in the site's final folder while the
        tables do not record it (a kill between the file and its report, or a batch of reports
        that the kill undid). The next run hands them over again or finds them in place; check()
        counts the first kind as repeats."""
        sites = {s.number: s for s in SITES}
        for item in self.items():
            site = sites.get(item.site)
            if site is None or item.type in (TYPE_TRANSLATED_FILE, TYPE_FILE_REQUEST) or \
                    item.state == RECEIVED_ITEM_STATE or self.recorded(site, item):
                continue
            identity = self.identity(self.final_file(site, item.position))
            if identity is not None:
                self.unrecorded.setdefault(item.position, identity)

    def repeats(self, items):
        """Items handed over twice: noted as unrecorded after a kill, recorded now, and their
        file in the final folder written again since."""
        sites = {s.number: s for s in SITES}
        repeated = []
        for item in items:
            site = sites.get(item.site)
            noted = self.unrecorded.get(item.position)
            if site is None or noted is None or not self.recorded(site, item):
                continue
            if self.identity(self.final_file(site, item.position)) not in (None, noted):
                repeated.append(item.position)
        return repeated

    # ---- either side of a power cut ------------------------------------------------------------------

    def watch_tables(self):
        """Opens a read-only connection to every table and keeps it, while the programs run. After
        a kill it shows each table as its last announced commit left it: a commit becomes
        visible to readers only after its sync (synchronous=FULL), whereas a connection opened
        after the kill would rebuild the log's index and also show a commit whose sync a killed
        process never finished."""
        for table in TABLES:
            if table not in self.watch:
                db = self.connect(table)
                db.execute("SELECT count(*) FROM records").fetchall()
                self.watch[table] = db

    def unwatch_tables(self):
        for db in self.watch.values():
            db.close()
        self.watch = {}

    def tables_view(self, watched=True):
        """{table: {position: (change count, data)}}, from the watching connections or new ones."""
        view = {}
        for table in TABLES:
            db = self.watch[table] if watched else self.connect(table)
            try:
                view[table] = {position: (count, data) for position, count, data in db.execute(
                    "SELECT position, change_count, data FROM records")}
            finally:
                if not watched:
                    db.close()
        return view

    def note_lost_commits(self, before, after):
        """Every record the tables showed before a cut must be there after it, as it was or
        changed since (a higher change count: a commit synced but not yet announced when its
        process was killed). Only the purge deletes, and only an expired site's head and items."""
        expired = {s.number for s in SITES if s.expired}
        for table, records in before.items():
            for position, (count, data) in sorted(records.items()):
                now = after[table].get(position)
                where = "%s record %d (change count %d)" % (table, position, count)
                if now is None:
                    if table in ("QHEAD.DBF", "QREP.DBF") and \
                            struct.unpack_from("<i", data)[0] in expired:
                        continue
                    self.cut_faults.append(where + " was gone after the power cut")
                elif now[0] < count or (now[0] == count and now[1] != data):
                    self.cut_faults.append(where + " was back at change count %d after the power "
                                           "cut" % now[0])

    def checked_folders(self):
        """The folders where no file may lie that no item names."""
        folders = [self.folder(s, kind) for s in SITES for kind in ("outbox", "transfer")]
        inbound = os.path.join(self.data, "inbound")
        if os.path.isdir(inbound):
            folders += [os.path.join(inbound, n) for n in sorted(os.listdir(inbound))]
        return [folder for folder in folders if os.path.isdir(folder)]

    def list_files(self):
        """{path: identity} of every file in the checked folders."""
        listing = {}
        for folder in self.checked_folders():
            for name in os.listdir(folder):
                identity = self.identity(os.path.join(folder, name))
                if identity is not None:
                    listing[os.path.join(folder, name)] = identity
        return listing

    def note_cut(self, before, after):
        """The listings either side of a cut; returns (files the cut took or changed back,
        deletions it undid)."""
        self.cuts += 1
        back = {path: identity for path, identity in after.items() if path not in before}
        self.undone.update(back)
        return sum(after.get(p) != i for p, i in before.items()), len(back)

    def resurrected(self, path):
        """Whether path is a file that a power cut brought back, untouched since."""
        return path in self.undone and self.identity(path) == self.undone[path]

    # ---- what a running host must not hold -------------------------------------------------------

    def held_locks(self, tries=3):
        """Record locks and write transactions the idle task holds: those seen at every one of a
        few looks a moment apart (a timed purge may hold one briefly)."""
        seen = None
        for attempt in range(tries):
            now = set(self.locks_now())
            seen = now if seen is None else seen & now
            if not seen:
                return []
            time.sleep(0.3)
        return sorted(seen)

    def locks_now(self):
        held = []
        f_ofd_getlk = getattr(fcntl, "F_OFD_GETLK", 36)
        for table in TABLES:
            path = os.path.join(self.data, table)
            lock_path = path + ".lock"
            if os.path.exists(lock_path):
                fd = os.open(lock_path, os.O_RDWR)
                try:
                    probe = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
                    answer = fcntl.fcntl(fd, f_ofd_getlk, probe)
                    kind, _, start, length, _ = struct.unpack("hhqqi4x", answer)
                    if kind != fcntl.F_UNLCK:
                        held.append("%s: record lock at position %d (length %d)" %
                                    (table, start, length))
                finally:
                    os.close(fd)
            db = sqlite3.connect(path, timeout=2, isolation_level=None)
            try:
                db.execute("BEGIN IMMEDIATE")
                db.execute("ROLLBACK")
            except sqlite3.OperationalError as error:
                held.append("%s: write transaction held (%s)" % (table, error))
            finally:
                db.close()
        return held

    # ---- the invariants ----------------------------------------------------------------------------

    def check(self, finished, held):
        """Every invariant on the data directory as the task left it: a list of (name, faults).
        Sets self.lost (items that a writer was told were queued or received and that the
        tables no longer hold, each also a fault) and self.repeated (items handed over twice)."""
        heads = self.heads()
        items = self.items()
        self.lost = 0
        self.repeated = self.repeats(items)
        sites = {s.number: s for s in SITES}
        by_position = {item.position: item for item in items}
        named = {os.path.normpath(item.path) for item in items if item.path}
        # A delivered file is named by its item's name in the transfer folder; once the purge
        # took the item, the file waits for its pick-up and is named by nothing.
        for item in items:
            site = sites.get(item.site)
            if site and site.stages == 2 and item.state == ITEM_DELIVERED:
                named.add(os.path.join(self.folder(site, "transfer"),
                                       self.file_name(site, item.position)))
        checks = []

        # Every item queued is delivered exactly once, or waits in a site that a pass will take.
        faults = []
        keys_seen = {}
        for item in items:
            if item.type == TYPE_TRANSLATED_FILE or item.state == RECEIVED_ITEM_STATE:
                continue
            site = sites.get(item.site)
            head = heads.get(item.site)
            where = "item %d of site %d (type %d, state %d, file %r)" % (
                item.position, item.site, item.type, item.state, item.path)
            if item.type == TYPE_SAMPLE_DOWNLOAD:
                keys_seen.setdefault(item.key, []).append(item.position)
            if site is None or head is None:
                faults.append(where + ": its site has no head")
                continue
            if item.state == ITEM_QUEUED:
                if head["state"] != SITE_OUTBOUND_PENDING:
                    faults.append(where + ": queued, but the site is in state %d" % head["state"])
                continue
            if item.state == ITEM_READY and site.stages == 2 and item.type != TYPE_FILE_REQUEST:
                if head["state"] != SITE_OUTBOUND_PENDING:
                    faults.append(where + ": ready for the second stage, but the site is in "
                                          "state %d" % head["state"])
                continue
            if item.type == TYPE_FILE_REQUEST:
                # Marked ready by the pass itself, with no file, at either kind of site.
                if item.state != ITEM_READY or item.path:
                    faults.append(where + ": a file request not ready, or naming a file")
                continue
            # One stage: ready, naming its outbox file. Two stages: delivered, its path cleared,
            # the file in the transfer folder under the item's name.
            expected = ITEM_DELIVERED if site.stages == 2 else ITEM_READY
            final = self.folder(site, "transfer" if site.stages == 2 else "outbox")
            file = os.path.join(final, self.file_name(site, item.position))
            if item.state != expected:
                faults.append(where + ": neither queued nor %s" % (
                    "delivered" if expected == ITEM_DELIVERED else "ready"))
            elif expected == ITEM_READY and item.path != file:
                faults.append(where + ": ready, but it does not name %s" % file)
            elif expected == ITEM_DELIVERED and item.path:
                faults.append(where + ": delivered, but it still names a file")
            if item.state == expected:
                if not os.path.isfile(file):
                    faults.append(where + ": %s is not there" % file)
                else:
                    with open(file, errors="replace") as delivered:
                        if ("key %d\n" % item.key) not in delivered.read():
                            faults.append(where + ": %s does not hold the item's key" % file)
            copies = self.files_for(site, item.position)
            if len(copies) > 1 or (item.state == expected and copies != [file]):
                faults.append(where + ": files written for it: %s" % copies)
        for key, positions in keys_seen.items():
            if len(positions) > 1:
                faults.append("key %d queued once is in items %s" % (key, positions))
        for entry in self.ledger.enqueues:
            if "batch" in entry:
                present = [key for key in entry["batch"] if key in keys_seen]
                if entry["acked"]:
                    self.lost += len(entry["batch"]) - len(present)
                if (entry["acked"] and len(present) != len(entry["batch"])) or \
                        (entry["exit"] == 1 and present) or 0 < len(present) < len(entry["batch"]):
                    faults.append("a batch of keys %s (%s) left keys %s in the queue" % (
                        entry["batch"], "acknowledged" if entry["acked"] else "exit %s" % entry["exit"], present))
                continue
            site = sites[entry["site"]]
            if not entry["acked"] or site.expired:
                continue
            item = by_position.get(entry["position"])
            if item is None or item.site != site.number or (
                    entry["key"] is not None and item.key != entry["key"]):
                self.lost += 1
                faults.append("the enqueue of key %s for site %d, acknowledged as item %s, is not "
                              "in the queue" % (entry["key"], site.number, entry["position"]))
        checks.append(("every item queued is delivered exactly once or waits", faults))

        # Every received file's items are there exactly once, or the file is still queued.
        faults = []
        received_keys = {}
        for item in items:
            if item.state == RECEIVED_ITEM_STATE:
                received_keys.setdefault((item.site, item.key), []).append(item.position)
        known = set()
        for entry in self.ledger.receives:
            counts = [len(received_keys.get((entry["site"], key), [])) for key in entry["keys"]]
            known.update((entry["site"], key) for key in entry["keys"])
            copy = os.path.join(self.data, "inbound", str(entry["site"]), entry["name"])
            files = [i for i in items if i.type == TYPE_TRANSLATED_FILE and i.site == entry["site"]
                     and i.payload.split(b"\0", 1)[0] == ("received " + entry["name"]).encode()]
            where = "received %s for site %d" % (entry["name"], entry["site"])
            if entry["acked"] and not files:
                self.lost += len(entry["keys"])
                faults.append(where + " (acknowledged as item %s): no file item" % entry["position"])
                continue
            if not files:
                if any(counts):
                    faults.append(where + ": items added %s without a file item" % counts)
                continue
            if len(files) > 1:
                faults.append(where + ": %d file items" % len(files))
            item = files[0]
            if item.state == ITEM_INBOUND_FILE:
                if any(counts):
                    faults.append(where + ": still queued, yet items were added %s" % counts)
                if not item.path or not os.path.isfile(item.path):
                    faults.append(where + ": still queued, but its copy %r is gone" % item.path)
            elif item.state == ITEM_READ:
                self.lost += counts.count(0)
                if counts != [1] * len(counts):
                    faults.append(where + ": read, items present %s times (keys %s)" %
                                  (counts, entry["keys"]))
                if item.path or os.path.exists(copy):
                    faults.append(where + ": read, but its copy is still there")
            else:
                faults.append(where + ": the file item ended in state %d" % item.state)
        for (site, key), positions in received_keys.items():
            if (site, key) not in known:
                faults.append("items %s of site %d hold key %d of no received file" %
                              (positions, site, key))
        checks.append(("every received file's items are there exactly once or it waits", faults))

        faults = ["item %d of site %d names %s, which is not there" % (i.position, i.site, i.path)
                  for i in items if i.path and not os.path.exists(i.path)]
        checks.append(("no item names a missing file", faults))

        faults = []
        for folder in self.checked_folders():
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                purged = [s for s in SITES if s.expired and folder == self.folder(s, "transfer")
                          and s.number not in heads]
                if purged and name.startswith("site%d-item" % purged[0].number) and \
                        not name.startswith("."):
                    continue
                if path not in named:
                    faults.append("%s is named by no item%s" % (
                        path, " (deleted before a power cut, back after it)"
                        if self.resurrected(path) else ""))
        checks.append(("no file in an outbox, transfer or inbound folder that no item names",
                       faults))

        checks.append(("no lock left held", held))

        if self.cuts:
            checks.append(("every commit the tables showed before a power cut is there after it",
                           list(self.cut_faults)))

        faults = []
        for table in TABLES:
            db = sqlite3.connect(os.path.join(self.data, table), timeout=10)
            try:
                result = [row[0] for row in db.execute("PRAGMA integrity_check")]
            except sqlite3.DatabaseError as error:
                result = [str(error)]
            finally:
                db.close()
            if result != ["ok"]:
                faults.append("%s: %s" % (table, "; ".join(result[:3])))
        checks.append(("every table passes the integrity check", faults))

        faults = list(finished)
        for number, head in heads.items():
            if head["state"] in (SITE_OUTBOUND_PENDING, SITE_INBOUND_PENDING):
                faults.append("site %d still in state %d" % (number, head["state"]))
        for site in SITES:
            if site.expired and (site.number in heads or any(i.site == site.number for i in items)):
                faults.append("expired site %d is still there" % site.number)
        checks.append(("the restarted task finishes the work", faults))
        return checks

    def remove(self):
        if not self.keep:
            subprocess.run(["rm", "-rf", self.root])


def choose(rng, choices):
    return choices[rng.randrange(len(choices))]


__all__ = ["World", "SITES", "choose", "random"]
