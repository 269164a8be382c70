/*
 * Translates host names one at a time, then compares the results. append_translation adds each
 * name to the caller's text buffer and returns its lengths, hash and flags in one record;
 * clash_groups later uses such hashes to find names that differ only in case. The two agree
 * because the hash and compare_folded both go through fold, so a change to the case rule belongs
 * there alone. The warning functions pick a template by enumerator and fill it in. No state is
 * kept between calls.
 */
#include "riscos_name.hpp"

#include "message_template.hpp"

#include <algorithm>
#include <utility>

namespace {

std::string::size_type leaf_length(std::string_view translated) {
  // The last comma counts: "a,b,ff8" gives 3, and ",ff8" gives 0, an empty leaf.
  const std::string_view::size_type comma = translated.rfind(',');
  return comma == std::string_view::npos ? translated.size() : comma;
}

// Orders names as RISC OS sees them: in one case, then by bytes.
int compare_folded(std::string_view a, std::string_view b) {
  const std::string_view::size_type common = std::min(a.size(), b.size());
  for (std::string_view::size_type i = 0; i < common; ++i) {
    // Unsigned, so bytes from 0x80 up sort after ASCII whether or not plain char is signed.
    const unsigned char x = static_cast<unsigned char>(fold(a[i]));
    const unsigned char y = static_cast<unsigned char>(fold(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  // With the common part equal, the shorter name comes first: "ab" before "ABC".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// In the order of `walk_warning`: each line whole, with {path} where the
// directory goes and {A} and {B} where the names it is about go, so a new
// warning, whatever its word order, is one new row.
constexpr std::string_view warning_templates[] = {
    "Failed to open directory {path}",
    "Cannot list directory {path}: {error}",
    "Skipping name with line feed in directory {path}",
    "Name '{A}' cannot be a RISC OS name in directory {path}",
    "Name '{A}' has a suffix that is not a RISC OS file type in directory {path}",
    "Names '{A}' and '{B}' are one name on RISC OS in directory {path}",
};
// Catches a missing or extra row but not a swapped one: a new row must stand at its enumerator's
// position.
static_assert(sizeof warning_templates / sizeof warning_templates[0] ==
              static_cast<std::size_t>(walk_warning::count));

// Once per file name with a comma, so kept to a few instructions a digit.
inline bool is_hex_digit(char c) {
  const unsigned byte = static_cast<unsigned char>(c);
  // A byte below '0' wraps to a huge unsigned value, so one comparison checks both ends of the
  // range. Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), which covers both cases of letter.
  return byte - '0' < 10u || (byte | 0x20u) - 'a' < 6u;
}

inline bool all_hex(std::string_view digits) {
  for (const char c : digits)
    if (!is_hex_digit(c))
      return false;
  return true;
}

inline bool names_a_type(std::string_view suffix) {
  if (suffix.size() == 3)
    return is_hex_digit(suffix[0]) && is_hex_digit(suffix[1]) && is_hex_digit(suffix[2]);
  // 17 is eight digits, a hyphen and eight digits. The length is tested first, so the index and
  // both substr calls stay in range, and an empty suffix is refused although all_hex accepts an
  // empty view.
  return suffix.size() == 17 && suffix[8] == '-' && all_hex(suffix.substr(0, 8)) &&
         all_hex(suffix.substr(9));
}

}  // namespace

char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "." is not listed: append_translation tests names after their dots have become "/".
bool is_reserved(char c) {
  switch (c) {
    case ':':
    case '*':
    case '#':
    case '$':
    case '&':
    case '@':
    case '%':
    case '\\':
    case '^': return true;
    default: return false;
  }
}

bool is_type_suffix(std::string_view suffix) {
  return names_a_type(suffix);
}

std::string riscos_file_name(std::string_view host_name) {
  std::string leaf = riscos_directory_name(host_name);
  leaf.erase(leaf_length(leaf));
  return leaf;
}

std::string riscos_directory_name(std::string_view host_name) {
  std::string name(host_name);
  std::replace(name.begin(), name.end(), '.', '/');
  return name;
}

translated_name append_translation(std::string& text, std::string_view host_name, bool directory) {
  const std::string::size_type start = text.size();
  text.append(host_name);
  // Taken only after the append, which may move the buffer. An empty host name is fine too, as
  // text[size()] is the terminator.
  char* const translated = &text[start];
  std::string_view::size_type name_length = host_name.size();
  // Runs to the end so that the last comma wins: for "a,b,ff8" name_length becomes 1, then 3.
  for (std::string_view::size_type i = 0; i < host_name.size(); ++i) {
    if (translated[i] == '.')
      translated[i] = '/';
    else if (translated[i] == ',' && !directory)
      name_length = i;
  }
  translated_name result{};
  result.text_length = static_cast<std::uint32_t>(host_name.size());
  result.key_length = static_cast<std::uint32_t>(name_length);
  result.name_length = static_cast<std::uint32_t>(name_length);
  result.folded_hash = 0xcbf29ce484222325u;
  bool reserved = false;
  // Stops before a file's suffix, so "Code,ff8" and "code,fff" hash alike, and a reserved
  // character in the suffix sets no flag.
  for (std::string_view::size_type i = 0; i < name_length; ++i) {
    reserved = reserved || is_reserved(translated[i]);
    result.folded_hash =
        (result.folded_hash ^ static_cast<unsigned char>(fold(translated[i]))) * 0x100000001b3u;
  }
  if (reserved)
    result.flags |= holds_reserved;
  // name_length is the comma's index here, so the suffix starts one past it. A trailing comma
  // leaves an empty suffix, which is flagged; a directory never gets this far, its name_length
  // being the full size.
  if (name_length < host_name.size() && !names_a_type(host_name.substr(name_length + 1)))
    result.flags |= untyped_suffix;
  // Directory "Lib.c" gives the text "Lib/c." with text and key lengths 6 but name_length 5; the
  // final dot is not hashed.
  if (directory) {
    text += '.';
    result.text_length += 1;
    result.key_length += 1;
  }
  return result;
}

std::string host_name_of(std::string_view translated) {
  std::string host(translated);
  // Reverses the translation exactly because a POSIX file name cannot itself hold "/".
  std::replace(host.begin(), host.end(), '/', '.');
  return host;
}

std::vector<std::vector<std::size_t>> clash_groups(const std::vector<name_to_check>& names) {
  std::vector<std::vector<std::size_t>> groups;
  if (names.size() < 2)
    return groups;
  // Sorting the hashes alone is all most directories need; only a run of
  // equal hashes is sorted again by the folded names themselves, so it is
  // never compared pair by pair.
  std::vector<std::pair<std::uint64_t, std::size_t>> hashes;
  hashes.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    hashes.emplace_back(names[i].folded_hash, i);
  std::sort(hashes.begin(), hashes.end());
  const auto folded_before = [&](const std::pair<std::uint64_t, std::size_t>& a,
                                 const std::pair<std::uint64_t, std::size_t>& b) {
    const int by_name = compare_folded(names[a.second].riscos_name, names[b.second].riscos_name);
    // The position breaks ties, so each group's members come out ascending.
    return by_name != 0 ? by_name < 0 : a.second < b.second;
  };
  for (auto run = hashes.begin(); run != hashes.end();) {
    auto end = run + 1;
    while (end != hashes.end() && end->first == run->first)
      ++end;
    if (end - run > 1) {
      std::sort(run, end, folded_before);
      for (auto group = run; group != end;) {
        auto group_end = group + 1;
        // Equal hashes do not prove equal names, so the run is split by the folded names
        // themselves. Sorting has put equal names side by side, and comparing with the group's
        // first member is enough.
        while (group_end != end && compare_folded(names[group_end->second].riscos_name,
                                                  names[group->second].riscos_name) == 0)
          ++group_end;
        if (group_end - group > 1) {
          groups.emplace_back();
          for (auto member = group; member != group_end; ++member)
            groups.back().push_back(member->second);
        }
        group = group_end;
      }
    }
    run = end;
  }
  // Groups were found in hash order. No position is in two groups, so comparing vectors is settled
  // by their first elements: "A", "b", "a", "B" gives {0, 2}, then {1, 3}.
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::string_view warning_template(walk_warning warning) {
  // Unchecked index: `count` is past the last row and must not be passed.
  return warning_templates[static_cast<int>(warning)];
}

std::string warning_line(walk_warning warning, std::string_view directory, std::string_view first,
                         std::string_view second) {
  // Names come from the tree, so each is shown as a line can hold it.
  const std::string shown_directory = shown_bytes(directory);
  const std::string shown_first = shown_bytes(first);
  const std::string shown_second = shown_bytes(second);
  // {A} and {error} can share `first` because no template holds both.
  return filled_line(warning_template(warning), {{"{path}", shown_directory},
                                                 {"{A}", shown_first},
                                                 {"{B}", shown_second},
                                                 {"{error}", shown_first}});
}
