"""Loop-mounted ext4 volumes for the crash trials: one that loses its page cache in a power cut,
and a small one that fills up.

A power cut (LoopVolume.shut_down, then mount_what_survived) is simulated in three steps, after
every process that writes to the volume has been killed:

  1. The file system is shut down without flushing anything (EXT4_IOC_SHUTDOWN with
     EXT4_GOING_FLAGS_NOLOGFLUSH): its running journal transaction is aborted, dirty pages are
     never written, and every later read or write on it fails. From here the loop device gets
     nothing more.
  2. The image file is copied as the loop device left it: what the disk got. (The unmount that
     follows still writes to the image, hence the copy.)
  3. The old mount is taken down and the copy mounted in its place, at the same path; ext4
     replays the transactions that reached its journal.

Only what reached the device before the shutdown survives, and for the trial to mean anything
that must be only what was synced. The volume is mounted with commit=600 (the journal commits
at an fsync, a sync or a full journal, not every five seconds), noauto_da_alloc (a file renamed
over another is not written out early) and noatime (the harness's reads dirty nothing), and
during a trial the kernel's periodic write-back leaves our dirty pages alone
(vm.dirty_expire_centisecs raised to an hour by WritebackHeld, and restored after; the flusher's
interval, vm.dirty_writeback_centisecs, can stay: it writes only pages past that age). What is not
modelled: a disk that loses what it was sent before a cache flush (the loop device keeps every
write it was given), torn sector writes, and write-back the kernel starts because the whole
machine has much dirty memory (that makes a trial weaker, never wrong). An fsync on ext4 commits
the whole running transaction, so one program's sync also puts another's unsynced renames and
deletions on disk: a missing sync is caught when no other sync follows it before the cut.

Every volume made here is registered and taken down (unmounted, its loop device detached, its
image removed) by take_down_all(), which the trials call on any exit, including an interrupt.
What a killed harness left behind, sweep_stale() takes down at the next start: each image lies in
its trial's folder beside an "owner" file with the harness's process id.
"""

import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys

EXT4_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
EXT4_GOING_FLAGS_NOLOGFLUSH = 2

CUT_MOUNT_OPTIONS = "commit=600,noauto_da_alloc,noatime"
EXPIRE_SYSCTL = "/proc/sys/vm/dirty_expire_centisecs"
HELD_EXPIRE = 360000  # an hour: longer than any trial

_live = []


def _run(*args, check=True):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), (done.stderr or done.stdout).strip()))
    return done


def unavailable():
    """Why loop volumes cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "not root"
    for program in ("losetup", "mkfs.ext4", "mount", "umount"):
        if shutil.which(program) is None:
            return "no %s" % program
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        return "no loop device"
    return None


class LoopVolume:
    """An ext4 file system in an image file, on a loop device, mounted at mount_point."""

    def __init__(self, image, mount_point, size_mb, options="noatime"):
        self.image, self.mount_point = image, mount_point
        self.size_mb, self.options = size_mb, options
        self.device = None
        self.mounted = False

    def create(self):
        with open(os.path.join(os.path.dirname(self.image), "owner"), "w") as owner:
            owner.write("%d\n" % os.getpid())
        with open(self.image, "wb") as out:
            out.truncate(self.size_mb << 20)
        # No blocks kept for root (the trials run as root), the inode tables and journal written
        # now rather than by a thread in the background during the trial.
        _run("mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0",
             "-E", "lazy_itable_init=0,lazy_journal_init=0", self.image)
        os.makedirs(self.mount_point, exist_ok=True)
        _live.append(self)
        self._attach_and_mount()
        return self

    def _attach_and_mount(self):
        self.device = _run("losetup", "--find", "--show", self.image).stdout.strip()
        _run("mount", "-t", "ext4", "-o", self.options, self.device, self.mount_point)
        self.mounted = True

    def shut_down(self):
        """The moment of the cut: from here the device gets no write."""
        fd = os.open(self.mount_point, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)

    def mount_what_survived(self):
        """After shut_down(): the image copied before the unmount (which still writes to it),
        the old mount taken down and the copy mounted in its place. Nothing may hold a file of
        the old mount open."""
        survivor = self.image + ".cut"
        _run("cp", "--sparse=always", self.image, survivor)
        self._detach()
        os.replace(survivor, self.image)
        self._attach_and_mount()

    def free_bytes(self):
        stat = os.statvfs(self.mount_point)
        return stat.f_bavail * stat.f_frsize

    def _detach(self):
        if self.mounted:
            if _run("umount", self.mount_point, check=False).returncode != 0:
                _run("umount", "-l", self.mount_point, check=False)
            self.mounted = False
        if self.device:
            _run("losetup", "-d", self.device, check=False)
            self.device = None

    def take_down(self, keep_image=False):
        self._detach()
        for path in (self.image + ".cut",) if keep_image else (self.image, self.image + ".cut"):
            if os.path.exists(path):
                os.remove(path)
        if self in _live:
            _live.remove(self)


def take_down_all():
    for volume in list(_live):
        try:
            volume.take_down()
        except Exception as error:  # keep taking the others down
            print("crash_trials: taking down %s: %s" % (volume.mount_point, error),
                  file=sys.stderr)


def end_programs_under(point):
    """SIGKILLs the taskhost and queuectl processes that an ended harness left in a trial's
    folder: those whose working folder or open files lie under point."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.path.basename(os.readlink("/proc/%s/exe" % pid))
            if exe not in ("taskhost", "queuectl"):
                continue
            paths = [os.readlink("/proc/%s/cwd" % pid)] + [
                os.readlink("/proc/%s/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%s/fd" % pid)]
            if any(path == point or path.startswith(point + "/") for path in paths):
                os.kill(int(pid), 9)
        except OSError:
            continue


def sweep_stale(prefix="/tmp/qc"):
    """Takes down the loop volumes under prefix* whose harness has ended without doing so."""
    listed = _run("losetup", "--json", "--list", check=False)
    if listed.returncode != 0 or not listed.stdout.strip():
        return
    for loop in json.loads(listed.stdout).get("loopdevices", []):
        image = loop.get("back-file") or ""
        image = image.split(" (deleted)")[0]
        if not image.startswith(prefix) or os.path.basename(image) not in ("image", "image.cut"):
            continue
        try:
            with open(os.path.join(os.path.dirname(image), "owner")) as owner:
                pid = int(owner.read())
            os.kill(pid, 0)
            continue  # its harness still runs
        except (OSError, ValueError):
            pass
        # The taskhost of a trial writes its log in the trial's folder, beside the image.
        end_programs_under(os.path.dirname(image))
        with open("/proc/mounts") as mounts:
            points = [line.split()[1] for line in mounts if line.split()[0] == loop["name"]]
        for point in points:
            if _run("umount", point, check=False).returncode != 0:
                _run("umount", "-l", point, check=False)
        _run("losetup", "-d", loop["name"], check=False)
        for path in (image, image + ".cut"):
            if path.endswith("image") and os.path.exists(path):
                os.remove(path)
        print("crash_trials: took down %s (%s), left by an earlier run" % (loop["name"], image),
              file=sys.stderr)


class WritebackHeld:
    """Keeps the kernel's periodic write-back from our dirty pages while the trials run, so that a
    power cut loses what was not synced; puts the setting back after, unless someone else has
    changed it meanwhile. A harness killed with SIGKILL leaves it raised."""

    def __enter__(self):
        with open(EXPIRE_SYSCTL) as setting:
            self.before = int(setting.read())
        self.set = max(self.before, HELD_EXPIRE)
        if self.set != self.before:
            self._write(self.set)
        return self

    def __exit__(self, *exc):
        with open(EXPIRE_SYSCTL) as setting:
            now = int(setting.read())
        if now == self.set and self.set != self.before:
            self._write(self.before)
        return False

    @staticmethod
    def _write(value):
        with open(EXPIRE_SYSCTL, "w") as setting:
            setting.write("%d\n" % value)
