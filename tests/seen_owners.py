#!/usr/bin/env python3
"""Records whose owner the run sees as someone else than the kernel keeps:
through a user namespace, and through a FUSE view that shows every file as
one user's.

- A rootless container's map (0 -> 2001, 1..65536 -> 100000..), the maps
  written from outside: the namespace's root, a member of the tree's
  group 3000 as a shared tree's users are, replaces a Control of another
  host user (3001:3000, 0664), which it sees as 65534:65534. 65534 is mapped
  there, to 165533, but it is only the overflow id: the record must end up
  the runner's (host 2001), no ACL entry may name 165533 or 65534, and the
  run must say that someone may do less.
- The same under `unshare -U -r` by that user, where 65534 is mapped to
  nobody: the run must end 0 in the same way, not fail.
- A new record in that container, in a directory whose default ACL names
  a host user the namespace does not map: the record takes the entry, as
  an in-place create there would, and the run ends 0.
- Through `bindfs --force-user=2001 --force-group=3000`, root's run over
  records owned 0:3000 on the real tree, shared by that group (its record
  directories setgid), must leave them 0:3000 there: the view shows the
  temporary as its record already, and nothing is to be changed.

usage: seen_owners.py TOOL EXAMPLE_STAGING_TREE
A row that cannot run here is skipped, saying why, and the test exits 77
when any was; under VOVERODEDAZ_CI=true it fails, but for the user namespace rows in a
chroot, where no root could have one.
"""
import os
import shutil
import struct
import subprocess
import sys

from file_systems import (CONFIRMATION, DB, CannotRun, FuseMount, acl_of, fill,
                          mount_privately_or_skip, needs, rows_tmpfs, skip_or_fail)
from loop_image import MachineFailure, step

CONTROL = DB + "Info/Hoddrix/Control"
RUNNER, RUNNER_GROUP, OTHER_USER, SHARED_GROUP = 2001, 2001, 3001, 3000
OVERFLOW = 65534
# A rootless container's map: its root is the user, the rest subordinate
# ids, among them the overflow id, as the host keeps it.
CONTAINER_MAP = "0 %d 1\n1 100000 65536\n"
OVERFLOW_ON_THE_HOST = 100000 + OVERFLOW - 1
NARROWED = ("Some who could reach '%s' before may do less with it now: its owner or group could "
            "not be kept, and no ACL here can give each of them what they had\n" % CONTROL).encode()
# linux/posix_acl_xattr.h: a version, then (tag, permissions, id) entries;
# the tags of the entries that name a user or a group.
ACL_HEADER, ACL_ENTRY = struct.Struct("<I"), struct.Struct("<HHI")
NAMING_TAGS = (0x02, 0x08)
CLONE_NEWUSER = 0x10000000
AS_THE_USER = ["setpriv", "--reuid=%d" % RUNNER, "--regid=%d" % RUNNER_GROUP,
               "--groups=%d" % SHARED_GROUP]

# Run in a child: the user's groups, a user namespace, a word to the harness
# that it may write the maps, and once it has, the namespace's root.
ENTER_CONTAINER = """
import ctypes, os, sys
ready, go = int(sys.argv[1]), int(sys.argv[2])
os.setgroups([%d])
if ctypes.CDLL(None, use_errno=True).unshare(%d) != 0:
    sys.exit("unshare: " + os.strerror(ctypes.get_errno()))
os.write(ready, b"u")
if os.read(go, 1) != b"g":
    sys.exit("the maps were not written")
os.setresgid(0, 0, 0)
os.setresuid(0, 0, 0)
os.execv(sys.argv[3], sys.argv[3:])
""" % (SHARED_GROUP, CLONE_NEWUSER)


def run_in_container(tool, stage):
    """The tool run as the root of a user namespace with a rootless
    container's map, written from outside as a runtime writes it."""
    ready_read, ready_write = os.pipe()
    go_read, go_write = os.pipe()
    child = subprocess.Popen(
        [sys.executable, "-c", ENTER_CONTAINER, str(ready_write), str(go_read), tool],
        cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        pass_fds=(ready_write, go_read))
    os.close(ready_write)
    os.close(go_read)
    try:
        if os.read(ready_read, 1) == b"u":
            for which in ("uid_map", "gid_map"):
                with open("/proc/%d/%s" % (child.pid, which), "w") as map_file:
                    map_file.write(CONTAINER_MAP % (RUNNER if which == "uid_map" else RUNNER_GROUP))
            os.write(go_write, b"g")
    finally:
        os.close(ready_read)
        os.close(go_write)
    stdout, stderr = child.communicate()
    return child.returncode, stdout, stderr


def run_under_unshare(tool, stage):
    """The tool run by the user through `unshare -U -r`: only its own id is
    mapped, as the namespace's root."""
    result = subprocess.run(
        AS_THE_USER + ["unshare", "-U", "-r", tool],
        cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode, result.stdout, result.stderr


def named_ids(acl):
    """The users and groups that an ACL's entries name."""
    if not acl:
        return []
    return [identity for tag, _, identity in ACL_ENTRY.iter_unpack(acl[ACL_HEADER.size:])
            if tag in NAMING_TAGS]


def shared_tree(tool, example, work):
    """A tree of the runner's, run on once, whose Control is another host
    user's, writable by the group they share."""
    os.chmod(work, 0o755)
    stage = fill(example, work)
    step("a first run", [tool], cwd=stage)
    step("giving the tree to the runner", ["chown", "-R", "%d:%d" % (RUNNER, RUNNER_GROUP), stage])
    control = os.path.join(stage, CONTROL)
    os.chown(control, OTHER_USER, SHARED_GROUP)
    os.chmod(control, 0o664)
    return stage


def chrooted():
    """Whether this process's root is a directory inside a mount rather
    than a mount of its own, as a chroot into a plain directory makes it
    (CI's fresh roots): no mount then shows as "/" in its mountinfo, since a
    mount whose mount point lies outside the root is not shown."""
    with open("/proc/self/mountinfo") as mounts:
        return all(line.split()[4] != "/" for line in mounts)


def user_namespaces_or_skip(entering):
    """Whether `entering` can make a user namespace here at all."""
    probe = subprocess.run(entering + ["true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, errors="replace")
    if probe.returncode == 0:
        return
    if chrooted():
        # The newcomer's fresh roots, which CI enters by chroot.
        raise CannotRun("this root is a chroot, where the kernel makes no user namespace",
                        promised=False)
    raise CannotRun("`%s` fails here: %s" % (" ".join(entering + ["true"]), probe.stderr.strip()))


def namespace_row(run_inside, entering):
    def row(tool, example, work):
        needs(entering[0], "unshare")
        user_namespaces_or_skip(entering)
        stage = shared_tree(tool, example, work)
        status, stdout, stderr = run_inside(tool, stage)
        problems = []
        if (status, stdout, stderr) != (0, CONFIRMATION, NARROWED):
            problems.append("it ended %d, printing %r and %r" % (status, stdout, stderr))
        control = os.path.join(stage, CONTROL)
        owner = os.stat(control)
        if (owner.st_uid, owner.st_gid) != (RUNNER, RUNNER_GROUP):
            problems.append("Control is owned by %d:%d on the host, not by the runner's %d:%d" % (
                owner.st_uid, owner.st_gid, RUNNER, RUNNER_GROUP))
        overflowing = [i for i in named_ids(acl_of(control))
                       if i in (OVERFLOW, OVERFLOW_ON_THE_HOST)]
        if overflowing:
            problems.append("Control's ACL names %s, the overflow id as the host keeps it" %
                            ", ".join(map(str, overflowing)))
        return problems
    return row


def unmapped_default_acl_row(tool, example, work):
    """A new record in a directory whose default ACL names a host user the
    namespace does not map: it takes the entry as an in-place create would,
    though the namespace can name no such id."""
    needs("unshare", "setfacl")
    user_namespaces_or_skip(["unshare", "-U"])
    stage = shared_tree(tool, example, work)
    database = os.path.join(stage, DB)
    step("a default ACL naming an unmapped user",
         ["setfacl", "-d", "-m", "u:%d:rw" % OTHER_USER, database])
    status_record = os.path.join(database, "Status")
    os.remove(status_record)
    status, stdout, stderr = run_in_container(tool, stage)
    problems = []
    if (status, stdout, stderr) != (0, CONFIRMATION, NARROWED):
        problems.append("it ended %d, printing %r and %r" % (status, stdout, stderr))
    elif OTHER_USER not in named_ids(acl_of(status_record)):
        problems.append("the new Status's ACL does not name %d, as its directory's default ACL "
                        "does" % OTHER_USER)
    return problems


def forced_owner_row(tool, example, work):
    needs("bindfs")
    if not os.path.exists("/dev/fuse"):
        raise CannotRun("this root has no /dev/fuse")
    real = os.path.join(work, "real")
    os.mkdir(real)
    stage = fill(example, real)
    step("a first run", [tool], cwd=stage)
    # A tree shared by the group, whose directories give it their new files.
    database = os.path.join(stage, DB)
    step("giving the records to root and the group", ["chown", "-R", "0:%d" % SHARED_GROUP, database])
    for directory in (database, database + "Info", database + "Info/Hoddrix"):
        os.chmod(directory, 0o2775)
    view = os.path.join(work, "view")
    os.mkdir(view)
    served = FuseMount(["bindfs", "-f", "--force-user=%d" % RUNNER,
                        "--force-group=%d" % SHARED_GROUP, real, view], view,
                       os.path.join(work, "bindfs.log"))
    served.mount()
    try:
        result = subprocess.run([tool], cwd=os.path.join(view, "stage"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        served.close()
    finally:
        served.release()
    problems = []
    # bindfs without lock forwarding keeps the run's lock to itself, and the
    # run says so.
    unshared = (b"The lock of 'Apps/Admin/!Hoddrix/Resources/!Packages' is kept where other "
                b"views of the tree cannot see it (FUSE without lock forwarding): runs through "
                b"them do not wait for this one, and no leftover temporary is removed\n")
    if (result.returncode, result.stdout, result.stderr) != (0, CONFIRMATION, unshared):
        problems.append("it ended %d, printing %r and %r" % (result.returncode, result.stdout,
                                                              result.stderr))
    for record in ("Info/Hoddrix/Control", "Info/Hoddrix/Copyright", "Info/Hoddrix/Files",
                   "Available", "Status"):
        owner = os.stat(os.path.join(stage, DB + record))
        if (owner.st_uid, owner.st_gid) != (0, SHARED_GROUP):
            problems.append("%s is owned by %d:%d on the real tree, not 0:%d" % (
                record, owner.st_uid, owner.st_gid, SHARED_GROUP))
    return problems


ROWS = [
    ("a rootless container's map", namespace_row(run_in_container, ["unshare", "-U"])),
    ("unshare -U -r", namespace_row(run_under_unshare, AS_THE_USER + ["unshare", "-U", "-r"])),
    ("a default ACL naming whom a container does not map", unmapped_default_acl_row),
    ("bindfs --force-user", forced_owner_row),
]


def main():
    tool, example = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.environ.get("VOVERODEDAZ_TEST_WRAPPER"):
        skip_or_fail("these rows run the native tool only")
    if os.geteuid() != 0:
        skip_or_fail("writing another user's maps and mounting need root")
    os.umask(0o022)
    try:
        mount_privately_or_skip()
    except CannotRun as reason:
        skip_or_fail(str(reason))
    failed, skipped = [], []
    with rows_tmpfs("voverodedaz-seen-owners-") as rows:
        # The build may lie below a directory that the users of the rows
        # cannot enter (a clone in a 0700 scratch directory): they run a copy.
        tool = shutil.copy(tool, os.path.join(rows, "voverodedaz"))
        os.chmod(tool, 0o755)
        for number, (name, row) in enumerate(ROWS):
            work = os.path.join(rows, str(number))
            os.mkdir(work)
            try:
                problems = row(tool, example, work)
            except CannotRun as reason:
                skipped.append(("%s: %s" % (name, reason), reason.promised))
                print("%s: skipped: %s" % (name, reason))
                continue
            except MachineFailure as failure:
                problems = [str(failure)]
            print("%s: %s" % (name, "; ".join(problems) if problems else "ok"))
            failed += ["%s: %s" % (name, problem) for problem in problems]
    if failed:
        print("wrong:\n  " + "\n  ".join(failed))
        return 1
    if skipped:
        skip_or_fail("; ".join(reason for reason, _ in skipped),
                     any(promised for _, promised in skipped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
