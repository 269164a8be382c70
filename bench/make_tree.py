#!/usr/bin/env python3
"""Writes a deterministic staging tree of the Hoddrix package for benchmarks.

usage: make_tree.py FILES DIRECTORY

The application tree holds FILES files under !Hoddrix in directories nested
about ten deep, with realistic RISC OS host names (",xxx" types, "." before
extensions, "!" application names) and a few hidden entries. The same FILES
always gives the same tree, byte for byte.
"""
import os
import random
import sys

WORDS = ["Alpha", "Beta", "Config", "Data", "Docs", "Extras", "Fonts", "Game",
         "Help", "Images", "Library", "Maps", "Models", "Music", "Notes",
         "Plugins", "Resources", "Sample", "Scripts", "Sounds", "Sprites",
         "Templates", "Themes", "Tools", "Utils", "Zones"]
LEAVES = ["ReadMe", "Messages", "Choices", "Index", "Page", "Chapter",
          "Section", "Level", "Object", "Module", "Table", "Glyph", "Tile",
          "Track", "Voice", "Palette", "Header", "Source", "Result", "Entry"]
SUFFIXES = [",fff", ",ff9", ",ffa", ",ffd", ",feb", ",ff8", ",faf", ",ff6",
            ".txt", ".html", ".c", ".h", ".png", ".json", "/txt", ""]
DEPTH = 10
FILES_PER_DIR = 16


def leaf_name(rng, index):
    suffix = rng.choice(SUFFIXES)
    if suffix == "/txt":  # a RISC OS name carried over as host ".txt,fff"
        suffix = ".txt,fff"
    return "%s%d%s" % (rng.choice(LEAVES), index, suffix)


def plan_directories(rng, total_files):
    """Directory paths below !Hoddrix, about ten levels deep."""
    wanted = max(1, total_files // FILES_PER_DIR)
    branching = max(1.2, wanted ** (1.0 / DEPTH))
    directories = [""]
    level = [""]
    for depth in range(1, DEPTH + 1):
        next_level = []
        for parent in level:
            children = int(branching) + (rng.random() < branching - int(branching))
            for child in range(children):
                name = "%s%d" % (rng.choice(WORDS), child)
                if rng.random() < 0.05:
                    name = "!" + name
                elif rng.random() < 0.05:
                    name += ".old"
                next_level.append(parent + "/" + name if parent else name)
        directories.extend(next_level)
        level = next_level
        if len(directories) >= wanted:
            break
    return directories


def main():
    total_files = int(sys.argv[1])
    root = sys.argv[2]
    rng = random.Random(total_files)
    app = os.path.join(root, "Apps", "Admin", "!Hoddrix")
    os.makedirs(os.path.join(root, "RiscPkg"))
    os.makedirs(os.path.join(app, "Resources", "!Packages"))
    with open(os.path.join(root, "RiscPkg", "Control"), "w") as out:
        out.write("Package: Hoddrix\nSection: Admin\nVersion: 1.4.2-1\n"
                  "Description: benchmark package\n")
    with open(os.path.join(root, "RiscPkg", "Copyright"), "w") as out:
        out.write("Benchmark tree. Free to copy.\n")

    directories = plan_directories(rng, total_files)
    for directory in directories:
        os.makedirs(os.path.join(app, directory), exist_ok=True)
    written = 0
    index = 0
    while written < total_files:
        directory = directories[index % len(directories)]
        index += 1
        path = os.path.join(app, directory)
        if rng.random() < 0.01:
            hidden = os.path.join(path, ".svn")
            os.makedirs(hidden, exist_ok=True)
            open(os.path.join(hidden, "entries"), "w").close()
        name = ".DS_Store" if rng.random() < 0.005 else leaf_name(rng, index)
        with open(os.path.join(path, name), "w") as out:
            out.write("x")
        written += 1
        if written % 100000 == 0:
            print("bench: %d of %d files made" % (written, total_files),
                  file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
