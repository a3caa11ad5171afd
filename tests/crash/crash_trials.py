#!/usr/bin/env python3
"""Crash trials: the queue task killed with SIGKILL at random moments and at named crash points,
with queuectl writers beside it (some of them killed too), restarted, run to quiescence, and the
data directory checked after every trial.

Each trial builds a data directory in /tmp with six sites (one and two stages, outbound and
inbound work, two expired sites), runs one to three crashing runs of taskhost while writers queue
items and received files, then a last run that must finish the work. The invariants are printed
per trial; the last line is the summary ("100 trials (full), 0 violations, 0 items lost,
2 repeats"). Exit status 1 when any invariant was broken; the data directory of such a trial is
kept for a look.

With --durability batched the data directory batches the record manager's writes (recman.toml):
a kill may then undo the last reports of a run, and the items they recorded are handed over again.
The invariants are the same. A repeat, in either mode, is an item whose file lay in the site's
final folder at a kill without the tables recording it, and which the next run wrote again: the
site may have taken it twice. Repeats are counted, not violations; items lost (queued or received
for a writer that was told so, and gone) are violations, and counted too.

With --mode power-cut the data directory and the site folders lie on an ext4 volume on a loop
device (volumes.py says how a cut is made and what it models), and every crashing run ends in a
power cut instead of a kill: taskhost and the running queuectl are killed at once (at a random
moment, at a crash point of taskhost, or right after a queuectl died at its own), the volume is
shut down without a flush and what reached its device mounted again, and the next run starts on
that. The invariants are the same, and one more: every record the tables showed just before a cut
is there after it (or changed since, or an expired site's, deleted by the purge).

With --mode full-disk the data directory (the tables, notes and received copies) lies on a small
ext4 volume that a ballast file leaves between none and 2 MB free, so that it fills during the
crashing runs while the writers keep going; before the last run the ballast goes, as an operator
makes room before a restart. The invariants are the same: above all, every enqueue and receive
that queuectl acknowledged is in QREP.DBF after the restart.

Both modes need root and a loop device; where there is none they print why and do nothing.

  crash_trials.py --build build-crash [--trials 100] [--seed N] [--keep] [--durability batched]
                  [--mode kill|power-cut|full-disk]

A trial is reproduced (as far as timing allows) by its own seed: --seed SEED --trials 1.
Needs a build configured with -DQUEUE_CRASH_POINTS=ON.
"""

import argparse
import contextlib
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_world import CLOCK_FACTOR, SITES, World, choose  # noqa: E402
import volumes  # noqa: E402

# Named points in the task, its callbacks and the example translators (in taskhost), with the
# largest hit count a trial picks for them.
HOST_POINTS = [
    ("text-written", 3),       # text_translator: the outbox file complete, not yet reported
    ("unxlate-added", 3),      # text_translator: inside unxlate_file after an add
    ("delivery-copied", 3),    # file_delivery: placed in the transfer folder, not yet reported
    ("report-updated", 4),     # item status callback: the item updated, its old file not deleted
    ("pass-item", 8),          # a pass between two items of a site
    ("inbound-unxlated", 2),   # inbound pass: unxlate_file returned, nothing committed
    ("inbound-committed", 2),  # inbound pass: the file's items committed, the file not deleted
    ("purge-deleted", 3),      # purge pass: an item deleted, its file not yet
    ("site-finished", 3),      # a pass ended a site's work, its state not yet written
]
# Named points in queuectl.
QUEUECTL_POINTS = ["head-marked", "item-inserted", "receive-copied", "batch-item:2",
                   "batch-committed"]

KINDS = ["taskhost killed at random moments", "taskhost crash points",
         "queuectl killed at random moments", "crash points in queuectl and taskhost"]

MODES = {"kill": "", "power-cut": "power cut", "full-disk": "full disk"}
CUT_VOLUME_MB = 128
FULL_VOLUME_MB = 32
MOST_ROOM = 2 << 20  # the most a full-disk trial leaves free at its start
FULL = 128 << 10  # a volume with less free is full: a table's next log page may not fit

# The world of the trial running now, so that an interrupt can end its processes before its volume
# is taken down.
current = None


def write_some(world, rng, kind, until, notes, cut=False):
    """One writer: enqueues, receives and scans until `until()` says stop. With cut, a queuectl
    that reaches its crash point brings the power cut."""
    next_scan = time.time() + rng.uniform(0.5, 1.5)
    while not until():
        outbound = [s.number for s in SITES if s.outbound and not s.expired]
        inbound = [s.number for s in SITES if s.inbound]
        extra, kill_after = None, None
        if kind == 2 and rng.random() < 0.4:
            kill_after = rng.uniform(0.001, 0.03)
        if kind == 3 and rng.random() < 0.3:
            extra = {"QUEUE_CRASH_POINT": choose(rng, QUEUECTL_POINTS)}
        if time.time() >= next_scan:
            # Not more often: a scan asked for within a second of the last one puts the pass off.
            world.queuectl("scan", timeout=10)
            next_scan = time.time() + rng.uniform(1.2, 2.0)
            continue
        roll = rng.random()
        if roll < 0.1:
            entry, batch = world.batch_args(outbound, rng)
            entry = world.run_writer(entry, batch, extra, kill_after)
        elif roll < 0.7:
            entry = world.enqueue(choose(rng, outbound), rng, extra, kill_after)
        else:
            entry = world.receive(choose(rng, inbound), rng, extra, kill_after)
        if entry["exit"] is None:
            break
        if entry["exit"] not in (0, 1):
            notes["queuectl killed"] = notes.get("queuectl killed", 0) + 1
        if entry["exit"] > 0:
            notes["writes refused"] = notes.get("writes refused", 0) + 1
        if entry["crash point"]:
            notes.setdefault("queuectl reached", []).append(extra["QUEUE_CRASH_POINT"].split(":")[0])
            if cut:
                notes["cut at a queuectl crash point"] = \
                    notes.get("cut at a queuectl crash point", 0) + 1
                world.kill_everything()
                break
        time.sleep(rng.uniform(0, 0.1))


def crashing_run(world, rng, kind, notes, mode, volume, ballast):
    """One run ended by a kill or a power cut; on a full volume, noted when it filled it."""
    if mode == "power-cut":
        return kill_run(world, rng, kind, notes, volume)
    outcome = kill_run(world, rng, kind, notes)
    if mode == "full-disk":
        if volume.free_bytes() < FULL:
            notes["runs that filled the volume"] = notes.get("runs that filled the volume", 0) + 1
        with room_to_read(ballast):
            world.note_unrecorded()
    else:
        world.note_unrecorded()
    return outcome


def kill_run(world, rng, kind, notes, volume=None):
    """A run of taskhost with writers beside it, ended by a kill, or with a volume by a power
    cut of it."""
    point = None
    if kind in (1, 3):
        name, most = choose(rng, HOST_POINTS)
        point = "%s:%d" % (name, rng.randint(1, most))
    world.cutting = False
    if volume:
        world.watch_tables()
    host = world.start_host(point)
    started = time.time()
    # A random kill comes while the writers run; a crash point is given a few seconds to be hit.
    # A random cut may also come after the first purge (3 s after the start), whose deletions it
    # may undo.
    limit = rng.uniform(0.1, 5.0 if volume else 2.5) if point is None else 4.0
    if volume:
        # The cut comes at the moment taskhost ends, whatever ended it.
        killer = threading.Timer(limit, world.kill_everything)
        watcher = threading.Thread(target=lambda: (host.wait(), world.kill_everything()),
                                   daemon=True)
        watcher.start()
    else:
        killer = threading.Timer(limit, lambda: host.poll() is None and host.kill())
    killer.daemon = True
    killer.start()
    world.wait_host_ready()
    # Half of the random cuts come after the writers have gone quiet (as a power cut often
    # comes to an idle machine), so that the task's last deletions are followed by no sync of
    # another program.
    quiet = started + limit - rng.uniform(0.2, 2.0) \
        if volume and point is None and rng.random() < 0.5 else None
    write_some(world, rng, kind, lambda: host.poll() is not None or world.cutting or
               (quiet is not None and time.time() >= quiet), notes, cut=volume is not None)
    if quiet is not None:
        host.wait()
    killer.cancel()
    if volume:
        world.kill_everything()
        watcher.join()
        world.host = None
        power_cut(world, volume, notes)
    else:
        world.kill_host()
    seconds = time.time() - started
    log = world.host_log()
    ended = "power cut" if volume else "killed"
    if point and ("crash point " + point) in log:
        notes.setdefault("reached", []).append(point.split(":")[0])
        return "%scrash point %s after %.2f s" % ("power cut at " if volume else "", point,
                                                   seconds)
    if point:
        return "%s after %.2f s (crash point %s not reached)" % (ended, seconds, point)
    return "%s after %.2f s" % (ended, seconds)


def power_cut(world, volume, notes):
    """With every process ended: what the site could take and what the tables showed, then the
    cut, and the tables compared with what they showed. Notes how many files the cut took back
    (written, or deleted, and not yet on disk): what shows that a cut loses something."""
    world.note_unrecorded()
    before = world.tables_view()
    listing = world.list_files()
    volume.shut_down()
    world.unwatch_tables()
    volume.mount_what_survived()
    world.note_lost_commits(before, world.tables_view(watched=False))
    taken, back = world.note_cut(listing, world.list_files())
    for name, count in (("files the cut took back", taken), ("deletions the cut undid", back)):
        if count:
            notes[name] = notes.get(name, 0) + count


class room_to_read:
    """Between two runs on a full volume: a little room for our reads (SQLite builds the log's
    index in its -shm file), and the volume as full as before after them."""

    SLACK = 1 << 20

    def __init__(self, ballast):
        self.ballast = ballast

    def __enter__(self):
        self.size = os.path.getsize(self.ballast)
        os.truncate(self.ballast, max(0, self.size - self.SLACK))
        return self

    def __exit__(self, *exc):
        fd = os.open(self.ballast, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            os.posix_fallocate(fd, 0, self.size)
        except OSError:
            pass  # as full as it gets
        finally:
            os.close(fd)
        return False


def fill(volume, rng):
    """Leaves between none and MOST_ROOM bytes free on the tables' volume; returns the ballast."""
    ballast = os.path.join(volume.mount_point, "ballast")
    size = max(0, volume.free_bytes() - rng.randint(0, MOST_ROOM))
    fd = os.open(ballast, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        if size:
            os.posix_fallocate(fd, 0, size)
        os.fsync(fd)
    finally:
        os.close(fd)
    return ballast


# Real seconds from a start until its first purge is over: a minute of the host's clock, and a
# second for the pass.
FIRST_PURGE_SECONDS = 60.0 / CLOCK_FACTOR + 1.0


def last_run(world):
    """The run that must finish the work; returns its faults and the locks it held when idle."""
    faults, held = [], []
    started = time.time()
    world.start_host()
    if not world.wait_host_ready():
        world.kill_host()
        return ["taskhost did not start: %s" % world.host_log()[-400:]], held
    quiet = world.run_to_quiescence()
    # A copy that a killed receive left is the purge's to sweep: when there is one, the run
    # lasts until its first purge (a minute of the host's clock) has come and gone.
    if quiet and world.unacknowledged_copies():
        time.sleep(max(0.0, started + FIRST_PURGE_SECONDS - time.time()))
        quiet = world.run_to_quiescence()
    if not quiet:
        if world.host.poll() is not None:
            faults.append("taskhost ended by itself (exit %s): %s" % (
                world.host.returncode, world.host_log()[-300:].replace("\n", " | ")))
        else:
            faults.append("the work was not done within 90 s")
    held = world.held_locks()
    code = world.stop_host()
    if code != 0:
        faults.append("taskhost did not stop cleanly (exit %s)" % code)
    return faults, held


def trial(number, total, seed, build, keep, durability, mode):
    global current
    rng = random.Random(seed)
    kind = seed % len(KINDS)
    root = tempfile.mkdtemp(prefix="qc", dir="/tmp")
    volume = None
    if mode == "power-cut":
        volume = volumes.LoopVolume(os.path.join(root, "image"), os.path.join(root, "v"),
                                    CUT_VOLUME_MB, volumes.CUT_MOUNT_OPTIONS).create()
        world = World(build, root=root, keep=keep, durability=durability,
                      base=volume.mount_point)
    elif mode == "full-disk":
        volume = volumes.LoopVolume(os.path.join(root, "image"), os.path.join(root, "t"),
                                    FULL_VOLUME_MB).create()
        world = World(build, root=root, keep=keep, durability=durability,
                      data=os.path.join(volume.mount_point, "d"))
    else:
        world = World(build, root=root, keep=keep, durability=durability)
    current = world
    try:
        return run_trial(number, total, seed, build, durability, mode, rng, kind, world, volume)
    finally:
        world.kill_everything()
        world.unwatch_tables()
        if volume is not None:
            if world.keep and volume.mounted:
                subprocess.run(["cp", "-a", volume.mount_point, os.path.join(root, "volume")])
            volume.take_down(keep_image=world.keep)
        world.remove()
        current = None


def run_trial(number, total, seed, build, durability, mode, rng, kind, world, volume):
    notes = {}
    world.set_up(rng)
    if mode == "power-cut":
        # The trial begins with its set-up on disk: the harness makes the sites' folders and
        # files itself, without syncs of its own.
        subprocess.run(["sync", "-f", volume.mount_point], check=True)
    ballast = fill(volume, rng) if mode == "full-disk" else None
    runs = [crashing_run(world, rng, kind, notes, mode, volume, ballast)
            for _ in range(rng.randint(1, 3))]
    if ballast:
        os.remove(ballast)
    world.cutting = False
    finished, held = last_run(world)
    checks = world.check(finished, held)
    enqueues, receives = world.ledger.enqueues, world.ledger.receives
    print("trial %d/%d (seed %d, %s): %s; %d items queued (%d acknowledged), %d files received "
          "(%d acknowledged)%s%s" % (
              number, total, seed, KINDS[kind], "; ".join(runs), len(enqueues),
              sum(e["acked"] for e in enqueues), len(receives), sum(e["acked"] for e in receives),
              "".join("; %s: %d" % (k, v) for k, v in notes.items() if isinstance(v, int)),
              "; handed over again: items %s" % world.repeated if world.repeated else ""))
    violations = 0
    for name, faults in checks:
        print("  %-4s %s" % ("ok" if not faults else "FAIL", name))
        for fault in faults:
            print("         " + fault)
        violations += len(faults)
    if violations:
        world.keep = True
        with open(os.path.join(world.root, "ledger.json"), "w") as out:
            json.dump({"enqueues": enqueues, "receives": receives}, out, indent=1)
        print("  data directory kept: %s%s; reproduce: %s --build %s --seed %d --trials 1 "
              "--durability %s --mode %s" % (
                  world.root, " (the volume's files in volume/, its image in image)"
                  if volume else "", sys.argv[0], build, seed, durability, mode))
    sys.stdout.flush()
    return {"violations": violations, "lost": world.lost, "repeats": len(world.repeated),
            "points": notes.get("reached", []) + notes.get("queuectl reached", [])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-crash")
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of the first trial (default: from the clock)")
    parser.add_argument("--keep", action="store_true", help="keep every data directory")
    parser.add_argument("--durability", choices=("full", "batched"), default="full",
                        help="the record manager's durability in the trials' data directories")
    parser.add_argument("--mode", choices=sorted(MODES), default="kill",
                        help="kills only (the default), power cuts of the data's volume, or a "
                             "full volume under the tables")
    args = parser.parse_args()
    for program in ("bin/taskhost", "bin/queuectl", "lib/libqueue.so", "lib/libfast_clock.so",
                    "lib/libtext_translator.so", "lib/libfile_delivery.so"):
        if not os.path.exists(os.path.join(args.build, program)):
            sys.exit("crash_trials: %s/%s is not built" % (args.build, program))
    label = ", ".join(filter(None, (MODES[args.mode], args.durability)))
    if args.mode != "kill":
        reason = volumes.unavailable()
        if not reason:
            volumes.sweep_stale()
            reason = probe_volume()
        if reason:
            print("crash trials (%s) skipped: %s; they need root and a loop device" % (
                label, reason))
            return 0
    seed = args.seed if args.seed is not None else int(time.time()) % 1000000 * 100
    print("crash trials on %s (%s durability%s), first seed %d" % (
        args.build, args.durability, ", " + MODES[args.mode] if MODES[args.mode] else "", seed))
    # An interrupt or a SIGTERM ends the trial's processes and takes its volume down.
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started in the background
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(130))
    violations = lost = repeats = failed = 0
    reached = {}
    try:
        with volumes.WritebackHeld() if args.mode == "power-cut" else contextlib.nullcontext():
            for n in range(args.trials):
                found = trial(n + 1, args.trials, seed + n, args.build, args.keep,
                              args.durability, args.mode)
                violations += found["violations"]
                failed += found["violations"] > 0
                lost += found["lost"]
                repeats += found["repeats"]
                for point in found["points"]:
                    reached[point] = reached.get(point, 0) + 1
    finally:
        if current is not None:
            current.kill_everything()
        volumes.take_down_all()
    print("crash points reached: %s" % (", ".join(
        "%s %d" % item for item in sorted(reached.items())) or "none"))
    print("%d trials (%s), %d violations%s, %d items lost, %d repeats" % (
        args.trials, label, violations, " (in %d trials)" % failed if failed else "",
        lost, repeats))
    return 1 if violations else 0


def probe_volume():
    """Why a loop volume cannot be mounted here (a container may refuse), or None."""
    root = tempfile.mkdtemp(prefix="qcprobe", dir="/tmp")
    volume = volumes.LoopVolume(os.path.join(root, "image"), os.path.join(root, "m"), 16)
    try:
        volume.create()
        return None
    except (RuntimeError, OSError) as error:
        return str(error)
    finally:
        volume.take_down()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    sys.exit(main())
