// Messages as whole templates: a line is its template with each
// placeholder, such as "{path}", filled in, so that a new word order is a
// new template and the documents can be checked against the tables as
// they stand.
#ifndef VOVERODEDAZ_MESSAGE_TEMPLATE_HPP
#define VOVERODEDAZ_MESSAGE_TEMPLATE_HPP

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

using template_filling = std::pair<std::string_view, std::string_view>;

// `pattern` with every placeholder of `fillings` replaced by its value, and
// a line feed. Values are put in as they stand, bytes and all, a "{" in
// them too; a "{" that begins no placeholder stays as it is.
std::string filled_line(std::string_view pattern, std::initializer_list<template_filling> fillings);

// The values of a message that is filled in later than they are known,
// each under its placeholder ("{path}", a literal of the tool's own), in a
// fixed room for `capacity` of them: a line names few things, and so any
// message, a new one too, carries its values without a field of its own.
class template_values {
 public:
  static constexpr std::size_t capacity = 4;

  // Gives `placeholder` the value `text`, replacing the one it had. Returns
  // false, setting nothing, when the room is full.
  bool set(std::string_view placeholder, std::string text);

  // The value of `placeholder`; empty when it has none.
  std::string_view operator[](std::string_view placeholder) const;

  const std::pair<std::string_view, std::string>* begin() const { return values_.data(); }
  const std::pair<std::string_view, std::string>* end() const { return values_.data() + count_; }

 private:
  std::array<std::pair<std::string_view, std::string>, capacity> values_;
  std::size_t count_ = 0;
};

// `pattern` filled in as above with `values`, each shown by shown_bytes.
std::string filled_line_shown(std::string_view pattern, const template_values& values);

// `bytes`, a name or path from outside the tool's own, as a line can show it
// whole, with nothing in it that acts or hides: a byte below 0x20, 0x7F, a
// byte that is no part of valid UTF-8, and each byte of a character that is
// no visible text or plain space (by Unicode's data: a control, a format
// character such as a bidi control, a line or paragraph separator, a space
// other than U+0020, a default-ignorable character such as a variation
// selector, a noncharacter, or one not yet assigned) are written \n, \r, \t
// or \xHH, and a backslash as \\, so that the shown form reads back to the
// bytes and no two byte strings show alike. Other valid UTF-8, text in any
// script and private use, stays as it is.
std::string shown_bytes(std::string_view bytes);

#endif
