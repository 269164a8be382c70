// Every slot of a line that holds bytes from outside the tool (a name, a
// path, a link's target, the working directory, the control record's
// fields) shows them by shown_bytes, whatever the line.
#include "failure_cause.hpp"
#include "message_template.hpp"
#include "package_records.hpp"
#include "riscos_name.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Bytes that act, hide or pass for others: a line feed, a tab, an escape
// sequence, a bidi override, a combining grapheme joiner, a variation
// selector, a byte that is no UTF-8, and a backslash.
const std::string hostile = "a\nb\t\x1b[2J\xe2\x80\xae\xcd\x8f\xef\xb8\x8f\xff\\";
const std::string shown = "a\\nb\\t\\x1b[2J\\xe2\\x80\\xae\\xcd\\x8f\\xef\\xb8\\x8f\\xff\\\\";

// A control record's field ends at its line's end.
const std::string hostile_in_a_line = hostile.substr(2);

void expect_shown_in(const std::string& line, const std::string& what,
                     const std::string& bytes = hostile) {
  EXPECT_NE(std::string::npos, line.find(shown_bytes(bytes))) << what << ": " << line;
  EXPECT_EQ(line.size() - 1, line.find('\n')) << what;
  for (const char* raw : {"\t", "\x1b", "\xe2\x80\xae", "\xcd\x8f", "\xef\xb8\x8f", "\xff"})
    EXPECT_EQ(std::string::npos, line.find(raw)) << what << ": " << line;
}

TEST(ShownSlots, TheHostileBytesShowAsTheirEscapes) {
  EXPECT_EQ(shown, shown_bytes(hostile));
}

TEST(ShownSlots, EveryCauseShowsItsPathAndTarget) {
  for (int kind = 1; kind < static_cast<int>(cause_kind::count); ++kind) {
    const std::string_view pattern = cause_template(static_cast<cause_kind>(kind));
    const std::string line = cause_line(
        failure_cause(static_cast<cause_kind>(kind), hostile, EIO).with("{target}", hostile));
    for (const char* slot : {"{path}", "{target}"})
      if (pattern.find(slot) != std::string_view::npos)
        expect_shown_in(line, std::string(slot) + " of " + std::string(pattern));
  }
}

TEST(ShownSlots, EveryWalkWarningShowsItsDirectoryAndNames) {
  for (int warning = 0; warning < static_cast<int>(walk_warning::count); ++warning) {
    const std::string_view pattern = warning_template(static_cast<walk_warning>(warning));
    for (const char* slot : {"{path}", "{A}", "{B}", "{error}"}) {
      if (pattern.find(slot) == std::string_view::npos)
        continue;
      const bool is_path = std::string_view(slot) == "{path}";
      const bool is_first = std::string_view(slot) == "{A}" || std::string_view(slot) == "{error}";
      const std::string line =
          warning_line(static_cast<walk_warning>(warning), is_path ? hostile : "dir",
                       is_first ? hostile : "first", is_first || is_path ? "second" : hostile);
      expect_shown_in(line, std::string(slot) + " of " + std::string(pattern));
    }
  }
}

TEST(ShownSlots, TheControlRecordsWarningsShowItsNameAndVersion) {
  const std::vector<std::string> lines =
      control_warnings("Package: " + hostile_in_a_line + "\nVersion: 1\n", hostile_in_a_line);
  ASSERT_EQ(2u, lines.size());
  expect_shown_in(lines[0], "{name}", hostile_in_a_line);
  expect_shown_in(lines[1], "{version}", hostile_in_a_line);
}

}  // namespace
