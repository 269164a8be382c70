#include "message_template.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

template <typename fillings_range>
std::string filled(std::string_view pattern, const fillings_range& fillings) {
  std::string_view rest = pattern;
  std::string line;
  while (!rest.empty()) {
    const std::string_view::size_type brace = rest.find('{');
    line.append(rest.substr(0, brace));
    if (brace == std::string_view::npos)
      break;
    rest.remove_prefix(brace);
    std::string_view::size_type taken = 1;
    std::string_view filling = "{";
    for (const auto& [placeholder, value] : fillings)
      if (rest.substr(0, placeholder.size()) == placeholder) {
        taken = placeholder.size();
        filling = value;
      }
    line.append(filling);
    rest.remove_prefix(taken);
  }
  line += '\n';
  return line;
}

}  // namespace

std::string filled_line(std::string_view pattern,
                        std::initializer_list<template_filling> fillings) {
  return filled(pattern, fillings);
}

bool template_values::set(std::string_view placeholder, std::string text) {
  for (std::size_t i = 0; i < count_; ++i)
    if (values_[i].first == placeholder) {
      values_[i].second = std::move(text);
      return true;
    }
  if (count_ == capacity)
    return false;
  values_[count_++] = {placeholder, std::move(text)};
  return true;
}

std::string_view template_values::operator[](std::string_view placeholder) const {
  for (const auto& [name, text] : *this)
    if (name == placeholder)
      return text;
  return {};
}

std::string filled_line_shown(std::string_view pattern, const template_values& values) {
  template_values shown;
  for (const auto& [placeholder, text] : values)
    shown.set(placeholder, shown_bytes(text));
  return filled(pattern, shown);
}

namespace {

// The length of the valid UTF-8 sequence at the front of `bytes`, or 0:
// no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_sequence(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned lead = at(0);
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 would begin an overlong form, and ED A0 the surrogate U+D800.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  }
  // The size test must precede at(1), which would otherwise read past a truncated sequence.
  if (length == 0 || bytes.size() < length || at(1) < low || at(1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF)
      return 0;
  return length;
}

struct code_point_range {
  char32_t first;
  char32_t last;
};

// Characters that are valid UTF-8 yet are no visible text, made from
// Unicode's data by make_escaped_table.py: each acts when shown (a C1 control
// begins a terminal command or ends a line, a bidi control reorders what
// follows, as in "Trojan Source"), breaks a line in an editor or a log
// viewer, hides, or passes for another character.
#include "escaped_code_points.inc"

// The search below needs the ranges in order and apart.
constexpr bool ranges_ordered_apart() {
  for (std::size_t i = 1; i < std::size(escaped_code_points); ++i)
    if (escaped_code_points[i].first <= escaped_code_points[i - 1].last + 1)
      return false;
  return true;
}
static_assert(ranges_ordered_apart());

// The code point of `sequence`, a whole valid UTF-8 sequence.
char32_t code_point(std::string_view sequence) {
  static constexpr unsigned lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = static_cast<unsigned char>(sequence[0]) & lead_bits[sequence.size()];
  for (std::size_t i = 1; i < sequence.size(); ++i)
    point = (point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3Fu);
  return point;
}

// Blocks of 16 code points that meet none of the ranges need no search:
// whole scripts lie in such blocks (Latin, Cyrillic, Arabic letters,
// Devanagari, CJK, Hangul, most emoji), and every character beyond ASCII of
// every name and path shown is looked up. The set is 8.5 KiB, filled a word
// (1024 code points) at a time where a range covers one whole.
constexpr unsigned block_bits = 4;
struct block_set {
  std::uint64_t words[(0x110000 >> block_bits) / 64];
};

constexpr block_set blocks_met() {
  block_set met{};
  for (const code_point_range& range : escaped_code_points) {
    const std::size_t last = range.last >> block_bits;
    for (std::size_t block = range.first >> block_bits; block <= last;) {
      if (block % 64 == 0 && block + 63 <= last) {
        met.words[block / 64] = ~std::uint64_t{0};
        block += 64;
      } else {
        met.words[block / 64] |= std::uint64_t{1} << block % 64;
        ++block;
      }
    }
  }
  return met;
}
constexpr block_set escaped_blocks = blocks_met();

// Within a block that a range meets, a binary search, as the table has
// hundreds of ranges (the unassigned ones most).
bool is_unseen(char32_t point) {
  const char32_t block = point >> block_bits;
  if ((escaped_blocks.words[block / 64] >> block % 64 & 1) == 0)
    return false;
  const code_point_range* const after = std::upper_bound(
      std::begin(escaped_code_points), std::end(escaped_code_points), point,
      [](char32_t wanted, const code_point_range& range) { return wanted < range.first; });
  return after != std::begin(escaped_code_points) && point <= (after - 1)->last;
}

void append_escaped(std::string& shown, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    shown += "\\x";
    shown += hex[byte >> 4];
    shown += hex[byte & 0xFu];
  }
}

}  // namespace

std::string shown_bytes(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto byte = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = byte < 0x80 ? 1 : utf8_sequence(bytes);
    const std::string_view character = bytes.substr(0, length == 0 ? 1 : length);
    if (byte == '\\')
      shown += "\\\\";
    else if (byte == '\n')
      shown += "\\n";
    else if (byte == '\r')
      shown += "\\r";
    else if (byte == '\t')
      shown += "\\t";
    else if (byte < 0x20 || byte == 0x7F || length == 0 ||
             (length > 1 && is_unseen(code_point(character))))
      append_escaped(shown, character);
    else
      shown.append(character);
    bytes.remove_prefix(character.size());
  }
  return shown;
}
