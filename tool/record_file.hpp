// The records a run writes, at the level of POSIX descriptors so that
// every failure is seen and told apart.
//
// Promises: a record is replaced whole or not at all, and only once its
// bytes are on disk, so a reader, or the system after a crash, sees the
// earlier record or the new one and never a mix or an empty file. A record
// is written only into a record directory, relative to its descriptor.
#ifndef VOVERODEDAZ_RECORD_FILE_HPP
#define VOVERODEDAZ_RECORD_FILE_HPP

#include "failure_cause.hpp"
#include "record_directory.hpp"
#include "temporary_file.hpp"
#include "unique_fd.hpp"

#include <string>
#include <string_view>

// What became of a record's steps. For a failure, the record_output keeps
// its cause, built where the failure is known whole.
enum class record_outcome {
  open,                // open_record made its temporary: its bytes may be written
  committed,           // in place, with the access it had, or a new record's
  committed_narrowed,  // in place, with less access than the earlier record gave
                       // someone other than the runner, for the run to say so
  not_created,         // reported as the record's create failure: it may not be written,
                       // its temporary cannot be made, its access given or its rename made
  not_written,         // reported as its write failure: its bytes could not be written,
                       // synced or closed
};

inline bool failed(record_outcome outcome) {
  return outcome == record_outcome::not_created || outcome == record_outcome::not_written;
}

// A record being written, named at its making and made for that record
// alone: the bytes go to a temporary beside the record and replace the record
// only in commit_record. Destroying a record that was not committed removes
// its temporary.
class record_output {
 public:
  record_output(const record_directory& directory, const std::string& name);
  record_output(const record_output&) = delete;
  record_output& operator=(const record_output&) = delete;

  const std::string& path() const { return path_; }      // its host path, for messages
  const failure_cause& cause() const { return cause_; }  // why it failed, if it did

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
  std::string pending_;  // bytes not yet handed to write(2)
  failure_cause cause_;  // the first failure; writes after it are dropped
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
