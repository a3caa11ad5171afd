#!/usr/bin/env python3
"""The soak: queuectl writers, receives, scans and inspections beside one running task for a set
time, on the real clock; then the work run to its end and the crash trials' invariants checked,
with taskhost's resident memory and open descriptors sampled over the whole run.

  soak.py --build build-crash [--seconds 600]

The last line is the summary. Exit status 1 when an invariant was broken or the samples grew.
"""

import argparse
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crash"))
from queue_world import SITES, World, choose  # noqa: E402

SAMPLE_SECONDS = 5


def sample(pid):
    """Resident memory in kB and the number of open descriptors of a process."""
    rss = 0
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def flat(values, slack):
    """A series is flat when its second half rises no more than `slack` over its first half's
    highest value: a cache that fills early is fine, a steady climb is not."""
    half = len(values) // 2
    if half == 0:
        return True
    return max(values[half:]) <= max(values[:half]) + slack


def writer(world, rng, stop, counts, lock):
    outbound = [s.number for s in SITES if s.outbound and not s.expired]
    inbound = [s.number for s in SITES if s.inbound]
    while not stop.is_set():
        roll = rng.random()
        with lock:
            if roll < 0.65:
                entry, args = world.enqueue_args(choose(rng, outbound), rng)
                kind = "enqueue"
            elif roll < 0.85:
                entry, args = world.receive_args(choose(rng, inbound), rng)
                kind = "receive"
            else:
                entry, args, kind = None, None, "look"
        if kind == "look":
            world.queuectl(*choose(rng, [["heads", "--json"], ["site", "list"],
                                         ["items", "--site", str(choose(rng, outbound))]]))
            counts["look"] += 1
        else:
            done = world.run_writer(entry, args)
            counts[kind + (" refused" if done["exit"] == 1 else "")] += 1
        time.sleep(rng.uniform(0.02, 0.12))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-crash")
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    world = World(args.build)
    world.set_up(rng)
    host = world.start_host(clock_factor=1)
    if not world.wait_host_ready():
        sys.exit("soak: taskhost did not start: %s" % world.host_log())
    print("soak: %d s on %s (seed %d), taskhost process %d" % (args.seconds, world.root, seed,
                                                               host.pid))
    sys.stdout.flush()

    stop = threading.Event()
    lock = threading.Lock()
    counts = {k: 0 for k in ("enqueue", "enqueue refused", "receive", "receive refused", "look",
                             "scan")}
    threads = [threading.Thread(target=writer, args=(world, random.Random(seed + n), stop,
                                                     counts, lock)) for n in range(2)]
    for thread in threads:
        thread.start()
    samples = []
    started = time.time()
    next_sample = started
    next_scan = started + 1
    while time.time() - started < args.seconds and host.poll() is None:
        now = time.time()
        if now >= next_sample:
            samples.append(sample(host.pid))
            next_sample += SAMPLE_SECONDS
        if now >= next_scan:
            world.queuectl("scan", timeout=30)
            counts["scan"] += 1
            # A scan asked for within a second of the last one puts the pass off.
            next_scan = now + rng.uniform(1.5, 4)
        time.sleep(0.1)
    stop.set()
    for thread in threads:
        thread.join()

    finished = []
    if host.poll() is not None:
        finished.append("taskhost ended during the soak (exit %s)" % host.returncode)
        held = []
    else:
        if not world.run_to_quiescence(timeout=300):
            finished.append("the work was not done within 300 s of the last write")
        samples.append(sample(host.pid))
        held = world.held_locks()
        code = world.stop_host()
        if code != 0:
            finished.append("taskhost did not stop cleanly (exit %s)" % code)
    checks = world.check(finished, held)
    violations = 0
    for name, faults in checks:
        print("  %-4s %s" % ("ok" if not faults else "FAIL", name))
        for fault in faults[:20]:
            print("         " + fault)
        if len(faults) > 20:
            print("         ... and %d more" % (len(faults) - 20))
        violations += len(faults)

    rss = [s[0] for s in samples]
    fds = [s[1] for s in samples]
    rss_flat = flat(rss, max(2048, max(rss) // 10))  # kB: 2 MB or a tenth, whichever is more
    fds_flat = flat(fds, 2)
    per_minute = 60 // SAMPLE_SECONDS
    print("  highest RSS per minute (kB): %s; after the work was done: %d" % (
        " ".join(str(max(rss[i:i + per_minute])) for i in range(0, len(rss) - 1, per_minute)),
        rss[-1]))
    print("  most descriptors per minute: %s; after the work was done: %d" % (
        " ".join(str(max(fds[i:i + per_minute])) for i in range(0, len(fds) - 1, per_minute)),
        fds[-1]))
    items = world.items()
    print("soak: %d s, %d items queued (%d refused), %d files received (%d refused), %d scans, "
          "%d looks, %d items in the queue at the end; taskhost RSS %d-%d kB (%s), descriptors "
          "%d-%d (%s); %d violations" % (
              args.seconds, counts["enqueue"], counts["enqueue refused"], counts["receive"],
              counts["receive refused"], counts["scan"], counts["look"], len(items), min(rss),
              max(rss), "flat" if rss_flat else "GROWING", min(fds), max(fds),
              "flat" if fds_flat else "GROWING", violations))
    if violations or not rss_flat or not fds_flat:
        print("soak: data directory kept: %s" % world.root)
        return 1
    world.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
