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

  crash_trials.py --build build-crash [--trials 100] [--seed N] [--keep] [--durability batched]

A trial is reproduced (as far as timing allows) by its own seed: --seed SEED --trials 1.
Needs a build configured with -DQUEUE_CRASH_POINTS=ON.
"""

import argparse
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_world import SITES, World, choose  # noqa: E402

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


def write_some(world, rng, kind, until, notes):
    """One writer: enqueues, receives and scans until `until()` says stop."""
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
        if entry["exit"] not in (0, 1):
            notes["queuectl killed"] = notes.get("queuectl killed", 0) + 1
        if entry["crash point"]:
            notes.setdefault("queuectl reached", []).append(extra["QUEUE_CRASH_POINT"].split(":")[0])
        time.sleep(rng.uniform(0, 0.1))


def crashing_run(world, rng, kind, notes):
    outcome = kill_run(world, rng, kind, notes)
    world.note_unrecorded()
    return outcome


def kill_run(world, rng, kind, notes):
    point = None
    if kind in (1, 3):
        name, most = choose(rng, HOST_POINTS)
        point = "%s:%d" % (name, rng.randint(1, most))
    host = world.start_host(point)
    started = time.time()
    # A random kill comes while the writers run; a crash point is given a few seconds to be hit.
    limit = rng.uniform(0.1, 2.5) if point is None else 4.0
    killer = threading.Timer(limit, lambda: host.poll() is None and host.kill())
    killer.start()
    world.wait_host_ready()
    write_some(world, rng, kind, lambda: host.poll() is not None, notes)
    killer.cancel()
    world.kill_host()
    seconds = time.time() - started
    log = world.host_log()
    if point and ("crash point " + point) in log:
        notes.setdefault("reached", []).append(point.split(":")[0])
        return "crash point %s after %.2f s" % (point, seconds)
    if point:
        return "killed after %.2f s (crash point %s not reached)" % (seconds, point)
    return "killed after %.2f s" % seconds


def last_run(world):
    """The run that must finish the work; returns its faults and the locks it held when idle."""
    faults, held = [], []
    world.start_host()
    if not world.wait_host_ready():
        world.kill_host()
        return ["taskhost did not start: %s" % world.host_log()[-400:]], held
    if not world.run_to_quiescence():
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


def trial(number, total, seed, build, keep, durability):
    rng = random.Random(seed)
    kind = seed % len(KINDS)
    world = World(build, keep=keep, durability=durability)
    notes = {}
    world.set_up(rng)
    runs = [crashing_run(world, rng, kind, notes) for _ in range(rng.randint(1, 3))]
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
        print("  data directory kept: %s; reproduce: %s --build %s --seed %d --trials 1 "
              "--durability %s" % (world.root, sys.argv[0], build, seed, durability))
    world.remove()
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
    args = parser.parse_args()
    for program in ("bin/taskhost", "bin/queuectl", "lib/libqueue.so", "lib/libfast_clock.so",
                    "lib/libtext_translator.so", "lib/libfile_delivery.so"):
        if not os.path.exists(os.path.join(args.build, program)):
            sys.exit("crash_trials: %s/%s is not built" % (args.build, program))
    seed = args.seed if args.seed is not None else int(time.time()) % 1000000 * 100
    print("crash trials on %s (%s durability), first seed %d" % (args.build, args.durability, seed))
    violations = lost = repeats = failed = 0
    reached = {}
    for n in range(args.trials):
        found = trial(n + 1, args.trials, seed + n, args.build, args.keep, args.durability)
        violations += found["violations"]
        failed += found["violations"] > 0
        lost += found["lost"]
        repeats += found["repeats"]
        for point in found["points"]:
            reached[point] = reached.get(point, 0) + 1
    print("crash points reached: %s" % (", ".join(
        "%s %d" % item for item in sorted(reached.items())) or "none"))
    print("%d trials (%s), %d violations%s, %d items lost, %d repeats" % (
        args.trials, args.durability, violations, " (in %d trials)" % failed if failed else "",
        lost, repeats))
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
