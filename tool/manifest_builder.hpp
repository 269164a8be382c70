// The manifest: every RISC OS file name that the package installs, distinct
// and in unsigned byte order, and its Files record.
#ifndef VOVERODEDAZ_MANIFEST_BUILDER_HPP
#define VOVERODEDAZ_MANIFEST_BUILDER_HPP

#include "record_file.hpp"

#include <string>
#include <string_view>
#include <vector>

// The walk visits each directory's entries in byte order of their RISC OS
// names, so the names come out already sorted; the manifest keeps them as the
// Files record's own text, with no per-name allocation and no final sort.
// The text is held in fixed-size chunks so that growing it never copies it
// (a doubling buffer would briefly need twice the record's size).
// The seeded names wait in `fixed` and are merged in as the walk passes them.
struct manifest {
  std::vector<std::string> text;   // names so far, each followed by LF
  std::vector<std::string> fixed;  // seeded names, sorted
  std::vector<std::string>::size_type next_fixed = 0;
};

// Seeds the four names that every installation owns whether or not the walk
// finds them: the copyright text and the three records written after the walk.
void seed_manifest(manifest& names);

// Adds every file below the host directory `directory` to `names`, as
// `prefix` (which ends in ".") followed by the entry's RISC OS name. Hidden
// names (beginning with ".") are skipped with all below them; links are
// entries, never followed. Only one directory listing is open at any time. A
// directory that cannot be listed in full (it cannot be opened, its listing
// fails part-way, or an entry's type can be learned neither from the listing
// nor from the entry) adds nothing, is reported on standard error as
// "Failed to open directory " and its host path, and the walk goes on,
// unless it failed for want of memory, which throws std::bad_alloc. An
// entry whose name holds a line feed is left out with all below it and
// reported as "Skipping name with line feed in directory " and the host path
// of the directory holding it.
// To keep the manifest sorted the whole walk is one call, after seeding.
void add_to_manifest(manifest& names, const std::string& directory, const std::string& prefix);

// A file's RISC OS leaf name: each "." becomes "/", then the last "," and
// what follows it (the host's file type suffix) are removed.
std::string riscos_file_name(std::string_view host_name);

// A directory's RISC OS name: each "." becomes "/". A directory has no type
// suffix, so a "," stays.
std::string riscos_directory_name(std::string_view host_name);

// Writes every name of the manifest, in order, each followed by one LF.
void write_manifest(record_output& output, const manifest& names);

#endif
