#!/usr/bin/env python3
"""Fault-injection sweep: fails the Nth call of one kind of file operation,
for every N until the run no longer reaches it, and checks that the tool
reports the failure and leaves the database whole: every record holds its
earlier bytes, mode, owner, group, ACL and attributes, or its new bytes
with what it must keep of them, and after a run that ended 0 every record
is new. Then it delivers a signal
at the Nth call instead: a run stopped by any signal whose default ends it
(SIGINT, SIGTERM, SIGHUP at every call; SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU,
the real-time ones and the rest of CAUGHT at each call of the kinds that
span a temporary's life) dies by that signal and leaves no temporary; after
one killed by SIGKILL, the next run removes the leftovers and writes the
clean records, and every hidden file planted beforehand is left as it was.
SIGPIPE and SIGXFSZ, and a signal ignored when the run starts, change
nothing: the run ends as a clean one.

usage: fault_sweep.py TOOL EXAMPLE_STAGING_TREE [ERROR_TEXT [REALTIME_SIGNALS]]

Uses strace's syscall tampering. Exits 77 (skipped) when strace is missing.
A run whose injected failure hits the dynamic loader's own files, or a write
to the console, is outside the tool's reach and not judged.
"""
import concurrent.futures
import errno
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

KINDS = ["openat", "read", "write", "close", "renameat", "getdents64", "newfstatat", "fstat",
         "mkdirat", "unlinkat", "flock", "fchown", "fchmod", "fdatasync", "fsync",
         "flistxattr", "fgetxattr", "getxattr", "fsetxattr", "fremovexattr", "ioctl",
         "statx", "getrandom"]
ERRORS = ["EIO", "ENOSPC", "EACCES"]
# Calls that change what a record is, interrupted: each must be asked again.
INTERRUPTED = ["fchmod", "fchown", "fsetxattr", "fremovexattr", "ioctl"]
# Every signal whose default action ends a run and that another process may
# send, but the two the tool ignores: each must remove the run's temporaries
# and end it by that signal. The first three are sent at every call of
# every kind; the others, which the same handler meets, at every call of
# the kinds in SIGNALLED_KINDS, which span each record's temporary from its
# creation to its rename. The real-time ones, the first and the last, are
# added by realtime_signals(): their range is the tool's C library's, which
# keeps the first few for itself.
CAUGHT_EVERYWHERE = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
CAUGHT = [signal.SIGQUIT, signal.SIGTRAP, signal.SIGABRT, signal.SIGUSR1, signal.SIGUSR2,
          signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGSYS,
          signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT]
SIGNALLED_KINDS = ["openat", "write", "fdatasync", "renameat"]
# Ignored on purpose: the write they would stop fails with its status
# instead. A run that meets one before the tool ignores it (in the dynamic
# loader's calls) is outside its reach and not judged.
IGNORED = [signal.SIGPIPE, signal.SIGXFSZ]
# A signal the tool would catch, ignored when it starts (nohup): it stays so.
IGNORED_AT_START = [signal.SIGHUP, signal.SIGUSR1]
CONFIRMATION = "Resources.Packages updated for installed Hoddrix\n"
DB = "Apps/Admin/!Hoddrix/Resources/!Packages/"
RECORDS = [DB + "Info/Hoddrix/Control", DB + "Info/Hoddrix/Copyright",
           DB + "Info/Hoddrix/Files", DB + "Available", DB + "Status"]
FAILURE_LINES = [
    (255, r"Unable to (open|read) Hoddrix control file 'RiscPkg/Control'"),
    (254, r"Unable to (create|write) Hoddrix Info control file at '%sInfo/Hoddrix/Control'" % re.escape(DB)),
    (252, r"Unable to find version in control file 'RiscPkg/Control'"),
    (251, r"Unable to (open|read) Hoddrix copyright file 'RiscPkg/Copyright'"),
    (250, r"Unable to (create|write) Hoddrix Info copyright file at '%sInfo/Hoddrix/Copyright'" % re.escape(DB)),
    (249, r"Unable to (create|write) Hoddrix Info manifest file at '%sInfo/Hoddrix/Files'" % re.escape(DB)),
    (253, r"Unable to (create|write) Hoddrix Available file at '%sAvailable'" % re.escape(DB)),
    (248, r"Unable to (create|write) Packages Status file at '%sStatus'" % re.escape(DB)),
]
# The lines a run may print on standard error besides its failure, all in
# this one place: the walk's pair for a directory it leaves out, the line
# that says why and its own. Any other line is a fault, and the sweep
# also keeps it apart, to show the first of them and how many more.
LEFT_OUT_CAUSE = re.compile(r"Cannot list directory Apps/Admin(/.*)?: .+")
WARNING = re.compile(r"Failed to open directory Apps/Admin(/.*)?")
ACCEPTED_LINES = [LEFT_OUT_CAUSE, WARNING]
LOADER = re.compile(r"<(/etc/ld\.so|/lib|/usr/lib)|\"(/etc/ld\.so|/lib|/usr/lib)")
CONSOLE = re.compile(r"^write\([12]<")


def snapshot(root):
    """Every path below root with its kind and bytes (links by target)."""
    state = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                state[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[relative] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    state[relative] = ("file", f.read())
    return state


def make_sandbox(example, tool, work):
    """A sandbox holding an outside directory and a staging tree that already
    holds the records of an earlier run with different content."""
    sandbox = os.path.join(work, "base")
    stage = os.path.join(sandbox, "stage")
    outside = os.path.join(sandbox, "outside")
    shutil.copytree(example, stage, symlinks=True)
    os.makedirs(os.path.join(outside, "Shared"))
    with open(os.path.join(outside, "Shared", "Font,ff6"), "w") as f:
        f.write("outside the tree\n")
    os.symlink("../../../../outside/Shared", os.path.join(stage, "Apps/Admin/!Hoddrix/Shared"))
    control = os.path.join(stage, "RiscPkg/Control")
    copyright_text = os.path.join(stage, "RiscPkg/Copyright")
    originals = {p: open(p, "rb").read() for p in (control, copyright_text)}
    with open(control, "wb") as f:
        f.write(originals[control].replace(b"Version: ", b"Version: 0.0.1-old"))
    with open(copyright_text, "wb") as f:
        f.write(b"an earlier copyright\n")
    # Hidden files that are no run's leftovers, in both database directories
    # and elsewhere: every run must leave them as they are.
    for planted in [DB + ".kept/entries", DB + ".Status.bak", DB + "Info/Hoddrix/.Control.bak",
                    DB + "Info/Hoddrix/.Files.tmp", "Apps/Admin/!Hoddrix/.Control.tmp1",
                    "RiscPkg/.Status.tmp1"]:
        os.makedirs(os.path.dirname(os.path.join(stage, planted)), exist_ok=True)
        with open(os.path.join(stage, planted), "w") as f:
            f.write("planted " + planted + "\n")
    old_file = os.path.join(stage, "Apps/Admin/!Hoddrix/Removed,fff")
    open(old_file, "w").close()
    subprocess.run([tool], cwd=stage, check=True, stdout=subprocess.DEVNULL)
    os.remove(old_file)
    # Records that a new record would not match: another owner (as root), modes
    # other than the default, attributes and an ACL to carry over where the
    # file system holds them, and a default ACL for a new record to take.
    for record, mode in zip(RECORDS, [0o600, 0o640, 0o640, 0o644, 0o640]):
        os.chmod(os.path.join(stage, record), mode)
    # Only root may give a file away; a run by its owner keeps it anyway.
    if os.geteuid() == 0:
        for record in RECORDS[:2]:
            os.chown(os.path.join(stage, record), 4243, 4242)
    for record in RECORDS[1:3]:
        try:
            os.setxattr(os.path.join(stage, record), "user.origin", b"sandbox")
        except OSError:
            pass
    if shutil.which("setfacl"):
        subprocess.run(["setfacl", "-m", "u:nobody:r", os.path.join(stage, RECORDS[4])],
                       stderr=subprocess.DEVNULL)
        subprocess.run(["setfacl", "-d", "-m", "u:nobody:rw", os.path.join(stage, DB)],
                       stderr=subprocess.DEVNULL)
    os.remove(os.path.join(stage, RECORDS[3]))
    for path, data in originals.items():
        with open(path, "wb") as f:
            f.write(data)
    return sandbox


def fresh_copy(base, work, place):
    """A copy of `base` with its modes, attributes, ACLs and owners, in the
    directory `place` of `work`."""
    target = os.path.join(work, "run-" + place)
    if os.path.exists(target):
        shutil.rmtree(target)
    shutil.copytree(base, target, symlinks=True)
    for directory, dirs, files in os.walk(base):
        for name in dirs + files:
            path = os.path.join(directory, name)
            status = os.lstat(path)
            os.lchown(os.path.join(target, os.path.relpath(path, base)), status.st_uid,
                      status.st_gid)
    return target


def records(stage):
    out = {}
    for record in RECORDS:
        path = os.path.join(stage, record)
        out[record] = open(path, "rb").read() if os.path.isfile(path) else None
    return out


def access(stage):
    """What each record keeps beside its bytes: mode, owner, group and every
    extended attribute, its ACL among them."""
    out = {}
    for record in RECORDS:
        path = os.path.join(stage, record)
        if not os.path.isfile(path):
            out[record] = None
            continue
        status = os.lstat(path)
        try:
            attributes = {name: os.getxattr(path, name, follow_symlinks=False)
                          for name in os.listxattr(path, follow_symlinks=False)}
        except OSError:
            attributes = None
        out[record] = (oct(status.st_mode), status.st_uid, status.st_gid, attributes)
    return out


def record_changes(run, earlier, clean, warned=()):
    """A fault for each record that is neither whole earlier nor whole new:
    its bytes and what it keeps beside them come from one run."""
    faults = []
    for record, data in run["records"].items():
        kept = run["access"][record]
        if data == earlier[record] and kept == earlier["access"][record]:
            continue
        new_bytes = data == clean[record] or (
            record.endswith("/Files") and warned and is_partial_manifest(data, clean[record], warned))
        if new_bytes and kept == clean["access"][record]:
            continue
        if new_bytes or data == earlier[record]:
            faults.append("%s has %s bytes but its access is %r, not %r" % (
                record, "new" if new_bytes else "earlier", kept,
                clean["access"][record] if new_bytes else earlier["access"][record]))
        else:
            faults.append("%s is neither its earlier nor its new content" % record)
    return faults


def hidden(stage):
    """Every hidden path below stage with its bytes (None for a directory)."""
    found = {}
    for d, dirs, files in os.walk(stage):
        for n in dirs + files:
            path = os.path.join(d, n)
            if n.startswith("."):
                found[os.path.relpath(path, stage)] = (None if os.path.isdir(path)
                                                       else open(path, "rb").read())
    return found


def without_access(state):
    return {record: data for record, data in state.items() if record != "access"}


def riscos_prefix(host_directory):
    return ".".join(part.replace(".", "/") for part in host_directory.split("/")) + "."


def hidden_changes(now, before):
    """A fault for hidden files made, removed or changed, else nothing."""
    if now == before:
        return []
    return ["hidden files changed: %r" % sorted(set(now.items()) ^ set(before.items()))]


def is_partial_manifest(data, clean, warned_prefixes):
    """A walk that could not list some directories: the clean manifest less
    names below those directories, and nothing else."""
    names, clean_names = data.decode("latin-1").splitlines(), clean.decode("latin-1").splitlines()
    if names != sorted(set(names)) or not set(names) <= set(clean_names):
        return False
    return all(any(n.startswith(p) for p in warned_prefixes) for n in set(clean_names) - set(names))


def judge(run, earlier, clean, base_hidden, outside_before, outside_after, said=None):
    """Returns a list of faults found in one run, into which an error was
    injected whose text, as the tool's C library gives it, is `said`."""
    faults = []
    lines = run["err"].splitlines()
    failures = [l for l in lines if not any(p.fullmatch(l) for p in ACCEPTED_LINES)]
    error = repr(said)
    if said:
        faults += ["the walk's line %r does not name %s" % (l, error) for l in lines
                   if LEFT_OUT_CAUSE.fullmatch(l) and not l.endswith(": " + said)
                   and not l.endswith(": it is no longer a directory")]
    if run["status"] == 0:
        if run["out"] != CONFIRMATION:
            faults.append("success without the confirmation line")
        if failures:
            faults.append("success with failure lines %r" % failures)
        if not lines and (run["records"] != without_access(clean)
                          or run["access"] != clean["access"]):
            faults.append("success without a report but records differ from a clean run")
    else:
        if run["out"]:
            faults.append("failure printed %r on stdout" % run["out"])
        if run["status"] == 1 and failures == ["voverodedaz: std::bad_alloc"]:
            pass  # out of memory has no cause to tell
        elif len(failures) != 2:
            faults.append("failure printed %d lines, not a cause and a failure line: %r"
                          % (len(failures), failures))
        else:
            cause, failure = failures
            statuses = [s for s, pattern in FAILURE_LINES if re.fullmatch(pattern, failure)]
            if statuses != [run["status"]]:
                faults.append("status %d with line %r" % (run["status"], failure))
            if said and not cause.endswith(": " + said):
                faults.append("the cause %r does not name %s" % (cause, error))
    warned = [riscos_prefix(l[len("Failed to open directory "):]) for l in lines
              if WARNING.fullmatch(l)]
    faults += record_changes(run, earlier, clean, warned)
    faults += hidden_changes(run["hidden"], base_hidden)
    if outside_after != outside_before:
        faults.append("something outside the staging tree changed")
    return faults


def realtime_signals():
    """The first and the last real-time signal of the tool's own C library
    (musl keeps one more than glibc; none where it has none), or, without
    the helper built beside it, Python's, which are glibc's here."""
    if len(sys.argv) > 4:
        said = subprocess.run([sys.argv[4]], check=True, stdout=subprocess.PIPE,
                              text=True).stdout.split()
        return [int(number) for number in said]
    return [int(signal.SIGRTMIN), int(signal.SIGRTMAX)]


KERNEL_SIGRTMIN = 32


def strace_name(sig):
    """The name strace gives `sig`: it counts the real-time signals from the
    kernel's first (SIGRT_0), not the C library's."""
    if sig >= KERNEL_SIGRTMIN:
        return "SIGRT_%d" % (sig - KERNEL_SIGRTMIN)
    return signal.Signals(sig).name


def quick_tracing():
    """strace's options that stop the run only at the traced calls, where
    this strace and kernel take them without a word (a seccomp filter needs
    -f, which puts the process id before each line): a third of a run's cost
    goes otherwise in stops at every call."""
    options = ["-f", "--seccomp-bpf"]
    try:
        probe = subprocess.run(["strace", "-qq", "-o", os.devnull] + options + ["true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError:
        return []
    return options if probe.returncode == 0 and not probe.stderr else []


TRACING = []  # quick_tracing()'s answer, asked once in main


def log_lines(log):
    """The lines of a strace log, without the process id that -f puts first."""
    with open(log, errors="replace") as f:
        return [PROCESS_ID.sub("", line, count=1) for line in f]


PROCESS_ID = re.compile(r"^[0-9]+ +")


def run_tool(tool, stage, strace_args, log, ignored=None):
    """A run under strace; `ignored` is ignored from the start. No run
    leaves a core file: main gives the sweep a core limit of 0, which every
    run inherits. Only a run that needs a signal ignored has a function run
    before its exec, which costs Python a fork in place of a vfork."""
    def prepare():
        signal.signal(ignored, signal.SIG_IGN)
    result = subprocess.run(["strace", "-qq", "-y", "-o", log] + TRACING + strace_args + [tool],
                            cwd=stage, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=prepare if ignored is not None else None)
    return {"status": result.returncode, "out": result.stdout.decode("latin-1"),
            "err": result.stderr.decode("latin-1")}


def judge_stopped(run, sig, earlier, clean, base_hidden, outside_before, outside_after):
    """Faults of a run stopped by a catchable signal."""
    faults = []
    if run["status"] != -sig:
        faults.append("ended with %d, not by the signal" % run["status"])
    faults += hidden_changes(run["hidden"], base_hidden)
    faults += record_changes(run, earlier, clean)
    if outside_after != outside_before:
        faults.append("something outside the staging tree changed")
    return faults


def judge_clean_run(run, clean, base_hidden):
    """Faults of a run that must end as a clean one: the plain run that
    follows one killed by SIGKILL, or one that ignored the signal it got."""
    faults = []
    if (run["status"], run["out"], run["err"]) != (0, CONFIRMATION, ""):
        faults.append("the run ended %d with %r %r" % (run["status"], run["out"], run["err"]))
    if run["records"] != without_access(clean) or run["access"] != clean["access"]:
        faults.append("the run did not write the clean records")
    faults += hidden_changes(run["hidden"], base_hidden)
    return faults


def calls_of_a_run(tool, sandbox, work):
    """How many calls of each kind a run makes. A run into which a fault is
    put at the Nth call makes the same calls as this one up to it, so each
    row stops at this count, without the run past its last call that would
    only show there is none (a row still stops early where the Nth call
    does not come)."""
    log = os.path.join(work, "counted.log")
    run_tool(tool, os.path.join(sandbox, "stage"), ["-e", "trace=" + ",".join(KINDS)], log)
    calls = {}
    for line in log_lines(log):
        kind = CALL.match(line)
        if kind:
            calls[kind.group(1)] = calls.get(kind.group(1), 0) + 1
    return calls


CALL = re.compile(r"^([a-z0-9_]+)\(")


class Sweep:
    """One sweep's fixed facts: the tool, the sandbox each run gets a fresh
    copy of, and what the judges compare with. Each row of cases (one kind
    of call, one error or signal) runs in a place of its own, so that rows
    can run side by side."""

    def __init__(self, tool, base, work, texts):
        self.tool, self.base, self.work, self.texts = tool, base, work, texts
        base_stage = os.path.join(base, "stage")
        self.earlier = records(base_stage)
        self.earlier["access"] = access(base_stage)
        self.base_hidden = hidden(base_stage)
        self.outside_before = snapshot(os.path.join(base, "outside"))
        sandbox = fresh_copy(base, work, "clean")
        subprocess.run([tool], cwd=os.path.join(sandbox, "stage"), check=True,
                       stdout=subprocess.DEVNULL)
        self.clean = records(os.path.join(sandbox, "stage"))
        self.clean["access"] = access(os.path.join(sandbox, "stage"))
        self.calls = calls_of_a_run(tool, fresh_copy(base, work, "counted"), work)

    def errors(self, kind, error):
        """Fails the Nth call of `kind` with `error` for every N the run
        reaches; returns the row's counts, its faults and the lines a run
        that ended 0 printed but no rule accepts."""
        counts = {"cases": 0, "failed": 0, "warned": 0, "success": 0, "skipped": 0}
        faults, unexpected = [], []
        place, log = "%s-%s" % (kind, error), os.path.join(self.work, "%s-%s.log" % (kind, error))
        n = 1
        while n <= self.calls.get(kind, 0):
            sandbox = fresh_copy(self.base, self.work, place)
            stage = os.path.join(sandbox, "stage")
            run = run_tool(self.tool, stage, ["-e", "trace=" + kind, "-e",
                                              "inject=%s:error=%s:when=%d" % (kind, error, n)], log)
            injected = [l for l in log_lines(log) if "(INJECTED)" in l]
            if not injected:
                break  # the run no longer makes an Nth call of this kind
            n += 1
            counts["cases"] += 1
            if LOADER.search(injected[0]) or CONSOLE.match(injected[0]):
                counts["skipped"] += 1
                continue
            run["records"] = records(stage)
            run["access"] = access(stage)
            run["hidden"] = hidden(stage)
            found = judge(run, self.earlier, self.clean, self.base_hidden, self.outside_before,
                          snapshot(os.path.join(sandbox, "outside")), self.texts[error])
            if error == "EINTR" and run["status"] != 0:
                found.append("an interrupted call was not asked again")
            unexpected += ["%s %s when=%d: %r" % (kind, error, n - 1, line)
                           for line in run["err"].splitlines()
                           if not any(p.fullmatch(line) for p in ACCEPTED_LINES)
                           and run["status"] == 0]
            if run["status"]:
                counts["failed"] += 1
            else:
                counts["warned" if run["err"] else "success"] += 1
            faults += ["%s %s when=%d: %s [%s] %s" % (kind, error, n - 1, fault,
                                                      injected[0].strip(), run["err"].strip())
                       for fault in found]
        return counts, faults, unexpected

    def signals(self, kind, sig, how):
        """Delivers `sig` at the Nth call of `kind` for every N the run
        reaches; returns the number of cases, of those not judged (the
        signal came before the tool could ignore it) and their faults.
        `how` the run must meet it: "caught", dying by it with no temporary
        left; "killed", leaving what the next run clears; "ignored", by the
        tool or, with "ignored at start", by whoever started it, ending as a
        clean run."""
        faults = []
        name = strace_name(sig)
        place = "%s-%s-%s" % (kind, name, how.replace(" ", "-"))
        log = os.path.join(self.work, place + ".log")
        cases, skipped, n = 0, 0, 1
        while n <= self.calls.get(kind, 0):
            stage = os.path.join(fresh_copy(self.base, self.work, place), "stage")
            run = run_tool(self.tool, stage, ["-e", "trace=%s,rt_sigaction" % kind, "-e",
                                              "inject=%s:signal=%s:when=%d" % (kind, name, n)],
                           log, sig if how == "ignored at start" else None)
            # The injected signal is the one the kernel sent; a killed run
            # shows only its death.
            lines = log_lines(log)
            sent = [i for i, l in enumerate(lines) if name + " {" in l and "SI_KERNEL" in l]
            if how == "killed":
                delivered = run["status"] == -signal.SIGKILL
            else:
                delivered = bool(sent)
            if not delivered:
                break
            n += 1
            cases += 1
            ignoring = [i for i, l in enumerate(lines)
                        if l.startswith("rt_sigaction(%s, {sa_handler=SIG_IGN" % name)]
            if how == "ignored" and not (ignoring and ignoring[0] < sent[0]):
                skipped += 1
                continue
            run["records"] = records(stage)
            run["access"] = access(stage)
            run["hidden"] = hidden(stage)
            if how == "killed":
                result = subprocess.run([self.tool], cwd=stage, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                after = {"status": result.returncode, "out": result.stdout.decode("latin-1"),
                         "err": result.stderr.decode("latin-1"), "records": records(stage),
                         "access": access(stage), "hidden": hidden(stage)}
                found = judge_clean_run(after, self.clean, self.base_hidden)
            elif how == "caught":
                found = judge_stopped(run, sig, self.earlier, self.clean, self.base_hidden,
                                      self.outside_before,
                                      snapshot(os.path.join(os.path.dirname(stage), "outside")))
            else:
                found = judge_clean_run(run, self.clean, self.base_hidden)
            faults += ["%s %s %s when=%d: %s" % (kind, name, how, n - 1, fault)
                       for fault in found]
        return cases, skipped, faults


def texts_of_errors():
    """The texts of the tool's own C library (musl's are not glibc's), or,
    without the helper built beside it, Python's, which are glibc's here."""
    if len(sys.argv) > 3:
        texts = dict(zip(ERRORS, subprocess.run([sys.argv[3]] + ERRORS, check=True,
                                                stdout=subprocess.PIPE,
                                                text=True).stdout.splitlines()))
    else:
        texts = {name: os.strerror(getattr(errno, name)) for name in ERRORS}
    texts["EINTR"] = None  # asked again, so never told
    return texts


def row_pool():
    """Two processes a processor for the rows, as a run is handed back and
    forth between strace and the tool, which leaves one row's processor idle
    between them (on 2 processors a sweep takes a fifth less time so, and
    no less with three); where no process pool can be made
    (its locks are POSIX semaphores, which a /dev/shm this user cannot write
    refuses), one thread, so the rows run one at a time, more slowly, and
    it says so."""
    try:
        return concurrent.futures.ProcessPoolExecutor(2 * len(os.sched_getaffinity(0)))
    except OSError as error:
        print("no process pool can be made here (%s): the rows run one at a time, in this"
              " process" % error)
        return concurrent.futures.ThreadPoolExecutor(1)


def main():
    if shutil.which("strace") is None:
        print("strace is not installed: skipped")
        return 77
    tool, example = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    TRACING.extend(quick_tracing())
    texts = texts_of_errors()
    work = tempfile.mkdtemp(prefix="voverodedaz-sweep-")
    try:
        sweep = Sweep(tool, make_sandbox(example, tool, work), work, texts)
        if any(sweep.clean[r] == sweep.earlier[r] for r in RECORDS):
            print("the earlier records must differ from the new ones")
            return 1
        error_rows = [(kind, error) for kind in KINDS
                      for error in ERRORS + (["EINTR"] if kind in INTERRUPTED else [])]
        signal_rows = [(kind, sig, "caught") for kind in KINDS for sig in CAUGHT_EVERYWHERE]
        signal_rows += [(kind, signal.SIGKILL, "killed") for kind in KINDS]
        caught = CAUGHT + realtime_signals()
        signal_rows += [(kind, sig, how) for kind in SIGNALLED_KINDS
                        for sigs, how in [(caught, "caught"),
                                          (IGNORED, "ignored"),
                                          (IGNORED_AT_START, "ignored at start")]
                        for sig in sigs]
        # The rows are independent: they run side by side, two a processor,
        # in processes (the judges are Python, which runs one thread at a
        # time), and are told in their own order whatever order they end in.
        with row_pool() as pool:
            error_results = [pool.submit(sweep.errors, *row) for row in error_rows]
            signal_results = [pool.submit(sweep.signals, *row) for row in signal_rows]
            all_faults, unexpected = [], []
            # How each injected error ended the run; a fault is a judge's
            # finding, counted apart at the end.
            print("runs with one call failed, by how each ended (status: its own failure status;"
                  " warned: 0 with a warning; success: 0; skipped: the loader's call or a console"
                  " write, outside the tool's reach, not judged):")
            print("%-12s %-7s %6s %7s %8s %7s %8s" % ("kind", "error", "cases", "status",
                                                      "warned", "success", "skipped"))
            for (kind, error), result in zip(error_rows, error_results):
                counts, faults, lines = result.result()
                all_faults += faults
                unexpected += lines
                print("%-12s %-7s %6d %7d %8d %7d %8d" % (
                    kind, error, counts["cases"], counts["failed"], counts["warned"],
                    counts["success"], counts["skipped"]))
            print("runs with one call signalled (met: how the run must meet it; skipped: the"
                  " signal came in the loader's calls, before the tool could ignore it):")
            print("%-12s %-9s %-16s %6s %8s" % ("kind", "signal", "met", "cases", "skipped"))
            for (kind, sig, how), result in zip(signal_rows, signal_results):
                cases, skipped, faults = result.result()
                all_faults += faults
                print("%-12s %-9s %-16s %6d %8d" % (kind, strace_name(sig), how, cases, skipped))
        for fault in all_faults:
            print("FAULT:", fault)
        if unexpected:
            print("UNEXPECTED: the first line on standard error that no rule accepts, %s, and %d"
                  " more (the lines accepted are ACCEPTED_LINES)" % (unexpected[0],
                                                                    len(unexpected) - 1))
        print("%d faults found by the judges (a run ending with its own failure status is"
              " no fault)" % len(all_faults))
        return 1 if all_faults else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
