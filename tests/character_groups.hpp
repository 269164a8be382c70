// Test support: the groups of characters a line must show by their bytes,
// as ranges of code points, and words of several scripts it must show as
// they are; the rows of the pure tests and of the runs in a name and a
// working directory alike.
#ifndef VOVERODEDAZ_TESTS_CHARACTER_GROUPS_HPP
#define VOVERODEDAZ_TESTS_CHARACTER_GROUPS_HPP

#include <string>
#include <string_view>
#include <vector>

// The UTF-8 of `point`, built here rather than typed so that each row
// names its character by its number.
inline std::string utf8(char32_t point) {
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

// `bytes` as a line shows what cannot be seen: \xHH for each byte.
inline std::string each_byte_escaped(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    escaped += {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
  }
  return escaped;
}

struct code_point_span {
  char32_t first;
  char32_t last;
};

struct escaped_group {
  const char* name;
  std::vector<code_point_span> spans;
};

// Characters that act, hide or pass for others, which valid UTF-8 can carry.
inline std::vector<escaped_group> escaped_groups() {
  std::vector<code_point_span> noncharacters = {{0xFDD0, 0xFDEF}};
  for (char32_t plane = 0; plane <= 0x10; ++plane)
    noncharacters.push_back({plane << 16 | 0xFFFE, plane << 16 | 0xFFFF});
  return {
      {"C1 controls", {{0x0080, 0x009F}}},
      {"bidi controls", {{0x061C, 0x061C}, {0x200E, 0x200F}, {0x202A, 0x202E}, {0x2066, 0x2069}}},
      {"line and paragraph separators", {{0x2028, 0x2029}}},
      {"zero-width characters", {{0x200B, 0x200D}, {0x2060, 0x2060}, {0xFEFF, 0xFEFF}}},
      {"spaces other than U+0020",
       {{0x00A0, 0x00A0}, {0x2000, 0x200A}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}}},
      {"tags", {{0xE0001, 0xE0001}, {0xE0020, 0xE007F}}},
      {"combining grapheme joiner", {{0x034F, 0x034F}}},
      {"Hangul fillers", {{0x115F, 0x1160}, {0x3164, 0x3164}, {0xFFA0, 0xFFA0}}},
      {"variation selectors", {{0xFE00, 0xFE0F}, {0xE0100, 0xE01EF}}},
      {"Khmer inherent vowels", {{0x17B4, 0x17B5}}},
      {"Mongolian free variation selectors", {{0x180B, 0x180D}, {0x180F, 0x180F}}},
      {"format characters",
       {{0x0600, 0x0605},
        {0x06DD, 0x06DD},
        {0x070F, 0x070F},
        {0x110BD, 0x110BD},
        {0x1D173, 0x1D17A},
        {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3}}},
      {"noncharacters", noncharacters},
      {"unassigned", {{0x0378, 0x0379}, {0x1FFF, 0x1FFF}, {0x50000, 0x50000}, {0xE01F0, 0xE01F0}}},
  };
}

// The first and last characters of each of `group`'s spans, in a row: short
// enough for a file name, whatever the group.
inline std::string span_ends(const escaped_group& group) {
  std::string characters;
  for (const code_point_span& span : group.spans) {
    characters += utf8(span.first);
    if (span.last != span.first)
      characters += utf8(span.last);
  }
  return characters;
}

// The same as a line shows it.
inline std::string span_ends_shown(const escaped_group& group) {
  std::string shown;
  for (const code_point_span& span : group.spans) {
    shown += each_byte_escaped(utf8(span.first));
    if (span.last != span.first)
      shown += each_byte_escaped(utf8(span.last));
  }
  return shown;
}

struct printable_word {
  const char* script;
  const char* text;
};

// Words a line shows as they are: letters, the marks joined to them
// (Devanagari's vowel signs and virama), syllables and an emoji.
constexpr printable_word printable_words[] = {
    {"Latin",
     "\xc3\x86r\xc3\xb8sk\xc3\xb8"
     "bing-fa\xc3\xa7"
     "ade"},                                                                 // Ærøskøbing-façade
    {"Cyrillic", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},        // Привет
    {"CJK", "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\x8b\xe3\x81\xaa"},             // 漢字かな
    {"Arabic", "\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9"},  // العربية
    {"Devanagari",
     "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80"},  // हिन्दी
    {"Hangul syllables", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},                  // 한국어
    {"emoji", "\xf0\x9f\x8d\x8e\xf0\x9f\x98\x80"},                                 // 🍎😀
};

struct shown_row {
  std::string name;        // of the group or script
  std::string characters;  // as a file or directory name can hold them
  std::string shown;       // as a line shows them
};

// A row for each group above and each word, for the runs.
inline std::vector<shown_row> shown_rows() {
  std::vector<shown_row> rows;
  for (const escaped_group& group : escaped_groups())
    rows.push_back({group.name, span_ends(group), span_ends_shown(group)});
  for (const printable_word& word : printable_words)
    rows.push_back({word.script, word.text, word.text});
  return rows;
}

#endif
