// The files a run reads: Control and Copyright, opened by the name given or
// by that name with ",fff", as RISC OS trees keep text files.
//
// Promises: a directory, a missing file and a link that leads nowhere are
// told apart in the cause, and a read error is seen, never taken for the
// end of the input.
#ifndef VOVERODEDAZ_INPUT_FILE_HPP
#define VOVERODEDAZ_INPUT_FILE_HPP

#include "failure_cause.hpp"
#include "unique_fd.hpp"

#include <string>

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
#endif
