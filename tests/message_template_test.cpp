/*
 * Checks that shown_bytes turns arbitrary bytes into one line, keeping well-formed UTF-8 and
 * escaping control bytes, backslashes and malformed sequences.
 */
#include "message_template.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MessageTemplate, BytesFromOutsideAreShownAsOneLineThatReadsBack) {
  struct row {
    std::string bytes;
    std::string shown;
  };
  // A backslash is doubled so that it cannot be mistaken for the start of an escape. Malformed
  // UTF-8 is escaped byte by byte: a cut e2 82 becomes two escapes.
  const row rows[] = {
      {"Apps/Admin/!Hoddrix", "Apps/Admin/!Hoddrix"},
      {"line\nfeed", "line\\nfeed"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {"\x1b]0;title\a\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8d\x8e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8d\x8e"},
      {"Latin-1 caf\xe9", "Latin-1 caf\\xe9"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"lone \x80 continuation", "lone \\x80 continuation"},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.shown, shown_bytes(r.bytes)) << r.shown;
}

}  // namespace
