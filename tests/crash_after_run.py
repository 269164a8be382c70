#!/usr/bin/env python3
"""A power cut right after a run that printed its confirmation line: on an
XFS loop image, a first run's records are synced, a second run replaces
them, and the moment it has said so the file system is shut down without
its log flushed, as a power cut leaves it. Mounted again, every record must
hold the second run's bytes: the confirmation line promises that each is
new and on disk. A tool that never replaced a record, or whose directory
syncs did nothing, would leave the first run's.

usage: crash_after_run.py TOOL EXAMPLE_STAGING_TREE
Exits 77 (skipped), saying why, where the machine cannot do this.
"""
import os
import shutil
import sys

from crash_sweep import DB, RECORDS, reference, run_to_its_end, run_tool, set_version
from loop_image import (LoopImage, MachineFailure, crash_work, make_image, read_or_none,
                        release_everything_in, step)


def crash_after_second_run(tool, example, work):
    """What is wrong with the records after the crash: a list of lines."""
    first = reference(tool, example, work, "1.0-first")
    second = reference(tool, example, work, "1.0-second")
    make_image(os.path.join(work, "image"), "512M")
    os.mkdir(os.path.join(work, "mnt"))
    with LoopImage(os.path.join(work, "image"), os.path.join(work, "mnt")) as image:
        image.mount()
        stage = os.path.join(image.mount_point, "stage")
        shutil.copytree(example, stage, symlinks=True)
        set_version(stage, "1.0-first")
        run_tool(tool, stage)
        step("syncing", ["sync"])
        set_version(stage, "1.0-second")
        confirmed = run_to_its_end(tool, stage)
        step("cutting the power", ["xfs_io", "-x", "-c", "shutdown", image.mount_point])
        image.unmount()
        image.mount()
        problems = [] if confirmed else ["the second run did not confirm"]
        for record in RECORDS:
            after = read_or_none(os.path.join(stage, DB + record))
            if after == second[record]:
                continue
            what = ("missing" if after is None else "empty" if not after else
                    "the first run's" if after == first[record] else "other bytes")
            problems.append("%s holds %s after a cut that followed the confirmation" % (
                record, what))
        return problems


def main():
    tool, example = os.path.abspath(sys.argv[1]), sys.argv[2]
    with crash_work() as work:
        for attempt in (1, 2):
            try:
                problems = crash_after_second_run(tool, example, work)
                break
            except MachineFailure as failure:
                problems = ["tried twice: %s" % failure]
                if attempt == 1:
                    print("trying again: %s" % failure)
                release_everything_in(work)
                for name in os.listdir(work):
                    shutil.rmtree(os.path.join(work, name), ignore_errors=True)
        for problem in problems:
            print(problem)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
