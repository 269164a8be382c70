#!/usr/bin/env python3
"""Every failure message of the run's table of outcomes and every warning of
the walk's table must appear, word for word, in the README and in the manual
page, so that the documents cannot drift from what the tool prints.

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


def main():
    source, manual = sys.argv[1], sys.argv[2]
    failures = table_rows(os.path.join(source, "tool/voverodedaz.cpp"), "outcomes")
    warnings = table_rows(os.path.join(source, "tool/riscos_name.cpp"), "warning_templates")
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    page = open(manual, encoding="utf-8").read()
    if len(failures) < 16 or len(warnings) < 4:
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
        in_readme = template.replace("{path}", "PATH").replace("{A}", "A").replace("{B}", "B")
        in_page = (template.replace("'", "\\(aq").replace("{path}", "\\fIpath\\fP")
                   .replace("{A}", "\\fIA\\fP").replace("{B}", "\\fIB\\fP"))
        if in_readme not in readme:
            missing.append("README.md: " + in_readme)
        if in_page not in page:
            missing.append("manual page: " + in_page)
    for line in missing:
        print("not documented:", line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
