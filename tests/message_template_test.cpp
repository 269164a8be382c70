#include "message_template.hpp"

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <string_view>

namespace {

// The UTF-8 of `point`, built here rather than typed so that each row
// names its character by its number.
std::string utf8(char32_t point) {
  const auto unit = [](char32_t bits) { return static_cast<char>(bits); };
  if (point < 0x80)
    return {unit(point)};
  if (point < 0x800)
    return {unit(0xC0 | point >> 6), unit(0x80 | (point & 0x3F))};
  if (point < 0x10000)
    return {unit(0xE0 | point >> 12), unit(0x80 | (point >> 6 & 0x3F)),
            unit(0x80 | (point & 0x3F))};
  return {unit(0xF0 | point >> 18), unit(0x80 | (point >> 12 & 0x3F)),
          unit(0x80 | (point >> 6 & 0x3F)), unit(0x80 | (point & 0x3F))};
}

std::string each_byte_escaped(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    escaped += {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
  }
  return escaped;
}

TEST(MessageTemplate, BytesFromOutsideAreShownAsOneLineThatReadsBack) {
  struct row {
    std::string bytes;
    std::string shown;
  };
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
      {"a\xc2\x9b"
       "2J\xc2\x85"
       "FORGED LINE\xe2\x80\xae"
       "evil\xe2\x80\xa8x",
       "a\\xc2\\x9b2J\\xc2\\x85FORGED LINE\\xe2\\x80\\xaeevil\\xe2\\x80\\xa8x"},
      {"cut override \xe2\x80", "cut override \\xe2\\x80"},
      {"cut NEL \xc2", "cut NEL \\xc2"},
      {"cut tag \xf3\xa0\x80 x", "cut tag \\xf3\\xa0\\x80 x"},
      {"cut separator \xe2\x80x", "cut separator \\xe2\\x80x"},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.shown, shown_bytes(r.bytes)) << r.shown;
}

// Valid UTF-8 that acts when shown (a C1 control, a line separator, a bidi
// override), hides, or passes for a plain space is shown by its bytes; the
// characters just beside each range, and text in any script, stay whole.
TEST(MessageTemplate, CharactersThatActOrHideAreShownByTheirBytes) {
  struct range_row {
    char32_t before;
    char32_t first;
    char32_t last;
    char32_t after;
  };
  const range_row ranges[] = {
      {0x007E, 0x0080, 0x00A0, 0x00A1},      // C1 controls, no-break space
      {0x00AC, 0x00AD, 0x00AD, 0x00AE},      // soft hyphen
      {0x061B, 0x061C, 0x061C, 0x061D},      // Arabic letter mark
      {0x180A, 0x180B, 0x180F, 0x1810},      // Mongolian variation selectors, vowel separator
      {0x1FFE, 0x1FFF, 0x200F, 0x2010},      // spaces, zero-width characters, bidi marks
      {0x2027, 0x2028, 0x202F, 0x2030},      // separators, bidi embeddings and overrides
      {0x205E, 0x205F, 0x206F, 0x2070},      // joiners, invisible operators, bidi isolates
      {0x2FFB, 0x2FFC, 0x3000, 0x3001},      // ideographic space
      {0xFEFC, 0xFEFD, 0xFF00, 0xFF01},      // byte order mark
      {0xFFEE, 0xFFEF, 0xFFFB, 0xFFFC},      // interlinear annotation
      {0x323AF, 0x323B0, 0xEFFFF, 0xF0000},  // tags, among planes unassigned
  };
  // Within the rows above: the ends of the narrower ranges they join, and
  // CSI and NEL.
  const char32_t also_escaped[] = {0x0085, 0x009B, 0x009F, 0x200A, 0x200B, 0x200D, 0x200E, 0x2029,
                                   0x202A, 0x202E, 0x2060, 0x2064, 0x2065, 0x2066, 0x2069, 0xE0001};
  // Hebrew, Arabic, Devanagari, Han, Hangul and an emoji.
  const char32_t text[] = {0x05D0, 0x0627, 0x0915, 0x4E2D, 0xAC00, 0x1F34E};

  const auto expect_shown = [](char32_t point, bool escaped) {
    const std::string character = utf8(point);
    const std::string shown = escaped ? each_byte_escaped(character) : character;
    EXPECT_EQ("<" + shown + ">", shown_bytes("<" + character + ">"))
        << "U+" << std::hex << static_cast<unsigned long>(point);
  };
  for (const range_row& r : ranges) {
    expect_shown(r.before, false);
    expect_shown(r.first, true);
    expect_shown(r.last, true);
    expect_shown(r.after, false);
  }
  for (const char32_t point : also_escaped)
    expect_shown(point, true);
  for (const char32_t point : text)
    expect_shown(point, false);
}

// Values known before their line is filled in: each is put in under its
// placeholder, shown as a line can hold it, the last one given for a
// placeholder wins, and a room that is full refuses one more rather than
// drop one already there.
TEST(MessageTemplate, ValuesKeptForLaterFillTheirPlaceholdersShown) {
  template_values values;
  EXPECT_TRUE(values.set("{path}", "first"));
  EXPECT_TRUE(values.set("{target}", "line\nfeed"));
  EXPECT_TRUE(values.set("{path}", "Apps/Admin"));
  EXPECT_EQ("Apps/Admin", values["{path}"]);
  EXPECT_EQ("", values["{error}"]);
  EXPECT_EQ("'Apps/Admin' leads to 'line\\nfeed' ({error})\n",
            filled_line_shown("'{path}' leads to '{target}' ({error})", values));

  template_values full;
  const char* const placeholders[] = {"{a}", "{b}", "{c}", "{d}"};
  static_assert(sizeof placeholders / sizeof placeholders[0] == template_values::capacity);
  for (const char* placeholder : placeholders)
    EXPECT_TRUE(full.set(placeholder, placeholder));
  EXPECT_FALSE(full.set("{e}", "one too many"));
  EXPECT_TRUE(full.set("{a}", "replaced"));
  EXPECT_EQ("replaced {b} {c} {d} {e}\n", filled_line_shown("{a} {b} {c} {d} {e}", full));
}

}  // namespace
