// The directories a run writes records into, held open for the run.
//
// Promises: records are written only into directories reached through
// real directories, never through a symbolic link but one at the tree's
// start that nobody else could have planted, and every later step works
// relative to those directories' descriptors, so swapping a directory for
// a link part-way through a run cannot send a record elsewhere. Each
// directory's device and inode are kept, so that a run can tell whether
// its path still leads there.
#ifndef VOVERODEDAZ_RECORD_DIRECTORY_HPP
#define VOVERODEDAZ_RECORD_DIRECTORY_HPP

#include "failure_cause.hpp"
#include "unique_fd.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

// The device and inode of a directory, which tell it from whatever stands
// at its name later.
struct held_identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const held_identity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// A directory that holds records, open for the length of the run. `path` is
// its host path from the working directory, for messages. A directory the
// process may search but not read is still one to write records into; it
// then cannot be listed or synced (`readable` is false). `identities` are
// those of every directory opened on the way to it, itself last, so that
// opening the path again tells whether it still leads here. `cause` says
// why it could not be opened or made.
struct record_directory {
  unique_fd fd;
  bool readable = false;
  std::string path;
  std::vector<held_identity> identities;
  failure_cause cause;
};

// Opens the directory `path` (components joined by "/") from the working
// directory, where the tree starts, or from "/" where it begins with one. A
// component may be a symbolic link only where nobody else could have planted
// it: a link owned by the runner or by root, or one owned by the owner of
// every directory on the way to it, where none of those may be written by
// anyone but its owner (Linux's fs.protected_symlinks for sticky
// directories, carried along the whole way). Such a link is followed, with
// whatever its target passes through, which is its owner's choice. Returns false when a component
// is missing (directory_missing, naming it), is not a directory, or is a link owned by anyone else
// (link_untrusted).
bool open_tree_start(record_directory& opened, const std::string& path);

// Opens the directory `below` (components joined by "/") inside `start`,
// every component a real directory. Creates nothing. Returns false when a
// component is missing (directory_missing, naming the first one missing),
// is not a directory, or is a link.
bool open_record_directory(record_directory& opened, const record_directory& start,
                           const std::string& below);

// Whether `again`, opened by the same path as `held` later, met the same
// directories all the way.
bool same_directories(const record_directory& held, const record_directory& again);

// Opens the directory `below` (components joined by "/") inside `parent`,
// creating each missing component with mode 0777 less the umask. The same
// rule holds: a link at any component is refused, and refused before
// anything below it is created. A component it makes is synced into its
// parent (through itself, where the parent may only be searched).
bool make_record_directory(record_directory& opened, const record_directory& parent,
                           const std::string& below);

// Makes the records renamed into `directory` so far survive a crash. A
// directory that may only be searched cannot be synced itself: the file
// system that holds it is synced through `beside`, the other record
// directory, where that one is readable and on the same file system.
// Returns false, with errno, when the file system reports that it could
// not, or, with ENOTSUP, when neither way is open.
bool sync_record_directory(const record_directory& directory, const record_directory& beside);

#endif
