#!/usr/bin/env python3
"""The fault sweep's rows where no process pool can be made: in a mount
namespace whose /dev/shm is a read-only tmpfs, as for a user who cannot
write it, the sweep's pool must say that its rows run one at a time, and
run them; with /dev/shm as it is, it must be a pool of processes, saying
nothing.

usage: row_pool_fallback.py
Exits 77 (skipped), saying why, where not root or unshare is missing; fails
instead under VOVERODEDAZ_CI=true. Where no mount namespace of its own can be made, or
its mounts made private, it is skipped, CI or not.
"""
import os
import shutil
import subprocess
import sys

from harness import skip
from loop_image import skip_unless_mounts_can_be_private

ROWS = """
import concurrent.futures, fault_sweep
with fault_sweep.row_pool() as pool:
    print(type(pool).__name__, [pool.submit(pow, 2, n).result() for n in (3, 5)])
"""
# Where /dev/shm is, and what the pool must say and be there.
CASES = [
    ("as it is", "", "ProcessPoolExecutor [8, 32]\n"),
    ("read-only", "mount -t tmpfs -o ro tmpfs /dev/shm && ",
     "no process pool can be made here ([Errno 30] Read-only file system): the rows run one at a"
     " time, in this process\nThreadPoolExecutor [8, 32]\n"),
]


def main():
    if os.geteuid() != 0:
        skip("mounting a read-only /dev/shm needs root")
    if shutil.which("unshare") is None:
        skip("unshare is not installed")
    skip_unless_mounts_can_be_private(namespace_needed=True)
    here = os.path.dirname(os.path.abspath(__file__))
    problems = []
    for what, mount, expected in CASES:
        result = subprocess.run(["unshare", "--mount", "sh", "-c", mount + 'exec "$0" -c "$1"',
                                 sys.executable, ROWS], cwd=here, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0 or result.stdout != expected:
            problems.append("/dev/shm %s: ended %d, saying %r, not %r" % (
                what, result.returncode, result.stdout, expected))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
