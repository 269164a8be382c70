// The manifest: every RISC OS file name that the package installs, distinct
// and in unsigned byte order, and its Files record.
//
// Promises: the manifest is seeded when it is made and filled by one walk,
// so no name can be added out of order or twice. Every
// directory below the root is opened relative to its parent's descriptor and
// never through a link, so a directory swapped for a link before the walk
// opens it is left out, not followed. Neither depth nor path length nor the
// process's descriptor limit bounds the walk: it keeps its own stack, reads
// one listing at a time and holds at most a fixed number of directory
// descriptors (fewer where the process's limit is lower). A directory that
// had to be closed is reopened when the walk comes back to it, through its
// child's "..", or, failing that, by name from the nearest directory still
// held (or the root through its descriptor), and is checked by device, inode and, where
// the file system keeps one for a directory's life (not overlayfs, which
// renews it at a copy-up), birth time to be
// the directory first entered; one that is not is left out with all below
// it. A walk costs a fixed number of calls per entry and per directory,
// whatever the depth. What is checked is exactly that: a directory still
// held is walked by its descriptor wherever it is moved meanwhile, even out
// of the tree, and a reopened one is the one first entered, wherever it
// now stands.
#ifndef VOVERODEDAZ_MANIFEST_BUILDER_HPP
#define VOVERODEDAZ_MANIFEST_BUILDER_HPP

#include "record_directory.hpp"
#include "record_file.hpp"

#include <string>
#include <string_view>
#include <vector>

struct manifest_walk;

// The walk visits each directory's entries in byte order of their RISC OS
// names, so the names come out already sorted; the manifest keeps them as the
// Files record's own text, with no per-name allocation and no final sort.
// The text is held in fixed-size chunks so that growing it never copies it
// (a doubling buffer would briefly need twice the record's size).
// The seeded names wait in `fixed_` and are merged in as the walk passes them.
class manifest {
 public:
  // A manifest of the names `seeded` alone: those every installation owns
  // whether or not the walk finds them.
  explicit manifest(std::vector<std::string> seeded);

  // Where the text stands, so that a directory found to be no longer the
  // one the walk entered can take back what it added.
  struct mark {
    std::vector<std::string>::size_type chunks;
    std::string::size_type last_chunk_size;
    std::vector<std::string>::size_type next_fixed;
  };

 private:
  friend void add_to_manifest(manifest& names, const record_directory& checked,
                              const std::string& prefix);
  friend struct manifest_walk;
  friend void write_manifest(record_output& output, const manifest& names);

  void add(std::string_view name);
  void append_line(std::string_view name);
  mark where() const;
  void take_back_to(const mark& earlier);

  std::vector<std::string> text_;   // names so far, each followed by LF
  std::vector<std::string> fixed_;  // seeded names, sorted
  std::vector<std::string>::size_type next_fixed_ = 0;
  bool walked_ = false;
};

// Adds to `names` every file below the directory `checked`, as opened by
// open_tree_start (its descriptor may be closed since), as `prefix` (which
// ends in ".") followed by the entry's RISC OS name. It walks once per
// manifest: a second call adds nothing. The directory is opened again by
// its path, a link at the tree's start followed only where nobody else
// could have planted it (open_tree_start); one that cannot be opened so
// says why and is "Failed to open directory", and so is one that is not
// `checked` all the way (same_directories). Out of memory there throws
// std::bad_alloc. Below it, the walk goes by descriptors and nothing is
// followed.
// Hidden names (beginning with ".") are skipped with all below them; links
// are entries, never followed. A directory that cannot be listed in full (it
// cannot be opened or is no longer a directory, its listing fails part-way,
// or an entry's type can be learned neither from the listing nor from the
// entry) adds nothing, is reported on standard error as "Failed to open
// directory " and its host path, and the walk goes on, unless it failed for
// want of memory, which throws std::bad_alloc. An entry whose name holds a
// line feed is left out with all below it and reported as "Skipping name
// with line feed in directory " and the host path of the directory holding
// it. Names that RISC OS would make one, or cannot hold, or a file's ","
// suffix that RISC OS reads as no type, are reported (see riscos_name.hpp);
// an entry removed between the listing and the question of its type is
// simply left out. A directory's lines follow those of the directories
// below it, and every line is held until the walk is done, so a directory
// left out, at whatever stage, gives its one line and nothing more, nor do
// the directories below it.
void add_to_manifest(manifest& names, const record_directory& checked, const std::string& prefix);

// Writes every name of the manifest, in order, each followed by one LF.
void write_manifest(record_output& output, const manifest& names);

#endif
