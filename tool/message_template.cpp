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
