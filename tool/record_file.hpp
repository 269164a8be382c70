// The files a run reads and the records it writes, at the level of POSIX
// descriptors so that every failure is seen and told apart.
//
// Promises: a record is replaced whole or not at all, and only once its bytes
// are on disk, so a reader, or the system after a crash, sees the earlier
// record or the new one and never a mix or an empty file. Records are written
// only into directories reached through real directories, never through a
// symbolic link but one at the tree's start that nobody else could have
// planted, and every later step works relative to those directories'
// descriptors, so swapping a directory for a link part-way through a run
// cannot send a record elsewhere. Each directory's device and inode are kept,
// so that a run can tell whether its path still leads there.
#ifndef VOVERODEDAZ_RECORD_FILE_HPP
#define VOVERODEDAZ_RECORD_FILE_HPP

#include "failure_cause.hpp"
#include "temporary_file.hpp"
#include "unique_fd.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// An input opened for reading. `cause` says why it could not be opened or
// read.
struct input_file {
  unique_fd fd;
  std::string path;
  failure_cause cause;
};

// Opens `path` for reading; when no file of that name exists, opens the name
// with ",fff" appended instead, the way trees exported from RISC OS keep text
// files. Returns false when neither can be opened, or what opened is a
// directory.
bool open_input(input_file& input, const std::string& path);

// Reads up to `size` bytes. Returns the count, 0 at end of input, -1 on a
// read error, which `cause` then tells.
long read_input(input_file& input, char* buffer, unsigned long size);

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

// How a record's steps went, made fresh for each record: its status and,
// for a failure, the cause, built where the failure is known whole.
enum class record_status {
  open,                // open_record made its temporary: its bytes may be written
  committed,           // in place, with the access it had, or a new record's
  committed_narrowed,  // in place, with less access than the earlier record gave
                       // someone other than the runner, for the run to say so
  not_created,         // reported as the record's create failure: it may not be written,
                       // its temporary cannot be made, its access given or its rename made
  not_written,         // reported as its write failure: its bytes could not be written,
                       // synced or closed
};

struct record_outcome {
  record_status status = record_status::open;
  failure_cause cause;  // why, for not_created and not_written
  bool failed() const {
    return status == record_status::not_created || status == record_status::not_written;
  }
};

// A record being written, named at its making and made for that record
// alone: the bytes go to a temporary beside the record and replace the record
// only in commit_record. Destroying a record that was not committed removes
// its temporary.
class record_output {
 public:
  record_output(const record_directory& directory, const std::string& name);
  record_output(const record_output&) = delete;
  record_output& operator=(const record_output&) = delete;

  const std::string& path() const { return path_; }  // its host path, for messages

 private:
  friend record_outcome open_record(record_output& output);
  friend void write_record(record_output& output, std::string_view bytes);
  friend record_outcome commit_record(record_output& output);
  friend void discard_record(record_output& output);

  const record_directory& directory_;
  std::string name_;  // the record's name in its directory
  std::string path_;
  // The record that the new one will replace, held open from the check that
  // it may be written until its access has been carried over; none for a
  // new record.
  unique_fd earlier_;
  temporary_file temporary_;
  std::string pending_;          // bytes not yet handed to write(2)
  failure_cause write_failure_;  // the first write that failed; later ones are dropped
};

// Creates the temporary for the record. Its outcome is `open`, or
// not_created when the temporary cannot be created, or when a regular file
// at the record's name may not be written (as an in-place write would
// find). A record under a lease is waited for, as an in-place open waits,
// and the wait is said on standard error first: "Waiting for another
// process to give up its lease on 'PATH'". Called once for a record.
record_outcome open_record(record_output& output);

// Appends bytes. A write failure is remembered and reported by commit_record;
// later writes are then dropped.
void write_record(record_output& output, std::string_view bytes);

// Flushes the temporary, forces its bytes to disk, closes it and renames it
// over the record (a link, FIFO, socket or device standing there is
// replaced, never opened). The record's access is given first, as
// record_access promises; access that cannot be given, and a refused rename,
// are not_created. A failed write, sync or close is not_written. On any
// failure the temporary is removed and the earlier record is left as it was.
record_outcome commit_record(record_output& output);

// Removes the temporary of a record that will not be committed.
void discard_record(record_output& output);

#endif
