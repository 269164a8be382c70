#!/usr/bin/env python3
"""A crash test killed in the middle leaves no process, mount or loop
device, and no work directory: the power cut at every call is run under
`timeout -s KILL`, in a temporary directory of its own, and once a cut
holds a run under strace it is killed, by timeout (which kills its process
group) or alone (its children left to fend for themselves), or stopped by
SIGTERM. Then whatever
the killed test started must end, and what it attached go, by itself.

usage: crash_killed.py TOOL EXAMPLE_STAGING_TREE
Exits 77 (skipped), saying why, where the crash tests cannot run; fails
instead under VOVERODEDAZ_CI=true. In a chroot whose root is no mount point it is
skipped, CI or not.
"""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from harness import skip, wait_until
from loop_image import LOOP_CLR_FD, attached_name, skip_unless_mounts_can_be_private, users_of

HERE = os.path.dirname(os.path.abspath(__file__))
# How the test is killed: the signal, and to whom it is sent (timeout takes
# SIGALRM as its time being up, and then kills its child and its group).
KILLS = [
    ("by timeout -s KILL", signal.SIGALRM, "timeout"),
    ("alone, by SIGKILL", signal.SIGKILL, "test"),
    ("alone, by SIGTERM", signal.SIGTERM, "test"),
]
# Long enough for the sweep to reach its cuts, and for the killed test's
# watchdog to end what it left, on a machine whose every core is busy.
REACHING_SECONDS = 240
ENDING_SECONDS = 60


def held_cut(directory):
    """Whether a strace below `directory` holds a run, in the middle of a cut."""
    for pid in users_of(directory):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "strace":
                    return True
        except OSError:
            continue
    return False


def devices_of(directory):
    """The loop devices attached to a file below `directory`."""
    found = []
    for name in sorted(os.listdir("/dev")):
        if name.startswith("loop") and name[4:].isdigit():
            try:
                fd = os.open("/dev/" + name, os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                if (attached_name(fd) or "").startswith(directory + "/"):
                    found.append("/dev/" + name)
            finally:
                os.close(fd)
    return found


def device_state(device):
    """What keeps a loop device attached, as far as the kernel shows it: its
    backing file (marked "(deleted)" once unlinked), whether it clears itself
    when let go, and the processes in whose mount namespace it is mounted."""
    sysfs = "/sys/block/%s/loop/" % os.path.basename(device)
    shown = {}
    for name in ("backing_file", "autoclear"):
        try:
            with open(sysfs + name) as f:
                shown[name] = f.read().strip()
        except OSError as error:
            shown[name] = error.strerror
    numbers = os.stat(device).st_rdev
    number = "%d:%d" % (os.major(numbers), os.minor(numbers))
    mounted_for = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/mountinfo" % pid) as f:
                if any(line.split()[2] == number for line in f):
                    mounted_for.append(int(pid))
        except (OSError, IndexError):
            continue
    return "%s (backing file %s, autoclear %s, mounted for processes %s)" % (
        device, shown["backing_file"], shown["autoclear"], mounted_for or "none")


def killed_in_the_middle(tool, example, work, what, sig, whom):
    temporary = os.path.join(work, what.replace(" ", "-"))
    os.mkdir(temporary)
    test = subprocess.Popen(["timeout", "-s", "KILL", "3600", sys.executable,
                             os.path.join(HERE, "crash_sweep.py"), tool, example],
                            env=dict(os.environ, TMPDIR=temporary), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    problems = []
    try:
        if not wait_until(lambda: held_cut(temporary) or test.poll() is not None,
                          REACHING_SECONDS) or test.poll() is not None:
            output = test.communicate()[0] if test.poll() is not None else ""
            if test.returncode == 77:
                skip(output.strip().splitlines()[-1])
            return ["%s: the sweep never held a cut; it said:\n%s" % (what, output)]
        if whom == "timeout":
            test.send_signal(sig)
        else:
            # timeout's child, the test itself.
            for pid in subprocess.run(["pgrep", "-P", str(test.pid)], stdout=subprocess.PIPE,
                                      text=True).stdout.split():
                os.kill(int(pid), sig)
        test.communicate(timeout=ENDING_SECONDS)
        if not wait_until(lambda: not users_of(temporary), ENDING_SECONDS):
            problems.append("processes still running: %s" % users_of(temporary))
        if not wait_until(lambda: not devices_of(temporary), ENDING_SECONDS):
            problems.append("loop devices still attached: %s"
                            % "; ".join(map(device_state, devices_of(temporary))))
        if not wait_until(lambda: not os.listdir(temporary), ENDING_SECONDS):
            problems.append("left behind: %s" % os.listdir(temporary))
        return ["killed %s: %s" % (what, "; ".join(problems))] if problems else []
    finally:
        if test.poll() is None:
            os.killpg(test.pid, signal.SIGKILL)
            test.wait()
        for pid in users_of(temporary):
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not users_of(temporary), ENDING_SECONDS)
        # What a failing row left, which no other process's can be: each
        # device is asked and cleared through one descriptor.
        for device in devices_of(temporary):
            fd = os.open(device, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if (attached_name(fd) or "").startswith(temporary + "/"):
                    fcntl.ioctl(fd, LOOP_CLR_FD)
            except OSError:
                pass
            finally:
                os.close(fd)


def main():
    tool, example = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for command in ("timeout", "pgrep"):
        if shutil.which(command) is None:
            skip(command + " is not installed")
    if os.environ.get("VOVERODEDAZ_TEST_WRAPPER"):
        skip("strace would trace the wrapper, not the tool")
    # Which process uses the work directory is read through /proc, and the
    # sweep's own namespace must not show its paths from outside a chroot.
    skip_unless_mounts_can_be_private(namespace_needed=False)
    work = tempfile.mkdtemp(prefix="voverodedaz-killed-")
    try:
        problems = []
        for what, sig, whom in KILLS:
            problems += killed_in_the_middle(tool, example, work, what, sig, whom)
        for problem in problems:
            print(problem)
        print("%d of %d killed crash tests left nothing behind"
              % (len(KILLS) - len(problems), len(KILLS)))
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
