/*
 * Builds message lines from templates and turns raw bytes into printable text. filled_line scans
 * its pattern once, left to right; shown_bytes consumes its input a character at a time, asking
 * utf8_sequence how many bytes belong together. filled_line escapes nothing, so a value needing it
 * must go through shown_bytes first.
 */
#include "message_template.hpp"

std::string filled_line(std::string_view pattern,
                        std::initializer_list<template_filling> fillings) {
  std::string_view rest = pattern;
  std::string line;
  while (!rest.empty()) {
    const std::string_view::size_type brace = rest.find('{');
    line.append(rest.substr(0, brace));
    if (brace == std::string_view::npos)
      break;
    rest.remove_prefix(brace);
    // Unless a placeholder matches, the brace alone is copied and passed over.
    std::string_view::size_type taken = 1;
    std::string_view filling = "{";
    // There is no early exit, so of several matching placeholders the last listed wins.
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

}  // namespace

std::string shown_bytes(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto byte = static_cast<unsigned char>(bytes[0]);
    std::size_t taken = 1;
    if (byte == '\\') {
      shown += "\\\\";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && utf8_sequence(bytes) == 0)) {
      shown += "\\x";
      // High half first: byte 0x1B becomes \x1b.
      shown += hex[byte >> 4];
      shown += hex[byte & 0xFu];
    } else {
      // Never 0 here, since the branch above took invalid bytes, so the loop advances.
      taken = byte < 0x80 ? 1 : utf8_sequence(bytes);
      shown.append(bytes.substr(0, taken));
    }
    bytes.remove_prefix(taken);
  }
  return shown;
}
