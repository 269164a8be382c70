"""XFS loop images for the crash tests, attached and mounted so that other
processes of the machine attaching, mounting and detaching loop devices at
the same time cannot pass for a fault of the tool.

- Each image is attached explicitly (`losetup --find --show`), never with
  `mount -o loop`: that would set autoclear, whose detach the kernel makes
  later, in the background, and a mount of the same image meanwhile reuses
  the device being torn down, which then fails every read of the mounted
  file system with EIO.
- An attach that finds its free device taken by another process first is
  tried again.
- A device is detached only while it is still this image's, checked and
  cleared through one open descriptor of it (LOOP_GET_STATUS64, then
  LOOP_CLR_FD), so a device that another process has cleared and attached
  anew in between is never touched.
- A detached image is waited for until the kernel has let go of it, before
  it is read or attached again.
- Every attach, mount and unmount is checked.
- The harness mounts in a mount namespace of its own, so that no namespace
  another process makes can hold a copy of its mounts.

Whatever still fails for the machine's own reasons raises MachineFailure,
which names the step, the command, its error and the kernel's last lines,
and is told apart from a record found wrong.
"""
import contextlib
import ctypes
import errno
import fcntl
import os
import signal
import struct
import shutil
import subprocess
import sys
import tempfile
import time

from harness import skip

ATTACH_TRIES = 20
LET_GO_SECONDS = 30
UNMOUNT_SECONDS = 10
# linux/loop.h: the requests, and struct loop_info64's leading lo_device and
# lo_inode (the backing file's) in its 232 bytes.
LOOP_CLR_FD = 0x4C01
LOOP_GET_STATUS64 = 0x4C05
LOOP_INFO64_SIZE = 232
# sched.h, sys/mount.h and sys/prctl.h.
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
PR_SET_CHILD_SUBREAPER = 36
# A crash test's work directory, and the lock file in it that the test (and
# its watchdog) holds for as long as it runs.
WORK_PREFIX = "voverodedaz-crash-"
OWNER = "owner.lock"
# What a crash test that ends of itself, having let go of everything, tells
# its watchdog.
DONE = b"d"
ENDING_SECONDS = 30


def backing_file(fd):
    """(st_dev, st_ino) of the file the loop device open at `fd` is attached
    to, or None where it is attached to none."""
    info = bytearray(LOOP_INFO64_SIZE)
    try:
        fcntl.ioctl(fd, LOOP_GET_STATUS64, info)
    except OSError as error:
        if error.errno == errno.ENXIO:
            return None
        raise
    return struct.unpack_from("=QQ", info)


def clear_if_backed_by(device, backings):
    """Detaches `device` if, as one descriptor of it sees, it is attached to
    a file of `backings` (a set of (st_dev, st_ino)); the check and the
    detach go through that descriptor, so no other process's attach in
    between can be what is cleared. Returns whether it was cleared; a device
    still in use is cleared by the kernel once its last user is gone."""
    try:
        fd = os.open(device, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        if backing_file(fd) not in backings:
            return False
        fcntl.ioctl(fd, LOOP_CLR_FD)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def identity(path):
    status = os.stat(path)
    return (status.st_dev, status.st_ino)


def holders(mount_point):
    """The processes whose working directory or open files lie below
    `mount_point`, as "PID (COMMAND)", for a failure to name."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            links = [os.readlink("/proc/%s/cwd" % pid)]
            links += [os.readlink("/proc/%s/fd/%s" % (pid, fd))
                      for fd in os.listdir("/proc/%s/fd" % pid)]
            if any(link == mount_point or link.startswith(mount_point + "/") for link in links):
                with open("/proc/%s/comm" % pid) as comm:
                    found.append("%s (%s)" % (pid, comm.read().strip()))
        except OSError:
            continue
    return ", ".join(found)


class MachineFailure(Exception):
    """A step that failed for the machine's own reasons, not the tool's."""

    def __init__(self, step, command, error):
        kernel = subprocess.run(["dmesg"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, errors="replace").stdout.splitlines()[-5:]
        super().__init__("the machine failed at %s: `%s`: %s; the kernel's last lines:\n    %s" % (
            step, " ".join(command), error.strip() or "no error text",
            "\n    ".join(kernel) or "(none to be read)"))


def step(what, command, **kwargs):
    """Runs `command`; a failure is the machine's, told as `what`."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace", **kwargs)
    if result.returncode != 0:
        raise MachineFailure(what, command, "exit %d, %s" % (result.returncode, result.stderr))
    return result.stdout


def read_or_none(path):
    """A file's bytes, or None where it is absent. An I/O error is the
    device's, which no record can cause."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    except OSError as error:
        if error.errno == errno.EIO:
            raise MachineFailure("reading " + path, ["read", path], str(error))
        raise


def make_image(path, size="300M"):
    step("making an image", ["truncate", "-s", size, path])
    step("making an XFS file system", ["mkfs.xfs", "-q", "-f", path])


class LoopImage:
    """One image file and its mount point; a context manager that leaves
    nothing mounted or attached."""

    def __init__(self, file, mount_point):
        self.file = file
        self.mount_point = mount_point
        self.device = None
        self.mounted = False

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        try:
            self.unmount()
        finally:
            self.detach()

    def attach(self):
        command = ["losetup", "--find", "--show", self.file]
        for attempt in range(ATTACH_TRIES):
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, errors="replace")
            device = result.stdout.strip()
            if result.returncode == 0 and device:
                self.device = device
                if not self.holds():
                    raise MachineFailure("checking the attached device", command,
                                         "%s does not hold %s" % (device, self.file))
                return
            # Another process took the free device between losetup's finding
            # and its claim: the next free one is asked for.
            if "busy" not in result.stderr:
                break
            time.sleep(0.05 * (attempt + 1))
        raise MachineFailure("attaching the image", command,
                             "exit %d, %s" % (result.returncode, result.stderr))

    def holds(self):
        """Whether this image's device is still attached to this image file
        (by inode: losetup -j), and not cleared and taken by another."""
        listed = subprocess.run(["losetup", "-j", self.file], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, errors="replace").stdout
        return any(line.split(":", 1)[0] == self.device for line in listed.splitlines())

    def mount(self, options="nouuid"):
        if self.device is None:
            self.attach()
        command = ["mount", "-t", "xfs", "-o", options, self.device, self.mount_point]
        step("mounting the image", command)
        self.mounted = True
        if not os.path.ismount(self.mount_point):
            raise MachineFailure("checking the mount", command,
                                 "%s is not a mount point after mount succeeded" % self.mount_point)

    def unmount(self):
        """Unmounts, waiting out a process that holds the file system for a
        moment (one forked by another thread of the harness, between its
        fork and its exec, holds what the harness held then)."""
        if not self.mounted:
            return
        command = ["umount", self.mount_point]
        deadline = time.monotonic() + UNMOUNT_SECONDS
        while True:
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, errors="replace")
            if result.returncode == 0:
                self.mounted = False
                return
            if "busy" not in result.stderr or time.monotonic() > deadline:
                raise MachineFailure("unmounting the image", command, "exit %d, %s; held by %s" % (
                    result.returncode, result.stderr, holders(self.mount_point) or "nobody now"))
            time.sleep(0.05)

    def release(self):
        """After a failure part-way: unmounts lazily, so that whatever still
        holds the file system lets go of it when it ends, and detaches."""
        if self.mounted:
            subprocess.run(["umount", "-l", self.mount_point], stderr=subprocess.DEVNULL)
            self.mounted = False
        if self.device is not None and os.path.exists(self.file):
            clear_if_backed_by(self.device, {identity(self.file)})
        self.device = None

    def detach(self):
        """Detaches the device if it is still this image's, and waits until
        the kernel has let go of the image."""
        if self.device is None:
            return
        device = self.device
        try:
            command = ["LOOP_CLR_FD", device]
            if not clear_if_backed_by(device, {identity(self.file)}):
                if not self.holds():
                    return  # cleared already, by whoever holds it now
                raise MachineFailure("detaching the image", command, "the device was not cleared")
            deadline = time.monotonic() + LET_GO_SECONDS
            while self.holds():
                if time.monotonic() > deadline:
                    raise MachineFailure("waiting for the detached device to let go", command,
                                         "%s still holds %s after %d s"
                                         % (device, self.file, LET_GO_SECONDS))
                time.sleep(0.01)
        finally:
            self.device = None


def loop_devices_work(work):
    """Whether an XFS image can be attached and mounted here at all: a root
    without loop devices is told at once."""
    if not os.path.exists("/dev/loop-control"):
        return False
    probe = os.path.join(work, "probe")
    os.mkdir(probe)
    try:
        make_image(probe + ".img")
        with LoopImage(probe + ".img", probe) as image:
            image.mount()
        return True
    except MachineFailure:
        return False


def release_everything_in(work):
    """After a failure part-way: unmounts whatever is still mounted below
    `work`, and detaches the devices still attached to its images, which
    lie in `work` and so can be no other process's: each device is asked,
    through the descriptor that then clears it, what it is attached to."""
    with open("/proc/self/mounts") as mounts:
        points = [line.split()[1] for line in mounts]
    for point in points:
        if point.startswith(work + "/"):
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)
    images = set()
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if os.path.isfile(path):
            images.add(identity(path))
    for name in os.listdir("/dev"):
        if name.startswith("loop") and name[4:].isdigit():
            clear_if_backed_by(os.path.join("/dev", name), images)


def mount_privately():
    """Moves this process, and so every command it starts, into a mount
    namespace of its own, private all the way down, before it mounts
    anything. A namespace that another process makes meanwhile (a container
    starting, a chroot entered through unshare) copies every mount there is,
    and its copy keeps a file system alive after this harness has cut it and
    unmounted it: mounting the image again then gives back the cut one,
    failing every read. Where no namespace can be made, or its mounts
    cannot be made private, it says so and mounts as it would have, its
    mounts seen by (and so copied into) the machine's namespaces. Returns
    whether the namespace is the test's own."""
    refused, error = private_namespace()
    if refused == "namespace":
        print("note: no mount namespace of its own can be made here (%s): mounting in the"
              " machine's" % os.strerror(error))
        return False
    if refused == "private":
        print("note: the mounts of its own namespace cannot be made private (%s): mounting"
              " where the machine's namespaces see them" % os.strerror(error))
    return True


def private_namespace():
    """Moves this process into a mount namespace of its own and makes its
    mounts private all the way down. Returns (None, 0) where both worked,
    else the step refused ("namespace" or "private") and its errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "namespace", ctypes.get_errno()
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "private", ctypes.get_errno()
    return None, 0


def skip_unless_mounts_can_be_private(namespace_needed):
    """Skips the test, CI or not, where this process could have a mount
    namespace of its own but could not make its mounts private: in a chroot
    whose root is no mount point (one made by hand), which no CI can mend.
    There a mount made in one namespace shows in the others, and a path
    read from another namespace's process starts outside the chroot. With
    `namespace_needed`, a machine that makes no namespace is skipped too."""
    child = os.fork()
    if child == 0:
        refused = private_namespace()[0]
        os._exit(2 if refused == "private" else 1 if refused and namespace_needed else 0)
    _, status = os.waitpid(child, 0)
    refused = os.waitstatus_to_exitcode(status)
    if refused:
        print("skipped: %s here, so the test cannot keep its mounts to itself" % (
            "no mount namespace can be made" if refused == 1 else
            "the mounts of a mount namespace cannot be made private (a chroot whose root is"
            " no mount point)"))
        sys.exit(77)


def in_this_namespace():
    """The other processes in this process's mount namespace."""
    own = os.readlink("/proc/self/ns/mnt")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if int(pid) != os.getpid() and os.readlink("/proc/%s/ns/mnt" % pid) == own:
                found.append(int(pid))
        except OSError:
            continue
    return found


def process_table():
    """{pid: parent pid} of every process there is now."""
    table = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                table[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return table


def descendants(root):
    table = process_table()
    found, frontier = [], [root]
    while frontier:
        children = [pid for pid, parent in table.items() if parent in frontier]
        found += children
        frontier = children
    return found


def end_descendants():
    """Kills every process below this one and reaps them: strace, a run it
    held, and whatever they left, which as this process is a subreaper comes
    back to it rather than to init."""
    deadline = time.monotonic() + ENDING_SECONDS
    while True:
        left = descendants(os.getpid())
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        if not left or time.monotonic() > deadline:
            return
        time.sleep(0.01)


def users_of(work):
    """The processes with their working directory or an open file below
    `work` (a run held in its stage, strace beside it, xfs_io, cp)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            links = [os.readlink("/proc/%s/cwd" % pid)]
            links += [os.readlink("/proc/%s/fd/%s" % (pid, fd))
                      for fd in os.listdir("/proc/%s/fd" % pid)]
        except OSError:
            continue
        if int(pid) != os.getpid() and any(link.startswith(work + "/") for link in links):
            found.append(int(pid))
    return found


def watch_over(work, own_namespace):
    """Starts the test's watchdog: a process of its own session, no child of
    the test's (so that neither a kill of the test's process group nor
    ctest's kill of the test's descendants reaches it), holding the read end
    of a pipe whose write end only the test holds. A test that ends of
    itself, having let go of everything, writes DONE there first. When the
    test has gone any other way (SIGKILL among them), the watchdog kills whatever
    is left in the test's mount namespace, which it shares, where that is
    the test's own (every process the test started, even one started by a
    thread as it died), or else whatever still uses `work`; then it
    unmounts what is mounted below `work`, detaches the devices of its
    images and removes it. Start it before becoming a subreaper, which
    would adopt it."""
    reader, writer = os.pipe()
    middle = os.fork()
    if middle == 0:
        try:
            os.close(writer)
            if os.fork() == 0:
                os.setsid()
                # The test's own end says so first; any other is its death.
                if os.read(reader, 1) == DONE:
                    os._exit(0)
                left = in_this_namespace if own_namespace else lambda: users_of(work)
                deadline = time.monotonic() + ENDING_SECONDS
                while left() and time.monotonic() < deadline:
                    for pid in left():
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(pid, signal.SIGKILL)
                    time.sleep(0.01)
                if os.path.isdir(work):
                    release_everything_in(work)
                    shutil.rmtree(work, ignore_errors=True)
        finally:
            os._exit(0)
    os.close(reader)
    os.waitpid(middle, 0)
    return writer


def owned(work):
    """Whether a live crash test may own the work directory `work`: unless
    it has an owner file that no process holds locked, it may (a test of a
    version before owner files cannot be told from a dead one)."""
    try:
        fd = os.open(os.path.join(work, OWNER), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def attached_name(fd):
    """The name of the file that the loop device open at `fd` was attached
    to, as its attacher gave it (struct loop_info64's lo_file_name, at most
    63 bytes), or None where it is attached to none."""
    info = bytearray(LOOP_INFO64_SIZE)
    try:
        fcntl.ioctl(fd, LOOP_GET_STATUS64, info)
    except OSError:
        return None
    return bytes(info[56:56 + 64]).split(b"\0", 1)[0].decode(errors="replace")


def detach_leftovers():
    """Detaches the loop devices backed by images in the work directory of
    a crash test that is gone (whose owner file no live test holds locked),
    such as one killed by SIGKILL before anything could detach them, and
    only those: the image must be there, the very file the device is
    backed by (a chroot's /tmp may hold a directory of the same name, and
    loop devices are the whole machine's), and nothing may have the device
    mounted (it opens exclusively). Then removes what is left of that
    directory. Each device is asked what it is attached to through the
    descriptor that clears it, so no device attached anew in between is
    touched."""
    prefix = os.path.join(tempfile.gettempdir(), WORK_PREFIX)
    dead = set()
    for name in sorted(os.listdir("/dev")):
        if not (name.startswith("loop") and name[4:].isdigit()):
            continue
        try:
            fd = os.open("/dev/" + name, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            path = attached_name(fd)
            if path is None or not path.startswith(prefix) or "/" not in path[len(prefix):]:
                continue
            work = prefix + path[len(prefix):].split("/", 1)[0]
            if owned(work) or not os.path.isfile(path) or backing_file(fd) != identity(path):
                continue
            # Opened exclusively only now, once it is a dead test's, so that
            # no live test's mount of its own device meets the claim.
            os.close(os.open("/dev/" + name, os.O_RDONLY | os.O_CLOEXEC | os.O_EXCL))
            if backing_file(fd) != identity(path):
                continue
            fcntl.ioctl(fd, LOOP_CLR_FD)
            print("detached /dev/%s, which a crash test that is gone left attached to %s"
                  % (name, path))
            dead.add(work)
        except OSError:
            continue
        finally:
            os.close(fd)
    # Once every device is let go, since each is known by its image's file.
    for work in dead:
        if not owned(work):
            shutil.rmtree(work, ignore_errors=True)


def end_on_signals():
    """A crash test stopped by TERM, INT or HUP ends everything it started
    and ends at once, with the signal's status, whatever its threads were
    doing; its watchdog then lets go of its images and removes its work
    directory, once no thread of it can start anything more."""
    def stop(number, frame):
        end_descendants()
        os._exit(128 + number)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop)


@contextlib.contextmanager
def crash_work(commands=()):
    """A work directory for a crash test, once this machine is known to be
    able to run one: as root, with XFS's tools and `commands` installed and
    a loop image that mounts. Skips (exit 77), saying why, where it cannot.
    First detaches what crash tests that are gone left attached. The test
    owns the directory by a lock on its owner file; its processes are
    ended, what is still mounted or attached in it let go, and it removed,
    on every way out: its end, its failure, a signal it can catch (by its
    handler, the test being every process's subreaper) and SIGKILL (by its
    watchdog)."""
    if os.geteuid() != 0:
        skip("mounting a loop image needs root")
    for command in ("mkfs.xfs", "xfs_io", "losetup", "mount", "umount") + tuple(commands):
        if shutil.which(command) is None:
            skip(command + " is not installed")
    detach_leftovers()
    own_namespace = mount_privately()
    work = tempfile.mkdtemp(prefix=WORK_PREFIX)
    owner = os.open(os.path.join(work, OWNER), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    fcntl.flock(owner, fcntl.LOCK_EX)
    watchdog = watch_over(work, own_namespace)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("note: not a subreaper (%s): what a killed strace leaves is ended by the watchdog"
              % os.strerror(ctypes.get_errno()))
    end_on_signals()
    try:
        if not loop_devices_work(work):
            skip("no loop device can be mounted here")
        yield work
    finally:
        end_descendants()
        release_everything_in(work)
        shutil.rmtree(work, ignore_errors=True)
        os.write(watchdog, DONE)
        os.close(watchdog)
        os.close(owner)
