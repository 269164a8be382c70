#!/usr/bin/env python3
"""Times voverodedaz against the ways a tree can be listed, on generated trees.

usage: run.py [--sizes 20000,200000] [--runs 7] [--trees DIR] [--tool PATH]
              [--compare OTHER_TOOL] [--floor PATH] [--peak PATH] [--comb 4000]
              [--wide 6000]

For each size it makes (once, then reuses) a staging tree with make_tree.py
and times, round after round with the order rotated each round:
  tool      voverodedaz in the staging root
  find      find Apps/Admin                       (the bare listing)
  pipeline  find Apps/Admin -name '.*' -prune -o -type f -print | LC_ALL=C sort
  floor     listing_floor Apps/Admin              (one open and raw reads per directory)
  job       listing_floor, then the Files bytes written and fdatasynced once
  other     with --compare, another build of the tool (the one before a change)
Outputs go to /dev/null. Peak memory is read in three more runs of the tool
under peak_memory.c. Then two shapes: a comb (a chain --comb levels deep
with an empty directory and a file beside each link), timed against find,
and 30 directories of --wide files, side by side and one a level down a
chain, whose peak memory is compared. One warm-up round is run and not counted, so the
cache is warm. Ratios are taken within each round and their median reported,
which cancels most of the drift of a shared machine. With --compare, a
second table sets the two builds side by side: each one's ratio to the
floor, and the tool's time over the other's, all taken within the rounds.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = "Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/Files"


def run_once(argv, cwd):
    """Wall seconds of one run."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.call(argv, cwd=cwd, stdout=null, stderr=null)
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit("bench: %s failed in %s" % (" ".join(argv), cwd))
    return elapsed


def peak_rss_kib(argv, cwd, peak):
    """Peak resident kilobytes, through a small C process: a child forked by
    this Python process would count the interpreter's pages it held before
    exec."""
    report = subprocess.run([peak] + argv, cwd=cwd, stdout=subprocess.PIPE,
                            check=True, text=True).stdout
    return int(report.strip().splitlines()[-1])


def compiled(path, source):
    if not os.access(path, os.X_OK):
        subprocess.check_call(["cc", "-O2", "-o", path, os.path.join(HERE, source)])
    return path


def measure(size, args):
    tree = os.path.join(args.trees, str(size))
    if not os.path.isdir(tree):
        # About 4.6 kB of disk a file on ext4 (a block each, and directories).
        print("bench: making a tree of %d files in %s (about %d MB of disk)"
              % (size, tree, size * 4600 // 1000000 + 1), file=sys.stderr, flush=True)
        subprocess.check_call([sys.executable, os.path.join(HERE, "make_tree.py"),
                               str(size), tree])
    print("bench: timing %d files, %d rounds" % (size, args.runs), file=sys.stderr, flush=True)
    # The job floor copies a Files record; the tool's first run makes one.
    run_once([args.tool], tree)
    commands = {
        "tool": [args.tool],
        "find": ["find", "Apps/Admin"],
        "pipeline": ["sh", "-c", "find Apps/Admin -name '.*' -prune -o -type f -print"
                                 " | LC_ALL=C sort"],
        "floor": [args.floor, "Apps/Admin"],
        "job": [args.floor, "Apps/Admin", FILES, ".job-floor-files"],
    }
    if args.compare:
        commands["other"] = [args.compare]
    names = list(commands)
    times = {name: [] for name in names}
    ratios = {name: [] for name in names if name != "tool"}
    other_to_floor = []
    for round_index in range(args.runs + 1):
        order = names[round_index % len(names):] + names[:round_index % len(names)]
        this_round = {}
        for name in order:
            this_round[name] = run_once(commands[name], tree)
        if round_index == 0:
            continue  # warm-up
        for name in names:
            times[name].append(this_round[name])
        for name in ratios:
            ratios[name].append(this_round["tool"] / this_round[name])
        if args.compare:
            other_to_floor.append(this_round["other"] / this_round["floor"])
    files_bytes = os.path.getsize(os.path.join(tree, FILES))
    return {
        "size": size,
        "median": {name: statistics.median(times[name]) for name in names},
        "ratio": {name: statistics.median(ratios[name]) for name in ratios},
        "other/floor": statistics.median(other_to_floor) if other_to_floor else None,
        "rss_kib": max(peak_rss_kib(commands["tool"], tree, args.peak) for _ in range(3)),
        "files_bytes": files_bytes,
    }


def staging_root(path):
    """An empty staging root: the control record, the copyright text and the
    database directory, made fresh."""
    if os.path.isdir(path):
        subprocess.check_call(["rm", "-rf", path])
    os.makedirs(os.path.join(path, "RiscPkg"))
    os.makedirs(os.path.join(path, "Apps/Admin/!Hoddrix/Resources/!Packages"))
    with open(os.path.join(path, "RiscPkg/Control"), "w") as f:
        f.write("Package: Hoddrix\nVersion: 1.0\n")
    with open(os.path.join(path, "RiscPkg/Copyright"), "w") as f:
        f.write("Copyright text\n")
    return os.path.join(path, "Apps/Admin/!Hoddrix")


def make_comb(path, levels):
    """A chain `levels` deep with an empty directory and a file beside each
    link, made through descriptors since its paths pass PATH_MAX."""
    fd = os.open(staging_root(path), os.O_RDONLY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        os.mkdir("e", dir_fd=fd)
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        next_fd = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
    os.close(fd)


def make_wide_directories(path, count, entries, chained):
    """`count` directories of `entries` files each: side by side below the
    application, or one a level down a chain, each beside the next link."""
    parent = staging_root(path)
    for index in range(count):
        wide = os.path.join(parent, "wide%02d" % index)
        os.mkdir(wide)
        for entry in range(entries):
            open(os.path.join(wide, "File%05d,fff" % entry), "w").close()
        if chained:
            parent = os.path.join(parent, "next")
            os.mkdir(parent)


def shapes(args):
    """The comb's time against find's, and the tool's peak memory with wide
    listings one a level down a chain against the same side by side."""
    work = os.path.join(args.trees, "shapes")
    comb = os.path.join(work, "comb")
    print("bench: a comb %d levels deep" % args.comb, file=sys.stderr, flush=True)
    make_comb(comb, args.comb)
    run_once([args.tool], comb)
    ratios = []
    for _ in range(args.runs):
        ratios.append(run_once([args.tool], comb) / run_once(["find", "Apps/Admin"], comb))
    print("\ncomb of %d levels: tool / find %.2f (median of %d rounds)"
          % (args.comb, statistics.median(ratios), args.runs))
    peaks = {}
    for chained in (False, True):
        layout = os.path.join(work, "chain" if chained else "side")
        print("bench: 30 directories of %d files, %s" % (args.wide, "chained" if chained
                                                         else "side by side"),
              file=sys.stderr, flush=True)
        make_wide_directories(layout, 30, args.wide, chained)
        peak = max(peak_rss_kib([args.tool], layout, args.peak) for _ in range(3))
        # The chain's names are longer, and the manifest holds them all; what
        # the walk itself holds is the rest.
        peaks[chained] = (peak, os.path.getsize(os.path.join(layout, FILES)) / 1024.0)
    beyond = {chained: peak - files for chained, (peak, files) in peaks.items()}
    for chained in (False, True):
        print("30 directories of %d files %s: peak RSS %.1f MiB, of which %.1f MiB beyond the"
              " Files record's %.1f MiB" % (args.wide, "one a level down a chain" if chained
                                           else "side by side", peaks[chained][0] / 1024.0,
                                           beyond[chained] / 1024.0, peaks[chained][1] / 1024.0))
    print("beyond the Files record, chain / side by side: %.2f" % (beyond[True] / beyond[False]))
    subprocess.check_call(["rm", "-rf", work])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--trees", default=os.path.join(HERE, "..", "build", "bench-trees"))
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "voverodedaz"))
    parser.add_argument("--compare", metavar="OTHER_TOOL",
                        help="another build of the tool, timed in the same rounds")
    parser.add_argument("--floor", default=os.path.join(HERE, "..", "build", "listing_floor"))
    parser.add_argument("--peak", default=os.path.join(HERE, "..", "build", "peak_memory"))
    parser.add_argument("--comb", type=int, default=4000, help="levels of the comb")
    parser.add_argument("--wide", type=int, default=6000,
                        help="files in each of the 30 wide directories")
    args = parser.parse_args()
    args.tool = os.path.abspath(args.tool)
    if args.compare:
        args.compare = os.path.abspath(args.compare)
    args.floor = compiled(os.path.abspath(args.floor), "listing_floor.c")
    args.peak = compiled(os.path.abspath(args.peak), "peak_memory.c")
    args.trees = os.path.abspath(args.trees)

    results = [measure(int(size), args) for size in args.sizes.split(",")]

    print("| files | tool s | find s | pipeline s | floor s | job s | tool/find | tool/pipeline"
          " | tool/floor | tool/job | peak RSS / Files | us per file |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        m, q = r["median"], r["ratio"]
        print("| %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f (%.1f / %.1f MiB) | %.2f |" % (
            r["size"], m["tool"], m["find"], m["pipeline"], m["floor"], m["job"],
            q["find"], q["pipeline"], q["floor"], q["job"],
            r["rss_kib"] * 1024.0 / r["files_bytes"], r["rss_kib"] / 1024.0,
            r["files_bytes"] / 1048576.0, m["tool"] / r["size"] * 1e6))
    if args.compare:
        print("\nthe tool (%s) and the other build (%s), in the same rounds:"
              % (args.tool, args.compare))
        print("| files | other s | tool s | other/floor | tool/floor | tool/other |")
        print("|---:|---:|---:|---:|---:|---:|")
        for r in results:
            m, q = r["median"], r["ratio"]
            print("| %d | %.3f | %.3f | %.2f | %.2f | %.2f |" % (
                r["size"], m["other"], m["tool"], r["other/floor"], q["floor"], q["other"]))
    if len(results) > 1:
        first, last = results[0], results[-1]
        per_file = lambda r: r["median"]["tool"] / r["size"]
        print("\ntime per file at %d files / at %d files: %.2f" % (
            last["size"], first["size"], per_file(last) / per_file(first)))
    shapes(args)


if __name__ == "__main__":
    main()
