// Files the run reads and the records it writes, at the level of POSIX
// descriptors so that every failure is seen and told apart.
#ifndef VOVERODEDAZ_RECORD_FILE_HPP
#define VOVERODEDAZ_RECORD_FILE_HPP

#include <initializer_list>
#include <string>
#include <string_view>

// From here on, SIGINT, SIGTERM, SIGHUP or SIGQUIT removes the temporary of
// every record being written and then ends the process by that same signal,
// the way it would have ended without the tool's help. A signal that was
// ignored when the process started (nohup, a background job) stays ignored.
void remove_temporaries_on_termination();

// An input opened for reading. The descriptor is closed when the value goes
// out of scope, or earlier by close_input.
struct input_file {
  int fd = -1;
  input_file() = default;
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  ~input_file();
};

// Opens `path` for reading; when no file of that name exists, opens the name
// with ",fff" appended instead, the way trees exported from RISC OS keep text
// files. Returns false when neither can be opened.
bool open_input(input_file& input, const std::string& path);
void close_input(input_file& input);

// Reads up to `size` bytes. Returns the count, 0 at end of input, -1 on a
// read error.
long read_input(input_file& input, char* buffer, unsigned long size);

// A record being written. The bytes go to a temporary file beside the record
// and replace the record only in commit_record, so a reader of the database
// sees either the old record or the new one whole. Destroying a record that
// was not committed removes its temporary.
struct record_output {
  int fd = -1;
  bool write_failed = false;
  std::string path;
  std::string temp_path;
  std::string pending;  // bytes not yet handed to write(2)
  int live_slot = -1;   // where the termination handler finds the temporary
  record_output() = default;
  record_output(const record_output&) = delete;
  record_output& operator=(const record_output&) = delete;
  ~record_output();
};

// Creates the temporary for the record at `path`. Returns false when it
// cannot be created, which callers report as the record's create failure.
bool open_record(record_output& output, const std::string& path);

// Appends bytes. A write failure is remembered and reported by commit_record;
// later writes are then dropped.
void write_record(record_output& output, std::string_view bytes);

enum class commit_result { committed, write_failed, rename_failed };

// Flushes and closes the temporary and renames it over the record (a link
// standing there is replaced, never followed). A record that replaces a
// regular file keeps that file's permission bits, and its owner and group
// where the process may set them. On any failure the temporary is removed and
// the earlier record is left as it was.
commit_result commit_record(record_output& output);

// Removes the temporary of a record that will not be committed.
void discard_record(record_output& output);

// Whether `name` is a temporary that a run makes for the record whose leaf
// name is `record`, such as ".Control.tmp1234" or ".Control.tmp1234-2".
bool is_temporary_name(std::string_view name, std::string_view record);

// An exclusive lock on a database directory, held by a descriptor of the
// directory itself, so that no lock file is left to be shipped, and released
// when the value goes out of scope or the process ends, however it ends.
struct database_lock {
  int fd = -1;
  database_lock() = default;
  database_lock(const database_lock&) = delete;
  database_lock& operator=(const database_lock&) = delete;
  ~database_lock();
};

// Waits until no other process holds the lock on `directory`, then takes it.
// Returns false, holding nothing, when the directory cannot be opened or its
// file system refuses the lock (some network file systems do).
bool lock_database(database_lock& lock, const std::string& directory);

// Removes from `directory` the temporaries of the named records that runs
// killed before they could clean up left there. Every other file stays. Only
// safe under the database lock, which keeps out any run still writing one.
void remove_leftover_temporaries(const std::string& directory,
                                 std::initializer_list<std::string_view> records);

#endif
