#!/usr/bin/env python3
"""A power cut at every call of a run that changes the file system, on a
real XFS file system in a loop image.

A first run's records are synced on the image. A second run, with another
version, is traced once to learn its calls that change the file system
(creating and writing opens, writes, syncs, renames, mode, owner, attribute
and flag changes, directory creations and unlinks). Then, for each of those
calls in turn, on a fresh copy of the image, the second run is held at the
entry of that call (strace's delay_enter) and the file system is shut down
under it twice over, on two copies: once with its log flushed
(`xfs_io -x -c "shutdown -f"`), once without (`shutdown`), the harsher cut.
The held run is killed and the image mounted again. Each record must hold
the first run's bytes or the second's, never nothing; a run after that must
end 0 with the second run's bytes, find the lock free and leave no
temporary. The last cut comes after the run's last call: the run is let
finish, and the moment it has printed its confirmation line the power is
cut (log not flushed); every record must then hold the second run's bytes.
The same sweep is made over a first run, where no record exists yet: each
record is then absent, or whole and new, and after the confirmation new.

The points come from the trace, so the sweep follows the code as it changes.

usage: crash_sweep.py TOOL EXAMPLE_STAGING_TREE
Exits 77 (skipped), saying why, where the machine cannot do this.
"""
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from harness import skip
from loop_image import LoopImage, MachineFailure, crash_work, make_image, read_or_none, step

DB = "Apps/Admin/!Hoddrix/Resources/!Packages/"
RECORDS = ["Info/Hoddrix/Control", "Info/Hoddrix/Copyright", "Info/Hoddrix/Files",
           "Available", "Status"]
CHANGING = ["openat", "open", "creat", "write", "pwrite64", "fsync", "fdatasync", "rename",
            "renameat", "renameat2", "fchmod", "fchown", "fsetxattr", "fremovexattr",
            "unlink", "unlinkat", "mkdir", "mkdirat", "ioctl"]
# strace prints each call's entry when it is held there.
HOLD = "delay_enter=100000000"
WORKERS = 2
TEMPORARY = re.compile(r"\.(Control|Copyright|Files|Available|Status)\.tmp")


def changes_the_file_system(line):
    """Whether a traced call is one that can change what is on disk."""
    name = line.split("(", 1)[0]
    if name in ("openat", "open"):
        return re.search(r"O_(CREAT|WRONLY|RDWR|TRUNC)", line) is not None
    if name in ("write", "pwrite64"):
        return re.match(r"\w+\(([12])[,<]", line) is None  # not the console
    if name == "ioctl":
        return "FS_IOC_SETFLAGS" in line
    return True


def points_of(log):
    """Each changing call as (its place among them, its name, its count among
    calls of that name, the line strace shows), in the order of the run."""
    counts = {}
    points = []
    with open(log) as f:
        for line in f:
            line = line.rstrip("\n")
            match = re.match(r"(\w+)\(", line)
            if not match:
                continue
            name = match.group(1)
            counts[name] = counts.get(name, 0) + 1
            if changes_the_file_system(line):
                points.append((len(points) + 1, name, counts[name], re.sub(r" +=", " =", line)))
    return points


class Image(LoopImage):
    """A loop image of its own, with its mount point, for one worker. Its
    copies share the clean image's UUID, which XFS refuses to mount twice
    unless told (nouuid)."""

    def __init__(self, work, number, clean):
        super().__init__(os.path.join(work, "image%d" % number),
                         os.path.join(work, "mnt%d" % number))
        self.number = number
        self.clean = clean
        os.mkdir(self.mount_point)

    def fresh(self):
        # A new file for each cut, on a device of its own, so that no cache
        # of an earlier cut's blocks can be read back.
        self.unmount()
        self.detach()
        if os.path.exists(self.file):
            os.unlink(self.file)
        step("copying the clean image", ["cp", "--sparse=always", self.clean, self.file])
        self.mount()

    def stage(self):
        return os.path.join(self.mount_point, "stage")


def alive(pid):
    """Whether the process still holds what it held: a zombie, waiting for
    whoever adopted it to reap it, holds no working directory any more."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def temporaries_in_record_directories(stage):
    found = []
    for directory in (DB, DB + "Info/Hoddrix/"):
        path = os.path.join(stage, directory)
        if os.path.isdir(path):
            found += [directory + name for name in os.listdir(path) if TEMPORARY.match(name)]
    return found


def hold_at(tool, image, name, count):
    """Starts the run under strace, held at the entry of its `count`th call
    `name`. Returns strace's process, and whether the run got there."""
    log = image.file + ".trace"
    tracer = subprocess.Popen(
        ["strace", "-qq", "-o", log, "-e", "trace=" + name,
         "-e", "inject=%s:%s:when=%d" % (name, HOLD, count), tool],
        cwd=image.stage(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Long enough for a machine whose every core is busy.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and tracer.poll() is None:
        lines = open(log).read().splitlines() if os.path.exists(log) else []
        if len(lines) == count and " = " not in lines[-1]:
            return tracer, True
        time.sleep(0.005)
    return tracer, False


def kill_held(tracer):
    """The held tool, strace's child, is killed where it is held, so it never
    resumes its call. strace, still sleeping out the delay, would keep its
    exit waiting: it is killed too, and the tool is waited for until it is
    gone, since it holds the mount point as its working directory."""
    tools = subprocess.run(["pgrep", "-P", str(tracer.pid)], stdout=subprocess.PIPE,
                           text=True).stdout.split()
    for pid in tools:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    tracer.kill()
    tracer.wait()
    for pid in tools:
        while alive(pid):
            time.sleep(0.005)


CONFIRMATION = b"Resources.Packages updated for installed Hoddrix\n"
# The point after the run's last call.
AFTER_THE_RUN = (0, "exit", 0, "the run's end, once it has printed its confirmation line")


def run_to_its_end(tool, stage):
    """Runs the tool to its end; whether it confirmed with status 0."""
    result = subprocess.run([tool], cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return result.returncode == 0 and result.stdout == CONFIRMATION


def records_after_the_cut(stage, earlier, new):
    problems = []
    for record in RECORDS:
        after = read_or_none(os.path.join(stage, DB + record))
        if after == new[record]:
            continue
        if earlier is None and after is None:
            continue
        if earlier is not None and after == earlier[record]:
            continue
        what = "missing" if after is None else "empty" if not after else "holds other bytes"
        problems.append("%s %s" % (record, what))
    return problems


def next_run(tool, stage, new):
    problems = []
    result = subprocess.run([tool], cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0 or result.stderr:
        problems.append("the next run ended %d, saying %r" % (result.returncode, result.stderr))
    for record in RECORDS:
        if read_or_none(os.path.join(stage, DB + record)) != new[record]:
            problems.append("the next run left %s without the new bytes" % record)
    leftovers = temporaries_in_record_directories(stage)
    if leftovers:
        problems.append("the next run left %s" % ", ".join(leftovers))
    return problems


def cut(tool, image, point, flushed, earlier, new):
    """One cut at `point`; returns what is wrong, or None. Raises
    MachineFailure where the machine, not the tool, failed it."""
    place, name, count, shown = point
    where = "cut at call %d, %s (the run's %s call %d), %s: " % (
        place, shown, name, count, "log flushed" if flushed else "log not flushed")
    image.fresh()
    if point == AFTER_THE_RUN:
        return cut_after_the_run(tool, image, "cut at %s, log not flushed: " % shown, new)
    tracer, held = hold_at(tool, image, name, count)
    if not held:
        kill_held(tracer)
        image.unmount()
        return where + "the run never reached the call"
    step("shutting the file system down",
         ["xfs_io", "-x", "-c", "shutdown -f" if flushed else "shutdown", image.mount_point])
    kill_held(tracer)
    # The device stays attached: mounted again, it is the disk as the cut
    # left it.
    image.unmount()
    image.mount()
    problems = records_after_the_cut(image.stage(), earlier, new)
    problems += next_run(tool, image.stage(), new)
    image.unmount()
    return where + "; ".join(problems) if problems else None


def cut_after_the_run(tool, image, where, new):
    """The cut that the confirmation line answers for: every record new."""
    problems = [] if run_to_its_end(tool, image.stage()) else ["the run did not confirm"]
    step("cutting the power", ["xfs_io", "-x", "-c", "shutdown", image.mount_point])
    image.unmount()
    image.mount()
    for record in RECORDS:
        after = read_or_none(os.path.join(image.stage(), DB + record))
        if after != new[record]:
            problems.append("%s %s" % (record, "missing" if after is None else "not new"))
    image.unmount()
    return where + "; ".join(problems) if problems else None


def cut_on_a_sound_machine(tool, work, image, point, flushed, earlier, new):
    """A cut that the machine failed is made once more, on a fresh image of
    its own; one that found a record wrong never is. Returns what is wrong,
    or None, and the image to go on with."""
    try:
        return cut(tool, image, point, flushed, earlier, new), image
    except MachineFailure as first:
        print("trying again: %s" % first)
    image.release()
    image = Image(work, image.number + 1000, image.clean)
    try:
        return cut(tool, image, point, flushed, earlier, new), image
    except MachineFailure as failure:
        image.release()
        return "cut at call %d, tried twice: %s" % (point[0], failure), image


def run_tool(tool, stage):
    subprocess.run([tool], cwd=stage, check=True, stdout=subprocess.DEVNULL)


def reference(tool, example, work, version):
    """The records a run writes for `version`, made outside any image."""
    stage = os.path.join(work, "reference-" + version)
    shutil.copytree(example, stage, symlinks=True)
    set_version(stage, version)
    run_tool(tool, stage)
    return {record: read_or_none(os.path.join(stage, DB + record)) for record in RECORDS}


def set_version(stage, version):
    control = os.path.join(stage, "RiscPkg/Control")
    text = open(control).read()
    with open(control, "w") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))


def clean_image(tool, example, work, with_earlier_run):
    """An image holding the staging tree, set for the second run, and, if
    asked, the first run's records, synced."""
    image = os.path.join(work, "clean-%s" % ("earlier" if with_earlier_run else "first"))
    make_image(image)
    mount_point = os.path.join(work, "setup")
    os.makedirs(mount_point, exist_ok=True)
    with LoopImage(image, mount_point) as setup:
        setup.mount()
        stage = os.path.join(mount_point, "stage")
        shutil.copytree(example, stage, symlinks=True)
        if with_earlier_run:
            set_version(stage, "1.0-first")
            run_tool(tool, stage)
        set_version(stage, "1.0-second")
        step("syncing", ["sync"])
    return image


def sweep(tool, example, work, with_earlier_run, earlier, new):
    clean = clean_image(tool, example, work, with_earlier_run)
    log = os.path.join(work, "counting.trace")
    with Image(work, 100 + with_earlier_run, clean) as counting:
        counting.fresh()
        subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=" + ",".join(CHANGING), tool],
                       cwd=counting.stage(), check=True, stdout=subprocess.DEVNULL)
    points = points_of(log)
    if not points:
        return ["no call that changes the file system was traced"]
    cuts = [(point, flushed) for point in points for flushed in (True, False)]
    cuts.append((AFTER_THE_RUN, False))
    failures = []

    def worker(n):
        image = Image(work, 200 + 10 * with_earlier_run + n, clean)
        try:
            for point, flushed in cuts[n::WORKERS]:
                problem, image = cut_on_a_sound_machine(tool, work, image, point, flushed,
                                                        earlier, new)
                if problem:
                    failures.append(problem)
        finally:
            image.release()

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for done in [pool.submit(worker, n) for n in range(WORKERS)]:
            done.result()
    print("%s: %d calls, %d cuts" % ("over an earlier run" if with_earlier_run else "a first run",
                                     len(points), len(cuts)))
    return failures


def main():
    tool, example = os.path.abspath(sys.argv[1]), sys.argv[2]
    if os.environ.get("VOVERODEDAZ_TEST_WRAPPER"):
        skip("strace would trace the wrapper, not the tool")
    with crash_work(("strace", "pgrep")) as work:
        earlier = reference(tool, example, work, "1.0-first")
        new = reference(tool, example, work, "1.0-second")
        started = time.monotonic()
        try:
            failures = sweep(tool, example, work, True, earlier, new)
            failures += sweep(tool, example, work, False, None, new)
        except MachineFailure as failure:
            failures = ["outside any cut: %s" % failure]
        print("took %.0f s" % (time.monotonic() - started))
        for failure in failures:
            print(failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
