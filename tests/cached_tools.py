#!/usr/bin/env python3
"""The pinned clang-format and Zig, as cached in
${XDG_CACHE_HOME}/voverodedaz, are checked against the digests recorded
when they were unpacked on every use: a cache whose file was changed or has
gone is refused, naming the file, before anything in it runs, and a whole
one is used as it is, fetching nothing. The caches are made here, offline:
a stand-in package whose one program says that it ran, and its record.

usage: cached_tools.py SOURCE_DIR
Exits 77 (skipped), saying why, where node is missing; fails instead under
VOVERODEDAZ_CI=true.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from harness import skip

RAN = "require('fs').writeFileSync(process.env.RAN_MARK, 'ran');\n"
# The script, what it is run with (CACHE is the cache directory), the
# program of the package that it runs (None where it only prints where the
# package is), and the file whose change must be found.
TOOLS = [
    (".ci/clang-format", ["--version"], "clang-format-cli.cjs", "clang-format-cli.cjs"),
    ("cmake/zig/fetch.sh", ["CACHE"], None, "zig"),
]
DAMAGES = [
    ("intact", None, None),
    ("a byte changed", lambda path: open(path, "a").write("//"), "differs from what was unpacked"),
    ("a file gone", os.unlink, "has gone"),
]


def pinned(script, name):
    with open(script) as f:
        return re.search(r"(?m)^%s=(\S+)$" % name, f.read()).group(1)


def make_cache(cache, script, program, damaged):
    """A cache of the script's package: `damaged` and, where the script runs
    it, `program`, with the record of their digests. Returns the package's
    directory and its name as the script gives it."""
    version = pinned(script, "version")
    package = pinned(script, "package").replace("$version", version)
    home = os.path.join(cache, "voverodedaz",
                        os.path.basename(script).replace("fetch.sh", "zig") + "-" + version)
    os.makedirs(home)
    files = {damaged: "the package's file\n"}
    if program:
        files[program] = RAN
    lines = [pinned(script, "integrity")]
    for name in sorted(files):
        with open(os.path.join(home, name), "w") as f:
            f.write(files[name])
        lines.append(hashlib.sha256(files[name].encode()).hexdigest() + " " + name)
    with open(home + ".sha256", "w") as f:
        f.write("\n".join(lines) + "\n")
    return home, package


def problems_of(source, work, tool, damage):
    script, arguments, program, damaged = tool
    what, harm, said = damage
    cache = os.path.join(work, "%s-%s" % (os.path.basename(script), what.replace(" ", "-")))
    home, package = make_cache(cache, os.path.join(source, script), program, damaged)
    if harm:
        harm(os.path.join(home, damaged))
    marker = os.path.join(work, "ran")
    if os.path.exists(marker):
        os.unlink(marker)
    # No npm on PATH: a fetch would fail, saying so.
    environment = dict(os.environ, XDG_CACHE_HOME=cache, RAN_MARK=marker, npm_config_offline="true")
    result = subprocess.run(["sh", os.path.join(source, script)] +
                            [os.path.join(cache, "voverodedaz") if word == "CACHE" else word
                             for word in arguments],
                            env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    ran = os.path.exists(marker) if program else result.stdout.strip() == home
    problems = []
    if said is None:
        if result.returncode != 0 or not ran:
            problems.append("ended %d, %s, saying %r" % (result.returncode,
                            "ran" if ran else "did not run", result.stderr))
    else:
        expected = ("the cached %s in %s is damaged: %s %s; it is not run. Remove %s to fetch it"
                    " again.\n" % (package, home, damaged, said, home))
        if result.returncode == 0 or ran:
            problems.append("ended %d and %s" % (result.returncode, "ran" if ran else "did not run"))
        if result.stderr != expected:
            problems.append("said %r, not %r" % (result.stderr, expected))
        if not os.path.isdir(home):
            problems.append("removed the damaged cache")
    return ["%s, %s: %s" % (script, what, "; ".join(problems))] if problems else []


def main():
    source = os.path.abspath(sys.argv[1])
    if shutil.which("node") is None:
        skip("node is not installed")
    work = tempfile.mkdtemp(prefix="voverodedaz-cached-tools-")
    try:
        problems = []
        for tool in TOOLS:
            for damage in DAMAGES:
                problems += problems_of(source, work, tool, damage)
        for problem in problems:
            print(problem)
        print("%d of %d caches were used or refused as they should be"
              % (len(TOOLS) * len(DAMAGES) - len(problems), len(TOOLS) * len(DAMAGES)))
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
