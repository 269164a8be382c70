// RISC OS naming, as pure functions over names: how a host name reads on
// RISC OS, which names RISC OS would make one or cannot hold, and the texts
// the walk prints about them.
//
// The RISC OS facts encoded here:
// - "." separates directory levels, so a host extension's "." is "/";
// - a file's type is no part of its name: the host keeps it as a last ","
//   and three hex digits ("!RunImage,ff8") or a load and exec address pair
//   ("Code,ffffff00-0000801a"), and a directory has none; any other ","
//   suffix is, on RISC OS, part of the name;
// - names ignore the case of ASCII letters only; bytes 0x80 and above are
//   compared as they are;
// - "$ & % @ \ ^ : * #" cannot be in a name, and neither can an empty name;
// - the names in one directory must be unique, so two host names that read
//   as one RISC OS name would overwrite each other when unpacked.
//
// Promises: nothing here touches a file or the console, so every rule can
// be tested and fuzzed without a directory.
#ifndef VOVERODEDAZ_RISCOS_NAME_HPP
#define VOVERODEDAZ_RISCOS_NAME_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// RISC OS's case rule: ASCII letters in one case, every other byte as it is.
char fold(char c);

// Whether RISC OS keeps `c` for itself, so that no name may hold it.
bool is_reserved(char c);

// A file's RISC OS leaf name: each "." becomes "/", then the last "," and
// what follows it (the host's file type suffix) are removed.
std::string riscos_file_name(std::string_view host_name);

// A directory's RISC OS name: each "." becomes "/". A directory has no type
// suffix, so a "," stays.
std::string riscos_directory_name(std::string_view host_name);

// Whether a file's host suffix, what follows its last ",", is one RISC OS
// reads as a type: three hex digits ("ff9", either case), or a load and
// exec address pair ("ffffff00-0000801a"). Anything else stays part of the
// name on RISC OS.
bool is_type_suffix(std::string_view suffix);

// What a name holds that RISC OS cannot use as the manifest has it, as bits.
enum name_flag : std::uint8_t {
  no_flags = 0,
  holds_reserved = 1 << 0,  // a character RISC OS keeps for itself
  untyped_suffix = 1 << 1,  // a file's "," suffix that is no type, so kept in the name
};

// What one host name gives, once translated by append_translation.
struct translated_name {
  std::uint32_t text_length;  // every byte appended: the host name, translated
  std::uint32_t key_length;   // the entry's share of the names below its directory
  std::uint32_t name_length;  // its RISC OS name
  std::uint64_t folded_hash;  // of its RISC OS name in one case
  std::uint8_t flags;         // name_flag bits
};

// Appends `host_name` to `text` with each "." turned into "/", and for a
// directory a "." after it. The first `key_length` bytes appended are what
// the entry adds below its directory's prefix: a file's leaf (its type
// suffix left out), or a directory's name and ".". Because a leaf holds no
// "." and a directory's key ends in its only ".", siblings sorted by key and
// visited in that order give their names in byte order. The host name comes
// back from the text by host_name_of. One pass over the name gives all of it.
translated_name append_translation(std::string& text, std::string_view host_name, bool directory);

// The host name behind a translated text (its first `text_length` bytes, or
// `name_length` for a directory).
std::string host_name_of(std::string_view translated);

// One name in a directory, for the clash check.
struct name_to_check {
  std::string_view riscos_name;
  std::uint64_t folded_hash;  // must be equal for names equal in one case
};

// The sets of names in one directory that RISC OS would make one name: each
// set as the positions of its names in `names`, ascending, and the sets in
// order of their first position. Names that clash with no other are in no
// set. O(n log n) however many names share a hash.
std::vector<std::vector<std::size_t>> clash_groups(const std::vector<name_to_check>& names);

// What the walk tells the packager about a directory. `count` ends the list.
enum class walk_warning {
  unlistable,
  unlistable_cause,  // said just before unlistable
  line_feed,
  unusable_name,
  untyped_suffix,
  one_name,
  count
};

// The line for `warning` as its template has it, without the line feed:
// {path} stands for the directory, {A} and {B} for the names, {error} for
// why a directory could not be listed.
std::string_view warning_template(walk_warning warning);

// The line for `warning` in the host directory `directory`, with its line
// feed. `first` is the host name it is about (unusable_name,
// untyped_suffix, one_name), or why (unlistable_cause);
// `second` the other name (one_name). Names and paths are shown as they
// stand, bytes and all, a "{" in them too.
std::string warning_line(walk_warning warning, std::string_view directory,
                         std::string_view first = {}, std::string_view second = {});

#endif
