// The files a run reads and the records it writes, at the level of POSIX
// descriptors so that every failure is seen and told apart.
//
// Promises: a record is replaced whole or not at all, and only once its bytes
// are on disk, so a reader, or the system after a crash, sees the earlier
// record or the new one and never a mix or an empty file. Records are written
// only into directories reached through real directories, never through a
// symbolic link, and every later step works relative to those directories'
// descriptors, so swapping a directory for a link part-way through a run
// cannot send a record elsewhere.
#ifndef VOVERODEDAZ_RECORD_FILE_HPP
#define VOVERODEDAZ_RECORD_FILE_HPP

#include "failure_cause.hpp"
#include "temporary_file.hpp"
#include "unique_fd.hpp"

#include <string>
#include <string_view>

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

// A directory that holds records, open for the length of the run. `path` is
// its host path from the working directory, for messages. A directory the
// process may search but not read is still one to write records into; it
// then cannot be listed, locked or synced (`readable` is false). `cause`
// says why it could not be opened or made.
struct record_directory {
  unique_fd fd;
  bool readable = false;
  std::string path;
  failure_cause cause;
};

// Opens the directory `path`, which begins with `start` and "/": `start` may
// be or pass through symbolic links, every later component must be a real
// directory. Creates nothing. Returns false when a component is missing
// (directory_missing, naming the first one missing), is not a directory, or
// is a link.
bool open_record_directory(record_directory& opened, const std::string& start,
                           const std::string& path);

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

// A record being written. The bytes go to a temporary beside the record and
// replace the record only in commit_record. Destroying a record that was not
// committed removes its temporary.
struct record_output {
  // The record that the new one will replace, held open from the check that
  // it may be written until its access has been carried over; none for a
  // new record.
  unique_fd earlier;
  temporary_file temporary;
  std::string name;  // the record's name in its directory
  std::string path;  // its host path, for messages
  bool write_failed = false;
  int write_error = 0;  // errno of the first write that failed
  std::string pending;  // bytes not yet handed to write(2)
  failure_cause cause;  // why open_record or commit_record failed
  // Committed with less access than the earlier record gave someone other
  // than the runner, for the run to say so.
  bool access_narrowed = false;
};

// Creates the temporary for the record `name` in `directory`. Returns false
// when it cannot be created, or when a regular file at the record's name may
// not be written (as an in-place write would find), which callers report as
// the record's create failure. A record under a lease is waited for, as an
// in-place open waits, and the wait is said on standard error first:
// "Waiting for another process to give up its lease on 'PATH'".
bool open_record(record_output& output, const record_directory& directory, const std::string& name);

// Appends bytes. A write failure is remembered and reported by commit_record;
// later writes are then dropped.
void write_record(record_output& output, std::string_view bytes);

enum class commit_result { committed, write_failed, access_failed, rename_failed };

// Flushes the temporary, forces its bytes to disk, closes it and renames it
// over the record (a link, FIFO, socket or device standing there is
// replaced, never opened). The record's access is given first, as
// record_access promises; access that cannot be given is access_failed. A
// failed write, sync or close is write_failed. On any failure the temporary
// is removed and the earlier record is left as it was.
commit_result commit_record(record_output& output);

// Removes the temporary of a record that will not be committed.
void discard_record(record_output& output);

#endif
