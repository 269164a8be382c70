#include "message_template.hpp"

#include "character_groups.hpp"

#include <gtest/gtest.h>

#include <ios>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace {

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
      // A selector or a joiner is shown by its bytes even where it only
      // picks a glyph (an emoji's presentation, a Persian word's shape).
      {"\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\\xef\\xb8\\x8f"},
      {"\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85",
       "\xd9\x85\xdb\x8c\\xe2\\x80\\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85"},
      // Private use, which only its own font draws, as that font draws it.
      {"\xee\x80\x80 \xf3\xb0\x80\x80 \xf4\x8f\xbf\xbd",
       "\xee\x80\x80 \xf3\xb0\x80\x80 \xf4\x8f\xbf\xbd"},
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

// Every character of each group that Unicode's data names as no visible
// text is shown by its bytes, and the words of each script as they are.
TEST(MessageTemplate, EveryCharacterOfTheUnseenGroupsIsShownByItsBytes) {
  for (const escaped_group& group : escaped_groups())
    for (const code_point_span& span : group.spans)
      for (char32_t point = span.first; point <= span.last; ++point)
        EXPECT_EQ("a" + each_byte_escaped(utf8(point)) + "b", shown_bytes("a" + utf8(point) + "b"))
            << group.name << ": U+" << std::hex << static_cast<unsigned long>(point);
  for (const printable_word& word : printable_words)
    EXPECT_EQ(word.text, shown_bytes(word.text)) << word.script;
}

// The bytes a shown form stands for: its escapes read back.
std::string read_back(std::string_view shown) {
  std::string bytes;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      bytes += shown[i];
      continue;
    }
    const char kind = shown[++i];
    if (kind == 'x') {
      bytes += static_cast<char>(std::stoi(std::string(shown.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      bytes += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
    }
  }
  return bytes;
}

// No two byte strings show alike: every shown form reads back to its bytes,
// for each code point, each lone byte, and strings of random bytes and
// pieces of UTF-8 that cut sequences anywhere.
TEST(MessageTemplate, EveryShownFormReadsBackToItsBytes) {
  for (char32_t point = 0; point <= 0x10FFFF; ++point) {
    if (point >= 0xD800 && point <= 0xDFFF)
      continue;
    const std::string bytes = utf8(point);
    ASSERT_EQ(bytes, read_back(shown_bytes(bytes)))
        << std::hex << static_cast<unsigned long>(point);
  }
  // A fixed seed, so that a failing string comes back run after run.
  std::mt19937 random(63);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const std::string pieces[] = {"\\", "\\x41", "x", "\xe2\x80", "\xae", "\xf0\x9f", "\xc2"};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (auto n = random() % 8; n > 0; --n)
      bytes += random() % 2 == 0 ? std::string(1, static_cast<char>(random()))
                                 : pieces[random() % std::size(pieces)];
    ASSERT_EQ(bytes, read_back(shown_bytes(bytes))) << each_byte_escaped(bytes);
  }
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
