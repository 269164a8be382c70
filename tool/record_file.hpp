// Files the run reads and the records it writes, at the level of POSIX
// descriptors so that every failure is seen and told apart.
#ifndef VOVERODEDAZ_RECORD_FILE_HPP
#define VOVERODEDAZ_RECORD_FILE_HPP

#include <string>
#include <string_view>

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

#endif
