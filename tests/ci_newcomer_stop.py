#!/usr/bin/env python3
"""A CI run whose newcomer runs beside another stage, stopped by TERM and
killed by KILL, in a scratch repository holding CI's own scripts with a
stub newcomer (a line, then a long sleep) and a stub example script. dpkg's
answer is stubbed too, so that no package is installed. Stopped, the run
must print the newcomer's line, named as its log, before it ends; stopped
or killed, no process the run started may be left (each has its working
directory in the scratch repository), the run's scratch directory must go,
and the newcomer's log must stay.

usage: ci_newcomer_stop.py SOURCE_DIR
Exits 77 (skipped), saying why, where git, bash or setsid is missing or the
system is not Debian 12 or 13; fails instead under VOVERODEDAZ_CI=true.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from ci_changed_since import debian_release, git
from harness import skip, wait_until

COPIED = [".ci/run", ".ci/common.sh", ".ci/package_checks.sh", "HACKING.md", "README.md",
          "CMakeLists.txt"]
STUB_NEWCOMER = """#!/usr/bin/env bash
echo step 1
echo $$ >"$STUB_DIR/newcomer-pid"
sleep 300
echo step 2
"""
STUB_DPKG_QUERY = "#!/bin/sh\necho 'install ok installed'\n"
# How long the run's processes may take to end once it has gone: the
# watchdog polls once a second and gives TERM 5 s before KILL.
ENDING_SECONDS = 60


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def scratch_repository(source, work):
    repo = os.path.join(work, "repo")
    for path in COPIED:
        os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
        shutil.copy2(os.path.join(source, path), os.path.join(repo, path))
    write(os.path.join(repo, ".ci/newcomer"), STUB_NEWCOMER, 0o755)
    write(os.path.join(repo, "examples/run-example.sh"), "exit 0\n", 0o755)
    write(os.path.join(work, "bin/dpkg-query"), STUB_DPKG_QUERY, 0o755)
    git(repo, "init", "-q")
    git(repo, "config", "user.email", "ci@example.invalid")
    git(repo, "config", "user.name", "ci")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "base")
    return repo


def processes_in(directory):
    """The processes whose working directory is `directory` or below it."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd == directory or cwd.startswith(directory + "/"):
            found.append(int(pid))
    return found


def stopped_run(repo, work, how):
    """Runs `bash .ci/run example newcomer`, and once the stub newcomer has
    started, sends the run `how`. What is wrong: a list of lines."""
    temporary = os.path.join(work, "tmp-" + how.name)
    os.mkdir(temporary)
    stub = os.path.join(work, "stub-" + how.name)
    os.mkdir(stub)
    log = os.path.join(repo, "build/newcomer.log")
    if os.path.exists(log):
        os.unlink(log)
    environment = dict(os.environ, TMPDIR=temporary, STUB_DIR=stub,
                       PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"])
    run = subprocess.Popen(["bash", ".ci/run", "example", "newcomer"], cwd=repo, env=environment,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           start_new_session=True)
    problems = []
    try:
        if not wait_until(lambda: os.path.exists(os.path.join(stub, "newcomer-pid")), 60):
            return ["%s: the stub newcomer never started" % how.name]
        run.send_signal(how)
        output, _ = run.communicate(timeout=60)
        lines = output.splitlines()
        if how == signal.SIGTERM:
            if run.returncode != 128 + how:
                problems.append("the run ended %d, not %d" % (run.returncode, 128 + how))
            told = [n for n, line in enumerate(lines)
                    if line.startswith("== the newcomer, stopped after ")
                    and line.endswith("its lines as far as it got (build/newcomer.log):")]
            if not told or "step 1" not in lines[told[0]:]:
                problems.append("the run did not print the newcomer's line as its log")
            if not any(line.split()[:1] == ["newcomer"] and "STOPPED" in line for line in lines):
                problems.append("the stage table does not show the newcomer stopped")
        if not wait_until(lambda: not processes_in(repo), ENDING_SECONDS):
            problems.append("processes still running: %s" % ", ".join(
                "%d (%s)" % (pid, open("/proc/%d/cmdline" % pid).read().replace("\0", " "))
                for pid in processes_in(repo)))
        if not wait_until(lambda: not os.listdir(temporary), ENDING_SECONDS):
            problems.append("the run's scratch directory is still there: %s"
                            % os.listdir(temporary))
        if not os.path.exists(log) or "step 1\n" not in open(log).read():
            problems.append("build/newcomer.log does not hold the newcomer's line")
        return ["%s: %s\n    the run's output:\n      %s" % (
            how.name, "; ".join(problems), "\n      ".join(lines))] if problems else []
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        for pid in processes_in(repo):
            os.kill(pid, signal.SIGKILL)


def main():
    source = os.path.abspath(sys.argv[1])
    for command in ("git", "bash", "setsid"):
        if shutil.which(command) is None:
            skip(command + " is not installed")
    if debian_release() not in ("bookworm", "trixie"):
        skip("CI's scripts run on Debian 12 or 13, and this is not either")
    work = tempfile.mkdtemp(prefix="voverodedaz-newcomer-stop-")
    try:
        repo = scratch_repository(source, work)
        problems = []
        for how in (signal.SIGTERM, signal.SIGKILL):
            problems += stopped_run(repo, work, how)
        for problem in problems:
            print(problem)
        print("%d of 2 stopped runs left nothing running and kept the newcomer's lines"
              % (2 - len(problems)))
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
