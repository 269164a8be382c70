#!/usr/bin/env python3
"""The documents and the tool's messages are held to each other both ways.

Every failure message of the run's table of failures, every cause line of
the causes' table, every warning of the walk's and the control record's
tables and every named line must appear, word for word, in the messages'
page (docs/messages.md, which the README links) and in the manual page.
And every message the documents quote (each quote in the message columns
of the tables of the README and its pages, each line of the manual page's
DIAGNOSTICS, the error texts both name as examples, and the texts the walk
gives in place of one) must be one that the tool makes: a line of one of its
templates, with each placeholder shown as its name (PATH in the Markdown,
\\fIpath\\fP on the manual page) or as a value it can take. A quote that ends
in "..." need only begin such a line.

usage: documented_messages.py [SOURCE_DIR [MANUAL_PAGE]]
It reads the sources only, so it needs no configure and no build: SOURCE_DIR
is the tree this script lies in, and MANUAL_PAGE its docs/voverodedaz.1.in,
unless named (the page as a build made it, say).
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

# Lines held by a named constant: the file that holds it, and whether the
# documents show the line with its placeholders (or only as it is filled in,
# an exception with its name).
NAMED_LINES = [
    ("tool/voverodedaz.cpp", "ignored_arguments_line", True),
    ("tool/voverodedaz.cpp", "narrowed_access_line", True),
    ("tool/voverodedaz.cpp", "confirmation_line", True),
    ("tool/voverodedaz.cpp", "exception_line", False),
    ("tool/record_file.cpp", "lease_wait_line", True),
    ("tool/database_lock.cpp", "lock_wait_line", True),
    ("tool/database_lock.cpp", "lock_holder_wait_line", True),
    ("tool/voverodedaz.cpp", "unshared_lock_line", True),
]

# The C library's text for every errno, as the tool, which reads no locale,
# gives it.
ERROR_TEXTS = {os.strerror(n) for n in range(1, 256)} - {"Unknown error %d" % n for n in range(256)}


def in_readme(template):
    """The Markdown shows each placeholder as its name in capitals: {path} as PATH."""
    return PLACEHOLDER.sub(lambda m: m.group(1).upper(), template)


def in_page(template):
    """The manual page shows each in italics: {path} as \\fIpath\\fP."""
    return PLACEHOLDER.sub(lambda m: "\\fI%s\\fP" % m.group(1), template.replace("'", "\\(aq"))


def from_page(line):
    """A line of the manual page as plain text, each placeholder as {name}."""
    line = re.sub(r"\\fI(\w+)\\fP", r"{\1}", line)
    for escape, text in (("\\(aq", "'"), ("\\-", "-"), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(escape, text)
    return line


def pieces_of(template):
    """`template` as its literal text and its placeholders' names, in turn."""
    parts = PLACEHOLDER.split(template)
    return [(i % 2 == 1, part) for i, part in enumerate(parts) if part or i % 2 == 1]


def value_fits(name, value, spelling, walk_errors):
    """Whether a document may show `value` for the placeholder `name`: as the
    document names it, or as a value it takes."""
    if value == spelling(name):
        return True
    if name == "error":
        return value in ERROR_TEXTS or value in walk_errors or value == "..."
    # A value stands between quotes or ends its line: one that held a quote
    # would let a placeholder swallow the template's own words.
    return value != "" and "{" not in value and "'" not in value


def fits(quote, pieces, spelling, walk_errors, begins_only):
    """Whether `quote` is the line of `pieces`, or begins it with `begins_only`."""
    if not pieces:
        return quote == ""
    if begins_only and quote == "":
        return True
    is_placeholder, part = pieces[0]
    if not is_placeholder:
        if quote.startswith(part):
            return fits(quote[len(part):], pieces[1:], spelling, walk_errors, begins_only)
        return begins_only and part.startswith(quote)
    for end in range(len(quote) + 1):
        if value_fits(part, quote[:end], spelling, walk_errors) and fits(
                quote[end:], pieces[1:], spelling, walk_errors, begins_only):
            return True
    return False


def made_by(quote, templates, spelling, walk_errors):
    """Whether some template makes `quote`."""
    begins_only = quote.endswith("...")
    if begins_only:
        quote = quote[:-3]
    return any(fits(quote, pieces_of(t), spelling, walk_errors, begins_only) for t in templates)


# The page that lists every message, and every Markdown page whose tables
# may quote one.
MESSAGES_PAGE = "docs/messages.md"
QUOTING_PAGES = ("README.md", "docs/messages.md", "docs/records.md")

MESSAGE_COLUMNS = ("message", "cause line", "the line that says so")


def readme_table_quotes(readme):
    """The quotes of the message columns of a Markdown page's tables: (message
    quotes, error texts given as alternatives in an "(or ...)" after one)."""
    messages, errors = [], []
    column = None
    for line in readme.splitlines():
        if not line.startswith("|"):
            column = None
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if column is None:
            column = next((i for i, cell in enumerate(cells) if cell in MESSAGE_COLUMNS), -1)
            continue
        if column < 0 or column >= len(cells) or set(cells[column]) <= set("-: "):
            continue
        cell = cells[column]
        for alternatives in re.findall(r"\(or ([^)]*)\)", cell):
            errors += re.findall(r"`([^`]+)`", alternatives)
        messages += re.findall(r"`([^`]+)`", re.sub(r"\(or [^)]*\)", "", cell))
    return messages, errors


def readme_error_examples(readme):
    """The error texts the messages' page names as examples of ERROR."""
    examples = re.search(r"`strerror` gives it \((.*?)\):", readme, re.S).group(1)
    return [e for e in re.findall(r"`([^`]+)`", examples) if e != "..."]


def page_diagnostics(page):
    """The manual page's DIAGNOSTICS: the lines it quotes (in .nf and .RS
    blocks), the error texts it names as examples, and the texts in double
    quotes that the walk gives for an error."""
    section = re.search(r"^\.SH DIAGNOSTICS\n(.*?)^\.SH ", page, re.S | re.M).group(1)
    lines, block = [], None
    for line in section.splitlines():
        if line in (".nf", ".RS"):
            block = line
        elif line in (".fi", ".RE"):
            block = None
        elif block and not line.startswith("."):
            lines.append(from_page(line))
    examples = re.search(r"strerror gives it \((.*?)\)", section, re.S).group(1)
    examples = [e.strip() for e in re.sub(r"\s+and the like$", "", " ".join(examples.split())).split(",")]
    prose = " ".join(l for l in section.splitlines() if not l.startswith("."))
    return lines, examples, re.findall(r'"([^"]+)"', prose)


def tool_literals(source):
    """Every string literal of the tool's sources."""
    literals = set()
    tool = os.path.join(source, "tool")
    for name in sorted(os.listdir(tool)):
        if name.endswith(".cpp"):
            text = open(os.path.join(tool, name), encoding="utf-8").read()
            literals.update(re.findall(r'"((?:[^"\\]|\\.)*)"', text))
    return literals


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    manual = sys.argv[2] if len(sys.argv) > 2 else os.path.join(source, "docs/voverodedaz.1.in")
    failures = table_rows(os.path.join(source, "tool/voverodedaz.cpp"), "failures")
    warnings = table_rows(os.path.join(source, "tool/riscos_name.cpp"), "warning_templates")
    warnings += [cause for cause in table_rows(os.path.join(source, "tool/failure_cause.cpp"),
                                               "cause_templates") if cause]
    warnings += table_rows(os.path.join(source, "tool/package_records.cpp"),
                           "control_warning_templates")
    filled_only = []
    for path, name, with_placeholders in NAMED_LINES:
        line = one_literal(os.path.join(source, path), name)
        (warnings if with_placeholders else filled_only).append(line)
    pages = {name: open(os.path.join(source, name), encoding="utf-8").read()
             for name in QUOTING_PAGES}
    readme = pages[MESSAGES_PAGE]
    page = open(manual, encoding="utf-8").read()
    if len(failures) < 16 or len(warnings) < 20:
        print("the tables were not found: %d failure messages, %d warnings"
              % (len(failures), len(warnings)))
        return 1
    missing = []
    for message in sorted(set(failures)):
        if message not in readme:
            missing.append(MESSAGES_PAGE + ": " + message)
        if message.replace("'", "\\(aq") not in page:
            missing.append("manual page: " + message)
    for template in warnings:
        if in_readme(template) not in readme:
            missing.append(MESSAGES_PAGE + ": " + in_readme(template))
        if in_page(template) not in page:
            missing.append("manual page: " + in_page(template))
    for line in missing:
        print("not documented:", line)

    # A failure line is its message and, where the message opens a quote,
    # the path and the quote's end.
    templates = [m + "{path}'" if m.endswith("'") else m for m in failures]
    templates += warnings + filled_only
    literals = tool_literals(source)
    walk_errors = set()
    page_lines, page_examples, page_quoted = page_diagnostics(page)
    unmade = []
    for text in page_quoted:
        if text not in literals:
            unmade.append("manual page: \"%s\", which no literal of the tool holds" % text)
        walk_errors.add(text)
    readme_messages, readme_errors = [], []
    for name, text in pages.items():
        messages, errors = readme_table_quotes(text)
        readme_messages += [(name, quote) for quote in messages]
        readme_errors += [(name, error) for error in errors]
    readme_spelling = lambda name: name.upper()
    page_spelling = lambda name: "{%s}" % name
    if len(readme_messages) < 40 or len(page_lines) < 40:
        print("the quotes were not found: %d in the Markdown tables, %d on the manual page"
              % (len(readme_messages), len(page_lines)))
        return 1
    for name, quote in readme_messages:
        if not made_by(quote, templates, readme_spelling, walk_errors):
            unmade.append(name + ": " + quote)
    for quote in page_lines:
        if not made_by(quote, templates, page_spelling, walk_errors):
            unmade.append("manual page: " + quote)
    examples = [(MESSAGES_PAGE, text) for text in readme_error_examples(readme)]
    for name, text in readme_errors + examples:
        if text not in ERROR_TEXTS:
            unmade.append(name + ": the error text " + text)
    for text in page_examples:
        if text not in ERROR_TEXTS:
            unmade.append("manual page: the error text " + text)
    for line in unmade:
        print("no template makes:", line)
    return 1 if missing or unmade else 0


if __name__ == "__main__":
    sys.exit(main())
