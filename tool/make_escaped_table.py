#!/usr/bin/env python3
"""Writes tool/escaped_code_points.inc, the code points a line shows by their
bytes, from Unicode's own data.

usage: make_escaped_table.py [DIRECTORY] > tool/escaped_code_points.inc

DIRECTORY (/usr/share/unicode, from Debian's unicode-data, by default) holds
UnicodeData.txt, DerivedCoreProperties.txt and PropList.txt of one Unicode
version. The same files always give the same table, byte for byte.
"""
import os
import re
import sys

DEFAULT_DIRECTORY = "/usr/share/unicode"
CODE_POINTS = 0x110000
# The general categories that are no visible text; every other space than
# U+0020 passes for it, and the unassigned (Cn) are those UnicodeData.txt
# leaves out.
CATEGORIES = ("Cc", "Cf", "Zl", "Zp", "Zs", "Cs")
PROPERTIES = (("DerivedCoreProperties.txt", "Default_Ignorable_Code_Point", "ignorable"),
              ("PropList.txt", "Noncharacter_Code_Point", "noncharacter"))
REASONS = CATEGORIES + ("Cn",) + tuple(reason for _, _, reason in PROPERTIES)

HEADER = """\
// Made by tool/make_escaped_table.py from Unicode {version}'s UnicodeData.txt,
// DerivedCoreProperties.txt and PropList.txt: make it again rather than edit
// it ("Names on the console" in docs/messages.md says how).
//
// The code points a line shows by their bytes, as ranges in order, none
// adjacent to the next: what is no visible text or plain space acts when
// shown, hides, or passes for another character, and so two names could
// read as one. These are the controls (Cc), among them C1's CSI and NEL; the
// format characters (Cf), the bidi controls and zero-width ones among them;
// the line and paragraph separators (Zl, Zp); every space but U+0020 (Zs);
// the surrogates (Cs); the unassigned (Cn), which a later Unicode may make
// anything; what Unicode tells a font to draw as nothing
// (Default_Ignorable_Code_Point: variation selectors, Hangul fillers, the
// combining grapheme joiner); and the noncharacters.
//
// Private use (Co) stays raw: its characters are visible in the font that
// gives them, which is why a user chose them. Printable text in every script
// stays raw too, letters, the marks joined to them, CJK and emoji, so that a
// name reads as its owner wrote it.
"""


def unicode_version(directory):
    """The version the files' headers name ("15.0.0"); a SystemExit where
    the two that name one differ."""
    versions = set()
    for name, _, _ in PROPERTIES:
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            found = re.match(r"# \w+-(\d+\.\d+\.\d+)\.txt", f.readline())
        if not found:
            sys.exit("%s/%s names no Unicode version on its first line" % (directory, name))
        versions.add(found.group(1))
    if len(versions) != 1:
        sys.exit("%s holds files of Unicode %s" % (directory, " and ".join(sorted(versions))))
    return versions.pop()


def data_lines(path, comment="#"):
    """Each line of `path` without its comment, split at ";", blank ones left
    out. UnicodeData.txt has no comments."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            data = line.split(comment, 1)[0] if comment else line
            fields = [field.strip() for field in data.split(";")]
            if fields[0]:
                yield fields


def mark(reasons, first, last, reason):
    bit = 1 << REASONS.index(reason)
    for point in range(first, last + 1):
        reasons[point] |= bit


def reasons_by_code_point(directory):
    """A bit for each reason a code point is escaped, by code point."""
    reasons = [1 << REASONS.index("Cn")] * CODE_POINTS
    first = None
    for code, name, category, *_ in data_lines(os.path.join(directory, "UnicodeData.txt"),
                                                   comment=None):
        point = int(code, 16)
        if name.endswith(", First>"):
            first = point
            continue
        start = first if name.endswith(", Last>") else point
        first = None
        for assigned in range(start, point + 1):
            reasons[assigned] = 0
        if category in CATEGORIES and point != 0x20:
            mark(reasons, start, point, category)
    for file_name, property_name, reason in PROPERTIES:
        for points, value, *_ in data_lines(os.path.join(directory, file_name)):
            if value == property_name:
                low, _, high = points.partition("..")
                mark(reasons, int(low, 16), int(high or low, 16), reason)
    return reasons


def escaped_ranges(reasons):
    """(first, last, reason bits) of each run of escaped code points."""
    ranges = []
    for point, bits in enumerate(reasons):
        if not bits:
            continue
        if ranges and ranges[-1][1] == point - 1:
            first, _, seen = ranges[-1]
            ranges[-1] = (first, point, seen | bits)
        else:
            ranges.append((point, point, bits))
    return ranges


def table(directory):
    """The text of tool/escaped_code_points.inc made from `directory`."""
    lines = [HEADER.format(version=unicode_version(directory)),
             "constexpr code_point_range escaped_code_points[] = {\n"]
    for first, last, bits in escaped_ranges(reasons_by_code_point(directory)):
        names = ", ".join(reason for i, reason in enumerate(REASONS) if bits >> i & 1)
        lines.append("    %-22s  // %s\n" % ("{0x%04X, 0x%04X}," % (first, last), names))
    lines.append("};\n")
    return "".join(lines)


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__.strip())
    sys.stdout.write(table(sys.argv[1] if len(sys.argv) == 2 else DEFAULT_DIRECTORY))


if __name__ == "__main__":
    main()
