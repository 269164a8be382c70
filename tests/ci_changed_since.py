#!/usr/bin/env python3
"""`.ci/run --changed-since COMMIT --list`, over a table of changes: each row
is one small commit in a scratch repository holding CI's scripts, the
documents and a few sources, and must choose exactly its stages in the
run's order, name the row that took each of its files, give each stage's
estimate from the cost table, and run nothing. Stages named on the command
line are listed in the run's order too.

usage: ci_changed_since.py SOURCE_DIR
Exits 77 (skipped), saying why, where git or bash is missing or the system is
not Debian 12 or 13, whose releases CI knows; fails instead under VOVERODEDAZ_CI=true.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from harness import skip

COPIED = [".ci/run", ".ci/common.sh", ".ci/package_checks.sh", "HACKING.md", "README.md",
          "CMakeLists.txt", "LICENSE", "docs/voverodedaz.1.in", "tool/riscos_name.cpp",
          "tool/riscos_name.hpp"]
TOOL = ("format docs cppcheck tidy test valgrind fuzz portable-listing sanitize cross clang"
        " other-hosts")
WHOLE_RUN = ("format docs cppcheck tidy test example install bench valgrind fuzz packages"
             " static-root portable-listing sanitize cross clang other-hosts newcomer")


def append(path, text):
    def change(repo):
        with open(os.path.join(repo, path), "a") as f:
            f.write(text)
    return change


def rename(old, new):
    return lambda repo: git(repo, "mv", old, new)


def delete(path):
    return lambda repo: git(repo, "rm", "-q", path)


def replace(path, old, new):
    def change(repo):
        with open(os.path.join(repo, path)) as f:
            text = f.read()
        assert old in text, "%s holds no %r" % (path, old)
        with open(os.path.join(repo, path), "w") as f:
            f.write(text.replace(old, new))
    return change


TOOL_ROW = "| the tool's code | `tool/*` | `%s` |" % TOOL

# What the change does, the change (or changes, made in one commit), the
# stages it must choose, and each changed file's rows as --list names them.
ROWS = [
    ("a rename out of the tool", [rename("tool/riscos_name.cpp", "docs/riscos_name.md")], TOOL,
     ["docs/riscos_name.md: a message or a document", "tool/riscos_name.cpp: the tool's code"]),
    ("a deletion in the tool", [delete("tool/riscos_name.hpp")], TOOL,
     ["tool/riscos_name.hpp: the tool's code"]),
    ("the tool's row cut to format, beside a tool change",
     [replace("HACKING.md", TOOL_ROW, "| the tool's code | `tool/*` | `format` |"),
      append("tool/riscos_name.cpp", "\n")], TOOL,
     ["HACKING.md: a message or a document",
      "tool/riscos_name.cpp: the tool's code (the table as HEAD~1 had it)",
      "tool/riscos_name.cpp: the tool's code (the table as it now stands)"]),
    ("the manual page", [append("docs/voverodedaz.1.in", ".\\\" a comment\n")],
     "docs test install packages",
     ["docs/voverodedaz.1.in: a message or a document",
      "docs/voverodedaz.1.in: what the install and the packages ship"]),
    ("the README's prose", [append("README.md", "\nOne more sentence.\n")],
     "docs test install packages",
     ["README.md: a message or a document", "README.md: what the install and the packages ship"]),
    ("a command the README shows", [append("README.md", "\n    echo one more command\n")],
     "docs test example install fuzz packages sanitize",
     ["README.md: a message or a document", "README.md: what the install and the packages ship",
      "the README's command lines: a command the README shows"]),
    ("CI itself", [append(".ci/run", "\n")], WHOLE_RUN,
     [".ci/run: CI itself, or a file no row names"]),
]


def git(repo, *words):
    subprocess.run(["git", "-C", repo] + list(words), check=True, stdout=subprocess.DEVNULL)


def debian_release():
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return None
    return fields.get("VERSION_CODENAME", "").strip('"')


def scratch_repository(source, work):
    repo = os.path.join(work, "repo")
    for path in COPIED:
        os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
        shutil.copy2(os.path.join(source, path), os.path.join(repo, path))
    git(repo, "init", "-q")
    git(repo, "config", "user.email", "ci@example.invalid")
    git(repo, "config", "user.name", "ci")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "base")
    return repo


def problems_of(repo, what, changes, stages, taken):
    git(repo, "reset", "-q", "--hard", "base")
    for change in changes:
        change(repo)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", what)
    result = subprocess.run(["bash", ".ci/run", "--changed-since", "HEAD~1", "--list"], cwd=repo,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = result.stdout.splitlines()
    problems = []
    if result.returncode != 0:
        problems.append("ended %d" % result.returncode)
    chosen = [line[len("  so: "):] for line in lines if line.startswith("  so: ")]
    if chosen != [stages]:
        problems.append("chose %s, not %r" % (chosen or "nothing", stages))
    rows = sorted(line.strip() for line in lines if re.match(r"  [^ ].*: ", line)
                  and not line.startswith("  so: "))
    if rows != sorted(taken):
        problems.append("named the rows %s, not %s" % (rows, sorted(taken)))
    problems += unestimated(lines, stages.split())
    # --list runs no stage: the one heading is the choice's own.
    headings = [line for line in lines if line.startswith("==")]
    if len(headings) != 1:
        problems.append("printed the headings %s: a stage ran" % headings)
    return ["%s: %s\n    its output:\n      %s" % (what, "; ".join(problems),
                                                  "\n      ".join(lines))] if problems else []


def unestimated(lines, stages):
    """What is wrong with --list's estimates of `stages`: each a line of its
    seconds on 8 cores and on 2, tidy's those of a tidy of what changed."""
    estimate = re.compile(r"    [a-z-]+( --changed-since)? +\d+ +\d+")
    shown = [line.split()[0] for line in lines if estimate.match(line)]
    return [] if shown == stages else ["estimated %s, not %s" % (shown, stages)]


def named_stages_problems(repo):
    """Stages named out of order are listed, with their estimates, in the
    run's."""
    result = subprocess.run(["bash", ".ci/run", "test", "format", "--list"], cwd=repo,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = result.stdout.splitlines()
    problems = [] if result.returncode == 0 else ["ended %d" % result.returncode]
    if "  so: format test" not in lines:
        problems.append("did not list the stages as format test")
    problems += unestimated(lines, ["format", "test"])
    return ["test format --list: %s\n    its output:\n      %s" % (
        "; ".join(problems), "\n      ".join(lines))] if problems else []


def main():
    source = os.path.abspath(sys.argv[1])
    for command in ("git", "bash"):
        if shutil.which(command) is None:
            skip(command + " is not installed")
    if debian_release() not in ("bookworm", "trixie"):
        skip("CI's scripts run on Debian 12 or 13, and this is not either")
    work = tempfile.mkdtemp(prefix="voverodedaz-changed-since-")
    try:
        repo = scratch_repository(source, work)
        git(repo, "tag", "base")
        problems = []
        for what, changes, stages, taken in ROWS:
            problems += problems_of(repo, what, changes, stages, taken)
        problems += named_stages_problems(repo)
        for problem in problems:
            print(problem)
        print("%d of %d runs listed their stages" % (len(ROWS) + 1 - len(problems), len(ROWS) + 1))
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
