#!/usr/bin/env python3
"""Every failure message of the run's table of outcomes, every cause line of
the causes' table, every warning of the walk's table and the line about
ignored arguments must appear, word for word, in the README and in the
manual page, so that the documents cannot drift from what the tool prints.

usage: documented_messages.py SOURCE_DIR MANUAL_PAGE
"""
import os
import re
import sys


def table_rows(path, table):
    """The string literals of the C++ array `table` in the file at `path`."""
    text = open(path, encoding="utf-8").read()
    body = re.search(r"\b%s\[\] = \{(.*?)\n\};" % re.escape(table), text, re.S).group(1)
    return [bytes(s, "utf-8").decode("unicode_escape") for s in re.findall(r'"((?:[^"\\]|\\.)*)"', body)]


def one_literal(path, name):
    """The string that the constant `name` in the file at `path` holds, in one
    literal or in several side by side."""
    text = open(path, encoding="utf-8").read()
    literals = re.search(r"\b%s =\s*((?:\"(?:[^\"\\]|\\.)*\"\s*)+);" % re.escape(name), text).group(1)
    literal = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
    return bytes(literal, "utf-8").decode("unicode_escape").rstrip("\n")


PLACEHOLDER = re.compile(r"\{(\w+)\}")


def in_readme(template):
    """The README shows each placeholder as its name in capitals: {path} as PATH."""
    return PLACEHOLDER.sub(lambda m: m.group(1).upper(), template)


def in_page(template):
    """The manual page shows each in italics: {path} as \\fIpath\\fP."""
    return PLACEHOLDER.sub(lambda m: "\\fI%s\\fP" % m.group(1), template.replace("'", "\\(aq"))


def main():
    source, manual = sys.argv[1], sys.argv[2]
    failures = table_rows(os.path.join(source, "tool/voverodedaz.cpp"), "outcomes")
    warnings = table_rows(os.path.join(source, "tool/riscos_name.cpp"), "warning_templates")
    warnings += [cause for cause in table_rows(os.path.join(source, "tool/failure_cause.cpp"),
                                               "cause_templates") if cause]
    for line in ("ignored_arguments_line", "narrowed_access_line"):
        warnings.append(one_literal(os.path.join(source, "tool/voverodedaz.cpp"), line))
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    page = open(manual, encoding="utf-8").read()
    if len(failures) < 16 or len(warnings) < 20:
        print("the tables were not found: %d failure messages, %d warnings"
              % (len(failures), len(warnings)))
        return 1
    missing = []
    for message in sorted(set(failures)):
        if message not in readme:
            missing.append("README.md: " + message)
        if message.replace("'", "\\(aq") not in page:
            missing.append("manual page: " + message)
    for template in warnings:
        if in_readme(template) not in readme:
            missing.append("README.md: " + in_readme(template))
        if in_page(template) not in page:
            missing.append("manual page: " + in_page(template))
    for line in missing:
        print("not documented:", line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
