#!/usr/bin/env python3
"""A first run and later runs on each file system users build on: ext4,
XFS and Btrfs on loop images, tmpfs, overlayfs (the tree in its lower
layer, as a container's image holds it) and bindfs, and FAT, exFAT and NTFS
through their FUSE drivers, as a table.

On each, a copy of the example staging tree is run on three times: a first
run; a later run over its own records; and, where the file system holds
them, a later run over a Control record given another mode (0640) and an
access ACL (a named user who may write). Every run must end 0 with the
confirmation line alone (through FUSE, which keeps its locks to itself
here, with the one line that says so), and leave records whose bytes are those of a run
on the build's own file system. A new record must have the access that a
file created in place in its directory gets there (mode, owner, group and
ACL, as the file system shows them: FAT's one mode on FAT), and a replaced
one the access it had: what the README promises, that a record keeps who
may reach it as a write in place would. Where a rename cannot replace a
file (Debian 13's fusefat), a later run must instead fail at its first
record, saying so, and leave the earlier records as they were.

On each kernel file system, a run that waits for another, held at its
first fdatasync, must name it: `Waiting for process PID (voverodedaz) ...`.
On Btrfs a snapshot made meanwhile repeats the lock file's inode number
under the same device, and another process that locks its copies must not
be named instead.

Everything is mounted in a mount namespace of the harness's own, over a
tmpfs that holds the images, so a killed harness leaves no mount behind:
its FUSE drivers run in the foreground as its children, killed with it, and
its loop devices are set to detach themselves once their file system is
gone with the namespace.

usage: file_systems.py TOOL EXAMPLE_STAGING_TREE
A row that cannot run here (no driver, no loop device, no FUSE) is skipped,
saying why, and the test exits 77 when any was; under VOVERODEDAZ_CI=true it fails.
"""
import contextlib
import ctypes
import errno
import fcntl
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

from loop_image import LoopImage, MachineFailure, clear_if_backed_by, identity, step

DB = "Apps/Admin/!Hoddrix/Resources/!Packages/"
RECORDS = ["Info/Hoddrix/Control", "Info/Hoddrix/Copyright", "Info/Hoddrix/Files",
           "Available", "Status"]
CHANGED = "Info/Hoddrix/Control"
CONFIRMATION = b"Resources.Packages updated for installed Hoddrix\n"
# What a run says through FUSE without lock forwarding, as every FUSE driver
# of this table is: its lock is its view's alone.
UNSHARED_LOCK = (b"The lock of 'Apps/Admin/!Hoddrix/Resources/!Packages' is kept where other "
                 b"views of the tree cannot see it (FUSE without lock forwarding): runs through "
                 b"them do not wait for this one, and no leftover temporary is removed\n")
ACL = "system.posix_acl_access"
# linux/loop.h: the requests; struct loop_config, its struct loop_info64
# after the backing descriptor and the block size, and lo_flags in that.
LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LOOP_CONFIG_SIZE = 304
LOOP_CONFIG_INFO = 8
LO_FLAGS_OFFSET = 52
LO_FLAGS_AUTOCLEAR = 4
ATTACH_TRIES = 20
PR_SET_PDEATHSIG = 1
MOUNT_SECONDS = 20
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000

libc = ctypes.CDLL(None, use_errno=True)


class CannotRun(Exception):
    """What this machine lacks for a row. CI promises every row but those
    that no root it runs in could have (`promised` false)."""

    def __init__(self, reason, promised=True):
        super().__init__(reason)
        self.promised = promised


def die_with_the_harness():
    """A child's first act: it is killed when the harness ends, however."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def shared_mounts():
    """The mounts that pass their changes on to other namespaces."""
    with open("/proc/self/mountinfo") as mounts:
        fields = [line.split(" - ")[0].split() for line in mounts]
    return [words[4] for words in fields if any(w.startswith("shared:") for w in words[6:])]


def mount_privately_or_skip():
    """A mount namespace of the harness's own, private all the way down,
    so that its mounts go with it, however it ends."""
    before = os.readlink("/proc/self/ns/mnt")
    if libc.unshare(CLONE_NEWNS) != 0:
        raise CannotRun("no mount namespace of its own can be made: " +
                        os.strerror(ctypes.get_errno()))
    # In a chroot into a plain directory "/" is no mount and cannot be made
    # private; its mounts may be private already, as CI's fresh roots are.
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0 and shared_mounts():
        raise CannotRun("the mounts of its namespace cannot be made private: " +
                        os.strerror(ctypes.get_errno()))
    if os.readlink("/proc/self/ns/mnt") == before:
        raise CannotRun("the mount namespace did not change")


class KernelImage(LoopImage):
    """A loop image of any type, attached with the flag that detaches it
    once nothing holds it, in one call (LOOP_CONFIGURE), through a
    descriptor that the harness holds until the file system holds the
    device: a harness killed at any moment leaves it attached to nothing."""

    def __init__(self, file, mount_point, fs_type):
        super().__init__(file, mount_point)
        self.fs_type = fs_type
        self.held = None

    def attach(self):
        image = os.open(self.file, os.O_RDWR | os.O_CLOEXEC)
        control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
        try:
            for attempt in range(ATTACH_TRIES):
                device = "/dev/loop%d" % fcntl.ioctl(control, LOOP_CTL_GET_FREE)
                fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
                config = bytearray(LOOP_CONFIG_SIZE)
                struct.pack_into("=I", config, 0, image)
                struct.pack_into("=I", config, LOOP_CONFIG_INFO + LO_FLAGS_OFFSET,
                                 LO_FLAGS_AUTOCLEAR)
                try:
                    fcntl.ioctl(fd, LOOP_CONFIGURE, bytes(config))
                    self.device, self.held = device, fd
                    return
                except OSError as error:
                    os.close(fd)
                    # Another process took the free device first.
                    if error.errno != errno.EBUSY:
                        raise MachineFailure("attaching the image", ["LOOP_CONFIGURE", device],
                                             str(error))
                time.sleep(0.05 * (attempt + 1))
            raise MachineFailure("attaching the image", ["LOOP_CONFIGURE"], "every device was busy")
        finally:
            os.close(control)
            os.close(image)

    def let_go(self):
        """Once the file system holds the device, the harness need not."""
        if self.held is not None:
            os.close(self.held)
            self.held = None

    def mount(self, options="defaults"):
        if self.device is None:
            self.attach()
        step("mounting the %s image" % self.fs_type,
             ["mount", "-t", self.fs_type, "-o", options, self.device, self.mount_point])
        self.mounted = True
        self.let_go()

    def release(self):
        self.let_go()
        super().release()

    def close(self):
        self.unmount()
        self.detach()

    def detach(self):
        """Unmounted, the device may have detached itself already, or be
        doing so: it is cleared if not, and waited for either way."""
        if self.device is None:
            return
        clear_if_backed_by(self.device, {identity(self.file)})
        deadline = time.monotonic() + 30
        while self.holds():
            if time.monotonic() > deadline:
                raise MachineFailure("detaching the image", ["LOOP_CLR_FD", self.device],
                                     "%s still holds %s" % (self.device, self.file))
            time.sleep(0.01)
        self.device = None


class FuseMount:
    """A FUSE driver run in the foreground as the harness's child, and the
    directory it serves."""

    def __init__(self, command, mount_point, log):
        self.command = command
        self.mount_point = mount_point
        self.log = log
        self.driver = None

    def mount(self):
        with open(self.log, "wb") as log:
            self.driver = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log, preexec_fn=die_with_the_harness)
        deadline = time.monotonic() + MOUNT_SECONDS
        while not os.path.ismount(self.mount_point):
            if self.driver.poll() is not None or time.monotonic() > deadline:
                with open(self.log, errors="replace") as log:
                    said = log.read()[-400:]
                raise MachineFailure("mounting through FUSE", self.command,
                                     "the driver ended %s; it said: %s" % (self.driver.poll(), said))
            time.sleep(0.01)

    def close(self):
        if self.driver is None:
            return
        if os.path.ismount(self.mount_point):
            step("unmounting the FUSE mount", ["umount", self.mount_point])
        try:
            self.driver.wait(MOUNT_SECONDS)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        self.driver = None

    def release(self):
        if self.driver is not None:
            subprocess.run(["umount", "-l", self.mount_point], stderr=subprocess.DEVNULL)
            self.driver.kill()
            self.driver.wait()
            self.driver = None


class PlainMount:
    """A mount with no device or driver of its own: tmpfs, overlayfs."""

    def __init__(self, command, mount_point):
        self.command = command
        self.mount_point = mount_point
        self.mounted = False

    def mount(self):
        step("mounting", self.command)
        self.mounted = True

    def close(self):
        if self.mounted:
            step("unmounting", ["umount", self.mount_point])
            self.mounted = False

    def release(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.mount_point], stderr=subprocess.DEVNULL)
            self.mounted = False


# How each file system is made and mounted. Each takes the row's own
# directory, the function that fills a directory with the staging tree, and
# the row's list of mounts, to which it adds each before making it, the
# outermost last, so that the row lets go of whatever was made; it returns
# the stage.

def loop_image(fs_type, size, mkfs):
    def made(row, fill, mounts):
        needs(*mkfs[:1], "losetup", "mount", "umount")
        if not os.path.exists("/dev/loop-control"):
            raise CannotRun("this root has no loop devices (/dev/loop-control)")
        image = KernelImage(os.path.join(row, "image"), os.path.join(row, "mnt"), fs_type)
        step("making an image", ["truncate", "-s", size, image.file])
        step("making the file system", mkfs + [image.file])
        os.mkdir(image.mount_point)
        mounts.append(image)
        mount_or_skip(image, fs_type)
        return fill(image.mount_point)
    return made


def tmpfs(row, fill, mounts):
    point = os.path.join(row, "mnt")
    os.mkdir(point)
    mounts.append(PlainMount(["mount", "-t", "tmpfs", "tmpfs", point], point))
    mount_or_skip(mounts[-1], "tmpfs")
    return fill(point)


def overlay(row, fill, mounts):
    layers = {name: os.path.join(row, name) for name in ("lower", "upper", "work", "merged")}
    for layer in layers.values():
        os.mkdir(layer)
    stage = fill(layers["lower"])
    mounts.append(PlainMount(["mount", "-t", "overlay", "overlay", "-o",
                              "lowerdir=%(lower)s,upperdir=%(upper)s,workdir=%(work)s" % layers,
                              layers["merged"]], layers["merged"]))
    mount_or_skip(mounts[-1], "overlay")
    return os.path.join(layers["merged"], os.path.basename(stage))


def fuse(driver, options=(), image_size=None, mkfs=(), on_loop=False):
    """A FUSE file system: `driver` with `options` over an image made by
    `mkfs` (on a loop device where the driver asks for a block device), or
    over a plain directory of the row's where there is no image."""
    def made(row, fill, mounts):
        needs(driver, *mkfs[:1])
        if not os.path.exists("/dev/fuse"):
            raise CannotRun("this root has no /dev/fuse")
        point = os.path.join(row, "mnt")
        os.mkdir(point)
        if image_size is None:
            source = os.path.join(row, "source")
            os.mkdir(source)
        else:
            source = os.path.join(row, "image")
            step("making an image", ["truncate", "-s", image_size, source])
            step("making the file system", list(mkfs) + [source])
            if on_loop:
                if not os.path.exists("/dev/loop-control"):
                    raise CannotRun("this root has no loop devices (/dev/loop-control)")
                device = KernelImage(source, point, "fuseblk")
                mounts.append(device)
                device.attach()
                source = device.device
        served = FuseMount([driver] + list(options) + [source, point], point,
                           os.path.join(row, "driver.log"))
        mounts.append(served)
        served.mount()
        if on_loop:
            device.let_go()
        return fill(point)
    return made


def needs(*commands):
    for command in commands:
        if shutil.which(command) is None:
            raise CannotRun(command + " is not installed")


def mount_or_skip(mount, fs_type):
    try:
        mount.mount()
    except MachineFailure as failure:
        with open("/proc/filesystems") as known:
            if fs_type not in known.read().split():
                raise CannotRun("the kernel has no %s driver: %s" % (fs_type, failure))
        raise


def release(mounts):
    for mount in reversed(mounts):
        mount.release()


# The file systems: what makes each, the type the kernel then shows for the
# stage, and which changes of a record's access each holds, those that the
# later run over a changed record must keep.
FILE_SYSTEMS = [
    ("ext4", loop_image("ext4", "64M", ["mkfs.ext4", "-q", "-F"]), "ext4", ("mode", "acl")),
    ("XFS", loop_image("xfs", "300M", ["mkfs.xfs", "-q", "-f"]), "xfs", ("mode", "acl")),
    ("Btrfs", loop_image("btrfs", "256M", ["mkfs.btrfs", "-q", "-f"]), "btrfs", ("mode", "acl")),
    ("tmpfs", tmpfs, "tmpfs", ("mode", "acl")),
    ("overlayfs", overlay, "overlay", ("mode", "acl")),
    ("bindfs", fuse("bindfs", ["-f"]), "fuse", ("mode", "acl")),
    ("FAT", fuse("fusefat", ["-f", "-o", "rw+"], "64M", ["mkfs.vfat"]), "fuse.fusefat", ()),
    ("exFAT", fuse("mount.exfat-fuse", ["-d"], "64M", ["mkfs.exfat"], on_loop=True), "fuseblk",
     ()),
    ("NTFS", fuse("ntfs-3g", ["-o", "no_detach"], "64M", ["mkntfs", "-q", "-F", "-f"]), "fuse",
     ()),
]


def copy_tree(source, destination):
    """The staging tree's directories and files, with no attribute a file
    system may refuse (FAT takes no chmod): what a user's copy leaves."""
    os.mkdir(destination)
    for name in sorted(os.listdir(source)):
        path = os.path.join(source, name)
        if os.path.isdir(path):
            copy_tree(path, os.path.join(destination, name))
        else:
            shutil.copyfile(path, os.path.join(destination, name))


def acl_of(path_or_fd):
    try:
        return os.getxattr(path_or_fd, ACL)
    except OSError as error:
        if error.errno in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
            return None
        raise


def access_of(status, acl):
    return {"mode": "%04o" % stat.S_IMODE(status.st_mode), "owner": status.st_uid,
            "group": status.st_gid, "ACL": acl.hex() if acl else "none"}


def access(path):
    return access_of(os.stat(path), acl_of(path))


def created_in_place(directory):
    """The access a file created in `directory` gets there."""
    probe = os.path.join(directory, ".probe")
    fd = os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)
    try:
        return access_of(os.fstat(fd), acl_of(fd))
    finally:
        os.close(fd)
        os.unlink(probe)


def mounted_type(path):
    """The type of the file system that holds `path`, as the kernel's list
    of mounts names it (FUSE's with its driver's subtype)."""
    found, kind = "", None
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            point, fs_type = line.split()[1:3]
            point = point.replace("\\040", " ")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(found):
                found, kind = point, fs_type
    return kind


def run(tool, stage):
    return subprocess.run([tool], cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def records(stage):
    found = {}
    for record in RECORDS:
        try:
            with open(os.path.join(stage, DB + record), "rb") as f:
                found[record] = f.read()
        except FileNotFoundError:
            found[record] = None
    return found


def differences(what, expected, found):
    return ["%s: %s %s, not %s" % (what, key, found[key], expected[key])
            for key in expected if found[key] != expected[key]]


def judged_run(tool, stage, expected_access, reference):
    """One run and what is wrong with it: its ending, its records' bytes and
    their access against `expected_access` (by record)."""
    result = run(tool, stage)
    said = UNSHARED_LOCK if (mounted_type(stage) or "").startswith("fuse") else b""
    if result.returncode != 0 or result.stdout != CONFIRMATION or result.stderr != said:
        return ["it ended %d, printing %r and %r" % (result.returncode, result.stdout,
                                                      result.stderr)]
    problems = []
    for record, held in records(stage).items():
        if held != reference[record]:
            problems.append("%s holds %s" % (record, "nothing" if held is None else
                                             "other bytes than on the build's file system"))
        else:
            problems += differences(record, expected_access[record],
                                    access(os.path.join(stage, DB + record)))
    return problems


def replaces_by_rename(directory):
    """Whether a rename onto an existing file replaces it here, as POSIX
    says; Debian 13's fusefat refuses it (EEXIST)."""
    probes = [os.path.join(directory, name) for name in (".probe-from", ".probe-to")]
    for probe in probes:
        os.close(os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
    try:
        os.rename(*probes)
        return True
    except FileExistsError:
        return False
    finally:
        for probe in probes:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(probe)


def refused_run(tool, stage, expected_access, reference):
    """A run over earlier records on a file system whose rename cannot
    replace them: it must fail at the first record, saying so, and leave
    every earlier record as it was, with no temporary beside them."""
    result = run(tool, stage)
    control = DB.rstrip("/") + "/" + CHANGED
    said = UNSHARED_LOCK + (
        "Cannot rename the new '%s' into place: File exists\n"
        "Unable to create Hoddrix Info control file at '%s'\n" % (control, control)).encode()
    if result.returncode != 254 or result.stdout != b"" or result.stderr != said:
        return ["it ended %d, printing %r and %r" % (result.returncode, result.stdout,
                                                      result.stderr)]
    problems = ["%s holds other bytes than the earlier run left" % record
                for record, held in records(stage).items() if held != reference[record]]
    for record in RECORDS:
        problems += differences(record, expected_access[record],
                                access(os.path.join(stage, DB + record)))
    left = [name for name in os.listdir(os.path.join(stage, DB, "Info/Hoddrix"))
            if name.startswith(".")]
    return problems + (["it left %s" % left] if left else [])


def changed_access(path, holds):
    """Gives the record another mode and an ACL, as far as the file system
    holds them; fails the row if it does not hold what the table says."""
    if "mode" in holds:
        os.chmod(path, 0o640)
    if "acl" in holds:
        step("setting an ACL", ["setfacl", "-m", "u:2003:rw", path])
    now = access(path)
    if "mode" in holds and "acl" not in holds and now["mode"] != "0640":
        raise MachineFailure("changing the mode", ["chmod", "0640", path], "it shows " + now["mode"])
    if "acl" in holds and now["ACL"] == "none":
        raise MachineFailure("setting an ACL", ["setfacl", path], "it shows none")


def runs_on(tool, stage, holds, reference):
    """The runs on a mounted stage, each over the one before: what is wrong
    with the first that goes wrong."""
    directories = {record: os.path.dirname(os.path.join(stage, DB + record)) for record in RECORDS}
    os.makedirs(directories[CHANGED])
    in_place = {record: created_in_place(directories[record]) for record in RECORDS}
    problems = judged_run(tool, stage, in_place, reference)
    if problems:
        return ["a first run: " + p for p in problems]
    before = {record: access(os.path.join(stage, DB + record)) for record in RECORDS}
    if not replaces_by_rename(directories[CHANGED]):
        return ["a later run, where a rename cannot replace: " + p
                for p in refused_run(tool, stage, before, reference)]
    problems = judged_run(tool, stage, before, reference)
    if problems or not holds:
        return ["a later run: " + p for p in problems]
    changed_access(os.path.join(stage, DB + CHANGED), holds)
    before = {record: access(os.path.join(stage, DB + record)) for record in RECORDS}
    return ["a later run over a changed %s: %s" % (" and ".join(holds), p)
            for p in judged_run(tool, stage, before, reference)]


WAITING = "Waiting for process %d (%s) to finish with 'Apps/Admin/!Hoddrix/Resources/!Packages'\n"
STOPPED = "--- stopped by SIGSTOP ---"
WAIT_SECONDS = 60


def last_cpu():
    return max(os.sched_getaffinity(0))


def held_run(tool, stage, log):
    """A run stopped just after its first fdatasync, holding the database's
    lock, on the machine's last processor. Returns strace's process and the
    run's id, or None where it never stopped."""
    # LeakSanitizer cannot work under a tracer: a sanitizer build's held run
    # would end with its error instead.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    tracer = subprocess.Popen(
        ["strace", "-qq", "-o", log, "-e", "trace=fdatasync", "-e",
         "inject=fdatasync:signal=SIGSTOP:when=1", tool], cwd=stage, env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=lambda: os.sched_setaffinity(0, {last_cpu()}))
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and tracer.poll() is None:
        with open(log, "a+") as said:
            said.seek(0)
            stopped = STOPPED in said.read()
        children = "/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)
        with open(children) as listed:
            pids = listed.read().split()
        if stopped and pids:
            return tracer, int(pids[0])
        time.sleep(0.01)
    return tracer, None


def impostor(snapshot_db):
    """A process on the first processor holding every regular file of a
    btrfs snapshot's database: the same inode numbers on the same
    superblock device as the held run's, and listed before its lock in
    /proc/locks, which goes processor by processor, newest first."""
    script = ("import fcntl, os, sys\n"
              "fds = [os.open(os.path.join(sys.argv[1], n), os.O_RDONLY)\n"
              "       for n in os.listdir(sys.argv[1])\n"
              "       if os.path.isfile(os.path.join(sys.argv[1], n))]\n"
              "for fd in fds: fcntl.flock(fd, fcntl.LOCK_SH)\n"
              "print(len(fds), flush=True)\n"
              "sys.stdin.read()\n")
    held = subprocess.Popen([sys.executable, "-c", script, snapshot_db], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, {0}))
    held.stdout.readline()
    return held


def waiting_named(tool, stage, snapshot):
    """A run that waits for a held run names it, by process id and command.
    With `snapshot` (btrfs), a snapshot of the stage's file system, made
    while the lock is held, has another process lock its copies, whose
    inode numbers repeat under the one device: it must not be named."""
    needs("strace", *(["btrfs"] if snapshot else []))
    log = stage + ".trace"
    tracer, pid = held_run(tool, stage, log)
    others = None
    try:
        if pid is None:
            return ["the held run never stopped at its first fdatasync"]
        if snapshot:
            mount_point = os.path.dirname(stage)
            step("snapshotting the btrfs image", ["btrfs", "-q", "subvolume", "snapshot",
                                                   mount_point, mount_point + "/snapshot"])
            others = impostor(os.path.join(mount_point, "snapshot", "stage", DB))
        with open("/proc/%d/comm" % pid) as comm:
            expected = (WAITING % (pid, comm.read().strip())).encode()
        with tempfile.TemporaryFile() as err:
            waiter = subprocess.Popen([tool], cwd=stage, stdout=subprocess.PIPE, stderr=err)
            deadline = time.monotonic() + WAIT_SECONDS
            while time.monotonic() < deadline and waiter.poll() is None:
                err.seek(0)
                if err.read().endswith(b"\n"):
                    break
                time.sleep(0.01)
            os.kill(pid, signal.SIGCONT)
            out, _ = waiter.communicate(timeout=WAIT_SECONDS)
            err.seek(0)
            said = err.read()
        tracer.wait(WAIT_SECONDS)
        problems = []
        if tracer.returncode != 0:
            problems.append("the held run ended %d" % tracer.returncode)
        if waiter.returncode != 0 or out != CONFIRMATION or said != expected:
            problems.append("the waiting run ended %d, printing %r and %r, not %r" % (
                waiter.returncode, out, said, expected))
        return problems
    finally:
        if tracer.poll() is None:
            if pid is not None:
                os.kill(pid, signal.SIGKILL)
            tracer.kill()
            tracer.wait()
        if others is not None:
            others.communicate(b"")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(log)


def row(tool, example, work, file_system, reference):
    """One file system's row: what is wrong with its runs. Raises CannotRun
    where the machine lacks it, MachineFailure where the machine failed."""
    name, make, fs_type, holds = file_system
    directory = os.path.join(work, name)
    os.mkdir(directory)
    mounts = []
    try:
        stage = make(directory, lambda where: fill(example, where), mounts)
        if mounted_type(stage) != fs_type:
            raise MachineFailure("checking the mount", ["mount"], "the stage is on %s, not %s" % (
                mounted_type(stage), fs_type))
        problems = runs_on(tool, stage, holds, reference)
        # Runs through FUSE here keep their locks to themselves: none waits.
        if not problems and not fs_type.startswith("fuse"):
            problems = ["a run that waits: " + p
                        for p in waiting_named(tool, stage, fs_type == "btrfs")]
        for mount in reversed(mounts):
            mount.close()
        mounts = []
        return problems
    finally:
        release(mounts)
        shutil.rmtree(directory, ignore_errors=True)


def fill(example, where):
    stage = os.path.join(where, "stage")
    copy_tree(example, stage)
    return stage


def reference_records(tool, example):
    """The records of a run on the build's own file system."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(tool)) as scratch:
        stage = fill(example, scratch)
        result = run(tool, stage)
        if result.returncode != 0:
            raise MachineFailure("the reference run", [tool], result.stderr.decode())
        return records(stage)


@contextlib.contextmanager
def rows_tmpfs(prefix):
    """A directory for the rows, a tmpfs of the harness's namespace, which
    goes with it: a killed harness leaves only the empty directory."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        step("mounting a tmpfs for the rows", ["mount", "-t", "tmpfs", "tmpfs", work])
        yield work
    finally:
        subprocess.run(["umount", "-l", work], stderr=subprocess.DEVNULL)
        os.rmdir(work)


def skip_or_fail(reason, promised=True):
    """Skips the test, saying why; under VOVERODEDAZ_CI=true, where the
    project's own CI promises what the rows need, fails it instead."""
    if promised and os.environ.get("VOVERODEDAZ_CI") == "true":
        print("cannot run here, and the project's CI (VOVERODEDAZ_CI=true) promises it can: "
              + reason)
        sys.exit(1)
    print("skipped: " + reason)
    sys.exit(77)


def each_row(tool, example, work, reference):
    """Runs every row; returns what is wrong, by row, and the rows skipped."""
    failed, skipped = [], []
    for file_system in FILE_SYSTEMS:
        name = file_system[0]
        for attempt in (1, 2):
            try:
                problems = row(tool, example, work, file_system, reference)
            except CannotRun as reason:
                skipped.append("%s: %s" % (name, reason))
                print("%-10s skipped: %s" % (name, reason))
                break
            except MachineFailure as failure:
                if attempt == 1:
                    print("%-10s trying again: %s" % (name, failure))
                    continue
                problems = ["the machine failed twice: %s" % failure]
            print("%-10s %s" % (name, "; ".join(problems) if problems else "ok"))
            failed += ["%s, %s" % (name, problem) for problem in problems]
            break
    return failed, skipped


def main():
    tool, example = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.environ.get("VOVERODEDAZ_TEST_WRAPPER"):
        skip_or_fail("the file system rows run the native tool only")
    if os.geteuid() != 0:
        skip_or_fail("mounting file systems needs root")
    os.umask(0o022)
    reference = reference_records(tool, example)
    try:
        mount_privately_or_skip()
    except CannotRun as reason:
        skip_or_fail(str(reason))
    with rows_tmpfs("voverodedaz-file-systems-") as work:
        failed, skipped = each_row(tool, example, work, reference)
    if failed:
        print("%d of %d file systems wrong:\n  %s" % (
            len({f.split(",")[0] for f in failed}), len(FILE_SYSTEMS), "\n  ".join(failed)))
        return 1
    if skipped:
        skip_or_fail("%d of %d file systems could not be had: %s" % (
            len(skipped), len(FILE_SYSTEMS), "; ".join(skipped)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
