#!/usr/bin/env python3
"""The checked-in table of escaped code points is what its maker makes of
this machine's Unicode data, byte for byte.

usage: escaped_table.py SOURCE_DIR [UNICODE_DIR]
UNICODE_DIR is /usr/share/unicode (Debian's unicode-data) by default. Where
its files are of another Unicode version than the table's, there is nothing
to compare, and the test skips, naming both, CI or not. Where they are
missing, it skips saying so, and fails instead under CI=true, which installs
them.
"""
import difflib
import importlib.util
import os
import re
import sys

from harness import skip


def maker(source_dir):
    path = os.path.join(source_dir, "tool", "make_escaped_table.py")
    found = importlib.util.spec_from_file_location("make_escaped_table", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    source_dir = sys.argv[1]
    make = maker(source_dir)
    unicode_dir = sys.argv[2] if len(sys.argv) == 3 else make.DEFAULT_DIRECTORY
    for name in ("UnicodeData.txt", "DerivedCoreProperties.txt", "PropList.txt"):
        if not os.path.isfile(os.path.join(unicode_dir, name)):
            skip("%s/%s is missing: install the package unicode-data" % (unicode_dir, name))
    checked_in_path = os.path.join(source_dir, "tool", "escaped_code_points.inc")
    with open(checked_in_path, encoding="utf-8") as f:
        checked_in = f.read()
    table_version = re.search(r"from Unicode (\d+\.\d+\.\d+)'s", checked_in).group(1)
    here = make.unicode_version(unicode_dir)
    if here != table_version:
        print("skipped: %s holds Unicode %s, the table is of Unicode %s: nothing to compare"
              % (unicode_dir, here, table_version))
        sys.exit(77)
    made = make.table(unicode_dir)
    if made != checked_in:
        print("tool/escaped_code_points.inc is not what make_escaped_table.py makes of %s:"
              % unicode_dir)
        sys.stdout.writelines(list(difflib.unified_diff(
            checked_in.splitlines(True), made.splitlines(True), "checked in", "made"))[:40])
        sys.exit(1)
    print("tool/escaped_code_points.inc is what Unicode %s's data makes" % here)


if __name__ == "__main__":
    main()
